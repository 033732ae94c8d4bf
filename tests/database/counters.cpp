// Id counters and transaction objects: blocks of ids, ids given back by rollbacks, resets from
// the data, two processes sharing one counter.
#include "database/databasecontrol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "database/transaction.h"
#include "tests/database/dbtest.h"
#include "tests/database/testdatabase.h"

namespace kestrix {
namespace {

using test::Cli;
using test::DatabaseTest;
using test::TEvents;
using test::TTestDatabase;

// Tests that the ids a database hands out agree with the counter table, the inserted rows and the
// outcome of each transaction. SetUp opens a new database in c.db, and the tests compare
// NextCounterValue, which serves ids from a block held in memory, with RowValue, which reads the
// stored row. The two differ on purpose: the row holds the start of the next block, not the next
// id. Items counts the rows that survived a commit or rollback.
class Counters : public DatabaseTest {
protected:
  void SetUp() override {
    mDb = new TTestDatabase(true, mEvents);
    mDb->Open(File("c.db"));
  }

  int64_t RowValue(const char* name) {
    TScopedDbStatement query(mDb->PrepareStatement("SELECT value FROM counter WHERE name = :name"));
    query->BindText(":name", TString::FromUtf8(name));
    // Stays -1 when no row has this name, which no counter in these tests holds as a value.
    int64_t value = -1;
    if (query->Step()) {
      query->GetInt64(0, value);
    }
    return value;
  }
  int64_t Items() {
    TScopedDbStatement query(mDb->FindStatement(test::KCountItemsSql));
    EXPECT_TRUE(query->Step());
    int64_t count = 0;
    return query->GetInt64(0, count);
  }

  // Declared before mDb so that it is destroyed after it, since the database records its hook
  // calls here.
  TEvents mEvents;
  TPtr<TTestDatabase> mDb;
};

TEST_F(Counters, BlocksOfAHundred) {
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 1);
  EXPECT_EQ(RowValue("item"), 101);
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 2);
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 3);
  // Uses up the first block, ids 1 to 100, without touching the row; the next call then claims 101
  // to 200 and moves the row to 201.
  for (int i = 4; i <= 100; ++i) {
    ASSERT_EQ(mDb->NextCounterValue(TString("item")), i);
  }
  EXPECT_EQ(RowValue("item"), 101);
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 101);
  EXPECT_EQ(RowValue("item"), 201);
}

TEST_F(Counters, CreateCounterNeverLowersARow) {
  mDb->Execute("UPDATE counter SET value = 500 WHERE name = 'item'");
  mDb->CreateCounter(TString("item"), 1);
  EXPECT_EQ(RowValue("item"), 500);
  // The quote in the name would break any SQL that pasted the name in unescaped.
  mDb->CreateCounter(TString("it's"), 9);
  EXPECT_EQ(RowValue("it's"), 9);
  EXPECT_EQ(mDb->NextCounterValue(TString("it's")), 9);
}

TEST_F(Counters, MissingRowFailsOnlyWhenABlockIsNeeded) {
  try {
    mDb->NextCounterValue(TString("missing"));
    FAIL() << "an id without a row";
  } catch (const TException& exception) {
    EXPECT_TRUE(exception.GetMessage().ContainsString("Database corrupt: no such counter"));
  }
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 1);
  mDb->Execute("DELETE FROM counter");
  // Id 2 comes from the block claimed by the call before the delete, so the lost row goes
  // unnoticed until that block runs out.
  EXPECT_EQ(mDb->NextCounterValue(TString("item")), 2);
}

