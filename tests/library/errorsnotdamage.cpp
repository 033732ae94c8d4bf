// The library's file database meeting errors that are not damage: a file-size limit, a folder it
// cannot write in, no descriptors left. The open or the write fails saying why, and the stored
// library stays as it was: nothing is marked, kept aside or made anew.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/systeminfo.h"
#include "library/filesystem.h"
#include "tests/library/filedatabasetest.h"
#include "tests/support/resourcelimits.h"

namespace kestrix::test {
namespace {

// The entries beside the library that are neither its files nor SQLite's own companions (a
// marker, a kept-aside copy): a failed open or write may leave an empty log or a journal that
// SQLite rolls back at the next open, but nothing of the library's own.
std::string EntriesBeside(const std::string& folder) {
  return CommandOutput("cd '" + folder + "' && ls -A | grep -v -e '^sample-' -e '^files.db$' " +
                       "-e '^files.db-wal$' -e '^files.db-shm$' -e '^files.db-journal$'");
}

// The library's bytes and the entries beside it.
std::string LibraryState(const std::string& folder) {
  return CommandOutput("md5sum < '" + folder + "/files.db'") + EntriesBeside(folder);
}

// Leaves the process no free descriptor (root is bound by the limit too).
void UseUpDescriptors() {
  // The sanitizers check object types through a pipe the first time they meet a type: meet the
  // types of the failing path while descriptors are left.
  try {
    throw IDatabase::TDatabaseException(KDatabaseCantOpen, TString("unable to open"));
  } catch (const TException& exception) {
    exception.GetMessage();
  }
  LeaveFreeDescriptors(0);
}

class ErrorsNotDamage : public FileDbTest {
protected:
  // "files.db" holding 300 files, closed.
  void MakeLibrary() {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    StoreManyFiles(*fileSystem->GetCurrentDatabase(), mTemp.Path());
  }
  // An open of the library that must fail without damage: 0 when it failed with an access error
  // (or the open error naming `reason`) and the file system does not count the library damaged.
  int OpenFailsWithoutDamage(bool createFlag, bool journalFlag, const char* reason = "") {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    try {
      fileSystem->Open(DatabaseFile(), createFlag, journalFlag, 100, 10);
      return 1;
    } catch (const IDatabase::TDatabaseException& exception) {
      return exception.IsAccessFailure() && !fileSystem->IsDatabaseCorrupt() ? 0 : 2;
    } catch (const TException& exception) {
      // An open refused before SQLite read the file says why in the connection's open error.
      const bool explained = exception.GetMessage().ContainsString(TString(reason));
      return explained && !fileSystem->IsDatabaseCorrupt() ? 0 : 3;
    }
  }
  // Writes "files.db" as a version of the program left it.
  void MakeFixture(int32_t version) {
    const std::string command = "/usr/bin/python3.11 '" KESTRIX_SOURCE_DIR
                                "/tests/library/fixtures/make_filedb.py' '" +
                                DatabasePath() + "' " + std::to_string(version) + " " +
                                std::to_string(GetPlatformId()) + " 2>&1";
    ASSERT_EQ(CommandOutput(command), "");
  }
  // The library opens again without the create flag and holds its 300 files.
  void ExpectLibraryIntact() {
    EXPECT_FALSE(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()));
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), false, true, 100, 10);
    ASSERT_TRUE(fileSystem->IsOpen());
    EXPECT_FALSE(fileSystem->IsRescanNeeded());
    EXPECT_EQ(QueryInt(*fileSystem->GetCurrentDatabase(),
                       "SELECT count(*) FROM files WHERE name LIKE 'sample-%'"),
              300);
  }
};

