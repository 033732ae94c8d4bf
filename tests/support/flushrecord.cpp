/*
 * Records what each flush covers and compares it later with the file system. The constructor
 * installs Watch(), which appends a snapshot to `mFlushes`: the contents of a file, or the names
 * in a folder with their device and inode. The queries read the disk when they are called, so they
 * judge an entry as it stands then. NameFlushed() judges a single entry; DurableFrom() and
 * Missing() apply it to each level from the path up to the root.
 */
#include "tests/support/flushrecord.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

// The absolute path without its final slashes.
std::string WithoutFinalSlashes(const std::string& path) {
  // "/a/b//" keeps 4 characters; for "///" npos + 1 wraps to 0, and the minimum of 1 leaves "/".
  return path.substr(0, std::max<size_t>(path.find_last_not_of('/') + 1, 1));
}

std::string FolderOfPath(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The whole contents of the open file, read through a descriptor of its own (the flushed one
// may be open for writing only).
std::string ContentsOf(int fd) {
  // Opening through /proc gives a new file offset starting at 0, so the whole file is read and the
  // position of `fd` stays where it was.
  const int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0)
    return std::string();
  std::string contents;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(own, buffer, sizeof buffer)) > 0)
    contents.append(buffer, static_cast<size_t>(got));
  close(own);
  return contents;
}

} // namespace

FlushRecord::FlushRecord() : mWatch{&FlushRecord::Watch, this} {
  platform::SetSyncWatch(&mWatch);
}

FlushRecord::~FlushRecord() {
  platform::SetSyncWatch(nullptr);
}

int FlushRecord::Watch(void* context, platform::FlushKind kind, int fd) {
  auto* record = static_cast<FlushRecord*>(context);
  Flush flush{kind, {}, {}, {}};
  struct stat entry {};
  if (fstat(fd, &entry) == 0)
    flush.identity = {entry.st_dev, entry.st_ino};
  if (kind == platform::FlushKind::File) {
    flush.contents = ContentsOf(fd);
  } else if (DIR* folder = fdopendir(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    while (const dirent* item = readdir(folder)) {
      struct stat named {};
      // Not following links records the link's own inode, which is what lstat() gives in
      // NameFlushed().
      if (fstatat(dirfd(folder), item->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0)
        flush.entries[item->d_name] = {named.st_dev, named.st_ino};
    }
    closedir(folder);
  }
  record->mFlushes.push_back(std::move(flush));
  return record->mAction ? record->mAction(record->Count() - 1) : 0;
}

int FlushRecord::NameFlushed(const std::string& path) const {
  const std::string entry = WithoutFinalSlashes(path);
  struct stat now {};
  struct stat folder {};
  if (lstat(entry.c_str(), &now) != 0 || stat(FolderOfPath(entry).c_str(), &folder) != 0)
    return -1;
  const Identity self{now.st_dev, now.st_ino};
  const Identity holder{folder.st_dev, folder.st_ino};
  const std::string name = entry.substr(entry.rfind('/') + 1);
  size_t from = 0;
  if (S_ISREG(now.st_mode)) {
    const std::string contents = ReadFile(entry);
    // Matching by inode rather than by name lets a file flushed under a temporary name still count
    // after its rename.
    const auto flushed = std::find_if(mFlushes.begin(), mFlushes.end(), [&](const Flush& flush) {
      return flush.kind == platform::FlushKind::File && flush.identity == self &&
             flush.contents == contents;
    });
    if (flushed == mFlushes.end())
      return -1;
    // Only later folder flushes count: with the file as flush 0 and its folder as flush 1 the
    // answer is 1; with the two swapped it is -1.
    from = static_cast<size_t>(flushed - mFlushes.begin()) + 1;
  }
  for (size_t index = from; index < mFlushes.size(); ++index) {
    const Flush& flush = mFlushes[index];
    const auto named = flush.entries.find(name);
    if (flush.kind == platform::FlushKind::Folder && flush.identity == holder &&
        named != flush.entries.end() && named->second == self)
      return static_cast<int>(index);
  }
  return -1;
}

int FlushRecord::DurableFrom(const std::string& path, const std::string& root) const {
  const std::string top = WithoutFinalSlashes(root);
  int from = -1;
  for (std::string entry = WithoutFinalSlashes(path); entry != top; entry = FolderOfPath(entry)) {
    // Ends the climb for a path outside `root`, which would otherwise stay at "/", its own parent,
    // for ever.
    if (!entry.starts_with(top + "/"))
      return -1;
    const int flushed = NameFlushed(entry);
    if (flushed < 0)
      return -1;
    // The chain is complete only with its latest level: levels flushed at 1 and 3 give 3.
    from = std::max(from, flushed);
  }
  return from;
}

int FlushRecord::RemovalFlushed(const std::string& path) const {
  const std::string entry = WithoutFinalSlashes(path);
  struct stat folder {};
  if (stat(FolderOfPath(entry).c_str(), &folder) != 0)
    return -1;
  const Identity holder{folder.st_dev, folder.st_ino};
  const std::string name = entry.substr(entry.rfind('/') + 1);
  // Searching from the end lets the folder's latest flush decide alone, so a name created again
  // and flushed gives -1.
  for (size_t index = mFlushes.size(); index-- > 0;) {
    const Flush& flush = mFlushes[index];
    if (flush.kind == platform::FlushKind::Folder && flush.identity == holder)
      return flush.entries.count(name) == 0 ? static_cast<int>(index) : -1;
  }
  return -1;
}

std::string FlushRecord::Missing(const std::string& path, const std::string& root) const {
  const std::string top = WithoutFinalSlashes(root);
  for (std::string entry = WithoutFinalSlashes(path); entry != top; entry = FolderOfPath(entry)) {
    if (!entry.starts_with(top + "/"))
      return entry + " is not below " + top;
    if (NameFlushed(entry) < 0)
      return entry + " (as it is now) was never flushed in its folder after its contents, in " +
             std::to_string(mFlushes.size()) + " flushes";
  }
  return std::string();
}

} // namespace kestrix::test
