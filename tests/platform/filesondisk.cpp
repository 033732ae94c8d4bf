// Copies, moves and replaces that answered 0 are on disk: watched flush by flush on any machine,
// and through a power cut of a real file system where root can make one.
#include "platform/files.h"
#include "platform/filesync.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/flushrecord.h"
#include "tests/support/powercutdisk.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// A memory file system beside the test's folder, for moves across file systems; empty when the
// machine has none apart.
std::string OtherFileSystemThan(const std::string& folder) {
  FileStatus memory;
  FileStatus here;
  const bool apart = GetFileStatus("/dev/shm", memory) == 0 && memory.isFolder &&
                     GetFileStatus(folder, here) == 0 && memory.device != here.device;
  return apart ? "/dev/shm" : std::string();
}

// The tree the tests move: two files, a folder in it and a link.
const std::vector<std::string> kTreeEntries = {"", "x", "sub", "sub/y", "sub/link"};

void MakeTree(const std::string& tree) {
  ASSERT_EQ(MakeFolder(tree), 0);
  ASSERT_EQ(MakeFolder(tree + "/sub"), 0);
  ASSERT_TRUE(WriteFile(tree + "/x", "first"));
  ASSERT_TRUE(WriteFile(tree + "/sub/y", "second"));
  ASSERT_EQ(MakeSymbolicLink("../x", tree + "/sub/link"), 0);
}

bool IsWholeTree(const std::string& tree) {
  std::string link;
  return ReadFile(tree + "/x") == "first" && ReadFile(tree + "/sub/y") == "second" &&
         ReadLink(tree + "/sub/link", link) == 0 && link == "../x";
}

// Flushes `path` (with everything in a folder) and the folder that holds it through the watched
// seam: what the test made before counts as on disk when the operation under test starts.
void Settle(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries = {path};
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      entries.push_back(entry.path().string());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (fs::is_symlink(fs::symlink_status(*entry)))
      continue;
    const int fd = open(entry->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << *entry;
    EXPECT_EQ(fs::is_directory(*entry) ? SyncFolderAt(fd) : SyncFile(fd), 0) << *entry;
    close(fd);
  }
  ASSERT_EQ(SyncFolderOf(path), 0);
}

enum class Operation { Move, Copy, Replace };

// An operation that answered 0 is on disk, at one flush for each file it wrote and each folder
// whose entries it changed: what it made, down to its data, and the name it took away. A move to
// another file system has its copy on disk before the source loses anything. Watched flush by
// flush.
TEST(FilesOnDisk, AnOperationThatAnsweredIsOnDiskAtOneFlushPerFileAndFolder) {
  const TempFolder probe;
  const std::string memory = OtherFileSystemThan(probe.Path());
  const struct {
    const char* what;
    Operation operation;
    bool tree;
    bool toMemory;      // the target lies on the other file system
    const char* target; // below the folder of the case, or of its memory folder
    int flushes;        // of the operation
  } cases[] = {
      {"a rename in a folder", Operation::Move, false, false, "renamed", 1},
      {"a move of a tree to another folder", Operation::Move, true, false, "into/moved", 2},
      {"a move of a file to another file system", Operation::Move, false, true, "moved", 3},
      {"a move of a tree to another file system", Operation::Move, true, true, "moved", 6},
      {"a copy of a file", Operation::Copy, false, false, "into/copy", 2},
      {"a replace", Operation::Replace, false, false, "replaced", 2},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    if (entry.toMemory && memory.empty()) {
      std::cout << "no second file system at hand: " << entry.what << " is not tried\n";
      continue;
    }
    const TempFolder folder;
    const std::string memoryFolder = memory + "/" + test::UniqueName("ondisk");
    const std::string root = entry.toMemory ? memoryFolder : folder.Path();
    const std::string source = folder / "source";
    const std::string target = root + "/" + entry.target;
    ASSERT_EQ(MakeFolder(folder / "into"), 0);
    if (entry.tree) {
      MakeTree(source);
    } else if (entry.operation == Operation::Replace) {
      ASSERT_TRUE(WriteFile(target, "old"));
    } else {
      ASSERT_TRUE(WriteFile(source, "first"));
    }
    if (entry.toMemory) {
      ASSERT_EQ(MakeFolder(memoryFolder), 0);
    }

    test::FlushRecord flushes;
    std::vector<bool> sourceThere;
    flushes.BeforeEach([&](int) {
      sourceThere.push_back(PathExists(source));
      return 0;
    });
    Settle(folder.Path());
    // A replacement is written just before it replaces: nothing of it is on disk yet.
    if (entry.operation == Operation::Replace) {
      ASSERT_TRUE(WriteFile(source, "first"));
    }
    const int settled = flushes.Count();
    const int answer = entry.operation == Operation::Move   ? MoveEntry(source, target)
                       : entry.operation == Operation::Copy ? CopyFile(source, target)
                                                            : ReplaceFile(source, target);
    ASSERT_EQ(answer, 0);
    EXPECT_EQ(flushes.Count() - settled, entry.flushes);
    int copyOnDisk = -1;
    for (const std::string& inner : entry.tree ? kTreeEntries : std::vector<std::string>{""}) {
      const std::string path = inner.empty() ? target : target + "/" + inner;
      const int from = flushes.DurableFrom(path, root);
      EXPECT_GE(from, 0) << flushes.Missing(path, root);
      copyOnDisk = std::max(copyOnDisk, from);
    }
    if (entry.operation == Operation::Copy) {
      EXPECT_EQ(ReadFile(source), "first");
    } else {
      EXPECT_GE(flushes.RemovalFlushed(source), 0) << "the source's removal is not on disk";
    }
    if (entry.toMemory && copyOnDisk >= 0) {
      EXPECT_TRUE(sourceThere[static_cast<size_t>(copyOnDisk)])
          << "the source went before its copy was on disk";
    }
    if (entry.toMemory) {
      EXPECT_EQ(RemoveTree(memoryFolder), 0);
    }
  }
}

