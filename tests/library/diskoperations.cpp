// The disk steps of the library's update operations, on real files in a temporary folder and, for
// moves across volumes, in /dev/shm when that is another file system.
#include "library/diskoperations.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/exception.h"
#include "tests/environment/folderof.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::FolderOf;
using test::ReadFile;
using test::T;
using test::TempFolder;
using test::WriteFile;

namespace fs = std::filesystem;

// A failed stat on either path gives false, so when /dev/shm is missing the cross-volume tests
// skip themselves instead of running on one volume.
bool OnOtherDevice(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// The moved entry of a move that left nothing in its source.
TFileDesc MovedWhole(const TMoveOutcome& outcome) {
  // EXPECT is used because ASSERT needs a function returning void. A non-empty list is recorded as
  // a failure, and the caller still gets the moved entry to check.
  EXPECT_TRUE(outcome.stayed.empty());
  return outcome.moved;
}

// Each test starts from src/a.wav with its companion src/a.wav.ksd and an empty dst. The two files
// hold different texts, so a test can tell from the content which of them ended up under a name.
class DiskOperations : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(mTemp / "src");
    fs::create_directories(mTemp / "dst");
    ASSERT_TRUE(WriteFile(mTemp / "src/a.wav", "sound"));
    ASSERT_TRUE(WriteFile(mTemp / "src/a.wav.ksd", "analysis"));
  }

  // An empty name makes the folder form: Entry("src", "") stands for the folder src itself,
  // Entry("src", "a.wav") for a file in it.
  TFileDesc Entry(const std::string& folder, const std::string& name) const {
    return TFileDesc(FolderOf(mTemp / folder), T(name));
  }
  std::string Content(const std::string& relative) const { return ReadFile(mTemp / relative); }
  // fs::exists follows symbolic links, so a link whose target is gone counts as absent here.
  bool Has(const std::string& relative) const { return fs::exists(mTemp / relative); }

  // googletest builds a new fixture object for each test, so no test sees the files of another.
  TempFolder mTemp;
};

// Finding a companion takes both a sample file and a companion on disk: notes.txt has a companion
// but is no sample, b.flac is a sample without one. The way back depends on the analysed file
// being there.
TEST_F(DiskOperations, CompanionFollowsOnlySampleFilesThatHaveOne) {
  ASSERT_TRUE(WriteFile(mTemp / "src/notes.txt", "x"));
  ASSERT_TRUE(WriteFile(mTemp / "src/notes.txt.ksd", "x"));
  TFileDesc found;
  EXPECT_TRUE(FindAnalysisFile(Entry("src", "a.wav"), found));
  EXPECT_EQ(found, Entry("src", "a.wav.ksd"));
  EXPECT_FALSE(FindAnalysisFile(Entry("src", "notes.txt"), found));
  ASSERT_TRUE(WriteFile(mTemp / "src/b.flac", "x"));
  EXPECT_FALSE(FindAnalysisFile(Entry("src", "b.flac"), found));
  EXPECT_EQ(GetAnalysedFile(Entry("src", "a.wav.ksd")), Entry("src", "a.wav"));
  // b.flac.ksd was never written, yet the answer is b.flac: the sample has to exist, the companion
  // does not. c.wav.ksd below gives the empty entry because there is no c.wav.
  EXPECT_EQ(GetAnalysedFile(Entry("src", "b.flac.ksd")), Entry("src", "b.flac"));
  EXPECT_EQ(GetAnalysedFile(Entry("src", "c.wav.ksd")), TFileDesc());
  EXPECT_EQ(GetAnalysedFile(Entry("src", "a.wav")), TFileDesc());
}

