// The database control: the open matrix on real files, the hooks and log lines of each path,
// recreation and upgrade failures, the statement registry and the version stamp.
#include "database/databasecontrol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/options.h"
#include "database/controlsql.h"
#include "database/databaseerror.h"
#include "platform/files.h"
#include "tests/database/dbtest.h"
#include "tests/database/testdatabase.h"
#include "tests/support/childcheck.h"
#include "tests/support/resourcelimits.h"

namespace kestrix {
namespace {

using test::Cli;
using test::DatabaseTest;
using test::TEvents;
using test::TTestDatabase;

// A database as an earlier run left it: stamp, counter table, items, and a table "old" that a
// recreation removes.
std::string ExistingScript(const std::string& versionTable, const std::string& stamp) {
  return versionTable + stamp +
         "CREATE TABLE counter (name VARCHAR(64), value INTEGER); CREATE INDEX counter_name ON "
         "counter (name); INSERT INTO counter VALUES (\"item\", 8);"
         "CREATE TABLE items (id INTEGER, name TEXT); INSERT INTO items VALUES (7, \"seven\");"
         "CREATE TABLE old (x);";
}

const std::string KVersionTable = "CREATE TABLE version (version INT, platform INT);";

std::string Stamp(int version, int platform) {
  return "INSERT INTO version VALUES (" + std::to_string(version) + ", " +
         std::to_string(platform) + ");";
}

class DatabaseControl : public DatabaseTest {
protected:
  TPtr<TTestDatabase> Make(bool createFlag) { return new TTestDatabase(createFlag, mEvents); }

  std::string StampOnDisk() {
    return Cli(PathOf("c.db"), "SELECT version, platform FROM version;");
  }
  bool WasRecreated() {
    return Cli(PathOf("c.db"), "SELECT count(*) FROM sqlite_master WHERE name = \"old\";") == "0";
  }

  TEvents mEvents;
};

const TEvents KNewDatabaseHooks = {
    "control:OnOpened",          "control:RegisterExtensions",  "control:CreateSchema",
    "control:CreateTempObjects", "control:RegisterStatements",  "A:RegisterStatements",
    "B:RegisterStatements",      "control:CreateCounters",      "A:CreateCounters",
    "B:CreateCounters",          "control:PopulateNewDatabase", "A:PopulateNewDatabase",
    "B:PopulateNewDatabase",     "control:OnOpenCompleted"};

TEST_F(DatabaseControl, MissingFile) {
  TPtr<TTestDatabase> reader = Make(false);
  try {
    reader->Open(File("c.db"));
    FAIL() << "opened";
  } catch (const TException& exception) {
    EXPECT_TRUE(exception.GetMessage().ContainsString("No Database file found"));
  }
  EXPECT_EQ(reader->GetDatabase(), nullptr);
  EXPECT_THROW(Make(false)->OpenInMemory(), TException);

  TPtr<TTestDatabase> writer = Make(true);
  writer->Open(File("c.db"));
  EXPECT_TRUE(writer->IsOpen());
  EXPECT_EQ(mEvents, KNewDatabaseHooks);
  EXPECT_EQ(mLog.MessagesOn("Database"),
            std::vector<std::string>{"Open file: '" + PathOf("c.db") + "'"});
  writer->Close();
  EXPECT_EQ(StampOnDisk(), "26|1");
  EXPECT_EQ(Cli(PathOf("c.db"), "SELECT name, value FROM counter;"), "item|1");
  EXPECT_EQ(Cli(PathOf("c.db"), "PRAGMA page_size;"), "4096");
}

TEST_F(DatabaseControl, ExistingDatabaseHooks) {
  Make(true)->Open(File("c.db"));
  const struct {
    bool createFlag;
    TEvents hooks;
  } cases[] = {
      {true,
       {"control:OnOpened", "control:RegisterExtensions", "control:CreateTempObjects",
        "control:RegisterStatements", "A:RegisterStatements", "B:RegisterStatements",
        "control:ResetCounters", "A:ResetCounters", "B:ResetCounters",
        "control:LoadAndCompleteState", "A:LoadAndCompleteState", "B:LoadAndCompleteState",
        "control:OnOpenCompleted"}},
      {false,
       {"control:OnOpened", "control:RegisterExtensions", "control:CreateTempObjects",
        "control:RegisterStatements", "A:RegisterStatements", "B:RegisterStatements",
        "control:LoadState", "A:LoadState", "B:LoadState", "control:OnOpenCompleted"}},
  };
  for (const auto& c : cases) {
    mEvents.clear();
    TPtr<TTestDatabase> db = Make(c.createFlag);
    db->Open(File("c.db"));
    EXPECT_EQ(mEvents, c.hooks) << c.createFlag;
  }
}

TEST_F(DatabaseControl, OpenMatrix) {
  const std::string third = "CREATE TABLE version (version INT, platform INT, x INT);";
  const std::string integer = "CREATE TABLE version (version INTEGER, platform INT);";
  const struct {
    const char* name;
    std::string script;
    bool createFlag;
    const char* outcome; // "same", "recreated", "upgraded", or the text of the exception
    const char* logLine; // the "Database" line after "Open file", or ""
    const char* stamp;
  } cases[] = {
      {"same version", ExistingScript(KVersionTable, Stamp(26, 1)), true, "same", "", "26|1"},
      {"other platform in range", ExistingScript(KVersionTable, Stamp(26, 2)), true, "recreated",
       "Database is from a different platform.  Need to recreate", "26|1"},
      {"other platform in range, reader", ExistingScript(KVersionTable, Stamp(26, 2)), false,
       "Database is not usable", "", "26|2"},
      {"other platform below range", ExistingScript(KVersionTable, Stamp(22, 2)), true, "upgraded",
       "Database is at version 22, upgrade to 26", "26|2"},
      {"below range, reader", ExistingScript(KVersionTable, Stamp(22, 1)), false,
       "Database is not usable", "", "22|1"},
      {"third column", ExistingScript(third, "INSERT INTO version VALUES (26, 1, 0);"), true,
       "recreated", "Database is at a unknown version.  Need to recreate", "26|1"},
      {"integer column", ExistingScript(integer, Stamp(26, 1)), true, "recreated",
       "Database is at a unknown version.  Need to recreate", "26|1"},
      {"no row", ExistingScript(KVersionTable, ""), true, "recreated",
       "Database is at a unknown version.  Need to recreate", "26|1"},
      {"no version table", ExistingScript("", ""), true, "recreated",
       "Database is at a unknown version.  Need to recreate", "26|1"},
      {"newer", ExistingScript(KVersionTable, Stamp(27, 1)), true, "recreated",
       "Database is at version 27.  Need to recreate", "26|1"},
      {"too old to upgrade", ExistingScript(KVersionTable, Stamp(18, 1)), true, "recreated",
       "Database is at version 18, upgrade to 26", "26|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(PathOf("c.db").c_str());
    ASSERT_EQ(Cli(PathOf("c.db"), c.script), "");
    mLog.Clear();
    TPtr<TTestDatabase> db = Make(c.createFlag);
    std::string outcome = "same";
    try {
      db->Open(File("c.db"));
    } catch (const TException& exception) {
      outcome = exception.GetMessage().ToUtf8StdString();
    }
    const std::string expected = c.outcome;
    if (expected == "same" || expected == "recreated" || expected == "upgraded") {
      EXPECT_EQ(outcome, "same");
      EXPECT_TRUE(db->IsOpen());
    } else {
      EXPECT_NE(outcome.find(expected), std::string::npos) << outcome;
      EXPECT_FALSE(db->IsOpen());
    }
    db->Close();
    EXPECT_EQ(WasRecreated(), expected == "recreated");
    EXPECT_EQ(StampOnDisk(), c.stamp);
    std::vector<std::string> lines = mLog.MessagesOn("Database");
    // The cases keep their replaced databases beside one another; the oldest go as others come.
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("Removed an older kept-aside database: ");
    });
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Open file: '" + PathOf("c.db") + "'");
    std::vector<std::string> expectedLines = {lines[0]};
    if (*c.logLine != '\0') {
      expectedLines.push_back(c.logLine);
    }
    if (expected == "recreated") {
      expectedLines.push_back("Reopen file: '" + PathOf("c.db") + "'");
      expectedLines.push_back("Kept the replaced database as '" + PathOf("c.db") + ".");
      if (lines.size() == expectedLines.size()) {
        lines.back().resize(expectedLines.back().size());
      }
    }
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(db->WasRecreated(), expected == "recreated");
  }
}

TEST_F(DatabaseControl, TextFileInPlaceOfTheDatabase) {
  ASSERT_TRUE(test::WriteFile(PathOf("c.db"), std::string(3000, 't')));
  try {
    Make(false)->Open(File("c.db"));
    FAIL() << "opened";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 23);
  }
  TPtr<TTestDatabase> db = Make(true);
  db->Open(File("c.db"));
  EXPECT_TRUE(db->IsOpen());
  db->Close();
  EXPECT_EQ(StampOnDisk(), "26|1");
  EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
}

