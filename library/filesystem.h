// The library file system: the process-wide object through which the framework reaches the
// content library index. It owns the file database (opened from a file or in memory, upgraded
// through its own upgrade path), relays file events to observers through its notification hub,
// runs ANALYZE through a statistics trigger when the optimizer statistics go stale, and hands out
// the library's interfaces. With no usable database every operation gives a neutral result.
//
// `TFileSystem` is the abstract class, `LFileSystem` its one implementation. The first
// `TFileSystem::SGet` creates an `LFileSystem` and keeps it in a process-wide counted reference
// until the static destructors release it; the framework shut-down calls `LFileSystem::Shutdown`
// on it.
//
//   auto* fileSystem = static_cast<LFileSystem*>(TFileSystem::SGet());
//   fileSystem->Open(TFileDesc(folder, GetFileDatabaseFileName()), false, true, 100, 10);
//   const int32_t id = fileSystem->GetFileId(file);
//   fileSystem->Shutdown();
//
// Thread-safety: none; the file system is used from one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "database/upgradepath.h"
#include "environment/directory.h"
#include "environment/filetype.h"
#include "library/filedata.h"
#include "library/filedatabase.h"
#include "library/filesysteminterfaces.h"
#include "library/filesystemlibrary.h"
#include "library/filesystemnotifications.h"
#include "library/filesystemobserver.h"
#include "library/metadata.h"
#include "services/interfaceref.h"

namespace kestrix {

namespace NFileSystemLibrary {
class ILibrary;
}

// The file database's file set: "files.db", then its companions "-shm", "-wal" and "-journal".
std::vector<TString> GetFileDatabaseFileSetNames();

// Registers files elsewhere (for example on a worker of the embedding application); the library
// only calls it. Implemented by a `TForgetable`, which the file system holds weakly.
class IAsyncFileRegister {
public:
  // Slot 0: reads the file's metadata again later.
  virtual void ScheduleMetadataRefresh(const TFileDesc& path) = 0;
  // Slot 1: stores the file with the change set later.
  virtual void RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) = 0;

protected:
  ~IAsyncFileRegister() = default;
};

// The embedding application's registry of library slices. The library knows its ten operations
// only by their results and never calls them; it stores the registry and hands it out.
class ILibrarySliceRegistry {
public:
  virtual TPtr<TForgetable> SliceReference1() = 0;
  virtual TPtr<TForgetable> SliceReference2() = 0;
  virtual TPtr<TForgetable> SliceReference3() = 0;
  virtual bool SliceQuery1() = 0;
  virtual bool SliceQuery2() = 0;
  virtual bool SliceQuery3() = 0;
  virtual bool SliceQuery4() = 0;
  virtual bool SliceQuery5() = 0;
  virtual TDirectory SliceFolder1() = 0;
  virtual TDirectory SliceFolder2() = 0;

protected:
  ~ILibrarySliceRegistry() = default;
};

// The registry a file system starts with: empty references, false and empty folders.
class TNoopLibrarySliceRegistry final : public TForgetable, public ILibrarySliceRegistry {
public:
  TPtr<TForgetable> SliceReference1() override { return {}; }
  TPtr<TForgetable> SliceReference2() override { return {}; }
  TPtr<TForgetable> SliceReference3() override { return {}; }
  bool SliceQuery1() override { return false; }
  bool SliceQuery2() override { return false; }
  bool SliceQuery3() override { return false; }
  bool SliceQuery4() override { return false; }
  bool SliceQuery5() override { return false; }
  TDirectory SliceFolder1() override { return {}; }
  TDirectory SliceFolder2() override { return {}; }
};

class TFileSystem : public TForgetable {
public:
  // The process-wide instance, created (an `LFileSystem`) on the first call; never null. The
  // caller takes no reference.
  static TFileSystem* SGet();
  // The stored instance, or null; creates nothing.
  static TFileSystem* SPeek();
  // Replaces the stored instance (null allowed): the new one is referenced before the old one is
  // released.
  static void SSet(TFileSystem* fileSystem);

