// An open file's reads, writes, seeks, size, sync and locks. Every call that can be interrupted by
// a signal is repeated on EINTR, and a short read or write is carried on to its end.
#include "platform/files.h"

#include "platform/filesync.h"
#include "platform/filewalk.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

using filewalk::ErrnoOf;
using filewalk::FillStatus;

// Moves `count` bytes with `transfer(at, size)`, one read or write call for the `size` bytes that
// start `at` bytes into the data, repeating after interruptions and short transfers; `done`
// counts the bytes moved. A transfer of nothing ends a read (the end of the file) and fails a
// write (EIO).
template <typename TTransfer>
int TransferAll(size_t count, size_t& done, bool reading, TTransfer transfer) {
  done = 0;
  while (done < count) {
    // Each call gets only the remainder: if 4 of 10 bytes move first, the next call is transfer(4,
    // 6).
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

} // namespace

File::File(File&& other) noexcept : mFd(other.mFd) {
  // The source gives up the descriptor, so that closing it later cannot close the one now held
  // here.
  other.mFd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, and its close error is
    // dropped. Without the self check this would close the very descriptor being kept.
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
    // An existing file keeps its contents, unlike with Truncate. `createMode` matters only when
    // the file is created, and the umask still applies.
    flags |= O_RDWR | O_CREAT;
    break;
  case OpenMode::CreateNew:
    // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link.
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
  // A folder can be opened for reading, so it is refused here with EISDIR. `entry` starts zeroed,
  // so a failed fstat does not look like a folder and reports its errno.
  if (fstat(fd, &entry) != 0 || S_ISDIR(entry.st_mode)) {
    const int error = S_ISDIR(entry.st_mode) ? EISDIR : errno;
    close(fd);
    return error;
  }
  mFd = fd;
  return 0;
}

// Takes ownership: the descriptor held before is closed, and `fd` is closed by this object from
// now on.
void File::Adopt(int fd) {
  Close();
  mFd = fd;
}

int File::Close() {
  if (mFd < 0)
    return 0;
  const int result = close(mFd);
  // Cleared whatever close answered, as Linux has released the number and another open may already
  // be using it.
  mFd = -1;
  return result == 0 ? 0 : errno;
}

// By default SIGXFSZ ends the process when a write passes the file size limit. Ignored, the write
// fails with EFBIG instead. The setting holds for the whole process.
void IgnoreFileSizeLimitSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
}

// On an error part of the data may already be written; the count is not reported.
int WriteAll(int fd, const void* data, size_t size) {
  size_t done = 0;
  return TransferAll(size, done, false, [&](size_t at, size_t part) {
    return write(fd, static_cast<const char*>(data) + at, part);
  });
}

// A `done` below `count` with a result of 0 means the end of the file: asking for 10 bytes with 6
// left gives 6.
int File::Read(void* buffer, size_t count, size_t& done) {
  return TransferAll(count, done, true, [&](size_t at, size_t part) {
    return read(mFd, static_cast<char*>(buffer) + at, part);
  });
}

int File::Write(const void* data, size_t count) {
  return WriteAll(mFd, data, count);
}

// pread leaves the file position alone, so the offset is advanced by hand: after 4 bytes from
// offset 100, the next call reads at 104.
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
  // `offset` may be negative from the current position or the end. `position` is set only on
  // success and counts from the start of the file.
  const off_t result = lseek(mFd, static_cast<off_t>(offset), origin);
  if (result < 0)
    return errno;
  position = static_cast<int64_t>(result);
  return 0;
}

int File::Tell(int64_t& position) const {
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
  return ErrnoOf(ftruncate(mFd, static_cast<off_t>(length)));
}

int File::Sync() {
  return SyncFile(mFd);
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
  // Zeroing matters beyond tidiness: open-file-description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // F_OFD_SETLK does not wait. The lock belongs to the open file description, so two separate
  // opens conflict even within one process, while duplicated descriptors share it. A length of 0
  // reaches to the end of the file, however far it grows.
  if (fcntl(mFd, F_OFD_SETLK, &lock) == 0)
    return 0;
  // A conflicting lock may be reported as either code; callers need to test only EAGAIN.
  return errno == EACCES ? EAGAIN : errno;
}

int File::UnlockRange(int64_t offset, int64_t length) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  return ErrnoOf(fcntl(mFd, F_OFD_SETLK, &lock));
}

} // namespace kestrix::platform
