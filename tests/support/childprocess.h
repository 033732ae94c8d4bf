// Child processes for the tests: `ChildProcess` starts a program (a helper built beside the tests,
// Python, a tool) with posix_spawn and reads its standard output line by line, so that a test can
// wait for the child to reach a point ("ready") before it acts (kills it, opens what it made).
// `CommandOutput` runs a shell command and returns what it printed.
//
//   ChildProcess peer;
//   ASSERT_TRUE(peer.Start({HelperPath("platform_peer"), "hold-mutex", name}));
//   ASSERT_EQ(peer.ReadLine(), "ready");
//
// A ChildProcess belongs to one test on one thread; a child still running when the object goes
// is killed and reaped.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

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
  // Sends the signal to the child while it runs.
  void Kill(int signal = SIGKILL);
  // Waits for the child; its exit code, 128 + the signal that ended it, or -1.
  int Wait();

private:
  pid_t mPid = -1;
  int mOutput = -1;
};

// The path of a helper program built beside the tests.
std::string HelperPath(const std::string& name);

// The output of a shell command without its final line ends; empty when it cannot be run.
std::string CommandOutput(const std::string& command);

} // namespace kestrix::test