  // Opens a new memory database (no statistics trigger). Rethrows what the open threw.
  virtual void OpenInMemory() = 0;
  virtual void SetFlag() = 0;
  // Opens the database file; without the create flag a statistics trigger with the trigger value
  // and the stale factor percent / 100 watches the changes. With it, a stored file that SQLite's
  // quick check finds damaged is kept aside before anything is written and an empty database
  // takes its place; of the files kept aside so, the newest three stay. Rethrows what the open
  // threw, with no database left.
  virtual void Open(const TFileDesc& path, bool createFlag, bool journalFlag, int32_t triggerValue,
                    int32_t staleFactorPercent) = 0;
  virtual bool IsOpen() = 0;
  // Stores the operating system's source of volume changes and hands it the notification hub.
  virtual void
  SetOsVolumeChangesNotifier(const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) = 0;
  // Registers an observer of library changes (held weakly).
  virtual void AddObserver(TFileSystemObserver* observer) = 0;
  // Removes every registration of the observer.
  virtual void RemoveObserver(TFileSystemObserver* observer) = 0;
  // Tells every observer that everything may have changed.
  virtual void NotifyRefreshAll() = 0;
  // What the library knows of the path, or what the disk says when it does not know it. Every
  // output may be null; the record is touched only when the database knows the path.
  virtual void GetFileInfo(const TFileDesc& path, TPtr<TMetadataRec>* metadata,
                           TAttrFileDesc* attributes, int32_t* fileId) = 0;
  // The stored key's first value as a number; false (value untouched) without a record or key.
  virtual bool GetMetadataInt(const TFileDesc& path, const TString& key, int32_t& value) = 0;
  // The stored key's first value as text; false (value untouched) without a record or key.
  virtual bool GetMetadataString(const TFileDesc& path, const TString& key, TString& value) = 0;
  virtual TInterfaceRef<IFileSystemUpdate> GetUpdateInterface() = 0;
  // The database's schema version; -1 with no database.
  virtual int32_t GetSchemaVersion() = 0;
  virtual bool IsRescanNeeded() = 0;
  // The path's id; 0 for an invalid path, one in the desktop root or an unknown one.
  virtual int32_t GetFileId(const TFileDesc& path) = 0;
  virtual TAttrFileDesc GetFileById(int32_t fileId) = 0;
  virtual int32_t GetParentId(int32_t fileId) = 0;
  // The browser's folder and pack queries.
  virtual std::vector<TFileData> GetChildren(int32_t folderId, const TString& pattern,
                                             const TDeviceTypeFilter& filter,
                                             TFileTypeSet fileTypes) = 0;
  virtual std::vector<TFileData> GetChildrenExceptEmptyFolders(int32_t folderId,
                                                               const TString& pattern,
                                                               const TDeviceTypeFilter& filter,
                                                               TFileTypeSet fileTypes) = 0;
  virtual std::vector<int32_t> GetPackChildren(const TString& pattern,
                                               const TDeviceTypeFilter& filter,
                                               TFileTypeSet fileTypes) = 0;
  virtual bool SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId,
                                           const TString& searchText) = 0;
  virtual std::vector<int32_t> GetPlaceAncestors(int32_t fileId) = 0;
  virtual TInterfaceRef<IFolderProperties> GetFolderPropertiesInterface() = 0;
  virtual TInterfaceRef<NFileSystemLibrary::ILibrary> GetLibraryInterface() = 0;
  virtual TInterfaceRef<IFileSystemVisibility> GetVisibilityInterface() = 0;
  virtual TInterfaceRef<IFileSystemRescan> GetRescanInterface() = 0;
  virtual TInterfaceRef<ILibrarySliceRegistry> GetLibrarySliceRegistry() = 0;
  virtual void SetLibrarySliceRegistry(const TInterfaceRef<ILibrarySliceRegistry>& registry) = 0;
  // Held weakly: the register's object may go at any time.
  virtual void SetAsyncFileRegister(const TInterfaceRef<IAsyncFileRegister>& fileRegister) = 0;
  virtual void AnalyzeDatabase() = 0;
  // Runs ANALYZE when the statistics table is missing.
  virtual void RegenerateOptimizerStats() = 0;
  virtual bool HasOptimizerStats() = 0;
};

