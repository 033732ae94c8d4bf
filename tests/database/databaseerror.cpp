// Database error codes, the database exception, the corruption marker and the file-set deletion.
#include "database/databaseerror.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>

#include "database/database.h"
#include "tests/database/dbtest.h"

namespace kestrix {
namespace {

using test::DatabaseTest;
using test::WriteFile;

// Covers 0 to 28 without a gap, then the step results 100 (row) and 101 (done), which count as
// success and give 0, a negative code, which falls back to the general error 1, and two extended
// codes. An extended code carries its primary code in the low byte: 266 is 256 + 10 and gives 10,
// 2067 is 8 * 256 + 19 and gives 19. The numbering follows SQLite's up to 22 but departs from it
// at 23 and from 25 on.
TEST(DatabaseError, MapsSqlitePrimaryCodes) {
  const struct {
    int sqlite;
    int32_t code;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 3},
      {4, 4},
      {5, 5},
      {6, 6},
      {7, 7},
      {8, 8},
      {9, 9},
      {10, 10},
      {11, 11},
      {12, 12},
      {13, 13},
      {14, 14},
      {15, 15},
      {16, 16},
      {17, 17},
      {18, 18},
      {19, 19},
      {20, 20},
      {21, 21},
      {22, 22},
      {23, 3},
      {24, 24},
      {25, 21},
      {26, 23},
      {27, 1},
      {28, 1},
      {100, 0},
      {101, 0},
      {-1, 1},
      {266, 10} /* SQLITE_IOERR_READ */,
      {2067, 19} /* SQLITE_CONSTRAINT_UNIQUE */,
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SDatabaseErrorCode(c.sqlite), c.code) << c.sqlite;
  }
}

// The codes here are the mapped ones, not SQLite's own. Code 23 counts as corrupt because the
// mapping gives it for SQLite's 26, a file that is not a database; SQLite's own 23 maps to 3 and
// so is neither busy nor corrupt.
TEST(DatabaseException, TellsBusyAndCorruptByCode) {
  for (int32_t code = 0; code <= 26; ++code) {
    const IDatabase::TDatabaseException exception(code, TString("x"));
    EXPECT_EQ(exception.IsBusy(), code == 5) << code;
    EXPECT_EQ(exception.IsCorrupt(), code == 11 || code == 23) << code;
    EXPECT_EQ(exception.GetDatabaseCode(), code);
  }
  // Without arguments the exception still carries the general error 1 rather than 0, so it can't
  // be taken for success.
  const IDatabase::TDatabaseException silent;
  EXPECT_EQ(silent.GetDatabaseCode(), 1);
  EXPECT_TRUE(silent.IsSilent());
  EXPECT_TRUE(
      IDatabase::TDatabaseException(5, TString("held")).GetMessage().ContainsString("held"));
}

TEST(DatabaseFiles, FileDatabaseNameHasItsExtension) {
  EXPECT_EQ(GetFileDatabaseFileName(), "files.db");
}

// Adds nothing to the fixture and just names the group. Each test gets a new fixture object and
// with it its own mTemp, so the fixed file names below don't clash between tests.
class CorruptionMarker : public DatabaseTest {};

TEST_F(CorruptionMarker, WrittenOnceAndDeleted) {
  const std::string marker = PathOf("KivoDBCorrupted.txt");
  EXPECT_TRUE(WriteCorruptedDatabaseIndicator(Folder()));
  EXPECT_EQ(test::ReadFile(marker), "");
  // The new content tells a marker left alone from one written again: a second write that
  // truncated the file would also return true, but would lose "kept".
  ASSERT_TRUE(WriteFile(marker, "kept"));
  EXPECT_TRUE(WriteCorruptedDatabaseIndicator(Folder()));
  EXPECT_EQ(test::ReadFile(marker), "kept");
  EXPECT_TRUE(DeleteCorruptedDatabaseIndicator(Folder()));
  EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
  // Deleting reports whether the marker is gone, so an absent one is a success.
  EXPECT_TRUE(DeleteCorruptedDatabaseIndicator(Folder()));
}

// Writing fails since the folder isn't created on demand, while both deletions succeed because
// there is nothing to remove.
TEST_F(CorruptionMarker, MissingFolder) {
  TDirectory missing = Folder();
  missing.SetPath(Folder().GetPathString() + "missing/");
  EXPECT_FALSE(WriteCorruptedDatabaseIndicator(missing));
  EXPECT_TRUE(DeleteCorruptedDatabaseIndicator(missing));
  EXPECT_TRUE(DeleteDatabaseFiles(missing));
}

// "files.db-other" guards against deleting by prefix: the set is the main file and its three known
// companions.
TEST_F(CorruptionMarker, DeleteDatabaseFilesRemovesTheFileSetOnly) {
  for (const char* name : {"files.db", "files.db-journal", "files.db-wal", "files.db-shm",
                           "other.db", "files.db-other"}) {
    ASSERT_TRUE(WriteFile(PathOf(name), "x"));
  }
  EXPECT_TRUE(DeleteDatabaseFiles(Folder()));
  for (const char* name : {"files.db", "files.db-journal", "files.db-wal", "files.db-shm"}) {
    EXPECT_FALSE(Folder().EntryExists(TString(name))) << name;
  }
  EXPECT_TRUE(Folder().EntryExists(TString("other.db")));
  EXPECT_TRUE(Folder().EntryExists(TString("files.db-other")));
  EXPECT_TRUE(DeleteDatabaseFiles(Folder()));
}

