/*
 * Runs the file functions against real files in a temporary folder. The functions return 0 or an
 * errno value and hand results back through reference arguments, so the checks mostly pair an
 * error code with a look at what is on the disk. Copying, moving and creating must leave a name
 * that is already taken alone, and tree operations must not follow links. Two tests let a second
 * thread change the tree meanwhile; they accept several outcomes and check what has to hold in
 * each.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

using namespace kestrix::platform;
using kestrix::test::ReadFile;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

// Folders list their entries in no fixed order, so listings are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `folder` is a folder on another file system than `other`, for moves across them.
bool IsOnAnotherFileSystem(const std::string& folder, const std::string& other) {
  FileStatus there;
  FileStatus here;
  // GetFileStatus returns 0 for a missing path too, so isFolder is what rules out a folder that is
  // not there before the device numbers are compared.
  return GetFileStatus(folder, there) == 0 && GetFileStatus(other, here) == 0 && there.isFolder &&
         here.device != there.device;
}

} // namespace

TEST(Files, StatusTellsFilesFoldersLinksAndDanglingLinksApart) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "file", "12345"));
  ASSERT_EQ(MakeFolder(folder / "folder"), 0);
  ASSERT_EQ(MakeSymbolicLink("file", folder / "toFile"), 0);
  ASSERT_EQ(MakeSymbolicLink(folder / "folder", folder / "toFolder"), 0);
  ASSERT_EQ(MakeSymbolicLink("gone", folder / "dangling"), 0);
  // A size of -2 means that it is not checked, since a folder's size depends on the file system,
  // and -1 is what is reported when there is no file to measure. For toFile the size is the 5
  // bytes of its target, not the 4 of the link's text.
  const struct {
    std::string name;
    bool exists, isFolder, isLink, isDangling;
    int64_t size;
  } cases[] = {
      {"file", true, false, false, false, 5},         {"folder", true, true, false, false, -2},
      {"toFile", true, false, true, false, 5},        {"toFolder", true, true, true, false, -2},
      {"dangling", true, false, true, true, -1},      {"missing", false, false, false, false, -1},
      {"file/below", false, false, false, false, -1},
  };
  for (const auto& entry : cases) {
    FileStatus status;
    // A missing entry is an answer and no error, also for file/below, where the parent is a file
    // and the system would say ENOTDIR.
    EXPECT_EQ(GetFileStatus(folder / entry.name, status), 0) << entry.name;
    EXPECT_EQ(status.exists, entry.exists) << entry.name;
    EXPECT_EQ(status.isFolder, entry.isFolder) << entry.name;
    EXPECT_EQ(status.isLink, entry.isLink) << entry.name;
    EXPECT_EQ(status.isDanglingLink, entry.isDangling) << entry.name;
    if (entry.size != -2) {
      EXPECT_EQ(status.size, entry.size) << entry.name;
    }
    EXPECT_EQ(PathExists(folder / entry.name), entry.exists);
    EXPECT_EQ(IsFolder(folder / entry.name), entry.isFolder);
  }
}

TEST(Files, NamesThatAreNotUtf8PassThroughListingsUnchanged) {
  TempFolder folder;
  // The first two names are not valid UTF-8, and a backslash is an ordinary character in a Linux
  // name. Each file holds its own name, so size and contents can be checked from the listing
  // alone.
  const std::vector<std::string> names = {"caf\xE9", "\xFF\xFE", "plain", "sp ace\\back"};
  for (const std::string& name : names)
    ASSERT_TRUE(WriteFile(folder / name, name));
  std::vector<std::string> listed;
  ASSERT_EQ(ListFolder(folder.Path(), listed), 0);
  EXPECT_EQ(Sorted(listed), Sorted(names));

  FolderReader reader;
  ASSERT_EQ(reader.Open(folder.Path() + "/"), 0);
  std::vector<std::string> read;
  std::string name;
  while (reader.Next(name)) {
    read.push_back(name);
    FileStatus status;
    ASSERT_EQ(reader.Status(name, status), 0);
    EXPECT_EQ(status.size, static_cast<int64_t>(name.size()));
    EXPECT_EQ(ReadFile(folder / name), name);
  }
  // Next also ends the loop when reading fails, so only Error tells a complete listing from one
  // that was cut short.
  EXPECT_EQ(reader.Error(), 0);
  EXPECT_EQ(Sorted(read), Sorted(names));
  EXPECT_EQ(reader.Open(folder / "plain"), ENOTDIR);
}

TEST(Files, LinksResolve) {
  TempFolder folder;
  ASSERT_EQ(MakeFolder(folder / "real"), 0);
  ASSERT_EQ(MakeSymbolicLink("real", folder / "link"), 0);
  std::string target;
  ASSERT_EQ(ReadLink(folder / "link", target), 0);
  EXPECT_EQ(target, "real");
  std::string resolved;
  std::string expected;
  // The expected path is resolved as well, because the temporary folder may itself be reached
  // through a link.
  ASSERT_EQ(RealPath(folder / "real", expected), 0);
  // The path goes to real through the link, back up to the folder, and through the link to real
  // again. The dot and the closing slash must vanish.
  ASSERT_EQ(RealPath(folder / "link/../link/./", resolved), 0);
  EXPECT_EQ(resolved, expected);
  EXPECT_EQ(ReadLink(folder / "real", target), EINVAL);
  EXPECT_EQ(RealPath(folder / "missing", resolved), ENOENT);
  EXPECT_EQ(MakeSymbolicLink("x", folder / "link"), EEXIST);
}

TEST(Files, FoldersAreMadeAndRemovedOnlyWhenThatIsSafe) {
  TempFolder folder;
  ASSERT_EQ(MakeFolder(folder / "a"), 0);
  EXPECT_EQ(MakeFolder(folder / "a"), EEXIST);
  EXPECT_EQ(MakeFolder(folder / "missing/b"), ENOENT);
  ASSERT_TRUE(WriteFile(folder / "a/file", "x"));
  EXPECT_EQ(RemoveFolder(folder / "a"), ENOTEMPTY);
  // Each function removes only its own kind of entry, and the folder can go only after the file in
  // it.
  EXPECT_EQ(RemoveFile(folder / "a"), EISDIR);
  EXPECT_EQ(RemoveFile(folder / "a/file"), 0);
  EXPECT_EQ(RemoveFolder(folder / "a"), 0);
}

TEST(Files, MovingNeverReplacesAnExistingEntry) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "a", "a"));
  ASSERT_TRUE(WriteFile(folder / "b", "b"));
  ASSERT_EQ(MakeFolder(folder / "emptyFolder"), 0);
  // A plain rename would replace b here, and would give ENOTDIR for the folder below. Both must
  // give EEXIST and leave the two files as they were.
  EXPECT_EQ(MoveEntry(folder / "a", folder / "b"), EEXIST);
  EXPECT_EQ(MoveEntry(folder / "emptyFolder", folder / "b"), EEXIST);
  EXPECT_EQ(ReadFile(folder / "a"), "a");
  EXPECT_EQ(ReadFile(folder / "b"), "b");
  EXPECT_EQ(MoveEntry(folder / "a", folder / "c"), 0);
  EXPECT_EQ(ReadFile(folder / "c"), "a");
  EXPECT_FALSE(PathExists(folder / "a"));
  EXPECT_EQ(MoveEntry(folder / "missing", folder / "d"), ENOENT);
}

TEST(Files, MovingToAnotherFileSystemCopiesTheTreeThenDeletesIt) {
  TempFolder folder;
  // A rename can't cross file systems, so a target in the memory file system forces the move to
  // copy and then delete.
  const std::string otherFileSystem = "/dev/shm/" + kestrix::test::UniqueName("move");
  if (!IsOnAnotherFileSystem("/dev/shm", folder.Path()))
    GTEST_SKIP() << "no second file system at hand";
  ASSERT_EQ(MakeFolder(folder / "tree"), 0);
  ASSERT_EQ(MakeFolder(folder / "tree/sub"), 0);
  ASSERT_TRUE(WriteFile(folder / "tree/sub/data", "payload"));
  // Not the usual mode of a new file, so a copy that forgot the mode would be noticed.
  ASSERT_EQ(ChangeMode(folder / "tree/sub/data", 0640), 0);
  // The link's text is relative and must arrive unchanged; it then leads to the moved file.
  ASSERT_EQ(MakeSymbolicLink("sub/data", folder / "tree/link"), 0);

  ASSERT_EQ(MoveEntry(folder / "tree", otherFileSystem), 0);
  EXPECT_FALSE(PathExists(folder / "tree"));
  EXPECT_EQ(ReadFile(otherFileSystem + "/sub/data"), "payload");
  FileStatus data;
  ASSERT_EQ(GetFileStatus(otherFileSystem + "/sub/data", data), 0);
  EXPECT_EQ(data.mode & 07777, 0640u);
  std::string target;
  EXPECT_EQ(ReadLink(otherFileSystem + "/link", target), 0);
  EXPECT_EQ(target, "sub/data");

  ASSERT_TRUE(WriteFile(folder / "file", "x"));
  // The rule against replacing holds on the copying path too, and the refused source stays where
  // it was.
  EXPECT_EQ(MoveEntry(folder / "file", otherFileSystem), EEXIST);
  EXPECT_EQ(ReadFile(folder / "file"), "x");
  // The target lies outside the temporary folder, so it has to be removed here.
  EXPECT_EQ(RemoveTree(otherFileSystem), 0);
}

// A move of a few thousand files from the disk to a memory file system while a second thread adds
// files to the tree as it is copied: every file written ends in the copy or stays in the source,
// nothing is lost, the move is no failure, and it names exactly what stayed.
TEST(Files, MovingToAnotherFileSystemLeavesWhatArrivedMeanwhileAndNamesIt) {
  TempFolder folder;
  const std::string target = "/dev/shm/" + kestrix::test::UniqueName("move-writer");
  if (!IsOnAnotherFileSystem("/dev/shm", folder.Path()))
    GTEST_SKIP() << "no second file system at hand";
  constexpr int kFolders = 10;
  constexpr int kFilesPerFolder = 300;
  const std::string tree = folder / "tree";
  ASSERT_EQ(MakeFolder(tree), 0);
  // Each file is this block followed by its index, so a file that was cut short or mixed up with
  // another fails the comparison.
  const std::string block(2048, 'x');
  for (int f = 0; f < kFolders; ++f) {
    const std::string sub = tree + "/d" + std::to_string(f);
    ASSERT_EQ(MakeFolder(sub), 0);
    for (int i = 0; i < kFilesPerFolder; ++i)
      ASSERT_TRUE(WriteFile(sub + "/f" + std::to_string(i), block + std::to_string(i)));
  }

  // The writer adds files to every folder from the moment the copy begins until it reaches the
  // last folder (or a few thousand files are written); what it wrote whole is remembered.
  std::vector<std::string> written;
  std::thread writer([&] {
    // The target's appearance is the sign that the copy has begun.
    while (!PathExists(target))
      std::this_thread::yield();
    constexpr int kMostWrites = 4000;
    for (int n = 0; n < kMostWrites && !PathExists(target + "/d" + std::to_string(kFolders - 1));
         ++n) {
      // Goes round the folders in turn: with n = 23 the file is d3/w23. The number makes each name
      // unique, and the name is also what the file holds.
      const std::string name = "d" + std::to_string(n % kFolders) + "/w" + std::to_string(n);
      const int fd =
          open((tree + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // The open fails once the move has deleted that source folder. Such a file never existed, so
      // it is not counted as lost.
      if (fd < 0)
        continue;
      // Only a file that was written in full and closed without error is remembered, since the
      // checks below compare whole contents.
      const bool whole = write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
      if (close(fd) == 0 && whole)
        written.push_back(name);
    }
  });
  std::vector<std::string> stayed;
  const int error = MoveEntry(tree, target, &stayed);
  // Joined before the assertion, because ASSERT_EQ returns on failure and destroying a running
  // std::thread ends the process. The join also makes it valid to read what the writer recorded.
  writer.join();
  ASSERT_EQ(error, 0);

  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = "/d" + std::to_string(f) + "/f" + std::to_string(i);
      EXPECT_EQ(ReadFile(target + name), block + std::to_string(i)) << name;
      EXPECT_FALSE(PathExists(tree + name)) << name;
    }
  }
  size_t inSource = 0;
  for (const std::string& name : written) {
    const bool here = ReadFile(tree + "/" + name) == name;
    const bool copied = ReadFile(target + "/" + name) == name;
    // Either place will do, since the writer may be ahead of the copy or behind it.
    EXPECT_TRUE(here || copied) << name << " was lost";
    inSource += here ? 1 : 0;
    // A file the move left is named, unless it is the writer's last, which may have arrived after
    // the move's last look at its folder.
    const bool named = std::find(stayed.begin(), stayed.end(), tree + "/" + name) != stayed.end();
    if (name != written.back()) {
      EXPECT_EQ(named, here) << name;
    }
  }
  for (const std::string& path : stayed)
    EXPECT_TRUE(PathExists(path)) << path;
  // With 12 files left in the source, 12 names are expected, or 11 if the writer's last file came
  // too late to be seen. More would mean that something else was named.
  EXPECT_LE(stayed.size(), inSource);
  // The source tree may disappear only if no file stayed in it.
  EXPECT_EQ(PathExists(tree), inSource != 0);
  std::cout << written.size() << " files written during the move, " << inSource
            << " stayed in the source\n";
  EXPECT_EQ(RemoveTree(target), 0);
}

TEST(Files, CopyingKeepsContentsModeAndTimeAndNeverOverwrites) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "source", "contents"));
  ASSERT_EQ(ChangeMode(folder / "source", 0604), 0);
  // The time is above 2147483647, the limit of a signed 32-bit count of seconds, and differs from
  // the time of the copy, so it can only come from the source.
  ASSERT_EQ(SetModificationTime(folder / "source", 4102444800), 0);
  ASSERT_EQ(CopyFile(folder / "source", folder / "copy"), 0);
  EXPECT_EQ(ReadFile(folder / "copy"), "contents");
  FileStatus status;
  ASSERT_EQ(GetFileStatus(folder / "copy", status), 0);
  EXPECT_EQ(status.mode & 07777, 0604u);
  EXPECT_EQ(status.modificationTime, 4102444800);

  ASSERT_TRUE(WriteFile(folder / "existing", "keep"));
  EXPECT_EQ(CopyFile(folder / "source", folder / "existing"), EEXIST);
  EXPECT_EQ(ReadFile(folder / "existing"), "keep");
  // A link in the target's place is not written through.
  ASSERT_EQ(MakeSymbolicLink(folder / "elsewhere", folder / "trap"), 0);
  EXPECT_EQ(CopyFile(folder / "source", folder / "trap"), EEXIST);
  EXPECT_FALSE(PathExists(folder / "elsewhere"));
  EXPECT_EQ(CopyFile(folder / "missing", folder / "x"), ENOENT);
  EXPECT_EQ(CopyFile(folder.Path(), folder / "x"), EISDIR);
}

TEST(Files, CopyingSomethingThatIsNotAFileFailsInsteadOfBlocking) {
  TempFolder folder;
  // Opening a FIFO for reading normally waits until some process opens it for writing, which
  // nobody does here.
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  // If the copy does block, the alarm kills the child after 5 seconds, which fails the test
  // instead of hanging it. The child's exit code carries the result back.
  EXPECT_EXIT(
      {
        alarm(5);
        const int error = CopyFile(folder / "pipe", folder / "copy");
        std::_Exit(error == EINVAL && !PathExists(folder / "copy") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A tree with everything a copy must not follow or read: links to a file and to a folder
// outside, a dangling link, a loop, a FIFO, a private sub-folder and a private file.
void MakeTreeWithLinks(const TempFolder& folder) {
  ASSERT_EQ(MakeFolder(folder / "outside", 0700), 0);
  ASSERT_TRUE(WriteFile(folder / "outside/secret", "secret"));
  ASSERT_EQ(ChangeMode(folder / "outside/secret", 0600), 0);
  ASSERT_EQ(MakeFolder(folder / "tree"), 0);
  // The mode is set in a second step because the umask applies to the mode a folder is created
  // with.
  ASSERT_EQ(ChangeMode(folder / "tree", 0750), 0);
  ASSERT_EQ(MakeFolder(folder / "tree/private"), 0);
  ASSERT_EQ(ChangeMode(folder / "tree/private", 0700), 0);
  ASSERT_TRUE(WriteFile(folder / "tree/private/note", "note"));
  ASSERT_EQ(ChangeMode(folder / "tree/private/note", 0600), 0);
  // The relative text still leads to the secret from a copy made beside the tree, so following the
  // link would work and be noticed.
  ASSERT_EQ(MakeSymbolicLink("../outside/secret", folder / "tree/toFile"), 0);
  ASSERT_EQ(MakeSymbolicLink(folder / "outside", folder / "tree/toFolder"), 0);
  // A copy that followed this link would walk the whole file system.
  ASSERT_EQ(MakeSymbolicLink("/", folder / "tree/toRoot"), 0);
  ASSERT_EQ(MakeSymbolicLink("gone", folder / "tree/dangling"), 0);
  ASSERT_EQ(MakeSymbolicLink("loop", folder / "tree/loop"), 0);
  ASSERT_EQ(mkfifo((folder / "tree/fifo").c_str(), 0600), 0);
}

// Whether the copy of the tree at `copy` holds the links as links and keeps the modes; a FIFO
// there is allowed only when `fifo`.
void ExpectCopyOfTreeWithLinks(const std::string& copy, bool fifo) {
  // Compared with a sorted listing, so a name added here must go in its sorted place, in both
  // lists.
  const std::vector<std::string> expected =
      fifo
          ? std::vector<std::string>{"dangling", "fifo",     "loop",  "private",
                                     "toFile",   "toFolder", "toRoot"}
          : std::vector<std::string>{"dangling", "loop", "private", "toFile", "toFolder", "toRoot"};
  std::vector<std::string> names;
  ASSERT_EQ(ListFolder(copy, names), 0);
  EXPECT_EQ(Sorted(names), expected);
  // The link toFolder is missing here because its text holds the path of the temporary folder,
  // which differs from run to run.
  const struct {
    const char* link;
    const char* text;
  } links[] = {
      {"toFile", "../outside/secret"}, {"toRoot", "/"}, {"dangling", "gone"}, {"loop", "loop"}};
  for (const auto& link : links) {
    std::string text;
    // ReadLink fails on anything but a link, so this also shows that the entry was not copied as a
    // file or folder.
    EXPECT_EQ(ReadLink(copy + "/" + link.link, text), 0) << link.link;
    EXPECT_EQ(text, link.text) << link.link;
  }
  FileStatus status;
  ASSERT_EQ(GetFileStatus(copy, status), 0);
  EXPECT_EQ(status.mode & 07777, 0750u);
  ASSERT_EQ(GetFileStatus(copy + "/private", status), 0);
  EXPECT_EQ(status.mode & 07777, 0700u);
  ASSERT_EQ(GetFileStatus(copy + "/private/note", status), 0);
  EXPECT_EQ(status.mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(copy + "/private/note"), "note");
}

TEST(Files, TreeCopiesCopyLinksAsLinksKeepModesAndLeaveSpecialEntriesOut) {
  TempFolder folder;
  MakeTreeWithLinks(folder);
  ASSERT_EQ(CopyTree(folder / "tree", folder / "copy", TreeCopyOptions()), 0);
  ExpectCopyOfTreeWithLinks(folder / "copy", false);

  // Refused before anything is made, the entry at fault named.
  TreeCopyOptions refuse;
  refuse.specialEntries = SpecialEntries::Refuse;
  TreeCopyFailure failure;
  EXPECT_EQ(CopyTree(folder / "tree", folder / "refused", refuse, &failure), EOPNOTSUPP);
  EXPECT_EQ(failure.name, "fifo");
  EXPECT_FALSE(PathExists(folder / "refused"));

  // A failure half-way takes back what the copy made, also inside a folder it reused.
  ASSERT_EQ(MakeFolder(folder / "into"), 0);
  // A file has the name of one of the tree's folders, so the copy must fail there, whatever it has
  // already made by then.
  ASSERT_TRUE(WriteFile(folder / "into/private", "in the way"));
  TreeCopyOptions reuse;
  reuse.reuseExistingFolders = true;
  EXPECT_EQ(CopyFolderContents(folder / "tree", folder / "into", reuse, &failure), ENOTDIR);
  EXPECT_EQ(failure.name, "private");
  std::vector<std::string> names;
  ASSERT_EQ(ListFolder(folder / "into", names), 0);
  // Only the file that was there before may be left; the links and other entries copied before the
  // failure must be gone.
  EXPECT_EQ(names, std::vector<std::string>{"private"});
  EXPECT_EQ(ReadFile(folder / "into/private"), "in the way");
}

TEST(Files, ATreeCopyNeverFollowsALinkSwappedInDuringTheWalk) {
  TempFolder folder;
  MakeTreeWithLinks(folder);
  ASSERT_EQ(MakeFolder(folder / "tree/swapped"), 0);
  ASSERT_TRUE(WriteFile(folder / "tree/swapped/plain", "plain"));
  std::atomic<bool> stop{false};
  // Swaps the folder and a file for links to the outside folder and file, and back, all along.
  std::thread swapper([&] {
    while (!stop.load()) {
      // A step may fail while a name is away; the next round puts everything back.
      rename((folder / "tree/swapped").c_str(), (folder / "swapped.away").c_str());
      [[maybe_unused]] const int folderLinked =
          symlink((folder / "outside").c_str(), (folder / "tree/swapped").c_str());
      rename((folder / "tree/private/note").c_str(), (folder / "note.away").c_str());
      [[maybe_unused]] const int fileLinked =
          symlink((folder / "outside/secret").c_str(), (folder / "tree/private/note").c_str());
      // unlink removes a link but refuses a folder, so the real folder can't be lost here if a
      // step before it failed.
      unlink((folder / "tree/swapped").c_str());
      rename((folder / "swapped.away").c_str(), (folder / "tree/swapped").c_str());
      unlink((folder / "tree/private/note").c_str());
      rename((folder / "note.away").c_str(), (folder / "tree/private/note").c_str());
    }
  });
  int copies = 0;
  // Whether a swap falls between two steps of the copy is a matter of chance, so many attempts are
  // made.
  for (int attempt = 0; attempt < 300; ++attempt) {
    const std::string copy = folder / ("copy" + std::to_string(attempt));
    // A copy may fail when a name is away at the wrong moment. That is accepted as long as it
    // leaves nothing behind.
    if (CopyTree(folder / "tree", copy, TreeCopyOptions()) != 0) {
      EXPECT_FALSE(PathExists(copy)) << "a failed copy leaves nothing";
      continue;
    }
    ++copies;
    // Nothing of the outside folder was read: no file of the copy holds the secret.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
      // Looks at the entry itself and not at what it points to. A link to the secret is a valid
      // result of the copy, and reading through it would give a false alarm. The iterator does not
      // enter linked folders either.
      if (entry.symlink_status().type() == std::filesystem::file_type::regular) {
        EXPECT_NE(ReadFile(entry.path()), "secret") << entry.path();
      }
    }
    std::string text;
    // The note may have been copied as a file, as the link put in its place, or not at all.
    // ReadLink fails for a regular file, and only then are the contents checked.
    if (PathExists(copy + "/private/note") && ReadLink(copy + "/private/note", text) != 0) {
      EXPECT_EQ(ReadFile(copy + "/private/note"), "note");
    }
    EXPECT_EQ(RemoveTree(copy), 0);
  }
  stop.store(true);
  swapper.join();
  // If every copy had failed, the checks on the copies would never have run.
  EXPECT_GT(copies, 0);
}

TEST(Files, RecursiveDeleteDoesNotFollowLinksOutOfTheTree) {
  TempFolder folder;
  ASSERT_EQ(MakeFolder(folder / "outside"), 0);
  ASSERT_TRUE(WriteFile(folder / "outside/precious", "keep"));
  ASSERT_EQ(MakeFolder(folder / "tree"), 0);
  ASSERT_EQ(MakeFolder(folder / "tree/deep"), 0);
  ASSERT_EQ(MakeFolder(folder / "tree/deep/deeper"), 0);
  ASSERT_TRUE(WriteFile(folder / "tree/deep/deeper/file", "x"));
  // The link sits below the top folder, so the delete meets it while walking down and must remove
  // the link, not what it leads to.
  ASSERT_EQ(MakeSymbolicLink(folder / "outside", folder / "tree/deep/escape"), 0);
  ASSERT_EQ(MakeSymbolicLink(folder / "outside/precious", folder / "tree/fileLink"), 0);

  EXPECT_EQ(RemoveTree(folder / "tree"), 0);
  EXPECT_FALSE(PathExists(folder / "tree"));
  EXPECT_EQ(ReadFile(folder / "outside/precious"), "keep");

  // A link named by the path itself is removed as a link.
  ASSERT_EQ(MakeSymbolicLink(folder / "outside", folder / "topLink"), 0);
  EXPECT_EQ(RemoveTree(folder / "topLink"), 0);
  EXPECT_FALSE(PathExists(folder / "topLink"));
  EXPECT_EQ(ReadFile(folder / "outside/precious"), "keep");
  // Deleting what does not exist is reported, not taken for success.
  EXPECT_EQ(RemoveTree(folder / "missing"), ENOENT);
}

TEST(Files, CreatingANewFileNeverOpensATakenNameOrALink) {
  TempFolder folder;
  File file;
  ASSERT_TRUE(WriteFile(folder / "taken", "someone else's"));
  EXPECT_EQ(file.Open(folder / "taken", OpenMode::CreateNew), EEXIST);
  // The link's target is missing, so a check that followed the link would find the name free.
  ASSERT_EQ(MakeSymbolicLink(folder / "elsewhere", folder / "link"), 0);
  EXPECT_EQ(file.Open(folder / "link", OpenMode::CreateNew), EEXIST);
  EXPECT_FALSE(PathExists(folder / "elsewhere"));
  EXPECT_EQ(ReadFile(folder / "taken"), "someone else's");
}

// Ordinary POSIX record locks belong to the process, and two opens within one process would not
// conflict. These must belong to each open file.
TEST(Files, ByteRangeLocksConflictBetweenTwoOpensOfOneFile) {
  TempFolder folder;
  ASSERT_TRUE(WriteFile(folder / "lock", "0123456789"));
  File first;
  File second;
  ASSERT_EQ(first.Open(folder / "lock", OpenMode::ReadWrite), 0);
  ASSERT_EQ(second.Open(folder / "lock", OpenMode::ReadWrite), 0);
  // The arguments are the offset, the length and whether the lock is exclusive. While byte 4 is
  // held exclusively, the second open gets neither kind of lock on it, but byte 5 is free.
  ASSERT_EQ(first.LockRange(4, 1, true), 0);
  EXPECT_EQ(second.LockRange(4, 1, true), EAGAIN);
  EXPECT_EQ(second.LockRange(4, 1, false), EAGAIN);
  EXPECT_EQ(second.LockRange(5, 1, true), 0);
  ASSERT_EQ(first.UnlockRange(4, 1), 0);
  // Both now hold a shared lock on byte 4. The first can't make its own exclusive while the
  // other's remains.
  EXPECT_EQ(second.LockRange(4, 1, false), 0);
  EXPECT_EQ(first.LockRange(4, 1, false), 0);
  EXPECT_EQ(first.LockRange(4, 1, true), EAGAIN);
  // Closing gives up the second open's locks on bytes 4 and 5, the two bytes the first then takes.
  second.Close();
  EXPECT_EQ(first.LockRange(4, 2, true), 0);
}

TEST(Files, FileReadsWritesSeeksAndTruncates) {
  TempFolder folder;
  const std::string path = folder / "data";
  File file;
  EXPECT_EQ(file.Open(path, OpenMode::Read), ENOENT);
  // ReadWrite creates the missing file, while Read has just refused to. Opening an object that is
  // already open gives EBUSY.
  ASSERT_EQ(file.Open(path, OpenMode::ReadWrite), 0);
  EXPECT_EQ(file.Open(path, OpenMode::ReadWrite), EBUSY);
  int64_t size = -1;
  ASSERT_EQ(file.GetSize(size), 0);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(file.Write("hello world", 11), 0);
  int64_t position = 0;
  ASSERT_EQ(file.Seek(6, Whence::Begin, position), 0);
  char buffer[16] = {};
  size_t done = 0;
  // From offset 6 only 5 bytes remain, so the read succeeds with fewer than the 16 asked for, and
  // the count tells how many of them are valid.
  ASSERT_EQ(file.Read(buffer, sizeof(buffer), done), 0);
  EXPECT_EQ(std::string(buffer, done), "world");
  // WriteAt and ReadAt carry their own offset and do not move the position, which is still the 11
  // the earlier read left.
  ASSERT_EQ(file.WriteAt(0, "J", 1), 0);
  ASSERT_EQ(file.ReadAt(0, buffer, 5, done), 0);
  EXPECT_EQ(std::string(buffer, done), "Jello");
  ASSERT_EQ(file.Tell(position), 0);
  EXPECT_EQ(position, 11);
  ASSERT_EQ(file.Truncate(5), 0);
  ASSERT_EQ(file.GetSize(size), 0);
  EXPECT_EQ(size, 5);
  // Set after the last write, because writing again would replace the time.
  ASSERT_EQ(file.SetModificationTime(4102444800), 0);
  ASSERT_EQ(file.Sync(), 0);
  EXPECT_EQ(file.Close(), 0);
  FileStatus status;
  ASSERT_EQ(GetFileStatus(path, status), 0);
  EXPECT_EQ(status.modificationTime, 4102444800);

  // Append writes at the end: the file was cut to 5 bytes and now has 6.
  ASSERT_EQ(file.Open(path, OpenMode::Append), 0);
  ASSERT_EQ(file.Write("!", 1), 0);
  file.Close();
  EXPECT_EQ(ReadFile(path), "Jello!");
  ASSERT_EQ(file.Open(path, OpenMode::ReadWrite), 0);
  file.Close();
  EXPECT_EQ(ReadFile(path), "Jello!");
  ASSERT_EQ(file.Open(path, OpenMode::Truncate), 0);
  file.Close();
  EXPECT_EQ(ReadFile(path), "");
  // Truncating to more than the file's size extends it, here from 0 to 3 bytes, and the new bytes
  // read as zero.
  ASSERT_EQ(Truncate(path, 3), 0);
  EXPECT_EQ(ReadFile(path), std::string(3, '\0'));
  // The system lets a folder be opened for reading, so the refusal has to come from Open itself.
  EXPECT_EQ(file.Open(folder.Path(), OpenMode::Read), EISDIR);
}

TEST(Files, FolderFlagsRoundTripThroughAnExtendedAttribute) {
  TempFolder folder;
  const std::string path = folder / "custom";
  ASSERT_EQ(MakeFolder(path), 0);
  // Starts at a value the test never stores, so that the 0 below must have been written by the
  // call.
  uint32_t flags = 99;
  const int error = GetFolderFlags(path, flags);
  if (error == EOPNOTSUPP)
    GTEST_SKIP() << "the temporary file system keeps no user attributes";
  ASSERT_EQ(error, 0);
  // A folder without the attribute counts as having no flags.
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(SetFolderFlags(path, 1), 0);
  ASSERT_EQ(GetFolderFlags(path, flags), 0);
  EXPECT_EQ(flags, 1u);
  ASSERT_EQ(SetFolderFlags(path, 0), 0);
  ASSERT_EQ(GetFolderFlags(path, flags), 0);
  EXPECT_EQ(flags, 0u);
  // Clearing flags that are already clear is no error.
  ASSERT_EQ(SetFolderFlags(path, 0), 0);
  // Written past SetFolderFlags to get text that only begins with a number; it must be refused and
  // not read as 1.
  ASSERT_EQ(setxattr(path.c_str(), kFolderFlagsAttribute, "1x", 2, 0), 0);
  EXPECT_EQ(GetFolderFlags(path, flags), EINVAL);
  EXPECT_EQ(GetFolderFlags(folder / "missing", flags), ENOENT);
}

// Only the form of the path is checked, as the folder the tests are run from is not fixed.
TEST(Files, CurrentFolderIsAbsolute) {
  std::string path;
  ASSERT_EQ(GetCurrentFolder(path), 0);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
}
