// Ingest into the file database: 100,000 files in 2,000 folders (and a million in 20,000), each
// with three metadata values, stored through InsertFileInFolder in one transaction (rows,
// ancestry, metadata references and a full-text row per file), against a python3 sqlite3 script
// that inserts the 100,000 rows into the same schema with the `simple` tokenizer, the way a
// hand-written indexer would.
// Counters: the size of the write-ahead log left after the ingest's commit and the largest it grew
// to during the ingest (sampled every 20 ms), and for the script the
// processor time of its ingest (on a loaded machine the wall times of both sides mostly measure the
// wait for a processor; compare the script's cpu_ms with the CPU column of the file database's
// row).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include "bench/scratch.h"
#include "bench/startasprogram.h"
#include "core/exception.h"
#include "core/log.h"
#include "database/statement.h"
#include "library/filedatabase.h"

namespace {

using namespace kestrix;

constexpr int32_t kFolders = 2000;
constexpr int32_t kFilesPerFolder = 50;
const char* const kGenres[] = {"House", "Techno", "Ambient", "Dub", "Breaks", "Jungle"};

// A fresh folder below the temporary folder.
std::string MakeFolder() {
  return bench::MakeScratchFolder("filedatabase");
}

TDirectory Directory(const std::string& path) {
  return TDirectory(TString::FromUtf8(path.c_str()));
}

// The three values of file `n`: a genre and a type (texts) and the date it was added (number).
TPtr<TMetadataRec> RecordOf(int32_t n) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  record->AddValue(KMetadataGenre, TConcreteMetadatum<TString>(TString(kGenres[n % 6])), false);
  record->AddValue(KMetadataType,
                   TConcreteMetadatum<TString>(TString(n % 2 == 0 ? "Loop" : "One Shot")), false);
  record->AddValue(KMetadataDateAdded, TConcreteMetadatum<int32_t>(1700000000 + n), false);
  record->SetScannerVersion(1);
  return record;
}

TString FileName(int32_t folder, int32_t file) {
  return TString("Sample ").AppendInt(folder).AppendAscii(" Kick").AppendInt(file).AppendAscii(
      ".wav");
}

int64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// Samples the size of a file on a thread of its own until it goes; the largest size seen.
class TFileSizeWatch {
public:
  explicit TFileSizeWatch(std::string path) : mPath(std::move(path)), mThread([this] { Run(); }) {}
  ~TFileSizeWatch() {
    {
      const std::lock_guard<std::mutex> lock(mLock);
      mStop = true;
    }
    mStopped.notify_one();
    mThread.join();
  }
  int64_t Largest() const { return mLargest.load(); }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(mLock);
    do {
      mLargest.store(std::max(mLargest.load(), FileSize(mPath)));
    } while (!mStopped.wait_for(lock, std::chrono::milliseconds(20), [this] { return mStop; }));
    mLargest.store(std::max(mLargest.load(), FileSize(mPath)));
  }

  const std::string mPath;
  std::mutex mLock;
  std::condition_variable mStopped;
  bool mStop = false;
  std::atomic<int64_t> mLargest{0};
  std::thread mThread;
};

void BM_InsertFileInFolder(benchmark::State& state) {
  bench::StartAsProgram();
  SetInstalledLogSink(&ADevNullLog::SGet());
  const int32_t wave = SFileTypeOfName(TString("a.wav"));
  const auto folders = static_cast<int32_t>(state.range(0));
  int64_t walBytes = 0;
  int64_t walPeakBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = MakeFolder();
    TPtr<TFileDatabase> db = new TFileDatabase(true, true);
    db->Open(TFileDesc(Directory(folder), TString("files.db")));
    std::vector<TPtr<TMetadataRec>> records;
    for (int32_t n = 0; n < 6; ++n)
      records.push_back(RecordOf(n));
    std::optional<TFileSizeWatch> watch(std::in_place, folder + "/files.db-wal");
    state.ResumeTiming();
    {
      TDbTransactionScope scope(db.Get());
      const int32_t root =
          db->InsertFileInFolder(0, TString("/"), nullptr, 0, 0, 0, KFolderFileType, {3, true});
      for (int32_t f = 0; f < folders; ++f) {
        const int32_t parent = db->InsertFileInFolder(root, TString("Folder ").AppendInt(f),
                                                      nullptr, 0, 0, 0, KFolderFileType, {3, true});
        for (int32_t n = 0; n < kFilesPerFolder; ++n) {
          db->InsertFileInFolder(parent, FileName(f, n), records[n % 6].Get(), 1000 + n, 1700000000,
                                 0, wave, {3, true});
        }
      }
      scope.Commit();
    }
    state.PauseTiming();
    walBytes = FileSize(folder + "/files.db-wal");
    walPeakBytes = std::max(walPeakBytes, watch->Largest());
    watch.reset();
    db->Close();
    db = nullptr;
    bench::RemoveScratchFolder(folder);
    state.ResumeTiming();
  }
  state.counters["wal_bytes"] = static_cast<double>(walBytes);
  state.counters["wal_peak_bytes"] = static_cast<double>(walPeakBytes);
  state.counters["files"] = folders * (kFilesPerFolder + 1);
}
BENCHMARK(BM_InsertFileInFolder)->Arg(kFolders)->Unit(benchmark::kMillisecond)->Iterations(3);
// A million files: the log that the ingest leaves must stay small.
BENCHMARK(BM_InsertFileInFolder)->Arg(kFolders * 10)->Unit(benchmark::kMillisecond)->Iterations(1);