// An open that cannot write (files may not grow, no descriptor is left) fails saying why; the
// stored library, current or to be upgraded, stays as it was and opens once the condition clears.
TEST_F(ErrorsNotDamage, OpensThatCannotWriteFailAndLeaveTheLibraryAsItWas) {
  const struct {
    const char* name;
    std::function<void()> condition;
    bool createFlag;
    bool journalFlag;
    int32_t version; // 0: the current version, made by this program
  } cases[] = {
      {"file-size limit, create flag, log", [] { LimitFileSize(1); }, true, true, 0},
      {"file-size limit, create flag, journal", [] { LimitFileSize(1); }, true, false, 0},
      {"no descriptors, create flag", UseUpDescriptors, true, true, 0},
      {"no descriptors", UseUpDescriptors, false, true, 0},
      {"file-size limit, upgrade, log", [] { LimitFileSize(1); }, true, true, 24},
      {"file-size limit at the file's size, upgrade, journal",
       [this] {
         struct stat status {};
         stat(DatabasePath().c_str(), &status);
         LimitFileSize(static_cast<rlim_t>(status.st_size));
       },
       true, false, 24},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    if (testCase.version == 0) {
      MakeLibrary();
    } else {
      MakeFixture(testCase.version);
    }
    const std::string before = LibraryState(mTemp.Path());
    const std::string files = Cli(DatabasePath(), "SELECT count(*) FROM files;");
    EXPECT_EQ(RunInChild([&] {
                testCase.condition();
                return OpenFailsWithoutDamage(testCase.createFlag, testCase.journalFlag,
                                              "Too many open files");
              }),
              0);
    EXPECT_EQ(LibraryState(mTemp.Path()), before);
    if (testCase.version == 0) {
      ExpectLibraryIntact();
      continue;
    }
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_FALSE(fileSystem->IsDatabaseCorrupt());
    EXPECT_EQ(fileSystem->GetSchemaVersion(), TFileDatabase::KSchemaVersion);
    EXPECT_EQ(
        std::to_string(QueryInt(*fileSystem->GetCurrentDatabase(), "SELECT count(*) FROM files")),
        files);
    fileSystem = nullptr;
    EXPECT_EQ(EntriesBeside(mTemp.Path()), "");
  }
}

// A folder the user may not write in holds a library the user may write: the log, the journal
// and the marker cannot be made there. The open fails as read-only, with or without the create
// flag, and nothing is marked or kept aside.
TEST_F(ErrorsNotDamage, ALibraryInAFolderThatCannotBeWrittenFailsToOpenAsReadOnly) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a folder root cannot write in needs another user";
  for (const bool journalFlag : {true, false}) {
    for (const bool createFlag : {true, false}) {
      SCOPED_TRACE(std::string(journalFlag ? "log" : "journal") +
                   (createFlag ? ", create flag" : ""));
      CommandOutput("rm -f '" + DatabasePath() + "'*");
      MakeLibrary();
      ASSERT_EQ(chmod(DatabasePath().c_str(), 0666), 0);
      ASSERT_EQ(chmod(mTemp.Path().c_str(), 0555), 0);
      const std::string before = LibraryState(mTemp.Path());
      EXPECT_EQ(RunAsNobody([&] { return OpenFailsWithoutDamage(createFlag, journalFlag); }), 0);
      ASSERT_EQ(chmod(mTemp.Path().c_str(), 0700), 0);
      EXPECT_EQ(LibraryState(mTemp.Path()), before);
      ExpectLibraryIntact();
    }
  }
}

// A library update that meets the file-size limit half-way fails with the input/output error;
// the connection goes on, nothing of the update is kept, and the stored files stay.
TEST_F(ErrorsNotDamage, AnUpdatePastTheFileSizeLimitFailsAndKeepsWhatWasStored) {
  MakeLibrary();
  EXPECT_EQ(RunInChild([&] {
              TPtr<LFileSystem> fileSystem = new LFileSystem;
              fileSystem->Open(DatabaseFile(), false, true, 100, 10);
              struct stat status {};
              stat((DatabasePath() + "-wal").c_str(), &status);
              LimitFileSize(static_cast<rlim_t>(status.st_size) + 1);
              TFileDatabase& database = *fileSystem->GetCurrentDatabase();
              try {
                const TDirectory folder(TString::FromUtf8StdString(mTemp.Path() + "/more/"));
                TDbTransactionScope scope(&database);
                for (int index = 0; index < 3000; ++index) {
                  const std::string name = "more-" + std::to_string(index) + std::string(200, 'n');
                  database.InsertOrUpdateFile(TFileDesc(folder, TString::FromUtf8StdString(name)));
                }
                scope.Commit();
                return 1;
              } catch (const IDatabase::TDatabaseException& exception) {
                if (!exception.IsAccessFailure())
                  return 2;
              }
              return fileSystem->GetCurrentDatabase() == nullptr ? 3 : 0;
            }),
            0);
  ExpectLibraryIntact();
}

} // namespace
} // namespace kestrix::test
