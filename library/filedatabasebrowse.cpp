// The label components of the drums label, the Vur label and the folder contents and packs: which
// statement a request selects, what it binds and which masks it sets for the query.
#include "core/exception.h"
#include "database/statement.h"
#include "library/browsesql.h"
#include "library/devicekinds.h"
#include "library/filedatabase.h"
#include "library/filedatabasemaskscope.h"

namespace kestrix {
namespace {

// The virtual-folder group of the drums label.
constexpr int32_t KDrumsGroupId = 3;
// The stored type codes the statements compare `file_type` with.
constexpr int32_t KDevicePresetCode = FourCharCode("kdv-");
constexpr int32_t KDeviceFolderCode = FourCharCode("dfld");

// The statements compare key ids, not key names, so a query looks up the ids it binds first.
int32_t KeyId(TFileDatabase& db, const char* name) {
  return db.GetMetadataComponent().GetKeyId(TString(name));
}

// Column 0 of the first row as a number; 0 without a row.
int32_t FirstInt(TDbStatement& statement) {
  int32_t value = 0;
  if (statement.Step())
    statement.GetInt(0, value);
  return value;
}

// Applies the same `IsSearchText` test that callers use to pick the search form of a statement.
// The two must agree: the pattern parameter belongs to the search form, so a plain form gets no
// bind and a search form is not left without its pattern.
void BindSearch(TDbStatement& statement, const char* name, const TString& pattern) {
  if (IsSearchText(pattern))
    statement.BindText(name, pattern);
}

// Binds the six values the preset forms share. The sample forms take just the group id, so this
// must not be called for them.
void BindDrumPresetValues(TDbStatement& statement, TFileDatabase& db) {
  statement.BindInt(":devicenamekeyid", KeyId(db, "device-name"))
      .BindText(":devicename", InstrumentRackDeviceKind())
      .BindInt(":groupid", KDrumsGroupId)
      .BindInt(":kdvfileid", KDevicePresetCode)
      .BindInt(":devicetypekeyid", KeyId(db, "device-type"))
      .BindText(":devicetype", InstrumentDeviceKind());
}

// The drum-mode choice between the preset form (modes 0 and 2) and the sample form (mode 1) of
// a statement pair, binding what the chosen form reads.
struct TDrumStatements {
  // Callers fill these four by position, so changing the order here without changing the call
  // sites would run the wrong statement with no compile error.
  TStatementText preset;
  TStatementText presetSearch;
  TStatementText sample;
  TStatementText sampleSearch;
};

// Callers return early for `KDrumModeNothing`, because any mode other than samples takes the
// preset form here. The returned statement is bound but not yet stepped, which lets a caller add
// values of its own before reading rows.
TScopedDbStatement PrepareDrumQuery(TFileDatabase& db, int32_t drumMode,
                                    const TDrumStatements& statements, const TString& pattern) {
  const bool search = IsSearchText(pattern);
  const bool samples = drumMode == TDrumsLabelDbComponent::KDrumModeSamples;
  // In the sample mode with a search text this gives `sampleSearch`; unfiltered and without a text
  // it gives `preset`.
  const TStatementText sql = samples ? (search ? statements.sampleSearch : statements.sample)
                                     : (search ? statements.presetSearch : statements.preset);
  TScopedDbStatement query(db.Statement(sql));
  if (samples)
    query->BindInt(":groupid", KDrumsGroupId);
  else
    BindDrumPresetValues(*query, db);
  BindSearch(*query, ":pattern", pattern);
  return query;
}

// Whether the "Beat Bank" queries run for the filter.
bool BeatBanksShown(const TDeviceTypeFilter& filter) {
  // An active filter for chains in racks or by file type hides the banks, and so does a device
  // type other than the instrument kind.
  return !filter.IsActive() || filter.mode == TDeviceTypeFilter::KNoDeviceRestriction ||
         (filter.mode == TDeviceTypeFilter::KByDeviceType &&
          filter.deviceType == InstrumentDeviceKind());
}

// The hot-swap forms of the folder-content and pack statements.
enum EHotSwapForm : int32_t {
  // The values index the four statement arrays below, so the order here and the order of each
  // array must stay the same.
  KByFileTypeForm = 0,
  KByDeviceTypeForm = 1,
  KInstrumentForm = 2,
  KChainInRackForm = 3,
};

// An instrument filter is the device-type mode with the instrument kind. Any mode not tested here,
// `KNoDeviceRestriction` included, ends at the file-type form. The filter's active state is not
// looked at, so callers check `IsActive` first.
EHotSwapForm HotSwapForm(const TDeviceTypeFilter& filter) {
  if (filter.mode == TDeviceTypeFilter::KChainInRack)
    return KChainInRackForm;
  if (filter.mode == TDeviceTypeFilter::KByDeviceType)
    return filter.deviceType == InstrumentDeviceKind() ? KInstrumentForm : KByDeviceTypeForm;
  return KByFileTypeForm;
}

// Indexed by `EHotSwapForm`: file type, device type, instrument, chain in rack. The three arrays
// below keep the same order.
constexpr TStatementText KChildrenHotSwapQueries[] = {
    KAllChildrenHotSwapByFileTypeQuery, KAllChildrenHotSwapByDeviceTypeQuery,
    KAllChildrenHotSwapInstrumentQuery, KAllChildrenHotSwapChainInRackQuery};
constexpr TStatementText KChildrenHotSwapSearchQueries[] = {
    KAllChildrenHotSwapByFileTypeAndSearchQuery, KAllChildrenHotSwapByDeviceTypeAndSearchQuery,
    KAllChildrenHotSwapInstrumentAndSearchQuery, KAllChildrenHotSwapChainInRackAndSearchQuery};
constexpr TStatementText KPackHotSwapQueries[] = {
    KKivoPacksHotSwapByFileTypeQuery, KKivoPacksHotSwapByDeviceTypeQuery,
    KKivoPacksHotSwapInstrumentsQuery, KKivoPacksHotSwapChainInRackQuery};
constexpr TStatementText KPackHotSwapSearchQueries[] = {
    KKivoPacksHotSwapByFileTypeAndSearchQuery, KKivoPacksHotSwapByDeviceTypeAndSearchQuery,
    KKivoPacksHotSwapInstrumentAndSearchQuery, KKivoPacksHotSwapChainInRackAndSearchQuery};

// The statement of a folder-content or pack request: the hot-swap form's statement (with or
// without the search) for an active filter, else the search statement; null for neither.
TStatementText MatchStatement(const TDeviceTypeFilter& filter, bool search,
                              const TStatementText (&hotSwap)[4],
                              const TStatementText (&hotSwapSearch)[4], TStatementText searchOnly) {
  // For example, an active device-type filter for a kind other than instruments has form 1, so a
  // request with a search text takes `hotSwapSearch[1]`.
  if (filter.IsActive())
    return (search ? hotSwapSearch : hotSwap)[HotSwapForm(filter)];
  // A null result leaves the choice to the caller: `GetChildren` falls back to the plain listing,
  // while `GetPackChildren` returns an empty list.
  return search ? searchOnly : TStatementText();
}

// The form of a folder-content search statement that starts from the matches; null for a
// statement without one.
TStatementText FromMatchesForm(TStatementText sql) {
  for (const TFolderSearchForms& forms : KFolderSearchForms) {
    if (sql == forms.fromFolder)
      return forms.fromMatches;
  }
  return {};
}

// Binds the values the filter's hot-swap form has: none by file type, the device type by device
// type and for instruments, and the type and device-folder keys besides for chains in racks.
void BindHotSwapValues(TDbStatement& statement, TFileDatabase& db,
                       const TDeviceTypeFilter& filter) {
  // Derives the form with the same function as `MatchStatement`, so the values bound here are
  // those of the statement chosen there.
  const EHotSwapForm form = HotSwapForm(filter);
  if (form == KByFileTypeForm)
    return;
  statement.BindInt(":devicetypekeyid", KeyId(db, "device-type"))
      .BindText(":devicetype", filter.deviceType);
  if (form != KChainInRackForm)
    return;
  // The keys "type" and "device-type" are two different metadata keys with parameters of their
  // own.
  statement.BindInt(":typekeyid", KeyId(db, "type"))
      .BindInt(":devicefolderkeyid", KeyId(db, "device-folder"));
}

// Both masks for a folder-content or pack request: the browser default mask is the caller's set,
// the current mask that set AND the filter's.
class TMatchMasks {
public:
  // With a caller's set of {A, B, C} and a filter's set of {B, D}, the current mask becomes {B}
  // and the browser default mask stays {A, B, C}. The filter's set is applied even when the filter
  // is not active. Create this object before the statement: locals are destroyed in reverse order,
  // so the query is then released before the masks are.
  TMatchMasks(TFileDatabase& db, const TDeviceTypeFilter& filter, TFileTypeSet fileTypes)
      : mScope(db, fileTypes & filter.fileTypes) {
    db.GetBrowserDefaultMask() = fileTypes;
  }

private:
  TFileDbMaskScope mScope;
};

void RegisterAll(TFileDatabase& db, std::initializer_list<TNamedStatement> statements) {
  for (const TNamedStatement& statement : statements)
    db.RegisterStatement(statement);
}

} // namespace

// --- TDrumsLabelDbComponent ----------------------------------------------------------------------

int32_t TDrumsLabelDbComponent::SDrumMode(const TDeviceTypeFilter& filter) {
  // Without an active filter the mode and device type are ignored. The unfiltered mode uses the
  // same preset statements as `KDrumModePresets`.
  if (!filter.IsActive())
    return KDrumModeUnfiltered;
  switch (filter.mode) {
  case TDeviceTypeFilter::KByDeviceType:
    // A device-type filter can be met by drum presets just when it asks for instruments; for
    // another kind the label stays empty.
    return filter.deviceType == InstrumentDeviceKind() ? KDrumModePresets : KDrumModeNothing;
  case TDeviceTypeFilter::KChainInRack:
  case TDeviceTypeFilter::KNoDeviceRestriction:
    return KDrumModePresets;
  case TDeviceTypeFilter::KByFileType:
    // The sets must be equal: a filter for some of the audible types, or for these and more, gives
    // `KDrumModeNothing`.
    return filter.fileTypes == KAudibleFileTypes ? KDrumModeSamples : KDrumModeNothing;
  default:
    return KDrumModeNothing;
  }
}

// The methods below fetch statements by text, and `Statement` throws for one that is not
// registered. A statement added to one of them needs an entry here too.
void TDrumsLabelDbComponent::RegisterStatements() {
  RegisterAll(
      *GetOwner(),
      {{"KDoVirtualFoldersExistQuery", KDoVirtualFoldersExistQuery},
       {"KDoVirtualFoldersExistWithSearchQuery", KDoVirtualFoldersExistWithSearchQuery},
       {"KDoVirtualFoldersExistForAudibleFilesQuery", KDoVirtualFoldersExistForAudibleFilesQuery},
       {"KDoVirtualFoldersExistForAudibleFilesWithSearchQuery",
        KDoVirtualFoldersExistForAudibleFilesWithSearchQuery},
       {"KFindVirtualFoldersQuery", KFindVirtualFoldersQuery},
       {"KFindVirtualFoldersWithSearchQuery", KFindVirtualFoldersWithSearchQuery},
       {"KFindVirtualFoldersForSamplesQuery", KFindVirtualFoldersForSamplesQuery},
       {"KFindVirtualFoldersForSamplesWithSearchQuery",
        KFindVirtualFoldersForSamplesWithSearchQuery},
       {"KFindFilesInVirtualFolderQuery", KFindFilesInVirtualFolderQuery},
       {"KFindFilesInVirtualFolderWithSearchQuery", KFindFilesInVirtualFolderWithSearchQuery},
       {"KFindFilesInFolderForHotSwapSamplesQuery", KFindFilesInFolderForHotSwapSamplesQuery},
       {"KFindFilesInFolderForHotSwapSamplesWithSearchQuery",
        KFindFilesInFolderForHotSwapSamplesWithSearchQuery},
       {"KBareBeatBankFromStockLibraryQuery", KBareBeatBankFromStockLibraryQuery},
       {"KBareBeatBankFromStockLibraryWithSearchQuery",
        KBareBeatBankFromStockLibraryWithSearchQuery},
       {"KAllBeatBanks_FilterSearchQuery", KAllBeatBanks_FilterSearchQuery},
       {"KAllBeatBanksQuery", KAllBeatBanksQuery}});
}

// The answer is a list with the one folder name or an empty list, not a count.
std::vector<TString>
TDrumsLabelDbComponent::DoVirtualFoldersExist(const TString& pattern,
                                              const TDeviceTypeFilter& filter) {
  const int32_t drumMode = SDrumMode(filter);
  const std::vector<TString> drumHits = {DrumHitsFolderName()};
  if (drumMode == KDrumModeNothing)
    return {};
  // Presets without a search text are answered without a query, so the folder is reported even
  // when nothing in the library would fill it. The sample mode goes on to the count with or
  // without a text.
  if (drumMode != KDrumModeSamples && !IsSearchText(pattern))
    return drumHits;
  TFileDatabase& db = *GetOwner();
  // The mask functions read the mask while the statement steps, so the scope has to stay alive
  // until the result has been read. Declaring it before the query ensures that.
  TFileDbMaskScope masks(db, KAudibleFileTypes);
  TScopedDbStatement query =
      PrepareDrumQuery(db, drumMode,
                       {KDoVirtualFoldersExistQuery, KDoVirtualFoldersExistWithSearchQuery,
                        KDoVirtualFoldersExistForAudibleFilesQuery,
                        KDoVirtualFoldersExistForAudibleFilesWithSearchQuery},
                       pattern);
  // A statement that yields no row counts as 0 and so reports no folder.
  if (FirstInt(*query) > 0)
    return drumHits;
  return {};
}

// Sets no mask, unlike `GetAllBeatBanks`: the banks are selected by the class name bound for the
// "device-folder" key.
std::vector<TFileData>
TDrumsLabelDbComponent::GetBareBeatBanksFromStockLibrary(const TString& pattern,
                                                         const TDeviceTypeFilter& filter) {
  if (!BeatBanksShown(filter))
    return {};
  TFileDatabase& db = *GetOwner();
  // Naming `TStatementText` on one branch gives the conditional its type, to which the other
  // constant converts.
  TScopedDbStatement query(db.Statement(
      IsSearchText(pattern) ? TStatementText(KBareBeatBankFromStockLibraryWithSearchQuery)
                            : KBareBeatBankFromStockLibraryQuery));
  query->BindInt(":devicefolderkey", KeyId(db, "device-folder"))
      .BindText(":deviceclassid", BeatGroupDeviceClassName());
  BindSearch(*query, ":pattern", pattern);
  return SQueryToFileDataVector(*query);
}

// The filter decides just whether the query runs. The current mask comes from `fileTypes`; the
// filter's own type set is not applied.
std::vector<TFileData> TDrumsLabelDbComponent::GetAllBeatBanks(const TString& pattern,
                                                               const TDeviceTypeFilter& filter,
                                                               TFileTypeSet fileTypes) {
  if (!BeatBanksShown(filter))
    return {};
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, fileTypes);
  TScopedDbStatement query(db.Statement(IsSearchText(pattern)
                                            ? TStatementText(KAllBeatBanks_FilterSearchQuery)
                                            : KAllBeatBanksQuery));
  query->BindInt(":typekeyid", KeyId(db, "type"));
  BindSearch(*query, ":pattern", pattern);
  return SQueryToFileDataVector(*query);
}

