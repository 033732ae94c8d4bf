// The drums label, the Vur label and the folder-content and pack queries on the shared label
// library: per operation a table of (arguments, expected names), the operations that answer
// without SQL, both masks as before after every operation, and the planner's use of the hinted
// indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "database/statement.h"
#include "library/browsesql.h"
#include "library/filedata.h"
#include "tests/library/labelfixture.h"

namespace kestrix::test {
namespace {

using Names = std::vector<std::string>;

// The drum component compares a mode 2 filter's types with exactly this set: with type 100 added,
// or with the whole audio and video set, SDrumMode gives 3 instead of 1.
const TFileTypeSet KAudible = TDrumsLabelDbComponent::KAudibleFileTypes;
// Type 1 alone, a strict part of KAudible. In a mode 2 filter it therefore does not count as the
// drum sample set, and the drum queries answer empty without SQL, while GetChildren uses it to
// list only .wav files.
const TFileTypeSet KWav = TFileTypeSet::SOf({1});
// Masks set before every operation: they pass every type, and differ from every set a query stores.
const TFileTypeSet KCurrentBefore = KAllFileTypes.Without(TFileTypeSet::SOf({127}));
// Leaves out a different type than KCurrentBefore, so an operation that restored the two masks the
// wrong way round would fail the checks in Run as well.
const TFileTypeSet KBrowserBefore = KAllFileTypes.Without(TFileTypeSet::SOf({126}));

TDeviceTypeFilter NoFilter() {
  return {};
}
// The type set defaults to all types, which is not the same as an empty set. The rows that pass
// TFileTypeSet() or KPresetFileTypes do so because the set can change the answer.
TDeviceTypeFilter Filter(int32_t mode, const char* deviceType = "",
                         TFileTypeSet fileTypes = KAllFileTypes) {
  return {mode, TString(deviceType), fileTypes};
}

// Tests reach the operations through Run, directly or by NamesOf and TextsOf. SearchRows, IdOf and
// Plan stay outside it: they leave the masks and ranSql as they find them.
class BrowseTest : public LabelLibraryTest {
protected:
  // Runs the operation between masks set to known values, checks that both are as before
  // afterwards and notes whether it ran SQL.
  template <typename Operation> auto Run(Operation&& operation) {
    // Both masks are reached by reference, so these assignments change the database's own state.
    // Whatever a test had put there before is overwritten at each Run.
    db->GetCurrentMask() = KCurrentBefore;
    db->GetBrowserDefaultMask() = KBrowserBefore;
    // Emptied last before the operation, so that the trace holds the operation's own statements
    // and none from the set-up or from an earlier case.
    ForgetSql();
    // The result is kept in a variable so that the masks and the trace are looked at after the
    // operation has ended. The operation must therefore return a value; one that has none returns
    // a dummy such as 0.
    auto result = operation();
    ranSql = !TracedSql().empty();
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void, and this one
    // hands the result back.
    EXPECT_EQ(db->GetCurrentMask(), KCurrentBefore);
    EXPECT_EQ(db->GetBrowserDefaultMask(), KBrowserBefore);
    return result;
  }
  // Sorting makes the comparison independent of the order of the rows, but duplicates stay, so a
  // file listed twice must be expected twice.
  Names NamesOf(const std::function<std::vector<TFileData>()>& operation) {
    return SortedNames(Run(operation));
  }
  // Unlike NamesOf this keeps the order in which the operation gives the texts, so the expected
  // list has to be written in that order.
  Names TextsOf(const std::function<std::vector<TString>()>& operation) {
    std::vector<std::string> texts;
    for (const TString& text : Run(operation))
      texts.push_back(text.ToUtf8StdString());
    return texts;
  }
  // The detail lines of the statement's query plan.
  std::string Plan(TStatementText sql) const {
    std::string plan;
    // The plan is only explained and the statement itself does not run, so its parameters can stay
    // unbound. SQLite puts the readable detail in the last column, hence row.back().
    for (const auto& row : Rows(std::string("EXPLAIN QUERY PLAN ") + sql.Text()))
      plan += row.back() + "\n";
    return plan;
  }

  // The id of the row at the path, walked from its top-level folder.
  int32_t IdOf(const std::string& path) const {
    // For "Core Library/Drums/Kits" the first slash is at 12 and the next at 18, so the first step
    // takes the 5 characters "Drums" below "Core Library", and the second takes "Kits" below that.
    size_t start = path.find('/');
    // Without a slash `start` is npos: substr then takes the whole path and the loop below does
    // not run.
    int32_t id = library.Id(path.substr(0, start));
    while (start != std::string::npos) {
      const size_t end = path.find('/', start + 1);
      // At the last part `end` is npos and the count becomes a huge unsigned number, which substr
      // cuts down to what is left of the path.
      const std::string name = path.substr(start + 1, end - start - 1);
      id = db->FindFileInFolder(id, TString::FromUtf8(name.c_str()));
      // Moving on to the slash just found, or to npos after the last part, is what ends the loop.
      start = end;
    }
    return id;
  }

  // The rows of a folder-content search statement run on its own, as sorted names; the hot-swap
  // forms test the device type, and each form is bound with the values it reads.
  Names SearchRows(TStatementText sql, int32_t folder, const char* word, const char* deviceType) {
    // Run is not used here, so the statement reads whatever masks the caller has set; the
    // comparison of the search forms depends on that.
    TScopedDbStatement query(db->FindStatement(sql));
    TFileDbMetadata& keys = db->GetMetadataComponent();
    query->BindInt(":fileid", folder).BindText(":searchstring", TString(word));
    // SQLite numbers parameters from 1 and answers 0 for a name that the statement does not
    // contain, so 0 means there is nothing to bind.
    const auto has = [&](const char* name) {
      return sqlite3_bind_parameter_index(static_cast<LDbStatement&>(*query).Handle(), name) != 0;
    };
    if (has(":devicetype")) {
      query->BindInt(":devicetypekeyid", keys.GetKeyId(TString("device-type")))
          .BindText(":devicetype", TString(deviceType));
    }
    // The two key ids are bound together on the strength of :typekeyid alone, so a form that reads
    // one of them has to read both.
    if (has(":typekeyid")) {
      query->BindInt(":typekeyid", keys.GetKeyId(TString("type")))
          .BindInt(":devicefolderkeyid", keys.GetKeyId(TString("device-folder")));
    }
    return SortedNames(SQueryToFileDataVector(*query));
  }

  TDrumsLabelDbComponent& drums() { return db->GetDrumsComponent(); }
  TM4KLabelDbComponent& vur() { return db->GetM4KComponent(); }
  TMatchFilesDbComponent& match() { return db->GetMatchFilesComponent(); }

