// Ids from the database control's counters against SQLite's own row ids: 100,000 inserts in one
// transaction each, and the cost of one id alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench/scratch.h"
#include "database/databasecontrol.h"

namespace kestrix {
namespace {

constexpr int KRows = 100000;
// The id column is plain INTEGER without PRIMARY KEY, so it is no alias of SQLite's rowid: rows
// inserted without an id keep NULL there, and SQLite still numbers them by its own rowid.
inline constexpr char KCreateItemsSql[] = "CREATE TABLE items (id INTEGER, name TEXT)";
inline constexpr TSqlStatement KInsertWithIdSql =
    "INSERT INTO items (id, name) VALUES (:id, :name)";
inline constexpr TSqlStatement KInsertSql = "INSERT INTO items (name) VALUES (:name)";

class TBenchDatabase : public TDatabaseControl {
public:
  TBenchDatabase() : TDatabaseControl(true) {}
  int32_t GetSchemaVersion() const override { return 1; }
  TVersionRange GetVersionRange() const override { return {1, 1}; }
  void CreateSchema() override { Execute(KCreateItemsSql); }
  void RegisterStatements() override {
    RegisterStatement({"KInsertWithIdStmt", KInsertWithIdSql});
    RegisterStatement({"KInsertStmt", KInsertSql});
  }
  // The counter's name must stay the one that Insert and BM_OneCounterId pass to NextCounterValue.
  void CreateCounters() override { CreateCounter(TString("item"), 1); }
};

// Declared ahead of the database in each benchmark, so it is destroyed after it, and the folder
// goes only once that local pointer has let go.
struct TBenchFolder {
  TBenchFolder() : path(bench::MakeScratchFolder("counters")) {}
  ~TBenchFolder() { bench::RemoveScratchFolder(path); }
  TFileDesc File(int round) const {
    return TFileDesc(TDirectory(TString::FromUtf8(path.c_str())),
                     TString::FromUtf8(("c" + std::to_string(round) + ".db").c_str()));
  }
  std::string path;
};

void Insert(benchmark::State& state, bool counterIds) {
  const TBenchFolder folder;
  const TString name("item");
  int round = 0;
  for (auto _ : state) {
    // Creating and opening the database is kept out of the measurement; the statement lookup, the
    // inserts, the commit and the destructors at the end of the body are inside it.
    state.PauseTiming();
    TPtr<TBenchDatabase> db = new TBenchDatabase;
    db->Open(folder.File(round++));
    state.ResumeTiming();
    // One transaction spans all the rows, so the cost of a commit is spread over 100,000 inserts.
    TDbTransactionScope scope(db.Get());
    TScopedDbStatement insert(
        db->FindStatement(counterIds ? TStatementText(KInsertWithIdSql) : KInsertSql));
    for (int i = 0; i < KRows; ++i) {
      if (counterIds) {
        insert->BindInt(":id", db->NextCounterValue(name));
      }
      insert->BindText(":name", name);
      insert->Execute();
    }
    scope.Commit();
  }
  state.SetItemsProcessed(state.iterations() * KRows);
}

void BM_InsertWithCounterIds(benchmark::State& state) {
  Insert(state, true);
}
BENCHMARK(BM_InsertWithCounterIds)->Unit(benchmark::kMillisecond);

void BM_InsertWithRowIds(benchmark::State& state) {
  Insert(state, false);
}
BENCHMARK(BM_InsertWithRowIds)->Unit(benchmark::kMillisecond);

void BM_OneCounterId(benchmark::State& state) {
  const TBenchFolder folder;
  TPtr<TBenchDatabase> db = new TBenchDatabase;
  db->Open(folder.File(0));
  const TString name("item");
  // Opened before the loop and committed after it, so the timed part holds only the counter calls.
  TDbTransactionScope scope(db.Get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->NextCounterValue(name));
  }
  scope.Commit();
}
BENCHMARK(BM_OneCounterId);

} // namespace
} // namespace kestrix