TEST_F(Counters, RolledBackIdsAreHandedOutAgain) {
  const struct {
    const char* name;
    std::function<void(TTestDatabase&)> transaction;
    bool givenBack;
  } cases[] = {
      {"outer rollback",
       [](TTestDatabase& db) {
         db.BeginTransaction(true);
         db.InsertItem();
         db.InsertItem();
         db.Rollback();
       },
       true},
      {"inner scope released without commit",
       [](TTestDatabase& db) {
         TDbTransactionScope outer(&db);
         {
           // Leaving this scope without Commit dooms the whole transaction: the later insert and
           // the outer Commit still leave no row behind.
           TDbTransactionScope inner(&db);
           db.InsertItem();
         }
         db.InsertItem();
         outer.Commit();
       },
       true},
      {"failing commit",
       [](TTestDatabase& db) {
         db.BeginTransaction(true);
         db.InsertItem();
         // No parent 99 exists, but the deferred foreign key lets the insert pass and makes the
         // commit fail instead.
         db.Execute("INSERT INTO child VALUES (99)");
         EXPECT_THROW(db.Commit(), IDatabase::TDatabaseException);
       },
       true},
      {"commit",
       [](TTestDatabase& db) {
         TDbTransactionScope scope(&db);
         db.InsertItem();
         db.InsertItem();
         scope.Commit();
       },
       false},
      {"no transaction",
       [](TTestDatabase& db) {
         db.InsertItem();
         db.InsertItem();
       },
       false},
  };
  mDb->Execute(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  // Must run outside a transaction, where SQLite would ignore it; without enforcement the failing
  // commit would succeed.
  mDb->Execute("PRAGMA foreign_keys = ON");
  for (const auto& c : cases) {
    const int32_t before = mDb->NextCounterValue(TString("item"));
    const int64_t items = Items();
    c.transaction(*mDb);
    EXPECT_FALSE(mDb->GetDatabase()->IsInTransaction()) << c.name;
    const int32_t after = mDb->NextCounterValue(TString("item"));
    // In the first case before is 1 and the inserts take 2 and 3; the rollback returns both, so
    // after is 2. In the commit case before is 7, the inserts keep 8 and 9, and after is 10.
    EXPECT_EQ(after, c.givenBack ? before + 1 : before + 3) << c.name;
    EXPECT_EQ(Items(), c.givenBack ? items : items + 2) << c.name;
  }
}

TEST_F(Counters, ResetFromTable) {
  mDb->ResetCounterFromTable(TString("item"), "items", "id");
  EXPECT_EQ(RowValue("item"), 1);
  mDb->Execute("INSERT INTO items VALUES (57, 'a'), (3, 'b')");
  mDb->CreateCounter(TString("it's"), 1);
  mDb->ResetCounterFromTable(TString("it's"), "items", "id");
  // One past the largest id, 57, although a smaller one was inserted after it.
  EXPECT_EQ(RowValue("it's"), 58);
  EXPECT_EQ(RowValue("item"), 1);
}

TEST_F(Counters, TwoProcessesGetDifferentIds) {
  // Drops the fixture's own connection so that the two children are the ones competing for the
  // counter.
  mDb = nullptr;
  test::ChildProcess first;
  test::ChildProcess second;
  const std::string helper = test::HelperPath("database_counter_peer");
  ASSERT_TRUE(first.Start({helper, PathOf("c.db"), "1000"}));
  ASSERT_TRUE(second.Start({helper, PathOf("c.db"), "1000"}));
  ASSERT_EQ(first.ReadLine(), "ready");
  ASSERT_EQ(second.ReadLine(), "ready");
  // Created once both children have reported ready, so that their runs overlap.
  ASSERT_TRUE(test::WriteFile(PathOf("c.db.go"), ""));
  std::set<std::string> ids;
  for (test::ChildProcess* peer : {&first, &second}) {
    for (int i = 0; i < 1000; ++i) {
      const std::string line = peer->ReadLine(60000);
      ASSERT_FALSE(line.empty());
      ids.insert(line);
    }
    EXPECT_EQ(peer->Wait(), 0);
  }
  // The set merges duplicates, so an id handed to both processes would make it smaller than 2000.
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(Cli(PathOf("c.db"), "SELECT count(DISTINCT id), count(*) FROM items;"), "2000|2000");
}

TEST_F(Counters, TransactionObjects) {
  {
    TPtr<IDatabaseTransaction> transaction = new ADatabaseTransaction(mDb.Get());
    mDb->InsertItem();
  }
  EXPECT_EQ(Items(), 0);
  {
    TPtr<IDatabaseTransaction> transaction = new ADatabaseTransaction(mDb.Get());
    mDb->InsertItem();
    transaction->Commit();
  }
  EXPECT_EQ(Items(), 1);
  TDbTransactionScope outer(mDb.Get());
  {
    TPtr<IDatabaseTransaction> inner = new ADatabaseTransaction(mDb.Get());
    mDb->InsertItem();
    inner->Commit();
    try {
      inner->Commit();
      FAIL() << "committed twice";
    } catch (const IDatabase::TDatabaseException& exception) {
      EXPECT_EQ(exception.GetDatabaseCode(), 21);
    }
  }
  // The inner Commit ended just its own level; the row becomes permanent with the outer one.
  EXPECT_TRUE(mDb->GetDatabase()->IsInTransaction());
  outer.Commit();
  EXPECT_FALSE(mDb->GetDatabase()->IsInTransaction());
  EXPECT_EQ(Items(), 2);
  TPtr<IDatabaseTransaction> noop = new ANoopDatabaseTransaction;
  noop->Commit();
  noop = nullptr;
  EXPECT_FALSE(mDb->GetDatabase()->IsInTransaction());
  mDb->Close();
  EXPECT_THROW(ADatabaseTransaction transaction(mDb.Get()), TException);
}

} // namespace
} // namespace kestrix