TEST_F(DiskOperations, MovesAndRenamesCarryTheCompanion) {
  struct Case {
    const char* destination; // relative "folder/name"; a name "" is the folder form
    const char* expected;
    bool ownNameTaken; // the target folder holds another "a.wav", which stays as it is
  } const cases[] = {
      {"dst/", "dst/a.wav", false},
      {"dst/a.wav", "dst/a.wav", false},
      {"dst/b.wav", "dst/b.wav", false},
      {"dst/b.wav", "dst/b.wav", true},
  };
  // The cases share one source file, so each pass ends by putting the sample and its companion
  // back into src for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + (c.ownNameTaken ? ", a.wav taken" : ""));
    if (c.ownNameTaken) {
      // The move goes to b.wav while a.wav is taken in the same folder. A move that first landed
      // under its old name and was then renamed would collide with this file or overwrite it.
      ASSERT_TRUE(WriteFile(mTemp / "dst/a.wav", "other"));
    }
    const std::string destination = c.destination;
    // "dst/b.wav" splits at index 3 into folder "dst" and name "b.wav"; "dst/" leaves an empty
    // name and so becomes the folder form, where the file keeps its own name.
    const size_t slash = destination.find('/');
    const TFileDesc moved = MovedWhole(MovePathOnDisk(
        Entry("src", "a.wav"), Entry(destination.substr(0, slash), destination.substr(slash + 1)),
        TString()));
    EXPECT_EQ(moved.GetFullPath(), T(mTemp / c.expected));
    EXPECT_EQ(Content(c.expected), "sound");
    EXPECT_EQ(Content(std::string(c.expected) + ".ksd"), "analysis");
    EXPECT_FALSE(Has("src/a.wav"));
    EXPECT_FALSE(Has("src/a.wav.ksd"));
    if (c.ownNameTaken) {
      EXPECT_EQ(Content("dst/a.wav"), "other");
      fs::remove(mTemp / "dst/a.wav");
    }
    // Plain renames restore the start state without going through the functions under test.
    fs::rename(mTemp / c.expected, mTemp / "src/a.wav");
    fs::rename(mTemp / (std::string(c.expected) + ".ksd"), mTemp / "src/a.wav.ksd");
  }
}

TEST_F(DiskOperations, ACompanionThatCannotBeDeletedAtTheTargetDropsTheSourcesCompanion) {
  // A folder with something in it sits where the companion should go, and removing a single entry
  // cannot clear it. The sample must still arrive, and its old companion must not stay behind in
  // src without its sample.
  fs::create_directories(mTemp / "dst/a.wav.ksd/inside");
  MovedWhole(MovePathOnDisk(Entry("src", "a.wav"), Entry("dst", ""), TString()));
  EXPECT_EQ(Content("dst/a.wav"), "sound");
  EXPECT_TRUE(fs::is_directory(mTemp / "dst/a.wav.ksd/inside"));
  EXPECT_FALSE(Has("src/a.wav.ksd"));
  EXPECT_FALSE(Has("src/a.wav"));
}

// The target's companion has no sample beside it, so it does not block the move as a taken sample
// name would; the text "analysis" shows that the source's companion took its place.
TEST_F(DiskOperations, AStaleCompanionAtTheTargetIsReplaced) {
  ASSERT_TRUE(WriteFile(mTemp / "dst/a.wav.ksd", "stale"));
  MovedWhole(MovePathOnDisk(Entry("src", "a.wav"), Entry("dst", "a.wav"), TString()));
  EXPECT_EQ(Content("dst/a.wav.ksd"), "analysis");
}

TEST_F(DiskOperations, RenamingOnlyTheLetterCaseKeepsTheRealCompanionOverAStaleOne) {
  // On a case-sensitive file system this is a second file beside a.wav.ksd, already holding the
  // name the real companion needs after the rename.
  ASSERT_TRUE(WriteFile(mTemp / "src/A.wav.ksd", "stale"));
  const TFileDesc renamed = RenamePathOnDisk(Entry("src", "a.wav"), T("A.wav"));
  EXPECT_EQ(renamed, Entry("src", "A.wav"));
  EXPECT_EQ(Content("src/A.wav"), "sound");
  EXPECT_EQ(Content("src/A.wav.ksd"), "analysis");
  EXPECT_FALSE(Has("src/a.wav"));
  EXPECT_FALSE(Has("src/a.wav.ksd"));
}

