// `TFileDatabase`: the SQLite database of the content library. One row per scanned file or folder
// (`files`), the ancestry of every row, the library folders ("places"), the metadata of each file,
// virtual folders and a full-text table the browser searches. It is a `TDatabaseControl` that
// fills in the control's hooks (schema, temporary objects, extensions, named statements, id
// counters, the reaction to an old version) and owns the twelve components that keep the metadata
// keys and register the browser's label statements.
//
//   TPtr<TFileDatabase> db = new TFileDatabase(true, true);
//   db->Open(TFileDesc(databaseFolder, GetFileDatabaseFileName()), upgradeCallback);
//   TScopedDbStatement query(db->FindStatement(KGetPlaceIdStmt));
//
// Every named statement is registered from the catalogue of filedatabasesql.h and fetched with
// its text constant. The two file-type masks are read by the SQL functions of the browser's
// statements; a label query sets the current mask for its duration and restores it afterwards.
//
// Thread-safety: one thread at a time (the thread that works on the library). Lifetime: counted;
// the last reference closes the database.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/string.h"
#include "database/databasecontrol.h"
#include "database/upgradepath.h"
#include "environment/directory.h"
#include "environment/filetype.h"
#include "library/filedata.h"
#include "library/filedatabasecomponents.h"
#include "library/filedatabasemetadata.h"
#include "library/filedatabasetypes.h"
#include "library/metadata.h"

namespace kestrix {

class TMetadataRec;

// The text records of group "TFileDatabase".
struct TFileDatabaseTexts {
  // A move or copy found its target existing; $1 the target's full path.
  static TLocalizedText sErrorDestinationFileAlreadyExists;
};

class TFileDatabase : public TDatabaseControl {
public:
  // The version of the schema this code creates and accepts.
  static constexpr int32_t KSchemaVersion = 26;

  // The create flag goes to the control; the journal flag makes a database on disk run with WAL.
  TFileDatabase(bool createFlag, bool journalFlag);
  TFileDatabase(const TFileDatabase&) = delete;
  TFileDatabase& operator=(const TFileDatabase&) = delete;

  // --- Hooks of the control ---
  // Called when no upgrade step brings the stored version up: marks a rescan as needed and
  // refuses, so the database is made anew.
  bool Upgrade(int32_t fromVersion, int32_t toVersion) override;
  int32_t GetSchemaVersion() const override { return KSchemaVersion; }
  TVersionRange GetVersionRange() const override { return {KSchemaVersion, KSchemaVersion}; }
  // A database on disk with the journal flag runs with WAL; with the create flag its automatic
  // checkpoints are suspended.
  void OnOpened() override;
  // Maps a database on disk into memory for reads.
  void OnOpenCompleted() override;
  // The collation "LogicalCollation", the four mask functions and the tokenizer.
  void RegisterExtensions() override;
  void CreateSchema() override;
  void CreateTempObjects() override;
  void RegisterStatements() override;
  void CreateCounters() override;
  void ResetCounters() override;

  // --- Versions ---
  // Runs the upgrade script of the step to the version (20 to 26); throws for any other.
  void UpgradeFileDbTo(int32_t version);
  // The step callback of an upgrade path: context is the file database.
  static void SUpgradeFileDb(void* context, int32_t version);

  // The registered statement of the text; throws the database exception when there is none.
  TDbStatement* Statement(TStatementText sql) const;

  // --- Search rows ---
  // Writes a new search row for the file from its name, type row and metadata (may be null) and
  // points the file at it, in one transaction scope. The file's earlier row stays until a
  // cleanup.
  void InsertSearchRow(int32_t id, const TString& name, int32_t fileType,
                       const TMetadataRec* record);
  // The same inside one more transaction scope, where a row is replaced.
  void UpdateSearchRow(int32_t id, const TString& name, int32_t fileType,
                       const TMetadataRec* record);
  // Deletes the search rows no file points to.
  void CleanupUnusedSearchRows();
  // The same, timed and logged; only while open. A failure is logged and the scope commits.
  void CleanupSearchRows();
  // Deletes the interned texts no string or uid reference uses, timed and logged; only while open.
  void CleanupMetadataValues();
  // Below this many matches the browser's queries start a search from its matches.
  static constexpr int32_t KFewSearchMatches = 10000;
  // How many search rows match the text, counting no further than the limit.
  int32_t CountSearchMatches(const TString& searchText, int32_t limit);

