// The library file system: the process-wide instance, the database it opens (failed and
// corrupt opens, upgrades of older files), the answers it gives with and without a database, the
// statistics trigger and the shut-down.
#include "library/filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/systeminfo.h"
#include "database/sqlitedatabase.h"
#include "tests/library/filedatabasetest.h"
#include "tests/library/labelfixture.h"
#include "tests/library/recordingobserver.h"

namespace kestrix {
namespace {

TEST(TFileSystem, FirstGetCreatesTheInstanceLaterGetsReturnIt) {
  EXPECT_EQ(TFileSystem::SPeek(), nullptr);
  TFileSystem* const fileSystem = TFileSystem::SGet();
  ASSERT_NE(fileSystem, nullptr);
  EXPECT_EQ(TFileSystem::SGet(), fileSystem);
  EXPECT_EQ(TFileSystem::SPeek(), fileSystem);
  EXPECT_EQ(fileSystem->ReferenceCount(), 1);
  EXPECT_NE(dynamic_cast<LFileSystem*>(fileSystem), nullptr);
}

TEST(TFileSystem, SetReplacesTheInstance) {
  TPtr<TFileSystem> replacement = new LFileSystem;
  TFileSystem::SSet(replacement.Get());
  EXPECT_EQ(TFileSystem::SGet(), replacement.Get());
  EXPECT_EQ(replacement->ReferenceCount(), 2);
  TFileSystem::SSet(nullptr);
  EXPECT_EQ(TFileSystem::SPeek(), nullptr);
  EXPECT_EQ(replacement->ReferenceCount(), 1);
}

TEST(LFileSystem, ShutdownWithoutADatabaseDoesNothing) {
  auto* fileSystem = dynamic_cast<LFileSystem*>(TFileSystem::SGet());
  ASSERT_NE(fileSystem, nullptr);
  EXPECT_NO_THROW(fileSystem->Shutdown());
  EXPECT_NO_THROW(fileSystem->Shutdown());
  EXPECT_EQ(TFileSystem::SGet(), fileSystem);
}

class TCountingObserver final : public TFileSystemObserver {
public:
  void OnLibraryChanged() override { ++changes; }
  void OnBeginUpdate() override { ++begins; }
  void OnEndUpdate() override { ++ends; }
  void OnVolumeMounted(const TString&) override { ++volumes; }

  int changes = 0;
  int begins = 0;
  int ends = 0;
  int volumes = 0;
};

class TVolumeSource final : public TForgetable, public IOsVolumeChangesNotifier {
public:
  void SetObserver(const TInterfaceRef<IOsVolumeChangesObserver>& target) override {
    observer = target;
  }

  TInterfaceRef<IOsVolumeChangesObserver> observer;
};

TEST(LFileSystem, ObserversHearThroughTheFileSystemsHub) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  TPtr<TCountingObserver> observer = new TCountingObserver;
  TPtr<TVolumeSource> source = new TVolumeSource;
  fileSystem->AddObserver(observer.Get());
  fileSystem->SetOsVolumeChangesNotifier(TInterfaceRef<IOsVolumeChangesNotifier>(source.Get()));
  ASSERT_TRUE(source->observer);
  fileSystem->NotifyRefreshAll();
  fileSystem->BeginBatch();
  fileSystem->BeginBatch();
  fileSystem->EndBatch();
  fileSystem->EndBatch();
  source->observer->VolumeMounted(TString("/media/usb"));
  fileSystem->RemoveObserver(observer.Get());
  fileSystem->NotifyRefreshAll();
  EXPECT_EQ(observer->changes, 1);
  EXPECT_EQ(observer->begins, 1);
  EXPECT_EQ(observer->ends, 1);
  EXPECT_EQ(observer->volumes, 1);
  source->observer.Release();
}

} // namespace
} // namespace kestrix