// The names of the folder's entries that keep a replaced database ("c.db." + date).
std::vector<std::string> KeptNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name.starts_with("c.db.")) {
      kept.push_back(name);
    }
  }
  return kept;
}

// A stored file that will not open is never deleted: it is renamed aside with the date, the new
// database takes its place, and the control says what happened.
TEST_F(DatabaseControl, AnUnusableFileIsKeptAsideWithTheDate) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a text file", std::string(3000, 't')},
      {"zeros", std::string(4096, '\0')},
      {"a cut header", "SQLite format 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CommandOutput("rm -f '" + PathOf("c.db") + "'*");
    ASSERT_TRUE(test::WriteFile(PathOf("c.db"), c.bytes));
    mLog.Clear();
    TPtr<TTestDatabase> db = Make(true);
    db->Open(File("c.db"));
    EXPECT_TRUE(db->IsOpen());
    EXPECT_TRUE(db->WasRecreated());
    EXPECT_TRUE(db->WasStoredFileUnusable());
    db->Close();
    EXPECT_EQ(StampOnDisk(), "26|1");
    std::vector<std::string> names;
    ASSERT_EQ(platform::ListFolder(mTemp.Path(), names), 0);
    const std::vector<std::string> kept = KeptNames(names);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::ReadFile(mTemp / kept[0]), c.bytes);
    EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
    const std::vector<std::string> lines = mLog.MessagesOn("Database");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Kept the replaced database as '" + (mTemp / kept[0]) + "'"),
              lines.end());
  }
}

// The entries of the folder with their kinds, and the digest of the database, for comparing a
// folder before and after an open that must change nothing.
std::string FolderState(const std::string& folder) {
  return test::CommandOutput("cd '" + folder +
                             "' && stat -c '%n %F' * && if [ -f c.db ]; then md5sum < c.db; fi");
}

// Opens c.db with the create flag; 0 when the open failed for want of access, naming the file and
// the reason, without taking the file for damaged; 1 when it opened, 2 on another failure.
int OpenWithoutAccess(TTestDatabase& db, const TFileDesc& file) {
  try {
    db.Open(file);
    return 1;
  } catch (const TException& exception) {
    const TString message = exception.GetMessage();
    const auto* const databaseError =
        dynamic_cast<const IDatabase::TDatabaseException*>(&exception);
    return (databaseError == nullptr || !databaseError->IsCorrupt()) &&
                   message.ContainsString("Permission denied") &&
                   message.ContainsString(file.GetFullPath())
               ? 0
               : 2;
  }
}

