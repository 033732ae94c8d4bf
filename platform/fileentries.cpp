// The file-system calls on entries by path behind platform/files.h: status and identity, access,
// folders and their listing, links, creation and removal, renames, modes, times and folder flags.
// Every call that can be interrupted by a signal is repeated on EINTR; a tree is removed through
// folder descriptors, so that a link swapped in during the walk is never followed.
#include "platform/files.h"

#include "platform/filesync.h"
#include "platform/filewalk.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

using filewalk::Descriptor;
using filewalk::ErrnoOf;
using filewalk::kWalkFolder;
using filewalk::NamesAt;
using filewalk::ReadLinkAt;
using filewalk::RemoveContentsAt;
using filewalk::StatusAt;

// Trailing slashes are dropped before the search, so "a/b/" gives "a", "/x" gives "/" and a bare
// "x" gives ".". The root is its own parent, which is what ends the recursion in
// MakeFolderWithParents.
std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int GetFileStatus(const std::string& path, FileStatus& status) {
  return StatusAt(AT_FDCWD, path, status);
}

// Uses lstat, so a link answers with its own identity and not its target's. Both outputs are left
// alone on failure.
int GetEntryIdentity(const std::string& path, uint64_t& device, uint64_t& inode) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0)
    return errno;
  device = entry.st_dev;
  inode = entry.st_ino;
  return 0;
}

int FileWriteAccessError(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Adding or removing entries needs write and search permission on the folder. AT_EACCESS tests the
// effective ids, the ones later calls run under.
int FolderWriteAccessError(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int GetEntryKind(const std::string& path, EntryKind& kind) {
  struct stat entry {};
  if (stat(path.c_str(), &entry) != 0) {
    // stat follows links, so a dangling link is Missing and a circular one LinkLoop. Both are
    // answers and return 0; an error such as EACCES is returned while `kind` still reads Missing.
    kind = errno == ELOOP ? EntryKind::LinkLoop : EntryKind::Missing;
    return errno == ELOOP || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  }
  if (S_ISREG(entry.st_mode))
    kind = EntryKind::File;
  else if (S_ISDIR(entry.st_mode))
    kind = EntryKind::Folder;
  else if (S_ISFIFO(entry.st_mode))
    kind = EntryKind::Fifo;
  else if (S_ISSOCK(entry.st_mode))
    kind = EntryKind::Socket;
  else
    kind = EntryKind::Device;
  return 0;
}

bool PathExists(const std::string& path) {
  FileStatus status;
  // A link whose target cannot be read fails the status but is there.
  return GetFileStatus(path, status) == 0 ? status.exists : status.isLink;
}

bool IsFolder(const std::string& path) {
  FileStatus status;
  return GetFileStatus(path, status) == 0 && status.isFolder;
}

int FolderReader::Open(const std::string& path) {
  Close();
  mError = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  mFolder = fdopendir(fd);
  if (mFolder)
    return 0;
  // fdopendir takes over the descriptor only when it succeeds, so it is closed here on failure,
  // after errno has been saved from that close.
  const int error = errno;
  close(fd);
  return error;
}

bool FolderReader::Next(std::string& name) {
  if (!mFolder)
    return false;
  for (;;) {
    // readdir returns null both at the end and on an error. Clearing errno first tells them apart:
    // mError stays 0 after a complete listing.
    errno = 0;
    const dirent* entry = readdir(mFolder);
    if (!entry) {
      mError = errno;
      return false;
    }
    name = entry->d_name;
    if (name != "." && name != "..")
      return true;
  }
}

int FolderReader::Status(const std::string& name, FileStatus& status) const {
  if (!mFolder)
    return EBADF;
  // Looks the name up through the open folder's descriptor, so the answer still concerns that
  // folder if its path is renamed meanwhile.
  return StatusAt(dirfd(mFolder), name, status);
}

void FolderReader::Close() {
  if (mFolder)
    closedir(mFolder);
  mFolder = nullptr;
}

int ListFolder(const std::string& path, std::vector<std::string>& names) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const int error = NamesAt(fd, names);
  close(fd);
  return error;
}

int ReadLink(const std::string& path, std::string& target) {
  return ReadLinkAt(AT_FDCWD, path, target);
}

int RealPath(const std::string& path, std::string& resolved) {
  // With a null buffer realpath allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> result(realpath(path.c_str(), nullptr), &std::free);
  if (!result)
    return errno;
  resolved = result.get();
  return 0;
}

int MakeSymbolicLink(const std::string& target, const std::string& linkPath) {
  return ErrnoOf(symlink(target.c_str(), linkPath.c_str()));
}

int MakeHardLink(const std::string& existing, const std::string& newPath) {
  return ErrnoOf(link(existing.c_str(), newPath.c_str()));
}

int GetCurrentFolder(std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> result(getcwd(nullptr, 0), &std::free);
  if (!result)
    return errno;
  path = result.get();
  return 0;
}

int MakeFolder(const std::string& path, uint32_t mode) {
  return ErrnoOf(mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

// Recurses towards the root until it meets a folder that exists, then creates on the way back. For
// "a/b/c" with only "a" present, it makes "a/b" and then "a/b/c", each with `mode`.
int MakeFolderWithParents(const std::string& path, uint32_t mode) {
  if (path.empty() || IsFolder(path))
    return 0;
  const std::string parent = ParentOf(path);
  if (parent != path && parent != ".")
    if (const int error = MakeFolderWithParents(parent, mode))
      return error;
  // Syncing the parent after each creation puts the new entry on disk before anything is built
  // below it.
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0)
    return SyncFolder(parent);
  if (errno != EEXIST)
    return errno;
  // EEXIST is success if another process made the folder in between, but a file under that name is
  // ENOTDIR.
  return IsFolder(path) ? 0 : ENOTDIR;
}

int RemoveFile(const std::string& path) {
  return ErrnoOf(unlink(path.c_str()));
}

int RemoveFolder(const std::string& path) {
  return ErrnoOf(rmdir(path.c_str()));
}

int RemoveTree(const std::string& path) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0)
    return errno;
  // A link is removed as an entry; what it points to stays untouched.
  if (!S_ISDIR(entry.st_mode))
    return RemoveFile(path);
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return errno;
  int error = RemoveContentsAt(folder);
  close(folder);
  // rmdir is tried even after a failure inside, but the earlier error wins: a child's EACCES is
  // not hidden by the ENOTEMPTY it leads to.
  if (rmdir(path.c_str()) != 0 && error == 0)
    error = errno;
  return error;
}

