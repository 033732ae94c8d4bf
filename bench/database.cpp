// The connection and its statements against the raw SQLite C API: 100,000 inserts of (integer,
// text) in one transaction, read back as text; and the online backup of a 100 MB database
// against the sqlite3 program's ".backup".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

#include "bench/scratch.h"
#include "database/sqlitedatabase.h"
#include "database/statement.h"

namespace kestrix {
namespace {

constexpr int KRows = 100000;

std::string TempFolder() {
  return bench::MakeScratchFolder("database");
}

// Runs a shell command; a benchmark whose set-up or peer fails measures nothing, so it stops.
void RunShell(const std::string& command) {
  // The status is that of the last command in the string; a non-zero one, or a shell that cannot
  // be started, ends the whole benchmark run.
  if (std::system(command.c_str()) != 0) {
    std::abort();
  }
}

void Remove(const std::string& folder) {
  bench::RemoveScratchFolder(folder);
}

TFileDesc FileIn(const std::string& folder, const char* name) {
  return TFileDesc(TDirectory(TString::FromUtf8(folder.c_str())), TString(name));
}

// Plain ASCII of 39 characters, so 39 bytes in UTF-8 and 39 units in UTF-16; both insert
// benchmarks store this same text.
const TString& RowText() {
  static const TString text("a row of text, about forty bytes long..");
  return text;
}

void BM_InsertAndReadNamedBinds(benchmark::State& state) {
  const std::string folder = TempFolder();
  int round = 0;
  for (auto _ : state) {
    TPtr<IDatabase> db = SNewDatabase();
    // Every iteration gets its own file (n0.db, n1.db and so on), since CREATE TABLE would fail on
    // a database that already holds the table. Opening the file and creating the table are timed
    // here, as in the raw variant.
    db->SetFilePath(FileIn(folder, ("n" + std::to_string(round++) + ".db").c_str()));
    db->Open();
    db->Execute("CREATE TABLE t (i INTEGER, s TEXT)");
    db->BeginTransaction(true);
    TScopedDbStatement insert(db->Prepare("INSERT INTO t (i, s) VALUES (:i, :s)"));
    for (int i = 0; i < KRows; ++i) {
      insert->BindInt(":i", i).BindText(":s", RowText());
      insert->Execute();
    }
    db->Commit();
    TScopedDbStatement query(db->Prepare("SELECT s FROM t"));
    // One string serves all rows, declared outside the loop so that it is not constructed anew for
    // each.
    TString text;
    int64_t units = 0;
    while (query->Step()) {
      query->GetText(0, text);
      units += text.Length();
    }
    benchmark::DoNotOptimize(units);
  }
  Remove(folder);
  state.SetItemsProcessed(state.iterations() * KRows);
}
BENCHMARK(BM_InsertAndReadNamedBinds)->Unit(benchmark::kMillisecond);

void BM_InsertAndReadRawApi(benchmark::State& state) {
  const std::string folder = TempFolder();
  // Converted once before the timed loop, so the raw variant does not pay for an encoding change
  // on each insert.
  const std::string utf8 = RowText().ToUtf8StdString();
  int round = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/r" + std::to_string(round++) + ".db").c_str(), &db);
    // These settings govern what the commit costs: 2 is FULL, which syncs to disk at the critical
    // moments, and PERSIST keeps the journal file and overwrites its header instead of deleting
    // it. Changing either shifts the comparison with the other variant.
    sqlite3_exec(db, "PRAGMA synchronous = 2; PRAGMA journal_mode = PERSIST", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE t (i INTEGER, s TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (i, s) VALUES (?1, ?2)", -1, &insert, nullptr);
    for (int i = 0; i < KRows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text at each bind, so that copy is
      // part of the measured cost per row.
      sqlite3_bind_text(insert, 2, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A statement that has been stepped must be reset before new values can be bound to it;
      // otherwise the next bind is refused as misuse.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT s FROM t", -1, &query, nullptr);
    int64_t units = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      // Asking for UTF-16 makes SQLite convert the stored UTF-8 on each row. The pointer holds
      // only until the next step, so it is used at once.
      const void* text = sqlite3_column_text16(query, 0);
      benchmark::DoNotOptimize(text);
      // Bytes halved give UTF-16 units: 78 / 2 = 39 per row, 3,900,000 for the 100,000 rows.
      units += sqlite3_column_bytes16(query, 0) / 2;
    }
    // Must come before the close, which sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(query);
    sqlite3_close(db);
    benchmark::DoNotOptimize(units);
  }
  Remove(folder);
  state.SetItemsProcessed(state.iterations() * KRows);
}
BENCHMARK(BM_InsertAndReadRawApi)->Unit(benchmark::kMillisecond);

// A source database of about 100 MB, made once per process.
const std::string& BackupSource() {
  // Initialised before path, whose initialiser builds the file name from it.
  static const std::string folder = TempFolder();
  static const std::string path = [] {
    const std::string file = folder + "/source.db";
    // The recursive query yields 100,000 rows of 1,000 random bytes each, thus 100,000,000 bytes
    // of content before SQLite's own overhead.
    RunShell("sqlite3 '" + file +
             "' 'CREATE TABLE t (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i "
             "+ 1 FROM n WHERE i < 100000) INSERT INTO t SELECT randomblob(1000) FROM n;'");
    return file;
  }();
  return path;
}

void BM_BackupTo100MB(benchmark::State& state) {
  // The first benchmark to call this builds the source file, ahead of its timed loop.
  const std::string source = BackupSource();
  const std::string folder = source.substr(0, source.rfind('/'));
  TPtr<IDatabase> db = SNewDatabase();
  db->SetFilePath(FileIn(folder, "source.db"));
  db->Open();
  for (auto _ : state) {
    db->BackupTo(FileIn(folder, "copy.db"), -1);
  }
  // Counts a nominal 104,857,600 bytes per iteration, not the measured file size; the command-line
  // variant uses the same figure, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * 100 * 1024 * 1024);
}
BENCHMARK(BM_BackupTo100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BackupCli100MB(benchmark::State& state) {
  const std::string source = BackupSource();
  const std::string folder = source.substr(0, source.rfind('/'));
  for (auto _ : state) {
    // Removing the old copy first lets each backup start without a target file, and -f keeps the
    // first round from failing when there is none. The time includes starting the shell, rm and
    // sqlite3.
    RunShell("rm -f '" + folder + "/cli.db'; sqlite3 '" + source + "' \".backup '" + folder +
             "/cli.db'\"");
  }
  state.SetBytesProcessed(state.iterations() * 100 * 1024 * 1024);
}
BENCHMARK(BM_BackupCli100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace kestrix