  // --- Rescan and shutdown ---
  // Whether the library needs a rescan: after the open replaced a stored database or an upgrade
  // fell back to recreation, after a new key of the rescan names, or when a stored scanner
  // version below a root differs from its reader's (checked once a run).
  bool IsRescanNeeded();
  // Without the create flag: deletes unreferenced texts and search rows, then runs ANALYZE.
  void CleanupOnShutdown();
  // Notes a key the database did not hold: "patch-file", "device-name" and "device-id" make a
  // rescan needed.
  void NoteMetadataKeyInserted(const TString& name);
  // Whether the connection is missing or reports itself corrupted.
  bool IsDatabaseCorrupted() const;

  // --- Members ---
  TFileDbMetadata& GetMetadataComponent() { return mMetadata; }
  TFileDbCleanup& GetCleanupComponent() { return mCleanup; }
  TSoundsLabelDbComponent& GetSoundsComponent() { return mSounds; }
  TDevicesLabelDbComponent& GetDevicesComponent() { return mDevices; }
  TByFileTypeLabelDbComponent& GetByFileTypeComponent() { return mByFileType; }
  TAllResultsLabelDbComponent& GetAllResultsComponent() { return mAllResults; }
  TMatchFilesDbComponent& GetMatchFilesComponent() { return mMatchFiles; }
  TM4KLabelDbComponent& GetM4KComponent() { return mM4K; }
  TDrumsLabelDbComponent& GetDrumsComponent() { return mDrums; }
  TPluginsLabelDbComponent& GetPluginsComponent() { return mPlugins; }
  TFetchUserFolderDbComponent& GetFetchUserFolderComponent() { return mFetchUserFolder; }
  TOptimizerStatsComponent& GetOptimizerStatsComponent() { return mOptimizerStats; }
  // The mask of `file_matches_current_mask` and `file_matches_current_mask_simple`.
  TFileTypeSet& GetCurrentMask() { return mCurrentMask; }
  // The mask of `file_or_folder_matches_browser_default_mask`.
  TFileTypeSet& GetBrowserDefaultMask() { return mBrowserDefaultMask; }

private:
  // Whether a stored scanner version below a root differs from its reader's current one.
  bool CheckScannerVersions();
  // Runs a cleanup statement in a scope of its own and logs how long it took.
  void RunTimedCleanup(TStatementText sql, const char* timingFormat);

  TFileDbMetadata mMetadata;
  // Interned values found or inserted in transaction mValueIdsTransaction.
  std::unordered_map<TString, int32_t> mValueIds;
  uint64_t mValueIdsTransaction = 0;
  TFileDbCleanup mCleanup;
  TSoundsLabelDbComponent mSounds;
  TDevicesLabelDbComponent mDevices;
  TByFileTypeLabelDbComponent mByFileType;
  TAllResultsLabelDbComponent mAllResults;
  TMatchFilesDbComponent mMatchFiles;
  TM4KLabelDbComponent mM4K;
  TDrumsLabelDbComponent mDrums;
  TPluginsLabelDbComponent mPlugins;
  TFetchUserFolderDbComponent mFetchUserFolder;
  TOptimizerStatsComponent mOptimizerStats;
  bool mRescanNeeded = false;
  bool mRescanEvaluated = false;
  TDbFunction1 mBrowserDefaultMaskFunction;
  TDbFunction1 mCurrentMaskFunction;
  TDbFunction1 mAnyFolderFunction;
  TDbFunction1 mCurrentMaskSimpleFunction;
  // The metadata version of a row whose search row is written.
  static constexpr int32_t KSearchRowMdVersion = 2;
  TFileTypeSet mCurrentMask = KAllFileTypes;
  TFileTypeSet mBrowserDefaultMask = KAllFileTypes;
  bool mJournalFlag;

public:
  // --- Files and ancestors (library/filedatabasefiles.cpp) ---

