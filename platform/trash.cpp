// The freedesktop.org Trash behind platform/trash.h.
//
// The info file is created first, with O_EXCL, so that it reserves the name, and is flushed with
// its folder; the entry follows with a move that never replaces and is on disk when it answers
// (platform/files.h). A failed move removes the info file again, so the trash never holds an info
// file without its entry; a power cut before the move is on disk may leave one, never an entry
// without its info file.
#include "platform/trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/filesync.h"
#include "platform/knownfolders.h"

namespace kestrix::platform {
namespace {

std::string WithoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The percent-encoded form of a path for the "Path=" line: bytes other than unreserved
// characters and '/' become %XX.
std::string EncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                       byte == '~' || byte == '/';
    if (plain) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string DeletionDate() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Makes the folder with mode 0700 unless it exists as a folder of our own (not a link); `made`
// tells whether it was made.
int EnsurePrivateFolder(const std::string& path, bool& made) {
  made = mkdir(path.c_str(), 0700) == 0;
  if (made)
    return 0;
  if (errno != EEXIST)
    return errno;
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0)
    return errno;
  if (!S_ISDIR(entry.st_mode) || entry.st_uid != geteuid())
    return EACCES;
  return 0;
}

// Makes what is missing of the trash folder and its "files" and "info" folders; each folder made
// is on disk, its folder above flushed, before anything goes into it.
int EnsureTrashFolder(const std::string& trash) {
  const std::string top = WithoutFinalSlashes(trash);
  bool madeTop = false;
  if (const int error = EnsurePrivateFolder(top, madeTop))
    return error;
  if (madeTop)
    if (const int error = SyncFolder(ParentOf(top)))
      return error;
  bool madeFiles = false;
  bool madeInfo = false;
  if (const int error = EnsurePrivateFolder(trash + "files", madeFiles))
    return error;
  if (const int error = EnsurePrivateFolder(trash + "info", madeInfo))
    return error;
  return madeFiles || madeInfo ? SyncFolder(top) : 0;
}

// The top folder of the file system that holds the folder `path` (an absolute real path).
std::string MountPointOf(const std::string& path) {
  struct stat entry {};
  if (stat(path.c_str(), &entry) != 0)
    return std::string();
  std::string current = path;
  while (current != "/") {
    const std::string parent = ParentOf(current);
    struct stat above {};
    if (stat(parent.c_str(), &above) != 0 || above.st_dev != entry.st_dev)
      break;
    current = parent;
  }
  return current;
}

// Writes the info file's text; 0 or the errno of the failed write.
int WriteInfo(int fd, const std::string& originalPath) {
  const std::string text =
      "[Trash Info]\nPath=" + EncodePath(originalPath) + "\nDeletionDate=" + DeletionDate() + "\n";
  return WriteAll(fd, text.data(), text.size());
}

// The info file's name is the trash name and ".trashinfo": one folder entry of at most NAME_MAX
// bytes.
constexpr char kInfoExtension[] = ".trashinfo";
constexpr size_t kMaxTrashName = NAME_MAX - (sizeof kInfoExtension - 1);

// The name of the entry in the trash at the attempt: its own name, from the second attempt with
// ".<attempt>". A name whose info file name would be too long is cut, never inside a UTF-8
// character, and ends in "~<attempt>" instead; the info file keeps the full original path.
std::string TrashNameOf(const std::string& name, int attempt) {
  const std::string suffix = attempt == 1 ? std::string() : "." + std::to_string(attempt);
  if (name.size() + suffix.size() <= kMaxTrashName)
    return name + suffix;
  const std::string mark = "~" + std::to_string(attempt);
  size_t keep = kMaxTrashName - mark.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep) + mark;
}

// Moves the entry into `trash` under a free name; `recordedPath` goes into the info file.
int MoveInto(const std::string& trash, const std::string& path, const std::string& name,
             const std::string& recordedPath) {
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const std::string trashName = TrashNameOf(name, attempt);
    const std::string info = trash + "info/" + trashName + kInfoExtension;
    const int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return errno;
    int error = WriteInfo(fd, recordedPath);
    if (error == 0)
      error = SyncFile(fd);
    if (close(fd) != 0 && error == 0)
      error = errno;
    if (error == 0)
      error = SyncFolder(trash + "info");
    if (error != 0) {
      unlink(info.c_str());
      return error;
    }
    const std::string moved = trash + "files/" + trashName;
    error = MoveEntry(path, moved);
    if (error == 0)
      return 0;
    // A move whose last flush failed has taken the entry all the same: it keeps its info file.
    if (error != EEXIST && error != ENOTEMPTY && PathExists(moved) && !PathExists(path))
      return error;
    unlink(info.c_str());
    if (error != EEXIST && error != ENOTEMPTY)
      return error;
  }
  return EEXIST;
}

} // namespace

std::string HomeTrashFolder() {
  const std::string data = DataHome();
  return data.empty() ? std::string() : data + "Trash/";
}

int MoveToTrash(const std::string& path) {
  const std::string entryPath = WithoutFinalSlashes(path);
  struct stat entry {};
  if (lstat(entryPath.c_str(), &entry) != 0)
    return errno;
  const size_t slash = entryPath.rfind('/');
  const std::string name = slash == std::string::npos ? entryPath : entryPath.substr(slash + 1);
  std::string parent;
  if (const int error = RealPath(slash == std::string::npos ? "." : ParentOf(entryPath), parent))
    return error;
  const std::string absolute = (parent == "/" ? "" : parent) + "/" + name;

  const std::string home = HomeTrashFolder();
  if (home.empty())
    return ENOENT;
  struct stat homeData {};
  const bool homeReady =
      MakeFolderWithParents(DataHome(), 0700) == 0 && stat(DataHome().c_str(), &homeData) == 0;
  if (!homeReady || homeData.st_dev != entry.st_dev) {
    const std::string top = MountPointOf(parent);
    const std::string topTrash =
        (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(geteuid()) + "/";
    if (!top.empty() && EnsureTrashFolder(topTrash) == 0) {
      const std::string relative = absolute.substr(top == "/" ? 1 : top.size() + 1);
      return MoveInto(topTrash, entryPath, name, relative);
    }
  }
  if (!homeReady)
    return EACCES;
  if (const int error = EnsureTrashFolder(home))
    return error;
  return MoveInto(home, entryPath, name, absolute);
}

} // namespace kestrix::platform
