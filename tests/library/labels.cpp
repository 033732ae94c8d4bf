// The browser's label queries on the shared label library: the fixture itself, the mask scope,
// and per query a table of (arguments, expected names).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "database/statement.h"
#include "library/filedata.h"
#include "library/filedatabasemaskscope.h"
#include "library/labelsql.h"
#include "tests/library/labelfixture.h"

namespace kestrix::test {
namespace {

using LabelsTest = LabelLibraryTest;

// Places come from two routes in the builder: `Place` fills the list checked first, while
// `Unavailable` stores a folder without making it a place. So "Gone" is missing from the first
// list and turns up only in `unavail_places`.
TEST_F(LabelsTest, TheLibraryHoldsPlacesOfEveryKindAndTheUnavailablePlace) {
  // Kinds 2 and 6 have two places each, so the order needs the name as a second key. "Drum Pack"
  // is nested in "Packs" but is a place of its own, named by its last path part, and sorts before
  // "Extra".
  EXPECT_EQ(Rows("SELECT f.name, p.folder_kind FROM places p JOIN files f USING (file_id) "
                 "ORDER BY p.folder_kind, f.name"),
            (TRows{{"Core Library", "0"},
                   {"User Library", "1"},
                   {"User Folder A", "2"},
                   {"User Folder B", "2"},
                   {"Temp", "3"},
                   {"Packs", "4"},
                   {"Factory", "5"},
                   {"Drum Pack", "6"},
                   {"Extra", "6"}}));
  EXPECT_EQ(Number("SELECT file_id FROM unavail_places"), library.Id("Gone"));
  // The device lies three levels below its place, so this shows that the id found is that of the
  // place above and not of the direct parent, "Instruments".
  EXPECT_EQ(db->GetPlaceId(library.Id("Core Library/Devices/Instruments/Operator")),
            library.Id("Core Library"));
  EXPECT_EQ(db->GetFileTypeIndex(library.Id("Core Library/Devices/Instruments/Beat Bank")),
            KDeviceFolderFileType);
  // The builder calls `SetVisibilityFlags` only for flags other than 3, so these two rows, with 0
  // and 1, are the ones that exercise it.
  EXPECT_EQ(db->GetFileFlags(library.Id("Core Library/Presets/Operator/Bass/Hidden Bass.kdv")), 0);
  EXPECT_EQ(db->GetFileFlags(library.Id("Core Library/Presets/Operator/Bass/Unlisted Bass.kdv")),
            1);
  EXPECT_EQ(Rows("SELECT v.group_id, v.name, p.name FROM vfolders v JOIN vfolder_patterns p "
                 "USING (vfolder_id) ORDER BY 1, 2, 3"),
            (TRows{{"1", "Bass", "Bass"},
                   {"1", "Pads", "Pad"},
                   {"1", "Pads", "Pads"},
                   {"2", "Hit Kits", "Kits"},
                   {"3", "Kits", "Kits"}}));
  // `DeviceFolder` writes "device-folder" only when it is given a class. Of the nine device
  // folders, "Plain Synth" and "Kit Device" have none, which leaves 7; "Hidden Synth" counts,
  // since this query ignores visibility. A new device folder with a class changes the number.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files f JOIN metadata m USING (file_id) JOIN "
                   "metadata_keys k ON k.id = m.key_id WHERE k.name = 'device-folder'"),
            7);
  // Tracing is switched on before the database opens and nothing here calls `ForgetSql`, so the
  // log still holds the statements that built the library. An empty log would make every later
  // check of the statements run meaningless.
  EXPECT_FALSE(TracedSql().empty());
}

TEST_F(LabelsTest, TheMaskScopeRestoresBothMasksAlsoWhenAStatementThrows) {
  // The two masks start with different sets, so a scope that restored one from the other, or
  // swapped them, would fail the checks below.
  const TFileTypeSet current = TFileTypeSet::SOf({1, 2});
  const TFileTypeSet browserDefault = TFileTypeSet::SOf({3});
  db->GetCurrentMask() = current;
  db->GetBrowserDefaultMask() = browserDefault;
  try {
    // With a set given, the scope puts it in the current mask for as long as it lives. The scope
    // sits inside the `try` block, so unwinding destroys it before the handler runs and the checks
    // after the handler see the restored masks.
    TFileDbMaskScope masks(*db, KPresetFileTypes);
    EXPECT_EQ(db->GetCurrentMask(), KPresetFileTypes);
    // Written through the reference, behind the scope's back: the browser mask must differ from
    // its saved value, or its restoring would go untested.
    db->GetBrowserDefaultMask() = KAllFileTypes;
    db->Execute("SELECT * FROM no_such_table");
    // Reached only if the statement did not throw. `FAIL` records the failure and returns from the
    // test, so the missing exception cannot pass unnoticed.
    FAIL() << "no exception";
  } catch (const TException&) {
  }
  EXPECT_EQ(db->GetCurrentMask(), current);
  EXPECT_EQ(db->GetBrowserDefaultMask(), browserDefault);
  {
    // Without a set the scope leaves the current mask as it found it, but it still saves it: the
    // change made inside the block is undone at the closing brace.
    TFileDbMaskScope masks(*db);
    EXPECT_EQ(db->GetCurrentMask(), current);
    db->GetCurrentMask() = KAllFileTypes;
  }
  EXPECT_EQ(db->GetCurrentMask(), current);
}

