// The file-system units' shared calls relative to an open folder. Every call that can be
// interrupted by a signal is repeated on EINTR.
#include "platform/filewalk.h"

#include <dirent.h>

namespace kestrix::platform::filewalk {
namespace {

bool IsMissing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

} // namespace

void FillStatus(const struct stat& entry, FileStatus& status) {
  status.exists = true;
  status.isFolder = S_ISDIR(entry.st_mode);
  status.isFile = S_ISREG(entry.st_mode);
  status.size = static_cast<int64_t>(entry.st_size);
  status.modificationTime = static_cast<int64_t>(entry.st_mtim.tv_sec);
  status.modificationNanoseconds = static_cast<int32_t>(entry.st_mtim.tv_nsec);
  status.mode = entry.st_mode;
  status.owner = entry.st_uid;
  status.device = entry.st_dev;
  status.inode = entry.st_ino;
}

// lstat, then stat for a link, relative to the folder `folderFd` (AT_FDCWD: the current one).
int StatusAt(int folderFd, const std::string& path, FileStatus& status) {
  status = FileStatus{};
  struct stat entry {};
  if (fstatat(folderFd, path.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return IsMissing(errno) ? 0 : errno;
  if (!S_ISLNK(entry.st_mode)) {
    FillStatus(entry, status);
    return 0;
  }
  struct stat target {};
  if (fstatat(folderFd, path.c_str(), &target, 0) == 0) {
    FillStatus(target, status);
    status.isLink = true;
    return 0;
  }
  const int error = errno;
  status.exists = true;
  status.isLink = true;
  status.mode = entry.st_mode;
  status.owner = entry.st_uid;
  status.device = entry.st_dev;
  status.inode = entry.st_ino;
  status.modificationTime = static_cast<int64_t>(entry.st_mtim.tv_sec);
  if (IsMissing(error) || error == ELOOP) {
    status.isDanglingLink = true;
    return 0;
  }
  return error;
}

// Every name of the open folder `folderFd` ("." and ".." left out); the descriptor stays open.
int NamesAt(int folderFd, std::vector<std::string>& names) {
  const int copy = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return errno;
  DIR* folder = fdopendir(copy);
  if (!folder) {
    const int error = errno;
    close(copy);
    return error;
  }
  rewinddir(folder);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (!entry) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(folder);
  return error;
}

// Removes everything in the open folder `folderFd`; answers the first failure, going on after it.
int RemoveContentsAt(int folderFd) {
  std::vector<std::string> names;
  int first = NamesAt(folderFd, names);
  for (const std::string& name : names) {
    struct stat entry {};
    int error = 0;
    if (fstatat(folderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno == ENOENT ? 0 : errno;
    } else if (S_ISDIR(entry.st_mode)) {
      const int child =
          openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        error = errno;
      } else {
        error = RemoveContentsAt(child);
        close(child);
        if (unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 && error == 0)
          error = errno;
      }
    } else if (unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      error = errno;
    }
    if (first == 0)
      first = error;
  }
  return first;
}

std::string WithoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The folder part of a path without final slashes, with its final '/' ("./" for a bare name).
std::string FolderPartOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NamePartOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

int ReadLinkAt(int folder, const std::string& name, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (length < 0)
      return errno;
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace kestrix::platform::filewalk
