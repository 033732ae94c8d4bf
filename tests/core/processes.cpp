/*
 * Checks how processes are found by executable name, judged orphaned and ended, using real
 * children instead of fakes. The fixture's tests start copies of the sleep program, compare the
 * ids found with the ids started, and read the outcome from the wait status. Orphans need the
 * subreaper scope: it makes this process their new parent, so it can wait for them.
 */
#include "core/processes.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

TEST(Processes, ProcessIdIsTheForkedChildsOwn) {
  const int32_t parent = GetCurrentProcessIdCached();
  EXPECT_EQ(parent, getpid());
  // The id was cached before the fork, so a cache that outlived it would give the child its
  // parent's id. The child leaves by _exit, so it runs neither the remaining tests nor exit
  // handlers.
  const pid_t child = fork();
  if (child == 0)
    _exit(GetCurrentProcessIdCached() == getpid() && getpid() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

using test::SubreaperScope;

// The sleep copies and their processes, named as the system-information calls take them.
class ProcessQueries : public test::SleepCopiesTest {
protected:
  // True when our (adopted) child has not ended.
  static bool IsRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  // Waits up to ten seconds for our (adopted) child to end; its wait status.
  static int WaitForEnd(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return status;
      usleep(10000);
    }
    // The wait macros read -1 as neither an exit nor a signal, so a timeout fails the caller's
    // check.
    return -1;
  }

  std::u16string Name() const { return std::u16string(mName.begin(), mName.end()); }
};

TEST_F(ProcessQueries, OrphanIsEndedThroughItsPathButOneFromAnotherPathIsNot) {
  const SubreaperScope subreaper;
  const pid_t first = StartOrphan(mFirst);
  const pid_t second = StartOrphan(mSecond);
  std::vector<int32_t> both = {first, second};
  // Process ids can wrap around, so the later process may have the smaller one; the queries answer
  // in ascending order.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(FindOrphanedProcessesByExeName(Name().c_str()), both);
  EXPECT_EQ(GetProcessIdsByExeName(Name().c_str()), both);

  // The second process runs from mSecond, so its id together with the first path must end nothing.
  TerminateProcessById(second, TString::FromAnsiStdString(mFirst));
  TerminateProcessById(first, TString::FromAnsiStdString(mFirst));
  const int status = WaitForEnd(first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(IsRunning(second));
  EXPECT_EQ(FindOrphanedProcessesByExeName(Name().c_str()), std::vector<int32_t>{second});

  // A name differing in case is another executable; no name finds nothing.
  std::u16string upper = Name();
  upper[0] = u'K';
  EXPECT_TRUE(FindOrphanedProcessesByExeName(upper.c_str()).empty());
  EXPECT_TRUE(FindOrphanedProcessesByExeName(u"").empty());
  EXPECT_TRUE(FindOrphanedProcessesByExeName(nullptr).empty());
  // An empty path matches no process, so the id alone is not enough to end one.
  TerminateProcessById(second, TString());
  EXPECT_TRUE(IsRunning(second));
}

TEST_F(ProcessQueries, ChildWhoseParentRunsIsNotAnOrphan) {
  const pid_t child = StartChild(mFirst);
  // The child may not show its new name at once, so this polls for up to five seconds.
  for (int i = 0; i < 500 && GetProcessIdsByExeName(Name().c_str()).empty(); ++i)
    usleep(10000);
  EXPECT_EQ(GetProcessIdsByExeName(Name().c_str()), std::vector<int32_t>{child});
  EXPECT_TRUE(FindOrphanedProcessesByExeName(Name().c_str()).empty());
  EXPECT_FALSE(IsParentProcessGone());
}

TEST_F(ProcessQueries, AnotherProcessOfTheSameFileNameIsAnotherInstance) {
  // Same file name as this test program in another folder: the name alone makes it another
  // instance.
  const std::string copy = mFolder / "a/core_processes";
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  StartChild(copy);
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = IsAnotherInstanceRunning();
    if (!found)
      usleep(10000);
  }
  EXPECT_TRUE(found);
}

} // namespace
} // namespace kestrix
