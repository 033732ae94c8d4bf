// Safe saves on real files, with unnamed and with named temporaries: the target changes only at
// the commit, the temporary is private from its first byte, a killed writer leaves the old or the
// new file whole and nothing the next save does not remove, and a link is saved through.
#include "platform/safesave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

using namespace kestrix::platform;
using kestrix::test::ChildProcess;
using kestrix::test::HelperPath;
using kestrix::test::ReadFile;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

using Names = std::vector<std::string>;

Names NamesIn(const std::string& folder) {
  Names names;
  EXPECT_EQ(ListFolder(folder, names), 0);
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat entry {};
  lstat(path.c_str(), &entry);
  return entry.st_mode & 07777;
}

bool IsLink(const std::string& path) {
  struct stat entry {};
  return lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

int Save(const std::string& target, const std::string& data) {
  File file;
  SafeSave save;
  int error = save.Begin(target, file);
  if (error == 0)
    error = file.Write(data.data(), data.size());
  if (error == 0)
    error = save.Commit(file);
  if (error != 0)
    save.Abandon(file);
  return error;
}

// Waits at most 10 s for one byte from the descriptor; the byte, or 0.
char ReadByte(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return poll(&entry, 1, 10000) == 1 && read(fd, &byte, 1) == 1 ? byte : 0;
}

// Every test runs with unnamed temporaries allowed (false) and with named ones only (true).
class SafeSaveTest : public testing::TestWithParam<bool> {
protected:
  void SetUp() override { SafeSave::SSetUnnamedTemporaries(!GetParam()); }
  void TearDown() override { SafeSave::SSetUnnamedTemporaries(true); }

  bool Named() const { return GetParam(); }

  TempFolder mFolder;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, SafeSaveTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Named" : "UnnamedWherePossible";
                         });

TEST_P(SafeSaveTest, ReplacesTheTargetOnlyAtTheCommitAndIsPrivateFromTheFirstByte) {
  const std::string target = mFolder / "Options.txt";
  ASSERT_TRUE(WriteFile(target, "old"));
  ASSERT_EQ(ChangeMode(target, 0600), 0);
  File file;
  SafeSave save;
  ASSERT_EQ(save.Begin(target, file), 0);
  struct stat temporary {};
  ASSERT_EQ(fstat(file.Descriptor(), &temporary), 0);
  EXPECT_EQ(temporary.st_mode & 07777, 0600u);
  if (Named()) {
    ASSERT_FALSE(save.TemporaryName().empty());
    Names expected{"Options.txt", save.TemporaryName()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(mFolder.Path()), expected);
  }
  ASSERT_EQ(file.Write("new", 3), 0);
  EXPECT_EQ(ReadFile(target), "old");
  ASSERT_EQ(save.Commit(file), 0);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(NamesIn(mFolder.Path()), Names{"Options.txt"});

  // A new file gets the umask's bits.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(Save(mFolder / "New.txt", "fresh"), 0);
  EXPECT_EQ(ReadFile(mFolder / "New.txt"), "fresh");
  EXPECT_EQ(ModeOf(mFolder / "New.txt"), 0666u & ~mask);
  EXPECT_EQ(NamesIn(mFolder.Path()), (Names{"New.txt", "Options.txt"}));
  // An abandoned save leaves the target and no temporary.
  ASSERT_EQ(save.Begin(target, file), 0);
  ASSERT_EQ(file.Write("dropped", 7), 0);
  save.Abandon(file);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(NamesIn(mFolder.Path()), (Names{"New.txt", "Options.txt"}));
}

