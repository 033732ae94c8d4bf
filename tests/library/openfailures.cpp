// The library meeting a file SQLite cannot read as a database, stored values that are gone, and
// files or folders this user may not write: damage goes the kept-aside road and a read that meets
// it fails; every other failure names the file and the system's reason.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "library/filesystem.h"
#include "tests/library/filedatabasetest.h"
#include "tests/support/resourcelimits.h"

namespace kestrix::test {
namespace {

class OpenFailures : public FileDbTest {
protected:
  // "files.db" holding 300 files, each with an author of its own, closed.
  void MakeLibrary() {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    TFileDatabase& database = *fileSystem->GetCurrentDatabase();
    TDbTransactionScope scope(&database);
    for (int index = 0; index < 300; ++index) {
      TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
      record->AppendTextValue(KMetadataAuthor,
                              TString::FromUtf8StdString("author " + std::to_string(index)));
      database.InsertOrUpdateFile(SampleFile(index), record.Get());
    }
    scope.Commit();
  }
  TFileDesc SampleFile(int index) {
    const std::string name = "sample-" + std::to_string(index) + ".wav";
    std::ofstream(mTemp / name) << "x";
    return TFileDesc(Folder(), TString::FromUtf8StdString(name));
  }
  // The library files kept aside (their logs left out).
  std::string KeptAside() {
    return CommandOutput("cd '" + mTemp.Path() +
                         "' && ls -A | grep '^files.db.' | grep -v -e '-wal$' -e '-shm$'");
  }
  bool Marked() const { return Folder().EntryExists(GetCorruptedDatabaseIndicatorName()); }
  // The message of the open's failure; empty when it opened.
  std::string OpenFailure(const TFileDesc& file, bool createFlag) {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    try {
      fileSystem->Open(file, createFlag, true, 100, 10);
      return "";
    } catch (const TException& exception) {
      return exception.GetMessage().ToUtf8StdString();
    }
  }
};

// Four bytes 0xff at offset 44 give a schema format SQLite does not know ("unsupported file
// format"), as random damage to the first page may: without the create flag the open fails as
// damaged and marks the file; with it the file is kept aside as it was and the library rebuilt.
TEST_F(OpenFailures, AHeaderSQLiteCannotReadIsDamageKeptAsideAndRebuilt) {
  for (const bool createFlagFirst : {false, true}) {
    SCOPED_TRACE(createFlagFirst ? "create flag" : "without the create flag first");
    CommandOutput("rm -f '" + DatabasePath() + "'* '" + mTemp.Path() + "/'Kivo*");
    MakeLibrary();
    {
      std::fstream file(DatabasePath(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(44);
      file.write("\xff\xff\xff\xff", 4);
    }
    const std::string damaged = ReadFile(DatabasePath());
    if (!createFlagFirst) {
      TPtr<LFileSystem> fileSystem = new LFileSystem;
      EXPECT_THROW(fileSystem->Open(DatabaseFile(), false, true, 100, 10),
                   IDatabase::TDatabaseException);
      EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
      EXPECT_TRUE(Marked());
    }
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
    EXPECT_TRUE(fileSystem->IsRescanNeeded());
    EXPECT_FALSE(Marked());
    const std::string kept = KeptAside();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(ReadFile(mTemp / kept.substr(0, kept.find('\n'))), damaged);
  }
}

// Text values that are gone from the file (as a damaged page loses them) fail the read of every
// file that refers to them: never true with an empty text. The file is marked, and the next open
// with the create flag rebuilds it.
TEST_F(OpenFailures, AReadMeetingStoredValuesThatAreGoneFailsAndMarksTheLibrary) {
  MakeLibrary();
  ASSERT_EQ(Cli(DatabasePath(), "DELETE FROM metadata_values WHERE value LIKE \"author 1_\";"), "");
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), false, true, 100, 10);
  TString text;
  EXPECT_TRUE(fileSystem->GetMetadataString(SampleFile(9), KMetadataAuthor, text));
  EXPECT_EQ(text, TString("author 9"));
  EXPECT_THROW(fileSystem->GetMetadataString(SampleFile(12), KMetadataAuthor, text),
               IDatabase::TDatabaseException);
  EXPECT_TRUE(Marked());
  fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), true, true, 100, 10);
  EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
  EXPECT_FALSE(KeptAside().empty());
}

// A connection that met damage answers no later read with an empty result.
TEST_F(OpenFailures, AConnectionMarkedDamagedFailsEveryLaterRead) {
  MakeLibrary();
  TPtr<TFileDatabase> database = OpenOnDisk(false);
  database->GetDatabase()->MarkCorrupted();
  TFinalizingDbStatement query(*database->GetDatabase(), "SELECT count(*) FROM files");
  EXPECT_THROW(query->Step(), IDatabase::TDatabaseException);
}