// The POSIX rename call silently replaces an existing file, so the refusal has to come from the
// operations themselves. After each throw, both sides must still hold their own content, the
// companion included.
TEST_F(DiskOperations, ARenameOrMoveOntoATakenNameLosesNothing) {
  ASSERT_TRUE(WriteFile(mTemp / "src/b.wav", "other"));
  ASSERT_TRUE(WriteFile(mTemp / "dst/a.wav", "third"));
  EXPECT_THROW(RenamePathOnDisk(Entry("src", "a.wav"), T("b.wav")), TException);
  EXPECT_THROW(MovedWhole(MovePathOnDisk(Entry("src", "a.wav"), Entry("dst", "a.wav"), TString())),
               TException);
  EXPECT_EQ(Content("src/a.wav"), "sound");
  EXPECT_EQ(Content("src/a.wav.ksd"), "analysis");
  EXPECT_EQ(Content("src/b.wav"), "other");
  EXPECT_EQ(Content("dst/a.wav"), "third");
  // The target folder is empty on purpose: POSIX rename would replace an empty folder without an
  // error, and the move must refuse even that.
  fs::create_directories(mTemp / "dst/src");
  EXPECT_THROW(MovedWhole(MovePathOnDisk(Entry("src", ""), Entry("dst", ""), TString())),
               TException);
  // A folder rename stays within the parent, where dst already exists, so the name is taken.
  EXPECT_THROW(RenamePathOnDisk(Entry("src", ""), T("dst")), TException);
  EXPECT_EQ(Content("src/a.wav"), "sound");
}

// The third argument gives the folder its new name inside the destination: src moved into dst as
// "moved" becomes dst/moved. The returned entry is in folder form and is passed straight on to the
// rename.
TEST_F(DiskOperations, FoldersMoveAndRenameWithTheirContents) {
  const TFileDesc moved =
      MovedWhole(MovePathOnDisk(Entry("src", ""), Entry("dst", ""), T("moved")));
  EXPECT_EQ(moved, TFileDesc(FolderOf(mTemp / "dst/moved"), TString()));
  EXPECT_EQ(Content("dst/moved/a.wav.ksd"), "analysis");
  EXPECT_FALSE(Has("src"));
  const TFileDesc renamed = RenamePathOnDisk(moved, T("renamed"));
  EXPECT_EQ(renamed, TFileDesc(FolderOf(mTemp / "dst/renamed"), TString()));
  EXPECT_EQ(Content("dst/renamed/a.wav"), "sound");
}

TEST_F(DiskOperations, CopiesTakeTheCompanionWhenAsked) {
  // The fourth argument says whether a folder's contents are copied, the fifth whether a file's
  // companion goes along. With the fifth true b.wav gets its companion; the next call passes false
  // and a.wav arrives alone.
  CopyPathOnDisk(Entry("src", "a.wav"), Entry("dst", "b.wav"), TString(), false, true);
  CopyPathOnDisk(Entry("src", "a.wav"), Entry("dst", ""), TString(), false, false);
  EXPECT_EQ(Content("dst/b.wav.ksd"), "analysis");
  EXPECT_EQ(Content("dst/a.wav"), "sound");
  EXPECT_FALSE(Has("dst/a.wav.ksd"));
  EXPECT_EQ(Content("src/a.wav.ksd"), "analysis");
  // Without contents, only the folder itself is made, under the name "e".
  const TFileDesc empty = CopyPathOnDisk(Entry("src", ""), Entry("dst", ""), T("e"), false, false);
  EXPECT_TRUE(fs::is_empty(mTemp / "dst/e"));
  // The companion flag is off, yet a.wav.ksd arrives: inside a folder it is copied as ordinary
  // content.
  const TFileDesc full = CopyPathOnDisk(Entry("src", ""), Entry("dst", ""), TString(), true, false);
  EXPECT_EQ(full, TFileDesc(FolderOf(mTemp / "dst/src"), TString()));
  EXPECT_EQ(Content("dst/src/a.wav.ksd"), "analysis");
  // b.wav exists since the first copy, and a copy does not overwrite a taken name.
  EXPECT_THROW(CopyPathOnDisk(Entry("src", "a.wav"), Entry("dst", "b.wav"), TString(), false, true),
               TException);
}

