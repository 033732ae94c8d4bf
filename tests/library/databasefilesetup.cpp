// The database folder, the corruption clean-up and the copy of the previous version's database.
#include "library/databasefilesetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/options.h"
#include "environment/pcappenv.h"
#include "library/filesystem.h"
#include "library/versiontriple.h"
#include "platform/files.h"
#include "tests/library/filedatabasetest.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::TempHome;
using test::TRecordingLog;
using test::TSinkScope;
using test::WriteFile;

// The standard output of a shell command, without its last newline.
std::string RunCommand(const std::string& command) {
  std::string output;
  // The pipe carries standard output alone. If it can't be opened the result is empty, just as for
  // a command that prints nothing.
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t read = 0;
  // A read may return less than the buffer holds, so the loop runs until nothing comes. Appending
  // by length also keeps zero bytes.
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, read);
  }
  pclose(pipe);
  // One newline at most is dropped; those between lines stay, as in "one\ntwo\nthree".
  if (!output.empty() && output.back() == '\n') {
    output.pop_back();
  }
  return output;
}

// Makes the folder and its missing parents; 0 on success.
int MakeFolders(const std::string& path) {
  // With -p an existing folder is no error, so helpers can be called in turn on overlapping paths.
  return system(("mkdir -p " + std::string("'") + path + "'").c_str());
}

