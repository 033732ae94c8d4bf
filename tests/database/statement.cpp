// Prepared statements: named binds, typed reads, stepping, the column check and the scoped
// holder's reset.
#include "database/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/assert.h"
#include "database/statementtext.h"

#include "tests/database/dbtest.h"

namespace kestrix {
namespace {

using test::DatabaseTest;

// Exercises prepared statements against a small table that is created anew for each test. A
// statement comes from Prepare, gets its values by parameter name, is stepped row by row and read
// by column index, and a scoped holder resets it when it lets go. The tests follow that path and
// then its breaks: binds that fail, too few columns, finalized statements, a closed database and
// bad SQL. The tests of statement constants need no database; they check the compile-time texts
// that serve as keys.
class Statement : public DatabaseTest {
protected:
  void SetUp() override {
    mDb = OpenFile("s.db");
    // The rows are chosen for their edges: a blob that begins with a 0 byte, an empty blob, a
    // NULL, a non-ASCII text, and a flag of 2, which has to read as true.
    mDb->Execute("CREATE TABLE t(i INTEGER, s TEXT, d REAL, b BLOB, n, f INTEGER);"
                 "INSERT INTO t VALUES (1, 'one', 1.5, x'00ff', NULL, 2);"
                 "INSERT INTO t VALUES (2, 'zwei \xC3\xA9', -2.25, x'', NULL, 0)");
  }

  // SQLite calls a statement busy once it has been stepped and has neither run to its end nor been
  // reset. The cast needs a statement that really is an LDbStatement, as that class gives access
  // to the handle.
  static bool IsRunning(TDbStatement* statement) {
    return sqlite3_stmt_busy(static_cast<LDbStatement*>(statement)->Handle()) != 0;
  }

