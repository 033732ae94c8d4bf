// Online backup: a real copy checked by the sqlite3 program, and the step loop on a scripted
// SQLite that reports busy, locked and other results.
#include "database/sqlitedatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/database/dbtest.h"

namespace kestrix {
namespace {

using test::Cli;
using test::DatabaseTest;

int gSleeps = 0;

// Stands in for the real sleep and returns at once, so 40 waits of 250 ms do not cost the test 10
// seconds. A wait of another length fails the test.
void CountSleep(int32_t milliseconds) {
  EXPECT_EQ(milliseconds, 250);
  ++gSleeps;
}

// The real SQLite, except that backup steps answer from a script and then `after` for ever.
class TScriptedBackupApi : public TSqliteApi {
public:
  TScriptedBackupApi(std::vector<int> script, int after)
      : mScript(std::move(script)), mAfter(after) {}
  // Both arguments are ignored, so a scripted step copies no page: these cases judge how the loop
  // reacts to result codes, not the copy. With the script {kOk, kOk} and kDone after it, the third
  // call is the first to give SQLITE_DONE.
  int backup_step(sqlite3_backup*, int) override {
    return mNext < mScript.size() ? mScript[mNext++] : mAfter;
  }

private:
  std::vector<int> mScript;
  size_t mNext = 0;
  int mAfter;
};

class Backup : public DatabaseTest {
protected:
  void SetUp() override {
    // The sleep function is set for the whole class, so the previous one is kept for TearDown to
    // put back.
    mPreviousSleep = TDatabase::SSetSleepFunction(&CountSleep);
    gSleeps = 0;
    ASSERT_EQ(Cli(PathOf("source.db"),
                  "CREATE TABLE t(x INTEGER, s TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                  "SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO t SELECT i, hex(randomblob(40)) "
                  "FROM n; CREATE INDEX ts ON t(s);"),
              "");
  }
  void TearDown() override { TDatabase::SSetSleepFunction(mPreviousSleep); }

  TDatabase::TSleepFunction mPreviousSleep = nullptr;
};

TEST_F(Backup, CopyPassesTheIntegrityCheck) {
  // Leftovers at the target path must not spoil the copy, neither a file that is no database nor a
  // log beside it.
  ASSERT_TRUE(test::WriteFile(PathOf("copy.db"), "an old file in the way"));
  ASSERT_TRUE(test::WriteFile(PathOf("copy.db-wal"), "a stale log"));
  TPtr<TDatabase> db = OpenFile("source.db");
  db->BackupTo(File("copy.db"), -1);
  EXPECT_EQ(Cli(PathOf("copy.db"), "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(Cli(PathOf("copy.db"), "SELECT count(*), sum(x) FROM t;"),
            Cli(PathOf("source.db"), "SELECT count(*), sum(x) FROM t;"));
  EXPECT_EQ(Cli(PathOf("copy.db"), "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(gSleeps, 0);
}

TEST_F(Backup, StepLoop) {
  const int kOk = SQLITE_OK, kBusy = SQLITE_BUSY, kLocked = SQLITE_LOCKED, kDone = SQLITE_DONE;
  // Without a busy timeout the loop gives up after 40 waits. A successful step restarts the count
  // and is itself followed by a wait: 39 locked + 1 after kOk + 40 locked = 80. With a timeout of
  // 100 ms, a locked source gets one wait, as 250 ms is already past it, and a busy one gets none.
  const struct {
    const char* name;
    int32_t busyTimeoutMs;
    std::vector<int> script;
    int after;
    int sleeps;
    const char* failure; // null: the backup succeeds
  } cases[] = {
      {"done at once", 0, {}, kDone, 0, nullptr},
      {"steps with waits between", 0, {kOk, kOk}, kDone, 2, nullptr},
      {"locked source times out after 40 waits", 0, {}, kLocked, 40, "Backup timed out."},
      {"busy without timeout waits too", 0, {}, kBusy, 40, "Backup timed out."},
      {"a step restarts the count", 0, std::vector<int>(39, kLocked), kLocked, 80,
       "Backup timed out."},
      {"busy then done", 0, {kBusy, kBusy, kBusy}, kDone, 3, nullptr},
      {"busy with a timeout fails at once", 100, {}, kBusy, 0, "Backup timed out."},
      {"locked with a timeout waits that long", 100, {}, kLocked, 1, "Backup timed out."},
      {"other results fail",
       0,
       {kOk},
       SQLITE_NOMEM,
       1,
       "During backup sqlite returned error code: 7"},
  };
  for (auto c : cases) {
    // The fill constructor in the table gives only the 39 equal entries, so the kOk that restarts
    // the count is added here, to the loop's own copy of the case.
    if (std::string(c.name) == "a step restarts the count") {
      c.script.push_back(kOk);
    }
    gSleeps = 0;
    TPtr<TDatabase> db = new TDatabase(new TScriptedBackupApi(c.script, c.after));
    db->SetFilePath(File("source.db"));
    db->SetBusyTimeout(c.busyTimeoutMs);
    db->Open();
    try {
      db->BackupTo(File("copy.db"), -1);
      EXPECT_EQ(c.failure, nullptr) << c.name;
    } catch (const TException& exception) {
      ASSERT_NE(c.failure, nullptr) << c.name;
      EXPECT_TRUE(exception.GetMessage().ContainsString(c.failure))
          << c.name << ": " << exception.GetMessage();
    }
    EXPECT_EQ(gSleeps, c.sleeps) << c.name;
  }
}

} // namespace
} // namespace kestrix