  // Splits the path into the chain of rows that stores it, with the given file-type row.
  void SplitPath(TFileDbPathRecord& record, const TFileDesc& path, int32_t fileType);
  // The id of the path's row; 0 when a row of its chain is missing.
  int32_t FindFileId(const TFileDesc& path);
  int32_t FindPathId(const TFileDbPathRecord& record);
  // The top-level row of that name.
  bool FindRoot(const TString& name, int32_t& id);
  // The child of that name; 0 when there is none.
  int32_t FindFileInFolder(int32_t parentId, const TString& name);
  // The parent of the row (0 for a top-level row and for an unknown id).
  int32_t GetParentId(int32_t id, bool* isTopLevel = nullptr);
  // The row's flags; 0 for an unknown id.
  int32_t GetFileFlags(int32_t id);
  // Whether the row exists and is of a folder type.
  bool IsFolder(int32_t id);
  // Reads a row of (file_id, parent_id, file_type, mod_date, file_size, name) and its parent
  // chain into the record; false when the chain runs in a circle.
  bool RowToPathRecord(TDbStatement& row, TFileDbPathRecord& record, int32_t* id = nullptr);
  // The entry of the record when it exists on disk as the record says; else the empty one.
  TAttrFileDesc MakeFileDesc(const TFileDbPathRecord& record);

  // Stores the path (and its metadata); returns its id.
  int32_t InsertOrUpdateFile(const TFileDesc& path, TMetadataRec* metadata = nullptr,
                             TAttrFileDesc* stored = nullptr);
  // Stores a row below a known parent; `unused` is not read.
  int32_t InsertFileInFolder(int32_t parentId, const TString& name, TMetadataRec* metadata,
                             int64_t size, int32_t modificationDate, int32_t unused,
                             int32_t fileType, TFileDbVisibility visibility);
  // Writes new attributes (and metadata) onto an existing row.
  void UpdateFileAttributes(TAttrFileDesc& stored, int32_t id, const TAttrFileDesc& attributes,
                            TMetadataRec* metadata = nullptr);
  int32_t StorePath(const TFileDbPathRecord& record, TMetadataRec* metadata = nullptr);
  // Applies the change set to the record; true when anything changed.
  bool MergeMetadata(TMetadataRec& target, const TMetadataReadResult& changes);
  // Replaces the row's metadata references by those of the record.
  void ReplaceMetadata(int32_t id, const TMetadataRec& record);
  // Adds the row's stored metadata to the record; a reference to a text value that is not
  // stored is damage (RaiseDamaged).
  void ReadMetadata(int32_t id, TMetadataRec& target);
  // Marks the connection damaged (the marker beside the file) and throws the corruption error.
  [[noreturn]] void RaiseDamaged();

  // Moves the row (and everything below it) to the target path; returns its id.
  int32_t MoveFile(int32_t id, const TFileDesc& target, bool failIfExists);
  // Copies the row (with everything below it when asked); returns the copy's id.
  int32_t CopyFile(int32_t id, const TFileDesc& target, bool withContents, bool failIfExists);
  // Deletes the row, everything below it, their metadata references and search rows.
  void DeleteTree(int32_t id);
  void DeleteFile(int32_t id, bool asLeaf);
  void DeleteFiles(const std::vector<int32_t>& ids, bool asLeaves);

  // --- Places and visibility (library/filedatabaseplaces.cpp) ---

  // Replaces the library folders; returns the roots among them.
  std::vector<TLibraryFolderEntry>
  SetLibraryFolders(const std::vector<TLibraryFolderEntry>& folders);
  bool IsBelowLibraryRoots(int32_t id);
  bool IsBelowReadOnlyLibraryRoots(const TFileDesc& path);
  // The place the row belongs to; 0 for none and for an unknown id.
  int32_t GetPlaceId(int32_t id);
  // The places above the row.
  std::vector<int32_t> GetPlaceAncestors(int32_t id);
  // Records the places at these paths as unreachable (replacing the earlier set).
  void SetUnavailPlaces(const std::vector<TString>& paths);
  // Sets the visible and listed bits of the folder and everything below it (0: of every row).
  void SetVisibilityFlags(int32_t folderId, int32_t bits);
  void SetDeviceFolderVisibility(const std::vector<TString>& deviceNames, int32_t bits);
  void HideUnbrowsableFolders();

  // --- Browser queries (library/filedatabasequeries.cpp) ---

  TAttrFileDesc GetFileByPath(const TFileDesc& path, TPtr<TMetadataRec>* record = nullptr,
                              int32_t* id = nullptr);
  TAttrFileDesc GetFileById(int32_t id);
  // Throws "Unknown File Id" for an id without a row.
  TFileData GetFileDataById(int32_t id);
  TFileData GetFileData(const TFileDesc& path);
  int32_t GetScannerVersion(int32_t id);
  int32_t GetFileTypeIndex(int32_t id);
  // Appends the children's ids when a list is given; returns their number.
  int32_t GetChildren(int32_t id, TBaseTypeList<int32_t>* children = nullptr);
  std::vector<TAttrFileDesc> FindFilesByName(const TString& pattern, int32_t ancestorId);
  std::vector<TFileDbRescanRecord> GetFilesForRescan(int32_t folderId);
  TFileDbRescanRecord GetFileForRescan(int32_t id);
  std::vector<int32_t> GetFilesWithBrokenPatchRefs();
  int32_t IncreaseUseCount(int32_t id, int32_t limit);
  int32_t GetMaxUseCount();
  void SetVirtualFolders(const std::vector<TVirtualFolderRecord>& folders);

