// The library file system's update interface: files and metadata stored, entries moved, renamed,
// copied and deleted on disk with the database kept in step and the observers told.
#include <optional>

#include "core/exception.h"
#include "library/diskoperations.h"
#include "library/filesystem.h"
#include "library/filesystemitem.h"
#include "library/metadatareader.h"

namespace kestrix {

namespace {

// For a file, a folder form stands for "into this folder under the file's own name".
TFileDesc FileTarget(const TFileDesc& source, const TFileDesc& destination) {
  // Moving `kick.wav` to the folder form of `Drums` gives `Drums/kick.wav`. A folder source, or a
  // destination that already names a file, leaves the destination as it is.
  if (source.IsFolderForm() || !destination.IsFolderForm()) {
    return destination;
  }
  return TFileDesc(destination.Folder(), source.GetName());
}

// The entry's own name: a file's name, a folder form's folder name.
TString EntryName(const TFileDesc& entry) {
  return entry.IsFolderForm() ? entry.Folder().GetName() : entry.GetName();
}

} // namespace

// Takes the snapshot that the removal event needs. It has to run before the disk or the database
// changes, since the path may lead to no id afterwards, and the library root test depends on that
// id.
LFileSystem::TRemoval LFileSystem::DescribeRemoval(const TFileDesc& path) {
  TRemoval removal;
  removal.fileId = GetFileId(path);
  removal.fullPath = path.GetFullPath();
  removal.isFolder = path.IsFolderForm();
  removal.belowLibrary = IsBelowLibraryRoots(removal.fileId);
  return removal;
}

void LFileSystem::NotifyRemoved(const TRemoval& removal) {
  NotifyRemoved(removal.fileId, removal.fullPath, removal.isFolder, removal.belowLibrary);
}

int32_t LFileSystem::InsertFile(int32_t parentId, const TString& name,
                                const TMetadataReadResult& changes, int64_t size,
                                int32_t modificationTime, int32_t fileType,
                                TFileDbVisibility visibility) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr) {
    return 0;
  }
  const TPtr<TMetadataRec> record = new TMetadataRec;
  database->MergeMetadata(*record, changes);
  // Looked up before the insert to tell a new row from an existing one. If the name already has id
  // 12 and the insert gives 12 again, nobody is told; if the ids differ, the added event goes out.
  const int32_t before = database->FindFileInFolder(parentId, name);
  const int32_t fileId = database->InsertFileInFolder(parentId, name, record.Get(), size,
                                                      modificationTime, 0, fileType, visibility);
  if (fileId != before) {
    NotifyChanged(fileId, TFileDesc(), false);
  }
  return fileId;
}

int32_t LFileSystem::UpdateFile(const TFileDesc& path, const TMetadataReadResult& changes) {
  TFileDatabase* const database = GetCurrentDatabase();
  // Paths the library does not index end here with 0, so hidden and recycle-bin entries get no row
  // through this method.
  if (database == nullptr || !IsIndexable(path)) {
    return 0;
  }
  return StoreFileMetadata(*database, path, changes);
}

int32_t LFileSystem::StoreFileMetadata(TFileDatabase& database, const TFileDesc& path,
                                       const TMetadataReadResult& changes) {
  TPtr<TMetadataRec> stored;
  int32_t fileId = 0;
  TAttrFileDesc description = database.GetFileByPath(path, &stored, &fileId);
  // An invalid folder in the description means that the database does not know the path. The entry
  // is then inserted and reported as added, not as a metadata change.
  if (!description.Folder().IsValid()) {
    const TPtr<TMetadataRec> record = new TMetadataRec;
    database.MergeMetadata(*record, changes);
    fileId = database.InsertOrUpdateFile(path, record.Get());
    NotifyChanged(fileId, path, false);
    return fileId > 0 ? fileId : GetFileId(path);
  }
  // The merge works on a clone, so `stored` keeps the old values for the comparison further down.
  // An entry without stored metadata starts from an empty record.
  const TPtr<TMetadataRec> working =
      stored ? stored->Clone() : TPtr<TMetadataRec>(new TMetadataRec);
  const bool metadataChanged = database.MergeMetadata(*working, changes);
  const bool timeChanged = RefreshFromDisk(description);
  if (metadataChanged || timeChanged) {
    TAttrFileDesc updated;
    database.UpdateFileAttributes(updated, fileId, description, working.Get());
  }
  TMetadataReadResult difference;
  difference.SetToDifference(stored.Get(), working.Get());
  // When only the disk attributes changed, the row above is written but the difference is empty,
  // so no metadata event goes out.
  if (!difference.IsEmpty()) {
    NotifyMetadataChanged(fileId, difference);
  }
  return fileId;
}

// With an asynchronous register installed, the work is handed over and the entry may not be in the
// database yet on return. Without one, it is stored before the call returns, and errors from
// storing reach the caller.
void LFileSystem::RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) {
  if (IAsyncFileRegister* const fileRegister = GetAsyncFileRegister()) {
    fileRegister->RegisterFile(path, changes);
    return;
  }
  UpdateFile(path, changes);
}

int32_t LFileSystem::EnsureFileRegistered(const TFileDesc& path) {
  if (GetCurrentDatabase() == nullptr) {
    return 0;
  }
  const int32_t fileId = GetFileId(path);
  // An unknown path is stored with an empty change set, which gives it an id without any metadata.
  // The result is still 0 when the path is not indexable.
  return fileId > 0 ? fileId : UpdateFile(path, TMetadataReadResult());
}