int ReplaceFile(const std::string& replacement, const std::string& target) {
  // A link has no data of its own to flush: it is renamed as it is.
  const Descriptor file(
      open(replacement.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  // ELOOP is how O_NOFOLLOW reports a link in the last place, so it alone lets the rename go on
  // without a flush.
  if (!file.IsOpen() && errno != ELOOP)
    return errno;
  // The contents must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete data.
  if (file.IsOpen())
    if (const int error = SyncFile(file.Get()))
      return error;
  if (rename(replacement.c_str(), target.c_str()) != 0)
    return errno;
  // The rename has already happened here, so an error from this sync means the target is replaced
  // but the new entry may not be durable.
  return SyncFolder(ParentOf(target));
}

int ChangeMode(const std::string& path, uint32_t mode) {
  return ErrnoOf(fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW));
}

int SetModificationTime(const std::string& path, int64_t seconds) {
  // UTIME_OMIT keeps the access time; the modification time is set to the whole second.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ErrnoOf(utimensat(AT_FDCWD, path.c_str(), times, 0));
}

int Truncate(const std::string& path, int64_t length) {
  return ErrnoOf(truncate(path.c_str(), static_cast<off_t>(length)));
}

int GetFolderFlags(const std::string& path, uint32_t& flags) {
  char value[32] = {};
  // Reading one byte less than the buffer keeps a terminating zero for strtoul, as getxattr adds
  // none.
  const ssize_t length = getxattr(path.c_str(), kFolderFlagsAttribute, value, sizeof(value) - 1);
  if (length < 0) {
    if (errno != ENODATA)
      return errno;
    flags = 0;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(value, &end, 10);
  // The whole value must be one number that fits 32 bits: "12x" stops strtoul after two of three
  // characters and gives EINVAL.
  if (length == 0 || end != value + length || errno != 0 || number > UINT32_MAX)
    return EINVAL;
  flags = static_cast<uint32_t>(number);
  return 0;
}

int SetFolderFlags(const std::string& path, uint32_t flags) {
  // Zero is stored as no attribute at all, matching GetFolderFlags, which reads a missing one as
  // 0. Removing what is not there counts as success.
  if (flags == 0) {
    if (removexattr(path.c_str(), kFolderFlagsAttribute) == 0 || errno == ENODATA)
      return 0;
    return errno;
  }
  const std::string value = std::to_string(flags);
  return ErrnoOf(setxattr(path.c_str(), kFolderFlagsAttribute, value.data(), value.size(), 0));
}

} // namespace kestrix::platform
