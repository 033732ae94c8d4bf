// Search rows of the file database on rows inserted with plain SQL: what goes into a row, how a
// prefix search finds it, the cleanups, and the four mask functions.
#include <gtest/gtest.h>

#include "library/filedatabase.h"
#include "library/metadata.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

// A file is found through two tables. AddFile writes the files row, and InsertSearchRow then adds
// a row to search_aggregation that the files row refers to by aggr_id. Every test starts from its
// own in-memory database.
class Search : public FileDbTest {
protected:
  Search() : mDb(OpenInMemory()) {}

  // A file row with the code of the type row.
  void AddFile(int32_t id, const char* name, int32_t typeRow) {
    // The name goes between the quotes unescaped, so it must not contain a single quote. The
    // column takes the code of the type, not the row index passed in.
    const std::string sql = "INSERT INTO files (file_id, parent_id, name, file_type) VALUES (" +
                            std::to_string(id) + ", 0, '" + name + "', " +
                            std::to_string(SFileTypeCode(typeRow)) + ")";
    mDb->Execute(sql.c_str());
  }
  // The names of the files whose current search row matches, in id order.
  std::string Matching(const char* pattern) {
    // The join on aggr_id hides search rows that a file no longer refers to, and MATCH on sys
    // alone leaves the tags out. With no match group_concat gives NULL, which the tests expect to
    // read as an empty text.
    const std::string sql = "SELECT group_concat(name, ' ') FROM (SELECT f.name FROM files f, "
                            "search_aggregation sa WHERE f.aggr_id = sa.rowid AND sa.sys MATCH '" +
                            std::string(pattern) + "' ORDER BY f.file_id)";
    return QueryText(*mDb, sql.c_str());
  }

  TPtr<TFileDatabase> mDb;
  // AddFile and InsertSearchRow take this row index, while the files table and the SQL mask
  // functions take the code.
  const int32_t mWave = SFileTypeIndex(FourCharCode("wav-"));
};

TEST_F(Search, PrefixSearchFindsThePiecesOfNames) {
  AddFile(1, "MyDrumKit.wav", mWave);
  AddFile(2, "Kick01.wav", mWave);
  AddFile(3, "Snare.wav", mWave);
  for (int32_t id = 1; id <= 3; ++id)
    mDb->InsertSearchRow(id,
                         TString(id == 1   ? "MyDrumKit"
                                 : id == 2 ? "Kick01"
                                           : "Snare"),
                         mWave, nullptr);
  // The tokenizer stores MyDrumKit as mydrumkit, my, drum and kit, so a prefix can match inside
  // the name. "ki*" finds both kit and kick, and "01" needs no star because it is a piece of
  // Kick01 by itself.
  EXPECT_EQ(Matching("drum*"), "MyDrumKit.wav");
  EXPECT_EQ(Matching("ki*"), "MyDrumKit.wav Kick01.wav");
  EXPECT_EQ(Matching("01"), "Kick01.wav");
  // AddFile leaves md_version out, so the value 2 comes from storing the search row.
  EXPECT_EQ(QueryInt(*mDb, "SELECT count(*) FROM files WHERE md_version = 2"), 3);
}

TEST_F(Search, SystemAndTagTextsFollowTheRecord) {
  AddFile(1, "Beat.wav", mWave);
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  record->AddValue(TString("type"), TConcreteMetadatum<TString>(TString("Loop")), false);
  record->AddValue(TString("genre"), TConcreteMetadatum<TString>(TString("House")), false);
  record->AddValue(TString("name"), TConcreteMetadatum<TString>(TString("Ignored")), false);
  mDb->InsertSearchRow(1, TString("Beat"), mWave, record.Get());
  // The sys text is the name, the short name of the type and the record's "type" value, separated
  // by blanks. The record's "name" value appears in neither column, as the name is taken from the
  // argument.
  EXPECT_EQ(QueryText(*mDb, "SELECT sys FROM search_aggregation"),
            "Beat " + std::string(SFileTypeShortName(mWave)) + " Loop");
  // Each tag brings its own leading blank, hence the blank before the first one.
  EXPECT_EQ(QueryText(*mDb, "SELECT tags FROM search_aggregation"), " House");
  EXPECT_EQ(Matching("house"), "");
  EXPECT_EQ(Matching("loop"), "Beat.wav");
}

TEST_F(Search, NumberKeysWriteTheirNumberAndUnknownKeysAreInterned) {
  AddFile(1, "Song.wav", mWave);
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  record->AddValue(TString("year"), TConcreteMetadatum<TString>(TString("1999")), false);
  record->AddValue(TString("mood"), TConcreteMetadatum<TString>(TString("calm")), false);
  mDb->InsertSearchRow(1, TString("Song"), KNoFileType, record.Get());
  // KNoFileType adds no type name, so sys is the bare name. The year is written to the tags, but
  // the value of "mood" is not.
  EXPECT_EQ(QueryText(*mDb, "SELECT sys || '|' || tags FROM search_aggregation"), "Song| 1999");
  // The unknown key still gets its own row, here with type "string" and multiple 1 joined into one
  // text.
  EXPECT_EQ(QueryText(*mDb, "SELECT type || multiple FROM metadata_keys WHERE name = 'mood'"),
            "string1");
}

