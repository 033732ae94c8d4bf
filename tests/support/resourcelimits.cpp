/*
 * Forks a child to run a check and reports its exit code; the limit setters change the calling
 * process, so they belong inside such a child.
 */
#include "tests/support/resourcelimits.h"

#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/childprocess.h"

namespace kestrix::test {

int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // _exit skips the exit handlers and unflushed stdio buffers copied from the test process.
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

int RunAsNobody(const std::function<int()>& body) {
  return RunInChild([&] { return BecomeNobody() ? body() : 125; });
}

void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

void LeaveFreeDescriptors(int count) {
  constexpr rlim_t kDescriptors = 64;
  const rlimit limit{kDescriptors, kDescriptors};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> taken;
  // Fills the descriptor table until open fails, then closes the last ones: with 0 to 2 already
  // open and a count of 2, descriptors 3 to 63 are taken and 63 and 62 are freed.
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
    taken.push_back(fd);
  }
  for (int i = 0; i < count && !taken.empty(); ++i) {
    close(taken.back());
    taken.pop_back();
  }
}

} // namespace kestrix::test
