/*
 * Mounts a size-limited tmpfs and controls its free room through one filler file, which Fill grows
 * and Free shortens. Both need a successful mount: without one they would work on whatever file
 * system holds the folder.
 */
#include "tests/support/smallfilesystem.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::test {

SmallFileSystem::SmallFileSystem(std::string folder, size_t bytes) : mFolder(std::move(folder)) {
  if (geteuid() != 0 || (mkdir(mFolder.c_str(), 0755) != 0 && errno != EEXIST)) {
    return;
  }
  // Mode 0777 lets a process that has become another user create files here too.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  mMounted = mount("tmpfs", mFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mMounted) {
    // A lazy detach succeeds even while files on the mount are still open; the folder itself
    // stays.
    umount2(mFolder.c_str(), MNT_DETACH);
  }
}

bool SmallFileSystem::Fill() {
  // Appending lets a second Fill continue after what Free left of the filler.
  const int fd =
      open((mFolder + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const std::vector<char> block(4096, 'f');
  ssize_t written = 0;
  while ((written = write(fd, block.data(), block.size())) > 0) {
  }
  // The last page may take a part of a block.
  while (written >= 0 && (written = write(fd, block.data(), 1)) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

void SmallFileSystem::Free(size_t bytes) {
  const std::string filler = mFolder + "/.filler";
  struct stat status {};
  if (stat(filler.c_str(), &status) != 0) {
    return;
  }
  const auto size = static_cast<size_t>(status.st_size);
  // With 65536 bytes of filler, Free(8192) cuts it to 57344; asking for more than it holds cuts it
  // to 0 instead of wrapping below zero.
  const int ignored = truncate(filler.c_str(), static_cast<off_t>(size > bytes ? size - bytes : 0));
  (void)ignored;
}

} // namespace kestrix::test