// The result serves both as a shell word and as a Python string literal. The path itself must not
// contain a single quote, nor a backslash where it goes into Python.
std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// Runs a Python program with the system interpreter's sqlite3 module.
void Python(const std::string& program) {
  const std::string& script = program;
  // The lone dash makes the interpreter read its program from the pipe, so the program text needs
  // no shell quoting.
  FILE* const pipe = popen("/usr/bin/python3.11 -", "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(script.data(), 1, script.size(), pipe);
  // Closing the pipe ends the program's input and waits for it to finish, so its files are
  // complete when the test goes on. A Python exception gives a non-zero status. The assertion
  // leaves this function alone; the calling test continues with the failure recorded.
  ASSERT_EQ(pclose(pipe), 0) << program;
}

// Each test gets its own home folder, and the set-up under test is made by MakeSetup after the
// folders and options it should find have been prepared.
class DatabaseFileSetup : public ::testing::Test {
protected:
  // The option and the installed environment are global, so they are reset here to keep one test's
  // folder out of the next.
  ~DatabaseFileSetup() override {
    TOptionRegistry::SRemoveOption("DatabaseDirectory");
    NAppEnv::SSetAppEnv(nullptr);
  }

  // Installs the environment of "Updater <version>" and makes a set-up over it.
  TPtr<TDatabaseFileSetup> MakeSetup(const char* version = "1.0") {
    const TAppInfo identity("Kestrix", "Updater", version, version, 1, 0);
    // Installing the environment is the step that imports older preferences, so
    // MakeOlderPreferences has to run before this.
    TPcAppEnv::SCreateAndInstall(identity, true);
    const TPtr<NAppEnv::TBaseAppEnv> environment = NAppEnv::SGetAppEnv();
    TPathReplacements replacements;
    // The login name is taken from the environment and stands in for the placeholder when the
    // option's folder is resolved.
    replacements.emplace_back(TString("%%USERNAME%%"), environment->GetUserName());
    return new TDatabaseFileSetup(TInterfaceRef<NAppEnv::IAppEnv>(environment.Get()), identity,
                                  replacements);
  }

  // The folders of one version below the maker's folder.
  std::string VersionFolder(const std::string& version) const {
    // For version 1.0 this gives ".config/Kestrix/Updater 1.0" below the temporary home; the
    // database and preferences folders are its children.
    return mMaker + "/Updater " + version;
  }
  std::string DatabaseFolder(const std::string& version) const {
    return VersionFolder(version) + "/Database";
  }

  // Leaves preferences of an older version, so that the next environment imports them.
  void MakeOlderPreferences(const std::string& version) {
    ASSERT_EQ(MakeFolders(VersionFolder(version) + "/Preferences"), 0);
    ASSERT_TRUE(WriteFile(VersionFolder(version) + "/Preferences/Options.txt", "-A"));
  }

  // A database of the version with the rows 1..3 in table "notes".
  void MakeOldDatabase(const std::string& version) {
    // The database folder is made first because SQLite creates a missing file but not a missing
    // folder.
    ASSERT_EQ(MakeFolders(DatabaseFolder(version)), 0);
    Python("import sqlite3\n"
           "db = sqlite3.connect(" +
           Quoted(DatabaseFolder(version) + "/files.db") +
           ")\n"
           "db.execute('create table notes(id integer primary key, text)')\n"
           "db.executemany('insert into notes(text) values (?)', [('one',), ('two',), "
           "('three',)])\n"
           "db.commit()\n"
           "db.close()\n");
  }

  // The order of these members matters: mMaker is built from mHome, and mSink points at mLog, so
  // the sink is detached before the log is destroyed.
  TempHome mHome;
  std::string mMaker = mHome.Path() + "/.config/Kestrix";
  TRecordingLog mLog;
  TSinkScope mSink{&mLog};
};

TEST_F(DatabaseFileSetup, OptionFolderHoldsTheLoginNameThenNameAndVersion) {
  TOptionRegistry::SSetOption(
      TOption("DatabaseDirectory", (mHome.Path() + "/data/%%USERNAME%%/dbs").c_str()));
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  // The name comes from the id program, which checks the replacement independently of the
  // environment that supplied it.
  const std::string expected =
      mHome.Path() + "/data/" + RunCommand("id -un") + "/dbs/Updater 1.0/Database/";
  EXPECT_EQ(setup->GetDatabaseDirectory().GetPathString().ToUtf8StdString(), expected);
  // Asking for the directory also creates it, while the file has no name until Setup has run.
  EXPECT_TRUE(platform::PathExists(expected));
  EXPECT_TRUE(setup->GetDatabaseFile().GetName().IsEmpty());
  ASSERT_TRUE(setup->Setup());
  EXPECT_EQ(setup->GetDatabaseFile().GetFullPath().ToUtf8StdString(), expected + "files.db");
  EXPECT_EQ(mLog.MessagesOn("Database"),
            (std::vector<std::string>{"Loading database from " + expected + "files.db"}));
  // One object does its set-up once: the second call returns false.
  EXPECT_FALSE(setup->Setup());
}

TEST_F(DatabaseFileSetup, OptionFolderBelowARegularFileFallsBackToTheEnvironmentsFolder) {
  // A regular file in the middle of the path makes creating the folder below it impossible.
  ASSERT_TRUE(WriteFile(mHome.Path() + "/plain", "x"));
  const std::string value = mHome.Path() + "/plain/dbs";
  TOptionRegistry::SSetOption(TOption("DatabaseDirectory", value.c_str()));
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  EXPECT_EQ(setup->GetDatabaseDirectory().GetPathString().ToUtf8StdString(),
            DatabaseFolder("1.0") + "/");
  const std::vector<std::string> lines = mLog.MessagesOn("Database");
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      "Error accessing/creating database directory set by debug options at " + value + ": ";
  // The reason after the prefix is left open, since its wording belongs to the system.
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
}

TEST_F(DatabaseFileSetup, RelativeOptionFolderFallsBack) {
  // No attempt is made to resolve a relative path: it leads to the same fallback folder and one
  // message.
  TOptionRegistry::SSetOption(TOption("DatabaseDirectory", "relative/dbs"));
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  EXPECT_EQ(setup->GetDatabaseDirectory().GetPathString().ToUtf8StdString(),
            DatabaseFolder("1.0") + "/");
  EXPECT_EQ(mLog.MessagesOn("Database").size(), 1u);
}

// A database marked corrupt is never deleted: the set-up leaves it and its marker to the library's
// open, which keeps the files aside.
TEST_F(DatabaseFileSetup, AMarkedDatabaseIsLeftWholeForTheOpen) {
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  // Called for its side effect: the folder must exist before files can be written into it.
  setup->GetDatabaseDirectory();
  const std::string folder = DatabaseFolder("1.0");
  for (const char* name : {"KivoDBCorrupted.txt", "files.db", "files.db-wal", "files.db-shm",
                           "files.db-journal", "other.db"}) {
    // Each file holds its own name, so a file that was emptied, swapped or rewritten is noticed
    // when they are read back.
    ASSERT_TRUE(WriteFile(folder + "/" + name, name));
  }
  EXPECT_TRUE(setup->Setup());
  for (const char* name : {"KivoDBCorrupted.txt", "files.db", "files.db-wal", "files.db-shm",
                           "files.db-journal", "other.db"}) {
    EXPECT_EQ(test::ReadFile(folder + "/" + name), name);
  }
  EXPECT_FALSE(setup->Setup());
}

// A run meets a damaged page in a query; at the next start the set-up and the library's open keep
// the damaged file aside as it was and rebuild the library for a rescan.
TEST_F(DatabaseFileSetup, DamageMetByAQueryIsKeptAsideAtTheNextStart) {
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  ASSERT_TRUE(setup->Setup());
  const TFileDesc file = setup->GetDatabaseFile();
  const std::string path = file.GetFullPath().ToUtf8StdString();
  TPtr<LFileSystem> library = new LFileSystem;
  library->Open(file, true, true, 100, 10);
  test::StoreManyFiles(*library->GetCurrentDatabase(), mHome.Path());
  // Dropping the reference closes the library, so the page is damaged in a file that no connection
  // still has open.
  library = nullptr;
  // Page 1 of an SQLite file holds the header and the root of the schema. Damage further on lets
  // the file open normally and shows up when the table is read.
  ASSERT_GT(test::DamagePageOf(path, "files"), 1);
  const std::string damaged = test::ReadFile(path);

  library = new LFileSystem;
  library->Open(file, false, true, 100, 10);
  {
    // The sum needs the rows of the table, which leads the query to the damaged page. The inner
    // block destroys the statement before the library and its connection are released.
    TFinalizingDbStatement scan(*library->GetCurrentConnection(),
                                "SELECT sum(file_size) FROM files");
    EXPECT_THROW(scan->Step(), IDatabase::TDatabaseException);
  }
  library = nullptr;
  const std::string folder = DatabaseFolder("1.0");
  // The failed query left the marker behind; it is what carries the finding over to the next
  // start.
  ASSERT_TRUE(platform::PathExists(folder + "/KivoDBCorrupted.txt"));

  // A new object stands for the next start, as the first one has already used up its single
  // set-up.
  setup = MakeSetup();
  ASSERT_TRUE(setup->Setup());
  library = new LFileSystem;
  library->Open(setup->GetDatabaseFile(), true, true, 100, 10);
  EXPECT_TRUE(library->IsOpen());
  // The library is open and usable, yet still reports the corruption and asks for a rescan,
  // because the rebuilt file has lost the old contents.
  EXPECT_TRUE(library->IsDatabaseCorrupt());
  EXPECT_TRUE(library->IsRescanNeeded());
  library = nullptr;
  EXPECT_FALSE(platform::PathExists(folder + "/KivoDBCorrupted.txt"));
  // The whole name must match, so "files.db" and its "-wal" and "-shm" companions are left out and
  // just a copy with a suffix of digits and underscores is found.
  const std::string kept = RunCommand("ls " + Quoted(folder) + " | grep -x 'files\\.db\\.[0-9_]*'");
  ASSERT_FALSE(kept.empty());
  // Comparing with the bytes taken right after the damage shows that the file was moved aside
  // unrepaired. Two kept copies would give a name with a line break, and the read would not match.
  EXPECT_EQ(test::ReadFile(folder + "/" + kept), damaged);
  EXPECT_EQ(RunCommand("sqlite3 " + Quoted(path) + " 'pragma integrity_check'"), "ok");
}

// With the previous version's database to copy forward, a marked database is kept aside before
// the copy takes its place, and its marker goes with it.
TEST_F(DatabaseFileSetup, AMarkedDatabaseIsKeptAsideForThePreviousVersionsCopy) {
  MakeOlderPreferences("0.9");
  MakeOldDatabase("0.9");
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  const std::string folder = DatabaseFolder("1.0");
  setup->GetDatabaseDirectory();
  // The marker and the damaged file are placed before Setup, which then has to deal with both
  // before it can use the name for the copy.
  ASSERT_TRUE(WriteFile(folder + "/KivoDBCorrupted.txt", ""));
  ASSERT_TRUE(WriteFile(folder + "/files.db", "damaged"));
  EXPECT_TRUE(setup->Setup());
  EXPECT_FALSE(platform::PathExists(folder + "/KivoDBCorrupted.txt"));
  // Three rows can come from the 0.9 database alone, since the file that stood here held plain
  // text.
  EXPECT_EQ(RunCommand("sqlite3 " + Quoted(folder + "/files.db") + " 'select count(*) from notes'"),
            "3");
  const std::string kept = RunCommand("ls " + Quoted(folder) + " | grep -x 'files\\.db\\.[0-9_]*'");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(test::ReadFile(folder + "/" + kept), "damaged");
}

TEST_F(DatabaseFileSetup, ThePreviousVersionsDatabaseIsCopiedForward) {
  MakeOlderPreferences("0.9");
  MakeOldDatabase("0.9");
  TPtr<TDatabaseFileSetup> setup = MakeSetup();
  setup->GetDatabaseDirectory();
  const std::string folder = DatabaseFolder("1.0");
  // A killed writer of another database left its log under the new name, and an earlier attempt
  // left a broken copy.
  Python("import os, shutil, sqlite3\n"
         "db = sqlite3.connect(" +
         Quoted(mHome.Path() + "/other.db") +
         ", isolation_level=None)\n"
         "db.execute('pragma journal_mode=wal')\n"
         "db.execute('pragma wal_autocheckpoint=0')\n"
         "db.execute('create table notes(id integer primary key, text)')\n"
         "db.execute(\"insert into notes(text) values ('foreign')\")\n"
         "shutil.copy(" +
         Quoted(mHome.Path() + "/other.db-wal") + ", " + Quoted(folder + "/files.db-wal") +
         ")\n"
         "os._exit(0)\n");
  // The copy is built under this temporary name, so remains of an earlier attempt, journal
  // included, must not leak into it.
  ASSERT_TRUE(WriteFile(folder + "/temp.db", "broken"));
  ASSERT_TRUE(WriteFile(folder + "/temp.db-journal", "broken"));

  // The planted log was copied while its writer was still connected, so it holds complete,
  // committed frames. SQLite finds a log by the database's name and would replay this one over the
  // copy, giving "foreign" instead of the three rows. It therefore has to be gone before the copy
  // takes the name files.db.
  EXPECT_TRUE(setup->Setup());
  const std::string copy = Quoted(folder + "/files.db");
  EXPECT_EQ(RunCommand("sqlite3 " + copy + " 'select text from notes order by id'"),
            "one\ntwo\nthree");
  EXPECT_EQ(RunCommand("sqlite3 " + copy + " 'pragma integrity_check'"), "ok");
  EXPECT_FALSE(platform::PathExists(folder + "/temp.db"));
  EXPECT_FALSE(platform::PathExists(folder + "/temp.db-journal"));
  const std::vector<std::string> lines = mLog.MessagesOn("Database");
  ASSERT_FALSE(lines.empty());
  // The search is announced before any copying, so this line comes first; the success message may
  // stand anywhere after it.
  EXPECT_EQ(lines.front(),
            "Looking for an old database from version 0.9 in root location " + mMaker + "/");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Copying old database: Successfully copied database from version 0.9"),
            lines.end());
  EXPECT_FALSE(setup->Setup());
}

