#include "tests/support/sharedobjects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/sharedmemory.h"

namespace kestrix::test {

std::string UniqueName(const std::string& topic) {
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

void MakeForeignObject(const std::string& posixName, mode_t mode, uid_t owner) {
  const int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << posixName;
  ASSERT_EQ(fchmod(fd, mode), 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  if (owner != geteuid()) {
    ASSERT_EQ(fchown(fd, owner, owner), 0);
  }
  close(fd);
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
