// The file database's cleanup (marks of files below no used place, row counts) and its optimizer
// statistics (ANALYZE when missing, staleness against the counts ANALYZE recorded), checked on
// real files with the sqlite3 program and the usage-report log read back by python3.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/filedatabase.h"
#include "library/filedatabasesql.h"
#include "services/usagereport.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

// A tree of rows: place 1 (a root) holds 2, which holds 3; 10 holds the nested place 11, which
// holds 12; 20 holds 21 and lies below no place.
constexpr char KTreeSql[] =
    "INSERT INTO files (file_id, parent_id, name) VALUES (1, 0, 'root'), (2, 1, 'a'), "
    "(3, 2, 'b'), (10, 0, 'volumes'), (11, 10, 'ext'), (12, 11, 'c'), (20, 0, 'loose'), "
    "(21, 20, 'd'); "
    "INSERT INTO ancestors (file_id, ancestor_id) VALUES (2, 1), (3, 2), (3, 1), (11, 10), "
    "(12, 11), (12, 10), (21, 20); "
    "INSERT INTO places (file_id, folder_kind, level) VALUES (1, 1, 0), (11, 2, 1); ";

// Reports go to a log file in a temporary folder, so a test can check an event by reading that
// file back as well as the messages kept in mLog.
class Cleanup : public FileDbTest {
protected:
  // Members are built before the constructor body runs, so the folder of mReports already exists
  // when its path goes into the writer's properties. The start time and the other properties are
  // fixed values, which keeps the log's location and head the same apart from the temporary
  // folder.
  Cleanup() {
    SetUsageReportsEnabled(true);
    const boost::posix_time::ptime start =
        boost::posix_time::time_from_string("2016-09-30 14:25:01");
    InstallUsageReportWriter(new AIpWriterProps(
        new AIpWriterProps::ACommonProps(
            TBundle(TDirectory(TString::FromUtf8StdString(mReports.Path() + "/"))), start, u"2.1",
            u"2.0", u"Full", u"Download", u"abc", u"0123456789abcdef0123456789abcdef", u"de"),
        new AIpWriterProps::ASystemProps(1, 1, u"cpu", 1, 1, u"none"),
        new AIpWriterProps::AProcessProps(4711, 64, 0)));
  }
  ~Cleanup() override {
    // The writer is taken out while mReports still exists, since members are destroyed after this
    // body. Both settings are process-wide, so leaving them on would carry reporting into the next
    // test.
    SetDefaultUsageReportWriter(nullptr);
    SetUsageReportsEnabled(false);
  }

  // The files carrying the unused mark, as "id,id,...".
  static std::string Marked(TFileDatabase& db) {
    // In SQLite & binds tighter than =, so this tests (flags & 8) = 8. The inner query sorts
    // first, which lets expected strings list the ids in ascending order.
    return QueryText(db, "SELECT group_concat(file_id) FROM (SELECT file_id FROM files "
                         "WHERE flags & 8 = 8 ORDER BY file_id)");
  }
  // The events of that name in the usage-report log as python3's json module reads them, one line
  // each: "member=value" for a text, "member=type" otherwise, joined by ';'.
  std::string Events(const char* name) const {
    // The script drops what stands before the first '=' of a line, takes the word up to the next
    // space as the event name and parses the rest as JSON. Numbers are reduced to their type
    // because elapsed times differ between runs. Standard error is joined to the output, so a
    // failing script shows up in the compared text instead of as a missing event.
    const std::string log = GetUsageReportLogFile().GetFullPath().ToUtf8StdString();
    return CommandOutput(
        "/usr/bin/python3.11 -c 'import json, sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "  event = line.rstrip(\"\\r\\n\").partition(\"=\")[2]\n"
        "  head, _, body = event.partition(\" \")\n"
        "  if head == sys.argv[2]:\n"
        "    members = json.loads(body)\n"
        "    print(\";\".join(k + \"=\" + (v if isinstance(v, str) else type(v).__name__) "
        "for k, v in members.items()))\n' '" +
        log + "' " + name + " 2>&1");
  }
  // A file database whose statistics were made for 1000 files and whose recorded counts
  // are then replaced by the rows given.
  TPtr<TFileDatabase> OpenWithStatistics(const char* statRows) {
    TPtr<TFileDatabase> db = OpenInMemory();
    db->Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                "INSERT INTO files (file_id, name) SELECT i, 'f' || i FROM n");
    db->GetOptimizerStatsComponent().EnsureStatistics();
    // Removing the rows but keeping the table matters: SQLite lets ordinary statements edit
    // sqlite_stat1, but not create it.
    db->Execute("DELETE FROM sqlite_stat1");
    // The argument is spliced in after VALUES, so it may hold several rows, each in the order
    // table, index, stat text.
    db->Execute(TString("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ") + TString(statRows));
    return db;
  }