// --- The label queries
// ----------------------------------------------------------------------------

using Names = std::vector<std::string>;

// The row numbers are asked from the same function that `LabelLibrary::File` uses to type its
// files, so the sets below match the stored rows even if the type table is reordered.
const int32_t kWaveRow = SFileTypeOfName(TString("a.wav"));
const int32_t kAuPresetRow = SFileTypeOfName(TString("a.aupreset"));
// Namespace constants are initialized in the order they are written, so this set must stay below
// the row it is made from.
const TFileTypeSet kWave = TFileTypeSet::SOf({kWaveRow});
// Row 17 is the type of the ".kdv" files and row 18 that of the ".kdg" files, as the bindings in
// `DeviceRows` show. These numbers are fixed here, unlike the two rows above, and must follow the
// type table if it changes.
const TFileTypeSet kDevicePresets = TFileTypeSet::SOf({17});
const TFileTypeSet kRackPresets = TFileTypeSet::SOf({18});
const TFileTypeSet kAuPresets = TFileTypeSet::SOf({kAuPresetRow});
// The masks every query finds and must leave: neither is a set any query stores.
const TFileTypeSet kCurrentBefore = TFileTypeSet::SOf({1, 5, 60});
const TFileTypeSet kBrowserBefore = TFileTypeSet::SOf({2, 7});
// A search text the full-text parser refuses.
const TString kMalformed("\"Warm");

// The types default to all, for the cases where the mode or the device type alone decides. Tables
// that test the set pass one explicitly.
TDeviceTypeFilter Filter(int32_t mode, const char* deviceType, TFileTypeSet types = KAllFileTypes) {
  return TDeviceTypeFilter(mode, TString(deviceType), types);
}

// Fixture of the query tests. It starts each test with two known masks and gives the helpers that
// run a query, check that the masks survived, and tell from the trace which statements ran.
class LabelQueriesTest : public LabelLibraryTest {
protected:
  // The base constructor has already built and committed the library when this body runs, so the
  // masks are set last and building cannot disturb them.
  LabelQueriesTest() {
    db->GetCurrentMask() = kCurrentBefore;
    db->GetBrowserDefaultMask() = kBrowserBefore;
  }