TEST_P(SafeSaveTest, SavingALinkSavesTheFileItLeadsToAndKeepsTheLink) {
  ASSERT_EQ(MakeFolder(mFolder / "sub"), 0);
  ASSERT_TRUE(WriteFile(mFolder / "sub/real", "old"));
  ASSERT_EQ(ChangeMode(mFolder / "sub/real", 0640), 0);
  ASSERT_EQ(MakeSymbolicLink("sub/real", mFolder / "link"), 0);
  ASSERT_EQ(MakeSymbolicLink(mFolder / "link", mFolder / "chain"), 0);
  ASSERT_EQ(MakeSymbolicLink("missing", mFolder / "sub/dangling"), 0);
  ASSERT_EQ(MakeSymbolicLink("loop", mFolder / "loop"), 0);

  ASSERT_EQ(Save(mFolder / "chain", "new"), 0);
  EXPECT_EQ(ReadFile(mFolder / "sub/real"), "new");
  EXPECT_EQ(ModeOf(mFolder / "sub/real"), 0640u);
  ASSERT_EQ(Save(mFolder / "sub/dangling", "made"), 0);
  EXPECT_EQ(ReadFile(mFolder / "sub/missing"), "made");
  EXPECT_EQ(Save(mFolder / "loop", "never"), ELOOP);
  for (const char* link : {"link", "chain", "sub/dangling", "loop"}) {
    EXPECT_TRUE(IsLink(mFolder / link)) << link;
  }
  EXPECT_EQ(NamesIn(mFolder.Path()), (Names{"chain", "link", "loop", "sub"}));
  EXPECT_EQ(NamesIn(mFolder / "sub"), (Names{"dangling", "missing", "real"}));
}

// Runs `plant` on the open `folder` as user 65534: a forked child opens the folder, then gives
// up root, so that the folders above it need not be open to that user.
bool PlantAsAnotherUser(const std::string& folder, const std::function<bool(int)>& plant) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool made = fd >= 0 && setresgid(65534, 65534, 65534) == 0 &&
                      setresuid(65534, 65534, 65534) == 0 && plant(fd);
    std::_Exit(made ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Makes the symbolic link `name` to `target` in `folder` as user 65534.
bool LinkAsAnotherUser(const std::string& target, const std::string& folder,
                       const std::string& name) {
  return PlantAsAnotherUser(
      folder, [&](int fd) { return symlinkat(target.c_str(), fd, name.c_str()) == 0; });
}

// Makes the empty file `name` with the bits `mode` in `folder` as user 65534.
bool FileAsAnotherUser(const std::string& folder, const std::string& name, mode_t mode) {
  return PlantAsAnotherUser(folder, [&](int fd) {
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool made = file >= 0 && fchmod(file, mode) == 0;
    if (file >= 0)
      close(file);
    return made;
  });
}

// Sets the kernel's protection of links in shared sticky folders for the scope, as root.
class ProtectedSymlinksScope {
public:
  explicit ProtectedSymlinksScope(const std::string& value) {
    mSaved = ReadFile(kPath);
    mChanged = !mSaved.empty() && WriteFile(kPath, value);
  }
  ~ProtectedSymlinksScope() {
    if (mChanged)
      WriteFile(kPath, mSaved);
  }
  ProtectedSymlinksScope(const ProtectedSymlinksScope&) = delete;
  ProtectedSymlinksScope& operator=(const ProtectedSymlinksScope&) = delete;
  bool Changed() const { return mChanged; }

private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  std::string mSaved;
  bool mChanged = false;
};

// A link another user planted in a shared sticky folder is followed only where the kernel would
// follow it for an open: the save of a link of a stranger fails and the file it leads to keeps
// its contents; a link of the saving user, or of the folder's owner, is followed.
TEST_P(SafeSaveTest, ALinkAStrangerPlantedInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting a link as another user needs root";
  const std::string shared = mFolder / "shared";
  ASSERT_EQ(MakeFolder(shared), 0);
  ASSERT_EQ(ChangeMode(shared, 01777), 0);
  const std::string victim = mFolder / "victim";
  ASSERT_TRUE(WriteFile(victim, "private data"));
  ASSERT_EQ(ChangeMode(victim, 0600), 0);
  ASSERT_TRUE(LinkAsAnotherUser(victim, shared, "planted"));

  EXPECT_EQ(Save(shared + "/planted", "written through the link"), EACCES);
  EXPECT_EQ(ReadFile(victim), "private data");
  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_TRUE(IsLink(shared + "/planted"));
  EXPECT_EQ(NamesIn(shared), Names{"planted"});
  EXPECT_EQ(NamesIn(mFolder.Path()), (Names{"shared", "victim"}));

  ASSERT_EQ(MakeSymbolicLink(victim, shared + "/mine"), 0);
  EXPECT_EQ(Save(shared + "/mine", "through my own link"), 0);
  EXPECT_EQ(ReadFile(victim), "through my own link");
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Save(shared + "/planted", "through the owner's link"), 0);
  EXPECT_EQ(ReadFile(victim), "through the owner's link");
}

