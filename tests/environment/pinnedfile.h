// A file that cannot be removed for a while: the stand-in for an entry a move must leave behind.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::test {

// Makes the file impossible to remove (immutable for root, else in a folder nobody may write) or
// possible again; whether that worked.
inline bool PinFile(const std::string& path, bool pinned) {
  if (geteuid() != 0)
    return chmod(path.substr(0, path.rfind('/')).c_str(), pinned ? 0555 : 0755) == 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = pinned ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0)
    close(fd);
  return done;
}

} // namespace kestrix::test
