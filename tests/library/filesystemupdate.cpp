// The library file system's update, rescan and visibility interfaces and its items and update
// scopes, on a temporary tree registered as a library place, with a file database on disk read
// back by the sqlite3 program and an observer that records every event.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/exception.h"
#include "database/databaseerror.h"
#include "library/diskoperations.h"
#include "library/filesystem.h"
#include "library/filesystemitem.h"
#include "tests/database/dbtest.h"
#include "tests/environment/folderof.h"
#include "tests/environment/pinnedfile.h"
#include "tests/library/recordingobserver.h"
#include "tests/support/sharedobjects.h"

namespace kestrix {
namespace {

using test::Cli;
using test::FolderOf;
using test::ReadFile;
using test::T;
using test::TRecordingObserver;
using test::WriteFile;

namespace fs = std::filesystem;

// Each test starts with a fresh tree: a.wav with its companion a.wav.ksd in lib/src, and an empty
// lib/dst. SetUp stores a row for the library folder but none for a.wav, so a test that needs an
// id for a file must register it first.
class FileSystemUpdate : public test::DatabaseTest {
protected:
  void SetUp() override {
    fs::create_directories(Lib("src"));
    fs::create_directories(Lib("dst"));
    ASSERT_TRUE(WriteFile(Lib("src/a.wav"), "sound"));
    ASSERT_TRUE(WriteFile(Lib("src/a.wav.ksd"), "analysis"));
    mFileSystem = new LFileSystem;
    mFileSystem->Open(TFileDesc(Folder(), GetFileDatabaseFileName()), true, false, 0, 0);
    TFileDatabase* const db = Db();
    ASSERT_NE(db, nullptr);
    // The library folder needs its row first, because SetLibraryFolders names it by file id. The
    // insert goes straight to the database and not through the file system.
    const int32_t root = db->InsertOrUpdateFile(Entry("", ""));
    db->SetLibraryFolders({{root, 2}});
    // Added last, so that nothing SetUp does is recorded and a test begins with an empty event
    // list.
    mFileSystem->AddObserver(mObserver.Get());
  }
  // The observer is declared after the file system and so is destroyed before it. Taking it off
  // the list here keeps the file system from outliving a registered observer.
  void TearDown() override { mFileSystem->RemoveObserver(mObserver.Get()); }

  std::string Lib(const std::string& relative) const { return mTemp / ("lib/" + relative); }
  // The entry "name" of the library's folder "folder" ("" the library folder itself).
  TFileDesc Entry(const std::string& folder, const std::string& name) const {
    // An empty name gives the folder form: Entry("src", "") is the folder src itself, Entry("src",
    // "a.wav") a file in it.
    return TFileDesc(FolderOf(Lib(folder)), T(name));
  }
  TFileDatabase* Db() const { return mFileSystem->GetCurrentDatabase(); }
  // A path without a row gives 0, which the tests use to show that something is not stored.
  int32_t Id(const TFileDesc& path) const { return Db()->FindFileId(path); }
  // A separate process reads the database, so the text holds only what has been committed to disk.
  std::string Dump() const { return Cli(DatabasePath(), ".dump"); }
  std::string DatabasePath() const { return mTemp / GetFileDatabaseFileName().ToUtf8StdString(); }
  // Stores the path with no metadata and throws away the events recorded so far. A later Take()
  // then shows only the step under test. The id is 0 when the path was refused.
  int32_t Register(const TFileDesc& path) {
    const int32_t fileId = mFileSystem->UpdateFile(path, TMetadataReadResult());
    mObserver->Take();
    return fileId;
  }
  // Builds the text the observer records for a removal. The id is 0 for a path that was deleted
  // without ever having a row, and " folder" follows only for the folder form.
  std::string Removed(int32_t fileId, const TFileDesc& path) const {
    return "removed " + std::to_string(fileId) + " " + path.GetFullPath().ToUtf8StdString() +
           (path.IsFolderForm() ? " folder" : "");
  }
  static std::string Added(int32_t fileId, bool rename = false) {
    return "added " + std::to_string(fileId) + (rename ? " rename" : "");
  }