TEST_F(DiskOperations, ReadOnlyFilesAreDeletedDirectlyAndIntoTheTrash) {
  // It lives for the whole test because the trash is read below its path.
  const test::TempHome home;
  // Each pass writes both files anew, since the pass before deleted them. The direct delete runs
  // first, so what the trash holds at the end comes from the second pass alone.
  for (const bool toTrash : {false, true}) {
    SCOPED_TRACE(toTrash);
    ASSERT_TRUE(WriteFile(mTemp / "src/a.wav", "sound"));
    ASSERT_TRUE(WriteFile(mTemp / "src/a.wav.ksd", "analysis"));
    fs::permissions(mTemp / "src/a.wav", fs::perms::owner_read);
    fs::permissions(mTemp / "src/a.wav.ksd", fs::perms::owner_read);
    DeletePathOnDisk(Entry("src", "a.wav"), toTrash, true);
    EXPECT_FALSE(Has("src/a.wav"));
    EXPECT_FALSE(Has("src/a.wav.ksd"));
  }
  const std::string trash = home.Path() + "/.local/share/Trash/files/";
  EXPECT_EQ(ReadFile(trash + "a.wav"), "sound");
  EXPECT_EQ(ReadFile(trash + "a.wav.ksd"), "analysis");
  // The file went in with only the owner's read permission, so the write bit found here was added
  // on its way into the trash.
  EXPECT_TRUE(fs::perms::none !=
              (fs::status(trash + "a.wav").permissions() & fs::perms::owner_write));
  DeletePathOnDisk(Entry("dst", ""), true, false);
  EXPECT_TRUE(fs::is_directory(trash + "dst"));
  DeletePathOnDisk(Entry("src", ""), false, false);
  EXPECT_FALSE(Has("src"));
}

// A folder in /dev/shm for one test, removed with everything in it when the object goes.
class SharedMemoryFolder {
public:
  SharedMemoryFolder() : mPath("/dev/shm/" + test::UniqueName("disk")) {
    fs::create_directories(mPath);
  }
  // The overload taking an error code does not throw. An exception leaving a destructor would end
  // the whole test program.
  ~SharedMemoryFolder() {
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
  }
  // A copy would own the same path, and the first of the two to go would delete the folder under
  // the other.
  SharedMemoryFolder(const SharedMemoryFolder&) = delete;
  SharedMemoryFolder& operator=(const SharedMemoryFolder&) = delete;
  const std::string& Path() const { return mPath; }

private:
  std::string mPath;
};

TEST_F(DiskOperations, MovesToAnotherVolumeCopyThenDelete) {
  // On one device a plain rename can do the move, so the copy and the delete after it would go
  // untested.
  if (!OnOtherDevice(mTemp.Path(), "/dev/shm")) {
    GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  }
  const std::string shm = "/dev/shm/" + test::UniqueName("disk");
  fs::create_directories(shm);
  const TDirectory other = FolderOf(shm);
  const TFileDesc moved =
      MovedWhole(MovePathOnDisk(Entry("src", "a.wav"), TFileDesc(other, T("b.wav")), TString()));
  EXPECT_EQ(moved, TFileDesc(other, T("b.wav")));
  EXPECT_EQ(ReadFile(shm + "/b.wav"), "sound");
  EXPECT_EQ(ReadFile(shm + "/b.wav.ksd"), "analysis");
  EXPECT_FALSE(Has("src/a.wav"));
  EXPECT_FALSE(Has("src/a.wav.ksd"));
  // The earlier move took both files out of src, so the folder gets a new one to show that its
  // contents cross over too.
  ASSERT_TRUE(WriteFile(mTemp / "src/c.wav", "more"));
  const TFileDesc folder =
      MovedWhole(MovePathOnDisk(Entry("src", ""), TFileDesc(other, TString()), TString()));
  EXPECT_EQ(folder, TFileDesc(FolderOf(shm + "/src"), TString()));
  EXPECT_EQ(ReadFile(shm + "/src/c.wav"), "more");
  EXPECT_FALSE(Has("src"));
  fs::remove_all(shm);
}

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission bits; a failed call leaves the zeroed struct and gives 0, which matches no mode
// expected here.
unsigned ModeOf(const std::string& path) {
  struct stat entry {};
  lstat(path.c_str(), &entry);
  return entry.st_mode & 07777;
}