namespace kestrix::test {
namespace {

class FileSystemTest : public FileDbTest {
protected:
  // A file of that many bytes in the temporary folder.
  TFileDesc WriteFile(const char* name, size_t size = 3) {
    std::ofstream(PathOf(name), std::ios::binary) << std::string(size, 'x');
    return File(name);
  }
  // "files.db" made anew and closed again, holding the file "a.wav" with the author "1999".
  void MakeDatabase() {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
    record->AppendTextValue(KMetadataAuthor, TString("1999"));
    fileSystem->GetCurrentDatabase()->InsertOrUpdateFile(WriteFile("a.wav"), record.Get());
  }
  // "files.db" made anew and closed again, holding many files.
  void MakeDatabaseOfManyFiles() {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    StoreManyFiles(*fileSystem->GetCurrentDatabase(), mTemp.Path());
  }
  // Writes "files.db" as a version of the program left it.
  void MakeFixture(const std::string& path, int32_t version) {
    const std::string command =
        "/usr/bin/python3.11 '" KESTRIX_SOURCE_DIR "/tests/library/fixtures/make_filedb.py' '" +
        path + "' " + std::to_string(version) + " " + std::to_string(GetPlatformId()) + " 2>&1";
    ASSERT_EQ(CommandOutput(command), "");
  }
  std::vector<std::string> Optimizations() const { return mLog.MessagesOn("OptimizeDB"); }
};

// Every answer a file system gives without a usable database.
void ExpectNeutralAnswers(LFileSystem& fileSystem, const TFileDesc& existingFile) {
  EXPECT_FALSE(fileSystem.IsOpen());
  EXPECT_EQ(fileSystem.GetCurrentDatabase(), nullptr);
  EXPECT_EQ(fileSystem.GetCurrentConnection(), nullptr);
  EXPECT_EQ(fileSystem.GetSchemaVersion(), -1);
  EXPECT_FALSE(fileSystem.IsRescanNeeded());
  EXPECT_EQ(fileSystem.GetFileId(existingFile), 0);
  const TAttrFileDesc byId = fileSystem.GetFileById(1);
  EXPECT_FALSE(byId.Folder().IsValid());
  EXPECT_TRUE(byId.GetName().IsEmpty());
  EXPECT_EQ(byId.time, 0);
  EXPECT_EQ(byId.size, -1);
  EXPECT_EQ(byId.fileType, 0);
  EXPECT_EQ(byId.hidden, 0);
  EXPECT_EQ(fileSystem.GetParentId(1), 0);
  EXPECT_TRUE(fileSystem.GetChildren(1, TString("abc"), {}, KAllFileTypes).empty());
  EXPECT_TRUE(fileSystem.GetChildrenExceptEmptyFolders(1, TString(), {}, KAllFileTypes).empty());
  EXPECT_TRUE(fileSystem.GetPackChildren(TString("abc"), {}, KAllFileTypes).empty());
  EXPECT_FALSE(fileSystem.SelfOrAncestorMatchesSearch(0, 1, TString("abc")));
  EXPECT_TRUE(fileSystem.GetPlaceAncestors(1).empty());
  EXPECT_FALSE(fileSystem.IsBelowLibraryRoots(1));
  EXPECT_FALSE(fileSystem.HasOptimizerStats());
  EXPECT_NO_THROW(fileSystem.AnalyzeDatabase());
  EXPECT_NO_THROW(fileSystem.RegenerateOptimizerStats());
  EXPECT_FALSE(fileSystem.HasOptimizerStats());
  int32_t number = 7;
  EXPECT_FALSE(fileSystem.GetMetadataInt(existingFile, KMetadataAuthor, number));
  EXPECT_EQ(number, 7);
  TString text("kept");
  EXPECT_FALSE(fileSystem.GetMetadataString(existingFile, KMetadataAuthor, text));
  EXPECT_EQ(text, TString("kept"));
  TPtr<TMetadataRec> record;
  int32_t id = 5;
  fileSystem.GetFileInfo(existingFile, &record, nullptr, &id);
  EXPECT_FALSE(record);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(fileSystem.GetStatsTrigger(), nullptr);
  EXPECT_NO_THROW(fileSystem.Shutdown());
}

TEST_F(FileSystemTest, WithoutAUsableDatabaseEveryAnswerIsNeutral) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool throws;
    bool corrupt;
  } cases[] = {
      {"no database", [] {}, false, false},
      {"a missing file", [] {}, true, false},
      {"random bytes",
       [this] {
         std::mt19937 random(35);
         std::string bytes(8192, '\0');
         for (char& byte : bytes)
           byte = static_cast<char>(random());
         std::ofstream(DatabasePath(), std::ios::binary) << bytes;
       },
       true, true},
      {"a truncated copy",
       [this] {
         MakeDatabase();
         const std::string path = DatabasePath();
         ASSERT_EQ(CommandOutput("truncate -s 5000 '" + path + "' 2>&1"), "");
       },
       true, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    testCase.prepare();
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    if (testCase.throws) {
      EXPECT_THROW(fileSystem->Open(DatabaseFile(), false, true, 100, 10), TException);
    }
    EXPECT_EQ(fileSystem->IsDatabaseCorrupt(), testCase.corrupt);
    ExpectNeutralAnswers(*fileSystem, WriteFile("b.wav"));
  }
}

// A library that cannot be used as it is stored is rebuilt empty, but never lost: its files are
// kept beside the new one under a name with the date, and the caller learns that it must rescan
// (and, for a file that would not open, that it was damaged).
TEST_F(FileSystemTest, AnUnusableLibraryIsKeptAsideAndRebuiltForARescan) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool damaged;
  } cases[] = {
      {"a text file",
       [this] { WriteFile(GetFileDatabaseFileName().ToUtf8StdString().c_str(), 3000); }, true},
      {"a truncated copy",
       [this] {
         MakeDatabase();
         ASSERT_EQ(CommandOutput("truncate -s 5000 '" + DatabasePath() + "' 2>&1"), "");
       },
       true},
      {"a current stamp with a missing table",
       [this] {
         MakeDatabase();
         ASSERT_EQ(Cli(DatabasePath(), "DROP TABLE vfolders;"), "");
       },
       false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    testCase.prepare();
    const std::string stored = ReadFile(DatabasePath());
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsOpen());
    EXPECT_EQ(fileSystem->IsDatabaseCorrupt(), testCase.damaged);
    EXPECT_TRUE(fileSystem->IsRescanNeeded());
    fileSystem = nullptr;
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM vfolders"), "0");
    const std::string kept =
        CommandOutput("ls '" + DatabasePath() + "'.* | grep -v -e '-wal$' -e '-shm$'");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(ReadFile(kept.substr(0, kept.find('\n'))), stored);
    EXPECT_FALSE(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()));
  }
}