  // Whether /dev/shm lies on another device than the temporary folder.
  bool ShmIsAnotherVolume() const {
    // Compares device numbers. A rename cannot cross devices, so only with two different ones does
    // a move have to copy and then delete. A missing /dev/shm also answers false, and the tests
    // that ask are then skipped.
    struct stat here {};
    struct stat shm {};
    return stat(mTemp.Path().c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 &&
           here.st_dev != shm.st_dev;
  }

  TPtr<LFileSystem> mFileSystem;
  TPtr<TRecordingObserver> mObserver = new TRecordingObserver;
};

// One file is taken through a move, a rename, a copy, a rename of its folder and the deletions.
// Each step starts from the path the one before returned, so the order of the blocks matters.
TEST_F(FileSystemUpdate, MovesRenamesCopiesAndDeletesKeepDiskDatabaseAndEventsInStep) {
  const TFileDesc source = Entry("src", "a.wav");
  const int32_t id = Register(source);
  ASSERT_GT(id, 0);

  // The target is a folder without a name and the new name is empty, so the file keeps its own:
  // the result is dst/a.wav.
  const TFileDesc moved = mFileSystem->MovePath(source, Entry("dst", ""), TString());
  EXPECT_EQ(moved, Entry("dst", "a.wav"));
  EXPECT_EQ(ReadFile(Lib("dst/a.wav.ksd")), "analysis");
  EXPECT_EQ(Id(source), 0);
  EXPECT_EQ(Id(moved), id);
  // A move is told as a removal of the old path and an addition under the same id, in that order.
  // Whoever holds the id can go on using it.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(id, source), Added(id)}));

  const TFileDesc renamed = mFileSystem->RenamePath(moved, T("b.wav"));
  EXPECT_EQ(renamed, Entry("dst", "b.wav"));
  EXPECT_EQ(ReadFile(Lib("dst/b.wav.ksd")), "analysis");
  EXPECT_EQ(Id(renamed), id);
  // The same pair as for a move, but the addition carries the rename flag, which tells the two
  // apart.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(id, moved), Added(id, true)}));

  const TFileDesc copy =
      mFileSystem->CopyPath(renamed, Entry("src", "c.wav"), TString(), false, true);
  EXPECT_EQ(ReadFile(Lib("src/c.wav.ksd")), "analysis");
  // The source stays where it is, so the copy cannot share its id. It gets a row of its own and a
  // single addition.
  const int32_t copyId = Id(copy);
  EXPECT_GT(copyId, 0);
  EXPECT_NE(copyId, id);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(copyId)}));

  const TFileDesc folder = mFileSystem->RenamePath(Entry("dst", ""), T("moved"));
  // Only the folder was renamed, yet the file inside must be found below the new folder path with
  // its id unchanged.
  EXPECT_EQ(Id(TFileDesc(folder.Folder(), T("b.wav"))), id);
  // The events of the folder rename are not compared here. They are dropped so that they do not
  // turn up in the next comparison.
  mObserver->Take();

  mFileSystem->DeletePath(copy, false, false);
  EXPECT_FALSE(fs::exists(Lib("src/c.wav")));
  EXPECT_FALSE(fs::exists(Lib("src/c.wav.ksd")));
  EXPECT_EQ(Id(copy), 0);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(copyId, copy)}));

  // The id has to be read before the deletion, since the lookup gives 0 afterwards.
  const int32_t folderId = Id(folder);
  mFileSystem->DeletePath(folder, false, false);
  EXPECT_FALSE(fs::exists(Lib("moved")));
  EXPECT_EQ(Id(TFileDesc(folder.Folder(), T("b.wav"))), 0);
  // Deleting a folder is told once, for the folder itself. The b.wav that went with it gets no
  // event of its own.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(folderId, folder)}));
}

