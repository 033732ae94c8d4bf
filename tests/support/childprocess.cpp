/*
 * Starts, watches and reaps real processes for tests. ChildProcess owns one spawned program and
 * the read end of its standard output; RunProgram reads that to the end before waiting, because a
 * child blocked on a full pipe would never exit. SleepCopiesTest forks copies of sleep, returns
 * once their exec has succeeded or failed, and records each pid for TearDown to kill.
 */
#include "tests/support/childprocess.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrix::test {
namespace {

// Reads the close-on-exec pipe to its end and closes it: every writer has then executed or ended.
void WaitForExec(int fd) {
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  close(fd);
}

// Waits for our child to end, through interruptions.
void Reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

ChildProcess::~ChildProcess() {
  // The guard matters: kill with -1 would signal every process it may reach.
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
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  const int error = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, ReadAll would never see the end of the output.
  close(pipeFds[1]);
  mOutput = pipeFds[0];
  if (error != 0)
    mPid = -1;
  return error == 0;
}

// Reads byte by byte so that nothing after the newline is taken from a later read. The timeout
// applies to each byte, and a timeout or end of output returns the partial line.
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

std::string ChildProcess::ReadAll() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(mOutput, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return text;
    text.append(buffer, static_cast<size_t>(count));
  }
}

int RunProgram(const std::vector<std::string>& arguments, std::string* output) {
  ChildProcess child;
  if (!child.Start(arguments))
    return -1;
  std::string text = child.ReadAll();
  if (output)
    *output = std::move(text);
  return child.Wait();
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
  // Forgetting the pid stops a later Kill from hitting a process that reuses the number.
  mPid = -1;
  if (result < 0)
    return -1;
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

SubreaperScope::SubreaperScope() {
  // Orphaned descendants now become children of this process, which can then wait for them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

SubreaperScope::~SubreaperScope() {
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void SleepCopiesTest::SetUp() {
  mName = "kxsleep-" + std::to_string(getpid());
  chmod(mFolder.Path().c_str(), 0755);
  for (const char* sub : {"a", "b"}) {
    const std::string folder = mFolder / sub;
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), 0755);
    std::filesystem::copy_file("/bin/sleep", folder + "/" + mName);
    chmod((folder + "/" + mName).c_str(), 0755);
  }
  mFirst = mFolder / ("a/" + mName);
  mSecond = mFolder / ("b/" + mName);
}

void SleepCopiesTest::TearDown() {
  for (const pid_t pid : mStarted) {
    kill(pid, SIGKILL);
    // If an orphan was adopted elsewhere, waitpid fails with ECHILD and Reap returns at once.
    Reap(pid);
  }
}

bool BecomeNobody() {
  // The user id goes last, since giving up root also gives up the right to change groups.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

pid_t SleepCopiesTest::StartChild(const std::string& path, bool asNobody) {
  int ready[2];
  EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (asNobody && !BecomeNobody())
      _exit(126);
    execl(path.c_str(), path.c_str(), "60", nullptr);
    _exit(127);
  }
  // The parent's own write end must be closed first, or WaitForExec would never reach the end of
  // the pipe.
  close(ready[1]);
  WaitForExec(ready[0]);
  mStarted.push_back(child);
  return child;
}

pid_t SleepCopiesTest::StartOrphan(const std::string& path) {
  int ready[2];
  EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execl(path.c_str(), path.c_str(), "60", nullptr);
      _exit(127);
    }
    // The parent's read fails the test when this write does not arrive.
    [[maybe_unused]] const ssize_t sent = write(ready[1], &grandchild, sizeof grandchild);
    // The middle process exits at once, which is what orphans the grandchild.
    _exit(0);
  }
  close(ready[1]);
  pid_t grandchild = -1;
  EXPECT_EQ(read(ready[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  WaitForExec(ready[0]);
  Reap(middle);
  mStarted.push_back(grandchild);
  return grandchild;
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
  // Drops trailing newlines, as the shell's command substitution does.
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output;
}

} // namespace kestrix::test