// A move to another file system whose flush fails answers the flush's error. Until the copy is on
// disk, that leaves the source whole and takes the copy back; the last flush, of the folder the
// source left, fails with the copy whole and the source gone.
TEST(FilesOnDisk, AMoveToAnotherFileSystemWhoseFlushFailsKeepsTheSourceOrAWholeCopy) {
  const TempFolder folder;
  const std::string memory = OtherFileSystemThan(folder.Path());
  if (memory.empty())
    GTEST_SKIP() << "no second file system at hand";
  const std::string source = folder / "tree";
  const std::string target = memory + "/" + test::UniqueName("failedflush");
  constexpr int kFlushesOfTheMove = 6;
  for (int failing = 0; failing < kFlushesOfTheMove; ++failing) {
    SCOPED_TRACE("failing flush " + std::to_string(failing));
    MakeTree(source);
    {
      test::FlushRecord flushes;
      flushes.BeforeEach([&](int flush) { return flush == failing ? EIO : 0; });
      EXPECT_EQ(MoveEntry(source, target), EIO);
    }
    const bool last = failing == kFlushesOfTheMove - 1;
    EXPECT_EQ(IsWholeTree(source), !last);
    EXPECT_EQ(IsWholeTree(target), last);
    EXPECT_EQ(PathExists(target), last) << "a copy taken back leaves nothing";
    static_cast<void>(RemoveTree(source));
    static_cast<void>(RemoveTree(target));
  }
}

// A move from memory (a file system that keeps its removals) to a disk whose power is cut: from
// the moment the move answered the tree is on the disk after a cut, and a cut at any flush of the
// move leaves it whole in one place or the other.
TEST(FilesOnDisk, AMoveToAnotherFileSystemSurvivesAPowerCut) {
  const TempFolder folder;
  test::PowerCutDisk disk(folder / "disk");
  if (!disk.Mounted())
    GTEST_SKIP() << disk.Reason();
  const std::string memory = OtherFileSystemThan(disk.Path());
  if (memory.empty())
    GTEST_SKIP() << "no second file system at hand";
  const std::string source = memory + "/" + test::UniqueName("powercut");
  const std::string target = disk.Path() + "/tree";
  constexpr int kFlushesOfTheMove = 6;
  // The last cut comes after the move answered.
  for (int cut = 0; cut <= kFlushesOfTheMove; ++cut) {
    SCOPED_TRACE("cut at flush " + std::to_string(cut));
    static_cast<void>(RemoveTree(source));
    test::RemoveTree(target);
    disk.Settle();
    MakeTree(source);
    int answer = -1;
    {
      test::FlushRecord flushes;
      flushes.BeforeEach([&](int flush) { return flush == cut && disk.Cut() ? EIO : 0; });
      answer = MoveEntry(source, target);
      EXPECT_EQ(flushes.Count(), std::min(cut + 1, kFlushesOfTheMove));
    }
    if (cut == kFlushesOfTheMove) {
      EXPECT_EQ(answer, 0);
      ASSERT_TRUE(disk.Cut());
    }
    ASSERT_TRUE(disk.Restart()) << disk.Reason();
    EXPECT_TRUE(IsWholeTree(source) || IsWholeTree(target)) << "the tree is lost";
    if (answer == 0 || !PathExists(source)) {
      EXPECT_TRUE(IsWholeTree(target)) << "answered " << answer;
    }
  }
  static_cast<void>(RemoveTree(source));
}

} // namespace
} // namespace kestrix::platform