TEST_F(FileSystemUpdate, CopiesOfUnscannedFilesAndFoldersAreStoredAndAnnounced) {
  fs::create_directories(Lib("src/sub"));
  ASSERT_TRUE(WriteFile(Lib("src/sub/b.wav"), "sound"));
  const TFileDesc file = Entry("src", "a.wav");
  // The point of the test: the source has no row that could be copied, so the row of the copy has
  // to be made from the file on disk.
  ASSERT_EQ(Id(file), 0);
  const TFileDesc copy = mFileSystem->CopyPath(file, Entry("dst", "a.wav"), TString(), false, true);
  EXPECT_EQ(ReadFile(Lib("dst/a.wav.ksd")), "analysis");
  const int32_t copyId = Id(copy);
  EXPECT_GT(copyId, 0);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(copyId)}));

  // Here the target is the folder dst and the new name comes separately, which gives dst/sub2. The
  // file copy above put the name into the target and left the other one empty.
  const TFileDesc folder =
      mFileSystem->CopyPath(Entry("src/sub", ""), Entry("dst", ""), T("sub2"), true, false);
  EXPECT_EQ(ReadFile(Lib("dst/sub2/b.wav")), "sound");
  const int32_t folderId = Id(folder);
  EXPECT_GT(folderId, 0);
  // The copied folder is announced once; its b.wav is not told separately.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(folderId)}));
}

TEST_F(FileSystemUpdate, AMoveToAnotherVolumeStoresTheNewPath) {
  if (!ShmIsAnotherVolume()) {
    GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  }
  // This folder lies outside the fixture's temporary tree, so the test has to remove it itself at
  // the end. The unique name keeps parallel runs apart.
  const std::string other = "/dev/shm/" + test::UniqueName("update");
  fs::create_directories(other);
  const TFileDesc source = Entry("src", "a.wav");
  const int32_t id = Register(source);
  const TFileDesc target(FolderOf(other), T("b.wav"));
  EXPECT_EQ(mFileSystem->MovePath(source, target, TString()), target);
  EXPECT_EQ(ReadFile(other + "/b.wav.ksd"), "analysis");
  EXPECT_FALSE(fs::exists(Lib("src/a.wav.ksd")));
  // The row follows the file across the device border: same id, new path, although the file on
  // disk is a fresh copy.
  EXPECT_EQ(Id(target), id);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(id, source), Added(id)}));
  fs::remove_all(other);
}

// A folder moved to another volume whose source keeps a file (one that cannot be removed stands
// for one a writer changed while the move ran): the whole copy is stored, the file that stayed is
// stored where it is, and the caller learns that the move is incomplete.
TEST_F(FileSystemUpdate, AMoveThatLeavesAFileInTheSourceStoresBothAndTellsTheCaller) {
  if (!ShmIsAnotherVolume()) {
    GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  }
  ASSERT_TRUE(WriteFile(Lib("src/b.wav"), "written meanwhile"));
  const int32_t folderId = Register(Entry("src", ""));
  const int32_t fileId = Register(Entry("src", "a.wav"));
  Register(Entry("src", "b.wav"));
  // Pinned only after it was written and registered. Where the system offers no way to pin a file
  // the case cannot be made, and the test is skipped.
  if (!test::PinFile(Lib("src/b.wav"), true)) {
    GTEST_SKIP() << "no way to keep a file from being removed here";
  }
  const std::string other = "/dev/shm/" + test::UniqueName("update");
  fs::create_directories(other);
  std::string key;
  std::string message;
  try {
    const TFileDesc moved =
        mFileSystem->MovePath(Entry("src", ""), TFileDesc(FolderOf(other), TString()), TString());
    // Reached only when no exception came. The strings stay empty then and the checks below fail
    // as well.
    ADD_FAILURE() << "an incomplete move answered " << moved.GetFullPath().ToUtf8StdString();
  } catch (const TException& exception) {
    key = exception.GetKey().ToUtf8StdString();
    message = exception.GetMessage().ToUtf8StdString();
  }
  // The pin comes off before the results are checked, so that the temporary tree can be removed
  // again whatever the checks find.
  EXPECT_TRUE(test::PinFile(Lib("src/b.wav"), false));
  EXPECT_EQ(key, "sErrorMoveIncomplete");
  EXPECT_NE(message.find(Lib("src/b.wav")), std::string::npos) << message;
  EXPECT_EQ(ReadFile(other + "/src/a.wav"), "sound");
  EXPECT_EQ(ReadFile(other + "/src/b.wav"), "written meanwhile");
  EXPECT_FALSE(fs::exists(Lib("src/a.wav")));
  EXPECT_EQ(ReadFile(Lib("src/b.wav")), "written meanwhile");
  const TDirectory moved = FolderOf(other + "/src");
  // The folder and a.wav took their ids along to the new place. For b.wav, which now exists twice,
  // both paths must have a row, but which of them kept the old id is left open.
  EXPECT_EQ(Id(TFileDesc(moved, TString())), folderId);
  EXPECT_EQ(Id(TFileDesc(moved, T("a.wav"))), fileId);
  EXPECT_NE(Id(TFileDesc(moved, T("b.wav"))), 0);
  EXPECT_NE(Id(Entry("src", "b.wav")), 0) << "the file that stayed is stored where it is";
  fs::remove_all(other);
}