// A library this user may not write fails to open naming the file and what the system refuses:
// a read-only mount, a folder without write permission, a log of another user.
TEST_F(OpenFailures, AnOpenThatMayNotWriteNamesTheFileAndTheSystemsReason) {
  if (geteuid() != 0)
    GTEST_SKIP() << "another user and a mount need root";
  MakeLibrary();
  const std::string folder = mTemp.Path() + "/";
  const std::string mount = mTemp.Path() + "/read-only";
  ASSERT_EQ(CommandOutput("mkdir '" + mount + "' && mount --bind '" + mTemp.Path() + "' '" + mount +
                          "' && mount -o remount,ro,bind '" + mount + "' 2>&1"),
            "");
  const TFileDesc mounted(TDirectory(TString::FromUtf8StdString(mount + "/")),
                          GetFileDatabaseFileName());
  for (const bool createFlag : {true, false}) {
    const std::string failure = OpenFailure(mounted, createFlag);
    EXPECT_NE(failure.find("'" + mount +
                           "/files.db' may not be read and written (Read-only file "
                           "system)"),
              std::string::npos)
        << failure;
  }
  CommandOutput("umount '" + mount + "' && rmdir '" + mount + "'");
  ASSERT_EQ(chmod(DatabasePath().c_str(), 0666), 0);
  ASSERT_EQ(chmod(mTemp.Path().c_str(), 0555), 0);
  EXPECT_EQ(RunAsNobody([&] {
              const std::string failure = OpenFailure(DatabaseFile(), true);
              return failure.find("'" + DatabasePath() + "'") != std::string::npos &&
                             failure.find("the folder '" + folder +
                                          "' may not be written (Permission denied)") !=
                                 std::string::npos
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(chmod(mTemp.Path().c_str(), 0777), 0);
  TPtr<LFileSystem> holder = new LFileSystem;
  holder->Open(DatabaseFile(), false, true, 100, 10);
  for (const char* companion : {"-wal", "-shm"}) {
    ASSERT_EQ(chmod((DatabasePath() + companion).c_str(), 0644), 0);
  }
  for (const bool createFlag : {true, false}) {
    EXPECT_EQ(RunAsNobody([&] {
                const std::string failure = OpenFailure(DatabaseFile(), createFlag);
                return failure.find("'" + DatabasePath() +
                                    "-wal' may not be read and written "
                                    "(Permission denied)") != std::string::npos
                           ? 0
                           : 1;
              }),
              0);
  }
  holder = nullptr;
  ASSERT_EQ(chmod(mTemp.Path().c_str(), 0700), 0);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(KeptAside(), "");
}

// An open refused because the library or a companion left by another user may not be written
// leaves the folder as it found it: SQLite, which would make the missing companions before it
// fails (the read-only check of the create flag's open too), is never asked.
TEST_F(OpenFailures, ARefusedOpenLeavesNoFileItMade) {
  if (geteuid() != 0)
    GTEST_SKIP() << "another user needs root";
  MakeLibrary();
  std::string sharedMemory;
  {
    TPtr<LFileSystem> holder = new LFileSystem;
    holder->Open(DatabaseFile(), false, true, 100, 10);
    sharedMemory = ReadFile(DatabasePath() + "-shm");
  }
  ASSERT_EQ(chmod(mTemp.Path().c_str(), 0777), 0);
  const struct {
    const char* name;
    mode_t libraryMode;
    bool sharedMemoryLeft; // another user's "-shm", without a log beside it
    const char* refused;
  } cases[] = {
      {"the shared memory of another user", 0666, true, "-shm"},
      {"a library of another user that this one may only read", 0644, false, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ASSERT_EQ(chmod(DatabasePath().c_str(), testCase.libraryMode), 0);
    if (testCase.sharedMemoryLeft) {
      std::ofstream(DatabasePath() + "-shm", std::ios::binary) << sharedMemory;
      ASSERT_EQ(chmod((DatabasePath() + "-shm").c_str(), 0644), 0);
    }
    const std::string before = CommandOutput("ls -la --time-style=+ '" + mTemp.Path() + "'");
    for (const bool createFlag : {true, false}) {
      EXPECT_EQ(RunAsNobody([&] {
                  const std::string failure = OpenFailure(DatabaseFile(), createFlag);
                  return failure.find("'" + DatabasePath() + testCase.refused +
                                      "' may not be read and written (Permission denied)") !=
                                 std::string::npos
                             ? 0
                             : 1;
                }),
                0);
      EXPECT_EQ(CommandOutput("ls -la --time-style=+ '" + mTemp.Path() + "'"), before);
    }
    std::remove((DatabasePath() + "-shm").c_str());
  }
  ASSERT_EQ(chmod(mTemp.Path().c_str(), 0700), 0);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(KeptAside(), "");
}

} // namespace
} // namespace kestrix::test
