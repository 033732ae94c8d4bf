// File-system calls behind platform/files.h. Every call that can be interrupted by a signal is
// repeated on EINTR; tree walks work on folder descriptors (openat/unlinkat with O_NOFOLLOW), so
// that a link swapped in during a walk is never followed.
#include "platform/files.h"

#include <cerrno>
#include <climits>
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

// Moves `count` bytes with `transfer(at, size)`, one read or write call for the `size` bytes that
// start `at` bytes into the data, repeating after interruptions and short transfers; `done`
// counts the bytes moved. A transfer of nothing ends a read (the end of the file) and fails a
// write (EIO).
template <typename TTransfer>
int TransferAll(size_t count, size_t& done, bool reading, TTransfer transfer) {
  done = 0;
  while (done < count) {
    // Asks only for what is still missing: with 10 bytes wanted and 4 moved, the next call is
    // transfer(4, 6). `done` therefore stays correct when a later call fails.
    const ssize_t moved = transfer(done, count - done);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved < 0)
      return errno;
    if (moved == 0)
      return reading ? 0 : EIO;
    done += static_cast<size_t>(moved);
  }
  return 0;
}

// Cuts the last component after dropping trailing slashes: "a/b/" gives "a", "/x" gives "/", and a
// name without a slash gives ".", so the result can be opened as a folder.
std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Sets none of the link fields, so callers reset the status first and StatusAt marks links itself.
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

