// The open of a stored library with the create flag, which checks the file for damage before it
// may write into it, on libraries of 20,000 and 200,000 files (each with four metadata values, one
// of them its own, stored through InsertFileInFolder as a scan stores them). Three sides, measured
// in turns in every iteration on the same file, warm in the page cache:
// - open_ms: the create-flag open as it ships (SQLite's quick check and every index compared with
//   its table, then the open);
// - integrity_open_ms: its peer, the check that the open ran before, SQLite's full integrity check
//   on a read-only connection, followed by the open without the create flag (which checks
//   nothing);
// - plain_open_ms: the open without the create flag alone, what both sides share.
// The row's time is open_ms. Counters are medians over the iterations. Answers checked: the
// create-flag open finds the library sound and holds every file; the integrity check says "ok".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "bench/startasprogram.h"
#include "core/log.h"
#include "database/database.h"
#include "database/statement.h"
#include "library/filedatabase.h"
#include "library/filesystem.h"
#include "library/metadata.h"

namespace {

using namespace kestrix;

constexpr int32_t kFilesPerFolder = 50;
const char* const kGenres[] = {"House", "Techno", "Ambient", "Dub", "Breaks", "Jungle"};

TPtr<TMetadataRec> RecordOf(int32_t n) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  record->AddValue(KMetadataGenre, TConcreteMetadatum<TString>(TString(kGenres[n % 6])), false);
  record->AddValue(KMetadataType,
                   TConcreteMetadatum<TString>(TString(n % 2 == 0 ? "Loop" : "One Shot")), false);
  record->AddValue(KMetadataAuthor, TConcreteMetadatum<TString>(TString("Artist ").AppendInt(n)),
                   false);
  record->AddValue(KMetadataDateAdded, TConcreteMetadatum<int32_t>(1700000000 + n), false);
  record->SetScannerVersion(1);
  return record;
}

// Stores `files` files (in folders of 50) into a new library at `path`; the number of rows of
// its files table (the files, their folders and the root).
int64_t MakeLibrary(const TFileDesc& path, int32_t files) {
  const int32_t wave = SFileTypeOfName(TString("a.wav"));
  TPtr<TFileDatabase> db = new TFileDatabase(true, true);
  db->Open(path);
  {
    TDbTransactionScope scope(db.Get());
    const int32_t root =
        db->InsertFileInFolder(0, TString("/"), nullptr, 0, 0, 0, KFolderFileType, {3, true});
    for (int32_t f = 0; f < files / kFilesPerFolder; ++f) {
      const int32_t parent = db->InsertFileInFolder(root, TString("Folder ").AppendInt(f), nullptr,
                                                    0, 0, 0, KFolderFileType, {3, true});
      for (int32_t n = 0; n < kFilesPerFolder; ++n) {
        const int32_t number = f * kFilesPerFolder + n;
        db->InsertFileInFolder(parent, TString("Sample ").AppendInt(number).AppendAscii(".wav"),
                               RecordOf(number).Get(), 1000 + n, 1700000000, 0, wave, {3, true});
      }
    }
    scope.Commit();
  }
  db->Close();
  return files + files / kFilesPerFolder + 1;
}

int64_t CountFiles(IDatabase& database) {
  TFinalizingDbStatement query(database, "SELECT count(*) FROM files");
  int64_t count = 0;
  if (query->Step())
    query->GetInt64(0, count);
  return count;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CreateFlagOpen(benchmark::State& state) {
  bench::StartAsProgram();
  SetInstalledLogSink(&ADevNullLog::SGet());
  const std::string folder = bench::MakeScratchFolder("libraryopen");
  const TFileDesc path(TDirectory(TString::FromUtf8(folder.c_str())), TString("files.db"));
  const int64_t rows = MakeLibrary(path, static_cast<int32_t>(state.range(0)));
  std::vector<double> open;
  std::vector<double> integrityOpen;
  std::vector<double> plainOpen;
  for (auto _ : state) {
    // The create-flag open as it ships.
    auto start = std::chrono::steady_clock::now();
    TPtr<LFileSystem> fileSystem = new LFileSystem;
    fileSystem->Open(path, true, true, 100, 10);
    open.push_back(MillisecondsSince(start));
    state.SetIterationTime(open.back() / 1000);
    if (!fileSystem->IsOpen() || fileSystem->IsDatabaseCorrupt() ||
        CountFiles(*fileSystem->GetCurrentConnection()) != rows) {
      state.SkipWithError("the create-flag open did not find the sound library whole");
      break;
    }
    fileSystem = nullptr;
    // The peer: the full integrity check, then the open that checks nothing.
    start = std::chrono::steady_clock::now();
    const TPtr<IDatabase> check = SNewDatabase();
    check->SetFilePath(path);
    check->SetReadOnly(true);
    check->Open();
    TString answer;
    {
      TFinalizingDbStatement query(*check, "PRAGMA integrity_check(1)");
      if (query->Step())
        query->GetText(0, answer);
    }
    check->Close();
    fileSystem = new LFileSystem;
    fileSystem->Open(path, false, true, 100, 10);
    integrityOpen.push_back(MillisecondsSince(start));
    fileSystem = nullptr;
    if (answer != TString("ok")) {
      state.SkipWithError("the integrity check did not find the library sound");
      break;
    }
    // What both share: the open without the create flag.
    start = std::chrono::steady_clock::now();
    fileSystem = new LFileSystem;
    fileSystem->Open(path, false, true, 100, 10);
    plainOpen.push_back(MillisecondsSince(start));
    fileSystem = nullptr;
  }
  bench::RemoveScratchFolder(folder);
  state.counters["open_ms"] = Median(open);
  state.counters["integrity_open_ms"] = Median(integrityOpen);
  state.counters["plain_open_ms"] = Median(plainOpen);
  state.counters["files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CreateFlagOpen)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace
