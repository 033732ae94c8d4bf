// The label components' queries: files of one type, all results and hot-swap, user folders,
// plug-in presets, sounds, and the built-in devices with their presets. Each query picks its
// statement (the search form only for a search text), sets the current mask for its duration
// through a mask scope, binds and reads the rows.
#include <span>

#include "database/statement.h"
#include "library/devicekinds.h"
#include "library/filedatabase.h"
#include "library/filedatabasemaskscope.h"
#include "library/labelsql.h"
#include "library/metadata.h"

namespace kestrix {
namespace {

// The virtual-folder group of the sounds label.
constexpr int32_t KSoundsGroupId = 1;

// Each component passes its own list from its RegisterStatements. The queries below fetch their
// statements from the same constants, so a statement that a query uses belongs in its component's
// list.
void RegisterAll(TFileDatabase& db, std::span<const TNamedStatement> statements) {
  for (const TNamedStatement& statement : statements)
    db.RegisterStatement(statement);
}

// The search form for a search text, else the plain form.
TStatementText Form(const TString& pattern, TStatementText plain, TStatementText search) {
  // Uses the same test as BindPattern. The two must agree, because only the search forms contain
  // the :pattern parameter.
  return IsSearchText(pattern) ? search : plain;
}

// Binds the pattern when the text selected the search form.
void BindPattern(TDbStatement& query, const TString& pattern) {
  if (IsSearchText(pattern))
    query.BindText(":pattern", pattern);
}

// The statements compare key ids rather than key names, so the queries look up the id of each key
// here and bind it.
int32_t KeyId(TFileDatabase& db, const TString& name) {
  return db.GetMetadataComponent().GetKeyId(name);
}

} // namespace

// --- TByFileTypeLabelDbComponent
// ------------------------------------------------------------------

void TByFileTypeLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KByFileTypeLabelStatements);
}

// The file types reach the statement only through the current mask, which its SQL function tests
// for each row; they are not bound as a parameter.
std::vector<TFileData> TByFileTypeLabelDbComponent::GetFilesByFileType(const TString& pattern,
                                                                       TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  // Declared before the query so that it is destroyed after it. The mask has to stay in place
  // until the rows are read, because the SQL tests it while stepping.
  TFileDbMaskScope masks(db, fileTypes);
  TScopedDbStatement query(
      db.Statement(Form(pattern, NByFileTypeLabelSql::KAllFilesOrFoldersForMaskQuery,
                        NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery)));
  BindPattern(*query, pattern);
  return SQueryToFileDataVector(*query);
}

// --- TAllResultsLabelDbComponent
// ------------------------------------------------------------------

void TAllResultsLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KAllResultsLabelStatements);
}

namespace {

// The statement of a search for all results under the filter.
TStatementText AllResultsSearchStatement(const TDeviceTypeFilter& filter) {
  // These cases have no device type to test, so the plain mask search is enough. GetAllResults
  // skips the device bindings under the same conditions.
  if (!filter.IsActive() || filter.mode == TDeviceTypeFilter::KByFileType ||
      filter.mode == TDeviceTypeFilter::KNoDeviceRestriction)
    return NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery;
  // Tested before the device type, so a chain filter for the instrument kind gets the chain form,
  // which leaves drum racks out of the devices, and not the instrument form.
  if (filter.mode == TDeviceTypeFilter::KChainInRack)
    return KHotSwapDevicesInInstrumentChainQuery;
  // An instrument slot also accepts other files of the mask, which this form adds to the matching
  // devices by a UNION.
  if (filter.deviceType == InstrumentDeviceKind())
    return KHotSwapDevicesInInstrumentQuery;
  return KHotSwapDevicesQuery;
}

} // namespace

