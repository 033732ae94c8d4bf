// Entries moved, copied and deleted in the file database, and counted update batches.
#include "library/filesystemitem.h"

#include "library/filedatabase.h"
#include "library/filesystem.h"

namespace kestrix {

namespace {

LFileSystem* ProcessFileSystem() {
  return dynamic_cast<LFileSystem*>(TFileSystem::SGet());
}

} // namespace

TFileSystemItem::TFileSystemItem() : mFileSystem(ProcessFileSystem()) {
  if (LFileSystem* fileSystem = mFileSystem.Get()) {
    mDatabase = fileSystem->GetCurrentDatabase();
  }
}

TFileSystemItem::TFileSystemItem(const TFileDesc& path) : TFileSystemItem() {
  mPath = path.GetFullPath();
  mIsFolder = path.IsFolderForm();
  if (mDatabase) {
    mFileId = mDatabase->FindFileId(path);
    mBelowLibraryRoots = mFileSystem && mFileSystem->IsBelowLibraryRoots(mFileId);
  }
}

TFileSystemItem::TFileSystemItem(TFileDatabase* database) : mDatabase(database) {}

TFileSystemItem::TFileSystemItem(TFileDatabase* database, const TFileDesc& path)
    : mDatabase(database), mFileId(database ? database->FindFileId(path) : 0) {}

int32_t TFileSystemItem::MoveTo(const TFileDesc& newPath) {
  const int32_t fileId = mFileId > 0 ? mDatabase->MoveFile(mFileId, newPath, false)
                                     : mDatabase->InsertOrUpdateFile(newPath);
  return Announce(fileId, newPath);
}

int32_t TFileSystemItem::CopyTo(const TFileDesc& newPath, bool recursive) {
  // An entry the database has not stored has nothing to copy: the copy is stored as new.
  const int32_t fileId = mFileId > 0 ? mDatabase->CopyFile(mFileId, newPath, recursive, false)
                                     : mDatabase->InsertOrUpdateFile(newPath);
  return Announce(fileId, newPath);
}

void TFileSystemItem::Delete() {
  if (mFileId <= 0) {
    return;
  }
  mDatabase->DeleteTree(mFileId);
  if (LFileSystem* fileSystem = mFileSystem.Get()) {
    fileSystem->NotifyRemoved(mFileId, mPath, mIsFolder, mBelowLibraryRoots);
  }
}

int32_t TFileSystemItem::Announce(int32_t fileId, const TFileDesc& newPath) {
  if (LFileSystem* fileSystem = mFileSystem.Get()) {
    fileSystem->NotifyChanged(fileId, newPath, false);
  }
  return fileId;
}

TFileSystemUpdateScope::TFileSystemUpdateScope(LFileSystem* fileSystem)
    : mFileSystem(fileSystem ? fileSystem : ProcessFileSystem()) {}

TFileSystemUpdateScope::~TFileSystemUpdateScope() {
  if (mDepth > 0 && mFileSystem) {
    mFileSystem->EndBatch();
  }
}

void TFileSystemUpdateScope::Begin() {
  if (mDepth++ == 0 && mFileSystem) {
    mFileSystem->BeginBatch();
  }
}

void TFileSystemUpdateScope::End() {
  if (mDepth > 0 && --mDepth == 0 && mFileSystem) {
    mFileSystem->EndBatch();
  }
}

} // namespace kestrix
