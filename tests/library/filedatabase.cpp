// The file database's schema, temporary objects, journal, counters, metadata keys and the
// registered statements, read back through its own connection and through the sqlite3 program.
#include "library/filedatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/filedatabasesql.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

using FileDatabase = FileDbTest;

// The database is closed before the sqlite3 program reads the file. The two filters leave out the
// tables FTS4 keeps behind search_aggregation and SQLite's own entries; the table
// search_aggregation itself stays in, because the last underscore of the pattern needs one more
// character. Temporary objects live in another schema and cannot show up in sqlite_master.
TEST_F(FileDatabase, NewFileHoldsExactlyTheSchema) {
  OpenOnDisk()->Close();
  const std::string objects =
      Cli(DatabasePath(), "SELECT type || \" \" || name FROM sqlite_master "
                          "WHERE name NOT LIKE \"search_aggregation_%\" "
                          "AND name NOT LIKE \"sqlite_%\" ORDER BY type, name");
  EXPECT_EQ(objects, "index ancestors_ancestor_id\n"
                     "index ancestors_fileancestor_id\n"
                     "index counter_name\n"
                     "index files_aggr_id\n"
                     "index files_name_filetype\n"
                     "index files_parent_name_id\n"
                     "index files_place_id_file_type_flags\n"
                     "index idx_metadata_key_id_value_id\n"
                     "index idx_vfolder_patterns_name\n"
                     "index metadata_file_id\n"
                     "index metadata_file_id_key_id\n"
                     "index metadata_key_id\n"
                     "index metadata_keys_type\n"
                     "index metadata_value_id\n"
                     "index metadata_values_value\n"
                     "index places_file_id\n"
                     "index places_folder_kind\n"
                     "index places_level\n"
                     "table ancestors\n"
                     "table counter\n"
                     "table files\n"
                     "table metadata\n"
                     "table metadata_keys\n"
                     "table metadata_values\n"
                     "table places\n"
                     "table search_aggregation\n"
                     "table version\n"
                     "table vfolder_patterns\n"
                     "table vfolders");
  // Selecting the stored definition does not open the virtual table, so the reading program need
  // not know KestrixTokenizer.
  EXPECT_EQ(
      Cli(DatabasePath(), "SELECT sql FROM sqlite_master WHERE name = \"search_aggregation\""),
      "CREATE VIRTUAL TABLE search_aggregation USING fts4 (sys, tags, "
      "tokenize=KestrixTokenizer, prefix=\"2,4,6\")");
  EXPECT_EQ(Cli(DatabasePath(), "SELECT version FROM version"), "26");
}

TEST_F(FileDatabase, JournalIsWalOnDiskAndNeverInMemory) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(QueryInt(*db, "PRAGMA wal_autocheckpoint"), 0);
  }
  // The WAL mode is recorded in the file, but the autocheckpoint is a setting of the connection.
  // The 0 seen above is therefore gone here, and without the create flag SQLite's default of 1000
  // pages stands.
  EXPECT_EQ(QueryInt(*OpenOnDisk(false, true), "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(Cli(DatabasePath(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(*OpenInMemory(), "PRAGMA journal_mode"), "memory");
}

TEST_F(FileDatabase, WithoutTheJournalFlagTheFileKeepsItsJournal) {
  OpenOnDisk(true, false)->Close();
  EXPECT_EQ(Cli(DatabasePath(), "PRAGMA journal_mode"), "delete");
}

TEST_F(FileDatabase, BareRowGetsTheColumnDefaults) {
  TPtr<TFileDatabase> db = OpenInMemory();
  db->Execute("INSERT INTO files (file_id, name) VALUES (5, 'x')");
  // In SQL a NULL operand makes the whole concatenation NULL, so the expected text also proves
  // that none of the five columns is NULL.
  EXPECT_EQ(QueryText(*db, "SELECT flags || ',' || place_id || ',' || md_version || ',' || "
                           "scanner_version || ',' || use_count FROM files"),
            "3,0,0,0,0");
  db->Execute("INSERT INTO places (file_id, folder_kind) VALUES (5, 1)");
  EXPECT_EQ(QueryInt(*db, "SELECT level FROM places"), 0);
}

TEST_F(FileDatabase, TemporaryObjectsSeeRootsAndUnavailablePlaces) {
  TPtr<TFileDatabase> db = OpenInMemory();
  // Place 1 has level 0 and is the one root; place 2 at level 1 appears in neither result. File 7,
  // known only as unavailable, comes out of used_places with the folder kind 9.
  db->Execute("INSERT INTO places (file_id, folder_kind, level) VALUES (1, 4, 0), (2, 4, 1)");
  db->Execute("INSERT INTO unavail_places (file_id) VALUES (7)");
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM roots"), 1);
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(file_id || ':' || folder_kind, ' ') FROM "
                           "(SELECT * FROM used_places ORDER BY file_id)"),
            "1:4 7:9");
}

TEST_F(FileDatabase, EveryStatementIsPreparedAfterTheOpen) {
  TPtr<TFileDatabase> db = OpenInMemory();
  for (const TNamedStatement& statement : KFileDbStatements)
    EXPECT_NE(db->FindStatement(statement.sql), nullptr) << statement.name;
  EXPECT_NE(db->FindStatement(KGetAllMetadataKeysQuery), nullptr);
  EXPECT_NE(db->FindStatement(KInsertMetadataKeyStmt), nullptr);
}