// The filter's device type counts only with a search text. Without one, the plain statement lists
// every visible file of the mask outside the excluded place kind, and the filter can only change
// which mask is used.
std::vector<TFileData> TAllResultsLabelDbComponent::GetAllResults(const TString& pattern,
                                                                  const TDeviceTypeFilter& filter,
                                                                  TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  const bool active = filter.IsActive();
  // The cases in which the filter's own file types replace the caller's. An active filter for
  // another device type, in none of the three modes named here, keeps the caller's types: without
  // a search text these decide the rows, while its search statement tests the device type and not
  // the mask.
  const bool filterSet = active && (filter.mode == TDeviceTypeFilter::KChainInRack ||
                                    filter.mode == TDeviceTypeFilter::KByFileType ||
                                    filter.mode == TDeviceTypeFilter::KNoDeviceRestriction ||
                                    filter.deviceType == InstrumentDeviceKind());
  TFileDbMaskScope masks(db, filterSet ? filter.fileTypes : fileTypes);
  TScopedDbStatement query(
      db.Statement(Form(pattern, NAllResultsLabelSql::KAllFilesOrFoldersForMaskQuery,
                        AllResultsSearchStatement(filter))));
  BindPattern(*query, pattern);
  // Mirrors the choice in AllResultsSearchStatement: just the three hot-swap statements have the
  // device type parameters. A change to one condition needs the same change in the other.
  if (IsSearchText(pattern) && active && filter.mode != TDeviceTypeFilter::KByFileType &&
      filter.mode != TDeviceTypeFilter::KNoDeviceRestriction) {
    query->BindInt(":devicetypekeyid", KeyId(db, KMetadataDeviceType))
        .BindText(":devicetype", filter.deviceType);
    // The chain form alone excludes drum racks by their type and device folder, so it alone has
    // these two key parameters.
    if (filter.mode == TDeviceTypeFilter::KChainInRack) {
      query->BindInt(":typekeyid", KeyId(db, KMetadataType))
          .BindInt(":devicefolderkeyid", KeyId(db, KMetadataDeviceFolder));
    }
  }
  return SQueryToFileDataVector(*query);
}

// --- TFetchUserFolderDbComponent
// ------------------------------------------------------------------

void TFetchUserFolderDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KFetchUserFolderStatements);
}

namespace {

// Picks the statement by the filter; FetchAllUserFolders then compares the result with the
// constants to decide on mask and bindings. A new statement here therefore needs its parameters
// considered there as well.
TStatementText UserFolderStatement(const TDeviceTypeFilter& filter) {
  if (!filter.IsActive() || filter.mode == TDeviceTypeFilter::KNoDeviceRestriction)
    return KFetchAllUserFolders;
  // Comes before the instrument test, since a chain filter may also name the instrument kind and
  // would otherwise lose the exclusion of "Beat Bank" devices.
  if (filter.mode == TDeviceTypeFilter::KChainInRack)
    return KFetchUserFolderForChainQuery;
  if (filter.deviceType == InstrumentDeviceKind())
    return KFetchUserFolderForInstrumentQuery;
  if (filter.mode == TDeviceTypeFilter::KByFileType)
    return KFetchUserFoldersForFileTypeQuery;
  return KFetchUserFolderByDeviceQuery;
}

} // namespace

// Returns the file ids of the user folders. Apart from the unrestricted form, a folder counts only
// if something at any depth below it fits the filter, which the statements find through the
// ancestors table.
std::vector<int32_t>
TFetchUserFolderDbComponent::FetchAllUserFolders(const TDeviceTypeFilter& filter) {
  TFileDatabase& db = *GetOwner();
  const TStatementText sql = UserFolderStatement(filter);
  TFileDbMaskScope masks(db);
  // The unrestricted statement looks at the place kind alone and needs no mask. The file type,
  // instrument and chain statements test files against the mask set here.
  if (sql != KFetchAllUserFolders)
    db.GetCurrentMask() = filter.fileTypes;
  TScopedDbStatement query(db.Statement(sql));
  // Only the device forms read the device type; only the chain form reads the type key.
  if (sql != KFetchAllUserFolders && sql != KFetchUserFoldersForFileTypeQuery) {
    query->BindText(":devicetype", filter.deviceType)
        .BindInt(":devicetypekeyid", KeyId(db, KMetadataDeviceType));
  }
  if (sql == KFetchUserFolderForChainQuery)
    query->BindInt(":typekeyid", KeyId(db, KMetadataType));
  return SQueryToIntVector(*query);
}

// --- TPluginsLabelDbComponent
// ---------------------------------------------------------------------

void TPluginsLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KPluginsLabelStatements);
}

// Finds the presets of one plug-in by the "device-id" value stored with each file. The id is
// compared for equality, while the pattern, if it is a search text, narrows the result through the
// full-text rows.
std::vector<TFileData> TPluginsLabelDbComponent::GetPluginPresets(const TString& deviceId,
                                                                  const TString& pattern,
                                                                  TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, fileTypes);
  TScopedDbStatement query(
      db.Statement(Form(pattern, KPluginPresetsQuery, KPluginPresetsWithSearchQuery)));
  BindPattern(*query, pattern);
  query->BindInt(":deviceidkeyid", KeyId(db, KMetadataDeviceId)).BindText(":deviceid", deviceId);
  return SQueryToFileDataVector(*query);
}

// Gives the device ids of the plug-ins that have a matching preset, each id once. For three
// matching presets of which two share an id, the result has two entries.
std::vector<TString> TPluginsLabelDbComponent::GetPresetsWithSearch(const TString& pattern,
                                                                    TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, fileTypes);
  TScopedDbStatement query(db.Statement(KPresetsWithSearchQuery));
  // The pattern is bound directly and not through BindPattern, because this statement has no plain
  // form and needs :pattern whatever the text is.
  query->BindInt(":deviceidkeyid", KeyId(db, KMetadataDeviceId)).BindText(":pattern", pattern);
  return SQueryToStringVector(*query);
}

// --- TSoundsLabelDbComponent
// ----------------------------------------------------------------------

void TSoundsLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KSoundsLabelStatements);
}

namespace {

// The bindings both sounds statements share: group 1, the instrument kind and the two keys.
void BindSoundsQuery(TFileDatabase& db, TDbStatement& query, const TString& pattern) {
  // Covers the parameters that the folder and the file statement have in common; the file
  // statement's caller adds the folder name itself.
  BindPattern(query, pattern);
  query.BindInt(":groupid", KSoundsGroupId)
      .BindText(":devicetype", InstrumentDeviceKind())
      .BindInt(":devicetypekeyid", KeyId(db, KMetadataDeviceType))
      .BindInt(":devicenamekeyid", KeyId(db, KMetadataDeviceName));
}

} // namespace

// Lists the virtual folders that would not be empty: a folder is returned only if one of its
// patterns names a real folder directly holding a sound. It needs no mask scope, as its statement
// tests the parent with matches_any_folder and the file by its device type.
std::vector<TString>
TSoundsLabelDbComponent::FindSoundsTagFolders(const TString& pattern,
                                              const TDeviceTypeFilter& filter) {
  // Sounds are all of the instrument kind, so a filter restricted to another device type can have
  // no result and the database is not asked. An inactive filter or one without device restriction
  // goes on to the query.
  if (filter.IsActive() && filter.deviceType != InstrumentDeviceKind() &&
      filter.mode != TDeviceTypeFilter::KNoDeviceRestriction)
    return {};
  TFileDatabase& db = *GetOwner();
  TScopedDbStatement query(db.Statement(
      Form(pattern, KFindSoundsTagFoldersQuery, KFindSoundsTagFolders_FilterSearchQuery)));
  BindSoundsQuery(db, *query, pattern);
  return SQueryToStringVector(*query);
}

// Lists the sounds behind one name returned by FindSoundsTagFolders. The name is matched within
// the same group, and a file belongs to it through the name of its direct parent folder.
std::vector<TFileData> TSoundsLabelDbComponent::FindSoundsFilesForTagFolder(
    const TString& vfolderName, const TString& pattern, TFileTypeSet fileTypes) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, fileTypes);
  TScopedDbStatement query(db.Statement(
      Form(pattern, KFindSoundsFilesForTagFolder, KFindSoundsFilesForTagFolder_FilterSearchQuery)));
  BindSoundsQuery(db, *query, pattern);
  query->BindText(":vfoldername", vfolderName);
  return SQueryToFileDataVector(*query);
}

// --- TDevicesLabelDbComponent
// ---------------------------------------------------------------------

void TDevicesLabelDbComponent::RegisterStatements() {
  RegisterAll(*GetOwner(), KDevicesLabelStatements);
}