TEST_F(FileSystemUpdate, AFailingDiskStepLeavesTheDatabaseAndSendsNothing) {
  const TFileDesc source = Entry("src", "a.wav");
  ASSERT_TRUE(WriteFile(Lib("src/b.wav"), "other"));
  ASSERT_TRUE(WriteFile(Lib("dst/a.wav"), "third"));
  fs::create_directories(Lib("src/full/inner"));
  Register(source);
  Register(Entry("src", "b.wav"));
  Register(Entry("src", ""));
  // Taken after the three registrations, so the comparison below covers rows that a half-done step
  // could have changed.
  const std::string before = Dump();
  // If the sqlite3 program gave no output, both dumps would be empty and compare equal. Finding a
  // table definition shows that the first one is real.
  ASSERT_NE(before.find("CREATE TABLE"), std::string::npos);
  // src/b.wav and dst/a.wav exist already. A taken name must be refused by rename, move and copy
  // alike, and the contents read at the end show that nothing was overwritten.
  EXPECT_THROW(mFileSystem->RenamePath(source, T("b.wav")), TException);
  EXPECT_THROW(mFileSystem->MovePath(source, Entry("dst", "a.wav"), TString()), TException);
  EXPECT_THROW(mFileSystem->CopyPath(source, Entry("src", "b.wav"), TString(), false, true),
               TException);
  // A file entry that is a folder with contents cannot be deleted as a file.
  EXPECT_THROW(mFileSystem->DeletePath(Entry("src", "full"), false, false), TException);
  // Renaming to the present name and moving a path onto itself are no errors, though the target
  // exists. They return the path and leave rows and events alone.
  EXPECT_EQ(mFileSystem->RenamePath(source, T("a.wav")), source);
  EXPECT_EQ(mFileSystem->MovePath(source, source, TString()), source);
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(mObserver->events.empty());
  EXPECT_EQ(ReadFile(Lib("src/a.wav")), "sound");
  EXPECT_EQ(ReadFile(Lib("src/a.wav.ksd")), "analysis");
  EXPECT_EQ(ReadFile(Lib("src/b.wav")), "other");
  EXPECT_EQ(ReadFile(Lib("dst/a.wav")), "third");
}

TEST_F(FileSystemUpdate, ReadOnlyFilesAreDeletedIntoTheTrashAndDirectly) {
  // Puts the home folder, and with it the trash, into a temporary place. It must exist before the
  // first deletion and live until the trash has been read.
  const test::TempHome home;
  ASSERT_TRUE(WriteFile(Lib("src/b.wav"), "other"));
  // Leaves the files readable but not writable, the companion included, so that both ways of
  // deleting meet files without write permission.
  for (const char* name : {"a.wav", "a.wav.ksd", "b.wav"}) {
    fs::permissions(Lib("src/") + name, fs::perms::owner_read);
  }
  const int32_t id = Register(Entry("src", "a.wav"));
  mFileSystem->DeletePath(Entry("src", "a.wav"), true, true);
  mFileSystem->DeletePath(Entry("src", "b.wav"), false, true);
  const std::string trash = home.Path() + "/.local/share/Trash/files/";
  EXPECT_EQ(ReadFile(trash + "a.wav"), "sound");
  EXPECT_EQ(ReadFile(trash + "a.wav.ksd"), "analysis");
  EXPECT_TRUE(fs::is_empty(Lib("src")));
  EXPECT_EQ(Id(Entry("src", "a.wav")), 0);
  // b.wav was never registered, so its removal is still announced, but with id 0.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(id, Entry("src", "a.wav")),
                                                         Removed(0, Entry("src", "b.wav"))}));
}