// ENOTDIR counts too: in "file/x" a component on the way is no folder, so the entry cannot exist.
bool IsMissing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// lstat, then stat for a link, relative to the folder `folderFd` (AT_FDCWD: the current one).
int StatusAt(int folderFd, const std::string& path, FileStatus& status) {
  status = FileStatus{};
  struct stat entry {};
  // A missing entry is an answer, not an error: the result is 0 and `exists` keeps its reset
  // value.
  if (fstatat(folderFd, path.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return IsMissing(errno) ? 0 : errno;
  if (!S_ISLNK(entry.st_mode)) {
    FillStatus(entry, status);
    return 0;
  }
  struct stat target {};
  // For a link that resolves, size, mode and identity are the target's, and only isLink shows that
  // a link was passed through.
  if (fstatat(folderFd, path.c_str(), &target, 0) == 0) {
    FillStatus(target, status);
    status.isLink = true;
    return 0;
  }
  // The target cannot be read, so the link's own data is reported. errno is saved first because
  // the error decides below whether the link is dangling.
  const int error = errno;
  status.exists = true;
  status.isLink = true;
  status.mode = entry.st_mode;
  status.owner = entry.st_uid;
  status.device = entry.st_dev;
  status.inode = entry.st_ino;
  status.modificationTime = static_cast<int64_t>(entry.st_mtim.tv_sec);
  // A missing target or a circular chain makes the link dangling, with result 0. Another error,
  // such as EACCES, is returned, but exists and isLink are already set, which PathExists relies
  // on.
  if (IsMissing(error) || error == ELOOP) {
    status.isDanglingLink = true;
    return 0;
  }
  return error;
}

// Every name of the open folder `folderFd` ("." and ".." left out); the descriptor stays open.
int NamesAt(int folderFd, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and the caller
  // keeps its own.
  const int copy = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return errno;
  DIR* folder = fdopendir(copy);
  if (!folder) {
    const int error = errno;
    close(copy);
    return error;
  }
  // The duplicate shares its read position with `folderFd`, so without the rewind a folder already
  // read would list as empty.
  rewinddir(folder);
  int error = 0;
  for (;;) {
    // A null from readdir means the end or an error, and only an errno cleared beforehand tells
    // which.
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
  // All names are collected before the first removal, so that deleting does not disturb a running
  // listing. If the listing fails part-way, the names found so far are still removed.
  int first = NamesAt(folderFd, names);
  for (const std::string& name : names) {
    struct stat entry {};
    int error = 0;
    if (fstatat(folderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished since the listing is already what the caller wants.
      error = errno == ENOENT ? 0 : errno;
    } else if (S_ISDIR(entry.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link has taken the folder's place since fstatat. Each
      // level keeps one descriptor open, so depth is bounded by the descriptor limit.
      const int child =
          openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        error = errno;
      } else {
        error = RemoveContentsAt(child);
        close(child);
        // The emptied folder is removed through its parent's descriptor. An error from inside
        // takes precedence over the ENOTEMPTY that would follow from it.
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

int CopyBytes(int from, int to) {
  bool useCopyRange = true;
  char buffer[65536];
  for (;;) {
    if (useCopyRange) {
      // Null offsets make the call use and advance both file positions. That is why the read and
      // write fallback can take over at any point and continue where this stopped.
      const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (copied == 0)
        return 0;
      if (copied > 0)
        continue;
      if (errno == EINTR)
        continue;
      // These codes say that the kernel or the file systems cannot do this copy, so the plain loop
      // takes over for good. Others, such as ENOSPC, are real failures.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return errno;
      useCopyRange = false;
    }
    const ssize_t got = read(from, buffer, sizeof(buffer));
    if (got == 0)
      return 0;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    // One read may return fewer bytes than the buffer holds; exactly those are written in full
    // before the next read.
    if (const int error = WriteAll(to, buffer, static_cast<size_t>(got)))
      return error;
  }
}

// Copies `from` (a file, a link as a link, or a folder with everything in it) to the new name
// `to`, never following links inside the tree. `created` tells whether `to` was made, so that a
// caller cleaning up after a failure never removes an entry somebody else made.
int CopyTree(const std::string& from, const std::string& to, bool& created) {
  created = false;
  struct stat entry {};
  // lstat keeps a link from being taken for its target, which would copy the contents instead of
  // the link.
  if (lstat(from.c_str(), &entry) != 0)
    return errno;
  if (S_ISLNK(entry.st_mode)) {
    std::string target;
    int error = ReadLink(from, target);
    if (error == 0)
      error = MakeSymbolicLink(target, to);
    created = error == 0;
    return error;
  }
  if (S_ISREG(entry.st_mode)) {
    const int error = CopyFile(from, to);
    // CopyFile removes its own partial target, so after its failure nothing is left for the caller
    // to clean up.
    created = error == 0;
    return error;
  }
  // Pipes, sockets and devices are refused, which also stops the copy of a tree that contains one.
  if (!S_ISDIR(entry.st_mode))
    return EOPNOTSUPP;
  // The owner's rights are added so that a read-only folder can be filled: 0555 becomes 0755 for
  // now, and the chmod at the end restores 0555. An existing `to` fails with EEXIST.
  if (mkdir(to.c_str(), (entry.st_mode & 07777) | S_IRWXU) != 0)
    return errno;
  // Stays true if a child fails later, as the folder is ours and now partly filled. The caller
  // then removes the whole of it, so `childCreated` is not needed.
  created = true;
  std::vector<std::string> names;
  int error = ListFolder(from, names);
  // Stops at the first error, unlike RemoveContentsAt, since a partial copy is of no use.
  for (size_t i = 0; i < names.size() && error == 0; ++i) {
    bool childCreated = false;
    error = CopyTree(from + "/" + names[i], to + "/" + names[i], childCreated);
  }
  // Comes after the children, because the final mode may forbid creating entries; it also restores
  // bits that the umask took away in mkdir.
  if (error == 0 && chmod(to.c_str(), entry.st_mode & 07777) != 0)
    error = errno;
  return error;
}

// Moves without replacing where renameat2 has no RENAME_NOREPLACE: a file gets its new name as
// a hard link (which fails on an existing name) and loses the old one; a folder is renamed after
// a check that the name is free.
int MoveWithoutNoReplace(const std::string& from, const std::string& to) {
  struct stat entry {};
  if (lstat(from.c_str(), &entry) != 0)
    return errno;
  if (!S_ISDIR(entry.st_mode)) {
    // The new name exists before the old one goes, so the file is never without a name. If the
    // unlink fails, both names remain and the error is returned.
    if (link(from.c_str(), to.c_str()) != 0)
      return errno;
    return unlink(from.c_str()) == 0 ? 0 : errno;
  }
  // Folders cannot be hard linked. PathExists also counts a dangling link, so such a name is taken
  // as well.
  if (PathExists(to))
    return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int error = errno;
  // EINVAL has a second meaning, a folder moved into itself. The fallback's rename then reports
  // EINVAL again, so that error is not lost.
  if (error == EINVAL || error == ENOSYS)
    return MoveWithoutNoReplace(from, to);
  return error;
}

// Must directly wrap the system call, as any call in between could change errno.
int ErrnoOf(int result) {
  return result == 0 ? 0 : errno;
}

} // namespace

int GetFileStatus(const std::string& path, FileStatus& status) {
  return StatusAt(AT_FDCWD, path, status);
}

int GetEntryIdentity(const std::string& path, uint64_t& device, uint64_t& inode) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0)
    return errno;
  device = entry.st_dev;
  inode = entry.st_ino;
  return 0;
}

// The result of GetFileStatus is ignored because StatusAt sets `exists` for a link even when its
// target cannot be read. Other errors read as not there.
bool PathExists(const std::string& path) {
  FileStatus status;
  GetFileStatus(path, status);
  return status.exists;
}

// A link to a folder counts as a folder, since the status then describes the target.
bool IsFolder(const std::string& path) {
  FileStatus status;
  GetFileStatus(path, status);
  return status.isFolder;
}

int FolderReader::Open(const std::string& path) {
  // Lets one reader be used for several folders in turn; the error of the previous listing is
  // cleared with it.
  Close();
  mError = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  mFolder = fdopendir(fd);
  if (mFolder)
    return 0;
  // Without a stream nothing else owns the descriptor, so it is closed here, with errno saved
  // first.
  const int error = errno;
  close(fd);
  return error;
}

bool FolderReader::Next(std::string& name) {
  if (!mFolder)
    return false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(mFolder);
    if (!entry) {
      // Zero at a normal end, so a caller can tell a complete listing from one cut short after
      // Next returns false.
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
  return StatusAt(dirfd(mFolder), name, status);
}

// May be called repeatedly; with the pointer cleared, Next returns false and Status returns EBADF.
void FolderReader::Close() {
  if (mFolder)
    closedir(mFolder);
  mFolder = nullptr;
}

int ListFolder(const std::string& path, std::vector<std::string>& names) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  // NamesAt works on a duplicate and appends to `names` without clearing it; this descriptor still
  // has to be closed here.
  const int error = NamesAt(fd, names);
  close(fd);
  return error;
}

int ReadLink(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0)
      return errno;
    // readlink cuts a long target silently, so a completely filled buffer may be incomplete. For
    // 300 bytes the first call returns 256, the buffer doubles to 512, and the second returns 300,
    // which is known to be whole.
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int RealPath(const std::string& path, std::string& resolved) {
  // realpath allocates the result itself when given no buffer, and it must be released with free.
  // `resolved` keeps its value on failure.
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
  if (!S_ISDIR(entry.st_mode))
    return RemoveFile(path);
  // The check above and this open are two steps; O_NOFOLLOW refuses a link put in the folder's
  // place between them.
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return errno;
  int error = RemoveContentsAt(folder);
  close(folder);
  if (rmdir(path.c_str()) != 0 && error == 0)
    error = errno;
  return error;
}

int MoveEntry(const std::string& from, const std::string& to) {
  const int error = RenameNoReplace(from, to);
  // Only EXDEV, a move between file systems, leads to copying. Others, such as EEXIST, go to the
  // caller with both entries untouched.
  if (error != EXDEV)
    return error;
  bool created = false;
  if (const int copyError = CopyTree(from, to, created)) {
    // Without this test a failure because `to` already existed would delete somebody else's entry.
    if (created)
      RemoveTree(to);
    return copyError;
  }
  // The source goes only after the copy is complete. If this removal fails, the copy stays and
  // part of the source may remain.
  return RemoveTree(from);
}

int CopyFile(const std::string& from, const std::string& to) {
  // Non-blocking, so that a pipe or a device in the source's place is refused instead of waited on.
  const int source = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (source < 0)
    return errno;
  struct stat entry {};
  if (fstat(source, &entry) != 0 || !S_ISREG(entry.st_mode)) {
    const int error = S_ISDIR(entry.st_mode) ? EISDIR : S_ISREG(entry.st_mode) ? errno : EINVAL;
    close(source);
    return error;
  }
  const int target =
      open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.st_mode & 07777);
  if (target < 0) {
    const int error = errno;
    close(source);
    return error;
  }
  int error = CopyBytes(source, target);
  // Set after the data, because the umask may have reduced the mode at creation and writing can
  // clear the set-user-ID bits.
  if (error == 0 && fchmod(target, entry.st_mode & 07777) != 0)
    error = errno;
  // The times must follow the writes, each of which would set the modification time to now.
  const timespec times[2] = {entry.st_atim, entry.st_mtim};
  if (error == 0 && futimens(target, times) != 0)
    error = errno;
  // A file system may report a delayed write error only at close, so this result counts; the
  // source was only read, and its close is not checked.
  if (close(target) != 0 && error == 0)
    error = errno;
  close(source);
  if (error != 0)
    unlink(to.c_str());
  return error;
}

int ReplaceFile(const std::string& replacement, const std::string& target) {
  // rename swaps the name in one step: others see the old file or the new one, never a missing
  // name. Both paths must be on one file system, or it fails with EXDEV.
  if (rename(replacement.c_str(), target.c_str()) != 0)
    return errno;
  return SyncFolder(ParentOf(target));
}

int ChangeMode(const std::string& path, uint32_t mode) {
  // chmod follows links, so the target's mode changes.
  return ErrnoOf(chmod(path.c_str(), static_cast<mode_t>(mode)));
}

int SetModificationTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ErrnoOf(utimensat(AT_FDCWD, path.c_str(), times, 0));
}

int Truncate(const std::string& path, int64_t length) {
  return ErrnoOf(truncate(path.c_str(), static_cast<off_t>(length)));
}

// Syncing a file does not cover its name, which is the folder's data. This makes entries created
// or renamed in the folder durable.
int SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

int GetFolderFlags(const std::string& path, uint32_t& flags) {
  char value[32] = {};
  const ssize_t length = getxattr(path.c_str(), kFolderFlagsAttribute, value, sizeof(value) - 1);
  if (length < 0) {
    // No attribute means no flags; an unsupported file system or a missing path is still an error.
    if (errno != ENODATA)
      return errno;
    flags = 0;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(value, &end, 10);
  // Refuses an empty value, trailing characters and numbers beyond 32 bits. errno was cleared
  // above because strtoul reports overflow only through it.
  if (length == 0 || end != value + length || errno != 0 || number > UINT32_MAX)
    return EINVAL;
  flags = static_cast<uint32_t>(number);
  return 0;
}

int SetFolderFlags(const std::string& path, uint32_t flags) {
  if (flags == 0) {
    if (removexattr(path.c_str(), kFolderFlagsAttribute) == 0 || errno == ENODATA)
      return 0;
    return errno;
  }
  const std::string value = std::to_string(flags);
  // Written as decimal text without a terminating zero, so 5 is the single byte "5". Flags of 0
  // let setxattr create or replace.
  return ErrnoOf(setxattr(path.c_str(), kFolderFlagsAttribute, value.data(), value.size(), 0));
}

File::File(File&& other) noexcept : mFd(other.mFd) {
  // Leaves one owner of the descriptor; with -1 the source's Close does nothing.
  other.mFd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    mFd = other.mFd;
    other.mFd = -1;
  }
  return *this;
}

int File::Open(const std::string& path, OpenMode mode, uint32_t createMode) {
  if (IsOpen())
    return EBUSY;
  int flags = O_CLOEXEC;
  switch (mode) {
  case OpenMode::Read:
    flags |= O_RDONLY;
    break;
  case OpenMode::ReadWrite:
    flags |= O_RDWR | O_CREAT;
    break;
  case OpenMode::CreateNew:
    // Fails if the name exists in whatever form, so the file opened is sure to be new.
    flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    break;
  case OpenMode::Truncate:
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
    break;
  case OpenMode::Append:
    flags |= O_WRONLY | O_CREAT | O_APPEND;
    break;
  }
  int fd = -1;
  do {
    fd = open(path.c_str(), flags, static_cast<mode_t>(createMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno;
  struct stat entry {};
  if (fstat(fd, &entry) != 0 || S_ISDIR(entry.st_mode)) {
    // A folder opens for reading without an error and is turned away here. The zeroed `entry`
    // makes a failed fstat fall through to errno.
    const int error = S_ISDIR(entry.st_mode) ? EISDIR : errno;
    close(fd);
    return error;
  }
  mFd = fd;
  return 0;
}

int File::Close() {
  if (mFd < 0)
    return 0;
  const int result = close(mFd);
  // The number is given up even if close fails, since Linux may hand it out again at once.
  mFd = -1;
  return result == 0 ? 0 : errno;
}

int WriteAll(int fd, const void* data, size_t size) {
  size_t done = 0;
  return TransferAll(size, done, false, [&](size_t at, size_t part) {
    return write(fd, static_cast<const char*>(data) + at, part);
  });
}

// The end of the file is no error: the result is 0 and `done` is less than `count`. After an error
// `done` holds what was read before it.
int File::Read(void* buffer, size_t count, size_t& done) {
  return TransferAll(count, done, true, [&](size_t at, size_t part) {
    return read(mFd, static_cast<char*>(buffer) + at, part);
  });
}

int File::Write(const void* data, size_t count) {
  return WriteAll(mFd, data, count);
}

int File::ReadAt(int64_t offset, void* buffer, size_t count, size_t& done) {
  return TransferAll(count, done, true, [&](size_t at, size_t part) {
    return pread(mFd, static_cast<char*>(buffer) + at, part,
                 static_cast<off_t>(offset + static_cast<int64_t>(at)));
  });
}

int File::WriteAt(int64_t offset, const void* data, size_t count) {
  size_t done = 0;
  return TransferAll(count, done, false, [&](size_t at, size_t part) {
    return pwrite(mFd, static_cast<const char*>(data) + at, part,
                  static_cast<off_t>(offset + static_cast<int64_t>(at)));
  });
}

int File::Seek(int64_t offset, Whence whence, int64_t& position) {
  const int origin = whence == Whence::Begin     ? SEEK_SET
                     : whence == Whence::Current ? SEEK_CUR
                                                 : SEEK_END;
  const off_t result = lseek(mFd, static_cast<off_t>(offset), origin);
  if (result < 0)
    return errno;
  position = static_cast<int64_t>(result);
  return 0;
}

int File::Tell(int64_t& position) const {
  // Moving by 0 from the current position changes nothing and returns the position.
  const off_t result = lseek(mFd, 0, SEEK_CUR);
  if (result < 0)
    return errno;
  position = static_cast<int64_t>(result);
  return 0;
}

int File::GetSize(int64_t& size) const {
  struct stat entry {};
  if (fstat(mFd, &entry) != 0)
    return errno;
  size = static_cast<int64_t>(entry.st_size);
  return 0;
}

int File::Truncate(int64_t length) {
  // Growing fills with zero bytes; the file position stays, even past a new end.
  return ErrnoOf(ftruncate(mFd, static_cast<off_t>(length)));
}

int File::Sync() {
  return ErrnoOf(fsync(mFd));
}

int File::GetStatus(FileStatus& status) const {
  status = FileStatus{};
  struct stat entry {};
  if (fstat(mFd, &entry) != 0)
    return errno;
  FillStatus(entry, status);
  return 0;
}

int File::SetModificationTime(int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ErrnoOf(futimens(mFd, times));
}

int File::LockRange(int64_t offset, int64_t length, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // Answers at once instead of waiting. The lock is tied to this open of the file, so another open
  // in the same process conflicts with it.
  if (fcntl(mFd, F_OFD_SETLK, &lock) == 0)
    return 0;
  return errno == EACCES ? EAGAIN : errno;
}

int File::UnlockRange(int64_t offset, int64_t length) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // The range need not match one that was locked: releasing the middle of a locked range leaves
  // both ends locked.
  return ErrnoOf(fcntl(mFd, F_OFD_SETLK, &lock));
}

int CommitSave(File& sibling, const std::string& siblingPath, const std::string& targetPath) {
  if (!sibling.IsOpen())
    return EBADF;
  // The data goes to disk before the rename, so the target's name never leads to contents that are
  // not there yet.
  int error = sibling.Sync();
  struct stat target {};
  const bool targetExists = stat(targetPath.c_str(), &target) == 0;
  // The saved file takes over the permission bits of the one it replaces: a target with mode 0640
  // stays 0640.
  if (error == 0 && targetExists && fchmod(sibling.Descriptor(), target.st_mode & 07777) != 0)
    error = errno;
  // Closed on failure too, so `sibling` is closed after every call that found it open. The first
  // error is kept. Up to here the target is untouched, and the sibling's file stays under its own
  // path for the caller.
  const int closeError = sibling.Close();
  if (error == 0)
    error = closeError;
  if (error != 0)
    return error;
  if (targetExists) {
    if (rename(siblingPath.c_str(), targetPath.c_str()) != 0)
      return errno;
  } else if (const int moveError = RenameNoReplace(siblingPath, targetPath)) {
    return moveError;
  }
  // Makes the rename itself durable. An error here comes after the new contents have taken the
  // target's name.
  return SyncFolder(ParentOf(targetPath));
}

} // namespace kestrix::platform