namespace {

// For statements that select preset files by these two type codes in their own text instead of
// through the current mask.
void BindPresetTypes(TDbStatement& query) {
  query.BindInt(":kdvfileid", SFileTypeCode(KDevicePresetFileType))
      .BindInt(":kdgfileid", SFileTypeCode(KRackPresetFileType));
}

// The bindings of the queries of one device's presets.
void BindDevicePresets(TFileDatabase& db, TDbStatement& query, int32_t groupId,
                       const TString& deviceName, const TString& pattern) {
  // Serves the statements that tell the group's virtual folders from other folders. A preset is
  // tied to its device by name, through its "type" value, and not by a file id.
  BindPattern(query, pattern);
  query.BindInt(":groupid", groupId)
      .BindInt(":typekeyid", KeyId(db, KMetadataType))
      .BindText(":devicename", deviceName);
}

// The statement of `GetDevices`: with a search that matches few rows, the form that starts from
// the matches.
TStatementText DevicesStatement(TFileDatabase& db, const TString& pattern, bool drumPads) {
  // Without a search text no preset is looked at, so the matches need not be counted.
  if (!IsSearchText(pattern))
    return drumPads ? TStatementText(KKestrixDevicesQueryForDrumPads) : KKestrixDevicesQuery;
  constexpr int32_t few = TFileDatabase::KFewSearchMatches;
  // Both search forms find the same devices and differ in cost. Below the limit, the device names
  // are collected from the few matches; at the limit or above, presets are looked up for each
  // device, so that a common word does not make the query visit all its matches.
  if (db.CountSearchMatches(pattern, few) < few) {
    return drumPads ? TStatementText(KKestrixDevicesFilteredFromMatchesQueryForDrumPads)
                    : KKestrixDevicesFilteredFromMatchesQuery;
  }
  return drumPads ? TStatementText(KKestrixDevicesFilteredQueryForDrumPads)
                  : KKestrixDevicesFilteredQuery;
}

} // namespace

// Lists the built-in devices of one type. With a search text a device also appears when only one
// of its presets matches: a device whose own name does not match is still listed if a visible
// preset that names it does.
std::vector<TFileData> TDevicesLabelDbComponent::GetDevices(int32_t groupId,
                                                            const TString& deviceType,
                                                            const TString& pattern,
                                                            const TDeviceTypeFilter& filter) {
  // The statement returns devices of the given type only, so a filter restricted to a different
  // type leaves nothing to find.
  if (filter.IsActive() && filter.deviceType != deviceType &&
      filter.mode != TDeviceTypeFilter::KNoDeviceRestriction)
    return {};
  TFileDatabase& db = *GetOwner();
  const bool search = IsSearchText(pattern);
  // Only a chain filter selects the drum pad forms, which leave "Beat Bank" out.
  const TStatementText sql = DevicesStatement(
      db, pattern, filter.IsActive() && filter.mode == TDeviceTypeFilter::KChainInRack);
  TFileDbMaskScope masks(db, KPresetFileTypes);
  TScopedDbStatement query(db.Statement(sql));
  // These five parameters occur in all six device statements. The group, the pattern and the
  // preset types occur only in the four search forms and are bound below.
  query->BindInt(":devicetypekeyid", KeyId(db, KMetadataDeviceType))
      .BindText(":devicetype", deviceType)
      .BindInt(":devfolderid", SFileTypeCode(KDeviceFolderFileType))
      .BindInt(":devclasskeyid", KeyId(db, KMetadataDeviceFolder))
      .BindText(":excluded_devclass", SMaxKindClassName(SMaxKind(deviceType)));
  if (search) {
    BindPresetTypes(*query);
    query->BindInt(":groupid", groupId).BindText(":pattern", pattern);
  }
  return SQueryToFileDataVector(*query);
}

// Gives the virtual folders to show below a device, each name once even if several of its patterns
// or folders hold presets. GetPresetsForDevice lists the content of one of them.
std::vector<TString> TDevicesLabelDbComponent::GetPresetFoldersForDevice(int32_t groupId,
                                                                         const TString& deviceName,
                                                                         const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KPresetFileTypes);
  TScopedDbStatement query(db.Statement(Form(pattern, KPresetFoldersForKestrixDeviceQuery,
                                             KPresetFoldersForKestrixDeviceFilteredQuery)));
  BindDevicePresets(db, *query, groupId, deviceName, pattern);
  return SQueryToStringVector(*query);
}