// Damage met after the open leaves the marker: an open without the create flag refuses the marked
// file, and the next open with it keeps the file aside as it was and rebuilds for a rescan. Errors
// that a damaged page can cause besides "corrupt" (here a value too big) mark the file only when
// the integrity check finds damage.
TEST_F(FileSystemTest, DamageMetByAQueryIsKeptAsideAtTheNextOpenAndRebuiltForARescan) {
  const struct {
    const char* name;
    bool damaged;
    const char* query;
  } cases[] = {
      {"a scan of a damaged page", true, "SELECT sum(file_size) FROM files"},
      {"a value too big on a damaged file", true, "SELECT zeroblob(2000000000)"},
      {"a value too big on a sound file", false, "SELECT zeroblob(2000000000)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    MakeDatabaseOfManyFiles();
    if (testCase.damaged) {
      ASSERT_GT(DamagePageOf(DatabasePath(), "files"), 1);
    }
    const std::string stored = ReadFile(DatabasePath());
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), false, true, 100, 10);
    ASSERT_TRUE(fileSystem->IsOpen());
    {
      TFinalizingDbStatement query(*fileSystem->GetCurrentConnection(), testCase.query);
      EXPECT_THROW(query->Step(), IDatabase::TDatabaseException);
    }
    EXPECT_EQ(fileSystem->IsOpen(), !testCase.damaged);
    EXPECT_EQ(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()), testCase.damaged);
    fileSystem = new LFileSystem;
    if (testCase.damaged) {
      EXPECT_THROW(fileSystem->Open(DatabaseFile(), false, true, 100, 10), TException);
      EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
    }
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsOpen());
    EXPECT_EQ(fileSystem->IsDatabaseCorrupt(), testCase.damaged);
    EXPECT_EQ(fileSystem->IsRescanNeeded(), testCase.damaged);
    fileSystem = nullptr;
    EXPECT_FALSE(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()));
    const std::string kept =
        CommandOutput("ls '" + DatabasePath() + "'.* 2>/dev/null | grep -v -e '-wal$' -e '-shm$'");
    if (!testCase.damaged) {
      EXPECT_EQ(kept, "");
      EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM files WHERE name LIKE \"sample-%\""),
                "300");
      continue;
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(ReadFile(kept.substr(0, kept.find('\n'))), stored);
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM files"), "0");
  }
}

// The kept-aside copies of the library beside it, as "name: contents" lines in name order.
std::vector<std::string> KeptAside(const std::string& databasePath) {
  std::vector<std::string> kept;
  const std::string names =
      CommandOutput("ls '" + databasePath + "'.* 2>/dev/null | grep -v -e '-wal$' -e '-shm$'");
  for (size_t start = 0; start < names.size();) {
    const size_t end = names.find('\n', start);
    kept.push_back(ReadFile(names.substr(start, end - start)));
    start = end == std::string::npos ? names.size() : end + 1;
  }
  return kept;
}

// A damaged page that nothing of the open reads is found before the create flag's open writes:
// the stored file is kept aside exactly as it was and the library rebuilt for a rescan; the copies
// of libraries found damaged at start after start stay only for the newest three.
TEST_F(FileSystemTest, TheCreateFlagsOpenKeepsADamagedLibraryAsideAndOnlyTheNewestThree) {
  std::vector<std::string> damaged;
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    MakeDatabaseOfManyFiles();
    ASSERT_GT(DamagePageOf(DatabasePath(), "files"), 1);
    damaged.push_back(ReadFile(DatabasePath()));
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsOpen());
    EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
    EXPECT_TRUE(fileSystem->IsRescanNeeded());
    fileSystem = nullptr;
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM files"), "0");
    EXPECT_FALSE(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()));
    std::vector<std::string> kept = KeptAside(DatabasePath());
    std::vector<std::string> newest(damaged.end() - std::min<size_t>(damaged.size(), 3),
                                    damaged.end());
    std::sort(kept.begin(), kept.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_TRUE(kept == newest) << kept.size() << " kept";
  }
}

// The library's entries with their kinds and the library's digest, for comparing the folder
// before and after an open that must change nothing.
std::string LibraryState(const std::string& folder) {
  return CommandOutput("cd '" + folder + "' && stat -c '%n %F' files.db* && " +
                       "if [ -f files.db ]; then md5sum < files.db; fi");
}

