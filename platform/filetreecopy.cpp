// Copies and moves of files and folder trees: a copy walks folder descriptors and never follows a
// link swapped in during the walk (unless asked to copy the files links lead to), flushes what it
// made when asked to, and undoes itself when it fails; a move renames without replacing, else
// copies, flushes the copy and removes what it copied. Every call that can be interrupted by a
// signal is repeated on EINTR.
#include "platform/files.h"

#include "platform/filesync.h"
#include "platform/filewalk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

namespace kestrix::platform {
namespace {

using filewalk::Descriptor;
using filewalk::FolderPartOf;
using filewalk::kWalkFolder;
using filewalk::NamePartOf;
using filewalk::NamesAt;
using filewalk::ReadLinkAt;
using filewalk::RemoveContentsAt;
using filewalk::WithoutFinalSlashes;

int CopyBytes(int from, int to) {
  bool useCopyRange = true;
  char buffer[65536];
  for (;;) {
    if (useCopyRange) {
      const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (copied == 0)
        return 0;
      if (copied > 0)
        continue;
      if (errno == EINTR)
        continue;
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
    if (const int error = WriteAll(to, buffer, static_cast<size_t>(got)))
      return error;
  }
}

// The bits a copy keeps: the permissions, and a folder's sticky bit; never set-id bits, which
// belong with an owner that a copy does not keep.
constexpr mode_t kCopiedFileBits = 0777;
constexpr mode_t kCopiedFolderBits = 01777;

// Copies the bytes of the open regular file `source` to the new file `name` of the folder
// `target`, with the source's permission bits from the first byte and its modification time;
// with `flush`, the copy is flushed to disk before it is closed.
int CopyFileAt(int source, const struct stat& entry, int target, const std::string& name,
               bool flush) {
  const mode_t bits = entry.st_mode & kCopiedFileBits;
  const int out =
      openat(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (out < 0)
    return errno;
  int error = CopyBytes(source, out);
  if (error == 0 && fchmod(out, bits) != 0)
    error = errno;
  const timespec times[2] = {entry.st_atim, entry.st_mtim};
  if (error == 0 && futimens(out, times) != 0)
    error = errno;
  if (error == 0 && flush)
    error = SyncFile(out);
  if (close(out) != 0 && error == 0)
    error = errno;
  if (error != 0)
    unlinkat(target, name.c_str(), 0);
  return error;
}

// Removes the entry `name` of the open folder (a folder with everything in it, never following a
// link).
void RemoveEntryAt(int folder, const std::string& name) {
  struct stat entry {};
  if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (!S_ISDIR(entry.st_mode)) {
    unlinkat(folder, name.c_str(), 0);
    return;
  }
  const Descriptor child(openat(folder, name.c_str(), kWalkFolder));
  if (child.IsOpen())
    RemoveContentsAt(child.Get());
  unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

void CopyFolderFlags(int from, int to) {
  char value[32];
  const ssize_t length = fgetxattr(from, kFolderFlagsAttribute, value, sizeof value);
  if (length > 0)
    fsetxattr(to, kFolderFlagsAttribute, value, static_cast<size_t>(length), 0);
}

// What a move's copy took from the source, so that removing the source afterwards takes nothing
// else: the folders it walked and the files and links it copied, each as it was when copied (an
// entry changed since, in place or replaced, is no longer what was copied).
class CopiedEntries {
public:
  void AddFolder(const struct stat& entry) { mFolders.insert(Identity(entry)); }
  void AddEntry(const struct stat& entry) { mEntries[Identity(entry)] = State(entry); }
  bool HasFolder(const struct stat& entry) const { return mFolders.count(Identity(entry)) != 0; }
  // Whether the file or link is still exactly the one copied.
  bool HasEntry(const struct stat& entry) const {
    const auto found = mEntries.find(Identity(entry));
    return found != mEntries.end() && found->second == State(entry);
  }

private:
  using TIdentity = std::pair<dev_t, ino_t>;
  // Size, modification and change time: any write or replacement moves at least one of them.
  using TState = std::tuple<off_t, time_t, long, time_t, long>;
  static TIdentity Identity(const struct stat& entry) { return {entry.st_dev, entry.st_ino}; }
  static TState State(const struct stat& entry) {
    return {entry.st_size, entry.st_mtim.tv_sec, entry.st_mtim.tv_nsec, entry.st_ctim.tv_sec,
            entry.st_ctim.tv_nsec};
  }

  std::set<TIdentity> mFolders;
  std::map<TIdentity, TState> mEntries;
};

// Whether two statuses of one file tell the same contents (size and both times unchanged).
bool IsUnchanged(const struct stat& before, const struct stat& after) {
  return before.st_ino == after.st_ino && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// An open folder of the source and its path with a final '/'.
struct SourceFolder {
  int fd;
  std::string path;
};

// An open folder of the target: its path with a final '/', its path below the copy's root (the
// folder that holds what the copy makes at its top) and whether the copy made it.
struct TargetFolder {
  int fd;
  std::string path;
  std::string relative;
  bool made;
};

// One tree copy: the walk, and what it made in folders it did not make, so that a failure takes
// back everything it made.
class TreeCopy {
public:
  TreeCopy(const TreeCopyOptions& options, TreeCopyFailure* failure, int root,
           CopiedEntries* copied)
      : mOptions(options), mFailure(failure), mRoot(root), mCopied(copied) {}

  // Copies the entry `name` of `from` into `to` as `targetName`; `top` entries are not filtered.
  int Entry(const SourceFolder& from, const TargetFolder& to, const std::string& name,
            const std::string& targetName, bool top);
  // Copies the open folder `folder` (its status `entry`) into `to` as `targetName`.
  int Folder(const SourceFolder& folder, const struct stat& entry, const TargetFolder& to,
             const std::string& targetName);
  // Copies the entries of `from` into `to`.
  int Contents(const SourceFolder& from, const TargetFolder& to);
  // EOPNOTSUPP (and the failure) when the folder holds a special entry at any depth.
  int FindSpecialEntry(const SourceFolder& from);
  // Removes everything the copy made.
  void Undo();

private:
  // Copies the link as a link, or under followLinksToFiles the file it leads to.
  int LinkEntry(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                const std::string& targetName) {
    if (mOptions.followLinksToFiles)
      return LinkedFile(from, to, name, targetName);
    return Link(from, to, name, targetName);
  }
  int Link(const SourceFolder& from, const TargetFolder& to, const std::string& name,
           const std::string& targetName);
  int LinkedFile(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                 const std::string& targetName);
  int File(const SourceFolder& from, const TargetFolder& to, const std::string& name,
           const std::string& targetName);
  // Copies the open regular file `source` (its status `entry`), the entry `name` of `from`.
  int OpenedFile(int source, const struct stat& entry, const SourceFolder& from,
                 const TargetFolder& to, const std::string& name, const std::string& targetName);
  int Special(const SourceFolder& from, const TargetFolder& to, const std::string& name) {
    if (mOptions.specialEntries == SpecialEntries::Skip)
      return 0;
    return Fail(EOPNOTSUPP, from.path, to.path, name, false);
  }
  void Record(const TargetFolder& to, const std::string& name) {
    if (!to.made)
      mMade.push_back(to.relative + name);
  }
  int Fail(int error, const std::string& from, const std::string& to, const std::string& name,
           bool makingFolder) {
    if (mFailure != nullptr)
      *mFailure = TreeCopyFailure{from, to, name, makingFolder};
    return error;
  }

  const TreeCopyOptions& mOptions;
  TreeCopyFailure* mFailure;
  int mRoot;
  CopiedEntries* mCopied;
  std::vector<std::string> mMade;
};

int TreeCopy::Entry(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                    const std::string& targetName, bool top) {
  struct stat entry {};
  if (fstatat(from.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  const bool isFolder = S_ISDIR(entry.st_mode);
  if (!top && mOptions.accept && !mOptions.accept(from.path, name, isFolder))
    return 0;
  if (S_ISLNK(entry.st_mode))
    return LinkEntry(from, to, name, targetName);
  if (S_ISREG(entry.st_mode))
    return File(from, to, name, targetName);
  if (!isFolder)
    return Special(from, to, name);
  const Descriptor child(openat(from.fd, name.c_str(), kWalkFolder));
  if (!child.IsOpen() && errno == ELOOP)
    return LinkEntry(from, to, name, targetName);
  struct stat opened {};
  if (!child.IsOpen() || fstat(child.Get(), &opened) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  return Folder({child.Get(), from.path + name + "/"}, opened, to, targetName);
}

int TreeCopy::Folder(const SourceFolder& folder, const struct stat& entry, const TargetFolder& to,
                     const std::string& targetName) {
  // Made private and writable, so that it can be filled; its own bits come at the end.
  const bool made = mkdirat(to.fd, targetName.c_str(), 0700) == 0;
  if (!made && (errno != EEXIST || !mOptions.reuseExistingFolders))
    return Fail(errno, FolderPartOf(WithoutFinalSlashes(folder.path)), to.path, targetName, true);
  if (made)
    Record(to, targetName);
  const Descriptor copy(openat(to.fd, targetName.c_str(), kWalkFolder));
  if (!copy.IsOpen())
    return Fail(errno, FolderPartOf(WithoutFinalSlashes(folder.path)), to.path, targetName, true);
  const TargetFolder inner{copy.Get(), to.path + targetName + "/", to.relative + targetName + "/",
                           made};
  if (mCopied != nullptr && mOptions.recursive)
    mCopied->AddFolder(entry);
  int error = mOptions.recursive ? Contents(folder, inner) : 0;
  CopyFolderFlags(folder.fd, copy.Get());
  const timespec times[2] = {entry.st_atim, entry.st_mtim};
  if (error == 0 && made &&
      (fchmod(copy.Get(), entry.st_mode & kCopiedFolderBits) != 0 ||
       futimens(copy.Get(), times) != 0))
    error = Fail(errno, folder.path, inner.path, "", true);
  if (error == 0 && mOptions.flushToDisk)
    if (const int flushError = SyncFolderAt(copy.Get()))
      error = Fail(flushError, folder.path, inner.path, "", true);
  return error;
}

int TreeCopy::Contents(const SourceFolder& from, const TargetFolder& to) {
  std::vector<std::string> names;
  if (const int error = NamesAt(from.fd, names))
    return Fail(error, from.path, to.path, "", false);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (const int error = Entry(from, to, name, name, false))
      return error;
  }
  return 0;
}

int TreeCopy::Link(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                   const std::string& targetName) {
  struct stat entry {};
  if (fstatat(from.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  std::string text;
  if (const int error = ReadLinkAt(from.fd, name, text))
    return Fail(error, from.path, to.path, targetName, false);
  if (symlinkat(text.c_str(), to.fd, targetName.c_str()) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  Record(to, targetName);
  if (mCopied != nullptr)
    mCopied->AddEntry(entry);
  return 0;
}

int TreeCopy::File(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                   const std::string& targetName) {
  // Never waits on a FIFO swapped in, never follows a link swapped in.
  const Descriptor source(
      openat(from.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.IsOpen() && errno == ELOOP)
    return LinkEntry(from, to, name, targetName);
  struct stat entry {};
  if (!source.IsOpen() || fstat(source.Get(), &entry) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  if (S_ISDIR(entry.st_mode))
    return Fail(EISDIR, from.path, to.path, targetName, false);
  if (!S_ISREG(entry.st_mode))
    return Special(from, to, name);
  return OpenedFile(source.Get(), entry, from, to, name, targetName);
}

int TreeCopy::LinkedFile(const SourceFolder& from, const TargetFolder& to, const std::string& name,
                         const std::string& targetName) {
  // Looked at before it is opened, so that no FIFO or device at the end of the link is opened.
  struct stat target {};
  if (fstatat(from.fd, name.c_str(), &target, 0) != 0 || !S_ISREG(target.st_mode))
    return 0;
  const Descriptor source(
      openat(from.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat entry {};
  if (!source.IsOpen() || fstat(source.Get(), &entry) != 0)
    return Fail(errno, from.path, to.path, targetName, false);
  if (!S_ISREG(entry.st_mode))
    return 0;
  return OpenedFile(source.Get(), entry, from, to, name, targetName);
}

int TreeCopy::OpenedFile(int source, const struct stat& entry, const SourceFolder& from,
                         const TargetFolder& to, const std::string& name,
                         const std::string& targetName) {
  if (const int error = CopyFileAt(source, entry, to.fd, targetName, mOptions.flushToDisk))
    return Fail(error, from.path, to.path, targetName, false);
  Record(to, targetName);
  // A file written to while it was copied is not the file copied: the move leaves it.
  struct stat after {};
  if (mCopied != nullptr && fstat(source, &after) == 0 && IsUnchanged(entry, after))
    mCopied->AddEntry(entry);
  if (mOptions.copied)
    mOptions.copied(to.path, from.path, name);
  return 0;
}

int TreeCopy::FindSpecialEntry(const SourceFolder& from) {
  std::vector<std::string> names;
  if (const int error = NamesAt(from.fd, names))
    return Fail(error, from.path, std::string(), "", false);
  for (const std::string& name : names) {
    struct stat entry {};
    if (fstatat(from.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(entry.st_mode) || S_ISREG(entry.st_mode))
      continue;
    if (!S_ISDIR(entry.st_mode))
      return Fail(EOPNOTSUPP, from.path, std::string(), name, false);
    const Descriptor child(openat(from.fd, name.c_str(), kWalkFolder));
    if (!child.IsOpen())
      continue;
    if (const int error = FindSpecialEntry({child.Get(), from.path + name + "/"}))
      return error;
  }
  return 0;
}

void TreeCopy::Undo() {
  for (auto made = mMade.rbegin(); made != mMade.rend(); ++made) {
    // Reached again component by component, never through a link.
    std::vector<int> opened;
    int folder = mRoot;
    size_t start = 0;
    for (size_t slash = made->find('/'); slash != std::string::npos && folder >= 0;
         slash = made->find('/', start)) {
      folder = openat(folder, made->substr(start, slash - start).c_str(), kWalkFolder);
      opened.push_back(folder);
      start = slash + 1;
    }
    if (folder >= 0)
      RemoveEntryAt(folder, made->substr(start));
    for (const int fd : opened) {
      if (fd >= 0)
        close(fd);
    }
  }
  mMade.clear();
}

// The errno of a step that failed before a copy's walk, with `where` told to `failure`.
int FailBeforeWalk(TreeCopyFailure* failure, const TreeCopyFailure& where) {
  const int error = errno;
  if (failure != nullptr)
    *failure = where;
  return error;
}

// Runs `walk` on a copy whose made entries hang below `root` (its path `rootPath`, with a final
// '/'), the folder then flushed when the options ask for it; takes back what it made when it
// fails or throws.
template <typename TWalk>
int RunTreeCopy(const TreeCopyOptions& options, TreeCopyFailure* failure, int root,
                const std::string& rootPath, TWalk walk, CopiedEntries* copied = nullptr) {
  TreeCopy copy(options, failure, root, copied);
  int error = 0;
  try {
    error = walk(copy);
  } catch (...) {
    copy.Undo();
    throw;
  }
  if (error == 0 && options.flushToDisk) {
    error = SyncFolderAt(root);
    if (error != 0 && failure != nullptr)
      *failure = TreeCopyFailure{std::string(), rootPath, std::string(), false};
  }
  if (error != 0)
    copy.Undo();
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
    if (link(from.c_str(), to.c_str()) != 0)
      return errno;
    return unlink(from.c_str()) == 0 ? 0 : errno;
  }
  if (PathExists(to))
    return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Flushes the folder that now holds `to`, then the folder that held `from` when it is another,
// so that a rename from one to the other is on disk: the new name, and the old one gone.
int FlushRenamedFolders(const std::string& from, const std::string& to) {
  const Descriptor target(
      open(FolderPartOf(WithoutFinalSlashes(to)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.IsOpen())
    return errno;
  if (const int error = SyncFolderAt(target.Get()))
    return error;
  struct stat held {};
  struct stat holds {};
  if (stat(FolderPartOf(WithoutFinalSlashes(from)).c_str(), &held) == 0 &&
      fstat(target.Get(), &holds) == 0 && held.st_dev == holds.st_dev &&
      held.st_ino == holds.st_ino)
    return 0;
  return SyncFolderOf(from);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int error = errno;
  if (error == EINVAL || error == ENOSYS)
    return MoveWithoutNoReplace(from, to);
  return error;
}

// CopyTree, telling `copied` (when given) what it copied.
int CopyTreeRecording(const std::string& from, const std::string& to,
                      const TreeCopyOptions& options, TreeCopyFailure* failure,
                      CopiedEntries* copied) {
  const std::string source = WithoutFinalSlashes(from);
  const std::string target = WithoutFinalSlashes(to);
  const SourceFolder sourceParent{
      open(FolderPartOf(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), FolderPartOf(source)};
  const Descriptor sourceOwner(sourceParent.fd);
  const TargetFolder targetParent{
      open(FolderPartOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), FolderPartOf(target),
      std::string(), false};
  const Descriptor targetOwner(targetParent.fd);
  const TreeCopyFailure top{sourceParent.path, targetParent.path, NamePartOf(target), false};
  if (!sourceOwner.IsOpen() || !targetOwner.IsOpen())
    return FailBeforeWalk(failure, top);
  return RunTreeCopy(
      options, failure, targetParent.fd, targetParent.path,
      [&](TreeCopy& copy) {
        struct stat entry {};
        if (fstatat(sourceParent.fd, NamePartOf(source).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
          return FailBeforeWalk(failure, top);
        if (options.specialEntries == SpecialEntries::Refuse && S_ISDIR(entry.st_mode)) {
          const Descriptor folder(openat(sourceParent.fd, NamePartOf(source).c_str(), kWalkFolder));
          if (folder.IsOpen())
            if (const int error = copy.FindSpecialEntry({folder.Get(), source + "/"}))
              return error;
        }
        return copy.Entry(sourceParent, targetParent, NamePartOf(source), NamePartOf(target), true);
      },
      copied);
}

// Removes from the source of a move what its copy took: the entry `name` of the open folder
// `parent` (its path `path`) when it is a file or link still as copied, or a folder the copy
// walked once what it copied is out of it. Everything else stays, and `stayed` gets the path of
// each entry left, without the folders that stay only because they hold one.
void RemoveCopied(int parent, const std::string& name, const std::string& path,
                  const CopiedEntries& copied, std::vector<std::string>& stayed) {
  struct stat entry {};
  if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (!S_ISDIR(entry.st_mode)) {
    if (!copied.HasEntry(entry) || (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT))
      stayed.push_back(path);
    return;
  }
  const Descriptor folder(openat(parent, name.c_str(), kWalkFolder));
  struct stat opened {};
  if (!copied.HasFolder(entry) || !folder.IsOpen() || fstat(folder.Get(), &opened) != 0 ||
      opened.st_ino != entry.st_ino) {
    stayed.push_back(path);
    return;
  }
  std::vector<std::string> names;
  static_cast<void>(NamesAt(folder.Get(), names));
  std::sort(names.begin(), names.end());
  const size_t before = stayed.size();
  for (const std::string& inner : names)
    RemoveCopied(folder.Get(), inner, path + "/" + inner, copied, stayed);
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
    return;
  // Entries that arrived after the listing above keep the folder too: they are named as well.
  std::set<std::string> named;
  for (auto left = stayed.begin() + static_cast<std::ptrdiff_t>(before); left != stayed.end();
       ++left) {
    const size_t start = path.size() + 1;
    named.insert(left->substr(start, left->find('/', start) - start));
  }
  names.clear();
  static_cast<void>(NamesAt(folder.Get(), names));
  std::sort(names.begin(), names.end());
  for (const std::string& inner : names) {
    if (named.count(inner) == 0)
      stayed.push_back(path + "/" + inner);
  }
  if (stayed.size() == before)
    stayed.push_back(path);
}

} // namespace

int MoveEntry(const std::string& from, const std::string& to, std::vector<std::string>* stayed) {
  if (stayed != nullptr)
    stayed->clear();
  const int error = RenameNoReplace(from, to);
  if (error == 0)
    return FlushRenamedFolders(from, to);
  if (error != EXDEV)
    return error;
  // The copy is on disk, down to the folder that holds it, before the source loses anything: a
  // power cut then leaves the source, the copy, or both, never neither.
  TreeCopyOptions options;
  options.specialEntries = SpecialEntries::Refuse;
  options.flushToDisk = true;
  CopiedEntries copied;
  if (const int copyError = CopyTreeRecording(from, to, options, nullptr, &copied))
    return copyError;
  const std::string source = WithoutFinalSlashes(from);
  const Descriptor parent(open(FolderPartOf(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> left;
  int flushError = 0;
  if (parent.IsOpen()) {
    RemoveCopied(parent.Get(), NamePartOf(source), source, copied, left);
    flushError = SyncFolderAt(parent.Get());
  } else {
    left.push_back(source);
  }
  if (stayed != nullptr)
    *stayed = std::move(left);
  return flushError;
}

int CopyFile(const std::string& from, const std::string& to) {
  // Non-blocking, so that a pipe or a device in the source's place is refused instead of waited on.
  const Descriptor source(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source.IsOpen())
    return errno;
  struct stat entry {};
  if (fstat(source.Get(), &entry) != 0)
    return errno;
  if (!S_ISREG(entry.st_mode))
    return S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
  if (const int error = CopyFileAt(source.Get(), entry, AT_FDCWD, to, true))
    return error;
  const int error = SyncFolderOf(to);
  if (error != 0)
    unlink(to.c_str());
  return error;
}

int CopyTree(const std::string& from, const std::string& to, const TreeCopyOptions& options,
             TreeCopyFailure* failure) {
  return CopyTreeRecording(from, to, options, failure, nullptr);
}

int CopyFolder(const std::string& from, const std::string& to, const TreeCopyOptions& options,
               TreeCopyFailure* failure) {
  const std::string source = WithoutFinalSlashes(from);
  const std::string target = WithoutFinalSlashes(to);
  const Descriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const TargetFolder targetParent{
      open(FolderPartOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), FolderPartOf(target),
      std::string(), false};
  const Descriptor targetOwner(targetParent.fd);
  struct stat entry {};
  if (!folder.IsOpen() || !targetOwner.IsOpen() || fstat(folder.Get(), &entry) != 0)
    return FailBeforeWalk(failure,
                          {FolderPartOf(source), targetParent.path, NamePartOf(target), false});
  const SourceFolder sourceFolder{folder.Get(), source + "/"};
  return RunTreeCopy(options, failure, targetParent.fd, targetParent.path, [&](TreeCopy& copy) {
    if (options.specialEntries == SpecialEntries::Refuse)
      if (const int error = copy.FindSpecialEntry(sourceFolder))
        return error;
    return copy.Folder(sourceFolder, entry, targetParent, NamePartOf(target));
  });
}

int CopyFolderContents(const std::string& from, const std::string& to,
                       const TreeCopyOptions& options, TreeCopyFailure* failure) {
  const std::string source = WithoutFinalSlashes(from);
  const std::string target = WithoutFinalSlashes(to);
  const Descriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Descriptor into(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen() || !into.IsOpen())
    return FailBeforeWalk(failure, {source + "/", target + "/", std::string(), false});
  const SourceFolder sourceFolder{folder.Get(), source + "/"};
  return RunTreeCopy(options, failure, into.Get(), target + "/", [&](TreeCopy& copy) {
    if (options.specialEntries == SpecialEntries::Refuse)
      if (const int error = copy.FindSpecialEntry(sourceFolder))
        return error;
    return copy.Contents(sourceFolder, {into.Get(), target + "/", std::string(), false});
  });
}

} // namespace kestrix::platform
