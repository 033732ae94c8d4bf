#include "tests/support/sharedobjects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace kestrix::test {

std::string UniqueName(const std::string& topic) {
  return "kestrix-test." + topic + "." + std::to_string(getpid());
}

std::string DevShmPath(const std::string& posixName) {
  return "/dev/shm" + posixName;
}

bool ObjectExists(const std::string& posixName) {
  struct stat entry {};
  return stat(DevShmPath(posixName).c_str(), &entry) == 0;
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

} // namespace kestrix::test
