// The freedesktop.org Trash: names at the length limit go in under a shortened unique name and
// come back to their full path by their info file, as a file manager reads it; an entry moved to
// the trash is on disk with its info file.
#include "platform/trash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/filesync.h"
#include "tests/support/childprocess.h"
#include "tests/support/flushrecord.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/tempfolder.h"

using namespace kestrix::platform;
using kestrix::test::ReadFile;
using kestrix::test::RunProgram;
using kestrix::test::TempFolder;
using kestrix::test::TempHome;
using kestrix::test::WriteFile;

namespace {

// The path an info file records, decoded by Python's own reader of percent-encoded text.
std::string RecordedPath(const std::string& infoFile) {
  std::string output;
  const int code =
      RunProgram({"/usr/bin/python3.11", "-c",
                  "import sys, urllib.parse\n"
                  "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
                  "assert lines[0] == '[Trash Info]'\n"
                  "path = [l[5:] for l in lines if l.startswith('Path=')][0]\n"
                  "sys.stdout.buffer.write(urllib.parse.unquote(path).encode('utf-8'))\n",
                  infoFile},
                 &output);
  return code == 0 ? output : "python failed: " + output;
}

TEST(Trash, NamesTooLongForTheirInfoFileGoInShortenedAndComeBackWhole) {
  const TempHome home;
  const TempFolder folder;
  std::string real;
  ASSERT_EQ(RealPath(folder.Path(), real), 0);
  // 250 bytes with blanks, a percent sign and a two-byte character where the name is cut.
  const std::string stem = "a long name % " + std::string(228, 'x');
  const std::vector<std::string> names = {stem + "\xc3\xa9"
                                                 "tail-1",
                                          stem + "\xc3\xa9"
                                                 "tail-2"};
  for (const std::string& name : names) {
    ASSERT_EQ(name.size(), 250u);
    ASSERT_TRUE(WriteFile(real + "/" + name, name.substr(246)));
    ASSERT_EQ(MoveToTrash(real + "/" + name), 0);
    EXPECT_FALSE(PathExists(real + "/" + name));
  }
  const std::string trash = HomeTrashFolder();
  std::vector<std::string> infos;
  ASSERT_EQ(ListFolder(trash + "info", infos), 0);
  ASSERT_EQ(infos.size(), 2u);
  for (const std::string& info : infos) {
    ASSERT_LE(info.size(), 255u);
    const std::string trashName = info.substr(0, info.size() - std::string(".trashinfo").size());
    const std::string original = RecordedPath(trash + "info/" + info);
    ASSERT_EQ(original.substr(0, real.size() + 1), real + "/") << original;
    EXPECT_EQ(MoveEntry(trash + "files/" + trashName, original), 0);
    EXPECT_EQ(ReadFile(original), original.substr(original.size() - 4));
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(PathExists(real + "/" + name)) << "came back under its full name";
  }
}

// A move whose info file cannot be written (the file-size limit) fails with that error, not a
// made-up one; the entry stays where it was and no info file is left.
TEST(Trash, AnInfoFileThatCannotBeWrittenFailsWithItsErrorAndLeavesTheEntry) {
  const TempHome home;
  const TempFolder folder;
  const std::string file = folder / "kept.txt";
  ASSERT_TRUE(WriteFile(file, "contents"));
  EXPECT_EQ(kestrix::test::RunInChild([&] {
              kestrix::test::LimitFileSize(0);
              return MoveToTrash(file);
            }),
            EFBIG);
  EXPECT_EQ(ReadFile(file), "contents");
  std::vector<std::string> infos;
  ASSERT_EQ(ListFolder(HomeTrashFolder() + "info", infos), 0);
  EXPECT_TRUE(infos.empty());
}

// Writes the file and flushes it through the watched seam: it was on disk before the test.
void WriteSettledFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(WriteFile(path, content));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SyncFile(fd), 0);
  close(fd);
}

// An entry moved to the trash is on disk when the move answers: its info file, data and name,
// before the entry leaves its place, then the entry in the trash and its old folder without it,
// in trash folders made on disk; at one flush per file and folder. When a flush fails, the move
// answers its error; the info file goes with the entry: gone while the entry stays, kept once
// the entry is in the trash (only the flushes after its move failed).
TEST(Trash, AnEntryMovedToTheTrashIsOnDiskWithItsInfoFileFirst) {
  const TempHome home;
  const TempFolder folder;
  const std::string trash = HomeTrashFolder();
  const std::string file = folder / "note.txt";
  {
    kestrix::test::FlushRecord flushes;
    WriteSettledFile(file, "note");
    ASSERT_EQ(MoveToTrash(file), 0);
    // The data home's two folders, the trash folder, its two folders, the info file, its folder,
    // the folder the entry went to and the one it left.
    EXPECT_EQ(flushes.Count(), 1 + 8);
    const std::string info = trash + "info/note.txt.trashinfo";
    const std::string entry = trash + "files/note.txt";
    const int infoOnDisk = flushes.DurableFrom(info, home.Path());
    EXPECT_GE(infoOnDisk, 0) << flushes.Missing(info, home.Path());
    EXPECT_GE(flushes.DurableFrom(entry, home.Path()), 0) << flushes.Missing(entry, home.Path());
    EXPECT_LT(infoOnDisk, flushes.NameFlushed(entry)) << "the entry went in before its info file";
    EXPECT_GE(flushes.RemovalFlushed(file), 0) << "the entry's removal is not on disk";
  }
  constexpr int kFlushesOfAMove = 4;
  for (int failing = 0; failing < kFlushesOfAMove; ++failing) {
    SCOPED_TRACE("failing flush " + std::to_string(failing));
    const std::string name = "failing-" + std::to_string(failing);
    ASSERT_TRUE(WriteFile(folder / name, "kept"));
    kestrix::test::FlushRecord flushes;
    flushes.BeforeEach([&](int flush) { return flush == failing ? EIO : 0; });
    EXPECT_EQ(MoveToTrash(folder / name), EIO);
    const bool moved = failing >= 2;
    EXPECT_EQ(ReadFile(folder / name), moved ? "" : "kept");
    EXPECT_EQ(ReadFile(trash + "files/" + name), moved ? "kept" : "");
    EXPECT_EQ(PathExists(trash + "info/" + name + ".trashinfo"), moved);
  }
}

} // namespace