TEST_F(DatabaseFileSetup, APreviousFolderWithoutTheFileOrMarkedCorruptIsNotCopied) {
  // The "no file" case carries a marker too, yet expects the message about the missing file:
  // existence is checked before the marker.
  const struct {
    const char* name;
    bool makeDatabase;
    bool marked;
    const char* line;
  } cases[] = {
      {"no folder", false, false,
       "Copying old database: Failure. Database folder of previous version does not exist."},
      {"no file", false, true,
       "Copying old database: Failure. Database file of previous version does not exist."},
      {"marked", true, true,
       "Copying old database: Failure. Database file of previous version marked as corrupt."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round's old version is the newest one older than its new version.
    const std::string old = std::to_string(++round) + ".0";
    // The first round goes from 1.0 to 1.5, the next from 2.0 to 2.5. The folders of earlier
    // rounds remain, so the numbers must rise for each round to find its own old version.
    const std::string now = std::to_string(round) + ".5";
    MakeOlderPreferences(old);
    if (c.makeDatabase) {
      MakeOldDatabase(old);
    }
    if (c.marked) {
      // When no database was made the folder is still missing, so it is created here for the
      // marker.
      ASSERT_EQ(MakeFolders(DatabaseFolder(old)), 0);
      ASSERT_TRUE(WriteFile(DatabaseFolder(old) + "/KivoDBCorrupted.txt", ""));
    }
    mLog.Clear();
    TPtr<TDatabaseFileSetup> setup = MakeSetup(now.c_str());
    // A copy that can't be made doesn't fail the set-up; it still returns true and simply leaves
    // no files.db.
    EXPECT_TRUE(setup->Setup());
    EXPECT_FALSE(platform::PathExists(DatabaseFolder(now) + "/files.db"));
    const std::vector<std::string> lines = mLog.MessagesOn("Database");
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << testing::PrintToString(lines);
  }
}

TEST_F(DatabaseFileSetup, ALeftOverLogThatCannotBeDeletedKeepsTheCopyOut) {
  const std::string folder = mHome.Path() + "/db";
  // A folder with something in it stands in for a log that can't be deleted. This holds whatever
  // rights the test runs with, unlike a file permission.
  ASSERT_EQ(MakeFolders(folder + "/files.db-wal"), 0);
  ASSERT_TRUE(WriteFile(folder + "/files.db-wal/pinned", "x"));
  ASSERT_TRUE(WriteFile(folder + "/temp.db", "copy"));
  const TDirectory directory(TString::FromUtf8StdString(folder + "/"));
  ReplaceDatabaseWithCopy(TFileDesc(directory, TString("files.db")),
                          TFileDesc(directory, TString("temp.db")));
  // Neither name remains: the copy is discarded rather than put beside a log that isn't its own.
  EXPECT_FALSE(platform::PathExists(folder + "/files.db"));
  EXPECT_FALSE(platform::PathExists(folder + "/temp.db"));
  EXPECT_EQ(
      mLog.MessagesOn("Database"),
      (std::vector<std::string>{
          "Could not replace file files.db with temp.db: files.db-wal could not be deleted"}));
}

TEST(DatabaseFileSetNames, TheFileAndItsThreeCompanions) {
  EXPECT_EQ(GetFileDatabaseFileSetNames(),
            (std::vector<TString>{TString("files.db"), TString("files.db-shm"),
                                  TString("files.db-wal"), TString("files.db-journal")}));
}

TEST(TVersionTriple, OrderAndTextOnATable) {
  // A default triple counts as unset, while 1.0.0 is valid although two of its parts are zero.
  EXPECT_FALSE(TVersionTriple().IsValid());
  EXPECT_TRUE(TVersionTriple(1, 0, 0).IsValid());
  // Parts are compared as signed numbers from left to right: 1.10.0 is above 1.9.7, which text
  // order would reverse, 2.0.0 beats 1.99.99 on the first part, and -1 sorts below 0.
  const struct {
    TVersionTriple left;
    TVersionTriple right;
    int32_t order;
  } cases[] = {
      {{1, 10, 0}, {1, 9, 7}, 1},  {{1, 2, 3}, {1, 2, 3}, 0},   {{1, 2, 3}, {1, 2, 4}, -1},
      {{2, 0, 0}, {1, 99, 99}, 1}, {{-1, 0, 0}, {0, 0, 0}, -1}, {{1, -1, 0}, {1, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.ToString(true).ToUtf8StdString());
    EXPECT_EQ(c.left.Compare(c.right), c.order);
    // Swapping the sides must flip the sign, which also covers each row in the other direction.
    EXPECT_EQ(c.right.Compare(c.left), -c.order);
    EXPECT_EQ(c.left == c.right, c.order == 0);
    EXPECT_EQ(c.left != c.right, c.order != 0);
    EXPECT_EQ(c.left < c.right, c.order < 0);
    EXPECT_EQ(c.left <= c.right, c.order <= 0);
    EXPECT_EQ(c.left > c.right, c.order > 0);
    EXPECT_EQ(c.left >= c.right, c.order >= 0);
  }
  // The flag decides whether the third part is printed.
  EXPECT_EQ(TVersionTriple(1, 2, 3).ToString(false), "1.2");
  EXPECT_EQ(TVersionTriple(1, 2, 3).ToString(true), "1.2.3");
  EXPECT_EQ(TVersionTriple(10, 1, 3).ToString(true), "10.1.3");
}

} // namespace
} // namespace kestrix
