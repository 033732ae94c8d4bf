// Child processes: argument vectors reach the program unchanged, missing programs fail with
// their errno, descriptors stay closed, nice values are set and read back, and background
// reaping leaves no zombie.
#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/process.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

// Folds both outcomes into one number: a failed start gives the negated errno, such as -ENOENT,
// and a finished child gives its exit code, which is not negative.
int RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
             bool searchPath) {
  int32_t pid = 0;
  const int error = SpawnChild(program, arguments, searchPath, &pid);
  if (error != 0) {
    return -error;
  }
  int status = 0;
  EXPECT_EQ(WaitForChild(pid, &status), 0);
  return ExitCodeOfStatus(status);
}

TEST(SpawnChild, PassesEachArgumentWholeWithoutAShell) {
  const test::TempFolder folder;
  const std::string out = folder / "args";
  const std::vector<std::string> arguments = {"a \"b\" c", "$(touch x)", "", "d\\", "; exit 7"};
  // The extra "sh" fills $0; without it the first argument would land there and be missing from
  // "$@". printf repeats its format for each argument, so the five arguments give five lines, the
  // empty one a blank line.
  std::vector<std::string> shellArguments = {"-c", "printf '%s\\n' \"$@\" > '" + out + "'", "sh"};
  shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(RunToEnd("/bin/sh", shellArguments, false), 0);
  std::string expected;
  for (const std::string& argument : arguments) {
    expected += argument + "\n";
  }
  EXPECT_EQ(test::ReadFile(out), expected);
  EXPECT_EQ(RunToEnd("sh", {"-c", "exit 3"}, true), 3) << "a bare name is looked up in PATH";
  EXPECT_EQ(RunToEnd("sh", {"-c", "exit 3"}, false), -ENOENT) << "without PATH lookup";
  EXPECT_EQ(RunToEnd(folder / "missing", {}, false), -ENOENT);
  ASSERT_TRUE(test::WriteFile(folder / "data", "not a program"));
  EXPECT_EQ(RunToEnd(folder / "data", {}, false), -EACCES);
}

TEST(SpawnChild, ChildSeesOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, this descriptor would be inherited by a plain fork and exec.
  const int descriptor = open("/dev/null", O_RDONLY);
  ASSERT_GE(descriptor, 3);
  // The shell exits with 1 if the number exists among its own descriptors; otherwise it goes on to
  // exit 0.
  const std::string check = "[ -e /proc/self/fd/" + std::to_string(descriptor) + " ] && exit 1";
  EXPECT_EQ(RunToEnd("/bin/sh", {"-c", check + "; exit 0"}, false), 0);
  close(descriptor);
}

TEST(SpawnChild, NiceValuesAndBackgroundReaping) {
  int32_t pid = 0;
  ASSERT_EQ(SpawnChild("/bin/sleep", {"0.3"}, false, &pid), 0);
  int nice = -1;
  ASSERT_EQ(ReadProcessNice(pid, &nice), 0);
  EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0));
  // The values rise because an unprivileged process may raise a nice value but usually not lower
  // it again.
  for (const int value : {5, 19}) {
    ASSERT_EQ(SetProcessNice(pid, value), 0);
    ASSERT_EQ(ReadProcessNice(pid, &nice), 0);
    EXPECT_EQ(nice, value);
  }
  ReapChildInBackground(pid);
  int error = 0;
  // Polls for at most 200 times 20 ms, about 4 seconds. An ended child keeps its pid until it is
  // reaped, so ENOENT shows that the background reaping happened.
  for (int i = 0; i < 200 && (error = ReadProcessNice(pid, &nice)) == 0; ++i) {
    usleep(20000);
  }
  EXPECT_EQ(error, ENOENT) << "the ended child was reaped";
  EXPECT_EQ(ReadProcessNice(-5, &nice), ENOENT);
  EXPECT_NE(KillChild(pid), 0);
}

TEST(SpawnChild, KillEndsTheChild) {
  int32_t pid = 0;
  ASSERT_EQ(SpawnChild("/bin/sleep", {"60"}, false, &pid), 0);
  EXPECT_EQ(KillChild(pid), 0);
  int status = 0;
  ASSERT_EQ(WaitForChild(pid, &status), 0);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(ExitCodeOfStatus(status), 128 + SIGKILL);
}

} // namespace
} // namespace kestrix::platform