// The words of an SQL text one space apart: SQL reads no meaning into the white space between its
// words, so two texts with the same words are the same statement. A quoted text is one word.
std::string Words(const char* sql) {
  // The colon counts as part of a word, so a parameter such as :id stays whole. The cast is needed
  // because isalnum is undefined for a negative char.
  const auto inWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
  };
  std::string words;
  for (const char* c = sql; *c != 0;) {
    if (std::isspace(static_cast<unsigned char>(*c)) != 0) {
      ++c;
      continue;
    }
    const char* const start = c;
    if (*c == '\'' || *c == '"') {
      const char quote = *c++;
      // A doubled quote is an escaped one and is skipped as a pair, so 'a''b' stays a single word.
      // Reading c[1] stays within the text, since *c is not the terminator there. An unclosed
      // quote runs to the end of the text.
      while (*c != 0 && (*c != quote || c[1] == quote))
        c += *c == quote ? 2 : 1;
      c += *c == quote ? 1 : 0;
    } else if (inWord(*c)) {
      while (inWord(*c))
        ++c;
    } else {
      // Any other character is a word by itself: a<=:id and a <= :id both become "a < = :id".
      ++c;
    }
    words.append(words.empty() ? "" : " ").append(start, c);
  }
  return words;
}

// "<name> <64-bit FNV-1a digest of the words>".
std::string DigestLine(const TNamedStatement& statement) {
  uint64_t hash = 0xcbf29ce484222325u;
  // The exclusive or comes before the multiplication, as FNV-1a demands, and the product wraps
  // modulo 2^64. The cast keeps bytes above 127 from being sign-extended into the upper bits.
  for (const char c : Words(statement.sql.Text()))
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  // Sixteen hex digits, padded with zeros, and the terminator.
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016" PRIx64, hash);
  return std::string(statement.name) + " " + digest;
}

// The digests were taken of the statements as they stood when their texts were last changed on
// purpose: a statement whose words differ is a changed statement, and its line is written anew.
TEST_F(FileDatabase, EveryStatementKeepsItsWords) {
  TPtr<TFileDatabase> db = OpenInMemory();
  std::vector<std::string> actual;
  for (const TNamedStatement& statement : db->GetStatementRegistry().List())
    actual.push_back(DigestLine(statement));
  // Both the set difference and the binary search need sorted input. The fixture is used in the
  // order it is read, so its lines must be kept sorted by the same byte order.
  std::sort(actual.begin(), actual.end());
  // If the file cannot be opened, the loop reads nothing and every registered statement is
  // reported as "now".
  std::ifstream file(KESTRIX_SOURCE_DIR "/tests/library/fixtures/statement-digests.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(file, line);)
    expected.push_back(line);
  std::vector<std::string> changed;
  std::set_symmetric_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                                std::back_inserter(changed));
  EXPECT_EQ(actual.size(), expected.size());
  for (const std::string& line : changed) {
    // A reworded statement yields two lines, its new digest as "now" and its old one as "before";
    // an added or removed statement yields one.
    const bool now = std::binary_search(actual.begin(), actual.end(), line);
    ADD_FAILURE() << (now ? "now: " : "before: ") << line;
  }
}

TEST_F(FileDatabase, CountersStartAfterTheLargestIdInUse) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    EXPECT_EQ(db->NextCounterValue(TString("file")), 1);
    // These ids are written past the counters, which the next open has to notice: 41 in use makes
    // the next file id 42, and 9 makes the next vfolder id 10.
    db->Execute("INSERT INTO files (file_id, name) VALUES (41, 'a')");
    db->Execute("INSERT INTO vfolders (vfolder_id, name) VALUES (9, 'v')");
  }
  TPtr<TFileDatabase> db = OpenOnDisk();
  EXPECT_EQ(db->NextCounterValue(TString("file")), 42);
  EXPECT_EQ(db->NextCounterValue(TString("metavalue")), 1);
  EXPECT_EQ(db->NextCounterValue(TString("vfolder")), 10);
  // The built-in keys already take the ids 1 to 39.
  EXPECT_EQ(db->NextCounterValue(TString("metakey")), 40);
}

TEST_F(FileDatabase, NewDatabaseHoldsTheBuiltInKeys) {
  OpenOnDisk()->Close();
  const std::string keys = Cli(DatabasePath(), "SELECT id, name, type, multiple FROM "
                                               "metadata_keys ORDER BY id");
  std::string expected;
  int32_t id = 0;
  // Ids follow the order of this list from 1, so inserting a key in the middle would renumber
  // those after it.
  for (const TBuiltInMetadataKey& key : GetBuiltInMetadataKeys()) {
    expected += std::to_string(++id) + "|" + key.name.ToUtf8StdString() + "|" +
                MetadataKeyTypeName(key.type).ToUtf8StdString() + "|" + (key.multiple ? "1" : "0") +
                "\n";
  }
  EXPECT_EQ(id, 39);
  // The program's output is compared without a final newline.
  expected.pop_back();
  EXPECT_EQ(keys, expected);
  // The expected text is derived from the list and would move along with it; these literal lines
  // pin some ids independently.
  EXPECT_NE(keys.find("1|uid|uid|0\n"), std::string::npos);
  EXPECT_NE(keys.find("20|year|string|1\n"), std::string::npos);
  EXPECT_NE(keys.find("29|patch-file|int|0\n"), std::string::npos);
  EXPECT_NE(keys.find("30|patch-folder|fileid|0\n"), std::string::npos);
}

} // namespace
} // namespace kestrix::test