  // Declared as a member so that it outlives the body of the destructor, where the writer using
  // the folder is removed.
  TempFolder mReports;
};

TEST_F(Cleanup, WithoutPlacesEveryFileIsMarkedAndReported) {
  TPtr<TFileDatabase> db = OpenOnDisk();
  db->Execute("INSERT INTO files (file_id, parent_id, name, flags) VALUES (1, 0, 'a', 1), "
              "(2, 1, 'b', 3); INSERT INTO ancestors VALUES (2, 1)");
  db->GetCleanupComponent().MarkUnusedFiles();
  // The mark is added to the flags already there: 1 becomes 1 + 8 = 9 and 3 becomes 3 + 8 = 11.
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(flags) FROM files"), "9,11");
  EXPECT_EQ(Events("gc-db"), "sweep-unused-files=mark;time=int");
  const std::vector<std::string> lines = mLog.MessagesOn("DatabaseGC");
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test
  // that leaves the measured time open.
  EXPECT_EQ(lines[0].rfind("Marking unused files. Time: ", 0), 0u) << lines[0];
}

TEST_F(Cleanup, SweepsOfTenEmptyALibraryWithoutPlacesFromTheBottomUp) {
  TPtr<TFileDatabase> db = OpenOnDisk();
  // Folder 1 holds 2 to 13; folder 2 holds 14 to 24; each file has one metadata reference.
  db->Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24) "
              "INSERT INTO files (file_id, parent_id, name) "
              "SELECT i, CASE WHEN i = 1 THEN 0 WHEN i <= 13 THEN 1 ELSE 2 END, 'f' || i FROM n; "
              "INSERT INTO ancestors SELECT file_id, parent_id FROM files WHERE parent_id > 0; "
              "INSERT INTO ancestors SELECT file_id, 1 FROM files WHERE parent_id = 2; "
              "INSERT INTO metadata SELECT file_id, 1, 1 FROM files");
  TFileDbCleanup& cleanup = db->GetCleanupComponent();
  cleanup.MarkUnusedFiles();
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM files WHERE flags & 8 = 8"), 24);
  std::vector<uint32_t> removed;
  // Starting from 24 rows, 22 have no children. The expected counts fit sweeps in id order: 3 to
  // 12, then 13 to 22, then 23 and 24, then folder 2, then folder 1, then nothing. The third sweep
  // returns 2 although ten were allowed, because folder 2 still had children when it began. The
  // bound on the vector's size ends the loop if a sweep never returns 0.
  do {
    removed.push_back(cleanup.SweepUnusedFiles(10));
    // No row ever loses a folder above it before itself.
    EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM ancestors AS a WHERE NOT EXISTS "
                            "(SELECT 1 FROM files WHERE file_id = a.ancestor_id)"),
              0);
  } while (removed.back() != 0 && removed.size() < 10);
  EXPECT_EQ(removed, (std::vector<uint32_t>{10, 10, 2, 1, 1, 0}));
  // The connection is closed first, so the separate sqlite3 program reads the finished file.
  db->Close();
  EXPECT_EQ(Cli(DatabasePath(), "SELECT (SELECT count(*) FROM files) || \" \" || "
                                "(SELECT count(*) FROM ancestors) || \" \" || "
                                "(SELECT count(*) FROM metadata)"),
            "0 0 0");
}

