// The interfaces through which the library file system changes the content library index:
// `IFileSystemUpdate` (registering files and metadata; moving, renaming, copying and deleting
// entries on disk with the database kept in step), `IFileSystemRescan` (what the library scanner
// needs), `IFileSystemVisibility` (the visibility bits of files) and `IFolderProperties` (a
// library folder's properties as metadata).
//
// The library file system implements all of them and hands them out as counted interface
// references to itself:
//
//   const TInterfaceRef<IFileSystemUpdate> update = TFileSystem::SGet()->GetUpdateInterface();
//   update->RenamePath(file, TString(u"Kick.wav"));
//
// Thread-safety: none; the thread that works on the library.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "database/transaction.h"
#include "environment/directory.h"
#include "library/filedatabasecomponents.h"
#include "library/filedatabasetypes.h"
#include "library/folderinfo.h"
#include "library/metadata.h"

namespace kestrix {

// Registers files and moves, renames, copies and deletes entries on disk and in the database.
// Every operation first asks for the current database: without one the disk steps still run, the
// database steps are skipped and pure database operations answer 0 or nothing.
class IFileSystemUpdate {
public:
  // Stores a row below a known parent with the change set's metadata; the added event goes out
  // when the name was not stored there before. 0 without a database.
  virtual int32_t InsertFile(int32_t parentId, const TString& name,
                             const TMetadataReadResult& changes, int64_t size,
                             int32_t modificationTime, int32_t fileType,
                             TFileDbVisibility visibility) = 0;
  // Stores the entry (with its attributes from disk) and merges the change set into its
  // metadata; the metadata event for a stored entry whose metadata changed, the added event for
  // a new one. Answers the entry's id; 0 for an entry the library does not index.
  virtual int32_t UpdateFile(const TFileDesc& path, const TMetadataReadResult& changes) = 0;
  // `UpdateFile` through the asynchronous register while it exists.
  virtual void RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) = 0;
  // The entry's id, stored first when the database does not know it.
  virtual int32_t EnsureFileRegistered(const TFileDesc& path) = 0;
  // `UpdateFile` with its `TException` dropped.
  virtual void UpdateFileIgnoringErrors(const TFileDesc& path,
                                        const TMetadataReadResult& changes) = 0;
  // Reads the entry's metadata through its reader and stores it; failures are dropped.
  virtual void RefreshFileMetadata(const TFileDesc& path) = 0;
  // `RefreshFileMetadata` through the asynchronous register while it exists.
  virtual void ScheduleMetadataRefresh(const TFileDesc& path) = 0;
  // Deletes the entry's tree from the database (the disk is not touched) and sends the removal.
  virtual void RemoveFromDatabase(const TFileDesc& path) = 0;
  // Makes sure the file exists (a missing one is made `size` bytes long), stores it and answers
  // its description.
  virtual TAttrFileDesc AddFileFromDisk(const TFileDesc& path, int64_t size) = 0;
  // Moves a file (with its analysis file) to the destination, or a folder into the destination's
  // folder under `newFolderName` (its own name when empty); answers the moved entry. A move
  // across volumes that left entries in the source (arrived or written to while it ran, or not
  // removable) stores the whole copy, stores the files that stayed anew, then throws
  // `sErrorMoveIncomplete` (library/diskoperations.h).
  virtual TFileDesc MovePath(const TFileDesc& source, const TFileDesc& destination,
                             const TString& newFolderName) = 0;
  // Renames a file (with its analysis file) or a folder; answers the renamed entry.
  virtual TFileDesc RenamePath(const TFileDesc& source, const TString& newName) = 0;
  // Copies a file (with its analysis file when asked) to the destination, or a folder (with its
  // contents when asked) into the destination's folder; answers the copy.
  virtual TFileDesc CopyPath(const TFileDesc& source, const TFileDesc& destination,
                             const TString& newFolderName, bool copyContents,
                             bool withAnalysisFile) = 0;
  // Deletes a file (with its analysis file) or a folder, to the trash or for good.
  virtual void DeletePath(const TFileDesc& path, bool toRecycleBin, bool clearReadOnly) = 0;
  // A transaction spanning the caller's following calls: rolled back on release unless
  // committed. A transaction that does nothing without a database.
  virtual TPtr<IDatabaseTransaction> BeginTransaction() = 0;

protected:
  ~IFileSystemUpdate() = default;
};

// What the library scanner asks of the database. Neutral answers without a database.
class IFileSystemRescan {
public:
  // The rescan records of the folder's children.
  virtual std::vector<TFileDbRescanRecord> GetFilesForRescan(int32_t folderId) = 0;
  // The rescan record of the path; an empty record when the database does not know it.
  virtual TFileDbRescanRecord GetFileForRescan(const TFileDesc& path) = 0;
  virtual std::vector<int32_t> GetFilesWithBrokenPatchRefs() = 0;
  // Deletes each file with everything below it.
  virtual void DeleteFilesFromDatabase(const std::vector<int32_t>& ids) = 0;
  virtual void RefreshSearchRows(const std::vector<int32_t>& ids) = 0;
  // Marks every file below no used place.
  virtual void MarkUnusedFiles() = 0;
  // Deletes at most 10 marked leaves; runs ANALYZE when it found none. True when it deleted any
  // (the caller repeats while it gets true).
  virtual bool SweepUnusedFiles() = 0;
  virtual TFileDbStatisticCounts LoadStatisticCounts() = 0;
  virtual void CleanupUnusedSearchRows() = 0;
  // The id of the place the file belongs to; 0 for none.
  virtual int32_t GetPlaceId(int32_t fileId) = 0;

protected:
  ~IFileSystemRescan() = default;
};

// The visibility bits (1 visible, 2 listed) of stored files. Nothing without a database.
class IFileSystemVisibility {
public:
  virtual void SetDeviceFolderVisibility(const std::vector<TString>& deviceNames, int32_t bits) = 0;
  // The bits of an existing folder and everything below it.
  virtual void SetFolderVisibility(const TFileDesc& folder, int32_t bits) = 0;
  virtual void HideUnbrowsableFolders() = 0;
  virtual void SetVisibilityOfAllFiles(int32_t bits) = 0;

protected:
  ~IFileSystemVisibility() = default;
};

// A library folder's properties: read from its "Properties.cfg" or from the stored metadata
// while that file is unchanged, turned into metadata and stored.
class IFolderProperties {
public:
  // The folder's information (the stored one while the properties file's time matches);
  // `fileId` receives the folder's id, 0 when it is not stored.
  virtual TFolderInfo GetFolderProperties(const TFileDesc& folder, int32_t& fileId) = 0;
  // Reads the folder's properties file; false when there is none or it cannot be read.
  virtual bool ReadFolderPropertiesFile(const TFileDesc& folder, TFolderInfo& info) = 0;
  // Reads the folder's metadata through the folder reader and stores it; failures are dropped.
  virtual void RefreshFolderMetadata(const TFileDesc& folder) = 0;
  // The change set that stores the information (see library/folderproperties.h).
  virtual TMetadataReadResult FolderPropertiesToChangeSet(const TFileDesc& folder,
                                                          const TFolderInfo& info) = 0;

protected:
  ~IFolderProperties() = default;
};

} // namespace kestrix
