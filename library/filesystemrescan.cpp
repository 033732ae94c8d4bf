// The library file system's rescan and visibility interfaces: what the library scanner asks of
// the file database, and the visibility bits of stored files. Neutral without a database.
#include "library/filesystem.h"

namespace kestrix {

namespace {

// Forwards the scanner's requests to the current file database, which is looked up anew on each
// call. Without a database, queries give empty or zero results and changes do nothing. Calls that
// take a path first turn it into a file id and go on only when that id is above 0. Cleanup is
// split into marking and sweeping, and the sweep runs in small batches that the caller repeats
// until it is told to stop.
constexpr uint32_t kSweepBatchSize = 10;

} // namespace

std::vector<TFileDbRescanRecord> LFileSystem::GetFilesForRescan(int32_t folderId) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr || folderId <= 0) {
    return {};
  }
  return database->GetFilesForRescan(folderId);
}

TFileDbRescanRecord LFileSystem::GetFileForRescan(const TFileDesc& path) {
  const int32_t fileId = GetFileId(path);
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr || fileId <= 0) {
    return {};
  }
  return database->GetFileForRescan(fileId);
}

std::vector<int32_t> LFileSystem::GetFilesWithBrokenPatchRefs() {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetFilesWithBrokenPatchRefs() : std::vector<int32_t>();
}

void LFileSystem::DeleteFilesFromDatabase(const std::vector<int32_t>& ids) {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->DeleteFiles(ids, false);
  }
}

void LFileSystem::RefreshSearchRows(const std::vector<int32_t>& ids) {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->RefreshSearchRows(ids);
  }
}

void LFileSystem::MarkUnusedFiles() {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->GetCleanupComponent().MarkUnusedFiles();
  }
}

// Does one batch and returns whether to call again. If successive batches report 10, 10, 5 and 0
// files, the first three calls return true and the fourth returns false. A missing database also
// gives false, so a loop over this call ends.
bool LFileSystem::SweepUnusedFiles() {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr) {
    return false;
  }
  if (database->GetCleanupComponent().SweepUnusedFiles(kSweepBatchSize) > 0) {
    return true;
  }
  // Reached only after a batch that found nothing, so it runs once at the end of a sweep and not
  // after each batch.
  database->Analyze();
  return false;
}

TFileDbStatisticCounts LFileSystem::LoadStatisticCounts() {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetCleanupComponent().LoadStatisticCounts()
                             : TFileDbStatisticCounts();
}

void LFileSystem::CleanupUnusedSearchRows() {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->CleanupUnusedSearchRows();
  }
}

int32_t LFileSystem::GetPlaceId(int32_t fileId) {
  TFileDatabase* const database = GetCurrentDatabase();
  return database != nullptr ? database->GetPlaceId(fileId) : 0;
}

void LFileSystem::SetDeviceFolderVisibility(const std::vector<TString>& deviceNames, int32_t bits) {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->SetDeviceFolderVisibility(deviceNames, bits);
  }
}

void LFileSystem::SetFolderVisibility(const TFileDesc& folder, int32_t bits) {
  TFileDatabase* const database = GetCurrentDatabase();
  if (database == nullptr || !folder.Folder().IsValid() || !folder.Exists()) {
    return;
  }
  const int32_t fileId = GetFileId(folder);
  // An id of 0 must not get through: `SetVisibilityOfAllFiles` passes 0 to this same database call
  // to address all files, so a folder without an id would change far more than itself.
  if (fileId > 0) {
    database->SetVisibilityFlags(fileId, bits);
  }
}

void LFileSystem::HideUnbrowsableFolders() {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->HideUnbrowsableFolders();
  }
}

void LFileSystem::SetVisibilityOfAllFiles(int32_t bits) {
  if (TFileDatabase* const database = GetCurrentDatabase()) {
    database->SetVisibilityFlags(0, bits);
  }
}

} // namespace kestrix