TEST_F(Cleanup, FilesBelowRootsAndUnavailablePlacesStayUnmarkedAndRemarkingStartsAfresh) {
  TPtr<TFileDatabase> db = OpenInMemory();
  db->Execute(KTreeSql);
  TFileDbCleanup& cleanup = db->GetCleanupComponent();
  cleanup.MarkUnusedFiles();
  // Being a place is not enough to stay in use: 11 is one, but it lies below 10 rather than below
  // the root place 1, so it and its child 12 are marked too.
  EXPECT_EQ(Marked(*db), "10,11,12,20,21");
  cleanup.MarkUnusedFiles();
  EXPECT_EQ(Marked(*db), "10,11,12,20,21");
  // The unavailable place keeps itself, what lies below it and the folders above it.
  db->Execute("INSERT INTO unavail_places VALUES (11)");
  // Marking again has to take the mark off 10, 11 and 12, not just add new ones.
  cleanup.MarkUnusedFiles();
  EXPECT_EQ(Marked(*db), "20,21");
  db->Execute("DELETE FROM unavail_places");
  cleanup.MarkUnusedFiles();
  EXPECT_EQ(Marked(*db), "10,11,12,20,21");
  // Row 1 reads 3 and row 10 reads 3 + 8 = 11, so setting and clearing the mark over several runs
  // left the lower bits alone.
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(flags) FROM files WHERE file_id IN (1, 10)"),
            "3,11");
  db->Execute("INSERT INTO unavail_places VALUES (11)");
  cleanup.MarkUnusedFiles();
  // The limit of ten has room for both marked rows, yet 21 goes first and its folder 20 needs a
  // second sweep, as a folder is removed after its children.
  EXPECT_EQ(cleanup.SweepUnusedFiles(10), 1u);
  EXPECT_EQ(cleanup.SweepUnusedFiles(10), 1u);
  EXPECT_EQ(cleanup.SweepUnusedFiles(10), 0u);
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(file_id) FROM files"), "1,2,3,10,11,12");
}

TEST_F(Cleanup, AFailedMarkKeepsTheEarlierMarksAndReportsNothing) {
  TPtr<TFileDatabase> db = OpenInMemory();
  db->Execute(KTreeSql);
  TFileDbCleanup& cleanup = db->GetCleanupComponent();
  cleanup.MarkUnusedFiles();
  // Without this view the next marking fails. The marks of the first run must survive, so clearing
  // old marks and setting new ones may not take effect separately.
  db->Execute("DROP VIEW used_places");
  EXPECT_THROW(cleanup.MarkUnusedFiles(), TException);
  EXPECT_EQ(Marked(*db), "10,11,12,20,21");
  // One message and one event belong to the first, successful call; the failed one adds neither.
  EXPECT_EQ(mLog.MessagesOn("DatabaseGC").size(), 1u);
  EXPECT_EQ(Events("gc-db"), "sweep-unused-files=mark;time=int");
}

TEST_F(Cleanup, StatisticCountsEqualTheCountsOfTheSqliteProgram) {
  std::string counted;
  {
    // The block ends the database's life before the sqlite3 program opens the same file; the
    // counts are carried out in a string.
    TPtr<TFileDatabase> db = OpenOnDisk();
    const TFileDbStatisticCounts empty = db->GetCleanupComponent().LoadStatisticCounts();
    EXPECT_EQ(std::vector<int32_t>({empty.usedFiles, empty.unusedFiles, empty.ancestors,
                                    empty.metadata, empty.metadataValues, empty.places}),
              std::vector<int32_t>(6, 0));
    db->Execute(KTreeSql);
    db->Execute("INSERT INTO metadata VALUES (2, 1, 1), (3, 1, 1), (12, 1, 2); "
                "INSERT INTO metadata_values VALUES (1, 'x'), (2, 'y')");
    // The used and unused counts are split by the mark, so marking has to come before counting.
    db->GetCleanupComponent().MarkUnusedFiles();
    const TFileDbStatisticCounts counts = db->GetCleanupComponent().LoadStatisticCounts();
    counted = std::to_string(counts.usedFiles) + " " + std::to_string(counts.unusedFiles) + " " +
              std::to_string(counts.ancestors) + " " + std::to_string(counts.metadata) + " " +
              std::to_string(counts.metadataValues) + " " + std::to_string(counts.places);
  }
  // Used are 1, 2 and 3; unused are 10, 11, 12, 20 and 21. Seven ancestor rows, three metadata
  // rows, two values and two places follow.
  EXPECT_EQ(counted, "3 5 7 3 2 2");
  EXPECT_EQ(Cli(DatabasePath(), "SELECT (SELECT count(*) FROM files WHERE flags & 8 = 0) "
                                "|| \" \" || (SELECT count(*) FROM files WHERE flags & 8) "
                                "|| \" \" || (SELECT count(*) FROM ancestors) "
                                "|| \" \" || (SELECT count(*) FROM metadata) "
                                "|| \" \" || (SELECT count(*) FROM metadata_values) "
                                "|| \" \" || (SELECT count(*) FROM places)"),
            counted);
}

