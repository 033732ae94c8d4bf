/*
 * Names, inspects and creates shared-memory objects for the tests. The checks use stat on the
 * entry under /dev/shm instead of going through the framework, so they see what another process
 * would. The exchange names build on the unique names, and the platform code translates them to
 * POSIX names.
 */
#include "tests/support/sharedobjects.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/sharedmemory.h"

namespace kestrix::test {

std::string UniqueName(const std::string& topic) {
  // A forked child has another process id, so a name shared with it must be made before the fork.
  // Process 4242 and topic "a" give "kestrix-test.4242.a".
  return "kestrix-test." + std::to_string(getpid()) + "." + topic;
}

std::string DevShmPath(const std::string& posixName) {
  return "/dev/shm" + posixName;
}

bool ObjectExists(const std::string& posixName) {
  struct stat entry {};
  return stat(DevShmPath(posixName).c_str(), &entry) == 0;
}

testing::AssertionResult IsPrivateObject(const std::string& posixName) {
  struct stat entry {};
  if (stat(DevShmPath(posixName).c_str(), &entry) != 0)
    return testing::AssertionFailure() << posixName << " does not exist";
  if ((entry.st_mode & 07777) != 0600 || entry.st_uid != geteuid())
    return testing::AssertionFailure()
           << posixName << " has mode 0" << std::oct << (entry.st_mode & 07777) << std::dec
           << " and owner " << entry.st_uid;
  return testing::AssertionSuccess();
}

namespace {

// Makes the object in this process: 0 or the errno of the step that failed.
int MakeObject(const std::string& posixName, mode_t mode) {
  const int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return errno;
  // The umask cuts the mode given to shm_open, so fchmod sets the exact one (0666 would become
  // 0644 under umask 022). The error is kept before close can change errno.
  const int error = fchmod(fd, mode) != 0 || ftruncate(fd, 4096) != 0 ? errno : 0;
  close(fd);
  return error;
}

} // namespace

void MakeForeignObject(const std::string& posixName, mode_t mode, uid_t owner) {
  if (owner == geteuid()) {
    ASSERT_EQ(MakeObject(posixName, mode), 0) << posixName;
    return;
  }
  // Another user makes it, in a child that has become that user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first: once the user id is given up, the process no longer has the right
    // to change its group.
    const bool becameOwner =
        setresgid(owner, owner, owner) == 0 && setresuid(owner, owner, owner) == 0;
    // The child answers by exit code alone, since a test failure recorded in its memory would not
    // reach the parent.
    _exit(becameOwner && MakeObject(posixName, mode) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "user " << owner << " could not make " << posixName;
}

ExchangeNames::ExchangeNames(const std::string& topic)
    : mapping(UniqueName(topic)), toPeer(UniqueName(topic + ".toPeer")),
      toParent(UniqueName(topic + ".toParent")) {}

std::vector<std::string> ExchangeNames::PosixNames() const {
  using platform::SharedNamespace;
  return {platform::SharedMemoryPosixName(mapping),
          platform::SharedMemoryPosixName(toPeer, SharedNamespace::Event),
          platform::SharedMemoryPosixName(toParent, SharedNamespace::Event)};
}

} // namespace kestrix::test