// An intact library that the open cannot read, or whose companion is not a regular file (SQLite
// meets an input/output error on it), is no damaged one: with the create flag it stays as it is,
// nothing is kept aside or marked, and the open fails at once with the reason. A FIFO in the
// library's own place is refused at once too, by the check before the open as well.
TEST_F(FileSystemTest, ALibraryThatCannotBeReadIsLeftInPlaceAndTheOpenFailsAtOnce) {
  const struct {
    const char* name;
    const char* fifo; // the entry made a FIFO, or null
    const char* reason;
  } cases[] = {
      {"a FIFO named like the library", "files.db", "is not a regular file"},
      {"a FIFO at the shared-memory companion", "files.db-shm", "is not a regular file"},
      {"a FIFO at the log", "files.db-wal", "is not a regular file"},
      {"unreadable, of another owner", nullptr, "Permission denied"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    MakeDatabase();
    if (testCase.fifo != nullptr) {
      std::remove(PathOf(testCase.fifo).c_str());
      ASSERT_EQ(mkfifo(PathOf(testCase.fifo).c_str(), 0600), 0);
    } else {
      ASSERT_EQ(chmod(DatabasePath().c_str(), 0), 0);
    }
    const std::string before = LibraryState(mTemp.Path());
    const auto open = [&] {
      TPtr<LFileSystem> fileSystem = new LFileSystem;
      try {
        fileSystem->Open(DatabaseFile(), true, true, 100, 10);
        return 1;
      } catch (const TException& exception) {
        const bool explained = exception.GetMessage().ContainsString(TString(testCase.reason));
        return explained && !fileSystem->IsOpen() && !fileSystem->IsDatabaseCorrupt() ? 0 : 2;
      }
    };
    // Root reads whatever the modes say: the unreadable library is opened by another user.
    const bool asAnotherUser = testCase.fifo == nullptr && geteuid() == 0;
    if (asAnotherUser) {
      ASSERT_EQ(chmod(mTemp.Path().c_str(), 0777), 0);
    }
    EXPECT_EQ(asAnotherUser ? RunAsNobody(open) : open(), 0);
    EXPECT_EQ(LibraryState(mTemp.Path()), before);
    EXPECT_FALSE(Folder().EntryExists(GetCorruptedDatabaseIndicatorName()));
    ASSERT_EQ(chmod(mTemp.Path().c_str(), 0700), 0);
    if (testCase.fifo == nullptr) {
      ASSERT_EQ(chmod(DatabasePath().c_str(), 0600), 0);
    }
    if (std::string(testCase.fifo == nullptr ? "" : testCase.fifo) != "files.db")
      std::remove(PathOf(testCase.fifo == nullptr ? "" : testCase.fifo).c_str());
  }
}

// Takes a row of the table out of its first index in the closed library (listed under another row
// id, or under its old value of `column` when one is named); the index's name.
std::string UnindexRow(const std::string& path, const char* table, const char* column = nullptr) {
  return CommandOutput("/usr/bin/python3.11 '" KESTRIX_SOURCE_DIR
                       "/tests/library/fixtures/unindex_row.py' '" +
                       path + "' " + table + " " + (column != nullptr ? column : "") + " 2>&1");
}

// A table row that no longer matches its index passes SQLite's quick check, and a write that looks
// the row up through that index finds nothing and goes on as if it were not there (a value or a
// file stored twice, a file's old metadata left beside its new). Whatever table holds it, and
// whether the index lists it under another row id or under other values (as many entries as rows
// either way), such a library is kept aside as it was before anything is written into it, and
// rebuilt for a rescan.
TEST_F(FileSystemTest, ALibraryWithARowMissingFromAnIndexIsKeptAsideAsItWas) {
  const struct {
    const char* name;
    const char* table;
    int32_t version;    // 0: the current version, made by this program
    const char* column; // the column whose value the index keeps, or null: the row id
  } cases[] = {
      {"the counters", "counter", 0, nullptr},
      {"the metadata keys", "metadata_keys", 0, nullptr},
      {"the metadata values", "metadata_values", 0, nullptr},
      {"a metadata value under its old text", "metadata_values", 0, "value"},
      {"a file's metadata", "metadata", 0, nullptr},
      {"a file's metadata under its old key", "metadata", 0, "key_id"},
      {"the files", "files", 0, nullptr},
      {"the files of a library to upgrade", "files", 24, nullptr},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    if (testCase.version == 0) {
      MakeDatabaseOfManyFiles();
      MakeDatabase();
    } else {
      MakeFixture(DatabasePath(), testCase.version);
    }
    const std::string index = UnindexRow(DatabasePath(), testCase.table, testCase.column);
    ASSERT_EQ(Cli(DatabasePath(), "PRAGMA quick_check;"), "ok") << index;
    ASSERT_NE(Cli(DatabasePath(), "PRAGMA integrity_check;").find("missing from index " + index),
              std::string::npos);
    const std::string stored = ReadFile(DatabasePath());
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
    EXPECT_TRUE(fileSystem->IsRescanNeeded());
    fileSystem = nullptr;
    const std::vector<std::string> kept = KeptAside(DatabasePath());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], stored);
    EXPECT_EQ(Cli(DatabasePath(), "PRAGMA integrity_check;"), "ok");
  }
}

// Stores the same 40 files into the library, each with one of seven authors, the way a rescan
// stores them again.
void StoreFilesWithAuthors(LFileSystem& fileSystem, const std::string& folder) {
  const TDirectory directory(TString::FromUtf8StdString(folder + "/"));
  for (int index = 0; index < 40; ++index) {
    const std::string name = "take-" + std::to_string(index) + ".wav";
    std::ofstream(folder + "/" + name) << "x";
    TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
    record->AppendTextValue(KMetadataAuthor,
                            TString::FromUtf8StdString("author-" + std::to_string(index % 7)));
    fileSystem.GetCurrentDatabase()->InsertOrUpdateFile(
        TFileDesc(directory, TString::FromUtf8StdString(name)), record.Get());
  }
}

// A library whose metadata values' index lost a value is kept aside at the create flag's open, so
// that storing the same files again, as the rescan does, adds each file and each value once: no
// value looked up through the damaged index and stored a second time.
TEST_F(FileSystemTest, StoringTheSameFilesIntoALibraryWithADamagedIndexAddsNoDuplicates) {
  for (const char* column : {static_cast<const char*>(nullptr), "value"}) {
    SCOPED_TRACE(column != nullptr ? column : "rowid");
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    {
      TPtr<LFileSystem> fileSystem = new LFileSystem;
      fileSystem->Open(DatabaseFile(), true, true, 100, 10);
      StoreFilesWithAuthors(*fileSystem, mTemp.Path());
    }
    ASSERT_EQ(UnindexRow(DatabasePath(), "metadata_values", column), "metadata_values_value");
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_TRUE(fileSystem->IsDatabaseCorrupt());
    StoreFilesWithAuthors(*fileSystem, mTemp.Path());
    fileSystem = nullptr;
    // The files "take-*" and the values "author-*" (the command line takes no quotes).
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM files WHERE name GLOB "
                                  "char(116, 97, 107, 101, 45, 42)"),
              "40");
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*), count(DISTINCT value) FROM metadata_values "
                                  "WHERE value GLOB char(97, 117, 116, 104, 111, 114, 45, 42)"),
              "7|7");
    EXPECT_EQ(Cli(DatabasePath(), "PRAGMA integrity_check;"), "ok");
  }
}

