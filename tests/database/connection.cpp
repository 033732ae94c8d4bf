// The SQLite connection: nesting transactions, failing commits, corruption, busy files, settings
// read back by PRAGMA, SQL tracing, instance names and registrations.
#include "database/sqlitedatabase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/options.h"
#include "database/databaseerror.h"
#include "database/statement.h"
#include "environment/filehelpers.h"
#include "tests/database/dbtest.h"
#include "tests/support/childcheck.h"

namespace kestrix {
namespace {

using test::Cli;
using test::DatabaseTest;

// The single integer of a one-row query.
int64_t QueryInt(IDatabase& db, const char* sql) {
  // ASSERT macros need a function returning void, so these checks only record a failure and
  // execution goes on.
  TScopedDbStatement query(db.Prepare(sql));
  EXPECT_TRUE(query.IsSet()) << sql;
  EXPECT_TRUE(query->Step()) << sql;
  int64_t value = 0;
  return query->GetInt64(0, value);
}

// Gives the first column of the first row as text; further rows are not looked at.
TString QueryText(IDatabase& db, const char* sql) {
  TScopedDbStatement query(db.Prepare(sql));
  EXPECT_TRUE(query->Step()) << sql;
  TString value;
  query->GetText(0, value);
  return value;
}

// Runs the action and gives the code of the database exception it throws, or -1 if it throws
// nothing, a value that no SQLite result code has. Exceptions of other types pass through to the
// test.
int32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const IDatabase::TDatabaseException& exception) {
    return exception.GetDatabaseCode();
  }
  return -1;
}

// Each test starts with a t.db that holds one empty table, made by the sqlite3 program and not by
// the class under test.
class Connection : public DatabaseTest {
protected:
  void SetUp() override { ASSERT_EQ(Cli(PathOf("t.db"), "CREATE TABLE t(x INTEGER);"), ""); }
  // The program reads through a connection of its own, so it counts committed rows only. If it
  // prints an error instead of a number, std::stoll throws and the test fails.
  int64_t RowsSeenByCli() { return std::stoll(Cli(PathOf("t.db"), "SELECT count(*) FROM t;")); }
};

TEST_F(Connection, NestedLevelsRunNoSql) {
  // The tests that read Traced() pass true here.
  TPtr<TDatabase> db = OpenFile("t.db", true);
  EXPECT_EQ(db->BeginTransaction(false), IDatabase::KTransactionDone);
  db->Execute("INSERT INTO t VALUES (1)");
  // Drops what the outer begin and the insert logged, so that the check below sees the inner level
  // alone.
  mLog.Clear();
  EXPECT_EQ(db->BeginTransaction(true), IDatabase::KTransactionNested);
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionNested);
  EXPECT_TRUE(Traced(*db).empty());
  // The inner commit made nothing permanent: the row is still invisible outside until the
  // outermost commit runs the one COMMIT.
  EXPECT_EQ(RowsSeenByCli(), 0);
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
  EXPECT_EQ(Traced(*db), std::vector<std::string>{"COMMIT"});
  EXPECT_EQ(RowsSeenByCli(), 1);
  EXPECT_FALSE(db->IsInTransaction());
}

TEST_F(Connection, InnerRollbackMakesTheOuterCommitRollBack) {
  TPtr<TDatabase> db = OpenFile("t.db", true);
  db->BeginTransaction(false);
  db->BeginTransaction(false);
  db->Execute("INSERT INTO t VALUES (1)");
  // The inner rollback ends its level but cannot undo only its own part, so its result already
  // tells that the whole transaction is lost. The outer Commit then runs ROLLBACK and reports the
  // same result.
  EXPECT_EQ(db->Rollback(), IDatabase::KTransactionRolledBack);
  mLog.Clear();
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionRolledBack);
  EXPECT_EQ(Traced(*db), std::vector<std::string>{"ROLLBACK"});
  EXPECT_EQ(RowsSeenByCli(), 0);
  EXPECT_FALSE(db->IsInTransaction());
  // The memory of the inner rollback must end with its transaction, or this unrelated one would be
  // rolled back too.
  db->BeginTransaction(false);
  db->Execute("INSERT INTO t VALUES (2)");
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
  EXPECT_EQ(RowsSeenByCli(), 1);
}

TEST_F(Connection, UnpairedCommitAndRollbackThrowMisuseAndRunNothing) {
  TPtr<TDatabase> db = OpenFile("t.db", true);
  mLog.Clear();
  // 21 is SQLITE_MISUSE. The empty trace below shows that the connection refuses the call itself,
  // without running any SQL.
  EXPECT_EQ(CodeOf([&] { db->Commit(); }), 21);
  EXPECT_EQ(CodeOf([&] { db->Rollback(); }), 21);
  EXPECT_TRUE(Traced(*db).empty());
  EXPECT_FALSE(db->IsInTransaction());
  // The refused calls must not have moved the nesting count: a begin after them is still the
  // outermost one. Rolling back an outermost level gives KTransactionDone, unlike the rollback of
  // an inner level.
  EXPECT_EQ(db->BeginTransaction(false), IDatabase::KTransactionDone);
  EXPECT_EQ(db->Rollback(), IDatabase::KTransactionDone);
}

TEST_F(Connection, ReadOnlyConnectionRefusesTransactions) {
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(File("t.db"));
  db->SetReadOnly(true);
  db->Open();
  // 8 is SQLITE_READONLY. A refused begin must leave no level open, since the caller will not pair
  // it with a commit.
  EXPECT_EQ(CodeOf([&] { db->BeginTransaction(true); }), 8);
  EXPECT_FALSE(db->IsInTransaction());
  EXPECT_EQ(CodeOf([&] { db->Execute("INSERT INTO t VALUES (1)"); }), 8);
}

TEST_F(Connection, FailingCommitRollsBackBeforeTheExceptionLeaves) {
  TPtr<TDatabase> db = OpenFile("t.db");
  db->Execute("PRAGMA foreign_keys = ON");
  db->Execute("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
              "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  db->BeginTransaction(false);
  // No parent has id 7, but the deferred constraint lets the insert pass and is checked only at
  // COMMIT, which then fails with 19, SQLITE_CONSTRAINT. SQLite keeps the transaction open after
  // such a failure, so the connection has to roll it back itself.
  db->Execute("INSERT INTO t VALUES (1); INSERT INTO child VALUES (7)");
  EXPECT_EQ(CodeOf([&] { db->Commit(); }), 19);
  EXPECT_FALSE(db->IsInTransaction());
  EXPECT_EQ(RowsSeenByCli(), 0);
  // KTransactionDone and not KTransactionNested proves that the failed commit left no level
  // behind.
  EXPECT_EQ(db->BeginTransaction(true), IDatabase::KTransactionDone);
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
}

TEST_F(Connection, TextFileIsNotADatabase) {
  // The text is longer than the 100-byte header of a SQLite file, so it is refused for its content
  // and not for being short.
  ASSERT_TRUE(test::WriteFile(PathOf("text.db"), std::string(2048, 'x')));
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(File("text.db"));
  try {
    db->Open();
    FAIL() << "opened";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 23);
    EXPECT_TRUE(exception.IsCorrupt());
  }
  // The failed open leaves the connection closed, yet the mark of corruption stays for the caller
  // to act on.
  EXPECT_FALSE(db->IsOpen());
  EXPECT_TRUE(db->IsCorrupted());
  const std::vector<std::string> lines = mLog.MessagesOn("Database");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to open: file is not a database"),
            lines.end());
  EXPECT_TRUE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
  // Removes the damaged database and its marker, but not t.db, another database in the same
  // folder.
  db->DeleteDatabaseFiles();
  EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
  EXPECT_FALSE(Folder().EntryExists(TString("text.db")));
  EXPECT_TRUE(Folder().EntryExists(TString("t.db")));
}