  void ExpectMasksKept() const {
    EXPECT_EQ(db->GetCurrentMask(), kCurrentBefore);
    EXPECT_EQ(db->GetBrowserDefaultMask(), kBrowserBefore);
  }
  // Runs the query with a fresh trace; checks the masks afterwards; returns the sorted names.
  template <class Call> Names Run(Call call) {
    // The trace is cleared before the call and not after it, so `Ran`, `TracedSql` and `RanText`
    // describe this call until the next `Run` or `ForgetSql`. Names are sorted but duplicates are
    // kept: a query that returns a row twice fails its comparison.
    ForgetSql();
    const auto result = call();
    ExpectMasksKept();
    return SortedNames(result);
  }
  // Whether the last `Run` stepped this text (for two statements of one name). The trace shows
  // the bound values, so the text is compared up to its first parameter.
  bool RanText(TStatementText sql) const {
    const std::string text(sql.Text());
    // A text without a parameter has no ':', and `substr` with `npos` then takes all of it. Two
    // statements that differ only after their first parameter cannot be told apart this way.
    const std::string start = text.substr(0, text.find(':'));
    for (const std::string& line : TracedSql()) {
      const size_t end = line.find("*/");
      if (end != std::string::npos && line.compare(end + 2, start.size(), start) == 0)
        return true;
    }
    return false;
  }
  // Sorted, because the tests sort the ids they get before comparing. A path that was never stored
  // makes `Id` throw, so a misspelt path fails the test instead of silently expecting less.
  std::vector<int32_t> Ids(const std::vector<const char*>& paths) const {
    std::vector<int32_t> ids;
    for (const char* path : paths)
      ids.push_back(library.Id(path));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The statements `GetDevices` runs for the form of the table: a search counts its matches
  // first and, as they are few in the label library, takes the form driven from them.
  static std::vector<std::string> DevicesStatementsRun(const char* statement) {
    // A null statement stands for a filter that rules the devices out: the empty list then demands
    // that no statement ran at all, not even the count.
    if (statement == nullptr)
      return {};
    std::string name(statement);
    // Only search forms contain "FilteredQuery". "KKestrixDevicesQuery" does not, so it is
    // returned alone, with no count before it.
    const size_t filtered = name.find("FilteredQuery");
    if (filtered == std::string::npos)
      return {name};
    // 13 is the length of "FilteredQuery", and what follows it is kept:
    // "KKestrixDevicesFilteredQueryForDrumPads" becomes
    // "KKestrixDevicesFilteredFromMatchesQueryForDrumPads".
    name.replace(filtered, 13, "FilteredFromMatchesQuery");
    return {"KCountSearchMatchesQuery", name};
  }
  // The rows of a filtered device statement run on its own, as sorted names.
  Names DeviceRows(TStatementText sql, int32_t groupId, const char* deviceType, const char* word) {
    // Goes straight to the statement, past `GetDevices`, which would pick the form itself from the
    // number of matches. This is what lets a test run both forms on the same few rows.
    TScopedDbStatement query(db->FindStatement(sql));
    TFileDbMetadata& keys = db->GetMetadataComponent();
    const TString type(deviceType);
    // One list of bindings serves all four filtered forms, so they must keep the same parameter
    // names. The excluded class is derived from the device type, and the key ids are looked up
    // because they belong to this database.
    query->BindInt(":devicetypekeyid", keys.GetKeyId(TString("device-type")))
        .BindText(":devicetype", type)
        .BindInt(":devfolderid", SFileTypeCode(KDeviceFolderFileType))
        .BindInt(":devclasskeyid", keys.GetKeyId(TString("device-folder")))
        .BindText(":excluded_devclass", SMaxKindClassName(SMaxKind(type)))
        .BindInt(":kdvfileid", SFileTypeCode(17))
        .BindInt(":kdgfileid", SFileTypeCode(18))
        .BindInt(":groupid", groupId)
        .BindText(":pattern", TString(word));
    return SortedNames(SQueryToFileDataVector(*query));
  }

  // Short names for the database's query components, to keep the tables of calls below readable.
  TByFileTypeLabelDbComponent& byType() { return db->GetByFileTypeComponent(); }
  TAllResultsLabelDbComponent& all() { return db->GetAllResultsComponent(); }
  TDevicesLabelDbComponent& devices() { return db->GetDevicesComponent(); }
  TSoundsLabelDbComponent& sounds() { return db->GetSoundsComponent(); }
  TPluginsLabelDbComponent& plugins() { return db->GetPluginsComponent(); }
};

// The type set alone does not decide the lists: "Warm Snare.wav" (place of kind 2) and the two
// waves in "Temp" (kind 3) are missing. "Hidden Bass.kdv" (flags 0) is left out while "Unlisted
// Bass.kdv" (flags 1) is found. No wave has "ab" in its name, so the full list for "ab" shows that
// a short text is ignored, not searched.
TEST_F(LabelQueriesTest, FilesByFileTypeTakeTheSearchFormFromThreeCharacters) {
  struct Case {
    const char* pattern;
    TFileTypeSet types;
    TStatementText statement;
    Names names;
  };
  const Case cases[] = {
      {"",
       kWave,
       NByFileTypeLabelSql::KAllFilesOrFoldersForMaskQuery,
       {"Deep Kick.wav", "Drum Loop.wav", "Pack Kick.wav", "Warm Kick.wav", "Warm Loop.wav"}},
      {"ab",
       kWave,
       NByFileTypeLabelSql::KAllFilesOrFoldersForMaskQuery,
       {"Deep Kick.wav", "Drum Loop.wav", "Pack Kick.wav", "Warm Kick.wav", "Warm Loop.wav"}},
      {"Kick",
       kWave,
       NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Deep Kick.wav", "Pack Kick.wav", "Warm Kick.wav"}},
      {"Warm",
       kDevicePresets,
       NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Odd Warm.kdv", "Six Warm.kdv", "Warm Bass.kdv"}},
      {"Bass",
       kDevicePresets,
       NByFileTypeLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Pack Bass.kdv", "Unlisted Bass.kdv", "Warm Bass.kdv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Run([&] { return byType().GetFilesByFileType(TString(c.pattern), c.types); }),
              c.names);
    // `NAllResultsLabelSql` has statements of the same names, so a check with `Ran` could not tell
    // which of the two was used. Comparing the text can.
    EXPECT_TRUE(RanText(c.statement));
  }
}

// Modes 0 and 1 with a search go by device type and take a hot-swap statement; modes 2 and 3 use
// the general search. For "Warm" with "Instrument", "Odd Warm.kdv" and "Six Warm.kdv" are missing
// because they carry "type" but no "device-type", while the waves come in through the filter's own
// set.
TEST_F(LabelQueriesTest, AllResultsChooseTheirStatementAndMaskFromTheFilter) {
  struct Case {
    const char* pattern;
    TDeviceTypeFilter filter;
    TFileTypeSet types;
    TStatementText statement;
    Names names;
  };
  const Case cases[] = {
      {"",
       {},
       kWave,
       NAllResultsLabelSql::KAllFilesOrFoldersForMaskQuery,
       {"Deep Kick.wav", "Drum Loop.wav", "Pack Kick.wav", "Warm Kick.wav", "Warm Loop.wav",
        "Warm Snare.wav"}},
      // A short text takes the plain statement whatever the filter, with the filter's set.
      {"ab",
       Filter(1, "Instrument", kWave),
       kDevicePresets,
       NAllResultsLabelSql::KAllFilesOrFoldersForMaskQuery,
       {"Deep Kick.wav", "Drum Loop.wav", "Pack Kick.wav", "Warm Kick.wav", "Warm Loop.wav",
        "Warm Snare.wav"}},
      {"Warm",
       {},
       kDevicePresets,
       NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Odd Warm.kdv", "Six Warm.kdv", "Warm Bass.kdv"}},
      {"Warm",
       Filter(2, "", kWave),
       kDevicePresets,
       NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Warm Kick.wav", "Warm Loop.wav", "Warm Snare.wav"}},
      {"Warm",
       Filter(3, "", kDevicePresets),
       kWave,
       NAllResultsLabelSql::KAllFilesOrFoldersForMaskFilteredQuery,
       {"Odd Warm.kdv", "Six Warm.kdv", "Warm Bass.kdv"}},
      {"Room",
       Filter(0, "Audio Effect", kWave),
       kDevicePresets,
       KHotSwapDevicesQuery,
       {"Room.kdv"}},
      {"Hall", Filter(0, "Audio Effect"), kWave, KHotSwapDevicesQuery, {"Big Hall.kdv"}},
      {"Bass",
       Filter(0, "Instrument", kWave),
       kDevicePresets,
       KHotSwapDevicesInInstrumentQuery,
       {"Kit Bass.kdg", "Unlisted Bass.kdv", "Warm Bass.kdv"}},
      {"Warm",
       Filter(0, "Instrument", kWave),
       kDevicePresets,
       KHotSwapDevicesInInstrumentQuery,
       {"Warm Bass.kdv", "Warm Kick.wav", "Warm Loop.wav", "Warm Snare.wav"}},
      // A chain in a rack takes no drum rack, nor its presets.
      {"Bass",
       Filter(1, "Instrument", kWave),
       kDevicePresets,
       KHotSwapDevicesInInstrumentChainQuery,
       {"Unlisted Bass.kdv", "Warm Bass.kdv"}},
      {"Beat",
       Filter(0, "Instrument", kWave),
       kDevicePresets,
       KHotSwapDevicesInInstrumentQuery,
       {"Beat Bank", "Kit Bass.kdg"}},
      {"Beat",
       Filter(1, "Instrument", kWave),
       kDevicePresets,
       KHotSwapDevicesInInstrumentChainQuery,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " mode " + std::to_string(c.filter.mode));
    // In each row with a filter, the filter's set differs from the set passed as the last
    // argument. The names therefore show which was used: the filter's set when there is a filter,
    // the argument otherwise.
    EXPECT_EQ(Run([&] { return all().GetAllResults(TString(c.pattern), c.filter, c.types); }),
              c.names);
    EXPECT_TRUE(RanText(c.statement));
  }
}

TEST_F(LabelQueriesTest, UserFoldersAreChosenByTheFilter) {
  // "User Folder B" is empty, so it appears only when the filter does not ask about content.
  const std::vector<int32_t> both = Ids({"User Folder A", "User Folder B"});
  const std::vector<int32_t> first = Ids({"User Folder A"});
  struct Case {
    TDeviceTypeFilter filter;
    const char* statement;
    std::vector<int32_t> ids;
  };
  // "User Folder A" holds one wave and one ".kdv" preset of an audio effect, and no ".kdg". With
  // rack presets as the set, mode 2 thus finds nothing, yet modes 0 and 1 still find the folder
  // for "Audio Effect": the preset's device type is enough. For "Instrument" in mode 0 it is the
  // wave that qualifies the folder, so the set matters there.
  const Case cases[] = {
      {{}, "KFetchAllUserFolders", both},
      {Filter(3, "Audio Effect", kRackPresets), "KFetchAllUserFolders", both},
      {Filter(2, "", kWave), "KFetchUserFoldersForFileTypeQuery", first},
      {Filter(2, "", kRackPresets), "KFetchUserFoldersForFileTypeQuery", {}},
      {Filter(0, "Audio Effect", kRackPresets), "KFetchUserFolderByDeviceQuery", first},
      {Filter(0, "Midi Effect", KAllFileTypes), "KFetchUserFolderByDeviceQuery", {}},
      {Filter(0, "Instrument", kWave), "KFetchUserFolderForInstrumentQuery", first},
      {Filter(0, "Instrument", kRackPresets), "KFetchUserFolderForInstrumentQuery", {}},
      {Filter(1, "Audio Effect", kRackPresets), "KFetchUserFolderForChainQuery", first},
      {Filter(1, "Instrument", kRackPresets), "KFetchUserFolderForChainQuery", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // Done by hand because `Run` compares names and this query returns ids: clear the trace, call,
    // check the masks, then sort.
    ForgetSql();
    std::vector<int32_t> ids = db->GetFetchUserFolderComponent().FetchAllUserFolders(c.filter);
    ExpectMasksKept();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(Ran(), std::vector<std::string>{c.statement});
  }
}

TEST_F(LabelQueriesTest, PluginPresetsAreKeyedByDeviceId) {
  EXPECT_EQ(
      Run([&] { return plugins().GetPluginPresets(TString("plug-1"), TString(), kAuPresets); }),
      Names{"Synth One Warm.aupreset"});
  // An empty search text takes the plain statement, and a text takes the search form.
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPluginPresetsQuery"});
  EXPECT_EQ(Run([&] {
              return plugins().GetPluginPresets(TString("plug-1"), TString("Warm"), kAuPresets);
            }),
            Names{"Synth One Warm.aupreset"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPluginPresetsWithSearchQuery"});
  // Both conditions must hold: "Synth Two.aupreset" has this device id but does not match "Warm",
  // and the preset that matches belongs to "plug-1".
  EXPECT_EQ(Run([&] {
              return plugins().GetPluginPresets(TString("plug-2"), TString("Warm"), kAuPresets);
            }),
            Names{});
  // The right device id with a set that lacks the preset's type finds nothing, so the set narrows
  // this query too.
  EXPECT_EQ(Run([&] { return plugins().GetPluginPresets(TString("plug-1"), TString(), kWave); }),
            Names{});

  // The names returned here are the device ids of the matching presets, not their file names.
  EXPECT_EQ(Run([&] { return plugins().GetPresetsWithSearch(TString("Synth"), kAuPresets); }),
            (Names{"plug-1", "plug-2"}));
  EXPECT_EQ(Run([&] { return plugins().GetPresetsWithSearch(TString("Two"), kAuPresets); }),
            Names{"plug-2"});
  // One character still runs the search.
  EXPECT_EQ(Run([&] { return plugins().GetPresetsWithSearch(TString("a"), kAuPresets); }), Names{});
  // The empty result alone would not show that the search ran; the trace does. This query has no
  // minimum length, unlike the file and device queries.
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetsWithSearchQuery"});
}

TEST_F(LabelQueriesTest, SoundsAreTheInstrumentPresetsOfTheVirtualFoldersOfGroupOne) {
  struct Case {
    const char* pattern;
    TDeviceTypeFilter filter;
    const char* statement;
    Names names;
  };
  // "Soft" leads to "Pads" because "Soft Pad.kdg" lies in a folder "Pad", one of that virtual
  // folder's two patterns. "Kit" finds nothing even though "Kit Bass.kdg" is an instrument preset
  // in a folder "Bass": the presets of "Beat Bank" are not listed as sounds. In mode 3 the device
  // type is ignored; mode 2, or another device type in mode 0, ends the query before any
  // statement.
  const Case cases[] = {
      {"", {}, "KFindSoundsTagFoldersQuery", {"Bass", "Pads"}},
      {"So", {}, "KFindSoundsTagFoldersQuery", {"Bass", "Pads"}},
      {"Soft", {}, "KFindSoundsTagFolders_FilterSearchQuery", {"Pads"}},
      {"Kit", {}, "KFindSoundsTagFolders_FilterSearchQuery", {}},
      {"", Filter(0, "Instrument"), "KFindSoundsTagFoldersQuery", {"Bass", "Pads"}},
      {"", Filter(3, "Audio Effect"), "KFindSoundsTagFoldersQuery", {"Bass", "Pads"}},
      {"", Filter(0, "Audio Effect"), nullptr, {}},
      {"Soft", Filter(2, ""), nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " mode " + std::to_string(c.filter.mode));
    EXPECT_EQ(Run([&] { return sounds().FindSoundsTagFolders(TString(c.pattern), c.filter); }),
              c.names);
    EXPECT_EQ(Ran(), c.statement == nullptr ? std::vector<std::string>()
                                            : std::vector<std::string>{c.statement});
  }
  // The set holds only waves, yet presets come back: the set does not narrow this query. "Pack
  // Bass.kdv" also lies in a folder "Bass" but has no "device-type", so it is not a sound.
  EXPECT_EQ(
      Run([&] { return sounds().FindSoundsFilesForTagFolder(TString("Bass"), TString(), kWave); }),
      (Names{"Unlisted Bass.kdv", "Warm Bass.kdv"}));
  EXPECT_EQ(Run([&] {
              return sounds().FindSoundsFilesForTagFolder(TString("Bass"), TString("Warm"), kWave);
            }),
            Names{"Warm Bass.kdv"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"KFindSoundsFilesForTagFolder_FilterSearchQuery"});
  EXPECT_EQ(Run([&] {
              return sounds().FindSoundsFilesForTagFolder(TString("Pads"), TString("ab"), kWave);
            }),
            Names{"Soft Pad.kdg"});
  // Two characters are too few for a search, so "ab" runs the plain statement and the preset is
  // listed although it does not match.
  EXPECT_EQ(Ran(), std::vector<std::string>{"KFindSoundsFilesForTagFolder"});
}

TEST_F(LabelQueriesTest, DevicesOfATypeFollowTheFilterTheVurClassAndTheDrumPadForms) {
  struct Case {
    int32_t groupId;
    const char* deviceType;
    const char* pattern;
    TDeviceTypeFilter filter;
    const char* statement;
    Names names;
  };
  // The statement column names the form that looks up each device's presets;
  // `DevicesStatementsRun` turns it into what is run for few matches. "Big" does not list
  // "Reverb": "Big Hall.kdv" lies directly in "Hall", which is neither a pattern of group 1 nor
  // the device's name. "Room" does not either, as its preset lies in a place of kind 2. "Init"
  // works in group 3 because its preset's folder is itself called "Operator".
  const Case cases[] = {
      // Not "Vurmo" (the Vur class), "Plain Synth" (no class), "Hidden Synth" (hidden) nor
      // "Stray Synth" (not in a place of kind 0).
      {1, "Instrument", "", {}, "KKestrixDevicesQuery", {"Beat Bank", "Operator"}},
      {1, "Instrument", "ab", {}, "KKestrixDevicesQuery", {"Beat Bank", "Operator"}},
      {1, "Zorododiru Vuru", "", {}, "KKestrixDevicesQuery", {"Zorodo Rack"}},
      {1, "Audio Effect", "", {}, "KKestrixDevicesQuery", {"Reverb"}},
      {1,
       "Instrument",
       "",
       Filter(1, "Instrument"),
       "KKestrixDevicesQueryForDrumPads",
       {"Operator"}},
      {1,
       "Instrument",
       "",
       Filter(0, "Instrument"),
       "KKestrixDevicesQuery",
       {"Beat Bank", "Operator"}},
      {1,
       "Instrument",
       "",
       Filter(3, "Audio Effect"),
       "KKestrixDevicesQuery",
       {"Beat Bank", "Operator"}},
      {1, "Instrument", "", Filter(0, "Audio Effect"), nullptr, {}},
      {1, "Instrument", "", Filter(2, ""), nullptr, {}},
      // A preset matching the search lists its device: in a library place below a folder of a
      // virtual folder of the group or named like the device, or anywhere in a user place.
      {1, "Instrument", "Warm", {}, "KKestrixDevicesFilteredQuery", {"Operator"}},
      {1, "Instrument", "Kit", {}, "KKestrixDevicesFilteredQuery", {"Beat Bank"}},
      {3, "Instrument", "Kit", {}, "KKestrixDevicesFilteredQuery", {}},
      {3, "Instrument", "Init", {}, "KKestrixDevicesFilteredQuery", {"Operator"}},
      {1,
       "Instrument",
       "Kit",
       Filter(1, "Instrument"),
       "KKestrixDevicesFilteredQueryForDrumPads",
       {}},
      {1,
       "Instrument",
       "Operator",
       Filter(1, "Instrument"),
       "KKestrixDevicesFilteredQueryForDrumPads",
       {"Operator"}},
      {1, "Audio Effect", "Big", {}, "KKestrixDevicesFilteredQuery", {}},
      {1, "Audio Effect", "Room", {}, "KKestrixDevicesFilteredQuery", {}},
      {1, "Audio Effect", "Reverb", {}, "KKestrixDevicesFilteredQuery", {"Reverb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.deviceType) + " '" + c.pattern + "' mode " +
                 std::to_string(c.filter.mode));
    EXPECT_EQ(Run([&] {
                return devices().GetDevices(c.groupId, TString(c.deviceType), TString(c.pattern),
                                            c.filter);
              }),
              c.names);
    // Compares the whole list in order, so an extra statement, or a count run after the query
    // instead of before it, fails as well.
    EXPECT_EQ(Ran(), DevicesStatementsRun(c.statement));
  }
}

// A search of the devices: the form that takes the presets from the matches lists exactly what
// the form that looks up each device's presets lists, for every device type, group and search.
TEST_F(LabelQueriesTest, DevicesOfASearchAreTheSameFromTheMatchesAsFromTheDevices) {
  // Each pair holds the form that starts from the devices and the form that starts from the
  // matches, once for the general case and once for drum pads. The first of a pair gives the
  // expected names for the second.
  const std::pair<TStatementText, TStatementText> forms[] = {
      {KKestrixDevicesFilteredQuery, KKestrixDevicesFilteredFromMatchesQuery},
      {KKestrixDevicesFilteredQueryForDrumPads,
       KKestrixDevicesFilteredFromMatchesQueryForDrumPads}};
  const char* const types[] = {"Instrument", "Audio Effect", "Zorododiru Vuru"};
  // The words reach the cases where the forms could part: presets that are hidden, in an
  // unavailable place, below "Defaults" or in user places, and one word that matches nothing.
  const char* const words[] = {"warm",   "kit",      "init",   "bass",   "hall", "room",
                               "lead",   "odd",      "six",    "lost",   "pack", "default",
                               "hidden", "operator", "reverb", "nothing"};
  // Counts the comparisons whose expected list has rows. Two forms that both return nothing also
  // agree, so the check after the loops demands that more than 10 of the 288 comparisons listed a
  // device.
  int32_t listed = 0;
  for (const int32_t group : {1, 2, 3}) {
    for (const char* type : types) {
      for (const char* word : words) {
        for (const auto& [walk, fromMatches] : forms) {
          const Names expected = DeviceRows(walk, group, type, word);
          EXPECT_EQ(DeviceRows(fromMatches, group, type, word), expected)
              << "group " << group << " " << type << " '" << word << "'";
          listed += expected.empty() ? 0 : 1;
        }
        // `DeviceRows` does not clear the trace, so without this the log would grow over all the
        // combinations.
        ForgetSql();
      }
    }
  }
  EXPECT_GT(listed, 10);
}

// With as many matches as `KFewSearchMatches` the devices look up their presets themselves.
TEST_F(LabelQueriesTest, DevicesOfASearchWithManyMatchesLookUpTheirPresets) {
  // The added rows get the ids 1000001 to 1010000 and belong to no file. They raise the number of
  // matches but cannot add a device, so the expected names stay those of the small library.
  AddSearchRows("warm", TFileDatabase::KFewSearchMatches);
  ASSERT_EQ(TFileDatabase::KFewSearchMatches, 10000);
  EXPECT_EQ(
      Run([&] { return devices().GetDevices(1, TString("Instrument"), TString("Warm"), {}); }),
      (Names{"Operator"}));
  // The count still comes first; only the form after it changes from the one the table of
  // `GetDevices` expects for few matches.
  EXPECT_EQ(Ran(),
            (std::vector<std::string>{"KCountSearchMatchesQuery", "KKestrixDevicesFilteredQuery"}));
}

TEST_F(LabelQueriesTest, PresetsOfADeviceByVirtualFolderAndByDeviceFolder) {
  const TString op("Operator");
  EXPECT_EQ(Run([&] { return devices().GetPresetFoldersForDevice(1, op, TString()); }),
            (Names{"Bass", "Pads"}));
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetFoldersForKestrixDeviceQuery"});
  EXPECT_EQ(Run([&] { return devices().GetPresetFoldersForDevice(1, op, TString("Soft")); }),
            Names{"Pads"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetFoldersForKestrixDeviceFilteredQuery"});
  // Group 3 has only "Kits", and no preset of "Operator" lies in a folder of that name.
  EXPECT_EQ(Run([&] { return devices().GetPresetFoldersForDevice(3, op, TString()); }), Names{});
  EXPECT_EQ(
      Run([&] { return devices().GetPresetFoldersForDevice(1, TString("Beat Bank"), TString()); }),
      Names{"Bass"});

  // "Pack Bass.kdv" is found here but not among the sounds, since this query knows a device's
  // presets by their "type" and needs no "device-type". "Hidden Bass.kdv" is left out by its
  // flags.
  EXPECT_EQ(Run([&] { return devices().GetPresetsForDevice(1, op, TString("Bass"), TString()); }),
            (Names{"Pack Bass.kdv", "Unlisted Bass.kdv", "Warm Bass.kdv"}));
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetsForKestrixDeviceQuery"});
  EXPECT_EQ(
      Run([&] { return devices().GetPresetsForDevice(1, op, TString("Bass"), TString("Warm")); }),
      Names{"Warm Bass.kdv"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetsForKestrixDeviceFilteredQuery"});
  // The argument is the virtual folder's name, not a folder's: the preset lies in "Pad", which
  // "Pads" covers by its patterns.
  EXPECT_EQ(Run([&] { return devices().GetPresetsForDevice(1, op, TString("Pads"), TString()); }),
            Names{"Soft Pad.kdg"});

  // Only presets directly in a folder named like the device count. "Warm Bass.kdv" has "Operator"
  // one level higher, above "Bass", and is not listed.
  EXPECT_EQ(Run([&] { return devices().GetPresetsForDeviceFolder(op, TString()); }),
            (Names{"Init Tone.kdv", "My Lead.kdv"}));
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetsForKestrixDeviceFolderQuery"});
  EXPECT_EQ(Run([&] { return devices().GetPresetsForDeviceFolder(op, TString("Init")); }),
            Names{"Init Tone.kdv"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"KPresetsForKestrixDeviceFolderFilteredQuery"});
}

// What remains are presets that neither the group's virtual folders nor a folder named like the
// device already show. "Pack Bass.kdv" is therefore missing for group 1, which has "Bass", and
// appears for group 3. "Warm Bass.kdv" stays out even there, as its place is of kind 0. For
// "Reverb" nothing is left: its presets lie in places of kinds 0 and 2.
TEST_F(LabelQueriesTest, OtherPresetsLeaveOutDefaultsBelowPlacesOfKindsOneAndFour) {
  struct Case {
    int32_t groupId;
    const char* deviceName;
    const char* pattern;
    const char* statement;
    Names names;
  };
  // "Default One" and "Default Four" lie below "Defaults" of places of kinds 1 and 4;
  // "Default Five" below that of a place of kind 5 counts.
  const Case cases[] = {
      {1,
       "Operator",
       "",
       "KOtherUserPresetsForKestrixDeviceFolderQuery",
       {"Default Five.kdv", "Odd Warm.kdv", "Six Warm.kdv"}},
      {1,
       "Operator",
       "Od",
       "KOtherUserPresetsForKestrixDeviceFolderQuery",
       {"Default Five.kdv", "Odd Warm.kdv", "Six Warm.kdv"}},
      {3,
       "Operator",
       "",
       "KOtherUserPresetsForKestrixDeviceFolderQuery",
       {"Default Five.kdv", "Odd Warm.kdv", "Pack Bass.kdv", "Six Warm.kdv"}},
      {1,
       "Operator",
       "Five",
       "KOtherUserPresetsForKestrixDeviceFolderFilteredQuery",
       {"Default Five.kdv"}},
      {1, "Operator", "Nothing", "KOtherUserPresetsForKestrixDeviceFolderFilteredQuery", {}},
      {1, "Reverb", "", "KOtherUserPresetsForKestrixDeviceFolderQuery", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.deviceName) + " '" + c.pattern + "'");
    const TString name(c.deviceName);
    const TString pattern(c.pattern);
    EXPECT_EQ(
        Run([&] { return devices().GetOtherUserPresetsForDeviceFolder(c.groupId, name, pattern); }),
        c.names);
    EXPECT_EQ(Ran(), std::vector<std::string>{c.statement});
    ForgetSql();
    // This query only says whether the list above would have rows, so the two must agree for each
    // case. A rule changed in one of them alone fails here.
    EXPECT_EQ(devices().GetOtherPresetsFolderForDeviceFolder(c.groupId, name, pattern),
              !c.names.empty());
    ExpectMasksKept();
    // The trace was cleared after the first query, so the 1 counts this call's statement alone.
    EXPECT_EQ(Ran().size(), 1u);
  }
}

TEST_F(LabelQueriesTest, TheClassOfADeviceFolderIsAskedOnlyForAPositiveId) {
  // Clears the statements of building the library; the count of two below relies on it.
  ForgetSql();
  EXPECT_EQ(devices().GetDeviceClassNameForDeviceFolder(
                library.Id("Core Library/Devices/Instruments/Operator")),
            "OperatorDevice");
  // A device folder without a class gives the same empty text as an id that is not asked for. Only
  // the trace tells the two apart.
  EXPECT_EQ(devices().GetDeviceClassNameForDeviceFolder(
                library.Id("Core Library/Devices/Instruments/Plain Synth")),
            "");
  EXPECT_EQ(Ran(), std::vector<std::string>(2, "KDeviceClassNameForDeviceFolderQuery"));
  // Zero and a negative id must be answered without reaching the database.
  for (int32_t id : {0, -4}) {
    ForgetSql();
    EXPECT_EQ(devices().GetDeviceClassNameForDeviceFolder(id), "");
    EXPECT_TRUE(Ran().empty());
  }
}

TEST_F(LabelQueriesTest, AMalformedSearchTextFailsWithSQLitesErrorAndKeepsTheMasks) {
  // The unclosed quote makes the text five characters long, enough for the queries with a minimum
  // length to pass it to the full-text parser. Mode 1 sends `GetAllResults` to a hot-swap
  // statement, so that path is covered too.
  const std::vector<std::function<void()>> queries = {
      [&] { byType().GetFilesByFileType(kMalformed, kWave); },
      [&] { all().GetAllResults(kMalformed, Filter(1, "Instrument", kWave), kDevicePresets); },
      [&] { plugins().GetPluginPresets(TString("plug-1"), kMalformed, kAuPresets); },
      [&] { plugins().GetPresetsWithSearch(kMalformed, kAuPresets); },
      [&] { sounds().FindSoundsFilesForTagFolder(TString("Bass"), kMalformed, kWave); },
      [&] { devices().GetDevices(1, TString("Instrument"), kMalformed, {}); },
      [&] { devices().GetPresetsForDeviceFolder(TString("Operator"), kMalformed); },
      [&] { devices().GetOtherPresetsFolderForDeviceFolder(1, TString("Operator"), kMalformed); },
  };
  for (size_t index = 0; index < queries.size(); ++index) {
    SCOPED_TRACE(index);
    // The masks are checked after each failure, before the next query could cover up a mask left
    // changed. The index in the trace tells which query failed.
    EXPECT_THROW(queries[index](), TException);
    ExpectMasksKept();
  }
  // The statements are usable again afterwards.
  EXPECT_EQ(Run([&] { return byType().GetFilesByFileType(TString("Warm"), kWave); }),
            (Names{"Warm Kick.wav", "Warm Loop.wav"}));
}

TEST_F(LabelQueriesTest, TheFilteredDeviceStatementsDoNotLookUpPresetsByTheAggregationIndex) {
  for (const TStatementText sql : {TStatementText(KKestrixDevicesFilteredQuery),
                                   TStatementText(KKestrixDevicesFilteredQueryForDrumPads)}) {
    // SQLite explains a statement without values for its parameters, so the text can be used as it
    // is.
    const TRows plan = Rows(std::string("EXPLAIN QUERY PLAN ") + sql.Text());
    // Guards the check itself: if the presets' alias in the SQL were renamed, no row would match
    // "presetf" and the loop would pass without having looked at anything.
    bool presetLookup = false;
    for (const auto& row : plan) {
      // The last column of a query plan row is its description, which names the table's alias and
      // the index used.
      const std::string& detail = row.back();
      if (detail.find("presetf") == std::string::npos)
        continue;
      presetLookup = true;
      EXPECT_EQ(detail.find("files_aggr_id"), std::string::npos) << detail;
    }
    EXPECT_TRUE(presetLookup);
  }
}

// The label library as a seed of the file-database fuzz target (in the build tree, where
// scripts/fuzz reads it), so that the label queries it runs find rows of every kind.
TEST_F(LabelsTest, WritesASeedForTheFuzzTarget) {
  // The directory comes from the build, so the seed never lands among the sources.
  const std::filesystem::path corpus =
      std::filesystem::path(KESTRIX_TEST_BIN_DIR) / "fuzz-seeds/filedatabase";
  std::filesystem::create_directories(corpus);
  // Small pages keep the seed small for the mutator.
  db->Execute("PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM;");
  // Closed before copying, so that everything is written out. With the journal mode set to DELETE
  // there is no separate write-ahead log, and the one file copied holds the whole library.
  db->Close();
  // Overwriting lets the test run repeatedly in one build tree and keeps the seed in step with
  // `BuildLabelLibrary`.
  std::filesystem::copy_file(DatabasePath(), corpus / "labels.db",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(std::filesystem::file_size(corpus / "labels.db"), 0u);
}

} // namespace
} // namespace kestrix::test
