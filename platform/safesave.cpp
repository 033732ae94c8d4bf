// The safe save behind platform/safesave.h. Invariants:
// - The temporary holds at most the owner's read and write bits of its final bits until it has
//   replaced the target, so that no file of the save is open to others before the commit; it gets
//   its final bits (never wider than those of the file it replaces, a new file's the umask's) only
//   once it is in the target's place.
// - Final bits come from the file at the target at the commit only where it belongs to the saving
//   user; otherwise from the file seen at the start (or the umask's where there was none), so that
//   another user who swaps the file in a shared folder cannot choose who reads the saved data.
// - Final bits carry set-user-id and set-group-id only from a file of the saving user.
// - A commit that fails removes its temporary: the target stays as it was and nothing of the save
//   is left beside it.
// - At the commit the target is looked at without following a link; a link found there is
//   followed only under the rule of the start, and the temporary goes to where it leads.
// - A named temporary is locked (an exclusive open-file-description lock) by its writer from its
//   creation until it has replaced the target or was removed. Another save removes it only when
//   it can take a lock on it itself and the name still names the very file it locked, so that it
//   never removes the temporary of a live writer nor a file made meanwhile under the same name. A
//   writer that finds its new temporary locked by such a clean-up leaves it to the clean-up.
#include "platform/safesave.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/filesync.h"

namespace kestrix::platform {
namespace {

std::atomic<bool> gUnnamedAllowed{true};

constexpr char kTemporaryPrefix[] = "KestrixTmp-";
// As many links as the kernel itself follows in one path.
constexpr int kMaxLinkHops = 40;
// Exclusive creation fails with EEXIST only for a taken name; this many in a row mean something
// else is wrong.
constexpr int kMaxTemporaryNumbers = 100000;

// The folder of `path` with a final '/' ("./" for a bare name), and its last name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Whether the link `link` (its status `entry`) may be followed under the rule the kernel applies
// to an ordinary open (fs.protected_symlinks): a link in a sticky folder that everybody may write
// is followed only when it belongs to the follower or to the folder's owner, so that nobody can
// plant a link in a shared folder such as /tmp that turns a save into a write to another file.
bool MayFollowLink(const std::string& link, const struct stat& entry) {
  struct stat folder {};
  if (stat(FolderOf(link).c_str(), &folder) != 0)
    return false;
  constexpr mode_t kSharedFolder = S_ISVTX | S_IWOTH;
  if ((folder.st_mode & kSharedFolder) != kSharedFolder)
    return true;
  return entry.st_uid == geteuid() || entry.st_uid == folder.st_uid;
}

// Follows the chain of symbolic links at `path` to the entry it ends at, which may be missing;
// EACCES for a link that may not be followed.
int ResolveLinks(const std::string& path, std::string& resolved) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat entry {};
    if (lstat(current.c_str(), &entry) != 0 && errno != ENOENT)
      return errno;
    if (!S_ISLNK(entry.st_mode)) {
      resolved = current;
      return 0;
    }
    if (!MayFollowLink(current, entry))
      return EACCES;
    std::string target;
    if (const int error = ReadLink(current, target))
      return error;
    if (target.empty())
      return ENOENT;
    current = target[0] == '/' ? target : FolderOf(current) + target;
  }
  return ELOOP;
}

// "KestrixTmp-" and the FNV-1a hash of the target's name in eight hex digits, then "-".
std::string TemporaryPrefixOf(const std::string& targetName) {
  uint32_t hash = 2166136261u;
  for (const char c : targetName) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x-", hash);
  return kTemporaryPrefix + std::string(text);
}

// Whether `name` is the prefix followed by at least four digits and nothing else.
bool IsTemporaryName(const std::string& name, const std::string& prefix) {
  if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9')
      return false;
  }
  return true;
}

bool LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The permission bits a save gives the file that replaces `entry`: its own, without set-user-id
// and set-group-id unless it belongs to the saving user.
unsigned BitsReplacing(const struct stat& entry) {
  const unsigned bits = entry.st_mode & 07777;
  return entry.st_uid == geteuid() ? bits : bits & ~unsigned{S_ISUID | S_ISGID};
}