  // Speaks of the latest Run only, so a test has to read it before it runs the next operation.
  bool ranSql = false;
};

// Also used by the Vur tag folder test. `expected` is in sorted order where the test sorts the
// names and in the operation's own order where it goes through TextsOf.
struct DrumCase {
  const char* pattern;
  TDeviceTypeFilter filter;
  Names expected;
  // Whether the operation may ask the database at all. False beside a non-empty `expected` means
  // that the names are given without a query.
  bool sql;
};

// In mode 0 the device type decides, modes 1 and 3 give 2 even for "Audio Effect", mode 2 depends
// on the type set, and other numbers give 3. In the tables below, 3 means an empty answer without
// SQL and 1 the sample form. The function is static, so no library is needed.
TEST(DrumModeTest, FollowsTheFilter) {
  const struct {
    TDeviceTypeFilter filter;
    int32_t mode;
  } cases[] = {
      {NoFilter(), 0},
      {Filter(0, "Instrument"), 2},
      {Filter(0, "Audio Effect"), 3},
      {Filter(1), 2},
      {Filter(3, "Audio Effect"), 2},
      {Filter(2, "", KAudible), 1},
      {Filter(2, "", KAudible | TFileTypeSet::SOf({100})), 3},
      {Filter(2, "", KAudioVideoFileTypes), 3},
      {Filter(4), 3},
      {Filter(-1), 3},
  };
  for (const auto& item : cases)
    EXPECT_EQ(TDrumsLabelDbComponent::SDrumMode(item.filter), item.mode)
        << item.filter.mode << " " << item.filter.deviceType.ToUtf8StdString();
  // Written out number by number so that a change to the component's set fails here, instead of
  // silently moving the expectations that are built from KAudible.
  EXPECT_EQ(KAudible, TFileTypeSet::SOf(
                          {1, 2, 3, 4, 28, 29, 33, 34, 35, 46, 47, 48, 49, 50, 56, 60, 61, 62}));
}

// For presets an empty or two-letter pattern is answered without SQL, and "deep" is looked up. For
// samples even the empty pattern runs SQL. A filter for another device type, or for .wav alone,
// gives an empty list without SQL.
TEST_F(BrowseTest, DoVirtualFoldersExist) {
  const Names drumHits = {"Drum Hits"};
  const DrumCase cases[] = {
      {"", NoFilter(), drumHits, false},
      {"ab", Filter(0, "Instrument"), drumHits, false},
      {"", Filter(3), drumHits, false},
      {"deep", NoFilter(), drumHits, true},
      {"rack", Filter(1), drumHits, true},
      {"warm", NoFilter(), {}, true},
      {"temp", NoFilter(), {}, true},
      {"", Filter(0, "Audio Effect"), {}, false},
      {"deep", Filter(2, "", KWav), {}, false},
      {"", Filter(2, "", KAudible), drumHits, true},
      {"deep", Filter(2, "", KAudible), drumHits, true},
      {"temp", Filter(2, "", KAudible), {}, true},
  };
  for (const DrumCase& item : cases) {
    EXPECT_EQ(
        TextsOf([&] { return drums().DoVirtualFoldersExist(TString(item.pattern), item.filter); }),
        item.expected)
        << item.pattern << " mode " << item.filter.mode;
    // Must come after the expectation above, whose call to Run sets ranSql for this case.
    EXPECT_EQ(ranSql, item.sql) << item.pattern << " mode " << item.filter.mode;
  }
}

// Here the empty pattern runs SQL too, since the folder names come from the rows. Only the filters
// that rule drums out are answered without a query.
TEST_F(BrowseTest, FindVirtualFolders) {
  const DrumCase cases[] = {
      {"", NoFilter(), {"Kits"}, true},
      {"kick", Filter(0, "Instrument"), {"Kits"}, true},
      {"lead", NoFilter(), {}, true},
      {"", Filter(0, "Audio Effect"), {}, false},
      {"", Filter(2, "", KWav), {}, false},
      // The sample form names every virtual folder with the pattern, whatever its group.
      {"", Filter(2, "", KAudible), {"Hit Kits", "Kits"}, true},
      {"deep", Filter(2, "", KAudible), {"Hit Kits", "Kits"}, true},
      {"zzzz", Filter(2, "", KAudible), {}, true},
  };
  for (const DrumCase& item : cases) {
    EXPECT_EQ(SortedNames(Run(
                  [&] { return drums().FindVirtualFolders(TString(item.pattern), item.filter); })),
              item.expected)
        << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
}

TEST_F(BrowseTest, FindFilesInVirtualFolder) {
  const DrumCase cases[] = {
      // Presets: the rack by "device-name", the .kdv instrument, the sounds; not the REX loop,
      // nor anything below "Temp".
      {"", NoFilter(), {"Deep Kick.wav", "Kit Rack.kdg", "Kit Synth.kdv", "Pack Kick.wav"}, true},
      {"synth", Filter(1), {"Kit Synth.kdv"}, true},
      // Samples: once per library place above the file ("Packs" and "Drum Pack").
      {"", Filter(2, "", KAudible), {"Deep Kick.wav", "Pack Kick.wav", "Pack Kick.wav"}, true},
      {"pack", Filter(2, "", KAudible), {"Pack Kick.wav", "Pack Kick.wav"}, true},
      {"", Filter(2, "", KWav), {}, false},
      {"", Filter(0, "Midi Effect"), {}, false},
  };
  // The folder is the same in each case; only pattern and filter change. SortedNames keeps both
  // "Pack Kick.wav" rows, so a query that removed duplicates would fail here.
  for (const DrumCase& item : cases) {
    EXPECT_EQ(NamesOf([&] {
                return drums().FindFilesInVirtualFolder(TString("Kits"), TString(item.pattern),
                                                        item.filter);
              }),
              item.expected)
        << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
  // "Hit Kits" shows up among the virtual folders only in the sample form, so without a filter it
  // has no files to list.
  EXPECT_EQ(NamesOf([&] {
              return drums().FindFilesInVirtualFolder(TString("Hit Kits"), TString(), NoFilter());
            }),
            Names{});
}

// Modes 1 and 3 part here although SDrumMode gives 2 for both: mode 1 gets no beat banks and runs
// no SQL, while mode 3 gets them like an "Instrument" filter.
TEST_F(BrowseTest, BeatBanks) {
  const DrumCase cases[] = {
      {"", NoFilter(), {"Kit Bass.kdg"}, true},
      {"ki", Filter(0, "Instrument"), {"Kit Bass.kdg"}, true},
      {"kit", Filter(3), {"Kit Bass.kdg"}, true},
      {"warm", NoFilter(), {}, true},
      {"", Filter(1), {}, false},
      {"", Filter(2, "", KAudible), {}, false},
      {"", Filter(0, "Audio Effect"), {}, false},
  };
  for (const DrumCase& item : cases) {
    // The types passed are .wav alone, and a .kdg is still expected: this argument does not narrow
    // the banks.
    EXPECT_EQ(
        NamesOf([&] { return drums().GetAllBeatBanks(TString(item.pattern), item.filter, KWav); }),
        item.expected)
        << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
  // The stock library's bare device, under the same filter rules. The pattern "kit" finds the
  // preset "Kit Bass.kdg" above but not this device, whose name is "Beat Bank".
  const DrumCase bare[] = {
      {"", NoFilter(), {"Beat Bank"}, true},
      {"beat", Filter(0, "Instrument"), {"Beat Bank"}, true},
      {"kit", Filter(3), {}, true},
      {"", Filter(1), {}, false},
      {"", Filter(0, "Audio Effect"), {}, false},
  };
  for (const DrumCase& item : bare) {
    EXPECT_EQ(NamesOf([&] {
                return drums().GetBareBeatBanksFromStockLibrary(TString(item.pattern), item.filter);
              }),
              item.expected)
        << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
}

// With no filter, an empty or two-letter pattern gives all three labels without SQL. A device type
// narrows them in modes 0 and 1 through a query, whereas mode 3 ignores it: "Midi Effect" with an
// empty pattern still gives all three.
TEST_F(BrowseTest, CountM4KTagFolders) {
  const Names all = {"Vur Instrument", "Vur Audio Effect", "Vur MIDI Effect"};
  const DrumCase cases[] = {
      {"", NoFilter(), all, false},
      {"ba", NoFilter(), all, false},
      {"bass", NoFilter(), {"Vur Audio Effect"}, true},
      // A preset that names the patch through "patch-file" makes the patch count.
      {"dusty", NoFilter(), {"Vur Instrument"}, true},
      {"nameless", NoFilter(), {"Vur MIDI Effect"}, true},
      {"zzzz", NoFilter(), {}, true},
      {"", Filter(0, "Midi Effect"), {"Vur MIDI Effect"}, true},
      {"bass", Filter(0, "Midi Effect"), {}, true},
      {"bass", Filter(0, "Audio Effect"), {"Vur Audio Effect"}, true},
      {"", Filter(1, "Instrument"), {"Vur Instrument"}, true},
      {"", Filter(0, "Zorododiru Vuru"), {}, true},
      {"", Filter(2, "", KAudible), {}, false},
      {"", Filter(3, "Midi Effect"), all, false},
      {"bass", Filter(3), {"Vur Audio Effect"}, true},
  };
  for (const DrumCase& item : cases) {
    EXPECT_EQ(TextsOf([&] { return vur().CountM4KTagFolders(TString(item.pattern), item.filter); }),
              item.expected)
        << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
}

// `bare` chooses between devices such as "Vurmo" and patch files such as "Poly Drone.kmxd". The
// kind has to be the whole label, so "Instrument" without its prefix finds nothing. "dusty"
// reaches the patch through the preset "Dusty Tape.kdv".
TEST_F(BrowseTest, VurDevicesPatchesAndPresets) {
  const int32_t drone = library.Id("User Library/Vur/Poly Drone.kmxd");
  const struct {
    const char* kind;
    const char* pattern;
    bool bare;
    Names expected;
  } cases[] = {
      {"Vur Instrument", "", true, {"Vurmo"}},
      {"Vur Audio Effect", "", true, {}},
      {"Vur Instrument", "vurmo", true, {"Vurmo"}},
      {"Vur Audio Effect", "", false, {"Bass Crusher.kmxd"}},
      {"Vur Instrument", "dusty", false, {"Poly Drone.kmxd"}},
      {"Vur Instrument", "bass", false, {}},
      {"Instrument", "", false, {}},
  };
  for (const auto& item : cases)
    EXPECT_EQ(NamesOf([&] {
                return vur().GetM4KDevicesOrPatches(TString(item.kind), TString(item.pattern),
                                                    item.bare);
              }),
              item.expected)
        << item.kind << " " << item.pattern;
  // The patch is given by its id and the pattern then narrows its presets by their own text:
  // "tape" keeps the one preset and "zzzz" leaves none.
  EXPECT_EQ(NamesOf([&] { return vur().GetM4KPresets(drone, TString()); }),
            Names{"Dusty Tape.kdv"});
  EXPECT_EQ(NamesOf([&] { return vur().GetM4KPresets(drone, TString("tape")); }),
            Names{"Dusty Tape.kdv"});
  EXPECT_EQ(NamesOf([&] { return vur().GetM4KPresets(drone, TString("zzzz")); }), Names{});
}

TEST_F(BrowseTest, GetMetadataValueOfFile) {
  // File id 0 stands for no file and gets the default answer, an empty name and patch id 0,
  // without a query.
  const TPatchReference none = Run([&] { return vur().GetMetadataValueOfFile(0); });
  EXPECT_FALSE(ranSql);
  EXPECT_TRUE(none.patchName.IsEmpty());
  EXPECT_EQ(none.patchFileId, 0);

  const TPatchReference named = Run([&] {
    return vur().GetMetadataValueOfFile(library.Id("User Library/Presets/Dusty Tape.kdv"));
  });
  EXPECT_EQ(named.patchName.ToUtf8StdString(), "Poly Drone");
  EXPECT_EQ(named.patchFileId, library.Id("User Library/Vur/Poly Drone.kmxd"));

  // The id is found although the name is empty, so an empty name alone does not mean that the
  // preset has no patch; patchFileId has to be looked at.
  const TPatchReference nameless = Run([&] {
    return vur().GetMetadataValueOfFile(library.Id("User Library/Presets/Nameless.kdv"));
  });
  EXPECT_TRUE(nameless.patchName.IsEmpty());
  EXPECT_EQ(nameless.patchFileId, library.Id("User Library/Vur/Note Echo.kmxd"));

  // A file that names no patch gives the same empty answer as id 0, so the answer cannot tell the
  // two apart.
  const TPatchReference plain = Run(
      [&] { return vur().GetMetadataValueOfFile(library.Id("Core Library/Drums/Drum Loop.wav")); });
  EXPECT_TRUE(plain.patchName.IsEmpty());
  EXPECT_EQ(plain.patchFileId, 0);
}

// Two type sets are in play, the filter's own and `fileTypes`, and a file has to pass both in mode
// 2: a .wav filter with `fileTypes` of type 2 alone leaves nothing, folders included.
struct ChildrenCase {
  const char* folder;
  const char* pattern;
  TDeviceTypeFilter filter;
  TFileTypeSet fileTypes;
  Names expected;
};

// A type set alone hides files and keeps all folders, even "Empty Kit". A mode 2 or 3 filter or a
// search also drops folders with nothing fitting: "kick" keeps "Kits" for the files below it, and
// "tom" lists "Toms" for the audible set but not for .wav.
TEST_F(BrowseTest, GetChildren) {
  const ChildrenCase cases[] = {
      {"Core Library/Drums",
       "",
       NoFilter(),
       KAllFileTypes,
       {"Drum Loop.wav", "Drum Roll.aif", "Empty Kit", "Kit Device", "Kits", "Toms"}},
      {"Core Library/Drums",
       "",
       NoFilter(),
       KWav,
       {"Drum Loop.wav", "Empty Kit", "Kit Device", "Kits", "Toms"}},
      // Only .wav children, and the folders above a listed .wav.
      {"Core Library/Drums",
       "",
       Filter(2, "", KWav),
       KAudioVideoFileTypes,
       {"Drum Loop.wav", "Kits"}},
      {"Core Library/Drums",
       "",
       Filter(3, "", KWav),
       KAudioVideoFileTypes,
       {"Drum Loop.wav", "Kits"}},
      {"Core Library/Drums", "", Filter(2, "", KWav), TFileTypeSet::SOf({2}), {}},
      {"Core Library/Drums", "kick", NoFilter(), KAllFileTypes, {"Kits"}},
      {"Core Library/Drums", "roll", NoFilter(), KAllFileTypes, {"Drum Roll.aif"}},
      {"Core Library/Drums", "kick", Filter(2, "", KWav), KAudioVideoFileTypes, {"Kits"}},
      {"Core Library/Drums", "tom", Filter(2, "", KWav), KAudioVideoFileTypes, {}},
      {"Core Library/Drums", "tom", Filter(3, "", KAudible), KAudioVideoFileTypes, {"Toms"}},
      {"Core Library/Presets",
       "",
       Filter(0, "Audio Effect", TFileTypeSet()),
       KAllFileTypes,
       {"Reverb"}},
      {"Core Library/Presets",
       "hall",
       Filter(0, "Audio Effect", TFileTypeSet()),
       KAllFileTypes,
       {"Reverb"}},
      {"Core Library/Presets",
       "bass",
       Filter(0, "Audio Effect", TFileTypeSet()),
       KAllFileTypes,
       {}},
      {"Core Library/Presets",
       "",
       Filter(0, "Instrument", TFileTypeSet()),
       KAllFileTypes,
       {"Beat Bank", "Operator"}},
      {"Core Library/Presets",
       "",
       Filter(0, "Instrument", KPresetFileTypes),
       KAllFileTypes,
       {"Beat Bank", "Operator", "Reverb"}},
      // A chain in a rack: no "Beat Bank" presets, no beat group devices.
      {"Core Library/Presets",
       "",
       Filter(1, "Instrument", TFileTypeSet()),
       KAllFileTypes,
       {"Operator"}},
      {"Core Library/Presets",
       "bass",
       Filter(1, "Instrument", TFileTypeSet()),
       KAllFileTypes,
       {"Operator"}},
      {"Core Library/Devices/Instruments",
       "",
       Filter(1, "Instrument", TFileTypeSet()),
       KAllFileTypes,
       {"Operator", "Plain Synth", "Vurmo"}},
  };
  for (const ChildrenCase& item : cases) {
    // Looked up before the operation, so the walk along the path is not part of what Run checks.
    const int32_t folder = IdOf(item.folder);
    EXPECT_EQ(NamesOf([&] {
                return match().GetChildren(folder, TString(item.pattern), item.filter,
                                           item.fileTypes);
              }),
              item.expected)
        << item.folder << " '" << item.pattern << "' mode " << item.filter.mode << " "
        << item.filter.deviceType.ToUtf8StdString();
  }
}

TEST_F(BrowseTest, GetChildrenExceptEmptyFolders) {
  // This local hides the fixture's drums() for the rest of the test; here the name is a folder id.
  const int32_t drums = IdOf("Core Library/Drums");
  // Device folders stay even when empty; other folders only above a listed file.
  EXPECT_EQ(NamesOf([&] {
              // An empty type set does not restrict anything here: both the .wav and the .aif are
              // listed. "Empty Kit", which GetChildren lists, is missing.
              return match().GetChildrenExceptEmptyFolders(drums, TString(), NoFilter(),
                                                           TFileTypeSet());
            }),
            (Names{"Drum Loop.wav", "Drum Roll.aif", "Kit Device", "Kits", "Toms"}));
  EXPECT_EQ(NamesOf([&] {
              return match().GetChildrenExceptEmptyFolders(IdOf("Core Library/Devices/Instruments"),
                                                           TString(), NoFilter(), KAllFileTypes);
            }),
            (Names{"Beat Bank", "Operator", "Plain Synth", "Vurmo"}));
  // With a search or a filter it is GetChildren.
  EXPECT_EQ(NamesOf([&] {
              return match().GetChildrenExceptEmptyFolders(drums, TString("kick"), NoFilter(),
                                                           KAllFileTypes);
            }),
            Names{"Kits"});
  EXPECT_EQ(NamesOf([&] {
              return match().GetChildrenExceptEmptyFolders(drums, TString(), Filter(2, "", KWav),
                                                           KAudioVideoFileTypes);
            }),
            (Names{"Drum Loop.wav", "Kits"}));
}

// The answer is the ids of the places that hold a match, such as "Core Library" or a single pack,
// and not the matching files. With no filter and fewer than three letters it is empty without SQL;
// a device type or type filter makes even the empty pattern a query.
TEST_F(BrowseTest, GetPackChildren) {
  const int32_t core = library.Id("Core Library");
  const int32_t pack = library.Id("Packs/Drum Pack");
  const int32_t extra = library.Id("Extra");
  const struct {
    const char* pattern;
    TDeviceTypeFilter filter;
    TFileTypeSet fileTypes;
    std::vector<int32_t> expected;
    bool sql;
  } cases[] = {
      {"", NoFilter(), KAllFileTypes, {}, false},
      {"ab", NoFilter(), KAllFileTypes, {}, false},
      {"kick", NoFilter(), KAllFileTypes, {core, pack}, true},
      {"kick", NoFilter(), TFileTypeSet::SOf({17}), {}, true},
      {"six", NoFilter(), KAllFileTypes, {extra}, true},
      {"", Filter(2, "", KWav), KAudioVideoFileTypes, {core, pack}, true},
      {"", Filter(3, "", KWav), KAudioVideoFileTypes, {core, pack}, true},
      {"pack", Filter(2, "", KWav), KAudioVideoFileTypes, {pack}, true},
      {"", Filter(0, "Audio Effect"), KAllFileTypes, {core}, true},
      {"hall", Filter(0, "Audio Effect"), KAllFileTypes, {core}, true},
      {"", Filter(0, "Instrument", TFileTypeSet()), KAllFileTypes, {core}, true},
      {"", Filter(1, "Instrument", KPresetFileTypes), KAllFileTypes, {core, extra}, true},
      {"bank", Filter(1, "Instrument", TFileTypeSet()), KAllFileTypes, {}, true},
  };
  for (const auto& item : cases) {
    std::vector<int32_t> ids = Run([&] {
      return match().GetPackChildren(TString(item.pattern), item.filter, item.fileTypes);
    });
    // Both sides are sorted because the order of the ids is not part of the promise; a place given
    // twice would still fail.
    std::sort(ids.begin(), ids.end());
    std::vector<int32_t> expected = item.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << item.pattern << " mode " << item.filter.mode;
    EXPECT_EQ(ranSql, item.sql) << item.pattern;
  }
}

// The match has to lie on the way from the root down to the file. With "Core Library" as root the
// file's own name counts, with root 0 only the folders above it do. The file as its own root gives
// false, and so does a root that is not above the file.
TEST_F(BrowseTest, SelfOrAncestorMatchesSearch) {
  const int32_t kick = library.Id("Core Library/Drums/Kits/Deep Kick.wav");
  const int32_t core = library.Id("Core Library");
  const struct {
    int32_t root;
    const char* text;
    bool expected;
  } cases[] = {
      {0, "kits", true},
      {0, "drums", true},
      // Root 0: the file itself never counts.
      {0, "deep", false},
      {core, "deep", true},
      {core, "kits", true},
      {kick, "deep", false},
      {library.Id("User Library"), "kits", false},
      {core, "zzzz", false},
  };
  for (const auto& item : cases)
    EXPECT_EQ(Run([&] {
                return match().SelfOrAncestorMatchesSearch(item.root, kick, TString(item.text));
              }),
              item.expected)
        << item.root << " " << item.text;
}

TEST_F(BrowseTest, AMalformedSearchThrowsTheDatabaseErrorWithBothMasksKept) {
  // The quote is never closed. The text is also four characters long, so the answers that short
  // patterns get without SQL cannot hide the error.
  const TString malformed("\"abc");
  const int32_t folder = IdOf("Core Library/Drums");
  // Held as functions without a result, so that operations with different return types fit in one
  // table.
  const std::function<void()> operations[] = {
      [&] { match().GetChildren(folder, malformed, Filter(2, "", KWav), KAudioVideoFileTypes); },
      [&] { match().GetPackChildren(malformed, NoFilter(), KAllFileTypes); },
      [&] { drums().FindVirtualFolders(malformed, NoFilter()); },
      [&] { drums().DoVirtualFoldersExist(malformed, Filter(2, "", KAudible)); },
      [&] { vur().CountM4KTagFolders(malformed, NoFilter()); },
      [&] { match().SelfOrAncestorMatchesSearch(0, folder, malformed); },
  };
  for (const auto& operation : operations) {
    Run([&] {
      // The exception has to be caught inside the operation: if it left Run, the checks that both
      // masks are back would be skipped.
      EXPECT_THROW(operation(), IDatabase::TDatabaseException);
      return 0;
    });
  }
}

// Every folder that holds folders, searched for words that name files, folders, kinds and
// nothing, under masks of every width and for two device types: each form driven from the matches
// lists exactly what the form that walks the folder lists.
TEST_F(BrowseTest, AFolderSearchListsTheSameRowsFromTheMatchesAsFromTheFolder) {
  // Each pair gives the set used for both masks and the device type to bind. The empty set is
  // among them, so the two forms must also agree when the masks pass nothing.
  const std::pair<TFileTypeSet, const char*> settings[] = {{KAllFileTypes, "Instrument"},
                                                           {KWav, "Audio Effect"},
                                                           {KAudible, "Instrument"},
                                                           {KPresetFileTypes, "Audio Effect"},
                                                           {TFileTypeSet(), "Instrument"}};
  const char* const words[] = {"kick",     "tom",    "kits",     "warm",  "bass",
                               "drum",     "wav",    "kdv",      "hall",  "operator",
                               "defaults", "hidden", "unlisted", "synth", "nothing"};
  // Counts the comparisons in which the folder walk found at least one row.
  int32_t listed = 0;
  // The inner query picks the rows that are themselves a parent and the outer one takes their
  // parents, so a folder whose subfolders are all empty is not tried.
  for (const auto& row : Rows("SELECT DISTINCT parent_id FROM files"
                              " WHERE file_id IN (SELECT parent_id FROM files)")) {
    const int32_t folder = std::stoi(row[0]);
    for (const char* word : words) {
      for (const auto& [mask, deviceType] : settings) {
        // Set directly and not through Run, which would replace both masks with its own values
        // before the search.
        db->GetBrowserDefaultMask() = mask;
        db->GetCurrentMask() = mask;
        for (const auto& [walk, fromMatches] : KFolderSearchForms) {
          // The form that walks the folder is the reference; the form that starts from the matches
          // runs under the same masks and bindings and is held against it.
          const Names expected = SearchRows(walk, folder, word, deviceType);
          EXPECT_EQ(SearchRows(fromMatches, folder, word, deviceType), expected)
              << "folder " << folder << " '" << word << "' " << deviceType;
          listed += expected.empty() ? 0 : 1;
        }
      }
      // Nothing in this test reads the trace; emptying it after each word keeps it from growing
      // over all the folders, words and settings.
      ForgetSql();
    }
  }
  // Two forms that both list nothing agree as well, so the test counts only if many of the
  // comparisons had rows.
  EXPECT_GT(listed, 100);
}

// The search starts from the matches when they are fewer than the folder's rows by half, and
// walks the folder when they are many or the folder is small.
TEST_F(BrowseTest, AFolderSearchStartsFromTheMatchesOnlyWhenTheyAreFewForTheFolder) {
  const int32_t core = IdOf("Core Library");
  const int32_t kits = IdOf("Core Library/Drums/Kits");
  // The counts come first because the choice rests on them; the last name tells which form was
  // chosen.
  const Names countsAndWalk = {"KCountSearchMatchesQuery", "KCountDescendantsQuery",
                               "KAllChildrenSearchQuery"};
  const Names countsAndMatches = {"KCountSearchMatchesQuery", "KCountDescendantsQuery",
                                  "KAllChildrenSearchFromMatchesQuery"};
  // Each call goes through Run, which empties the trace, so Ran() afterwards names only this
  // search's statements.
  const auto children = [&](int32_t folder) {
    return NamesOf(
        [&] { return match().GetChildren(folder, TString("kick"), NoFilter(), KAllFileTypes); });
  };
  EXPECT_EQ(children(core), (Names{"Drums", "Samples"}));
  EXPECT_EQ(Ran(), countsAndMatches);
  // The same word as above, but "Kits" is small: its few rows are walked, although the number of
  // matches in the library has not changed.
  EXPECT_EQ(children(kits), (Names{"Deep Kick.wav", "Kick Loop.rx2"}));
  EXPECT_EQ(Ran(), countsAndWalk);
  // Brings the matches for "kick" to more than the limit. The count of matches then settles the
  // choice alone: the folder's rows are no longer counted, and the names listed stay the same.
  AddSearchRows("kick", TFileDatabase::KFewSearchMatches);
  EXPECT_EQ(children(core), (Names{"Drums", "Samples"}));
  EXPECT_EQ(Ran(), (Names{"KCountSearchMatchesQuery", "KAllChildrenSearchQuery"}));
}

TEST_F(BrowseTest, HintedSearchTermsAreNotDrivenByTheAggregationIndex) {
  for (const TStatementText sql : {TStatementText(KDoVirtualFoldersExistWithSearchQuery),
                                   TStatementText(KFindVirtualFoldersWithSearchQuery),
                                   TStatementText(KBareBeatBankFromStockLibraryWithSearchQuery)}) {
    // Looks for the index name anywhere in the plan. If the index is renamed, the name here has to
    // follow, since a name that no longer exists is absent from every plan.
    const std::string plan = Plan(sql);
    EXPECT_EQ(plan.find("files_aggr_id"), std::string::npos) << plan;
  }
  // The opposite check: the folder walk has to find its rows through this index on the ancestors.
  EXPECT_NE(Plan(KAllChildrenSearchQuery).find("ancestors_ancestor_id"), std::string::npos);
}

} // namespace
} // namespace kestrix::test
