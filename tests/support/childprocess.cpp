#include "tests/support/childprocess.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrix::test {

ChildProcess::~ChildProcess() {
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    Wait();
  }
  if (mOutput >= 0)
    close(mOutput);
}

bool ChildProcess::Start(const std::vector<std::string>& arguments) {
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

std::string ChildProcess::ReadLine(int timeoutMs) {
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

void ChildProcess::Kill(int signal) {
  if (mPid > 0)
    kill(mPid, signal);
}

int ChildProcess::Wait() {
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

std::string HelperPath(const std::string& name) {
  return std::string(KESTRIX_TEST_BIN_DIR) + "/" + name;
}

std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return output;
  char buffer[512];
  while (const size_t got = fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, got);
  pclose(pipe);
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output;
}

} // namespace kestrix::test