// Unlike `DoVirtualFoldersExist`, this runs its statement for presets without a search text too,
// because the folder names come from the rows.
std::vector<TString> TDrumsLabelDbComponent::FindVirtualFolders(const TString& pattern,
                                                                const TDeviceTypeFilter& filter) {
  const int32_t drumMode = SDrumMode(filter);
  if (drumMode == KDrumModeNothing)
    return {};
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KAudibleFileTypes);
  TScopedDbStatement query = PrepareDrumQuery(
      db, drumMode,
      {KFindVirtualFoldersQuery, KFindVirtualFoldersWithSearchQuery,
       KFindVirtualFoldersForSamplesQuery, KFindVirtualFoldersForSamplesWithSearchQuery},
      pattern);
  return SQueryToStringVector(*query);
}

std::vector<TFileData>
TDrumsLabelDbComponent::FindFilesInVirtualFolder(const TString& vfolderName, const TString& pattern,
                                                 const TDeviceTypeFilter& filter) {
  const int32_t drumMode = SDrumMode(filter);
  if (drumMode == KDrumModeNothing)
    return {};
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KAudibleFileTypes);
  TScopedDbStatement query =
      PrepareDrumQuery(db, drumMode,
                       {KFindFilesInVirtualFolderQuery, KFindFilesInVirtualFolderWithSearchQuery,
                        KFindFilesInFolderForHotSwapSamplesQuery,
                        KFindFilesInFolderForHotSwapSamplesWithSearchQuery},
                       pattern);
  // Bound here and not in `PrepareDrumQuery`, because the two other callers of that helper do not
  // pass a folder name. It must come before the first step, which the conversion below makes.
  query->BindText(":vfoldername", vfolderName);
  return SQueryToFileDataVector(*query);
}

