// The key-order count against SQLite's own order: an index that SQLite built, read in its own
// order, has no entry out of order, and read backwards has every entry but the first out of order,
// whatever the kinds of its values, its collations, its directions and the file's text encoding.
#include "database/keyorder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <sqlite3.h>

namespace kestrix {
namespace {

// A connection of its own on a database in memory, closed with its owner.
class TMemoryDatabase {
public:
  explicit TMemoryDatabase(const char* encoding) {
    sqlite3_open(":memory:", &mHandle);
    Execute("PRAGMA encoding = '" + std::string(encoding) + "'");
    RegisterKeyOrderCount(mHandle, "key_order");
  }
  ~TMemoryDatabase() { sqlite3_close(mHandle); }
  TMemoryDatabase(const TMemoryDatabase&) = delete;
  TMemoryDatabase& operator=(const TMemoryDatabase&) = delete;

  void Execute(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(mHandle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  // The first column of the statement's first row; -1 when the statement fails.
  int64_t Number(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(mHandle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }

private:
  sqlite3* mHandle = nullptr;
};

// A literal of a random value of any kind: NULL, integers (large ones too), reals equal to
// integers and not, texts of ASCII letters of either case, spaces, non-ASCII characters and
// characters beyond the basic plane, texts holding a zero character, and blobs; few distinct
// ones, so that equal keys meet.
std::string RandomValue(std::mt19937& random) {
  static const char* const kTexts[] = {"'a'",
                                       "'A'",
                                       "'ab'",
                                       "'aB '",
                                       "'ab  '",
                                       "'b'",
                                       "'Z'",
                                       "''",
                                       "' '",
                                       "char(255)",
                                       "char(256)",
                                       "char(0x100)",
                                       "char(0xe9)",
                                       "char(0xffff)",
                                       "char(0x10000)",
                                       "char(0xe000)",
                                       "'a' || char(0x1F600)",
                                       "'a' || char(0) || 'B'",
                                       "'A' || char(0) || 'c'",
                                       "'a' || char(0)"};
  static const char* const kNumbers[] = {"0",
                                         "-1",
                                         "1",
                                         "1.0",
                                         "1.5",
                                         "-0.5",
                                         "2",
                                         "2.0",
                                         "9223372036854775807",
                                         "9223372036854775806",
                                         "9.2233720368547758e18",
                                         "-9223372036854775808",
                                         "-9.2233720368547758e18"};
  static const char* const kBlobs[] = {"x''", "x'00'", "x'61'", "x'6100'", "x'ff'"};
  switch (random() % 4) {
  case 0:
    return random() % 4 == 0 ? "NULL" : kNumbers[random() % std::size(kNumbers)];
  case 1:
    return kNumbers[random() % std::size(kNumbers)];
  case 2:
    return kTexts[random() % std::size(kTexts)];
  default:
    return kBlobs[random() % std::size(kBlobs)];
  }
}

TEST(KeyOrder, AnIndexReadInItsOwnOrderIsInOrderAndReadBackwardsIsNot) {
  const struct {
    const char* columns;   // the index's columns
    const char* letters;   // their key-order letters
    const char* forwards;  // the index's own order
    const char* backwards; // its reverse
  } indexes[] = {
      {"a", "b", "a, rowid", "a DESC, rowid DESC"},
      {"a DESC", "B", "a DESC, rowid", "a, rowid DESC"},
      {"a COLLATE NOCASE", "n", "a COLLATE NOCASE, rowid", "a COLLATE NOCASE DESC, rowid DESC"},
      {"a COLLATE RTRIM DESC", "R", "a COLLATE RTRIM DESC, rowid", "a COLLATE RTRIM, rowid DESC"},
      {"a, b COLLATE NOCASE DESC", "bN", "a, b COLLATE NOCASE DESC, rowid",
       "a DESC, b COLLATE NOCASE, rowid DESC"},
  };
  std::mt19937 random(130);
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    for (const auto& index : indexes) {
      SCOPED_TRACE(std::string(encoding) + ": " + index.columns);
      TMemoryDatabase db(encoding);
      db.Execute("CREATE TABLE t (a, b)");
      db.Execute("CREATE INDEX i ON t (" + std::string(index.columns) + ")");
      std::string rows;
      for (int row = 0; row < 400; ++row)
        rows += std::string(row == 0 ? "" : ", ") + "(" + RandomValue(random) + ", " +
                RandomValue(random) + ")";
      db.Execute("INSERT INTO t VALUES " + rows);
      const std::string values =
          std::string(index.letters).size() == 1 ? "a, rowid" : "a, b, rowid";
      const auto count = [&](const char* order, int strict) {
        return db.Number("SELECT key_order('" + std::string(encoding) + "', '" + index.letters +
                         "b', " + std::to_string(strict) + ", " + values + ") FROM (SELECT " +
                         values + " FROM t INDEXED BY i ORDER BY " + order + ")");
      };
      EXPECT_EQ(count(index.forwards, 1), 0);
      EXPECT_EQ(count(index.backwards, 1), 399);
      EXPECT_EQ(count(index.backwards, 0), 399);
    }
  }
}

// Entries equal in the compared values are out of order only for a whole key.
TEST(KeyOrder, EqualNeighboursAreOutOfOrderOnlyInAWholeKey) {
  TMemoryDatabase db("UTF-8");
  const std::string values = " FROM (SELECT 1 AS v UNION ALL SELECT 1.0 UNION ALL SELECT 2)";
  EXPECT_EQ(db.Number("SELECT key_order('UTF-8', 'b', 1, v)" + values), 1);
  EXPECT_EQ(db.Number("SELECT key_order('UTF-8', 'b', 0, v)" + values), 0);
}

// A description that does not fit its values fails the statement instead of counting anything.
TEST(KeyOrder, ADescriptionThatDoesNotFitFailsTheStatement) {
  TMemoryDatabase db("UTF-8");
  for (const char* call : {"key_order('UTF-8', 'bb', 1, 1)", "key_order('UTF-8', 'x', 1, 1)",
                           "key_order('UTF-32', 'b', 1, 1)", "key_order('UTF-8', 'b')",
                           "key_order(NULL, 'b', 1, 1)"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(db.Number(std::string("SELECT ") + call), -1);
  }
}

} // namespace
} // namespace kestrix