// A sound database that the open cannot read, or cannot lock within its wait, is no damaged one:
// with the create flag it stays as it is, nothing is kept aside or marked, and the open fails
// saying why.
TEST_F(DatabaseControl, AFileThatCannotBeReadOrLockedIsLeftInPlaceAndTheOpenSaysWhy) {
  TPtr<TTestDatabase> made = Make(true);
  made->Open(File("c.db"));
  made->InsertItem();
  made->Close();
  const std::string before = FolderState(mTemp.Path());
  {
    // Another connection holds the write lock past the open's wait.
    TPtr<TDatabase> holder = OpenFile("c.db");
    holder->BeginTransaction(true);
    holder->Execute("INSERT INTO items VALUES (9, 'held')");
    TPtr<TTestDatabase> db = Make(true);
    db->SetBusyTimeout(20);
    try {
      db->Open(File("c.db"));
      FAIL() << "opened";
    } catch (const IDatabase::TDatabaseException& exception) {
      EXPECT_TRUE(exception.IsAccessFailure()) << exception.GetDatabaseCode();
      EXPECT_TRUE(exception.GetMessage().ContainsString("locked")) << exception.GetMessage();
    }
    EXPECT_FALSE(db->IsOpen());
    holder->Rollback();
  }
  EXPECT_EQ(FolderState(mTemp.Path()), before);

  // Mode 000, owned by someone else: a run under another user left it so.
  ASSERT_EQ(chmod(PathOf("c.db").c_str(), 0), 0);
  TPtr<TTestDatabase> db = Make(true);
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(mTemp.Path().c_str(), 0777), 0);
    EXPECT_EQ(test::RunAsNobody([&] { return OpenWithoutAccess(*db, File("c.db")); }), 0);
  } else {
    EXPECT_EQ(OpenWithoutAccess(*db, File("c.db")), 0);
  }
  ASSERT_EQ(chmod(PathOf("c.db").c_str(), 0644), 0);
  EXPECT_EQ(FolderState(mTemp.Path()), before);
  EXPECT_EQ(Cli(PathOf("c.db"), "SELECT name FROM items;"), "item");
}

// A FIFO, a folder or a device in the place of the database or of one of its companions is
// refused at once, with or without the create flag: SQLite would wait on a FIFO for a writer or
// fail on it, and nothing there is a database to keep aside.
TEST_F(DatabaseControl, AnEntryThatIsNotARegularFileIsRefusedAtOnceAndLeftInPlace) {
  const struct {
    const char* entry;
    bool folder;
  } cases[] = {
      {"c.db", false},     {"c.db-journal", false}, {"c.db-wal", false},
      {"c.db-shm", false}, {"c.db-wal", true},
  };
  for (const auto& c : cases) {
    for (const bool createFlag : {true, false}) {
      SCOPED_TRACE(std::string(c.entry) + (c.folder ? " folder" : " FIFO") +
                   (createFlag ? ", create flag" : ""));
      test::CommandOutput("rm -rf '" + PathOf("c.db") + "'*");
      if (std::string(c.entry) != "c.db") {
        Make(true)->Open(File("c.db"));
      }
      const std::string path = mTemp / c.entry;
      std::remove(path.c_str());
      ASSERT_EQ(c.folder ? mkdir(path.c_str(), 0700) : mkfifo(path.c_str(), 0600), 0);
      const std::string before = FolderState(mTemp.Path());
      // In a child that an alarm ends, so that a missing refusal fails the case instead of
      // waiting for ever on the FIFO: 0 refused, 1 opened, 2 refused for another reason.
      EXPECT_EQ(test::RunInChild([&] {
                  alarm(10);
                  try {
                    Make(createFlag)->Open(File("c.db"));
                    return 1;
                  } catch (const TException& exception) {
                    const TString says =
                        TString::FromUtf8(path.c_str()) + "' is not a regular file";
                    return exception.GetMessage().ContainsString(says) ? 0 : 2;
                  }
                }),
                0);
      EXPECT_EQ(FolderState(mTemp.Path()), before);
      EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
    }
  }
}

// A database of the current version whose named statement no longer prepares (a table was
// dropped) is made anew at the same path; the old one is kept aside.
TEST_F(DatabaseControl, ACurrentStampWithAMissingTableIsRecreatedInPlace) {
  TPtr<TTestDatabase> db = Make(true);
  db->Open(File("c.db"));
  db->InsertItem();
  db->Close();
  ASSERT_EQ(Cli(PathOf("c.db"), "DROP TABLE items;"), "");
  mLog.Clear();
  db->Open(File("c.db"));
  EXPECT_TRUE(db->IsOpen());
  EXPECT_TRUE(db->WasRecreated());
  EXPECT_FALSE(db->WasStoredFileUnusable());
  EXPECT_EQ(db->InsertItem(), 1);
  db->Close();
  EXPECT_EQ(Cli(PathOf("c.db"), "SELECT count(*) FROM items;"), "1");
  EXPECT_EQ(mLog.MessagesOn("Registry"),
            (std::vector<std::string>{"Failed: no such table: items"}));
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListFolder(mTemp.Path(), names), 0);
  const std::vector<std::string> kept = KeptNames(names);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Cli(mTemp / kept[0], "SELECT value FROM counter;"), "101");
}

