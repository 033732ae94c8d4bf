// Entries moved, copied and deleted in the file database, and counted update batches.
#include "library/filesystemitem.h"

#include "core/list.h"
#include "environment/filetype.h"
#include "library/filedatabase.h"
#include "library/filesystem.h"

namespace kestrix {

namespace {

LFileSystem* ProcessFileSystem() {
  return dynamic_cast<LFileSystem*>(TFileSystem::SGet());
}

// Stores every entry below the folder as the disk holds it, each folder before its contents.
void InsertContents(TFileDatabase& database, const TFileDesc& folder) {
  TBaseTypeList<TAttrFileDesc> entries;
  TDirectory::ListEntries(folder.Folder(), entries, KAllFileTypes, 0, false, false, true,
                          SAcceptAllEntries());
  for (const TBaseTypeListNode<TAttrFileDesc>* node : entries) {
    database.InsertOrUpdateFile(node->Value());
  }
  entries.Clear();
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
  if (mFileId > 0) {
    return Announce(mDatabase->CopyFile(mFileId, newPath, recursive, false), newPath);
  }
  // An entry the database has not stored has nothing to copy: the copy on disk is stored as new,
  // with everything below it when the copy is recursive.
  const int32_t fileId = mDatabase->InsertOrUpdateFile(newPath);
  if (recursive && newPath.IsFolderForm()) {
    InsertContents(*mDatabase, newPath);
  }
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