// --- TM4KLabelDbComponent ------------------------------------------------------------------------

void TM4KLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(),
              {{"KCountM4KTagFolder_FileSearch_Query", KCountM4KTagFolder_FileSearch_Query},
               {"KCountM4KTagFolder_ForDevice_Query", KCountM4KTagFolder_ForDevice_Query},
               {"KCountM4KTagFolders_FileSearch_Query", KCountM4KTagFolders_FileSearch_Query},
               {"KM4KBareDevicesQuery", KM4KBareDevicesQuery},
               {"KM4KBareDevices_FileSearch_Query", KM4KBareDevices_FileSearch_Query},
               {"KM4KPatchesQuery", KM4KPatchesQuery},
               {"KM4KPatches_FileSearch_Query", KM4KPatches_FileSearch_Query},
               {"KM4kKmxdPresetWithSearchQuery", KM4kKmxdPresetWithSearchQuery},
               {"KM4kKmxdPresetsQuery", KM4kKmxdPresetsQuery},
               {"KMetadataValueByFileIdQuery", KMetadataValueByFileIdQuery},
               {"KIntMetadataValueByFileIdQuery", KIntMetadataValueByFileIdQuery}});
}

// Returns the kinds to show, not their counts. A filter that restricts the device leads to one
// kind at most; otherwise up to three kinds are reported.
std::vector<TString> TM4KLabelDbComponent::CountM4KTagFolders(const TString& pattern,
                                                              const TDeviceTypeFilter& filter) {
  TFileDatabase& db = *GetOwner();
  const bool search = IsSearchText(pattern);
  // An active filter with `KNoDeviceRestriction` is treated like no filter and goes on to the
  // three kinds below.
  if (filter.IsActive() && filter.mode != TDeviceTypeFilter::KNoDeviceRestriction) {
    // What is left after this test has a device type to map to a kind. A filter by file type, for
    // example, returns no kinds.
    if (filter.mode != TDeviceTypeFilter::KByDeviceType &&
        filter.mode != TDeviceTypeFilter::KChainInRack)
      return {};
    const TString maxKind = SMaxKind(filter.deviceType);
    TFileDbMaskScope masks(db);
    TScopedDbStatement query(db.Statement(search
                                              ? TStatementText(KCountM4KTagFolder_FileSearch_Query)
                                              : KCountM4KTagFolder_ForDevice_Query));
    // These two values belong to both forms of the statement.
    query->BindText(":devicename", maxKind).BindInt(":devicenamekey", KeyId(db, "device-name"));
    // Only the search form looks for the patches that name a match.
    if (search) {
      query->BindInt(":patchfilekey", KeyId(db, "patch-file"));
      BindSearch(*query, ":pattern", pattern);
    }
    if (FirstInt(*query) > 0)
      return {maxKind};
    return {};
  }
  const TString& instrument = MaxInstrumentDeviceKind();
  const TString& audioEffect = MaxAudioEffectDeviceKind();
  const TString& midiEffect = MaxMidiEffectDeviceKind();
  // Without a search the three kinds are listed without asking the database, so a kind may appear
  // that has no files.
  if (!search)
    return {instrument, audioEffect, midiEffect};
  // One statement counts the matches of the three kinds together, which saves a query for each.
  // The pattern is bound directly because the return above has dealt with the case without a
  // search.
  TFileDbMaskScope masks(db, KPlexaDeviceFileTypes);
  TScopedDbStatement query(db.Statement(KCountM4KTagFolders_FileSearch_Query));
  query->BindInt(":devicenamekey", KeyId(db, "device-name"))
      .BindInt(":patchfilekey", KeyId(db, "patch-file"))
      .BindText(":pattern", pattern);
  std::vector<TString> kinds;
  if (!query->Step())
    return kinds;
  // The loop below reads columns 0 to 2, so the width of the row is checked first.
  query->RequireColumns(3);
  int32_t counts[3] = {0, 0, 0};
  for (int32_t column = 0; column < 3; ++column)
    query->GetInt(column, counts[column]);
  // The columns are in the order instrument, MIDI effect, audio effect, but the result lists the
  // audio effect before the MIDI effect. Hence index 2 is tested before index 1: counts of {0, 4,
  // 1} give the audio effect and then the MIDI effect.
  if (counts[0] > 0)
    kinds.push_back(instrument);
  if (counts[2] > 0)
    kinds.push_back(audioEffect);
  if (counts[1] > 0)
    kinds.push_back(midiEffect);
  return kinds;
}

