// A child process for the platform tests: a helper program started with fork/exec whose
// standard output is read line by line, so that a test can wait for the child to reach a point
// ("ready") before it acts (kills it, opens what it made).
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrix::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      Wait();
    }
    if (mOutput >= 0)
      close(mOutput);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `arguments[0]` with the arguments; false when it cannot be started.
  bool Start(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
      return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int error = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    mOutput = pipeFds[0];
    if (error != 0)
      mPid = -1;
    return error == 0;
  }

  // The next line of the child's output without its line end; empty after `timeoutMs` or at
  // the end of the output.
  std::string ReadLine(int timeoutMs = 10000) {
    std::string line;
    for (;;) {
      pollfd entry{mOutput, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) <= 0)
        return line;
      char c = 0;
      if (read(mOutput, &c, 1) != 1 || c == '\n')
        return line;
      line += c;
    }
  }

  void Kill(int signal = SIGKILL) {
    if (mPid > 0)
      kill(mPid, signal);
  }

  // Waits for the child; its exit code, 128 + the signal that ended it, or -1.
  int Wait() {
    if (mPid <= 0)
      return -1;
    int status = 0;
    pid_t result = 0;
    do {
      result = waitpid(mPid, &status, 0);
    } while (result < 0 && errno == EINTR);
    mPid = -1;
    if (result < 0)
      return -1;
    if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

 private:
  pid_t mPid = -1;
  int mOutput = -1;
};

// The path of a helper program built beside the tests.
inline std::string HelperPath(const std::string& name) {
  return std::string(KESTRIX_TEST_BIN_DIR) + "/" + name;
}

} // namespace kestrix::test
