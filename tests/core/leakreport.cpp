// The leak report: one line per count, appended to a private file that is never a link.
#include "core/leakreport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

TEST(LeakReport, AppendsOneLinePerCountToThePrivateFile) {
  const test::TempFolder folder;
  const std::string path = folder / "leaks.txt";
  SetMemoryLeaksFile(path);
  WriteMemoryLeakCount("small-block pool", 3);
  WriteMemoryLeakCount("strings", 0);
  EXPECT_EQ(test::ReadFile(path), "3 memory leaks (small-block pool)\n0 memory leaks (strings)\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  ASSERT_EQ(symlink(path.c_str(), (folder / "link.txt").c_str()), 0);
  SetMemoryLeaksFile(folder / "link.txt");
  WriteMemoryLeakCount("through link", 1);
  SetMemoryLeaksFile("");
  WriteMemoryLeakCount("nowhere", 1);
  EXPECT_EQ(test::ReadFile(path), "3 memory leaks (small-block pool)\n0 memory leaks (strings)\n");
}

} // namespace
} // namespace kestrix