// The bits a temporary holds while it is not in the target's place.
unsigned PrivateBits(unsigned finalBits) {
  return finalBits & 0600;
}

// The process's umask, read without changing it (another thread may be creating files); the
// narrowest one when it cannot be read. The line comes second, after the short process name.
unsigned CurrentUmask() {
  char status[1024] = {};
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 077;
  const ssize_t got = read(fd, status, sizeof status - 1);
  close(fd);
  const char* const line = got > 0 ? std::strstr(status, "\nUmask:") : nullptr;
  return line ? static_cast<unsigned>(std::strtoul(line + 7, nullptr, 8)) & 0777 : 077;
}

// Renames `from` to `to` where `to` is free; EEXIST where it is taken. Without the no-replace
// rename a hard link takes the name, which likewise fails on a taken one.
int RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  if (link(from.c_str(), to.c_str()) != 0)
    return errno;
  unlink(from.c_str());
  return 0;
}

// Looks at the entry a save of `path` replaces: links followed under the rule of `ResolveLinks`,
// the entry at their end looked at without following one (a link made there in the instant
// between: EAGAIN). `exists` false for a missing entry; EISDIR for a folder.
int LookAtTarget(const std::string& path, std::string& resolved, struct stat& entry, bool& exists) {
  if (const int error = ResolveLinks(path, resolved))
    return error;
  exists = lstat(resolved.c_str(), &entry) == 0;
  if (!exists)
    return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(entry.st_mode))
    return EAGAIN;
  return S_ISDIR(entry.st_mode) ? EISDIR : 0;
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary `name` of the open folder `folder` when its writer is gone.
void RemoveIfAbandoned(int folder, const std::string& name) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(folder, name.c_str(), O_RDONLY | kFlags);
  short lockType = F_RDLCK;
  if (fd < 0 && errno == EACCES) {
    fd = openat(folder, name.c_str(), O_WRONLY | kFlags);
    lockType = F_WRLCK;
  }
  if (fd < 0)
    return;
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
      LockWholeFile(fd, lockType) &&
      fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      IsSameFile(opened, named)) {
    unlinkat(folder, name.c_str(), 0);
  }
  close(fd);
}

// Removes the temporaries of saves of `targetName` in `folder` whose writer is gone.
void RemoveAbandonedTemporaries(const std::string& folder, const std::string& targetName) {
  std::vector<std::string> names;
  if (ListFolder(folder, names) != 0)
    return;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  const std::string prefix = TemporaryPrefixOf(targetName);
  for (const std::string& name : names) {
    if (name != targetName && IsTemporaryName(name, prefix))
      RemoveIfAbandoned(fd, name);
  }
  close(fd);
}

// Whether an O_TMPFILE failure means that the file system has no unnamed files.
bool IsUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

std::string SafeSave::STemporaryName(const std::string& targetName, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", number);
  return TemporaryPrefixOf(targetName) + digits;
}

void SafeSave::SSetUnnamedTemporaries(bool allowed) {
  gUnnamedAllowed.store(allowed);
}

std::string SafeSave::TemporaryPath() const {
  return mTemporaryName.empty() ? std::string() : mFolder + mTemporaryName;
}

void SafeSave::Reset() {
  mFolder.clear();
  mTargetName.clear();
  mTargetPath.clear();
  mTemporaryName.clear();
}

int SafeSave::Begin(const std::string& target, File& file) {
  if (file.IsOpen() || IsActive())
    return EBUSY;
  std::string resolved;
  struct stat existing {};
  bool exists = false;
  if (const int error = LookAtTarget(target, resolved, existing, exists))
    return error;
  if (NameOf(resolved).empty())
    return EISDIR;
  mFolder = FolderOf(resolved);
  mTargetName = NameOf(resolved);
  mTargetPath = resolved;
  RemoveAbandonedTemporaries(mFolder, mTargetName);
  mFinalBits = exists ? BitsReplacing(existing) : 0666 & ~CurrentUmask();
  int error = gUnnamedAllowed.load() ? OpenUnnamed(file) : EOPNOTSUPP;
  if (IsUnsupported(error))
    error = OpenNamed(file);
  if (error != 0)
    Reset();
  return error;
}