// The ways a page of an index can be damaged: its entries swapped (the same entries in the wrong
// order), one dropped, one listed twice in place of another, or a byte of one entry's key altered.
enum class EIndexDamage { KSwapped, KDropped, KDuplicated, KKeyAltered };
constexpr int KIndexDamageKinds = 4;

// A page of an index b-tree in a closed SQLite file.
struct TIndexPage {
  std::string index;
  int64_t number = 0;
};

// One SQLite answer per row, the columns joined by '|'.
std::vector<std::string> SqliteRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const auto* const text = sqlite3_column_text(statement, column);
        row += (column > 0 ? "|" : "") + std::string(text != nullptr ? (const char*)text : "");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The pages of every index of the library that hold at least two entries, leaves and inner pages.
std::vector<TIndexPage> IndexPagesOf(const std::string& path) {
  std::vector<TIndexPage> pages;
  for (const std::string& row : SqliteRows(
           path, "SELECT s.name, s.pageno FROM dbstat AS s JOIN sqlite_schema AS m "
                 "ON m.name = s.name WHERE m.type = 'index' AND s.ncell >= 2 ORDER BY 1, 2")) {
    const size_t bar = row.find('|');
    pages.push_back({row.substr(0, bar), std::stoll(row.substr(bar + 1))});
  }
  return pages;
}

// Damages the page of the closed file in the given way, at cells chosen by `random`.
void DamageIndexPage(const std::string& path, int64_t page, EIndexDamage damage,
                     std::mt19937& random) {
  const auto pageSize = std::stoll(SqliteRows(path, "PRAGMA page_size").at(0));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(static_cast<size_t>(pageSize), '\0');
  file.seekg((page - 1) * pageSize);
  file.read(bytes.data(), pageSize);
  auto* const data = reinterpret_cast<unsigned char*>(bytes.data());
  const int cells = data[3] << 8 | data[4];
  const int pointers = data[0] == 0x02 ? 12 : 8; // an inner page's header has its right child
  const auto pointerAt = [&](int cell) { return data + pointers + 2 * cell; };
  const int first = static_cast<int>(random() % static_cast<unsigned>(cells));
  const int second = (first + 1 + static_cast<int>(random() % (cells - 1))) % cells;
  switch (damage) {
  case EIndexDamage::KSwapped:
    std::swap_ranges(pointerAt(first), pointerAt(first) + 2, pointerAt(second));
    break;
  case EIndexDamage::KDropped:
    std::memmove(pointerAt(first), pointerAt(first) + 2,
                 static_cast<size_t>(2 * (cells - first - 1)));
    data[3] = static_cast<unsigned char>((cells - 1) >> 8);
    data[4] = static_cast<unsigned char>(cells - 1);
    break;
  case EIndexDamage::KDuplicated:
    std::copy(pointerAt(first), pointerAt(first) + 2, pointerAt(second));
    break;
  case EIndexDamage::KKeyAltered: {
    // A byte of the key's values, past the cell's size (and an inner cell's child number) and
    // the record's header: the values stay readable, one of them another value.
    const int cell = pointerAt(first)[0] << 8 | pointerAt(first)[1];
    const int header = data[cell + (pointers == 12 ? 5 : 1)];
    const int value = cell + (pointers == 12 ? 5 : 1) + header;
    const auto at = std::min<int64_t>(value + static_cast<int>(random() % 4), pageSize - 1);
    data[at] ^= static_cast<unsigned char>(1 + random() % 255);
    break;
  }
  }
  file.seekp((page - 1) * pageSize);
  file.write(bytes.data(), pageSize);
}

// A library holding 300 files and 40 with authors, written for the first time.
void StoreLibraryContents(LFileSystem& fileSystem, const std::string& folder) {
  StoreManyFiles(*fileSystem.GetCurrentDatabase(), folder);
  StoreFilesWithAuthors(fileSystem, folder);
}