// A connection that met damage writes nothing more, and every later read fails as damaged
// instead of answering no rows.
TEST_F(Connection, ScribbledPageMarksCorruptedAndStopsAllSql) {
  // 2000 rows do not fit in one page, so the table reaches beyond the block that is overwritten
  // next.
  ASSERT_EQ(Cli(PathOf("t.db"), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < 2000) INSERT INTO t SELECT i FROM n;"),
            "");
  // Fills the second 4096-byte block with 0xFF bytes (octal 377). The first block, with the file
  // header and the schema, stays whole, so opening and preparing still work and the damage shows
  // only when the rows are read; conv=notrunc keeps the rest of the file.
  ASSERT_EQ(test::CommandOutput("head -c 4096 /dev/zero | tr '\\0' '\\377' | dd of='" +
                                PathOf("t.db") + "' bs=4096 seek=1 conv=notrunc 2>/dev/null"),
            "");
  TPtr<TDatabase> db = OpenFile("t.db");
  TScopedDbStatement query(db->Prepare("SELECT sum(x) FROM t"));
  ASSERT_TRUE(query.IsSet());
  try {
    query->Step();
    FAIL() << "stepped";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 11);
    // Building the expected exception from the same text compares the whole message without
    // repeating its wording here.
    const IDatabase::TDatabaseException expected(
        11, TDatabaseTexts::sErrorCorruptedDatabaseInfo.GetText());
    EXPECT_EQ(exception.GetMessage(), expected.GetMessage());
  }
  EXPECT_TRUE(db->IsCorrupted());
  EXPECT_TRUE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
  // On a marked connection Execute returns without an exception and without a log entry, and the
  // DROP TABLE is not run.
  mLog.Clear();
  db->Execute("DROP TABLE t");
  EXPECT_TRUE(mLog.Events().empty());
  try {
    // The statement prepared before the damage was met must fail again; ending without a row would
    // look like an empty table.
    query->Step();
    FAIL() << "stepped";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 11);
  }
  // The mark belongs to the open connection: reopening clears it, although the bytes in the file
  // are still overwritten.
  db->Close();
  db->Open();
  EXPECT_FALSE(db->IsCorrupted());
}

// An error that a damaged page may cause makes the connection check the file; a check that
// cannot run because another connection holds the file says nothing of damage: the error is
// reported as it is and the sound file is not marked.
TEST_F(Connection, AnIntegrityCheckThatCannotRunForALockMarksNothing) {
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(File("t.db"));
  // Keeps the wait for the holder's lock short when the integrity check runs into it.
  db->SetBusyTimeout(20);
  db->Open();
  db->Execute("SELECT count(*) FROM t");
  TPtr<TDatabase> holder = OpenFile("t.db");
  ASSERT_EQ(holder->BeginTransaction(true), IDatabase::KTransactionDone);
  holder->Execute("INSERT INTO t VALUES (1)");
  try {
    // The value is past SQLite's default limit of 1,000,000,000 bytes, which gives 18,
    // SQLITE_TOOBIG. The query names no table, so the error does not come from the holder's lock;
    // only the integrity check that follows it meets the lock.
    db->Execute("SELECT zeroblob(2000000000)");
    FAIL() << "made a value past the length limit";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 18) << exception.GetMessage();
  }
  EXPECT_FALSE(db->IsCorrupted());
  EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
  EXPECT_EQ(mLog.MessagesOn("Database"),
            (std::vector<std::string>{"The integrity check could not run: database is locked"}));
  // Once the holder commits, the same connection reads again, so the failed check left it usable.
  EXPECT_EQ(holder->Commit(), IDatabase::KTransactionDone);
  db->Execute("SELECT count(*) FROM t");
}

TEST_F(Connection, MarkCorruptedReportsOnceAndMemoryDatabasesWriteNoMarker) {
  TPtr<TDatabase> db = OpenFile("t.db");
  db->MarkCorrupted();
  // The second call finds the connection already marked and logs nothing, hence the single warning
  // below.
  db->MarkCorrupted();
  EXPECT_EQ(
      mLog.MessagesOn("Database"),
      std::vector<std::string>{"Warning: database corrupted; must be fixed on next start-up"});
  TPtr<TDatabase> memory = new TDatabase(new TSqliteApi);
  memory->SetInMemory();
  memory->Open();
  // The marker written for the file connection has to go first, or the last check would find it
  // and blame the memory database.
  ASSERT_TRUE(DeleteCorruptedDatabaseIndicator(Folder()));
  memory->MarkCorrupted();
  EXPECT_TRUE(memory->IsCorrupted());
  EXPECT_FALSE(Folder().EntryExists(TString("KivoDBCorrupted.txt")));
}