int SafeSave::OpenUnnamed(File& file) {
  const int fd = open(mFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, PrivateBits(mFinalBits));
  if (fd < 0)
    return errno;
  // Locked from the start: once the commit names it, a clean-up sees a live writer.
  LockWholeFile(fd, F_WRLCK);
  file.Adopt(fd);
  return 0;
}

int SafeSave::OpenNamed(File& file) {
  for (int number = 0; number < kMaxTemporaryNumbers; ++number) {
    const std::string name = STemporaryName(mTargetName, number);
    if (name == mTargetName)
      continue;
    const std::string path = mFolder + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        PrivateBits(mFinalBits));
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return errno;
    if (!LockWholeFile(fd, F_WRLCK)) {
      // A clean-up took it in the instant before the lock: it removes it.
      close(fd);
      continue;
    }
    mTemporaryName = name;
    file.Adopt(fd);
    return 0;
  }
  return EEXIST;
}

int SafeSave::LinkUnnamed(File& file, const std::string& target, bool targetExists) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.Descriptor());
  const auto name = [&](const std::string& path) {
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return 0;
    const int error = errno;
    // Without /proc the descriptor itself can be named, with the privilege that needs.
    if (error == ENOENT &&
        linkat(file.Descriptor(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
      return 0;
    return error;
  };
  // A new file gets its name in one step, which fails when someone made one meanwhile.
  if (!targetExists)
    return name(target);
  for (int number = 0; number < kMaxTemporaryNumbers; ++number) {
    const std::string candidate = STemporaryName(mTargetName, number);
    if (candidate == mTargetName)
      continue;
    const int error = name(mFolder + candidate);
    if (error == EEXIST)
      continue;
    if (error != 0)
      return error;
    mTemporaryName = candidate;
    return rename(TemporaryPath().c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  return EEXIST;
}

int SafeSave::PutInPlace(File& file, const std::string& target, bool targetExists) {
  if (mTemporaryName.empty())
    return LinkUnnamed(file, target, targetExists);
  if (targetExists)
    return rename(TemporaryPath().c_str(), target.c_str()) == 0 ? 0 : errno;
  return RenameWithoutReplacing(TemporaryPath(), target);
}

int SafeSave::Commit(File& file) {
  if (!IsActive() || !file.IsOpen())
    return EBADF;
  if (const int error = file.Sync()) {
    RemoveTemporary(file);
    return error;
  }
  // The target as it is now: a link made in its place since the start is followed only where the
  // start would have followed it, and no call below follows one.
  std::string target;
  struct stat existing {};
  bool targetExists = false;
  if (const int error = LookAtTarget(mTargetPath, target, existing, targetExists)) {
    RemoveTemporary(file);
    return error;
  }
  const bool own = targetExists && existing.st_uid == geteuid();
  const unsigned finalBits = own ? BitsReplacing(existing) : mFinalBits;
  if (const int error = PutInPlace(file, target, targetExists)) {
    RemoveTemporary(file);
    return error;
  }
  // Widened only now that no name of the temporary but the target's is left.
  const int modeError = fchmod(file.Descriptor(), finalBits) == 0 ? 0 : errno;
  const int syncError = SyncFolder(FolderOf(target));
  // Closed only now: the lock kept clean-ups away until the temporary's name was gone.
  file.Close();
  Reset();
  return modeError != 0 ? modeError : syncError;
}

void SafeSave::RemoveTemporary(File& file) {
  if (mTemporaryName.empty() || !file.IsOpen())
    return;
  struct stat opened {};
  struct stat named {};
  const std::string path = TemporaryPath();
  // Only while the name still names the temporary: never a file made meanwhile under it.
  if (fstat(file.Descriptor(), &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
      IsSameFile(opened, named))
    unlink(path.c_str());
  mTemporaryName.clear();
}

void SafeSave::Abandon(File& file) {
  RemoveTemporary(file);
  file.Close();
  Reset();
}

} // namespace kestrix::platform