// Finds presets through their "patch-file" metadata, which holds the file id of the patch they
// refer to. No mask is set here.
std::vector<TFileData> TM4KLabelDbComponent::GetM4KPresets(int32_t patchFileId,
                                                           const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  TScopedDbStatement query(db.Statement(IsSearchText(pattern)
                                            ? TStatementText(KM4kKmxdPresetWithSearchQuery)
                                            : KM4kKmxdPresetsQuery));
  query->BindInt(":keyid", KeyId(db, "patch-file")).BindInt(":fileid", patchFileId);
  BindSearch(*query, ":pattern", pattern);
  return SQueryToFileDataVector(*query);
}

// The two branches identify a kind differently: bare devices by the class name under the
// "device-folder" key, patches by the kind itself under the "device-name" key. The pattern is
// bound after the branches because both have a search form.
std::vector<TFileData> TM4KLabelDbComponent::GetM4KDevicesOrPatches(const TString& maxKind,
                                                                    const TString& pattern,
                                                                    bool bareDevices) {
  TFileDatabase& db = *GetOwner();
  const bool search = IsSearchText(pattern);
  TFileDbMaskScope masks(db, KPlexaDeviceFileTypes);
  // Starts out empty so that both branches can assign their statement and share the code after
  // them.
  TScopedDbStatement query;
  if (bareDevices) {
    query = db.Statement(search ? TStatementText(KM4KBareDevices_FileSearch_Query)
                                : KM4KBareDevicesQuery);
    query->BindText(":deviceclassid", SMaxKindClassName(maxKind))
        .BindInt(":devicefolderkey", KeyId(db, "device-folder"));
  } else {
    query = db.Statement(search ? TStatementText(KM4KPatches_FileSearch_Query) : KM4KPatchesQuery);
    query->BindText(":devicename", maxKind).BindInt(":devicenamekey", KeyId(db, "device-name"));
    // The plain patch statement does not take this key, so it is bound for the search form alone.
    if (search)
      query->BindInt(":patchfilekey", KeyId(db, "patch-file"));
  }
  BindSearch(*query, ":pattern", pattern);
  return SQueryToFileDataVector(*query);
}

