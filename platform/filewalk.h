// The file-system units' shared calls relative to an open folder: a descriptor closed with its
// owner, the status and names of a folder's entries, the removal of a folder's contents, a link's
// target, and the parts of a path. Tree walks work on folder descriptors (openat/unlinkat with
// O_NOFOLLOW), so that a link swapped in during a walk is never followed.
#pragma once

#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrix::platform::filewalk {

// An open descriptor, closed with its owner.
class Descriptor {
public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0)
      close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  bool IsOpen() const { return mFd >= 0; }

private:
  int mFd;
};

// A folder of a walk, never reached through a link below the walk's start.
constexpr int kWalkFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The error of a call that answers 0 on success: errno, else 0.
inline int ErrnoOf(int result) {
  return result == 0 ? 0 : errno;
}

// The status of an entry from its stat record.
void FillStatus(const struct stat& entry, FileStatus& status);

// lstat, then stat for a link, relative to the folder `folderFd` (AT_FDCWD: the current one).
int StatusAt(int folderFd, const std::string& path, FileStatus& status);

// Every name of the open folder `folderFd` ("." and ".." left out); the descriptor stays open.
int NamesAt(int folderFd, std::vector<std::string>& names);

// Removes everything in the open folder `folderFd`; answers the first failure, going on after it.
int RemoveContentsAt(int folderFd);

// The target of the link `name` of the open folder.
int ReadLinkAt(int folder, const std::string& name, std::string& target);

// The path without its final slashes ("/" stays).
std::string WithoutFinalSlashes(std::string path);

// The folder part of a path without final slashes, with its final '/' ("./" for a bare name).
std::string FolderPartOf(const std::string& path);

// The part of a path after its last '/'.
std::string NamePartOf(const std::string& path);

} // namespace kestrix::platform::filewalk