// With the error code, a missing entry or one that is no link gives an empty text and a failed
// comparison, not an exception.
std::string LinkText(const std::string& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

// The size of a file, -1 when it cannot be looked at.
int64_t SizeOf(const std::string& path) {
  struct stat entry {};
  return stat(path.c_str(), &entry) == 0 ? entry.st_size : -1;
}

// A write made to a file while it is copied to another volume is never deleted with the source:
// the move leaves the written file in the source and says so, or the copy holds the write. The
// write lands while the copy runs (the target has grown past the first mebibyte): it overwrites
// the first bytes, copied already, and appends a line.
TEST_F(DiskOperations, AWriteMadeWhileAFileMovesToAnotherVolumeIsKeptOrReported) {
  if (!OnOtherDevice(mTemp.Path(), "/dev/shm")) {
    GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  }
  const SharedMemoryFolder shm;
  // 16 MiB leaves most of the copy still to do when the target reaches the first mebibyte.
  constexpr size_t kSize = 16u << 20;
  constexpr char kOverwrite[] = "WRITTEN!";
  constexpr char kAppended[] = "appended while it moved\n";
  bool injected = false;
  // Whether the write lands in time depends on thread scheduling, so a move that finished first is
  // tried again, up to three times.
  for (int attempt = 0; attempt < 3 && !injected; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WriteFile(mTemp / "src/big.wav", std::string(kSize, 'x')));
    const std::string target = shm.Path() + "/big.wav";
    // The target of the attempt before would make the name taken, and its size would end the wait
    // below at once.
    std::remove(target.c_str());
    TMoveOutcome outcome;
    bool moved = false;
    std::thread mover([&] {
      // An exception leaving a thread's function ends the program. Here it leaves moved false,
      // which the main thread checks after the join.
      try {
        outcome = MovePathOnDisk(Entry("src", "big.wav"),
                                 TFileDesc(FolderOf(shm.Path()), T("big.wav")), TString());
        moved = true;
      } catch (const TException&) {
      }
    });
    // The wait also ends when the source is gone, which SizeOf reports as -1: the move is then
    // over and there is nothing left to write to.
    while (SizeOf(target) < (1 << 20) && SizeOf(mTemp / "src/big.wav") >= 0) {
      std::this_thread::yield();
    }
    // Without O_CREAT the open fails once the source is deleted, so a late write cannot make a new
    // file there; injected stays false.
    const int writer = open((mTemp / "src/big.wav").c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) {
      // The sizes leave out the terminating zero: 8 bytes go to offset 0 and 24 to offset
      // 16777216, the old end, so a complete result has 16777240 bytes.
      injected = pwrite(writer, kOverwrite, sizeof kOverwrite - 1, 0) > 0 &&
                 pwrite(writer, kAppended, sizeof kAppended - 1, kSize) > 0;
      close(writer);
    }
    // The join comes before any ASSERT that may return, since destroying a running thread object
    // ends the program. It also makes outcome and moved readable here without a lock.
    mover.join();
    ASSERT_TRUE(moved);
    if (!injected) {
      continue;
    }
    std::string kept = ReadFile(target);
    // If the move reports the file as left behind, the source must hold the write; otherwise the
    // copy must.
    if (!outcome.stayed.empty()) {
      EXPECT_EQ(outcome.stayed, std::vector<TString>{T(mTemp / "src/big.wav")});
      kept = Content("src/big.wav");
    }
    EXPECT_EQ(kept.size(), kSize + sizeof kAppended - 1);
    EXPECT_TRUE(kept.starts_with(kOverwrite));
    EXPECT_TRUE(kept.ends_with(kAppended));
  }
  EXPECT_TRUE(injected) << "every move ended before the write";
}

