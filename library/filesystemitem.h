// Two small helpers of the library's update operations.
//
// `TFileSystemItem` is an entry known to the file database that is moved, copied or deleted there
// and, when it was made for a library file system, announced to that file system's observers. It
// captures the entry's id when it is made; an id of 0 means "not stored".
// `TFileSystemUpdateScope` is a counted update batch of a library file system: the outermost
// `Begin` starts the file system's batch and the matching `End` (or the destructor) ends it.
//
//   TFileSystemItem item(db, oldPath);           // tells nobody
//   diskMove();
//   item.MoveTo(newPath);
//
// Thread-safety: none; brief values used on the thread that works on the library.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

class LFileSystem;
class TFileDatabase;

class TFileSystemItem {
public:
  // The process-wide file system and its current database; id 0.
  TFileSystemItem();
  // The same, for the path: its id in that database, its full path, whether it is a folder form
  // and whether it lies below the library roots.
  explicit TFileSystemItem(const TFileDesc& path);
  // The database only: tells nobody, id 0.
  explicit TFileSystemItem(TFileDatabase* database);
  // The database and the id of the path in it: tells nobody.
  TFileSystemItem(TFileDatabase* database, const TFileDesc& path);

  // Whether a database is set.
  bool IsValid() const { return mDatabase != nullptr; }
  int32_t GetFileId() const { return mFileId; }

  // Stores the entry at the new path: a stored entry is moved there (replacing an entry stored
  // at the target), an unstored one is inserted. Announces the addition. Answers the id.
  int32_t MoveTo(const TFileDesc& newPath);
  // Stores a copy at the new path (with everything below it when `recursive`), replacing an
  // entry stored at the target; announces the addition. Answers the copy's id.
  int32_t CopyTo(const TFileDesc& newPath, bool recursive);
  // Deletes the stored entry with everything below it and announces the removal; nothing for an
  // unstored entry.
  void Delete();

private:
  // Tells the file system (when there is one still) that the entry at the path was added.
  int32_t Announce(int32_t fileId, const TFileDesc& newPath);

  TFileDatabase* mDatabase = nullptr;
  TWeakPtr<LFileSystem> mFileSystem;
  int32_t mFileId = 0;
  TString mPath;
  bool mIsFolder = false;
  bool mBelowLibraryRoots = false;
};

class TFileSystemUpdateScope {
public:
  // The given file system, or the process-wide one when null.
  explicit TFileSystemUpdateScope(LFileSystem* fileSystem = nullptr);
  // Ends the batch once when it is still open, whatever the depth.
  ~TFileSystemUpdateScope();
  TFileSystemUpdateScope(const TFileSystemUpdateScope&) = delete;
  TFileSystemUpdateScope& operator=(const TFileSystemUpdateScope&) = delete;

  // At depth 0 the file system's batch begins.
  void Begin();
  // Back at depth 0 the file system's batch ends.
  void End();

private:
  int32_t mDepth = 0;
  TWeakPtr<LFileSystem> mFileSystem;
};

} // namespace kestrix