TEST_F(FileSystemUpdate, AddedFilesAreMadeAndStoredAndCompanionsRecycledThroughTheLibrary) {
  // Nothing was written at this path before; the call itself makes the file, seven bytes long, and
  // then stores and announces it.
  const TAttrFileDesc added = mFileSystem->AddFileFromDisk(Entry("dst", "new.wav"), 7);
  EXPECT_EQ(fs::file_size(Lib("dst/new.wav")), 7u);
  const int32_t id = Id(Entry("dst", "new.wav"));
  ASSERT_GT(id, 0);
  EXPECT_EQ(added.size, 7);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(id)}));

  const test::TempHome home;
  // RecycleAnalysisFile is not handed a file system. With this one set for the process, the
  // removal reaches mObserver.
  TFileSystem::SSet(mFileSystem.Get());
  RecycleAnalysisFile(Entry("src", "a.wav"));
  RecycleAnalysisFile(Entry("dst", "new.wav"));
  // The setting is process-wide, so it is cleared before this fixture's file system goes away.
  TFileSystem::SSet(nullptr);
  EXPECT_EQ(ReadFile(home.Path() + "/.local/share/Trash/files/a.wav.ksd"), "analysis");
  EXPECT_EQ(ReadFile(Lib("src/a.wav")), "sound");
  // Only one event: new.wav has no companion, so the second call had nothing to recycle. The id is
  // 0 because a.wav.ksd has no row.
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(0, Entry("src", "a.wav.ksd"))}));
}

TEST_F(FileSystemUpdate, UpdateFileTellsOnlyRealChanges) {
  TMetadataReadResult artist;
  // Marking the key removed before adding a value makes the new artist replace the stored one.
  artist.MarkKeyRemoved(KMetadataArtist);
  artist.AddTextValue(KMetadataArtist, T("Someone"));
  const TFileDesc file = Entry("src", "a.wav");
  const int32_t id = mFileSystem->UpdateFile(file, artist);
  ASSERT_GT(id, 0);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(id)}));
  // The same change a second time finds the row as it should be: the id comes back, but nobody is
  // told.
  EXPECT_EQ(mFileSystem->UpdateFile(file, artist), id);
  EXPECT_TRUE(mObserver->Take().empty());
  TMetadataReadResult other;
  other.MarkKeyRemoved(KMetadataArtist);
  other.AddTextValue(KMetadataArtist, T("Someone else"));
  EXPECT_EQ(mFileSystem->UpdateFile(file, other), id);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{"metadata " + std::to_string(id)}));
  TString value;
  EXPECT_TRUE(mFileSystem->GetMetadataString(file, KMetadataArtist, value));
  EXPECT_EQ(value, T("Someone else"));

  fs::create_directories(Lib(".hidden"));
  ASSERT_TRUE(WriteFile(Lib(".hidden/x.wav"), "x"));
  // A file in a folder whose name begins with a dot is refused: the answer is 0, with no row and
  // no event, and no exception.
  EXPECT_EQ(mFileSystem->UpdateFile(Entry(".hidden", "x.wav"), artist), 0);
  EXPECT_EQ(mFileSystem->EnsureFileRegistered(file), id);
  EXPECT_TRUE(mObserver->Take().empty());
  EXPECT_EQ(Id(Entry(".hidden", "x.wav")), 0);
}

// Notes the calls in order and stores nothing. A path that was handed to it therefore stays
// without a row, which shows that the file system did not store it as well.
class TRecordingRegister final : public TForgetable, public IAsyncFileRegister {
public:
  void ScheduleMetadataRefresh(const TFileDesc& path) override {
    calls.push_back("refresh " + path.GetName().ToUtf8StdString());
  }
  void RegisterFile(const TFileDesc& path, const TMetadataReadResult&) override {
    calls.push_back("register " + path.GetName().ToUtf8StdString());
  }

  std::vector<std::string> calls;
};