void LFileSystem::UpdateFileIgnoringErrors(const TFileDesc& path,
                                           const TMetadataReadResult& changes) {
  try {
    UpdateFile(path, changes);
  } catch (const TException&) {
  }
}

void LFileSystem::RefreshFileMetadata(const TFileDesc& path) {
  if (!path.Folder().IsValid()) {
    return;
  }
  // This catch is for the reading of the metadata, as the update swallows its own `TException`.
  // When reading throws, the update is not reached and the stored metadata stays.
  try {
    TMetadataReadResult changes;
    ReadMetadataForPath(changes, path);
    UpdateFileIgnoringErrors(path, changes);
  } catch (const TException&) {
  }
}

void LFileSystem::ScheduleMetadataRefresh(const TFileDesc& path) {
  if (IAsyncFileRegister* const fileRegister = GetAsyncFileRegister()) {
    fileRegister->ScheduleMetadataRefresh(path);
    return;
  }
  RefreshFileMetadata(path);
}

// Touches the database only; the entry on disk stays. Observers are told even when no database is
// present.
void LFileSystem::RemoveFromDatabase(const TFileDesc& path) {
  const TRemoval removal = DescribeRemoval(path);
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    TFileSystemItem(database, path).Delete();
  }
  NotifyRemoved(removal);
}

TAttrFileDesc LFileSystem::AddFileFromDisk(const TFileDesc& path, int64_t size) {
  const TAttrFileDesc description = TAttrFileDesc::SFromFile(path, size);
  // The resulting id is dropped on purpose of the return value: the caller gets the disk
  // description even when the path is not indexable or there is no database.
  UpdateFile(description, TMetadataReadResult());
  return description;
}

TFileDesc LFileSystem::MovePath(const TFileDesc& source, const TFileDesc& destination,
                                const TString& newFolderName) {
  const TFileDesc target = FileTarget(source, destination);
  // Moving a file onto itself ends early, without events. Folders go on, because `newFolderName`
  // also has a say in where they end up.
  if (!source.IsFolderForm() && source == target) {
    return target;
  }
  const TRemoval removal = DescribeRemoval(source);
  std::optional<TFileSystemItem> item;
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    item.emplace(database, source);
  }
  // The disk comes first: if this throws, the database entry has not been moved and no observer
  // has been told.
  const TMoveOutcome outcome = MovePathOnDisk(source, target, newFolderName);
  const int32_t fileId = item ? item->MoveTo(outcome.moved) : 0;
  // The removal goes out before the addition, with the old path from the snapshot, because the
  // entry already has its new place in the database.
  NotifyRemoved(removal);
  NotifyChanged(fileId, outcome.moved, false);
  // The files that stayed in the source are still there: the library learns them anew, and the
  // caller learns that the move is incomplete.
  for (const TString& path : outcome.stayed) {
    const TFileDesc stayed = TFileDesc::SFromPath(path);
    if (!stayed.IsFolderForm()) {
      ScheduleMetadataRefresh(stayed);
    }
  }
  // Throws last, so the database and the observers already reflect the part that did move when the
  // caller gets the exception.
  ThrowWhenMoveIncomplete(source, outcome);
  return outcome.moved;
}

TFileDesc LFileSystem::RenamePath(const TFileDesc& source, const TString& newName) {
  // A rename never replaces an existing entry, so renaming an entry to its own name would fail
  // on its own target; the entry already has the name: nothing changes and nobody is told.
  if (newName == EntryName(source)) {
    return source;
  }
  const TRemoval removal = DescribeRemoval(source);
  std::optional<TFileSystemItem> item;
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    item.emplace(database, source);
  }
  const TFileDesc renamed = RenamePathOnDisk(source, newName);
  const int32_t fileId = item ? item->MoveTo(renamed) : 0;
  NotifyRemoved(removal);
  // The true flag marks this addition as the second half of a rename; `MovePath` sends the same
  // pair of events with false.
  NotifyChanged(fileId, renamed, true);
  return renamed;
}

TFileDesc LFileSystem::CopyPath(const TFileDesc& source, const TFileDesc& destination,
                                const TString& newFolderName, bool copyContents,
                                bool withAnalysisFile) {
  const TFileDesc target = FileTarget(source, destination);
  if (!source.IsFolderForm() && source == target) {
    return target;
  }
  std::optional<TFileSystemItem> item;
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    item.emplace(database, source);
  }
  const TFileDesc copy =
      CopyPathOnDisk(source, target, newFolderName, copyContents, withAnalysisFile);
  // The contents flag is true only for a folder copied with its contents, so for a file it is
  // false whatever the caller passed. The source stays, so there is no removal event.
  const int32_t fileId = item ? item->CopyTo(copy, source.IsFolderForm() && copyContents) : 0;
  NotifyChanged(fileId, copy, false);
  return copy;
}

void LFileSystem::DeletePath(const TFileDesc& path, bool toRecycleBin, bool clearReadOnly) {
  const TRemoval removal = DescribeRemoval(path);
  std::optional<TFileSystemItem> item;
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    item.emplace(database, path);
  }
  // If the disk refuses the deletion with an exception, the database entry stays and nobody is
  // told of a removal that did not happen.
  DeletePathOnDisk(path, toRecycleBin, clearReadOnly);
  if (item) {
    item->Delete();
  }
  NotifyRemoved(removal);
}

TPtr<IDatabaseTransaction> LFileSystem::BeginTransaction() {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    return TPtr<IDatabaseTransaction>(new ADatabaseTransaction(database));
  }
  // Callers get a transaction object in either case and need no branch for a missing database.
  return TPtr<IDatabaseTransaction>(new ANoopDatabaseTransaction);
}

} // namespace kestrix
