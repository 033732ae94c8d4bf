// Flushing files and folders to disk, so that what a write made survives a power cut from the
// moment the write reports it done; the one place where platform code asks for a flush, so that a
// test can watch which files and folders are flushed, in what order, and make a flush fail.
//
// What a write made is on disk after a cut once its file's data are flushed and then each folder
// whose entries it changed: the folder where the file got its name (created, renamed, linked) and
// the folder above each folder the write made. A file replaced by a rename is flushed before the
// rename and its folder after it, so that a cut leaves the old file or the new one, whole.
//
//   if (SyncFile(fd) == 0 && rename(temporary, target) == 0 && SyncFolder(folder) == 0)
//     ...the new file is the target's, also after a cut
//
// Thread-safety: any thread. A watch is installed by a test while no other thread flushes.
#pragma once

#include <string>

namespace kestrix::platform {

enum class FlushKind {
  File,   // the data and the attributes of an open file
  Folder, // the entries of an open folder
};

// Told of each flush just before it is made, with the descriptor of the file or folder flushed;
// a watch that answers an errno value makes the flush fail with it instead, as a failing disk
// would.
struct SyncWatch {
  int (*function)(void* context, FlushKind kind, int fd);
  void* context;
};

// Installs the watch; null removes it. The caller keeps the watch alive while it is installed.
void SetSyncWatch(const SyncWatch* watch);

// Flushes the data and the attributes of the open file `fd`; 0 or an errno value.
[[nodiscard]] int SyncFile(int fd);
// Flushes the entries of the open folder `fd`; 0 or an errno value.
[[nodiscard]] int SyncFolderAt(int fd);
// Flushes the entries of the folder `path` (links followed); 0 or an errno value.
[[nodiscard]] int SyncFolder(const std::string& path);
// Flushes the folder that holds the entry `path`, so that a name made or changed there stays;
// a path without a '/' names an entry of the working folder.
[[nodiscard]] int SyncFolderOf(const std::string& path);

} // namespace kestrix::platform