TEST_F(FileSystemUpdate, RegisteringGoesThroughTheAsynchronousRegisterWhileItLives) {
  TPtr<TRecordingRegister> fileRegister = new TRecordingRegister;
  mFileSystem->SetAsyncFileRegister(TInterfaceRef<IAsyncFileRegister>(fileRegister.Get()));
  mFileSystem->RegisterFile(Entry("src", "a.wav"), TMetadataReadResult());
  mFileSystem->ScheduleMetadataRefresh(Entry("src", "a.wav"));
  EXPECT_EQ(fileRegister->calls, (std::vector<std::string>{"register a.wav", "refresh a.wav"}));
  EXPECT_EQ(Id(Entry("src", "a.wav")), 0);
  // From here on the register is gone, and the file system must do the work itself: the next calls
  // have their rows in place when they return.
  fileRegister.Release();
  mFileSystem->RegisterFile(Entry("src", "a.wav"), TMetadataReadResult());
  const int32_t id = Id(Entry("src", "a.wav"));
  EXPECT_GT(id, 0);
  ASSERT_TRUE(WriteFile(Lib("src/b.wav"), "x"));
  // b.wav has no row yet. A refresh of an unknown file stores it too, and so there are two events
  // in the end, one for each file.
  mFileSystem->ScheduleMetadataRefresh(Entry("src", "b.wav"));
  EXPECT_GT(Id(Entry("src", "b.wav")), 0);
  EXPECT_EQ(mObserver->Take().size(), 2u);
}

TEST_F(FileSystemUpdate, InsertFileAnnouncesOnlyANewName) {
  const int32_t folder = Register(Entry("src", ""));
  const TFileDbVisibility visible{1, true};
  const int32_t id = mFileSystem->InsertFile(folder, T("n.wav"), TMetadataReadResult(), 5, 100,
                                             SFileTypeOfName(T("n.wav")), visible);
  ASSERT_GT(id, 0);
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Added(id)}));
  // Same folder and name with another size and date. The existing row is found, its id is returned
  // and no second addition is told.
  EXPECT_EQ(mFileSystem->InsertFile(folder, T("n.wav"), TMetadataReadResult(), 6, 101,
                                    SFileTypeOfName(T("n.wav")), visible),
            id);
  EXPECT_TRUE(mObserver->Take().empty());
}

TEST_F(FileSystemUpdate, ATransactionReleasedWithoutCommitRollsBack) {
  {
    // The transaction lives as long as this block. UpdateFile hands out an id inside it, but
    // leaving without Commit() takes the row back.
    const TPtr<IDatabaseTransaction> transaction = mFileSystem->BeginTransaction();
    EXPECT_GT(mFileSystem->UpdateFile(Entry("src", "a.wav"), TMetadataReadResult()), 0);
  }
  EXPECT_EQ(Id(Entry("src", "a.wav")), 0);
  {
    const TPtr<IDatabaseTransaction> transaction = mFileSystem->BeginTransaction();
    mFileSystem->UpdateFile(Entry("src", "a.wav"), TMetadataReadResult());
    transaction->Commit();
  }
  EXPECT_GT(Id(Entry("src", "a.wav")), 0);
  // A file system that was never opened has no database. It still hands out a transaction whose
  // Commit() can be called, and its updates answer 0 instead of throwing.
  const TPtr<LFileSystem> empty = new LFileSystem;
  const TPtr<IDatabaseTransaction> noop = empty->BeginTransaction();
  EXPECT_NO_THROW(noop->Commit());
  EXPECT_EQ(empty->UpdateFile(Entry("src", "a.wav"), TMetadataReadResult()), 0);
  EXPECT_EQ(empty->InsertFile(1, T("x.wav"), TMetadataReadResult(), 0, 0, 1, {}), 0);
}

