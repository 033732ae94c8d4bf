// Child processes for the tests: `ChildProcess` starts a program (a helper built beside the tests,
// Python, a tool) with posix_spawn and reads its standard output line by line, so that a test can
// wait for the child to reach a point ("ready") before it acts (kills it, opens what it made).
// `RunProgram` runs a program to its end with an argument vector; `CommandOutput` runs a shell
// command and returns what it printed. `SleepCopiesTest` is a
// fixture for the process queries: copies of /bin/sleep and the children and orphans started
// from them; `SubreaperScope` lets the test process reap the orphans.
//
//   ChildProcess peer;
//   ASSERT_TRUE(peer.Start({HelperPath("platform_peer"), "hold-mutex", name}));
//   ASSERT_EQ(peer.ReadLine(), "ready");
//
// A ChildProcess belongs to one test on one thread; a child still running when the object goes
// is killed and reaped.
#pragma once

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/tempfolder.h"

namespace kestrix::test {

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `arguments[0]` with the arguments; false when it cannot be started.
  bool Start(const std::vector<std::string>& arguments);
  // The next line of the child's output without its line end; empty after `timeoutMs` or at
  // the end of the output.
  std::string ReadLine(int timeoutMs = 10000);
  // The rest of the child's output, up to its end.
  std::string ReadAll();
  // Sends the signal to the child while it runs.
  void Kill(int signal = SIGKILL);
  // Waits for the child; its exit code, 128 + the signal that ended it, or -1.
  int Wait();

private:
  pid_t mPid = -1;
  int mOutput = -1;
};

// Makes the calling process user and group 65534 without supplementary groups (only root may
// do that); false when it cannot. For a child between fork and exec.
bool BecomeNobody();

// The path of a helper program built beside the tests.
std::string HelperPath(const std::string& name);

// Runs the program with the arguments (no shell, so no quoting) and waits for it; its exit code as
// ChildProcess::Wait gives it (-1 when it cannot be started), with what it printed in `output`.
int RunProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

// The output of a shell command without its final line ends; empty when it cannot be run.
std::string CommandOutput(const std::string& command);

// Makes the test process the subreaper of its descendants for the lifetime of the object, so that
// orphans it makes are given to it rather than to whatever runs above it, and it can reap them.
class SubreaperScope {
public:
  SubreaperScope();
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// Two copies of /bin/sleep with one file name ("kxsleep-<process id>", `mName`) in the folders
// "a" and "b" of a temporary folder readable by all (`mFirst`, `mSecond`), and the processes
// started from them; every process still running is killed and reaped at the end of the test.
class SleepCopiesTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `path 60` as our child, returning once it runs the executable; with `asNobody` the
  // child runs as user and group 65534 (only root may do that).
  pid_t StartChild(const std::string& path, bool asNobody = false);
  // Starts `path 60` in a grandchild whose parent ends at once (a double fork); returns the
  // grandchild's id once it runs the executable. Needs a SubreaperScope to be reaped here.
  pid_t StartOrphan(const std::string& path);

  TempFolder mFolder;
  std::string mName;
  std::string mFirst;
  std::string mSecond;
  std::vector<pid_t> mStarted;
};

} // namespace kestrix::test
