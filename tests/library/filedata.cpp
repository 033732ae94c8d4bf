// Query results as file data: rows of real statements read into records and vectors, and the
// value helpers of the browser queries.
#include "library/filedata.h"

#include <fstream>
#include <gtest/gtest.h>

#include "core/debugkeys.h"
#include "core/trace.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

using FileData = FileDbTest;

TEST_F(FileData, RowsBecomeRecordsAndAnUnknownTypeCodeIsRowZero) {
  TPtr<TFileDatabase> db = OpenInMemory();
  // The type is stored as its four-character code in number form, which reading turns into a row
  // index.
  const std::string wave = std::to_string(FourCharCode("wav-"));
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a size cut to 32 bits
  // would fail the check below.
  db->Execute(("INSERT INTO files (file_id, name, mod_date, file_size, file_type, use_count, "
               "place_id) VALUES (1, 'a.wav', 10, 5000000000, " +
               wave + ", 2, 7), (2, 'b', 11, 3, 12345, 0, 0)")
                  .c_str());
  TFinalizingDbStatement query(*db->GetDatabase(),
                               "SELECT name, file_id, mod_date, file_size, file_type, use_count, "
                               "place_id FROM files ORDER BY file_id");
  const std::vector<TFileData> files = SQueryToFileDataVector(*query.operator->());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.wav");
  EXPECT_EQ(files[0].fileId, 1);
  EXPECT_EQ(files[0].modificationDate, 10);
  EXPECT_EQ(files[0].size, 5000000000);
  EXPECT_EQ(files[0].fileType, SFileTypeIndex(FourCharCode("wav-")));
  // Unknown codes give 0, so the equality above would also hold if "wav-" were unknown on both
  // sides; this line rules that out.
  EXPECT_NE(files[0].fileType, 0);
  EXPECT_EQ(files[0].useCount, 2);
  EXPECT_EQ(files[0].placeId, 7);
  EXPECT_EQ(files[1].fileType, 0);

  TFinalizingDbStatement none(*db->GetDatabase(),
                              "SELECT name, file_id, mod_date, file_size, file_type, use_count, "
                              "place_id FROM files WHERE 0");
  // The record is filled beforehand to show that a query without rows returns false and leaves the
  // caller's values alone.
  TFileData untouched;
  untouched.name = TString("kept");
  EXPECT_FALSE(ReadFileDataRow(*none.operator->(), untouched));
  EXPECT_EQ(untouched.name, "kept");
}

TEST_F(FileData, ColumnsAreCollectedAndIdsAreDistinctAndAscending) {
  TPtr<TFileDatabase> db = OpenInMemory();
  // The column has no declared type, so the values are stored as the integers they are inserted
  // as. The repeated 5 separates the two collectors: the vector keeps it, the set does not.
  db->Execute("CREATE TEMP TABLE ids (v)");
  db->Execute("INSERT INTO ids VALUES (5), (3), (5)");
  TFinalizingDbStatement ints(*db->GetDatabase(), "SELECT v FROM ids");
  EXPECT_EQ(SQueryToIntVector(*ints.operator->()), (std::vector<int32_t>{5, 3, 5}));
  // The same statement is read a second time, so reading it to the end must leave it ready to
  // start over.
  EXPECT_EQ(SQueryToIdSet(*ints.operator->()), (std::set<int32_t>{3, 5}));
  // The || operator turns the number into text, so the second row, 3, becomes "n3".
  TFinalizingDbStatement texts(*db->GetDatabase(), "SELECT 'n' || v FROM ids");
  const std::vector<TString> names = SQueryToStringVector(*texts.operator->());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "n3");
}

// Sends the debug output to a trace file and reads the perf lines back.
class FileDataTrace : public FileDbTest {
protected:
  void SetUp() override { ASSERT_TRUE(OpenTraceFile(mPath.c_str(), true)); }
  // The key registry is one shared instance, so the perf key is switched off again; left on, it
  // would reach the tests that run later in the same process.
  void TearDown() override {
    CloseTraceFile();
    TDebugKeyRegistry& keys = TDebugKeyRegistry::SInstance();
    keys.SetState(keys.FindOrAdd("Trace::Perf", true), false, false);
  }
  // The part after the last space is kept with its quotes, which is why the expected values are
  // written with them. The trace file is still open while this reads it, so only lines already
  // flushed to it are found.
  std::vector<std::string> PerfLines() const {
    std::ifstream in(mPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"SQueryToFileDataVector\"") != std::string::npos)
        lines.push_back(line.substr(line.rfind(' ') + 1));
    }
    return lines;
  }
  // The base class is built first, so the temporary folder exists when this path is formed, and
  // SetUp can open the file.
  std::string mPath = mTemp / "trace.txt";
};