// Counts the changes the library reports and, every time more than the trigger value came
// together, runs ANALYZE when the optimizer statistics have gone stale.
class TLFileSystemDbStatsTrigger final : public TForgetable {
public:
  // Reports each added, removed or changed file with the count 1.
  class TObserver final : public TFileSystemObserver {
  public:
    explicit TObserver(TLFileSystemDbStatsTrigger* trigger) : mTrigger(trigger) {}
    void OnFileRemoved(int32_t fileId, const TString& fullPath, bool isFolder) override;
    void OnFileAdded(int32_t fileId, bool isRename) override;
    void OnMetadataChanged(int32_t fileId, const TMetadataReadResult& changes) override;

  private:
    TLFileSystemDbStatsTrigger* mTrigger;
  };

  TLFileSystemDbStatsTrigger(TFileDatabase* database, int32_t triggerValue, float staleFactor);
  ~TLFileSystemDbStatsTrigger() override;

  // Adds the count (saturating at 2147483647); above the trigger value starts a check and the
  // count over. A failing check is logged on "OptimizeDB", never thrown into the event.
  void CountChanges(int32_t count);
  int32_t GetChangeCount() const { return mChangeCount; }
  TObserver* GetObserver() const { return mObserver.Get(); }

private:
  void CheckStatistics();

  int32_t mTriggerValue;
  float mStaleFactor;
  int32_t mChangeCount = 0;
  TPtr<TFileDatabase> mDatabase;
  TPtr<TObserver> mObserver;
};

