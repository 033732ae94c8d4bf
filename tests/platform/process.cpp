/*
 * Runs the process lookup, ending and waiting functions against real processes, and the orphan
 * rule also against a table made by hand. The fixture tests start copies of a sleep program that
 * share one name at two paths, look them up by name, then end them by pid and expected path.
 * Whether a process was ended or spared is then read by polling or waiting for the child. The
 * other tests fork their own children or inspect the calling process.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"
#include "tests/support/childprocess.h"

namespace kestrix::platform {
namespace {

using test::SubreaperScope;

// The sleep copies and their processes.
class ProcessTest : public test::SleepCopiesTest {
protected:
  // True when our child has not ended, as the platform layer polls it.
  static bool IsRunning(int32_t pid) {
    bool ended = false;
    int status = 0;
    return PollChild(pid, &ended, &status) == 0 && !ended;
  }
};

TEST_F(ProcessTest, OrphanFromADoubleForkIsFoundAndEndedButNotOneFromAnotherPath) {
  // The scope makes this process the one that adopts the orphans, so it can wait for `first`
  // below; without it they would go to another ancestor and the wait would fail.
  const SubreaperScope subreaper;
  const int32_t first = StartOrphan(mFirst);
  const int32_t second = StartOrphan(mSecond);
  std::vector<int32_t> expected = {first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FindOrphanedProcessesByExecutableName(mName), expected);

  // Both copies share a name, so the refusal rests on the path: `second` runs from mSecond, not
  // mFirst.
  EXPECT_EQ(EndProcess(second, mFirst), EPERM);
  EXPECT_EQ(EndProcess(first, mFirst), 0);
  int status = 0;
  ASSERT_EQ(WaitForChildWithin(first, 10000, &status), 0);
  EXPECT_EQ(ExitCodeOfStatus(status), 128 + SIGKILL);
  EXPECT_TRUE(IsRunning(second));
  EXPECT_EQ(FindOrphanedProcessesByExecutableName(mName), std::vector<int32_t>{second});
}

TEST_F(ProcessTest, ChildWhoseParentRunsIsFoundButNotOrphaned) {
  const int32_t child = StartChild(mFirst);
  EXPECT_EQ(ProcessIdsByExecutableName(mName), std::vector<int32_t>{child});
  EXPECT_TRUE(FindOrphanedProcessesByExecutableName(mName).empty());

  const std::optional<ProcessInfo> info = ReadProcessInfo(child);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parentPid, getpid());
  EXPECT_EQ(info->executable, std::filesystem::canonical(mFirst).string());
  EXPECT_EQ(info->effectiveUid, geteuid());
}

TEST_F(ProcessTest, ExpectedExecutableIsComparedAfterResolvingLinks) {
  const int32_t child = StartChild(mFirst);
  const std::string link = mFolder / "link";
  std::filesystem::create_symlink(mFirst, link);
  EXPECT_EQ(EndProcess(child, mSecond), EPERM);
  EXPECT_EQ(EndProcess(child, link), 0);
  int status = 0;
  // The wait reaps the child before ESRCH is expected: an ended but unreaped child still holds its
  // pid.
  ASSERT_EQ(WaitForChildWithin(child, 10000, &status), 0);
  EXPECT_EQ(ExitCodeOfStatus(status), 128 + SIGKILL);
  EXPECT_EQ(EndProcess(child, link), ESRCH);
}

TEST_F(ProcessTest, AProcessOfAnotherUserIsNeverEnded) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as another user needs root";
  const int32_t child = StartChild(mFirst, true);
  ASSERT_TRUE(IsRunning(child));
  // Root may signal other users' processes, so EPERM here comes from EndProcess's own check,
  // although the path matches.
  EXPECT_EQ(EndProcess(child, mFirst), EPERM);
  EXPECT_TRUE(IsRunning(child));
}

TEST_F(ProcessTest, ExecutableOfADeletedFileLosesTheDeletedMark) {
  const int32_t child = StartChild(mSecond);
  // Linux adds " (deleted)" to the link in /proc once the file is gone; the name and the path
  // comparison must still match.
  std::filesystem::remove(mSecond);
  const std::optional<ProcessInfo> info = ReadProcessInfo(child);
  ASSERT_TRUE(info);
  EXPECT_EQ(ExecutableName(info->executable), mName);
  EXPECT_EQ(EndProcess(child, mSecond), 0);
}

TEST(Process, ProcessesThatDoNotRunAreNotEnded) {
  // To kill(), 0 means the caller's process group and -5 means group 5, so such pids must be
  // refused before any signal is sent. INT32_MAX - 7 lies above Linux's largest possible pid.
  EXPECT_EQ(EndProcess(0, "/bin/sleep"), ESRCH);
  EXPECT_EQ(EndProcess(-5, "/bin/sleep"), ESRCH);
  EXPECT_EQ(EndProcess(INT32_MAX - 7, "/bin/sleep"), ESRCH);
}

TEST(Process, SnapshotIsAscendingAndDescribesTheCallingProcess) {
  const std::vector<ProcessInfo> snapshot = SnapshotProcesses();
  EXPECT_TRUE(
      std::is_sorted(snapshot.begin(), snapshot.end(),
                     [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
  const ProcessInfo* self = FindProcess(snapshot, CurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parentPid, getppid());
  EXPECT_EQ(self->realUid, getuid());
  EXPECT_EQ(self->executable, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_NE(FindProcess(snapshot, 1), nullptr);
  EXPECT_EQ(FindProcess(snapshot, -1), nullptr);
}

TEST(Process, OrphanRuleFollowsTheParent) {
  // The first two columns are pid and parent; the flag is set on the first process of a PID
  // namespace. So 600 is orphaned through the flag of 700, and 300 because 999 is not in the
  // table.
  const std::vector<ProcessInfo> snapshot = {
      {1, 0, 0, 0, true, "/sbin/init"},        {100, 1, 0, 0, false, "/usr/bin/app"},
      {200, 100, 0, 0, false, "/usr/bin/app"}, {300, 999, 0, 0, false, "/usr/bin/app"},
      {400, 500, 0, 0, false, "/usr/bin/app"}, {500, 1, 0, 0, false, "/usr/lib/systemd/systemd"},
      {600, 700, 0, 0, false, "/usr/bin/app"}, {700, 1, 0, 0, true, "/usr/bin/tini"},
      {800, 900, 0, 0, false, "/usr/bin/app"}, {900, 1, 0, 0, false, "/usr/bin/systemd-helper"},
  };
  struct {
    int32_t pid;
    bool orphaned;
  } const cases[] = {
      {100, true},  // parent is process 1
      {200, false}, // parent runs
      {300, true},  // parent gone
      {400, true},  // parent is the user's service manager
      {600, true},  // parent is the first process of a PID namespace
      {800, false}, // a similar name is not the service manager
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsOrphaned(*FindProcess(snapshot, c.pid), snapshot), c.orphaned) << c.pid;
}

TEST_F(ProcessTest, ChildrenOfASubreaperCountAsOrphaned) {
  const int32_t child = StartChild(mFirst);
  EXPECT_TRUE(FindOrphanedProcessesByExecutableName(mName).empty());
  // The same child changes from not orphaned to orphaned, so the rule looks at the parent's
  // present state, not at how the child was started.
  const SubreaperScope subreaper;
  EXPECT_EQ(FindOrphanedProcessesByExecutableName(mName), std::vector<int32_t>{child});
}

// The middle process waits on `checked` until the grandchild has taken its first answer, then
// ends. The grandchild polls getppid() until its parent changes, asks again and sends both answers
// through `answer`.
TEST(Process, ProcessWhoseParentEndedSeesItselfOrphaned) {
  int answer[2];
  int checked[2];
  ASSERT_EQ(pipe(answer), 0);
  ASSERT_EQ(pipe(checked), 0);
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t parent = getpid();
    if (fork() == 0) {
      const char before = IsCurrentProcessOrphaned() ? 'y' : 'n';
      if (write(checked[1], &before, 1) != 1)
        _exit(1);
      while (getppid() == parent)
        SleepMilliseconds(1);
      const char after = IsCurrentProcessOrphaned() ? 'y' : 'n';
      const char report[3] = {before, after, getppid() == 1 ? '1' : 'x'};
      if (write(answer[1], report, sizeof report) != sizeof report)
        _exit(1);
      _exit(0);
    }
    char byte;
    _exit(read(checked[0], &byte, 1) == 1 ? 0 : 1);
  }
  // With this copy of the write end closed, the read below gets end of file, not an endless wait,
  // if the grandchild ends without reporting.
  close(answer[1]);
  close(checked[0]);
  close(checked[1]);
  int status = 0;
  EXPECT_EQ(WaitForChild(middle, &status), 0);
  char report[3] = {};
  ASSERT_EQ(read(answer[0], report, sizeof report), 3);
  close(answer[0]);
  EXPECT_EQ(report[0], 'n');
  // Adopted by process 1 unless a subreaper runs above the tests.
  if (report[2] == '1') {
    EXPECT_EQ(report[1], 'y');
  }
}

TEST(Process, WaitingReportsExitCodesAndTimeouts) {
  const pid_t exiting = fork();
  if (exiting == 0)
    _exit(3);
  int status = 0;
  ASSERT_EQ(WaitForChild(exiting, &status), 0);
  EXPECT_EQ(ExitCodeOfStatus(status), 3);
  EXPECT_EQ(WaitForChild(exiting, &status), ECHILD);

  const pid_t sleeping = fork();
  if (sleeping == 0) {
    pause();
    _exit(0);
  }
  // Timing out leaves the child unreaped, so the second wait can still collect it, with 128 + 15 =
  // 143.
  EXPECT_EQ(WaitForChildWithin(sleeping, 20, &status), ETIMEDOUT);
  kill(sleeping, SIGTERM);
  ASSERT_EQ(WaitForChildWithin(sleeping, 10000, &status), 0);
  EXPECT_EQ(ExitCodeOfStatus(status), 128 + SIGTERM);
}

TEST(Process, ExecutableNameIsTheTextAfterTheLastSlash) {
  EXPECT_EQ(ExecutableName("/usr/bin/sleep"), "sleep");
  EXPECT_EQ(ExecutableName("sleep"), "sleep");
  EXPECT_EQ(ExecutableName("/usr/bin/"), "");
}

} // namespace
} // namespace kestrix::platform