std::vector<TFileData> TDevicesLabelDbComponent::GetPresetsForDevice(int32_t groupId,
                                                                     const TString& deviceName,
                                                                     const TString& vfolderName,
                                                                     const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KPresetFileTypes);
  TScopedDbStatement query(db.Statement(
      Form(pattern, KPresetsForKestrixDeviceQuery, KPresetsForKestrixDeviceFilteredQuery)));
  BindDevicePresets(db, *query, groupId, deviceName, pattern);
  // Added here because GetPresetFoldersForDevice shares the other bindings but returns the folder
  // names instead of taking one.
  query->BindText(":vfoldername", vfolderName);
  return SQueryToFileDataVector(*query);
}

// Lists the presets lying in a folder with the device's own name, which no virtual folder has to
// cover.
std::vector<TFileData>
TDevicesLabelDbComponent::GetPresetsForDeviceFolder(const TString& deviceName,
                                                    const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KPresetFileTypes);
  TScopedDbStatement query(db.Statement(Form(pattern, KPresetsForKestrixDeviceFolderQuery,
                                             KPresetsForKestrixDeviceFolderFilteredQuery)));
  // Bound here and not through BindDevicePresets, since this statement has no group parameter.
  BindPattern(*query, pattern);
  query->BindInt(":typekeyid", KeyId(db, KMetadataType)).BindText(":devicename", deviceName);
  return SQueryToFileDataVector(*query);
}

// Tells whether the device has presets outside both the virtual folders and the folder named like
// it. GetOtherUserPresetsForDeviceFolder lists them with the same conditions, so the two must be
// changed together.
bool TDevicesLabelDbComponent::GetOtherPresetsFolderForDeviceFolder(int32_t groupId,
                                                                    const TString& deviceName,
                                                                    const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  TFileDbMaskScope masks(db, KPresetFileTypes);
  TScopedDbStatement query(
      db.Statement(Form(pattern, KOtherPresetsFolderForKestrixDeviceFolderQuery,
                        KOtherPresetsFolderForKestrixDeviceFolderFilteredQuery)));
  BindDevicePresets(db, *query, groupId, deviceName, pattern);
  BindPresetTypes(*query);
  // COUNT(*) gives a single row, so 3 presets return true and 0 return false. If no row can be
  // read, the count stays 0 and the answer is false.
  int32_t count = 0;
  if (query->Step())
    query->GetInt(0, count);
  return count > 0;
}

std::vector<TFileData> TDevicesLabelDbComponent::GetOtherUserPresetsForDeviceFolder(
    int32_t groupId, const TString& deviceName, const TString& pattern) {
  TFileDatabase& db = *GetOwner();
  // No mask scope is opened: the statement restricts the files by the two preset type codes bound
  // below.
  TScopedDbStatement query(
      db.Statement(Form(pattern, KOtherUserPresetsForKestrixDeviceFolderQuery,
                        KOtherUserPresetsForKestrixDeviceFolderFilteredQuery)));
  BindDevicePresets(db, *query, groupId, deviceName, pattern);
  BindPresetTypes(*query);
  return SQueryToFileDataVector(*query);
}

TString TDevicesLabelDbComponent::GetDeviceClassNameForDeviceFolder(int32_t folderId) {
  // Ids of stored files are positive; 0 stands for a folder that is not in the library, as
  // GetFolderInfo reports it.
  if (folderId <= 0)
    return TString();
  TFileDatabase& db = *GetOwner();
  TScopedDbStatement query(db.Statement(KDeviceClassNameForDeviceFolderQuery));
  query->BindInt(":keyid", KeyId(db, KMetadataDeviceFolder)).BindInt(":folderid", folderId);
  // Stays empty when the folder has no "device-folder" value, so the caller cannot tell that case
  // from an invalid id.
  TString name;
  if (query->Step())
    query->GetText(0, name);
  return name;
}

} // namespace kestrix
