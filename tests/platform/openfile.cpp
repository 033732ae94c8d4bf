// Opening files named by settings: regular files only, never blocking, private when created,
// links refused where asked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/openfile.h"
#include "tests/support/flushrecord.h"
#include "tests/support/powercutdisk.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

mode_t PermissionsOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElse) {
  const test::TempFolder folder;
  const std::string file = folder / "options.txt";
  ASSERT_TRUE(test::WriteFile(file, std::string("a\0b", 3)));
  std::string content = "stale";
  EXPECT_EQ(ReadRegularFile(file, content, 100), 0);
  EXPECT_EQ(content, std::string("a\0b", 3));
  EXPECT_EQ(ReadRegularFile(file, content, 2), EFBIG);
  EXPECT_EQ(content, "");

  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  } cases[] = {{fifo, EINVAL},
               {folder.Path(), EISDIR},
               {folder / "missing", ENOENT},
               {"/dev/null", EINVAL},
               {"", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadRegularFile(c.path, content, 100), c.error);
    EXPECT_EQ(content, "");
  }
}

TEST(OpenFile, PrivateStreamsAreCreatedPrivateAndRefuseLinksFifosAndFolders) {
  const test::TempFolder folder;
  const std::string file = folder / "trace.txt";
  std::FILE* stream = OpenPrivateStream(file, false);
  ASSERT_NE(stream, nullptr);
  std::fputs("first\n", stream);
  std::fclose(stream);
  EXPECT_EQ(PermissionsOf(file), 0600u);
  stream = OpenPrivateStream(file, true);
  ASSERT_NE(stream, nullptr);
  std::fputs("second\n", stream);
  std::fclose(stream);
  EXPECT_EQ(test::ReadFile(file), "first\nsecond\n");

  ASSERT_EQ(symlink(file.c_str(), (folder / "link").c_str()), 0);
  errno = 0;
  EXPECT_EQ(OpenPrivateStream(folder / "link", false), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(test::ReadFile(file), "first\nsecond\n");

  // A FIFO is refused before anything is truncated or written, also with a reader attached.
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenPrivateStream(fifo, false), nullptr);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  errno = 0;
  EXPECT_EQ(OpenPrivateStream(fifo, true), nullptr);
  EXPECT_EQ(errno, EINVAL);
  close(reader);
  EXPECT_EQ(OpenPrivateStream(folder.Path(), true), nullptr);
}

TEST(OpenFile, RegularStreamsFollowFopenModes) {
  const test::TempFolder folder;
  const std::string file = folder / "Options.txt";
  EXPECT_EQ(OpenRegularStream(file, "rb"), nullptr);
  std::FILE* stream = OpenRegularStream(file, "ab");
  ASSERT_NE(stream, nullptr);
  std::fputs("-A\r\n", stream);
  std::fclose(stream);
  EXPECT_EQ(PermissionsOf(file), 0600u);
  stream = OpenRegularStream(file, "a");
  ASSERT_NE(stream, nullptr);
  std::fputs("-B\r\n", stream);
  std::fclose(stream);
  stream = OpenRegularStream(file, "rb");
  ASSERT_NE(stream, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream), 8u);
  std::fclose(stream);
  EXPECT_STREQ(buffer, "-A\r\n-B\r\n");
  stream = OpenRegularStream(file, "w+");
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_EQ(test::ReadFile(file), "");
  EXPECT_EQ(OpenRegularStream(file, "x"), nullptr);
  EXPECT_EQ(OpenRegularStream(file, nullptr), nullptr);
}

TEST(AppendToRegularFile, AppendsAndCreatesPrivateFilesOnly) {
  const test::TempFolder folder;
  const std::string file = folder / "Options.txt";
  EXPECT_EQ(AppendToRegularFile(file, "\r\n-A\r\n"), 0);
  EXPECT_EQ(AppendToRegularFile(file, "\r\n-B\r\n"), 0);
  EXPECT_EQ(test::ReadFile(file), "\r\n-A\r\n\r\n-B\r\n");
  EXPECT_EQ(PermissionsOf(file), 0600u);
  EXPECT_EQ(AppendToRegularFile(folder / "missing folder/Options.txt", "x"), ENOENT);
  EXPECT_EQ(AppendToRegularFile(folder.Path(), "x"), EISDIR);
}

// An append that meets the file-size limit part-way fails with it and leaves the file as it was,
// not ending in a piece of the new token; an append that cannot begin leaves it too.
TEST(AppendToRegularFile, AnAppendThatFailsPartWayLeavesTheFileAsItWas) {
  const test::TempFolder folder;
  const std::string file = folder / "Options.txt";
  const std::string old = "-A\r\n";
  for (const rlim_t room : {rlim_t{3}, rlim_t{0}}) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(test::WriteFile(file, old));
    EXPECT_EQ(test::RunInChild([&] {
                test::LimitFileSize(old.size() + room);
                return AppendToRegularFile(file, "\r\n-Trace\r\n");
              }),
              EFBIG);
    EXPECT_EQ(test::ReadFile(file), old);
  }
}

// An append that answers 0 is on disk: the file's new contents flushed, then its folder (the file
// may be new), so that the appended option is there after a power cut; watched flush by flush,
// and through a cut on a real file system where one can be made.
TEST(AppendToRegularFile, AnAppendThatAnsweredSurvivesAPowerCut) {
  const test::TempFolder folder;
  const std::string file = folder / "Options.txt";
  {
    test::FlushRecord flushes;
    for (const char* token : {"\r\n-A\r\n", "\r\n-B\r\n"}) {
      ASSERT_EQ(AppendToRegularFile(file, token), 0);
      EXPECT_GE(flushes.DurableFrom(file, folder.Path()), 0)
          << flushes.Missing(file, folder.Path());
    }
  }
  test::PowerCutDisk disk(folder / "disk");
  if (!disk.Mounted())
    GTEST_SKIP() << disk.Reason();
  const std::string onDisk = disk.Path() + "/Options.txt";
  for (const char* token : {"\r\n-A\r\n", "\r\n-B\r\n"}) {
    ASSERT_EQ(AppendToRegularFile(onDisk, token), 0);
    ASSERT_TRUE(disk.Cut());
    ASSERT_TRUE(disk.Restart()) << disk.Reason();
  }
  EXPECT_EQ(test::ReadFile(onDisk), "\r\n-A\r\n\r\n-B\r\n");
}

} // namespace
} // namespace kestrix::platform