// Damages index pages every way a page can be damaged, then opens the library with the create
// flag. Whatever SQLite's integrity check reports of the damaged file, the open has kept aside,
// byte for byte, before anything was written, and the rebuilt library is sound; a library it
// reports sound stays in use, and storing the same files again, as a rescan does, leaves it sound
// with each file once. KESTRIX_INDEX_DAMAGE_RUNS sets how many damaged libraries are tried (the
// short run takes each kind of damage to a page of the parent-and-name index first, then to
// pages of any index; each run's seed is its number).
TEST_F(FileSystemTest, EveryIndexDamageTheIntegrityCheckSeesIsKeptAsideBeforeAStore) {
  const char* const runsText = std::getenv("KESTRIX_INDEX_DAMAGE_RUNS");
  const int runs = runsText != nullptr ? std::atoi(runsText) : 8;
  {
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    StoreLibraryContents(*fileSystem, mTemp.Path());
  }
  const std::string pristine = ReadFile(DatabasePath());
  const std::string stored = Cli(DatabasePath(), "SELECT count(*) FROM files;");
  const std::vector<TIndexPage> pages = IndexPagesOf(DatabasePath());
  std::vector<TIndexPage> ofParentAndName;
  std::copy_if(pages.begin(), pages.end(), std::back_inserter(ofParentAndName),
               [](const TIndexPage& page) { return page.index == "files_parent_name_id"; });
  ASSERT_GE(ofParentAndName.size(), 2u);
  int keptAside = 0;
  for (int run = 0; run < runs; ++run) {
    std::mt19937 random(static_cast<uint32_t>(run));
    const auto damage = static_cast<EIndexDamage>(run % KIndexDamageKinds);
    const std::vector<TIndexPage>& from = run < KIndexDamageKinds ? ofParentAndName : pages;
    const TIndexPage& page = from[random() % from.size()];
    SCOPED_TRACE("run " + std::to_string(run) + ": damage " + std::to_string(run % 4) +
                 " on page " + std::to_string(page.number) + " of " + page.index);
    CommandOutput("rm -f '" + DatabasePath() + "'*");
    std::ofstream(DatabasePath(), std::ios::binary) << pristine;
    DamageIndexPage(DatabasePath(), page.number, damage, random);
    const std::string damaged = ReadFile(DatabasePath());
    const bool sound =
        SqliteRows(DatabasePath(), "PRAGMA integrity_check") == std::vector<std::string>{"ok"};
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(DatabaseFile(), true, true, 100, 10);
    EXPECT_EQ(fileSystem->IsDatabaseCorrupt(), !sound);
    // A library rebuilt anew holds nothing a store could meet; one kept is stored into.
    if (sound)
      StoreLibraryContents(*fileSystem, mTemp.Path());
    fileSystem = nullptr;
    const std::vector<std::string> kept = KeptAside(DatabasePath());
    EXPECT_EQ(Cli(DatabasePath(), "PRAGMA integrity_check;"), "ok");
    if (!sound) {
      ++keptAside;
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept[0] == damaged);
      continue;
    }
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM files;"), stored);
    EXPECT_EQ(Cli(DatabasePath(), "SELECT count(*) FROM (SELECT DISTINCT parent_id, name FROM "
                                  "files);"),
              stored);
  }
  EXPECT_GT(keptAside, runs / 2);
}

TEST_F(FileSystemTest, TheCreateFlagLeavesNoTriggerAnOpenWithoutItWatchesTheChanges) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), true, true, 0, 10);
  EXPECT_TRUE(fileSystem->IsOpen());
  EXPECT_FALSE(fileSystem->IsDatabaseCorrupt());
  EXPECT_EQ(fileSystem->GetSchemaVersion(), 26);
  EXPECT_EQ(fileSystem->GetStatsTrigger(), nullptr);
  fileSystem->NotifyChanged(1, TFileDesc(), false);
  EXPECT_TRUE(Optimizations().empty());
  fileSystem->Shutdown();
  EXPECT_TRUE(fileSystem->IsOpen());

  fileSystem->Open(DatabaseFile(), false, true, 0, 10);
  ASSERT_NE(fileSystem->GetStatsTrigger(), nullptr);
  fileSystem->NotifyChanged(1, TFileDesc(), false);
  EXPECT_EQ(Optimizations().size(), 1u);
}

TEST_F(FileSystemTest, EveryOpenUpgradesItsOwnFile) {
  const std::string second = mTemp / "second.db";
  MakeFixture(DatabasePath(), 22);
  MakeFixture(second, 22);
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), true, true, 100, 10);
  EXPECT_FALSE(fileSystem->IsRescanNeeded());
  fileSystem->Open(TFileDesc(Folder(), TString("second.db")), true, true, 100, 10);
  EXPECT_EQ(fileSystem->GetSchemaVersion(), 26);
  EXPECT_FALSE(fileSystem->IsRescanNeeded());
  fileSystem = nullptr;
  // Upgraded in place: the rows of the old file are still there.
  for (const std::string& path : {DatabasePath(), second}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Cli(path, "SELECT version FROM version"), "26");
    EXPECT_NE(Cli(path, "SELECT count(*) FROM files"), "0");
    EXPECT_EQ(Cli(path, "PRAGMA integrity_check"), "ok");
  }
}

TEST_F(FileSystemTest, TheTriggerChecksAfterMoreChangesThanItsValue) {
  MakeDatabase();
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), false, true, 100, 10);
  for (int change = 0; change < 100; ++change)
    fileSystem->NotifyMetadataChanged(1, TMetadataReadResult());
  EXPECT_TRUE(Optimizations().empty());
  fileSystem->NotifyRemoved(1, TString("/a"), false, true);
  EXPECT_EQ(Optimizations(),
            (std::vector<std::string>{"Checking whether we should optimize the database. "
                                      "Trigger value: 100, Stale factor: 0.1"}));
  EXPECT_EQ(fileSystem->GetStatsTrigger()->GetChangeCount(), 0);
}

TEST_F(FileSystemTest, TheChangeCountStopsAtTheLargestNumber) {
  TPtr<TFileDatabase> db = OpenInMemory();
  TPtr<TLFileSystemDbStatsTrigger> trigger =
      new TLFileSystemDbStatsTrigger(db.Get(), INT_MAX, 0.1f);
  trigger->CountChanges(INT_MAX - 1);
  trigger->CountChanges(5);
  EXPECT_EQ(trigger->GetChangeCount(), INT_MAX);
  trigger->CountChanges(1);
  EXPECT_EQ(trigger->GetChangeCount(), INT_MAX);
  EXPECT_TRUE(Optimizations().empty());
}

TEST_F(FileSystemTest, AFailingAnalyzeIsLoggedAndTheEventGoesOn) {
  MakeDatabase();
  // A file system on a database that waits only briefly for a lock, with a trigger checking
  // every change.
  TPtr<TFileDatabase> db = new TFileDatabase(false, true);
  db->SetBusyTimeout(50);
  db->Open(DatabaseFile());
  TPtr<LFileSystem> fileSystem = new LFileSystem(db.Get());
  fileSystem->RegenerateOptimizerStats();
  fileSystem->AnalyzeDatabase();
  ASSERT_TRUE(fileSystem->HasOptimizerStats());
  for (const char* name : {"b.wav", "c.wav", "d.wav", "e.wav"})
    db->InsertOrUpdateFile(WriteFile(name));
  TPtr<TLFileSystemDbStatsTrigger> trigger = new TLFileSystemDbStatsTrigger(db.Get(), 0, 0.1f);
  fileSystem->AddObserver(trigger->GetObserver());
  TPtr<TRecordingObserver> later = new TRecordingObserver;
  fileSystem->AddObserver(later.Get());

  // Another connection holds the write lock while the change is announced.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NO_THROW(fileSystem->NotifyChanged(7, TFileDesc(), true));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(later->events, (std::vector<std::string>{"added 7 rename"}));
  const std::vector<std::string> lines = Optimizations();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Optimizing the database.");
  EXPECT_NE(lines[2].find("lock"), std::string::npos) << lines[2];
}

TEST_F(FileSystemTest, ShutdownStopsTheTriggerAndLeavesTheStatisticsInTheFile) {
  MakeDatabase();
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), false, true, 0, 10);
  fileSystem->Shutdown();
  EXPECT_EQ(fileSystem->GetStatsTrigger(), nullptr);
  fileSystem->NotifyChanged(1, TFileDesc(), false);
  EXPECT_TRUE(Optimizations().empty());
  EXPECT_TRUE(fileSystem->IsOpen());
  EXPECT_NE(Cli(DatabasePath(), "SELECT count(*) FROM sqlite_stat1"), "0");
}

TEST_F(FileSystemTest, FileInfoComesFromTheDatabaseOrElseFromTheDisk) {
  MakeDatabase();
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), false, true, 100, 10);
  TPtr<TMetadataRec> untouched = TMetadataRec::SNewMetadataRec();

  // Known: the stored row, its id and its metadata.
  TPtr<TMetadataRec> record = untouched;
  TAttrFileDesc attributes;
  int32_t id = 0;
  fileSystem->GetFileInfo(File("a.wav"), &record, &attributes, &id);
  EXPECT_NE(id, 0);
  EXPECT_EQ(id, fileSystem->GetFileId(File("a.wav")));
  EXPECT_NE(record.Get(), untouched.Get());
  EXPECT_EQ(attributes.GetName(), TString("a.wav"));
  int32_t author = 0;
  EXPECT_TRUE(fileSystem->GetMetadataInt(File("a.wav"), KMetadataAuthor, author));
  EXPECT_EQ(author, 1999);

  // Unknown to the database: the disk's size and type, no id, the record as it was.
  record = untouched;
  const TFileDesc unknown = WriteFile("new.wav", 1234);
  fileSystem->GetFileInfo(unknown, &record, &attributes, &id);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(record.Get(), untouched.Get());
  EXPECT_EQ(attributes.GetFullPath(), unknown.GetFullPath());
  EXPECT_EQ(attributes.size, 1234);
  EXPECT_EQ(attributes.fileType, unknown.GetFileType());
  EXPECT_NE(attributes.time, 0);

  // Missing: empty outputs.
  fileSystem->GetFileInfo(File("missing.wav"), &record, &attributes, &id);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(record.Get(), untouched.Get());
  EXPECT_FALSE(attributes.Folder().IsValid());
  EXPECT_EQ(attributes.size, -1);
}

TEST_F(FileSystemTest, MetadataReadsTakeTheFirstValueAsTheTypeAsked) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), true, true, 100, 10);
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  record->AppendTextValue(KMetadataAuthor, TString("Someone"));
  record->AppendIntValue(KMetadataSize, 42);
  fileSystem->GetCurrentDatabase()->InsertOrUpdateFile(WriteFile("a.wav"), record.Get());

  int32_t number = 7;
  EXPECT_TRUE(fileSystem->GetMetadataInt(File("a.wav"), KMetadataAuthor, number));
  EXPECT_EQ(number, 0);
  EXPECT_TRUE(fileSystem->GetMetadataInt(File("a.wav"), KMetadataSize, number));
  EXPECT_EQ(number, 42);
  number = 7;
  EXPECT_FALSE(fileSystem->GetMetadataInt(File("a.wav"), KMetadataGenre, number));
  EXPECT_EQ(number, 7);
  TString text;
  EXPECT_TRUE(fileSystem->GetMetadataString(File("a.wav"), KMetadataAuthor, text));
  EXPECT_EQ(text, TString("Someone"));
  EXPECT_TRUE(fileSystem->GetMetadataString(File("a.wav"), KMetadataSize, text));
  EXPECT_EQ(text, TString("42"));
}