TEST_F(DiskOperations, AFolderMovedToAnotherVolumeAndBackKeepsLinksAndModesAndReadsNothingOutside) {
  if (!OnOtherDevice(mTemp.Path(), "/dev/shm")) {
    GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";
  }
  const SharedMemoryFolder shm;
  fs::create_directories(mTemp / "outside");
  fs::permissions(mTemp / "outside", fs::perms::owner_all);
  ASSERT_TRUE(WriteFile(mTemp / "outside/secret", "secret"));
  fs::create_directories(mTemp / "src/private");
  // 0700 here and 0600 on the note are narrower than what new entries usually get, so a copy made
  // with default modes would show.
  fs::permissions(mTemp / "src/private", fs::perms::owner_all);
  ASSERT_TRUE(WriteFile(mTemp / "src/private/note", "note"));
  fs::permissions(mTemp / "src/private/note", fs::perms::owner_read | fs::perms::owner_write);
  // This link is relative and leads nowhere once the tree is on the other volume, so the checks
  // compare the link's text and not what it points to.
  fs::create_symlink("../outside/secret", mTemp / "src/toFile");
  fs::create_symlink(mTemp / "outside", mTemp / "src/toFolder");
  fs::create_symlink("gone", mTemp / "src/dangling");
  // A link to itself cannot be resolved at all; a copy that followed links would fail on it, as on
  // the dangling one.
  fs::create_symlink("loop", mTemp / "src/loop");
  const auto expectMovedTree = [&](const std::string& at) {
    EXPECT_EQ(LinkText(at + "/toFile"), "../outside/secret");
    EXPECT_EQ(LinkText(at + "/toFolder"), mTemp / "outside");
    EXPECT_EQ(LinkText(at + "/dangling"), "gone");
    EXPECT_EQ(LinkText(at + "/loop"), "loop");
    EXPECT_EQ(ModeOf(at + "/private"), 0700u);
    EXPECT_EQ(ModeOf(at + "/private/note"), 0600u);
    EXPECT_EQ(ReadFile(at + "/private/note"), "note");
    EXPECT_EQ(ReadFile(at + "/a.wav"), "sound");
  };
  MovedWhole(
      MovePathOnDisk(Entry("src", ""), TFileDesc(FolderOf(shm.Path()), TString()), TString()));
  EXPECT_FALSE(Has("src"));
  expectMovedTree(shm.Path() + "/src");
  MovedWhole(MovePathOnDisk(TFileDesc(FolderOf(shm.Path() + "/src"), TString()), Entry("dst", ""),
                            TString()));
  EXPECT_FALSE(fs::exists(shm.Path() + "/src"));
  expectMovedTree(mTemp / "dst/src");
  // The tree was deleted from its source twice, and neither delete went through toFolder or toFile
  // to the files outside.
  EXPECT_EQ(ReadFile(mTemp / "outside/secret"), "secret");

  // A tree holding a FIFO is refused before anything is copied: no partial copy, source whole.
  ASSERT_EQ(mkfifo((mTemp / "dst/src/private/fifo").c_str(), 0600), 0);
  EXPECT_THROW(MovedWhole(MovePathOnDisk(TFileDesc(FolderOf(mTemp / "dst/src"), TString()),
                                         TFileDesc(FolderOf(shm.Path()), TString()), TString())),
               TException);
  EXPECT_FALSE(fs::exists(shm.Path() + "/src"));
  // The same check as after a successful move shows that the refused one changed nothing in the
  // source.
  expectMovedTree(mTemp / "dst/src");
  EXPECT_TRUE(fs::is_fifo(mTemp / "dst/src/private/fifo"));
}

} // namespace
} // namespace kestrix