TPatchReference TM4KLabelDbComponent::GetMetadataValueOfFile(int32_t fileId) {
  TPatchReference reference;
  // Row ids are positive and 0 stands for no file, so such an id gets the default reference
  // without a query.
  if (fileId <= 0)
    return reference;
  // The patch's id and its name are stored under separate keys, one as a number and one as text,
  // so two statements are needed. If one value is missing, the other is still returned.
  reference.patchFileId = GetMetadataIntByFileId(TString("patch-file"), fileId);
  reference.patchName = GetMetadataTextByFileId(TString("patch-name"), fileId);
  return reference;
}

// A file without the key gives 0, which a caller cannot tell from a stored 0.
int32_t TM4KLabelDbComponent::GetMetadataIntByFileId(const TString& keyName, int32_t fileId) {
  TFileDatabase& db = *GetOwner();
  TScopedDbStatement query(db.Statement(KIntMetadataValueByFileIdQuery));
  query->BindInt(":keyid", db.GetMetadataComponent().GetKeyId(keyName)).BindInt(":fileid", fileId);
  return FirstInt(*query);
}

// A file without the key gives a default-constructed text.
TString TM4KLabelDbComponent::GetMetadataTextByFileId(const TString& keyName, int32_t fileId) {
  TFileDatabase& db = *GetOwner();
  TScopedDbStatement query(db.Statement(KMetadataValueByFileIdQuery));
  query->BindInt(":keyid", db.GetMetadataComponent().GetKeyId(keyName)).BindInt(":fileid", fileId);
  TString text;
  if (query->Step())
    query->GetText(0, text);
  return text;
}