  TPtr<TDatabase> mDb;
};

TEST_F(Statement, ReadsEveryColumnType) {
  TScopedDbStatement query(mDb->Prepare("SELECT i, s, d, b, n, f FROM t WHERE i = :i"));
  query->BindInt(":i", 1);
  ASSERT_TRUE(query->Step());
  int32_t i = 0;
  int64_t i64 = 0;
  double d = 0;
  bool flag = false;
  // Starts with content so that a read which leaves the target alone would be noticed.
  TString text("stale");
  TByteString blob;
  EXPECT_EQ(query->GetInt(0, i), 1);
  EXPECT_EQ(query->GetInt64(0, i64), 1);
  EXPECT_EQ(query->GetDouble(2, d), 1.5);
  query->GetText(1, text);
  EXPECT_EQ(text, "one");
  query->GetBlob(3, blob);
  // The length comes from the column and not from a search for a 0 byte, which would give 0 for
  // x'00ff'.
  ASSERT_EQ(blob.ByteLength(), 2);
  EXPECT_EQ(static_cast<unsigned char>(blob.Data()[1]), 0xff);
  // The target still holds "one" from before; reading NULL must empty it.
  query->GetText(4, text);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_TRUE(query->GetBool(5, flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(query->Step());
}

TEST_F(Statement, BindsByNameRoundTrip) {
  TScopedDbStatement insert(
      mDb->Prepare("INSERT INTO t(i, s, d, b, f) VALUES (:i, :s, :d, :b, :f)"));
  const char bytes[] = {'\0', 'x', '\0'};
  // 2 to the power of 40 doesn't fit into 32 bits, so a bind or comparison that narrowed it would
  // be noticed.
  insert->BindInt64(":i", int64_t{1} << 40)
      .BindText(":s", TString::FromUtf8("caf\xC3\xA9 'q'"))
      .BindDouble(":d", 0.125)
      .BindBlob(":b", TDbBlob{bytes, 3})
      .BindBool(":f", true);
  insert->Execute();
  // SQLite itself counts the blob's bytes: 3 shows that the 0 bytes at both ends were bound too.
  TScopedDbStatement query(mDb->Prepare("SELECT s, d, length(b), f FROM t WHERE i = :i"));
  query->BindInt64(":i", int64_t{1} << 40);
  ASSERT_TRUE(query->Step());
  TString text;
  double d = 0;
  int32_t length = 0;
  int32_t f = 0;
  query->GetText(0, text);
  EXPECT_EQ(text, TString::FromUtf8("caf\xC3\xA9 'q'"));
  EXPECT_EQ(query->GetDouble(1, d), 0.125);
  EXPECT_EQ(query->GetInt(2, length), 3);
  EXPECT_EQ(query->GetInt(3, f), 1);
}

// The texts of failed assertions while it exists; the handler before it comes back after.
class TAssertRecorder {
public:
  TAssertRecorder() : mPrevious(GetAssertHandler()) {
    sTexts.clear();
    SetAssertHandler(&Record);
  }
  // Puts back the handler found at construction. Recorders that overlap must therefore end in
  // reverse order, as scopes do.
  ~TAssertRecorder() { SetAssertHandler(mPrevious); }
  TAssertRecorder(const TAssertRecorder&) = delete;
  TAssertRecorder& operator=(const TAssertRecorder&) = delete;

  // Static because the handler is a plain function without an object to write to. Each new
  // recorder clears the list, so two can't collect side by side.
  static inline std::vector<std::string> sTexts;

private:
  static bool Record(const char*, const char* text, const char*, int32_t) {
    sTexts.emplace_back(text);
    return false;
  }
  const TAssertHandler mPrevious;
};

// A misspelt name and a bind SQLite refuses (the statement is running) are programming errors:
// each fails one assertion naming the parameter and leaves the earlier binding in place.
TEST_F(Statement, AFailedBindFailsAnAssertionAndKeepsTheEarlierBinding) {
  struct TCase {
    const char* name;
    bool running;
    const char* text;
  };
  for (const TCase& c : {TCase{":mistyped", false, "the statement has no parameter :mistyped"},
                         TCase{":i", true, "binding :i failed: "}}) {
    SCOPED_TRACE(c.name);
    TScopedDbStatement query(mDb->Prepare("SELECT s FROM t WHERE i = :i"));
    query->BindInt(":i", 1);
    if (c.running) {
      // A step that has returned a row leaves the statement running, and SQLite refuses binds in
      // that state.
      ASSERT_TRUE(query->Step());
    }
    {
      const TAssertRecorder recorder;
      query->BindInt(c.name, 2);
      ASSERT_EQ(TAssertRecorder::sTexts.size(), 1u);
      // Finding the text at position 0 is a test for a prefix; the second message goes on with a
      // reason that isn't compared.
      EXPECT_EQ(TAssertRecorder::sTexts[0].rfind(c.text, 0), 0u) << TAssertRecorder::sTexts[0];
    }
    // A reset rewinds the statement but keeps its bindings. The row "one" then proves that :i is
    // still 1; had the 2 arrived, the text would be that of the second row.
    query->Reset();
    TString text;
    ASSERT_TRUE(query->Step());
    query->GetText(0, text);
    EXPECT_EQ(text, "one");
  }
}

inline constexpr auto KKinds =
    SqlText("(", SqlNumber<0>(), ", ", SqlNumber<-12>(), ", ", SqlNumber<2147483647>(), ")");
inline constexpr TSqlStatement KJoined = SqlStatement("SELECT i FROM t WHERE i IN ", KKinds);
inline constexpr TSqlStatement KPlain = "SELECT i FROM t";

// Only a named statement constant is a key: a literal, a piece or a temporary statement has an
// address of its own that no registered statement has, so none of them compiles as one.
static_assert(std::is_convertible_v<const decltype(KPlain)&, TStatementText>);
// 16 is the size of "SELECT i FROM t" with its closing 0: the very literal KPlain is made from is
// refused as a key.
static_assert(!std::is_convertible_v<const char (&)[16], TStatementText>);
static_assert(!std::is_convertible_v<const char*, TStatementText>);
static_assert(!std::is_convertible_v<decltype(KKinds), TStatementText>);
static_assert(!std::is_convertible_v<decltype(KPlain)&&, TStatementText>);

TEST(StatementText, JoinsItsPartsIntoOneText) {
  EXPECT_STREQ(KKinds.text, "(0, -12, 2147483647)");
  // The array fits its text exactly, 20 characters and the closing 0 making 21 bytes. Spare bytes
  // would end up inside statements joined from this piece.
  EXPECT_EQ(sizeof KKinds.text, std::string(KKinds.text).size() + 1);
  EXPECT_STREQ(KJoined.text, "SELECT i FROM t WHERE i IN (0, -12, 2147483647)");
  const TStatementText key = KJoined;
  // Compares two pointers, not two texts: the key refers to the constant's own characters and
  // holds no copy.
  EXPECT_EQ(key.Text(), KJoined.text);
  EXPECT_EQ(key, TStatementText(KJoined));
  EXPECT_NE(key, TStatementText(KPlain));
  EXPECT_FALSE(TStatementText());
}

// With :min at 2 there is one row, so each round is a row followed by the end. Reaching the end
// leaves the statement no longer running without a call of Reset, and the second round finds the
// same row because the binding stays.
TEST_F(Statement, SteppingAfterTheEndStartsOverWithTheSameBindings) {
  TScopedDbStatement query(mDb->Prepare("SELECT i FROM t WHERE i >= :min ORDER BY i"));
  query->BindInt(":min", 2);
  for (int round = 0; round < 2; ++round) {
    int32_t i = 0;
    ASSERT_TRUE(query->Step());
    EXPECT_EQ(query->GetInt(0, i), 2);
    EXPECT_FALSE(query->Step());
    EXPECT_FALSE(IsRunning(query.Get()));
  }
  query->Reset();
}

TEST_F(Statement, RequireColumns) {
  TScopedDbStatement six(mDb->Prepare("SELECT i, s, d, b, n, f FROM t"));
  EXPECT_EQ(six->RequireColumns(6), 6);
  TScopedDbStatement four(mDb->Prepare("SELECT i, s, d, b FROM t"));
  // The statement is set running first, so that the last check can show that the failed call also
  // reset it.
  ASSERT_TRUE(four->Step());
  mLog.Clear();
  EXPECT_THROW(four->RequireColumns(6), TException);
  EXPECT_EQ(mLog.MessagesOn("Database").size(), 1u);
  EXPECT_EQ(mLog.MessagesOn("Database")[0].rfind("Failed: ", 0), 0u);
  EXPECT_FALSE(IsRunning(four.Get()));
}

TEST_F(Statement, HolderResetsWhenItLetsGoOrIsReassigned) {
  TDbStatement* const raw = mDb->Prepare("SELECT i FROM t ORDER BY i");
  {
    TScopedDbStatement holder(raw);
    ASSERT_TRUE(holder->Step());
    EXPECT_TRUE(IsRunning(raw));
  }
  EXPECT_FALSE(IsRunning(raw));
  TScopedDbStatement holder(raw);
  ASSERT_TRUE(holder->Step());
  // Assigning the statement the holder already has still resets it.
  holder = raw;
  EXPECT_FALSE(IsRunning(raw));
  // The raw pointer holds no reference of its own: one count is the holder's and the other is kept
  // elsewhere. The copy adds a third, and emptying the first holder takes one away again.
  EXPECT_EQ(raw->ReferenceCount(), 2);
  TScopedDbStatement copy(holder);
  EXPECT_EQ(raw->ReferenceCount(), 3);
  holder = TScopedDbStatement();
  EXPECT_EQ(raw->ReferenceCount(), 2);
}

TEST_F(Statement, FinalizedOrOrphanedStatementsThrowMisuse) {
  TPtr<TDbStatement> query = mDb->Prepare("SELECT i FROM t");
  query->Finalize();
  EXPECT_EQ(query->GetColumnCount(), 0);
  try {
    query->Step();
    FAIL() << "stepped";
  } catch (const IDatabase::TDatabaseException& exception) {
    // 21 is SQLITE_MISUSE. Asking a finalized statement for its column count gives 0, but stepping
    // it throws.
    EXPECT_EQ(exception.GetDatabaseCode(), 21);
  }
  TPtr<TDbStatement> orphan = mDb->Prepare("SELECT i FROM t");
  // Lets go of the database while a statement is still held. The statement must outlive it as an
  // object and answer Execute with the same misuse error.
  mDb = nullptr;
  try {
    orphan->Execute();
    FAIL() << "executed";
  } catch (const IDatabase::TDatabaseException& exception) {
    EXPECT_EQ(exception.GetDatabaseCode(), 21);
  }
}

// Bad SQL throws nothing; a caller has to check the pointer. The log is cleared first so that the
// count of one covers this call alone.
TEST_F(Statement, PrepareOfBadSqlLogsAndGivesNull) {
  mLog.Clear();
  EXPECT_EQ(mDb->Prepare("SELECT x FROM nowhere"), nullptr);
  ASSERT_EQ(mLog.MessagesOn("Index").size(), 1u);
  EXPECT_EQ(mLog.MessagesOn("Index")[0], "Failed [0x000c]: no such table: nowhere");
}

TEST_F(Statement, CloseFinalizesEveryStatement) {
  TScopedDbStatement query(mDb->Prepare("SELECT i FROM t"));
  ASSERT_TRUE(query->Step());
  mDb->Close();
  // The holder still refers to the statement object, but its SQLite handle is gone although it was
  // in the middle of a row. SQLite's plain close call refuses to close a connection that has
  // unfinalized statements.
  EXPECT_EQ(static_cast<LDbStatement*>(query.Get())->Handle(), nullptr);
  mDb->Open();
  TScopedDbStatement again(mDb->Prepare("SELECT count(*) FROM t"));
  EXPECT_TRUE(again->Step());
}

} // namespace
} // namespace kestrix