// A description makes a new database of exactly its tables and indexes; a stored one opens as
// usual.
TEST_F(DatabaseControl, ASchemaDescriptionMakesExactlyItsTablesAndIndexes) {
  NDbSchema::TSchema schema;
  schema.tables.push_back({TString("a"), false, {}, TString("CREATE TABLE a (x INTEGER)")});
  schema.tables.push_back({TString("b"), false, {}, TString()});
  schema.indices.push_back({TString("a_x"), {TString("x")}, TString("CREATE INDEX a_x ON a (x)")});
  TPtr<TTestDatabase> db = Make(true);
  db->OpenFromSchema(File("s.db"), schema);
  EXPECT_TRUE(db->IsOpen());
  EXPECT_EQ(db->FindStatement(KCreateCounterSql), nullptr);
  db->Close();
  EXPECT_EQ(Cli(PathOf("s.db"), "SELECT type, name FROM sqlite_master ORDER BY name;"),
            "table|a\nindex|a_x");
  EXPECT_EQ(mEvents,
            (TEvents{"control:OnOpened", "control:RegisterExtensions", "control:OnOpenCompleted"}));
}

TEST_F(DatabaseControl, UpgradeRunsEachStepStampingItsVersion) {
  ASSERT_EQ(Cli(PathOf("c.db"), ExistingScript(KVersionTable, Stamp(22, 1))), "");
  TPtr<TTestDatabase> db = Make(true);
  std::vector<std::string> seen;
  db->onStep = [&](int32_t version) {
    TScopedDbStatement query(db->PrepareStatement("SELECT version FROM version"));
    ASSERT_TRUE(query->Step());
    int32_t stored = 0;
    seen.push_back(std::to_string(version) + " over " + std::to_string(query->GetInt(0, stored)));
  };
  db->Open(File("c.db"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"23 over 22", "24 over 23", "25 over 24", "26 over 25"}));
  db->Close();
  EXPECT_EQ(StampOnDisk(), "26|1");
  EXPECT_NE(Cli(PathOf("c.db"), "SELECT count(*) FROM sqlite_stat1;"), "0");
  EXPECT_FALSE(WasRecreated());
  EXPECT_EQ(Cli(PathOf("c.db"), "SELECT value FROM counter;"), "8");
}

TEST_F(DatabaseControl, ExceptionDuringRecreationDisconnects) {
  ASSERT_EQ(Cli(PathOf("c.db"), ExistingScript(KVersionTable, Stamp(27, 1))), "");
  TPtr<TTestDatabase> db = Make(true);
  db->onCreateSchema = [] { throw TException(TLocalizedText("schema refused")); };
  EXPECT_THROW(db->Open(File("c.db")), TException);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetDatabase(), nullptr);
  const TEvents tail(mEvents.end() - 4, mEvents.end());
  EXPECT_EQ(tail, (TEvents{"A:ClearCachedState", "B:ClearCachedState", "control:RegisterExtensions",
                           "control:CreateSchema"}));
}

TEST_F(DatabaseControl, ForeignExceptionInsideAnUpgradeRollsBackAndPassesOn) {
  ASSERT_EQ(Cli(PathOf("c.db"), ExistingScript(KVersionTable, Stamp(22, 1))), "");
  TPtr<TTestDatabase> db = Make(true);
  db->onStep = [](int32_t version) {
    if (version == 24) {
      throw std::runtime_error("step failed");
    }
  };
  EXPECT_THROW(db->Open(File("c.db")), std::runtime_error);
  EXPECT_FALSE(db->IsOpen());
  db->Close();
  EXPECT_EQ(StampOnDisk(), "22|1");
  EXPECT_FALSE(WasRecreated());
}