class LFileSystem : public TFileSystem,
                    public IFolderProperties,
                    public IFileSystemRescan,
                    public IFileSystemUpdate,
                    public IFileSystemVisibility,
                    public NFileSystemLibrary::ILibrary {
public:
  LFileSystem();
  // Shares the database (may be null) and builds the upgrade path for it.
  explicit LFileSystem(TFileDatabase* database);
  ~LFileSystem() override;
  // A new file system on the current database of the other one; the caller takes the first
  // reference.
  static LFileSystem* SNewSharingDatabase(LFileSystem& other);

  // Releases the database before the weak references are told.
  void NotifyWeakReferences() override;

  void OpenInMemory() override;
  void SetFlag() override { mFlag = true; }
  void Open(const TFileDesc& path, bool createFlag, bool journalFlag, int32_t triggerValue,
            int32_t staleFactorPercent) override;
  bool IsOpen() override { return GetCurrentDatabase() != nullptr; }
  void SetOsVolumeChangesNotifier(const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) override;
  void AddObserver(TFileSystemObserver* observer) override;
  void RemoveObserver(TFileSystemObserver* observer) override;
  void NotifyRefreshAll() override;
  void GetFileInfo(const TFileDesc& path, TPtr<TMetadataRec>* metadata, TAttrFileDesc* attributes,
                   int32_t* fileId) override;
  bool GetMetadataInt(const TFileDesc& path, const TString& key, int32_t& value) override;
  bool GetMetadataString(const TFileDesc& path, const TString& key, TString& value) override;
  TInterfaceRef<IFileSystemUpdate> GetUpdateInterface() override;
  int32_t GetSchemaVersion() override;
  bool IsRescanNeeded() override;
  int32_t GetFileId(const TFileDesc& path) override;
  TAttrFileDesc GetFileById(int32_t fileId) override;
  int32_t GetParentId(int32_t fileId) override;
  std::vector<TFileData> GetChildren(int32_t folderId, const TString& pattern,
                                     const TDeviceTypeFilter& filter,
                                     TFileTypeSet fileTypes) override;
  std::vector<TFileData> GetChildrenExceptEmptyFolders(int32_t folderId, const TString& pattern,
                                                       const TDeviceTypeFilter& filter,
                                                       TFileTypeSet fileTypes) override;
  std::vector<int32_t> GetPackChildren(const TString& pattern, const TDeviceTypeFilter& filter,
                                       TFileTypeSet fileTypes) override;
  bool SelfOrAncestorMatchesSearch(int32_t rootId, int32_t fileId,
                                   const TString& searchText) override;
  std::vector<int32_t> GetPlaceAncestors(int32_t fileId) override;
  TInterfaceRef<IFolderProperties> GetFolderPropertiesInterface() override;
  TInterfaceRef<NFileSystemLibrary::ILibrary> GetLibraryInterface() override;
  TInterfaceRef<IFileSystemVisibility> GetVisibilityInterface() override;
  TInterfaceRef<IFileSystemRescan> GetRescanInterface() override;
  TInterfaceRef<ILibrarySliceRegistry> GetLibrarySliceRegistry() override;
  void SetLibrarySliceRegistry(const TInterfaceRef<ILibrarySliceRegistry>& registry) override;
  void SetAsyncFileRegister(const TInterfaceRef<IAsyncFileRegister>& fileRegister) override;
  void AnalyzeDatabase() override;
  void RegenerateOptimizerStats() override;
  bool HasOptimizerStats() override;

  // The database when one is set and its connection does not report corruption; else null.
  TFileDatabase* GetCurrentDatabase() const;
  // The connection of the current database, or null.
  IDatabase* GetCurrentConnection() const;
  // The register set with `SetAsyncFileRegister` while its object lives; else null.
  IAsyncFileRegister* GetAsyncFileRegister() const;
  // Whether the last open failed with a corruption error, or found the stored file unusable and
  // replaced it with an empty database (the old files are kept aside).
  bool IsDatabaseCorrupt() const { return mDatabaseCorrupt; }
  bool GetFlag() const { return mFlag; }
  // The statistics trigger of the last open from a file without the create flag; null after
  // `Shutdown`.
  TLFileSystemDbStatsTrigger* GetStatsTrigger() const { return mStatsTrigger.Get(); }

  bool IsBelowLibraryRoots(int32_t fileId);
  // The removal event, to the observers that pass the library filter.
  void NotifyRemoved(int32_t fileId, const TString& fullPath, bool isFolder, bool belowLibrary);
  // The added event; an id of 0 or less is first looked up from the path.
  void NotifyChanged(int32_t fileId, const TFileDesc& path, bool isRename);
  void NotifyMetadataChanged(int32_t fileId, const TMetadataReadResult& changes);
  // The batch bracket of the notification hub: only the outermost pair reaches the observers.
  void BeginBatch();
  void EndBatch();

  // The close-time work: stops the statistics trigger and, with a database attached, runs its
  // clean-up and analysis. Throws what the clean-up throws.
  void Shutdown();

  // --- IFolderProperties (library/folderproperties.cpp) ---
  TFolderInfo GetFolderProperties(const TFileDesc& folder, int32_t& fileId) override;
  bool ReadFolderPropertiesFile(const TFileDesc& folder, TFolderInfo& info) override;
  void RefreshFolderMetadata(const TFileDesc& folder) override;
  TMetadataReadResult FolderPropertiesToChangeSet(const TFileDesc& folder,
                                                  const TFolderInfo& info) override;

  // --- IFileSystemRescan and IFileSystemVisibility (library/filesystemrescan.cpp) ---
  std::vector<TFileDbRescanRecord> GetFilesForRescan(int32_t folderId) override;
  TFileDbRescanRecord GetFileForRescan(const TFileDesc& path) override;
  std::vector<int32_t> GetFilesWithBrokenPatchRefs() override;
  void DeleteFilesFromDatabase(const std::vector<int32_t>& ids) override;
  void RefreshSearchRows(const std::vector<int32_t>& ids) override;
  void MarkUnusedFiles() override;
  bool SweepUnusedFiles() override;
  TFileDbStatisticCounts LoadStatisticCounts() override;
  void CleanupUnusedSearchRows() override;
  int32_t GetPlaceId(int32_t fileId) override;
  void SetDeviceFolderVisibility(const std::vector<TString>& deviceNames, int32_t bits) override;
  void SetFolderVisibility(const TFileDesc& folder, int32_t bits) override;
  void HideUnbrowsableFolders() override;
  void SetVisibilityOfAllFiles(int32_t bits) override;

  // --- IFileSystemUpdate (library/filesystemupdate.cpp) ---
  int32_t InsertFile(int32_t parentId, const TString& name, const TMetadataReadResult& changes,
                     int64_t size, int32_t modificationTime, int32_t fileType,
                     TFileDbVisibility visibility) override;
  int32_t UpdateFile(const TFileDesc& path, const TMetadataReadResult& changes) override;
  void RegisterFile(const TFileDesc& path, const TMetadataReadResult& changes) override;
  int32_t EnsureFileRegistered(const TFileDesc& path) override;
  void UpdateFileIgnoringErrors(const TFileDesc& path, const TMetadataReadResult& changes) override;
  void RefreshFileMetadata(const TFileDesc& path) override;
  void ScheduleMetadataRefresh(const TFileDesc& path) override;
  void RemoveFromDatabase(const TFileDesc& path) override;
  TAttrFileDesc AddFileFromDisk(const TFileDesc& path, int64_t size) override;
  TFileDesc MovePath(const TFileDesc& source, const TFileDesc& destination,
                     const TString& newFolderName) override;
  TFileDesc RenamePath(const TFileDesc& source, const TString& newName) override;
  TFileDesc CopyPath(const TFileDesc& source, const TFileDesc& destination,
                     const TString& newFolderName, bool copyContents,
                     bool withAnalysisFile) override;
  void DeletePath(const TFileDesc& path, bool toRecycleBin, bool clearReadOnly) override;
  TPtr<IDatabaseTransaction> BeginTransaction() override;

  // --- NFileSystemLibrary::ILibrary (library/filesystembrowse.cpp); the folder and pack queries
  // above serve it too ---
  std::vector<TLibraryFolderEntry>
  SetLibraryFolders(const std::vector<TLibraryFolderEntry>& folders) override;
  void SetUnavailPlaces(const std::vector<TString>& paths) override;
  std::vector<TFileDesc> FindFilesByName(const TString& name, int32_t ancestorId) override;
  bool IsBelowReadOnlyLibraryRoots(const TFileDesc& path) override;
  std::vector<TString> FindSoundsTagFolders(const TString& pattern,
                                            const TDeviceTypeFilter& filter) override;
  std::vector<TFileData> FindSoundsFilesForTagFolder(const TString& vfolderName,
                                                     const TString& pattern,
                                                     TFileTypeSet fileTypes) override;
  std::vector<TString> CountM4KTagFolders(const TString& pattern,
                                          const TDeviceTypeFilter& filter) override;
  std::vector<TFileData> GetM4KPresets(int32_t patchFileId, const TString& pattern) override;
  std::vector<TFileData> GetM4KDevicesOrPatches(const TString& maxKind, const TString& pattern,
                                                bool bareDevices) override;
  TPatchReference GetMetadataValueOfFile(int32_t fileId) override;
  std::vector<TString> GetPresetFoldersForDevice(int32_t groupId, const TString& deviceName,
                                                 const TString& pattern) override;
  std::vector<TFileData> GetDevices(int32_t groupId, const TString& deviceType,
                                    const TString& pattern,
                                    const TDeviceTypeFilter& filter) override;
  std::vector<TFileData> GetPresetsForDevice(int32_t groupId, const TString& deviceName,
                                             const TString& vfolderName,
                                             const TString& pattern) override;
  TString GetDeviceClassNameForDeviceFolder(int32_t folderId) override;
  std::vector<TFileData> GetPresetsForDeviceFolder(const TString& deviceName,
                                                   const TString& pattern) override;
  bool GetOtherPresetsFolderForDeviceFolder(int32_t groupId, const TString& deviceName,
                                            const TString& pattern) override;
  std::vector<TFileData> GetOtherUserPresetsForDeviceFolder(int32_t groupId,
                                                            const TString& deviceName,
                                                            const TString& pattern) override;
  std::vector<TFileData> GetAllBeatBanks(const TString& pattern, const TDeviceTypeFilter& filter,
                                         TFileTypeSet fileTypes) override;
  std::vector<TFileData> GetBareBeatBanksFromStockLibrary(const TString& pattern,
                                                          const TDeviceTypeFilter& filter) override;
  std::vector<TString> DoVirtualFoldersExist(const TString& pattern,
                                             const TDeviceTypeFilter& filter) override;
  std::vector<TString> FindVirtualFolders(const TString& pattern,
                                          const TDeviceTypeFilter& filter) override;
  std::vector<TFileData> FindFilesInVirtualFolder(const TString& vfolderName,
                                                  const TString& pattern,
                                                  const TDeviceTypeFilter& filter) override;
  std::vector<TFileData> GetFilesByFileType(const TString& pattern,
                                            TFileTypeSet fileTypes) override;
  std::vector<TFileData> GetAllResults(const TString& pattern, const TDeviceTypeFilter& filter,
                                       TFileTypeSet fileTypes) override;
  TFileData GetFileData(const TFileDesc& path) override;
  std::vector<TFileData> GetPluginPresets(const TString& deviceId, const TString& pattern,
                                          TFileTypeSet fileTypes) override;
  std::vector<TString> GetPresetsWithSearch(const TString& pattern,
                                            TFileTypeSet fileTypes) override;
  void SetVirtualFolders(const std::vector<TVirtualFolderRecord>& folders) override;
  int32_t IncreaseUseCount(int32_t fileId) override;
  int32_t GetMaxUseCount() override;
  std::vector<int32_t> FetchAllUserFolders(const TDeviceTypeFilter& filter) override;

private:
  // What the removal event of an entry says, taken before the entry changes.
  struct TRemoval {
    int32_t fileId = 0;
    TString fullPath;
    bool isFolder = false;
    bool belowLibrary = false;
  };

  TRemoval DescribeRemoval(const TFileDesc& path);
  void NotifyRemoved(const TRemoval& removal);
  // Stores the entry and merges the change set into its metadata, with the metadata or added
  // event; answers its id.
  int32_t StoreFileMetadata(TFileDatabase& database, const TFileDesc& path,
                            const TMetadataReadResult& changes);
  // The upgrade steps of the database member: 19 recreates, 20 to 26 run its scripts.
  void BuildUpgradePath();
  static bool SUpgradeCallback(void* context, int32_t fromVersion, int32_t toVersion);
  // The path's record when it holds the key; else null.
  TPtr<TMetadataRec> GetMetadataWithKey(const TFileDesc& path, const TString& key);
  // Steps 1 to 4 of every open: a new database with its upgrade path and SQL tracing.
  void PrepareOpen(bool createFlag, bool journalFlag);
  // Notes a corruption error and drops the database after a failed open.
  void OpenFailed(const TException& exception);

  TPtr<TFileDatabase> mDatabase;
  TDbUpgradePath mUpgradePath;
  TPtr<TFileSystemNotifications> mNotifications;
  bool mFlag = false;
  bool mDatabaseCorrupt = false;
  TInterfaceRef<ILibrarySliceRegistry> mSliceRegistry;
  // Released in reverse order: the volume source before the hub it reports to.
  TInterfaceRef<IOsVolumeChangesNotifier> mVolumeChangesNotifier;
  TWeakPtr<TForgetable> mAsyncFileRegister;
  TPtr<TLFileSystemDbStatsTrigger> mStatsTrigger;
};

} // namespace kestrix