TEST_F(Connection, MarkerThatCannotBeCreatedLeavesTheConnectionUnmarked) {
  // The lowered limit and the used-up descriptors hold for a whole process, so they are confined
  // to a child.
  test::ExpectInChildProcess([this] {
    TPtr<TDatabase> db = OpenFile("t.db");
    // The sanitizers check object types through a pipe the first time they meet a type: meet
    // the types of the failing path while descriptors are left.
    WriteCorruptedDatabaseIndicator(Folder());
    DeleteCorruptedDatabaseIndicator(Folder());
    try {
      // t.db is a file and not a folder, so nothing can be created below it: the call throws,
      // which takes the failing path once while descriptors are left.
      SWriteTextFile(TString(), TFileDesc(Folder(), TString("t.db/marker")), false);
    } catch (const TException& exception) {
      ALogBase::SCurrentLog().Log("Database", exception.GetMessage());
    }
    // Use up every descriptor the process may have; root is bound by the limit too.
    rlimit limit{64, 64};
    // Lowers the soft and the hard limit to 64, so the loop below needs few calls before open
    // fails.
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> used;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
      used.push_back(fd);
    }
    // Creating the marker needs a descriptor and none is left. The connection then stays unmarked,
    // in step with the folder, where no marker exists.
    db->MarkCorrupted();
    CHILD_EXPECT_EQ(db->IsCorrupted(), false);
    CHILD_EXPECT_EQ(mLog.MessagesOn("Database").back(),
                    std::string("Error: Failed to write corrupted database indicator file. "
                                "Database will not be rebuilt on next start-up."));
    // Gives the descriptors back before the folder is looked at.
    for (const int fd : used) {
      close(fd);
    }
    CHILD_EXPECT_EQ(Folder().EntryExists(TString("KivoDBCorrupted.txt")), false);
  });
}

TEST_F(Connection, BusyFileThrowsBusyAndExclusiveBeginWaitsForTheHolder) {
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(File("t.db"));
  // 100 ms is far less than the 1.5 seconds for which the holder keeps its lock, so the first read
  // runs out of time.
  db->SetBusyTimeout(100);
  db->Open();
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start({"/usr/bin/python3.11", "-c",
                            "import sqlite3, sys, time\n"
                            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                            "c.execute('BEGIN EXCLUSIVE')\n"
                            "print('ready', flush=True)\n"
                            "time.sleep(1.5)\n"
                            "c.execute('COMMIT')\n",
                            PathOf("t.db")}));
  // The holder prints this line after its BEGIN EXCLUSIVE, so from here on the lock is certainly
  // held.
  ASSERT_EQ(holder.ReadLine(), "ready");
  TScopedDbStatement query(db->Prepare("SELECT count(*) FROM t"));
  ASSERT_TRUE(query.IsSet());
  try {
    query->Step();
    FAIL() << "read while held";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_TRUE(exception.IsBusy());
  }
  // A step that failed as busy must leave the statement reset and not half run; the same statement
  // is stepped again below, without being prepared anew.
  EXPECT_FALSE(sqlite3_stmt_busy(static_cast<LDbStatement*>(query.Get())->Handle()));
  // The holder keeps the file for well over the 100 ms timeout, so this begin succeeds only by
  // waiting on past it.
  EXPECT_EQ(db->BeginTransaction(true), IDatabase::KTransactionDone);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_TRUE(query->Step());
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
}

TEST_F(Connection, SynchronousOptionAndJournalModesReadBack) {
  // In SQLite's numbering 0 is OFF, 1 NORMAL and 2 FULL. The option wins over the stored mode in
  // "OFF" (2 becomes 0) and "FULL" (0 becomes 2). With "normal" in small letters the stored 2
  // reads back, not 1.
  const struct {
    const char* option;
    int32_t stored;
    int64_t expected;
  } cases[] = {{nullptr, 2, 2}, {nullptr, 1, 1}, {"OFF", 2, 0}, {"normal", 2, 2}, {"FULL", 0, 2}};
  for (const auto& c : cases) {
    if (c.option != nullptr) {
      TOptionRegistry::SSetOption(TOption("_DatabaseSyncType", c.option));
    }
    TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
    db->SetFilePath(File("t.db"));
    db->SetSynchronousMode(c.stored);
    db->Open();
    EXPECT_EQ(QueryInt(*db, "PRAGMA synchronous"), c.expected) << (c.option ? c.option : "-");
    // The registry is shared, so an option left in it would decide the next case or another test.
    TOptionRegistry::SRemoveOption("_DatabaseSyncType");
  }
  TPtr<TDatabase> db = OpenFile("t.db", true);
  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "persist");
  mLog.Clear();
  // Setting the mode that is already in force runs no SQL.
  db->SetJournalMode(IDatabase::KJournalPersist);
  EXPECT_TRUE(Traced(*db).empty());
  db->SetJournalMode(IDatabase::KJournalWal);
  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "wal");
  db->SetJournalMode(IDatabase::KJournalOff);
  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "off");
}

