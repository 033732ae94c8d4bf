// Files and folders: status, listing, links, creating, moving, copying and deleting entries,
// and `File`, the open file a file device reads and writes (platform/safesave.h saves one whole).
//
// Paths are raw bytes (std::string), passed to the system unchanged: a name that is not UTF-8
// comes back from a listing exactly as it is on disk. A path may name a folder with or without a
// final '/'. Every operation answers 0 or the errno value of its failure; platform/errors.h turns
// that into the Win32 number and the text of an error message.
//
// Rules that hold for every operation here:
// - Nothing replaces an existing entry unless its name says so (`ReplaceFile`): moves use
//   renameat2(RENAME_NOREPLACE), copies create the target with O_EXCL, and a move to another
//   file system copies, then deletes.
// - Deleting a tree never follows a symbolic link: a link inside it is removed, not its target.
// - Copying a tree (also for a move to another file system) walks it through folder descriptors
//   (openat with O_NOFOLLOW): a link is copied as a link, also one swapped in during the walk,
//   and nothing outside the tree is ever read.
//
//   std::vector<std::string> names;
//   if (platform::ListFolder(folder, names) == 0 && names.empty())
//     platform::RemoveFolder(folder);
//
// Thread-safety: the free functions may be called from any thread; a `File` is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

namespace kestrix::platform {

// What the system knows of one path.
struct FileStatus {
  bool exists = false;          // the path names an entry (a symbolic link counts, dangling too)
  bool isLink = false;          // the entry itself is a symbolic link
  bool isDanglingLink = false;  // a symbolic link whose target does not exist
  bool isFolder = false;        // the entry, links followed, is a folder
  bool isFile = false;          // the entry, links followed, is a regular file
  int64_t size = -1;            // bytes of the entry, links followed; -1 when there is none
  int64_t modificationTime = 0; // seconds since 1970 UTC, links followed
  int32_t modificationNanoseconds = 0;
  uint32_t mode = 0;  // st_mode, links followed (of the link itself when dangling)
  uint32_t owner = 0; // the owning user id
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Fills `status`. A missing path answers 0 with `exists` false; another failure (EACCES: the
// entry cannot be looked at) answers its errno with `exists` false.
[[nodiscard]] int GetFileStatus(const std::string& path, FileStatus& status);
// The device and inode of the entry itself (a symbolic link is not followed); 0 or an errno
// value (ENOENT for a missing entry).
[[nodiscard]] int GetEntryIdentity(const std::string& path, uint64_t& device, uint64_t& inode);
// True when the path names an entry (a dangling link counts).
bool PathExists(const std::string& path);

// What a path leads to, links followed: for telling why an entry is passed over.
enum class EntryKind {
  Missing, // nothing, also at the end of a link
  File,    // a regular file
  Folder,
  Fifo,
  Socket,
  Device,   // a character or block device
  LinkLoop, // a chain of links that never ends
};
// The kind of what `path` leads to; 0, or the errno value of a path that cannot be looked at
// (EACCES).
[[nodiscard]] int GetEntryKind(const std::string& path, EntryKind& kind);
// True when the path names a folder, links followed.
bool IsFolder(const std::string& path);
// Whether the calling process (its effective ids) may read and write the file, or make and
// remove entries in the folder, links followed: 0, else the errno value saying why not (EACCES,
// EROFS, ENOENT...).
[[nodiscard]] int FileWriteAccessError(const std::string& path);
[[nodiscard]] int FolderWriteAccessError(const std::string& path);

// Reads the names of one folder, "." and ".." left out, in the order the system gives them.
class FolderReader {
public:
  FolderReader() = default;
  ~FolderReader() { Close(); }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // Opens the folder `path`; 0 or an errno value (ENOTDIR for a file).
  int Open(const std::string& path);
  // The next name; false at the end or on an error (`Error` tells which).
  bool Next(std::string& name);
  // 0 after the end was reached normally, else the errno of the failed read.
  int Error() const { return mError; }
  // The status of the entry `name` of the open folder, as `GetFileStatus` gives it.
  int Status(const std::string& name, FileStatus& status) const;
  void Close();

private:
  DIR* mFolder = nullptr;
  int mError = 0;
};

// Every name of the folder `path`; 0 or an errno value.
[[nodiscard]] int ListFolder(const std::string& path, std::vector<std::string>& names);

// The target text of the symbolic link `path`.
[[nodiscard]] int ReadLink(const std::string& path, std::string& target);
// The absolute path of `path` with every link, "." and ".." resolved.
[[nodiscard]] int RealPath(const std::string& path, std::string& resolved);
// Makes the symbolic link `linkPath` pointing at `target`; EEXIST when the name is taken.
[[nodiscard]] int MakeSymbolicLink(const std::string& target, const std::string& linkPath);
// Makes `newPath` a second name of the file `existing`.
[[nodiscard]] int MakeHardLink(const std::string& existing, const std::string& newPath);
// The current working folder.
[[nodiscard]] int GetCurrentFolder(std::string& path);

// Makes the folder `path` (its parent must exist) with `mode` less the umask.
[[nodiscard]] int MakeFolder(const std::string& path, uint32_t mode = 0777);
// Makes the folder `path` and every missing folder above it, each with `mode` less the umask and
// the folder above it flushed, so that the folders made are there after a power cut; 0 also when
// it is a folder already (links followed), ENOTDIR when a file is in the way.
[[nodiscard]] int MakeFolderWithParents(const std::string& path, uint32_t mode);
// Removes a file or a symbolic link (never a folder).
[[nodiscard]] int RemoveFile(const std::string& path);
// Removes an empty folder.
[[nodiscard]] int RemoveFolder(const std::string& path);
// Removes `path` and, for a folder, everything in it, never following a symbolic link (a link
// named by `path` itself is removed as a link). Goes on after a failure and answers the first.
[[nodiscard]] int RemoveTree(const std::string& path);
// Renames or moves `from` to `to`; EEXIST when `to` exists. A move that answers 0 is on disk: the
// folder that holds `to` is flushed after the rename, then the one that held `from` when it is
// another. Across file systems the entry (a whole folder tree too) is copied as `CopyTree` copies
// it with `flushToDisk`, refusing special entries before anything is made; a failed copy leaves
// `from` as it was and removes what was copied. Only once the copy is whole and on disk does the
// source lose exactly what was copied: an entry that arrived in it while the move ran, a file
// written to after it was copied, and an entry that cannot be removed stay where they are (with
// the folders that hold them), and `stayed` (when given) gets the path of each entry left in the
// source, in the order of the walk; it is empty when the move is complete. The folder that held
// `from` is flushed last. (A write that lands between the last look at a file and its removal is
// the one moment the move cannot see.) A flush that fails after the rename, or after the source
// lost what was copied, answers its error with the entry at `to`; a power cut may then bring the
// entry back to `from`, where the move leaves it after every other failure.
[[nodiscard]] int MoveEntry(const std::string& from, const std::string& to,
                            std::vector<std::string>* stayed = nullptr);
// Copies the file `from` (links followed) to the new file `to`, keeping its permission bits (not
// the set-id bits: the copy belongs to whoever makes it) and its modification time; EEXIST when
// `to` exists. The copy is flushed, then the folder that holds it, before it answers 0. A failed
// copy (also one that could not be flushed) removes the partial target.
[[nodiscard]] int CopyFile(const std::string& from, const std::string& to);

// What a tree copy does with an entry that is neither a file, a folder nor a link: a FIFO, a
// socket or a device holds no data to copy and is never opened.
enum class SpecialEntries {
  Skip,   // left out of the copy
  Refuse, // the copy fails with EOPNOTSUPP before it makes anything
};

// The choices of a tree copy and the calls it makes for each entry. The calls may throw: the copy
// then removes what it made and lets the exception pass.
struct TreeCopyOptions {
  // Copy into a target folder that exists already (never into a link) instead of failing.
  bool reuseExistingFolders = false;
  // Copy the contents of folders; without it a folder copy makes the empty folder only.
  bool recursive = true;
  SpecialEntries specialEntries = SpecialEntries::Skip;
  // Copy a link whose chain leads to a regular file as that file (its bytes, permission bits and
  // modification time, read wherever it is) instead of as a link; a link that leads to anything
  // else, or to nothing, is left out.
  bool followLinksToFiles = false;
  // Flush each file copied and each folder once its entries are in, and at the end the folder
  // the copy made its top entries in, so that a copy that answered 0 survives a power cut.
  bool flushToDisk = false;
  // Asked for each entry inside the copied folder before it is copied: the source folder (with
  // a final '/'), the name and whether it is a folder (a link never is); false leaves it out.
  std::function<bool(const std::string& folder, const std::string& name, bool isFolder)> accept;
  // Told after each copied file: the target folder, the source folder (both with a final '/')
  // and the name.
  std::function<void(const std::string& targetFolder, const std::string& sourceFolder,
                     const std::string& name)>
      copied;
};

// Where a failed tree copy stopped.
struct TreeCopyFailure {
  std::string sourceFolder; // with a final '/'
  std::string targetFolder; // with a final '/'
  std::string name;         // the entry's name in the target folder
  bool makingFolder = false;
};

// Tree copies. Each walks through folder descriptors and copies a link as a link (its text, also
// of a link swapped in during the walk), a file with its permission bits (never owners or set-id
// bits) and modification time, and a folder it makes with its permission bits and its folder
// flags; nothing outside the tree is ever read. Nothing is replaced: an existing target entry
// fails the copy (EEXIST), a reused folder excepted. A failed copy removes everything it made and
// leaves the source as it was; `failure`, when given, tells where it stopped.
//
// `CopyTree` copies the entry `from` itself (a link as a link) to the new name `to`.
[[nodiscard]] int CopyTree(const std::string& from, const std::string& to,
                           const TreeCopyOptions& options, TreeCopyFailure* failure = nullptr);
// Copies the folder `from` (named by the caller, so a link to it is followed) as the folder `to`.
[[nodiscard]] int CopyFolder(const std::string& from, const std::string& to,
                             const TreeCopyOptions& options, TreeCopyFailure* failure = nullptr);
// Copies the entries of the folder `from` into the existing folder `to`.
[[nodiscard]] int CopyFolderContents(const std::string& from, const std::string& to,
                                     const TreeCopyOptions& options,
                                     TreeCopyFailure* failure = nullptr);
// Renames `replacement` onto `target`, replacing a file there: the replacement's data are flushed
// before the rename and the target's folder after it, so that a power cut leaves the old file or
// the new one, and the new one once it answered 0. A flush that fails before the rename answers
// its error with nothing renamed.
[[nodiscard]] int ReplaceFile(const std::string& replacement, const std::string& target);

// Sets the permission bits of the entry `path` itself, never of what a symbolic link points at: a
// link (which has no bits of its own) answers EOPNOTSUPP, also when it was swapped in just now.
[[nodiscard]] int ChangeMode(const std::string& path, uint32_t mode);
// Sets the modification time of `path` (links followed) to `seconds` since 1970 UTC.
[[nodiscard]] int SetModificationTime(const std::string& path, int64_t seconds);
// Makes the file `path` exactly `length` bytes long.
[[nodiscard]] int Truncate(const std::string& path, int64_t length);
// The extended attribute that holds a folder's customisation flags.
inline constexpr const char* kFolderFlagsAttribute = "user.kestrix.folderflags";
// The folder's flags; 0 when it has none. EOPNOTSUPP when the file system keeps no user
// attributes; EINVAL when the attribute holds no number.
[[nodiscard]] int GetFolderFlags(const std::string& path, uint32_t& flags);
// Stores the folder's flags; 0 removes the attribute.
[[nodiscard]] int SetFolderFlags(const std::string& path, uint32_t flags);

// Makes a write past the process's file-size limit (RLIMIT_FSIZE) fail with EFBIG, a write error
// like any other, instead of ending the process by SIGXFSZ. The platform start-up calls it once.
void IgnoreFileSizeLimitSignal();

// Writes all `size` bytes to the open descriptor, repeating after interruptions and short
// writes; a write that makes no progress fails with EIO.
[[nodiscard]] int WriteAll(int fd, const void* data, size_t size);

enum class OpenMode {
  Read,      // reading; the file must exist
  ReadWrite, // reading and writing; a missing file is created empty, an existing one kept
  CreateNew, // reading and writing a new file: EEXIST when the name exists, also as a link
  Truncate,  // writing; the file is created or emptied
  Append,    // writing at the end; a missing file is created
};

enum class Whence { Begin, Current, End };

// One open file. Closed after construction; the destructor closes.
class File {
public:
  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` in `mode`; a created file gets `createMode` less the umask. EISDIR for a
  // folder. EBUSY when this object is open.
  int Open(const std::string& path, OpenMode mode, uint32_t createMode = 0666);
  // Takes over the open descriptor `fd` (closing what was open before).
  void Adopt(int fd);
  // Closes; the errno of close, 0 when it was not open.
  int Close();
  bool IsOpen() const { return mFd >= 0; }
  // The file descriptor; -1 when closed.
  int Descriptor() const { return mFd; }

  // Reads up to `count` bytes at the position; `done` < `count` only at the end of the file.
  int Read(void* buffer, size_t count, size_t& done);
  // Writes all `count` bytes at the position (at the end in Append mode).
  int Write(const void* data, size_t count);
  // As Read, at `offset`, leaving the position alone.
  int ReadAt(int64_t offset, void* buffer, size_t count, size_t& done);
  // As Write, at `offset`, leaving the position alone.
  int WriteAt(int64_t offset, const void* data, size_t count);
  // Moves the position; `position` gets the new one.
  int Seek(int64_t offset, Whence whence, int64_t& position);
  // The position.
  int Tell(int64_t& position) const;
  // The size of the file.
  int GetSize(int64_t& size) const;
  // Makes the file exactly `length` bytes long; the position is not moved.
  int Truncate(int64_t length);
  // Flushes the file's data and metadata to disk.
  int Sync();
  // The status of the open file.
  int GetStatus(FileStatus& status) const;
  // Sets the modification time to `seconds` since 1970 UTC.
  int SetModificationTime(int64_t seconds);
  // Locks bytes [offset, offset + length) for this open file, shared or exclusive, without
  // waiting: EAGAIN when another open of the file holds a conflicting lock (in this process
  // too). Locks go with the open file and end when it is closed.
  int LockRange(int64_t offset, int64_t length, bool exclusive);
  // Gives the lock on [offset, offset + length) back.
  int UnlockRange(int64_t offset, int64_t length);

private:
  int mFd = -1;
};

} // namespace kestrix::platform