// --- TMatchFilesDbComponent ----------------------------------------------------------------------

void TMatchFilesDbComponent::RegisterStatements() {
  // The from-matches statements at the end of the list need their entries although no method names
  // them: `GetChildren` reaches them through `FromMatchesForm`.
  RegisterAll(
      *GetOwner(),
      {{"KAllChildrenWithFileDataQuery", KAllChildrenWithFileDataQuery},
       {"KAllChildrenExceptForEmptyFoldersDataQuery", KAllChildrenExceptForEmptyFoldersDataQuery},
       {"KAllChildrenSearchQuery", KAllChildrenSearchQuery},
       {"KAllChildrenHotSwapByFileTypeQuery", KAllChildrenHotSwapByFileTypeQuery},
       {"KAllChildrenHotSwapByDeviceTypeQuery", KAllChildrenHotSwapByDeviceTypeQuery},
       {"KAllChildrenHotSwapInstrumentQuery", KAllChildrenHotSwapInstrumentQuery},
       {"KAllChildrenHotSwapChainInRackQuery", KAllChildrenHotSwapChainInRackQuery},
       {"KAllChildrenHotSwapByFileTypeAndSearchQuery", KAllChildrenHotSwapByFileTypeAndSearchQuery},
       {"KAllChildrenHotSwapByDeviceTypeAndSearchQuery",
        KAllChildrenHotSwapByDeviceTypeAndSearchQuery},
       {"KAllChildrenHotSwapInstrumentAndSearchQuery", KAllChildrenHotSwapInstrumentAndSearchQuery},
       {"KAllChildrenHotSwapChainInRackAndSearchQuery",
        KAllChildrenHotSwapChainInRackAndSearchQuery},
       {"KKivoPacksSearchQuery", KKivoPacksSearchQuery},
       {"KKivoPacksHotSwapByFileTypeQuery", KKivoPacksHotSwapByFileTypeQuery},
       {"KKivoPacksHotSwapByDeviceTypeQuery", KKivoPacksHotSwapByDeviceTypeQuery},
       {"KKivoPacksHotSwapInstrumentsQuery", KKivoPacksHotSwapInstrumentsQuery},
       {"KKivoPacksHotSwapChainInRackQuery", KKivoPacksHotSwapChainInRackQuery},
       {"KKivoPacksHotSwapByFileTypeAndSearchQuery", KKivoPacksHotSwapByFileTypeAndSearchQuery},
       {"KKivoPacksHotSwapByDeviceTypeAndSearchQuery", KKivoPacksHotSwapByDeviceTypeAndSearchQuery},
       {"KKivoPacksHotSwapInstrumentAndSearchQuery", KKivoPacksHotSwapInstrumentAndSearchQuery},
       {"KKivoPacksHotSwapChainInRackAndSearchQuery", KKivoPacksHotSwapChainInRackAndSearchQuery},
       {"KSelfOrAncestorMatchesFilterQuery", KSelfOrAncestorMatchesFilterQuery},
       {"KCountDescendantsQuery", KCountDescendantsQuery},
       {"KAllChildrenSearchFromMatchesQuery", KAllChildrenSearchFromMatchesQuery},
       {"KAllChildrenHotSwapByFileTypeAndSearchFromMatchesQuery",
        KAllChildrenHotSwapByFileTypeAndSearchFromMatchesQuery},
       {"KAllChildrenHotSwapByDeviceTypeAndSearchFromMatchesQuery",
        KAllChildrenHotSwapByDeviceTypeAndSearchFromMatchesQuery},
       {"KAllChildrenHotSwapInstrumentAndSearchFromMatchesQuery",
        KAllChildrenHotSwapInstrumentAndSearchFromMatchesQuery},
       {"KAllChildrenHotSwapChainInRackAndSearchFromMatchesQuery",
        KAllChildrenHotSwapChainInRackAndSearchFromMatchesQuery}});
}