// With automatic checkpoints suspended, small transactions stay in the log; the end of the
// outermost transaction that leaves a long log copies it into the database file at once and
// truncates the log, unless a reader still uses it.
TEST_F(Connection, SuspendedCheckpointsStillCopyALongLogWhenItsBatchEnds) {
  TPtr<TDatabase> db = new TDatabase(new TSqliteApi);
  db->SetFilePath(File("t.db"));
  db->SetJournalMode(IDatabase::KJournalWal);
  db->SetSynchronousMode(IDatabase::KSynchronousOff);
  db->SetAutoCheckpointSuspended(true);
  db->Open();
  const auto fileSize = [&] { return std::filesystem::file_size(PathOf("t.db")); };
  // The size before any write is the yardstick: as long as the file keeps it, the new pages are
  // only in the log.
  const auto before = fileSize();
  db->BeginTransaction(true);
  db->Execute("INSERT INTO t VALUES (1)");
  db->Commit();
  EXPECT_EQ(fileSize(), before);
  EXPECT_GT(std::filesystem::file_size(PathOf("t.db-wal")), 0U);

  // The blob is sized in the file's own pages, 16 more than the threshold; with pages of 4096
  // bytes that is 65,536 bytes above it. A fixed size could fall short with larger pages.
  const int64_t pageSize = QueryInt(*db, "PRAGMA page_size");
  const std::string insert = "INSERT INTO t VALUES (zeroblob(" +
                             std::to_string((TDatabase::KBatchCheckpointPages + 16) * pageSize) +
                             "))";
  // Two levels show that the end of the inner one copies nothing, though the log may already be
  // long; only the outermost commit does.
  db->BeginTransaction(true);
  db->BeginTransaction(true);
  db->Execute(insert.c_str());
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionNested);
  EXPECT_EQ(fileSize(), before);
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
  EXPECT_GT(fileSize(), static_cast<uintmax_t>(TDatabase::KBatchCheckpointPages * pageSize));
  // The log file stays but has length 0, which shows that it was truncated and not just marked for
  // reuse.
  EXPECT_EQ(std::filesystem::file_size(PathOf("t.db-wal")), 0U);
  EXPECT_EQ(RowsSeenByCli(), 2);

  // A reader in the middle of a read keeps the log: the writer neither waits nor fails.
  TPtr<TDatabase> reader = new TDatabase(new TSqliteApi);
  reader->SetFilePath(File("t.db"));
  reader->SetJournalMode(IDatabase::KJournalWal);
  reader->Open();
  TFinalizingDbStatement read(*reader, "SELECT length(x) FROM t");
  // The table holds two rows, so after one step the statement is still in the middle of its read
  // and holds its snapshot.
  ASSERT_TRUE(read->Step());
  db->BeginTransaction(true);
  db->Execute(insert.c_str());
  EXPECT_EQ(db->Commit(), IDatabase::KTransactionDone);
  // The commit succeeded, but the log is still longer than the threshold because the reader may
  // need it.
  EXPECT_GT(std::filesystem::file_size(PathOf("t.db-wal")),
            static_cast<uintmax_t>(TDatabase::KBatchCheckpointPages * pageSize));
  // Ends the read and with it the reader's hold on the log. The three rows are the small one and
  // the two blobs.
  read->Reset();
  EXPECT_EQ(RowsSeenByCli(), 3);
}