TEST_F(CorruptionMarker, UndeletableCompanionGivesFalse) {
  // A folder in place of the WAL file cannot be deleted as a file, whoever runs the test.
  ASSERT_EQ(mkdir(PathOf("files.db-wal").c_str(), 0755), 0);
  // The file inside keeps the folder from being removed even by a call that accepts empty folders.
  ASSERT_TRUE(WriteFile(PathOf("files.db-wal/inside"), "x"));
  ASSERT_TRUE(WriteFile(PathOf("files.db"), "x"));
  EXPECT_FALSE(DeleteDatabaseFiles(Folder()));
  // One failed companion makes the result false but doesn't save the main file.
  EXPECT_FALSE(Folder().EntryExists(TString("files.db")));
  EXPECT_TRUE(Folder().EntryExists(TString("files.db-wal")));
}

// A replaced database keeps its whole file set under one dated name; a second set in the same
// second gets the next number, and nothing of either is lost.
TEST_F(CorruptionMarker, SetAsideRenamesTheFileSetUnderADatedName) {
  // Each file holds its tag and suffix, such as "first-wal", so a companion renamed to the wrong
  // place shows up below.
  const auto writeSet = [this](const std::string& tag) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      ASSERT_TRUE(WriteFile(PathOf(("files.db" + std::string(suffix)).c_str()), tag + suffix));
    }
  };
  writeSet("first");
  const TString first = SetDatabaseFileSetAside(Folder(), TString("files.db"));
  writeSet("second");
  TString second = SetDatabaseFileSetAside(Folder(), TString("files.db"));
  // The two calls may fall on either side of a second.
  ASSERT_TRUE(first.StartsWith("files.db.20")) << first.ToUtf8StdString();
  ASSERT_TRUE(second.StartsWith("files.db.20")) << second.ToUtf8StdString();
  EXPECT_NE(first, second);
  // Dated names have one length, so the second starts with the first only when both fall in the
  // same second.
  if (second.StartsWith(first)) {
    EXPECT_EQ(second, first + "-2");
  }
  for (const auto& [name, tag] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      // The companion suffix follows the number, so the WAL file of a numbered second set ends in
      // "-2-wal".
      EXPECT_EQ(test::ReadFile(mTemp / (name.ToUtf8StdString() + suffix)),
                std::string(tag) + suffix);
    }
  }
  EXPECT_FALSE(Folder().EntryExists(TString("files.db")));
  // With no database left to rename, the returned name is empty.
  EXPECT_TRUE(SetDatabaseFileSetAside(Folder(), TString("files.db")).IsEmpty());
}

// Only the newest sets of a database stay kept aside: an older planted set goes first, then the
// oldest of those set aside here; other databases' sets and names that only look alike stay.
TEST_F(CorruptionMarker, SetAsideKeepsOnlyTheNewestSetsOfThatDatabase) {
  const std::vector<std::string> others = {"files.db.2020_01_01__00_00_00x", "files.db.notes",
                                           "other.db.2020_01_01__00_00_00",
                                           "other.db.2020_01_01__00_00_01-2-wal"};
  for (const std::string& name : others) {
    ASSERT_TRUE(WriteFile(PathOf(name.c_str()), name));
  }
  // Two files, so that the old set has to go as a whole and not just its main file.
  ASSERT_TRUE(WriteFile(PathOf("files.db.2019_12_31__23_59_59"), "planted"));
  ASSERT_TRUE(WriteFile(PathOf("files.db.2019_12_31__23_59_59-wal"), "planted"));
  std::vector<std::string> kept;
  for (int round = 0; round < 5; ++round) {
    for (const char* suffix : {"", "-wal"}) {
      ASSERT_TRUE(WriteFile(PathOf(("files.db" + std::string(suffix)).c_str()),
                            std::to_string(round) + suffix));
    }
    // The index in kept is the round. A freed name must not be taken again within the same second,
    // or two rounds would share a name and the checks below would contradict each other.
    kept.push_back(SetDatabaseFileSetAside(Folder(), TString("files.db")).ToUtf8StdString());
  }
  EXPECT_FALSE(Folder().EntryExists(TString("files.db.2019_12_31__23_59_59")));
  EXPECT_FALSE(Folder().EntryExists(TString("files.db.2019_12_31__23_59_59-wal")));
  for (int round = 0; round < 5; ++round) {
    for (const char* suffix : {"", "-wal"}) {
      const std::string name = kept[round] + suffix;
      // Three sets stay, counted as sets and not as files: of the planted one and rounds 0 to 4,
      // rounds 2, 3 and 4 remain with both their files.
      EXPECT_EQ(Folder().EntryExists(TString::FromUtf8StdString(name)), round >= 2) << name;
      if (round >= 2) {
        EXPECT_EQ(test::ReadFile(mTemp / name), std::to_string(round) + suffix);
      }
    }
  }
  for (const std::string& name : others) {
    EXPECT_EQ(test::ReadFile(mTemp / name), name);
  }
}

} // namespace
} // namespace kestrix