TEST_F(Search, StoringTwiceLeavesTwoRowsAndTheCleanupRemovesTheFirst) {
  AddFile(1, "Pad.wav", mWave);
  AddFile(2, "Copy.wav", mWave);
  mDb->InsertSearchRow(1, TString("Pad"), mWave, nullptr);
  mDb->UpdateSearchRow(1, TString("Pad"), mWave, nullptr);
  EXPECT_EQ(QueryInt(*mDb, "SELECT count(*) FROM search_aggregation"), 2);
  // The update adds a row instead of overwriting the old one, and the file moves on to the newer,
  // higher rowid.
  EXPECT_EQ(QueryInt(*mDb, "SELECT aggr_id FROM files WHERE file_id = 1"),
            QueryInt(*mDb, "SELECT max(rowid) FROM search_aggregation"));
  // Emptying the log first makes the count below cover the cleanup's own line and nothing earlier.
  mLog.Clear();
  mDb->CleanupSearchRows();
  EXPECT_EQ(QueryInt(*mDb, "SELECT count(*) FROM search_aggregation"), 1);
  EXPECT_EQ(Matching("pad"), "Pad.wav");
  const std::vector<std::string> lines = mLog.MessagesOn("Database");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Cleanup search aggregation: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];

  // Storing once more leaves the surviving row without a file again, so the second cleanup also
  // has one row to remove.
  mDb->InsertSearchRow(1, TString("Pad"), mWave, nullptr);
  mDb->CleanupUnusedSearchRows();
  EXPECT_EQ(QueryInt(*mDb, "SELECT count(*) FROM search_aggregation"), 1);
}

TEST_F(Search, UidAndStringValuesSurviveTheMetadataCleanup) {
  mDb->Execute("INSERT INTO metadata_values (id, value) VALUES (1, 'uid-1'), (2, 'Bass'), "
               "(3, 'only an int refers'), (4, 'nobody refers')");
  // Keys 1 "uid", 2 "name" (string) and 3 "date-added" (int) of a new database.
  mDb->Execute("INSERT INTO metadata (file_id, key_id, value_id) VALUES (1, 1, 1), (1, 2, 2), "
               "(1, 3, 3)");
  mLog.Clear();
  mDb->CleanupMetadataValues();
  // Value 3 goes although a metadata row holds the number 3: its key is an int key, so that number
  // does not count as a reference. Value 4 goes because no row names it.
  EXPECT_EQ(QueryText(*mDb, "SELECT group_concat(id) FROM metadata_values"), "1,2");
  const std::vector<std::string> lines = mLog.MessagesOn("Database");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Cleanup metadata: ")) << lines[0];
}

TEST_F(Search, MaskFunctionsTreatFoldersApart) {
  const int32_t folder = KFolderFileType;
  const int32_t pack = KPackFolderFileType;
  mDb->GetCurrentMask() = TFileTypeSet::SOf({mWave, folder});
  mDb->GetBrowserDefaultMask() = TFileTypeSet::SOf({KTextFileType});
  // A folder matches the browser default mask although that mask holds only text files, and it
  // fails file_matches_current_mask although the current mask contains it. The simple variant
  // follows the mask alone, so it accepts the folder and refuses the pack folder.
  const struct {
    int32_t code;
    const char* results; // browser default, current, any folder, current simple
  } cases[] = {
      {SFileTypeCode(folder), "1011"},
      {SFileTypeCode(pack), "1010"},
      {SFileTypeCode(mWave), "0101"},
      {SFileTypeCode(KTextFileType), "1000"},
      {12345, "0000"},
      {0, "0000"},
  };
  for (const auto& c : cases) {
    const std::string code = std::to_string(c.code);
    const std::string sql = "SELECT file_or_folder_matches_browser_default_mask(" + code +
                            ") || file_matches_current_mask(" + code + ") || matches_any_folder(" +
                            code + ") || file_matches_current_mask_simple(" + code + ")";
    EXPECT_EQ(QueryText(*mDb, sql.c_str()), c.results) << c.code;
  }
  // With both masks set to all types even code 0 matches, which the narrower masks above refused.
  mDb->GetCurrentMask() = KAllFileTypes;
  mDb->GetBrowserDefaultMask() = KAllFileTypes;
  EXPECT_EQ(QueryText(*mDb, "SELECT file_matches_current_mask(0) || "
                            "file_or_folder_matches_browser_default_mask(0)"),
            "11");
}

TEST_F(Search, LogicalCollationComparesNumbersByValue) {
  // Byte order would put Kick9 first for its capital K, and kick10 before any kick9. Here case
  // does not separate the names, and 9 sorts before 10.
  EXPECT_EQ(QueryText(*mDb, "SELECT group_concat(v, ' ') FROM (SELECT column1 AS v FROM "
                            "(VALUES ('kick10'), ('Kick9'), ('kick1')) ORDER BY v COLLATE "
                            "LogicalCollation)"),
            "kick1 Kick9 kick10");
}

} // namespace
} // namespace kestrix::test