TEST_F(Connection, TracedStatementsAreCutAt1500AndKeepTheirPercentSigns) {
  TPtr<TDatabase> db = OpenFile("t.db", true);
  // In the third case 8 + 1491 = 1499 characters come before the doubled sign, which takes places
  // 1500 and 1501. The cut keeps the first of the pair, and it must appear in the log as one "%".
  const std::string pad1489(1489, 'a');
  const std::string pad1491(1491, 'a');
  // Lengths count the text with "%" doubled: 8 + 2 + 1489 + 1 = 1500, then 1501, then a cut
  // between the two signs of a pair.
  const struct {
    std::string sql;
    std::string logged;
  } cases[] = {
      {"SELECT '%" + pad1489 + "'", "SELECT '%" + pad1489 + "'"},
      {"SELECT '%" + pad1489 + "a'", "SELECT '%" + pad1489 + "a (...)"},
      {"SELECT '" + pad1491 + "%'", "SELECT '" + pad1491 + "% (...)"},
  };
  for (const auto& c : cases) {
    // Leaves only the current statement in the trace, as the comparison is with a list of one
    // line.
    mLog.Clear();
    db->Execute(c.sql.c_str());
    EXPECT_EQ(Traced(*db), std::vector<std::string>{c.logged});
  }
}

TEST_F(Connection, InstanceNamesCountConnectionsAndBackupTargets) {
  TPtr<TDatabase> first = OpenFile("t.db");
  TPtr<TDatabase> second = new TDatabase(new TSqliteApi);
  // Reads the number behind "SQL[". The counter goes on through the whole process, so the test
  // takes the first number as it comes and checks the later ones against it.
  const int32_t n = first->GetInstanceName().Substring(4).ToInt();
  EXPECT_EQ(first->GetInstanceName(), TString("SQL[").AppendInt(n).AppendAscii("]"));
  EXPECT_EQ(second->GetInstanceName(), TString("SQL[").AppendInt(n + 1).AppendAscii("]"));
  first->BackupTo(File("copy.db"), -1);
  TPtr<TDatabase> third = new TDatabase(new TSqliteApi);
  // The names n and n + 1 belong to the first two connections and n + 2 went to the target of the
  // backup, so the third connection gets n + 3.
  EXPECT_EQ(third->GetInstanceName(), TString("SQL[").AppendInt(n + 3).AppendAscii("]"));
}

// --- Registrations ------------------------------------------------------------------------------

int CompareReversed(const TString& a, const TString& b) {
  // Swapping the arguments reverses the order and keeps equal strings equal, as a collation must.
  return b.Compare(a);
}

bool IsOdd(void*, int value) {
  return value % 2 != 0;
}

bool JoinsTo(void* context, const TString& a, const TString& b, const TString& c) {
  // The context is the test's counter, which shows that the registered pointer reaches the
  // function on each call.
  ++*static_cast<int*>(context);
  return a + b == c;
}

// The full-text tokenizer interface of SQLite (version 0), which its headers do not install.
struct TTokenizer {
  // SQLite fills in this pointer after create returns, just as it sets the cursor's tokenizer
  // after open.
  const void* module;
};
struct TTokenizerCursor {
  TTokenizer* tokenizer;
};
struct TTokenizerModule {
  // SQLite reads this struct by its memory layout, so the order and the signatures of the members
  // must stay as they are.
  int version;
  int (*create)(int, const char* const*, TTokenizer**);
  int (*destroy)(TTokenizer*);
  int (*open)(TTokenizer*, const char*, int, TTokenizerCursor**);
  int (*close)(TTokenizerCursor*);
  int (*next)(TTokenizerCursor*, const char**, int*, int*, int*, int*);
};

// A tokenizer that makes one token of every byte.
struct TByteCursor : TTokenizerCursor {
  // Points into the text given to open, without a copy; SQLite keeps that text valid until the
  // cursor is closed.
  const char* text;
  int length;
  int position;
};