// An upgrade step that fails because the file cannot be written leaves the stored database as it
// was, and the open fails with that error; a step that fails for what the database holds makes
// it anew, keeping the old one aside.
TEST_F(DatabaseControl, AnUpgradeStepThatCannotWriteLeavesTheStoredDatabaseAsItWas) {
  const struct {
    int32_t code;
    bool recreated;
  } cases[] = {
      {KDatabaseIoError, false},
      {KDatabaseFull, false},
      {KDatabaseError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::CommandOutput("rm -f '" + PathOf("c.db") + "'*");
    ASSERT_EQ(Cli(PathOf("c.db"), ExistingScript(KVersionTable, Stamp(22, 1))), "");
    TPtr<TTestDatabase> db = Make(true);
    db->onStep = [&](int32_t version) {
      if (version == 24) {
        throw IDatabase::TDatabaseException(c.code, TString("the step failed"));
      }
    };
    try {
      db->Open(File("c.db"));
      EXPECT_TRUE(c.recreated);
    } catch (const IDatabase::TDatabaseException& exception) {
      EXPECT_FALSE(c.recreated);
      EXPECT_EQ(exception.GetDatabaseCode(), c.code);
    }
    EXPECT_EQ(db->WasRecreated(), c.recreated);
    db->Close();
    EXPECT_EQ(WasRecreated(), c.recreated);
    EXPECT_EQ(StampOnDisk(), c.recreated ? "26|1" : "22|1");
    std::vector<std::string> names;
    ASSERT_EQ(platform::ListFolder(mTemp.Path(), names), 0);
    EXPECT_EQ(KeptNames(names).empty(), !c.recreated);
  }
}

TEST_F(DatabaseControl, RegistryKeysOnTheSqlConstant) {
  static constexpr TSqlStatement KSql = "SELECT 1";
  static constexpr TSqlStatement KSameText = "SELECT 1";
  static constexpr TSqlStatement KBadSql = "SELECT x FROM nowhere";
  TPtr<TTestDatabase> db = Make(true);
  db->OpenInMemory();
  db->RegisterStatement({"KFirstQuery", KSql});
  db->RegisterStatement({"KSecondQuery", KSql});
  TDbStatement* const statement = db->FindStatement(KSql);
  ASSERT_NE(statement, nullptr);
  EXPECT_STREQ(sqlite3_sql(static_cast<LDbStatement*>(statement)->Handle()),
               "/*KSecondQuery*/SELECT 1");
  EXPECT_EQ(db->FindStatement(KSameText), nullptr);
  mLog.Clear();
  EXPECT_THROW(db->RegisterStatement({"KBadQuery", KBadSql}), TException);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetDatabase(), nullptr);
  EXPECT_EQ(mLog.MessagesOn("Registry"),
            std::vector<std::string>{"Failed: no such table: nowhere"});
}

TEST_F(DatabaseControl, ControlTransactionsNeedAConnection) {
  TPtr<TTestDatabase> db = Make(true);
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { db->BeginTransaction(true); }, [&] { db->Commit(); }, [&] { db->Rollback(); }}) {
    try {
      action();
      FAIL() << "ran without a connection";
    } catch (const TException& exception) {
      EXPECT_TRUE(exception.GetMessage().ContainsString("Database not open"));
    }
  }
}

TEST(ShouldLogDatabaseSql, ReadsTheOptionOncePerProcess) {
  const struct {
    const char* value; // null: option absent
    const char* name;
    bool expected;
  } cases[] = {
      {nullptr, "FileSystem", false},
      {"Other,FileSystem,More", "FileSystem", true},
      {"filesystem", "FileSystem", false},
      {"", "FileSystem", true},
      {"Other", "", true},
      {"Other, FileSystem", "FileSystem", false},
  };
  for (const auto& c : cases) {
    test::ExpectInChildProcess([&] {
      if (c.value != nullptr) {
        TOptionRegistry::SSetOption(TOption("_LogFileDatabaseSQL", c.value));
      }
      CHILD_EXPECT_EQ(ShouldLogDatabaseSql(TString(c.name)), c.expected);
      TOptionRegistry::SSetOption(TOption("_LogFileDatabaseSQL", c.name));
      CHILD_EXPECT_EQ(ShouldLogDatabaseSql(TString(c.name)), c.expected);
    });
  }
}

} // namespace
} // namespace kestrix