// Decides where a folder search starts: from the text matches when they are few and the folder
// holds more than twice as many descendants, else from the folder. Both counts are capped, so
// deciding stays cheap in a large library.
bool TMatchFilesDbComponent::IsSearchDrivenFromMatches(int32_t folderId,
                                                       const TString& searchText) {
  TFileDatabase& db = *GetOwner();
  const int32_t matches = db.CountSearchMatches(searchText, TFileDatabase::KFewSearchMatches);
  // The count stops at the limit, so reaching 10000 means "at least 10000".
  if (matches >= TFileDatabase::KFewSearchMatches)
    return false;
  TScopedDbStatement query(db.Statement(KCountDescendantsQuery));
  // One more than twice the matches is enough to decide, so counting can stop there. With 30
  // matches the limit is 61: a folder of 61 or more descendants gives 61 > 60 and starts from the
  // matches, while one of 60 does not. With no match the limit is 1, and a single descendant is
  // enough. Matches are below 10000 here, so the limit is at most 19999 and cannot overflow.
  query->BindInt(":fileid", folderId).BindInt(":limit", 2 * matches + 1);
  return FirstInt(*query) > 2 * matches;
}

// Chooses the statement in three stages: by filter and search, then the from-matches form if that
// pays off, and last the plain listing when neither a filter nor a search applies.
std::vector<TFileData> TMatchFilesDbComponent::GetChildren(int32_t folderId, const TString& pattern,
                                                           const TDeviceTypeFilter& filter,
                                                           TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  const bool search = IsSearchText(pattern);
  TStatementText sql = MatchStatement(filter, search, KChildrenHotSwapQueries,
                                      KChildrenHotSwapSearchQueries, KAllChildrenSearchQuery);
  const TStatementText fromMatches = FromMatchesForm(sql);
  // The order of the tests matters: the second one runs counting queries, which are skipped when
  // the statement has no from-matches form.
  if (fromMatches && IsSearchDrivenFromMatches(folderId, pattern))
    sql = fromMatches;
  // Must be set before the statement is stepped, as its rows are tested against both masks.
  TMatchMasks masks(db, filter, fileTypes);
  TScopedDbStatement query(db.Statement(sql ? sql : KAllChildrenWithFileDataQuery));
  // The binds from here on are the same for both forms of a search, so a from-matches statement
  // has to take the same parameters as the one it replaces.
  query->BindInt(":fileid", folderId);
  // An inactive filter may still carry a mode; without this test its values would be bound to a
  // statement that has no such parameters.
  if (filter.IsActive())
    BindHotSwapValues(*query, db, filter);
  // The folder and pack statements name this parameter `:searchstring`, whereas the drum and M4K
  // statements use `:pattern`.
  BindSearch(*query, ":searchstring", pattern);
  return SQueryToFileDataVector(*query);
}