TEST_F(FileSystemTest, PathsOutsideEveryFolderHaveNoIdAndAskNothing) {
  TPtr<TFileDatabase> db = new TFileDatabase(true, true);
  db->SetTraceSql(true);
  db->Open(DatabaseFile());
  TPtr<LFileSystem> fileSystem = new LFileSystem(db.Get());
  auto* const connection = static_cast<TDatabase*>(fileSystem->GetCurrentConnection());
  mLog.Clear();
  TDirectory desktop;
  desktop.SetToDesktopRoot();
  EXPECT_EQ(fileSystem->GetFileId(TFileDesc(desktop, TString())), 0);
  EXPECT_EQ(fileSystem->GetFileId(TFileDesc(desktop, TString("a.wav"))), 0);
  EXPECT_EQ(fileSystem->GetFileId(TFileDesc()), 0);
  EXPECT_TRUE(Traced(*connection).empty());
  EXPECT_EQ(fileSystem->GetFileId(File("a.wav")), 0);
  EXPECT_FALSE(Traced(*connection).empty());
}

TEST_F(FileSystemTest, AChangeWithoutAnIdIsAnnouncedWithTheStoredOne) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->Open(DatabaseFile(), true, true, 100, 10);
  const int32_t id = fileSystem->GetCurrentDatabase()->InsertOrUpdateFile(WriteFile("a.wav"));
  TPtr<TRecordingObserver> observer = new TRecordingObserver;
  fileSystem->AddObserver(observer.Get());
  fileSystem->NotifyChanged(0, File("a.wav"), false);
  fileSystem->NotifyChanged(-1, File("unknown.wav"), true);
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{"added " + std::to_string(id), "added 0 rename"}));
}

TEST_F(FileSystemTest, ASharingFileSystemAnswersFromTheSameDatabase) {
  MakeDatabase();
  TPtr<LFileSystem> first = new LFileSystem;
  first->Open(DatabaseFile(), true, true, 100, 10);
  TPtr<LFileSystem> second = LFileSystem::SNewSharingDatabase(*first);
  EXPECT_EQ(second->GetCurrentDatabase(), first->GetCurrentDatabase());
  EXPECT_EQ(second->GetFileId(File("a.wav")), first->GetFileId(File("a.wav")));
  first = nullptr;
  EXPECT_TRUE(second->IsOpen());
}

class TQueueingRegister final : public TForgetable, public IAsyncFileRegister {
public:
  void ScheduleMetadataRefresh(const TFileDesc&) override {}
  void RegisterFile(const TFileDesc&, const TMetadataReadResult&) override {}
};

TEST(LFileSystem, TheRegistriesItHoldsAndHandsOut) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  const TInterfaceRef<ILibrarySliceRegistry> noop = fileSystem->GetLibrarySliceRegistry();
  ASSERT_TRUE(noop);
  EXPECT_FALSE(noop->SliceReference1() || noop->SliceReference2() || noop->SliceReference3());
  EXPECT_FALSE(noop->SliceQuery1() || noop->SliceQuery2() || noop->SliceQuery3() ||
               noop->SliceQuery4() || noop->SliceQuery5());
  EXPECT_FALSE(noop->SliceFolder1().IsValid() || noop->SliceFolder2().IsValid());
  fileSystem->SetLibrarySliceRegistry({});
  EXPECT_FALSE(fileSystem->GetLibrarySliceRegistry());

  // The asynchronous register is held weakly: the file system stops using it when it goes.
  EXPECT_EQ(fileSystem->GetAsyncFileRegister(), nullptr);
  TPtr<TQueueingRegister> queue = new TQueueingRegister;
  fileSystem->SetAsyncFileRegister(TInterfaceRef<IAsyncFileRegister>(queue.Get()));
  EXPECT_EQ(queue->ReferenceCount(), 1);
  EXPECT_EQ(fileSystem->GetAsyncFileRegister(), queue.Get());
  queue = nullptr;
  EXPECT_EQ(fileSystem->GetAsyncFileRegister(), nullptr);
}

using FileSystemQueries = LabelLibraryTest;

TEST_F(FileSystemQueries, TheFolderQueriesAnswerAsTheMatchComponent) {
  TPtr<LFileSystem> fileSystem = new LFileSystem(db.Get());
  TMatchFilesDbComponent& match = db->GetMatchFilesComponent();
  const int32_t kick = library.Id("Core Library/Drums/Kits/Deep Kick.wav");
  const int32_t drums = fileSystem->GetParentId(fileSystem->GetParentId(kick));
  const TDeviceTypeFilter wavOnly(2, TString(), KAllFileTypes);
  for (const char* pattern : {"", "kick"}) {
    SCOPED_TRACE(pattern);
    const TString search(pattern);
    EXPECT_EQ(SortedNames(fileSystem->GetChildren(drums, search, {}, KAllFileTypes)),
              SortedNames(match.GetChildren(drums, search, {}, KAllFileTypes)));
    EXPECT_EQ(
        SortedNames(fileSystem->GetChildrenExceptEmptyFolders(drums, search, {}, KAllFileTypes)),
        SortedNames(match.GetChildrenExceptEmptyFolders(drums, search, {}, KAllFileTypes)));
    EXPECT_EQ(fileSystem->GetPackChildren(search, wavOnly, KAllFileTypes),
              match.GetPackChildren(search, wavOnly, KAllFileTypes));
  }
  EXPECT_FALSE(fileSystem->GetChildren(drums, TString(), {}, KAllFileTypes).empty());
  EXPECT_TRUE(fileSystem->SelfOrAncestorMatchesSearch(0, kick, TString("drums")));
  EXPECT_FALSE(fileSystem->SelfOrAncestorMatchesSearch(0, kick, TString("violin")));
}

} // namespace
} // namespace kestrix::test