TEST_F(FileSystemUpdate, RescanAndVisibility) {
  // An unknown path gives a blank record, not an exception, so callers can test fileId for 0.
  const TFileDbRescanRecord unknown = mFileSystem->GetFileForRescan(Entry("src", "zz.wav"));
  EXPECT_TRUE(unknown.name.IsEmpty());
  EXPECT_EQ(unknown.fileId, 0);
  EXPECT_EQ(unknown.modificationDate, 0);
  EXPECT_EQ(unknown.size, 0);

  const int32_t id = Register(Entry("src", "a.wav"));
  // Only the file was registered. Its folder got a row along with it, as the query on its flags
  // further down shows.
  const int32_t folder = Id(Entry("src", ""));
  EXPECT_EQ(mFileSystem->GetFileForRescan(Entry("src", "a.wav")).fileId, id);
  // Visibility set on a folder reaches the files in it. The queries read the two lowest bits of
  // flags: 0 here, then 3 for both the file and the folder.
  mFileSystem->SetFolderVisibility(Entry("src", ""), 0);
  const std::string flags = "SELECT flags & 3 FROM files WHERE file_id = ";
  EXPECT_EQ(Cli(DatabasePath(), flags + std::to_string(id)), "0");
  mFileSystem->SetFolderVisibility(Entry("src", ""), 3);
  EXPECT_EQ(Cli(DatabasePath(), flags + std::to_string(id)), "3");
  EXPECT_EQ(Cli(DatabasePath(), flags + std::to_string(folder)), "3");

  mObserver->Take();
  // Takes away the row only; the file stays on disk.
  mFileSystem->RemoveFromDatabase(Entry("src", "a.wav"));
  EXPECT_EQ(Id(Entry("src", "a.wav")), 0);
  EXPECT_EQ(ReadFile(Lib("src/a.wav")), "sound");
  EXPECT_EQ(mObserver->Take(), (std::vector<std::string>{Removed(id, Entry("src", "a.wav"))}));
  Register(Entry("src", "a.wav"));
  // The list names just the folder, but the row of the file in it goes as well.
  mFileSystem->DeleteFilesFromDatabase({folder});
  EXPECT_EQ(Id(Entry("src", "a.wav")), 0);
  EXPECT_EQ(Id(Entry("src", "")), 0);
}

TEST_F(FileSystemUpdate, SweepingRemovesTenAtATimeAndAnalysesWhenNothingIsLeft) {
  // A folder beside the library folder. Files registered there belong to no library place, so
  // marking counts them as unused.
  const std::string outside = mTemp / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".wav";
    ASSERT_TRUE(WriteFile(outside + "/" + name, "x"));
    Register(TFileDesc(FolderOf(outside), T(name)));
  }
  // ANALYZE makes this table. Dropping it first lets the test see whether a sweep has run the
  // analysis.
  Cli(DatabasePath(), "DROP TABLE IF EXISTS sqlite_stat1");
  const auto unused = [&] { return mFileSystem->LoadStatisticCounts().unusedFiles; };
  mFileSystem->MarkUnusedFiles();
  const int32_t marked = unused();
  // At least twelve, not exactly: rows other than the twelve files may be marked too. Anything
  // above ten is enough for the first sweep to leave some over.
  ASSERT_GE(marked, 12);
  EXPECT_TRUE(mFileSystem->SweepUnusedFiles());
  EXPECT_EQ(unused(), marked - 10);
  const std::string statistics = "SELECT count(*) FROM sqlite_master WHERE name = \"sqlite_stat1\"";
  // True means that the sweep has to be called again, and until then no analysis may have run. The
  // call that answers false is the one after which the statistics exist.
  while (mFileSystem->SweepUnusedFiles()) {
    EXPECT_EQ(Cli(DatabasePath(), statistics), "0");
  }
  EXPECT_EQ(unused(), 0);
  EXPECT_EQ(Cli(DatabasePath(), statistics), "1");
}

TEST(FileSystemUpdateScope, EndsTheBatchOnceWhateverTheDepth) {
  const TPtr<LFileSystem> fileSystem = new LFileSystem;
  const TPtr<TRecordingObserver> observer = new TRecordingObserver;
  fileSystem->AddObserver(observer.Get());
  {
    // The depth goes 1, 2, 1, 2, 3, while the observer hears only the first begin. Leaving the
    // block with three levels open still sends a single end.
    TFileSystemUpdateScope scope(fileSystem.Get());
    scope.Begin();
    scope.Begin();
    scope.End();
    scope.Begin();
    scope.Begin();
    EXPECT_EQ(observer->events, (std::vector<std::string>{"begin"}));
  }
  EXPECT_EQ(observer->Take(), (std::vector<std::string>{"begin", "end"}));
  {
    // Ended by hand back to depth 0, so the destructor must not send a second end.
    TFileSystemUpdateScope scope(fileSystem.Get());
    scope.Begin();
    scope.End();
  }
  EXPECT_EQ(observer->Take(), (std::vector<std::string>{"begin", "end"}));
  fileSystem->RemoveObserver(observer.Get());
}