  // --- Search rows rebuilt from stored metadata ---

  // Writes the file's search row from the stored metadata and type of the source row.
  void RebuildSearchRow(int32_t id, int32_t sourceId, const TString& name);
  // Rebuilds the row's search row from its own name and stored metadata.
  void RebuildSearchRowById(int32_t id);
  void RefreshSearchRows(const std::vector<int32_t>& ids);

private:
  struct TMoveTarget {
    int32_t existingId = 0;
    int32_t oldParentId = 0;
    TString newName;
    int32_t newParentId = 0;
  };

  [[noreturn]] static void ThrowUnknownFileId();
  // The file-type row to store for the path.
  static int32_t EntryFileType(const TFileDesc& path, const TMetadataRec* metadata);
  bool BuildPathFromIds(int32_t id, TFileDbPathRecord& record, int32_t startId);
  bool IsAtOrBelow(int32_t id, int32_t ancestorId);
  std::pair<int32_t, bool> EnsureFolders(const TFileDbPathRecord& record, TMetadataRec* metadata);
  int32_t EnsureRoot(const TString& name);
  int32_t InsertOrUpdateRow(int32_t existingId, int32_t parentId, const TString& name,
                            int32_t modificationDate, int64_t size, int32_t fileType,
                            TFileDbVisibility visibility, TMetadataRec* metadata);
  void UpdateFileRow(int32_t id, int32_t code, int32_t modificationDate, int64_t size,
                     TFileDbVisibility visibility, int32_t scannerVersion);
  void InsertAncestorRelation(int32_t id, int32_t parentId);
  // Inserts a new row (no descendants) below its parent, with its search row and ancestry.
  void InsertNewRow(int32_t id, int32_t parentId, const TString& name, int32_t code,
                    int32_t modificationDate, int64_t size, int32_t fileType,
                    TFileDbVisibility visibility, int32_t scannerVersion,
                    const TMetadataRec* metadata);
  // Writes a search row for the name, type and metadata; returns its row id.
  int64_t WriteSearchRow(const TString& name, int32_t fileType, const TMetadataRec* record);
  // Adds the record's metadata references to the row (none are deleted).
  void InsertMetadataRefs(int32_t id, const TMetadataRec& record);
  // The id of the interned value, inserted when it is new. The ids found or inserted are kept
  // for the rest of the outermost transaction, in which no other connection can remove them.
  int32_t FindOrInsertMetadataValue(const TString& text);
  // The kept id of the value, or 0; forgets the ids of an earlier transaction.
  int32_t KeptMetadataValueId(const TString& text);
  void KeepMetadataValueId(const TString& text, int32_t id);
  TMoveTarget PrepareTarget(int32_t sourceId, const TFileDbPathRecord& target, bool failIfExists);
  int32_t MoveTo(int32_t sourceId, const TFileDbPathRecord& target, bool failIfExists);
  int32_t CopyTo(int32_t sourceId, const TFileDbPathRecord& target, bool withContents,
                 bool failIfExists);
  int32_t CopyRows(int32_t sourceId, int32_t newParentId, bool withContents);
  int32_t CopyRow(int32_t sourceId, int32_t newParentId);
  int32_t GetPlaceIdOrThrow(int32_t id);
  void MovePlaceBelow(int32_t fromPlaceId, int32_t ancestorId, int32_t toPlaceId);
  void MovePlace(int32_t fromPlaceId, int32_t toPlaceId);
  void RefreshLibraryFoldersReferences(const std::set<int32_t>& oldIds);
  void InsertUnavailPlace(const TString& path, const std::vector<TString>& rootNames,
                          std::set<int32_t>& inserted);
  // The read of one row into the description; false when there is no row.
  bool ReadFileRow(int32_t id, TAttrFileDesc& file);
  TFileDbRescanRecord ReadRescanRow(TDbStatement& row, int32_t firstColumn);
};

} // namespace kestrix