// The script: copies the schema of an empty database made by the file database (the full-text
// table with `simple`), then inserts folders, files, ancestry, interned values, metadata
// references and full-text rows in one transaction, and prints the seconds it took.
constexpr char kScript[] = R"PY(
import sqlite3, sys, time
template, target, folders, per_folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
src = sqlite3.connect(template)
schema = [row[0] for row in src.execute(
    "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'search_aggregation_%'"
    " AND name NOT LIKE 'sqlite_%'")]
src.close()
db = sqlite3.connect(target, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
for sql in schema:
    db.execute(sql.replace("tokenize=KestrixTokenizer", "tokenize=simple"))
genres = ["House", "Techno", "Ambient", "Dub", "Breaks", "Jungle"]
keys = {"genre": 22, "type": 23, "date-added": 3}
start = time.perf_counter()
cpu_start = time.process_time()
db.execute("BEGIN EXCLUSIVE")
values = {}
def value_id(text):
    vid = values.get(text)
    if vid is None:
        vid = len(values) + 1
        values[text] = vid
        db.execute("INSERT INTO metadata_values (id, value) VALUES (?, ?)", (vid, text))
    return vid
next_id = 1
def insert(parent, name, ftype, size, date, ancestors):
    global next_id
    fid = next_id
    next_id += 1
    db.execute("INSERT INTO files (file_id, parent_id, file_type, mod_date, file_size, name, flags,"
               " scanner_version, place_id) VALUES (?, ?, ?, ?, ?, ?, 3, 1, 0)",
               (fid, parent, ftype, date, size, name))
    db.executemany("INSERT INTO ancestors (file_id, ancestor_id) VALUES (?, ?)",
                   [(fid, a) for a in ancestors])
    return fid
def search_row(fid, sys_text, tags):
    cur = db.execute("INSERT INTO search_aggregation (sys, tags) VALUES (?, ?)", (sys_text, tags))
    db.execute("UPDATE files SET aggr_id = ?, md_version = 2 WHERE file_id = ?", (cur.lastrowid, fid))
FLDR, WAVE = 0x666c6472, 0x57415645
root = insert(0, "/", FLDR, 0, 0, [])
search_row(root, "/ Folder", "")
for f in range(folders):
    folder = insert(root, "Folder %d" % f, FLDR, 0, 0, [root])
    search_row(folder, "Folder %d Folder" % f, "")
    for n in range(per_folder):
        name = "Sample %d Kick%d.wav" % (f, n)
        fid = insert(folder, name, WAVE, 1000 + n, 1700000000, [folder, root])
        genre, kind = genres[n % 6], ("Loop" if n % 2 == 0 else "One Shot")
        db.executemany("INSERT INTO metadata (file_id, key_id, value_id) VALUES (?, ?, ?)",
                       [(fid, keys["date-added"], 1700000000 + n % 6),
                        (fid, keys["genre"], value_id(genre)), (fid, keys["type"], value_id(kind))])
        search_row(fid, name + " Wave " + kind, " " + genre)
db.execute("COMMIT")
import os
print(time.perf_counter() - start, os.path.getsize(target + "-wal"),
      time.process_time() - cpu_start)
)PY";

void BM_PythonSqliteScript(benchmark::State& state) {
  SetInstalledLogSink(&ADevNullLog::SGet());
  const std::string work = MakeFolder();
  {
    TPtr<TFileDatabase> db = new TFileDatabase(true, false);
    db->Open(TFileDesc(Directory(work), TString("template.db")));
    db->Close();
  }
  std::ofstream(work + "/ingest.py") << kScript;
  int64_t walBytes = 0;
  double cpuTotal = 0;
  for (auto _ : state) {
    const std::string target = work + "/files.db";
    std::filesystem::remove(target);
    std::filesystem::remove(target + "-wal");
    std::filesystem::remove(target + "-shm");
    const std::string command = "/usr/bin/python3.11 " + work + "/ingest.py " + work +
                                "/template.db " + target + " " + std::to_string(kFolders) + " " +
                                std::to_string(kFilesPerFolder);
    std::FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    long long wal = 0;
    double cpuSeconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lld %lf", &seconds, &wal, &cpuSeconds) != 3) {
      state.SkipWithError("the script did not run");
      if (pipe != nullptr)
        pclose(pipe);
      break;
    }
    pclose(pipe);
    walBytes = wal;
    cpuTotal += cpuSeconds;
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove_all(work);
  state.counters["cpu_ms"] = 1000 * cpuTotal / static_cast<double>(state.iterations());
  state.counters["wal_bytes"] = static_cast<double>(walBytes);
  state.counters["files"] = kFolders * (kFilesPerFolder + 1);
}
BENCHMARK(BM_PythonSqliteScript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
