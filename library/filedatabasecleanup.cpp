// The file database's cleanup component (mark and sweep of files below no used place, row counts)
// and its optimizer statistics component (ANALYZE when `sqlite_stat1` is missing, staleness).
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "database/statement.h"
#include "library/filedatabase.h"
#include "library/filedatabasesql.h"
#include "services/usagereport.h"

namespace kestrix {
namespace {

using TTableCounts = std::map<std::string, int64_t>;

int32_t ElapsedMsSince(int64_t start) {
  // The difference is narrowed to 32 bits, which holds about 24 days of milliseconds.
  return static_cast<int32_t>(GetTimeNowMs() - start);
}

// The leading number of a `stat` text of `sqlite_stat1`: the text up to the first blank read as
// a decimal integer; 0 when it is not one or does not fit.
int64_t ReadRecordedCount(const TString& stat) {
  const std::string text = stat.ToUtf8StdString();
  // Without a blank, find returns npos and substr keeps the whole text. For "1200 40 1" only
  // "1200" goes on to the parser.
  const std::string number = text.substr(0, text.find(' '));
  int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops quietly at the first non-digit, so the end check is what turns "12x" into 0
  // instead of 12. Empty text fails with an error and gives 0 too.
  if (error != std::errc() || end != number.data() + number.size())
    return 0;
  return value;
}

} // namespace

// --- TFileDbCleanup ------------------------------------------------------------------------------

void TFileDbCleanup::RegisterStatements() {
  TFileDatabase* db = GetOwner();
  // The quoted name is only part of the entry: the methods below look a statement up by its
  // constant, so each constant they use has to be registered here first.
  db->RegisterStatement({"KLoadVariousStatisticCountsQuery", KLoadVariousStatisticCountsQuery});
  db->RegisterStatement({"KMarkUnusedFilesStmt", KMarkUnusedFilesStmt});
  db->RegisterStatement({"KResetUnusedFilesMarkStmt", KResetUnusedFilesMarkStmt});
  db->RegisterStatement({"KSomeUnusedFilesQuery", KSomeUnusedFilesQuery});
}

TFileDbStatisticCounts TFileDbCleanup::LoadStatisticCounts() {
  TFileDbStatisticCounts counts;
  TScopedDbStatement query(GetOwner()->FindStatement(KLoadVariousStatisticCountsQuery));
  if (!query->Step())
    return counts;
  // The column numbers must match the select order of the query, since each field is filled by
  // position.
  query->GetInt(0, counts.usedFiles);
  query->GetInt(1, counts.unusedFiles);
  query->GetInt(2, counts.ancestors);
  query->GetInt(3, counts.metadata);
  query->GetInt(4, counts.metadataValues);
  query->GetInt(5, counts.places);
  // Only one row is read, so the statement is reset here rather than stepped to its end, which
  // would otherwise leave the read open in SQLite.
  query->Reset();
  return counts;
}

void TFileDbCleanup::MarkUnusedFiles() {
  TFileDatabase* db = GetOwner();
  const int64_t start = GetTimeNowMs();
  {
    TDbTransactionScope scope(db);
    // Clearing comes first: a file that is below a used place again since an earlier mark would
    // otherwise keep its old mark and be deleted by a later sweep.
    TScopedDbStatement(db->FindStatement(KResetUnusedFilesMarkStmt))->Execute();
    TScopedDbStatement(db->FindStatement(KMarkUnusedFilesStmt))->Execute();
    scope.Commit();
  }
  const int32_t elapsed = ElapsedMsSince(start);
  NJson::TObject event;
  NJson::AddStringMember(event, "sweep-unused-files", "mark");
  NJson::AddIntMember(event, "time", elapsed);
  WriteUsageReportEvent("gc-db", event);
  TLogBase::LogF(ALogBase::SCurrentLog(), "DatabaseGC", "Marking unused files. Time: %d",
                 static_cast<int>(elapsed));
}

uint32_t TFileDbCleanup::SweepUnusedFiles(uint32_t maxNumber) {
  TFileDatabase* db = GetOwner();
  TDbTransactionScope scope(db);
  std::vector<int32_t> ids;
  {
    // The ids are collected in a block of their own, so the query is released before the deletion
    // changes the rows it selects from.
    TScopedDbStatement query(db->FindStatement(KSomeUnusedFilesQuery));
    query->BindInt64(":maxnumber", maxNumber);
    int32_t id = 0;
    while (query->Step())
      ids.push_back(query->GetInt(0, id));
  }
  if (!ids.empty())
    db->DeleteFiles(ids, true);
  scope.Commit();
  // A sweep takes leaves only, so a marked folder has to wait until the files below it are gone. A
  // count below maxNumber therefore does not prove that no marked files remain.
  return static_cast<uint32_t>(ids.size());
}

// --- TOptimizerStatsComponent --------------------------------------------------------------------

void TOptimizerStatsComponent::RegisterStatements() {
  GetOwner()->RegisterStatement({"KCheckStatTableExistence", KCheckStatTableExistence});
}

void TOptimizerStatsComponent::EnsureStatistics() {
  TFileDatabase* db = GetOwner();
  // Stays 0 when the check yields no row, which counts as a missing table and leads to ANALYZE.
  int32_t tables = 0;
  {
    TScopedDbStatement check(db->FindStatement(KCheckStatTableExistence));
    if (check->Step()) {
      check->GetInt(0, tables);
      check->Reset();
    }
  }
  if (tables == 0) {
    const int64_t start = GetTimeNowMs();
    db->Analyze();
    const int32_t elapsed = ElapsedMsSince(start);
    NJson::TObject event;
    NJson::AddIntMember(event, "time-elapsed-ms", elapsed);
    WriteUsageReportEvent("regen-db-stats", event);
    TLogBase::LogF(ALogBase::SCurrentLog(), "DBStats", "DB stats absent; regenerating. Time: %d",
                   static_cast<int>(elapsed));
  }
  // Registered here and not in RegisterStatements because this query reads `sqlite_stat1`, and
  // SQLite cannot prepare a statement on a table that does not exist yet.
  db->RegisterStatement({"KCurrentOptimizerStatisticsQuery", KCurrentOptimizerStatisticsQuery},
                        true);
  db->RegisterStatement({"KCurrentRowCountsQuery", KCurrentRowCountsQuery}, true);
  // Set last, so AreStatisticsStale looks up the two statements only after both are registered.
  mStatisticsReady = true;
}

bool TOptimizerStatsComponent::AreStatisticsStale(float staleFactor) {
  if (!mStatisticsReady)
    return false;
  TFileDatabase* db = GetOwner();
  // The keys choose the tables to compare and must be spelled as in `sqlite_stat1`; rows recorded
  // for other tables are ignored.
  TTableCounts current = {{"files", 0}, {"metadata", 0}, {"metadata_values", 0}, {"ancestors", 0}};
  {
    TScopedDbStatement counts(db->FindStatement(KCurrentRowCountsQuery));
    if (counts->Step()) {
      counts->GetInt64(0, current["files"]);
      counts->GetInt64(1, current["metadata"]);
      counts->GetInt64(2, current["metadata_values"]);
      counts->GetInt64(3, current["ancestors"]);
      counts->Reset();
    }
  }
  // The rows come ordered by table; the first of each table carries the table's row count.
  TTableCounts recorded;
  TScopedDbStatement statistics(db->FindStatement(KCurrentOptimizerStatisticsQuery));
  while (statistics->Step()) {
    TString table;
    TString stat;
    statistics->GetText(0, table);
    statistics->GetText(1, stat);
    // emplace leaves an existing key alone, so later rows of the same table do not replace the
    // first count.
    recorded.emplace(table.ToUtf8StdString(), ReadRecordedCount(stat));
  }
  for (const auto& [table, count] : current) {
    // A table with no recorded row is skipped, as there is nothing to compare it with.
    const auto found = recorded.find(table);
    if (found == recorded.end())
      continue;
    const double difference = static_cast<double>(count - found->second);
    // The limit scales with the current count, and the comparison is strict. With 100 recorded and
    // a factor of 0.5, 200 current rows give 100 > 100, not stale, while 201 give 101 > 100.5,
    // stale. An emptied table has a limit of 0, so any recorded rows make it stale.
    if (std::abs(difference) > static_cast<double>(count) * staleFactor)
      return true;
  }
  return false;
}

} // namespace kestrix