TEST_F(FileSystemUpdate, ItemsOfADatabaseTellNobodyAndAnUnstoredItemInserts) {
  const TFileDesc file = Entry("src", "a.wav");
  const int32_t id = Register(file);
  // An item built on a database works on its rows and has no file system to tell, so the move,
  // copy and deletion below leave the event list empty.
  TFileSystemItem item(Db(), file);
  EXPECT_TRUE(item.IsValid());
  EXPECT_EQ(item.GetFileId(), id);
  EXPECT_EQ(item.MoveTo(Entry("dst", "a.wav")), id);
  // The move freed the row's old path, so the copy can be stored there under a new id. Deleting
  // that copy must not touch the moved row.
  const int32_t copy = TFileSystemItem(Db(), Entry("dst", "a.wav")).CopyTo(file, false);
  EXPECT_GT(copy, 0);
  TFileSystemItem(Db(), file).Delete();
  EXPECT_EQ(Id(file), 0);
  EXPECT_TRUE(mObserver->events.empty());

  // An item without a path has id 0. Its Delete() removes nothing, and MoveTo() stores the target
  // as a new row.
  TFileSystemItem unstored(Db());
  EXPECT_EQ(unstored.GetFileId(), 0);
  unstored.Delete();
  EXPECT_EQ(Id(Entry("dst", "a.wav")), id);
  EXPECT_GT(unstored.MoveTo(Entry("src", "")), 0);
  EXPECT_FALSE(TFileSystemItem(static_cast<TFileDatabase*>(nullptr)).IsValid());
}

TEST_F(FileSystemUpdate, ACopyOfAnUnstoredFolderStoresWhatItHoldsWhenRecursive) {
  // Two equal trees, so that the second argument of CopyTo, which asks for the contents too, is
  // the only difference between the cases.
  for (const char* copy : {"flat", "deep"}) {
    fs::create_directories(Lib(std::string(copy) + "/inner"));
    ASSERT_TRUE(WriteFile(Lib(std::string(copy) + "/b.wav"), "sound"));
    ASSERT_TRUE(WriteFile(Lib(std::string(copy) + "/inner/c.wav"), "sound"));
  }
  TFileSystemItem unstored(Db());
  const int32_t flat = unstored.CopyTo(Entry("flat", ""), false);
  EXPECT_GT(flat, 0);
  EXPECT_EQ(Id(Entry("flat", "b.wav")), 0);
  EXPECT_EQ(Id(Entry("flat/inner", "")), 0);

  const int32_t deep = unstored.CopyTo(Entry("deep", ""), true);
  EXPECT_GT(deep, 0);
  EXPECT_EQ(Id(Entry("deep", "")), deep);
  const int32_t inner = Id(Entry("deep/inner", ""));
  EXPECT_GT(inner, 0);
  // The parent ids must mirror the tree: inner and b.wav hang below deep, and c.wav below inner.
  EXPECT_EQ(Db()->GetParentId(inner), deep);
  EXPECT_EQ(Db()->GetParentId(Id(Entry("deep", "b.wav"))), deep);
  EXPECT_EQ(Db()->GetParentId(Id(Entry("deep/inner", "c.wav"))), inner);
}

TEST_F(FileSystemUpdate, ItemsOfTheProcessFileSystemTellItsObservers) {
  TFileSystem::SSet(mFileSystem.Get());
  const TFileDesc file = Entry("src", "a.wav");
  const int32_t id = Register(file);
  // Built without a database, the item uses the file system set for the process, and through it
  // reaches the observers.
  TFileSystemItem item(file);
  EXPECT_EQ(item.GetFileId(), id);
  EXPECT_EQ(item.MoveTo(Entry("dst", "a.wav")), id);
  TFileSystemItem(Entry("dst", "a.wav")).Delete();
  // The item's move tells only the addition under the kept id. MovePath would have told a removal
  // of the old path first.
  EXPECT_EQ(mObserver->Take(),
            (std::vector<std::string>{Added(id), Removed(id, Entry("dst", "a.wav"))}));
  TFileSystem::SSet(nullptr);
}

} // namespace
} // namespace kestrix