const TTokenizerModule KByteTokenizer = {
    0,
    [](int, const char* const*, TTokenizer** out) {
      *out = new TTokenizer{};
      return SQLITE_OK;
    },
    [](TTokenizer* tokenizer) {
      delete tokenizer;
      return SQLITE_OK;
    },
    [](TTokenizer*, const char* text, int length, TTokenizerCursor** out) {
      *out =
          new TByteCursor{{nullptr}, text, length < 0 ? static_cast<int>(strlen(text)) : length, 0};
      return SQLITE_OK;
    },
    [](TTokenizerCursor* cursor) {
      // SQLite hands back the base pointer that open gave out, so it is cast to the type that was
      // allocated before it is deleted.
      delete static_cast<TByteCursor*>(cursor);
      return SQLITE_OK;
    },
    [](TTokenizerCursor* base, const char** token, int* bytes, int* start, int* end,
       int* position) {
      // For 'xyz' the second call gives the token "y" with 1 byte, start 1, end 2 and position 1.
      // The end is written last because its increment also moves the cursor on to the next byte.
      auto* cursor = static_cast<TByteCursor*>(base);
      if (cursor->position >= cursor->length) {
        return SQLITE_DONE;
      }
      *token = cursor->text + cursor->position;
      *bytes = 1;
      *start = cursor->position;
      *position = cursor->position;
      *end = ++cursor->position;
      return SQLITE_OK;
    }};

TEST_F(Connection, CollationFunctionsAndTokenizerAreUsed) {
  TPtr<TDatabase> db = OpenFile("t.db");
  db->Execute("INSERT INTO t VALUES (1), (2), (3)");
  db->RegisterCollation(TString("Reversed"), &CompareReversed);
  // The cast to text matters: SQLite applies collations to text only and would sort integers by
  // value.
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(v, ',') FROM (SELECT CAST(x AS TEXT) v FROM t "
                           "ORDER BY v COLLATE Reversed)"),
            "3,2,1");
  TDbFunction1 odd{nullptr, &IsOdd};
  db->RegisterFunction(TString("is_odd"), &odd);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t WHERE is_odd(x)"), 2);
  int calls = 0;
  TDbFunction3 joins{&calls, &JoinsTo};
  db->RegisterFunction(TString("joins_to"), &joins);
  // NULL reaches the function as an empty string, so the first call joins 'ab' and '' to 'ab' and
  // gives 1. The second compares 'ab' with 'ac' and gives 0, for a sum of 1 after two calls.
  EXPECT_EQ(QueryInt(*db, "SELECT joins_to('ab', NULL, 'ab') + joins_to('a', 'b', 'ac')"), 1);
  EXPECT_EQ(calls, 2);
  db->RegisterTokenizer(TString("bytes"), &KByteTokenizer);
  db->Execute("CREATE VIRTUAL TABLE search USING fts4(body, tokenize=bytes)");
  db->Execute("INSERT INTO search VALUES ('xyz'), ('abc')");
  // The match proves that the registered tokenizer is in use: 'y' is a token of its own only if
  // 'xyz' is split into bytes, while SQLite's default tokenizer keeps it as one word.
  EXPECT_EQ(QueryText(*db, "SELECT body FROM search WHERE body MATCH 'y'"), "xyz");
}

// The value digest is the same for the same values, whichever row or index entry they come from,
// and tells apart values that differ in kind, in a byte, or in where one argument ends.
TEST_F(Connection, TheValueDigestTellsKindsBytesAndArgumentsApart) {
  TPtr<TDatabase> db = OpenFile("t.db");
  db->RegisterValueDigest(TString("digest"));
  // The unequal pairs are near misses: 'abc' and x'616263' hold the same bytes but differ in kind,
  // and 'ab', '' joins to the same text as 'a', 'b' and differs only in where the first argument
  // ends. 2.5 and 2.50 are the same real number.
  const struct {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"7, 'seven'", "7, 'seven'", true},
      {"x'00ff', NULL, 2.5", "x'00ff', NULL, 2.5", true},
      {"1", "'1'", false},
      {"1", "1.0", false},
      {"'abc'", "x'616263'", false},
      {"'author-0'", "'author-0x'", false},
      {"'author-0'", "'author-1'", false},
      {"'ab', ''", "'a', 'b'", false},
      {"NULL", "''", false},
      {"2.5", "2.50", true},
  };
  for (const auto& testCase : cases) {
    // The query gives 1 only if the digests are equal and the first lies between 0 and 2147483647,
    // the largest signed 32-bit integer.
    const std::string sql = std::string("SELECT digest(") + testCase.first + ") = digest(" +
                            testCase.second + ") AND digest(" + testCase.first +
                            ") BETWEEN 0 AND 2147483647";
    EXPECT_EQ(QueryInt(*db, sql.c_str()), testCase.same ? 1 : 0)
        << testCase.first << " / " << testCase.second;
  }
}

} // namespace
} // namespace kestrix