std::vector<TFileData>
TMatchFilesDbComponent::GetChildrenExceptEmptyFolders(int32_t folderId, const TString& pattern,
                                                      const TDeviceTypeFilter& filter,
                                                      TFileTypeSet fileTypes) {
  // Leaving out empty folders applies to the plain listing alone. With a search or an active
  // filter the result is that of `GetChildren`.
  if (IsSearchText(pattern) || filter.IsActive())
    return GetChildren(folderId, pattern, filter, fileTypes);
  // `fileTypes` is not used on this path and no mask is set, so the listing does not depend on the
  // caller's types.
  TScopedDbStatement query(GetOwner()->Statement(KAllChildrenExceptForEmptyFoldersDataQuery));
  query->BindInt(":fileid", folderId).BindInt(":device_folder_type", KDeviceFolderCode);
  return SQueryToFileDataVector(*query);
}

// Returns row ids instead of file data and takes no folder, because the pack statements are not
// bound to one. There is no from-matches choice here either.
std::vector<int32_t> TMatchFilesDbComponent::GetPackChildren(const TString& pattern,
                                                             const TDeviceTypeFilter& filter,
                                                             TFileTypeSet fileTypes) {
  const TStatementText sql = MatchStatement(filter, IsSearchText(pattern), KPackHotSwapQueries,
                                            KPackHotSwapSearchQueries, KKivoPacksSearchQuery);
  // Without a search and an active filter there is nothing to match, so the list is empty. This
  // differs from `GetChildren`, which lists the whole folder in that case.
  if (!sql)
    return {};
  TFileDatabase& db = *GetOwner();
  TMatchMasks masks(db, filter, fileTypes);
  TScopedDbStatement query(db.Statement(sql));
  if (filter.IsActive())
    BindHotSwapValues(*query, db, filter);
  BindSearch(*query, ":searchstring", pattern);
  return SQueryToIntVector(*query);
}

// Expects a real search text: it is bound without the `IsSearchText` test the other methods make.
// A result without a row reads as 0 and gives false.
bool TMatchFilesDbComponent::SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId,
                                                         const TString& searchText) {
  TScopedDbStatement query(GetOwner()->Statement(KSelfOrAncestorMatchesFilterQuery));
  query->BindInt(":fileid", fileId)
      .BindInt(":rootid", rootId)
      .BindText(":searchstring", searchText);
  return FirstInt(*query) > 0;
}

} // namespace kestrix