// The first run, with the key off, must write nothing. The second must write exactly one "B" and
// one "E" line although no row is read, so the frame does not depend on the result.
TEST_F(FileDataTrace, AnEmptyQueryIsFramedWhileTracingIsOn) {
  TPtr<TFileDatabase> db = OpenInMemory();
  TFinalizingDbStatement query(*db->GetDatabase(),
                               "SELECT name, file_id, mod_date, file_size, file_type, use_count, "
                               "place_id FROM files");
  EXPECT_TRUE(SQueryToFileDataVector(*query.operator->()).empty());
  EXPECT_TRUE(PerfLines().empty());
  TDebugKeyRegistry& keys = TDebugKeyRegistry::SInstance();
  keys.SetState(keys.FindOrAdd("Trace::Perf", true), true, false);
  EXPECT_TRUE(SQueryToFileDataVector(*query.operator->()).empty());
  EXPECT_EQ(PerfLines(), (std::vector<std::string>{"\"B\"", "\"E\""}));
}

// Two characters are refused and three accepted, which pins the limit from both sides.
TEST(FileDataHelpers, SearchTextNeedsThreeCharacters) {
  EXPECT_FALSE(IsSearchText(TString("")));
  EXPECT_FALSE(IsSearchText(TString("ab")));
  EXPECT_TRUE(IsSearchText(TString("abc")));
}

TEST(FileDataHelpers, BrowseTargetsAndVurKinds) {
  // The text after "pulsekittab" does not change the result, while "GrooveInPool" gives 0 where
  // "grooveinpool" gives 2: letter case counts, and unknown or empty names fall back to 0.
  const struct {
    const char* name;
    int32_t mode;
  } targets[] = {{"beatbankpadorchain", 1},
                 {"chainininstrumentrack", 1},
                 {"chaininaudiorack", 0},
                 {"chaininmidirack", 0},
                 {"grooveinpool", 2},
                 {"grooveinclip", 2},
                 {"lightsamplercurrentsample", 2},
                 {"zonesamplercurrentsample", 2},
                 {"pulsekittab", 2},
                 {"pulsekittab-7/anything", 2},
                 {"", 0},
                 {"GrooveInPool", 0}};
  for (const auto& target : targets)
    EXPECT_EQ(ClassifyBrowseTarget(TString(target.name)), target.mode) << target.name;

  // Kinds match by exact spelling: "Midi Effect" is known, "MIDI Effect" is not, although the
  // mapped text itself is written with "MIDI".
  const struct {
    const char* kind;
    const char* maxKind;
    const char* className;
  } kinds[] = {{"Instrument", "Vur Instrument", "RaDeruvuZezererade"},
               {"Audio Effect", "Vur Audio Effect", "MxDeviceAudioEffect"},
               {"Midi Effect", "Vur MIDI Effect", "MxDeviceMidiEffect"},
               {"MIDI Effect", "", ""},
               {"instrument", "", ""}};
  for (const auto& kind : kinds) {
    EXPECT_EQ(SMaxKind(TString(kind.kind)), kind.maxKind) << kind.kind;
    // The result of the first mapping feeds the second, so an unknown kind passes through as an
    // empty text and ends as an empty class name.
    EXPECT_EQ(SMaxKindClassName(SMaxKind(TString(kind.kind))), kind.className) << kind.kind;
  }
}

// A non-zero first value or a non-empty text is each enough to make a filter active. Two filters
// differing only in file types compare equal, so equality cannot be used to notice a change of
// types; "x" and "X" do differ.
TEST(FileDataHelpers, FilterActivityAndEqualityIgnoreTheFileTypes) {
  EXPECT_FALSE(TDeviceTypeFilter().IsActive());
  EXPECT_EQ(TDeviceTypeFilter().fileTypes, KAllFileTypes);
  EXPECT_TRUE(TDeviceTypeFilter(2, TString(), KAllFileTypes).IsActive());
  EXPECT_TRUE(TDeviceTypeFilter(0, TString("Instrument"), KAllFileTypes).IsActive());
  EXPECT_TRUE(TDeviceTypeFilter(1, TString("x"), KFolderFileTypes) ==
              TDeviceTypeFilter(1, TString("x"), KSetFileTypes));
  EXPECT_FALSE(TDeviceTypeFilter(1, TString("x"), KAllFileTypes) ==
               TDeviceTypeFilter(1, TString("X"), KAllFileTypes));
}

// The text is the path only if the folder exists on disk: the same path with "missing" added gives
// "<invalid>", as does an entry without any path.
TEST_F(FileData, DirectoryPathTextOfAMissingFolderIsInvalid) {
  EXPECT_EQ(GetDirectoryPathText(Folder()), Folder().GetPathString());
  EXPECT_EQ(GetDirectoryPathText(TDirectory(Folder().GetPathString() + "missing")), "<invalid>");
  EXPECT_EQ(GetDirectoryPathText(TDirectory()), "<invalid>");
}

} // namespace
} // namespace kestrix::test
