// The flushes of platform/filesync.h: fsync of a file or a folder, each told to the installed
// watch first. Every fsync of the platform's files and folders goes through here.
#include "platform/filesync.h"

#include "platform/filewalk.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

std::atomic<const SyncWatch*> gWatch{nullptr};

int Flush(FlushKind kind, int fd) {
  if (const SyncWatch* watch = gWatch.load()) {
    if (const int error = watch->function(watch->context, kind, fd))
      return error;
  }
  while (fsync(fd) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

} // namespace

void SetSyncWatch(const SyncWatch* watch) {
  gWatch.store(watch);
}

int SyncFile(int fd) {
  return Flush(FlushKind::File, fd);
}

int SyncFolderAt(int fd) {
  return Flush(FlushKind::Folder, fd);
}

int SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const int error = SyncFolderAt(fd);
  close(fd);
  return error;
}

int SyncFolderOf(const std::string& path) {
  return SyncFolder(filewalk::FolderPartOf(filewalk::WithoutFinalSlashes(path)));
}

} // namespace kestrix::platform