TEST_F(Cleanup, StatisticsAreMadeOnlyWhenTheTableIsMissing) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    // A new database comes with statistics: drop them as an older file may lack them.
    db->Execute("DROP TABLE sqlite_stat1");
    TOptimizerStatsComponent& stats = db->GetOptimizerStatsComponent();
    EXPECT_FALSE(stats.AreStatisticsReady());
    // The row-count statement is not registered until statistics are ready, and without them
    // nothing counts as stale, even at factor 0.
    EXPECT_EQ(db->FindStatement(KCurrentRowCountsQuery), nullptr);
    EXPECT_FALSE(stats.AreStatisticsStale(0.0f));
    db->Execute("INSERT INTO files (file_id, name) VALUES (1, 'a'), (2, 'b')");
    stats.EnsureStatistics();
    EXPECT_TRUE(stats.AreStatisticsReady());
    EXPECT_NE(db->FindStatement(KCurrentOptimizerStatisticsQuery), nullptr);
    EXPECT_NE(db->FindStatement(KCurrentRowCountsQuery), nullptr);
    db->Execute("INSERT INTO files (file_id, name) VALUES (3, 'c')");
    // The table exists now, so this call must not count again. The recorded 2 against the current
    // 3 files is then a gap well above the factor 0.1.
    stats.EnsureStatistics();
    EXPECT_TRUE(stats.AreStatisticsStale(0.1f));
    // This forgets the state held in memory, not the table, whose rows are still found in the file
    // below.
    stats.ClearCachedState();
    EXPECT_FALSE(stats.AreStatisticsReady());
    EXPECT_FALSE(stats.AreStatisticsStale(0.1f));
  }
  // The second call found the table: the statistics still show the two files ANALYZE counted.
  EXPECT_EQ(Cli(DatabasePath(), "SELECT DISTINCT CAST(stat AS INTEGER) FROM sqlite_stat1 "
                                "WHERE tbl = \"files\""),
            "2");
  EXPECT_EQ(Events("regen-db-stats"), "time-elapsed-ms=int");
  const std::vector<std::string> lines = mLog.MessagesOn("DBStats");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DB stats absent; regenerating. Time: ", 0), 0u) << lines[0];
}

// With 1000 current files and none of the other tables filled, at factor 0.5.
TEST_F(Cleanup, StalenessComparesTheLeadingNumberOfEachTablesFirstRow) {
  struct Case {
    const char* statRows;
    bool stale;
  };
  // The results fit a gap measured against the current count: 1000 files against 400 give 0.6,
  // above 0.5, while 600 give 0.4. With no current rows a recorded 3 is stale and a recorded 0 is
  // not. Tables without a row, and vfolders, do not take part. Text that is no clean number acts
  // as 0, which is stale for 1000 files but matches an empty metadata table. 4294968296 is 2^32 +
  // 1000, so it must not wrap round to a matching 1000.
  const Case cases[] = {
      {"('files', NULL, '400')", true},
      {"('files', 'files_aggr_id', '600 1')", false},
      {"('files', NULL, '1000'), ('metadata', NULL, '0')", false},
      {"('files', NULL, '1000'), ('metadata', NULL, '3')", true},
      {"('ancestors', 'ancestors_ancestor_id', '1 1')", true},
      {"('vfolders', NULL, '99')", false},
      {"('files', NULL, 'many 1')", true},
      {"('files', NULL, '1000x 1')", true},
      {"('files', NULL, '4294968296 1')", true},
      {"('files', NULL, '')", true},
      {"('metadata', NULL, 'x'), ('metadata_values', NULL, '99999999999999999999')", false},
  };
  for (const Case& c : cases) {
    // A fresh database for each case keeps the recorded rows of one case out of the next.
    TPtr<TFileDatabase> db = OpenWithStatistics(c.statRows);
    EXPECT_EQ(db->GetOptimizerStatsComponent().AreStatisticsStale(0.5f), c.stale) << c.statRows;
  }
}

} // namespace
} // namespace kestrix::test
