// The freedesktop.org Trash with names at the length limit: the entry goes in under a shortened
// unique name and comes back to its full path by its info file, as a file manager reads it.
#include "platform/trash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/childprocess.h"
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

} // namespace
