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

#include "core/string.h"
#include "database/databasecontrol.h"
#include "database/upgradepath.h"
#include "environment/filetype.h"
#include "library/filedatabasemetadata.h"
#include "library/filedbcomponents.h"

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

  // --- Rescan and shutdown ---
  // Whether the library needs a rescan: after a recreation or a new key of the rescan names, or
  // when a stored scanner version below a root differs from its reader's (checked once a run).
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
  void RunTimedCleanup(const char* sql, const char* timingFormat);

  TFileDbMetadata mMetadata;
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
  TFileTypeSet mCurrentMask = KAllFileTypes;
  TFileTypeSet mBrowserDefaultMask = KAllFileTypes;
  bool mJournalFlag;
};

} // namespace kestrix
