// Non-blocking opens that accept regular files only.
#include "platform/openfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/filesync.h"

namespace kestrix::platform {
namespace {

// Closes the descriptor without disturbing errno.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// 0 when the open descriptor is a regular file, else the errno value that refuses it.
int CheckRegular(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0)
    return errno;
  if (S_ISDIR(status.st_mode))
    return EISDIR;
  return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

// Opens the path with the flags plus non-blocking, no controlling terminal and close-on-exec,
// and accepts it only as a regular file. Returns the descriptor, or -1 with errno set.
int OpenRegular(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  if (const int error = CheckRegular(fd); error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens a regular file as a stream; `truncate` empties it after the check.
std::FILE* OpenStream(const std::string& path, int flags, bool truncate, const char* mode) {
  const int fd = OpenRegular(path, flags);
  if (fd < 0)
    return nullptr;
  if (truncate && ftruncate(fd, 0) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, mode);
  if (!stream)
    CloseKeepingErrno(fd);
  return stream;
}

// Reads the rest of the open file into `content` and closes it; a file larger than `limit`
// bytes fails with EFBIG. `content` is left empty on failure.
int ReadAndClose(int fd, std::string& content, size_t limit) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      content.clear();
      return error;
    }
    if (got == 0)
      break;
    if (content.size() + static_cast<size_t>(got) > limit) {
      close(fd);
      content.clear();
      return EFBIG;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

// Whether the open file belongs to the effective user and nobody else may write it.
OwnFileRefusal CheckOwnFile(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_uid != geteuid())
    return OwnFileRefusal::OtherOwner;
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? OwnFileRefusal::WritableByOthers
                                                     : OwnFileRefusal::None;
}

// After a failed append to the open file whose size was `start`: removes the part of the `count`
// bytes that reached it, so that the file ends as it did (while its end shows no other writer's
// bytes). Failures are dropped: the write's error is what the caller learns.
void CutBackPartialAppend(int fd, off_t start, size_t count) {
  struct stat after {};
  if (fstat(fd, &after) != 0 || after.st_size <= start ||
      after.st_size > start + static_cast<off_t>(count))
    return;
  [[maybe_unused]] const int cut = ftruncate(fd, start);
}

} // namespace

int ReadRegularFile(const std::string& path, std::string& content, size_t limit) {
  content.clear();
  const int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0)
    return errno;
  return ReadAndClose(fd, content, limit);
}

int ReadOwnFile(const std::string& path, std::string& content, size_t limit,
                OwnFileRefusal& refusal) {
  content.clear();
  refusal = OwnFileRefusal::None;
  const int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0)
    return errno;
  refusal = CheckOwnFile(fd);
  if (refusal != OwnFileRefusal::None) {
    close(fd);
    return EACCES;
  }
  return ReadAndClose(fd, content, limit);
}

std::FILE* OpenRegularStream(const std::string& path, const char* mode) {
  const std::string_view text = mode ? mode : "";
  const bool update = text.find('+') != std::string_view::npos;
  int flags = 0;
  switch (text.empty() ? '\0' : text[0]) {
  case 'r':
    flags = update ? O_RDWR : O_RDONLY;
    break;
  case 'w':
    flags = (update ? O_RDWR : O_WRONLY) | O_CREAT;
    break;
  case 'a':
    flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    break;
  default:
    errno = EINVAL;
    return nullptr;
  }
  return OpenStream(path, flags, text[0] == 'w', text.data());
}

std::FILE* OpenPrivateStream(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : 0);
  return OpenStream(path, flags, !append, append ? "a" : "w");
}

int AppendToRegularFile(const std::string& path, std::string_view bytes) {
  const int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0)
    return errno;
  struct stat before {};
  int error = fstat(fd, &before) == 0 ? WriteAll(fd, bytes.data(), bytes.size()) : errno;
  if (error != 0)
    CutBackPartialAppend(fd, before.st_size, bytes.size());
  if (error == 0)
    error = SyncFile(fd);
  if (close(fd) != 0 && error == 0)
    error = errno;
  // The file may be new: its name stays only once its folder is flushed.
  return error != 0 ? error : SyncFolderOf(path);
}

} // namespace kestrix::platform
