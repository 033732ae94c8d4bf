// Random "files.db" files (seeded with small libraries that the library tests write) opened
// without the create flag; the description of every row is rebuilt from its parent chain and
// the rescan records of every folder are read; the row counts and the optimizer statistics are
// read (made first when missing) and weighed against each other; the label queries run once
// plain and once searching. A damaged file (cycles of parents,
// names that are no entry names, wrong column types, a broken schema) must end in an exception or
// in empty results, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/exception.h"
#include "database/statement.h"
#include "fuzz/fuzzsupport.h"
#include "library/devicekinds.h"
#include "library/filedatabase.h"

namespace {

using kestrix::fuzz::Folder;

void RemoveDatabaseFiles() {
  for (const char* name : {"/files.db", "/files.db-wal", "/files.db-shm", "/files.db-journal",
                           "/KivoDBCorrupted.txt"}) {
    std::remove((Folder() + name).c_str());
  }
}

// At most this many rows are visited, so that a large damaged table cannot take minutes.
constexpr int32_t kMaxRows = 2000;

void VisitRows(kestrix::TFileDatabase& db) {
  using namespace kestrix;
  std::vector<int32_t> ids;
  {
    TFinalizingDbStatement rows(*db.GetDatabase(), "SELECT file_id FROM files");
    int32_t id = 0;
    while (static_cast<int32_t>(ids.size()) < kMaxRows && rows->Step())
      ids.push_back(rows->GetInt(0, id));
  }
  for (const int32_t id : ids) {
    db.GetFileById(id);
    if (db.IsFolder(id))
      db.GetFilesForRescan(id);
  }
}

// The label queries with the filters and names of the label seed, plain and searching.
void RunLabelQueries(kestrix::TFileDatabase& db) {
  using namespace kestrix;
  const TDeviceTypeFilter chain(1, InstrumentDeviceKind(), KAllFileTypes);
  const TString device("Operator");
  for (const TString& pattern : {TString(), TString("Warm")}) {
    db.GetByFileTypeComponent().GetFilesByFileType(pattern, KAllFileTypes);
    db.GetAllResultsComponent().GetAllResults(pattern, chain, KAllFileTypes);
    db.GetFetchUserFolderComponent().FetchAllUserFolders(chain);
    db.GetPluginsComponent().GetPresetsWithSearch(pattern, KAllFileTypes);
    db.GetSoundsComponent().FindSoundsTagFolders(pattern, {});
    db.GetSoundsComponent().FindSoundsFilesForTagFolder(TString("Bass"), pattern, KAllFileTypes);
    TDevicesLabelDbComponent& devices = db.GetDevicesComponent();
    for (const auto& file : devices.GetDevices(1, InstrumentDeviceKind(), pattern, {}))
      devices.GetDeviceClassNameForDeviceFolder(file.fileId);
    devices.GetPresetFoldersForDevice(1, device, pattern);
    devices.GetPresetsForDevice(1, device, TString("Bass"), pattern);
    devices.GetPresetsForDeviceFolder(device, pattern);
    devices.GetOtherPresetsFolderForDeviceFolder(1, device, pattern);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  RemoveDatabaseFiles();
  std::FILE* file = std::fopen((Folder() + "/files.db").c_str(), "wb");
  if (file == nullptr)
    return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const TExceptionModeScope silent(KExceptionLogNothing);
  TPtr<TFileDatabase> db = new TFileDatabase(false, false);
  db->SetBusyTimeout(0);
  try {
    db->Open(TFileDesc(TDirectory(TString::FromUtf8(Folder().c_str())), TString("files.db")));
    VisitRows(*db);
    db->GetCleanupComponent().LoadStatisticCounts();
    TOptimizerStatsComponent& stats = db->GetOptimizerStatsComponent();
    stats.EnsureStatistics();
    stats.AreStatisticsStale(0.5f);
    RunLabelQueries(*db);
  } catch (const TException&) {
  }
  db->Close();
  db = nullptr;
  RemoveDatabaseFiles();
  return 0;
}