// Another user plants an entry at the name of a new file while it is saved, with the kernel's
// own link protection off: the commit follows no link the start would not have followed, copies
// no set-id bit of the stranger's, and a failed commit leaves the data in no file others may read.
TEST_P(SafeSaveTest, AnEntryAStrangerPlantsDuringASaveExposesNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting as another user needs root";
  const ProtectedSymlinksScope unprotected("0");
  if (!unprotected.Changed())
    GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  const std::string shared = mFolder / "shared";
  ASSERT_EQ(MakeFolder(shared), 0);
  ASSERT_EQ(ChangeMode(shared, 01777), 0);
  const std::string tool = mFolder / "tool";
  const std::string open = mFolder / "open";
  for (const auto& [path, mode] : {std::pair{tool, 04755u}, std::pair{open, 0666u}}) {
    ASSERT_TRUE(WriteFile(path, "stranger's"));
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(ChangeMode(path, mode), 0);
  }
  const std::string data = "private data";
  const struct {
    const char* name;
    std::function<bool(const std::string&)> plant;
    int error;           // the commit's answer
    std::string through; // the file a planted link leads to, which must stay as it was
  } cases[] = {
      {"link to a set-user-id file",
       [&](const std::string& name) { return LinkAsAnotherUser(tool, shared, name); }, EACCES,
       tool},
      {"link to a file anybody may read",
       [&](const std::string& name) { return LinkAsAnotherUser(open, shared, name); }, EACCES,
       open},
      // Root may replace a stranger's file even in a sticky folder; its set-id bits stay behind.
      {"set-id file",
       [&](const std::string& name) { return FileAsAnotherUser(shared, name, 06777); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = shared + "/" + c.name;
    File file;
    SafeSave save;
    ASSERT_EQ(save.Begin(target, file), 0);
    ASSERT_EQ(file.Write(data.data(), data.size()), 0);
    ASSERT_TRUE(c.plant(c.name));
    EXPECT_EQ(save.Commit(file), c.error);
    for (const std::string& name : NamesIn(shared)) {
      const std::string path = shared + "/" + name;
      if (IsLink(path) || ReadFile(path) != data)
        continue;
      const unsigned mode = ModeOf(path);
      EXPECT_EQ(mode & (S_ISUID | S_ISGID), 0u) << name;
      if (name != c.name) {
        EXPECT_EQ(mode & 077, 0u) << name << " holds the data for others to read";
      }
    }
    if (!c.through.empty()) {
      EXPECT_EQ(ReadFile(c.through), "stranger's");
      EXPECT_TRUE(IsLink(target));
    }
    save.Abandon(file);
    EXPECT_EQ(NamesIn(shared).size(), &c - cases + 1) << "only the planted entries stay";
  }
  EXPECT_EQ(ModeOf(tool), 04755u);
  EXPECT_EQ(ModeOf(open), 0666u);
}

// In a shared folder without the sticky bit anybody may replace the file being saved. The saved
// file takes the bits of a file of the saving user found at the commit, never those of a file
// another user swapped in: that one would choose who reads the saved data.
TEST_P(SafeSaveTest, AFileAnotherUserSwapsInDuringASaveLendsItNoBits) {
  if (geteuid() != 0)
    GTEST_SKIP() << "swapping a file in as another user needs root";
  const std::string shared = mFolder / "shared";
  ASSERT_EQ(MakeFolder(shared), 0);
  ASSERT_EQ(ChangeMode(shared, 0777), 0);
  const auto swapAsAnotherUser = [&](const std::string& name) {
    return FileAsAnotherUser(shared, "swap", 0666) && PlantAsAnotherUser(shared, [&](int fd) {
             return renameat(fd, "swap", fd, name.c_str()) == 0;
           });
  };
  const mode_t mask = umask(0);
  umask(mask);
  const struct {
    const char* name;
    bool exists; // whether the user's 0600 file is there at the start
    std::function<bool(const std::string&)> during;
    unsigned mode;
  } cases[] = {
      {"stranger's file in place of mine", true, swapAsAnotherUser, 0600u},
      {"stranger's file at a new name", false, swapAsAnotherUser, 0666u & ~mask},
      {"my own file made wider", true,
       [&](const std::string& name) { return ChangeMode(shared + "/" + name, 0644) == 0; }, 0644u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = shared + "/" + c.name;
    if (c.exists) {
      ASSERT_TRUE(WriteFile(target, "mine"));
      ASSERT_EQ(ChangeMode(target, 0600), 0);
    }
    File file;
    SafeSave save;
    ASSERT_EQ(save.Begin(target, file), 0);
    ASSERT_EQ(file.Write("private data", 12), 0);
    ASSERT_TRUE(c.during(c.name));
    ASSERT_EQ(save.Commit(file), 0);
    EXPECT_EQ(ReadFile(target), "private data");
    EXPECT_EQ(ModeOf(target), c.mode);
  }
  EXPECT_EQ(NamesIn(shared).size(), std::size(cases)) << "no temporary stays";
}

// Sets the immutable flag of a file for the scope; `Set` false where the file system or the
// user's privileges do not allow it.
class ImmutableScope {
public:
  explicit ImmutableScope(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    mSet = mFd >= 0 && ioctl(mFd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ioctl(mFd, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~ImmutableScope() {
    int flags = 0;
    if (mSet && ioctl(mFd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(mFd, FS_IOC_SETFLAGS, &flags);
    }
    if (mFd >= 0)
      close(mFd);
  }
  ImmutableScope(const ImmutableScope&) = delete;
  ImmutableScope& operator=(const ImmutableScope&) = delete;
  bool Set() const { return mSet; }

private:
  int mFd;
  bool mSet = false;
};

// A commit refused at the start (a folder in the file's place) or at the rename itself (an
// immutable file) leaves the target as it was and no temporary beside it.
TEST_P(SafeSaveTest, ARefusedCommitLeavesNoTemporary) {
  const std::string folderTarget = mFolder / "became a folder";
  const std::string immutable = mFolder / "immutable";
  ASSERT_TRUE(WriteFile(folderTarget, "old"));
  ASSERT_TRUE(WriteFile(immutable, "old"));
  std::unique_ptr<ImmutableScope> frozen;
  const struct {
    std::string target;
    std::function<bool()> refuse;
    int error;
  } cases[] = {
      {folderTarget, [&] { return RemoveFile(folderTarget) == 0 && MakeFolder(folderTarget) == 0; },
       EISDIR},
      {immutable,
       [&] {
         frozen = std::make_unique<ImmutableScope>(immutable);
         return frozen->Set();
       },
       EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    File file;
    SafeSave save;
    ASSERT_EQ(save.Begin(c.target, file), 0);
    ASSERT_EQ(file.Write("new", 3), 0);
    if (!c.refuse()) {
      save.Abandon(file);
      GTEST_SKIP() << "an immutable file needs root and a file system that has the flag";
    }
    EXPECT_EQ(save.Commit(file), c.error);
    EXPECT_EQ(NamesIn(mFolder.Path()), (Names{"became a folder", "immutable"}));
    EXPECT_TRUE(save.TemporaryPath().empty());
    save.Abandon(file);
  }
  EXPECT_EQ(ReadFile(immutable), "old");
}

TEST_P(SafeSaveTest, ALiveWritersTemporaryStaysAndAKilledOnesGoesWithTheNextSave) {
  const std::string target = mFolder / "Options.txt";
  ASSERT_TRUE(WriteFile(target, "old contents"));
  ChildProcess writer;
  ASSERT_TRUE(writer.Start(
      {HelperPath("platform_peer"), "save-and-wait", target, Named() ? "named" : "unnamed"}));
  ASSERT_EQ(writer.ReadLine(), "ready");
  const Names whileWriting = NamesIn(mFolder.Path());
  ASSERT_EQ(Save(target, "saved meanwhile"), 0);
  EXPECT_EQ(NamesIn(mFolder.Path()), whileWriting) << "the live writer's temporary stays";
  if (Named()) {
    EXPECT_EQ(whileWriting.size(), 2u);
  }
  writer.Kill();
  writer.Wait();
  EXPECT_EQ(ReadFile(target), "saved meanwhile");
  ASSERT_EQ(Save(target, "after the kill"), 0);
  EXPECT_EQ(NamesIn(mFolder.Path()), Names{"Options.txt"});
}

TEST_P(SafeSaveTest, SavesKilledAtRandomPointsLeaveOneWholeFileAndTheNextSaveNoTemporary) {
  const std::string target = mFolder / "doc";
  const auto version = [](int k) { return std::string(65536, static_cast<char>('a' + k % 26)); };
  ASSERT_TRUE(WriteFile(target, version(0)));
  for (unsigned seed = 1; seed <= 16; ++seed) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t saver = fork();
    if (saver == 0) {
      for (int k = 1;; ++k) {
        if (k == 2 && write(ready[1], "r", 1) != 1)
          std::_Exit(1);
        Save(target, version(k));
      }
    }
    close(ready[1]);
    const char started = ReadByte(ready[0]);
    close(ready[0]);
    std::minstd_rand random(seed);
    usleep(static_cast<useconds_t>(random() % 4000));
    kill(saver, SIGKILL);
    waitpid(saver, nullptr, 0);
    ASSERT_EQ(started, 'r');
    const std::string now = ReadFile(target);
    ASSERT_EQ(now.size(), 65536u) << "seed " << seed;
    EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "seed " << seed;
    ASSERT_EQ(Save(target, version(0)), 0);
    EXPECT_EQ(NamesIn(mFolder.Path()), Names{"doc"}) << "seed " << seed;
  }
}

// Runs in a child as another user: polls the folder, trying to read every entry, until the
// descriptor `stop` reports the end; reports 'u' when it cannot list the folder, 'r' once it
// polls, then 'L' when it read anything or 'k' when it never did.
[[noreturn]] void PollAsAnotherUser(const std::string& folder, int report, int stop) {
  if (setgid(65534) != 0 || setuid(65534) != 0)
    std::_Exit(2);
  Names names;
  if (ListFolder(folder, names) != 0) {
    std::_Exit(write(report, "u", 1) == 1 ? 0 : 1);
  }
  bool ok = write(report, "r", 1) == 1;
  pollfd end{stop, POLLIN, 0};
  while (ok && poll(&end, 1, 0) == 0) {
    names.clear();
    if (ListFolder(folder, names) != 0)
      continue;
    for (const std::string& name : names) {
      const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      char byte = 0;
      if (fd >= 0 && read(fd, &byte, 1) == 1)
        ok = false;
      if (fd >= 0)
        close(fd);
    }
  }
  std::_Exit(write(report, ok ? "k" : "L", 1) == 1 ? 0 : 1);
}

TEST_P(SafeSaveTest, AnotherUserNeverReadsAPrivateFileWhileItIsSaved) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a reader of another user needs root to start it";
  ASSERT_EQ(ChangeMode(mFolder.Path(), 0755), 0);
  const std::string target = mFolder / "secret";
  ASSERT_TRUE(WriteFile(target, "secret 0"));
  ASSERT_EQ(ChangeMode(target, 0600), 0);
  int report[2];
  int stop[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(stop[1]);
    PollAsAnotherUser(mFolder.Path(), report[1], stop[0]);
  }
  close(report[1]);
  close(stop[0]);
  const char first = ReadByte(report[0]);
  if (first == 'r') {
    for (int i = 1; i <= 60; ++i) {
      if (Save(target, "secret " + std::to_string(i)) != 0) {
        ADD_FAILURE() << "save " << i << " failed";
        break;
      }
    }
  }
  close(stop[1]);
  const char last = first == 'r' ? ReadByte(report[0]) : 0;
  close(report[0]);
  waitpid(reader, nullptr, 0);
  if (first == 'u')
    GTEST_SKIP() << "the other user cannot reach the temporary folder";
  ASSERT_EQ(first, 'r');
  EXPECT_EQ(last, 'k') << "the other user read a file of the save";
  EXPECT_EQ(ReadFile(target), "secret 60");
}

} // namespace
