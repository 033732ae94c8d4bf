// Prepared statements: `TDbStatement`, the abstract statement with named parameter binding, typed
// column reads and stepping; `LDbStatement`, its implementation over one SQLite statement; and
// `TScopedDbStatement`, a holder that resets its statement when it lets go, so that a statement
// kept for reuse is always ready for its next use.
//
//   TScopedDbStatement query(db->Prepare("SELECT name FROM notes WHERE id = :id"));
//   query->BindInt(":id", 7);                   // names as they stand in the SQL
//   TString name;
//   while (query->Step()) query->GetText(0, name);
//
// Statements are made only by a connection's `Prepare`, which keeps each one in its list until it
// is finalized; a statement only observes its connection and throws misuse once it has gone.
// Binds are by name. A name the statement does not have, or a bind SQLite refuses, is a
// programming error: it fails an assertion and binds nothing. Columns count from 0.
// Thread-safety: the thread that uses the connection.
#pragma once

#include <cstdint>
#include <sqlite3.h>

#include "core/encoding.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "database/database.h"
#include "database/sqliteapi.h"

namespace kestrix {

// A block of bytes to bind: the caller's memory, copied by SQLite.
struct TDbBlob {
  const void* data = nullptr;
  int32_t size = 0;
};

class TDbStatement : public TListable {
public:
  // Returns a stepped statement to its start; nothing when it was not stepped.
  virtual void Reset() = 0;
  // Finalizes the SQLite statement and takes it out of its connection's list.
  virtual void Finalize() = 0;
  // The connection's text of the last error.
  virtual const char* GetErrorMessage() = 0;
  // The column count when it is at least `count`; else logs, resets and throws TException.
  virtual int32_t RequireColumns(int32_t count) = 0;
  virtual TDbStatement& BindBlob(const char* name, TDbBlob blob) = 0;
  virtual TDbStatement& BindBlob(const char* name, const TByteString& bytes) = 0;
  virtual TDbStatement& BindText(const char* name, const TString& value) = 0;
  virtual TDbStatement& BindInt64(const char* name, int64_t value) = 0;
  virtual TDbStatement& BindInt(const char* name, int32_t value) = 0;
  virtual TDbStatement& BindDouble(const char* name, double value) = 0;
  virtual TDbStatement& BindBool(const char* name, bool value) = 0;
  // The number of result columns; 0 once finalized.
  virtual int32_t GetColumnCount() = 0;
  virtual void GetBlob(int32_t column, TByteString& out) = 0;
  // The column as text; an SQL NULL gives the empty string.
  virtual void GetText(int32_t column, TString& out) = 0;
  virtual double GetDouble(int32_t column, double& out) = 0;
  virtual int64_t GetInt64(int32_t column, int64_t& out) = 0;
  virtual int32_t GetInt(int32_t column, int32_t& out) = 0;
  // Whether the column is not 0.
  virtual bool GetBool(int32_t column, bool& out) = 0;
  // True with a row ready to read; false at the end, after which the statement is reset (and
  // starts over at the next Step). Throws TDatabaseException after resetting.
  virtual bool Step() = 0;
  // One step, then Reset; a returned row is ignored.
  virtual void Execute() = 0;
};

// The statement over one SQLite statement handle.
class LDbStatement final : public TDbStatement {
public:
  LDbStatement(IDatabase* connection, sqlite3_stmt* handle, ISqliteApi* api);
  ~LDbStatement() override;

  void Reset() override;
  void Finalize() override;
  const char* GetErrorMessage() override;
  int32_t RequireColumns(int32_t count) override;
  TDbStatement& BindBlob(const char* name, TDbBlob blob) override;
  TDbStatement& BindBlob(const char* name, const TByteString& bytes) override;
  TDbStatement& BindText(const char* name, const TString& value) override;
  TDbStatement& BindInt64(const char* name, int64_t value) override;
  TDbStatement& BindInt(const char* name, int32_t value) override;
  TDbStatement& BindDouble(const char* name, double value) override;
  TDbStatement& BindBool(const char* name, bool value) override;
  int32_t GetColumnCount() override;
  void GetBlob(int32_t column, TByteString& out) override;
  void GetText(int32_t column, TString& out) override;
  double GetDouble(int32_t column, double& out) override;
  int64_t GetInt64(int32_t column, int64_t& out) override;
  int32_t GetInt(int32_t column, int32_t& out) override;
  bool GetBool(int32_t column, bool& out) override;
  bool Step() override;
  void Execute() override;

  // Finalizes the handle without touching the connection's list (the connection's Close does
  // the unlinking).
  void FinalizeHandle();
  sqlite3_stmt* Handle() const { return mHandle; }

private:
  // Runs one step: true for a row, false at the end (reset) or on a corrupted connection.
  bool StepOnce();
  [[noreturn]] void ThrowStepError(int32_t code, TString message);
  // The connection, or a misuse exception when it has gone.
  IDatabase& Connection();
  // The index of the named parameter; 0 (after a failed assertion) when the statement lacks it.
  int ParameterIndex(const char* name);
  // Asserts that binding `name` gave SQLITE_OK.
  void CheckBind(int result, const char* name);

  TWeakPtr<IDatabase> mConnection;
  sqlite3_stmt* mHandle;
  bool mActive = false;
  TPtr<ISqliteApi> mApi;
};

// Holds one statement with a counted reference and resets it when it lets go of it (also when
// reassigned to the same statement). Copyable: copies hold the same statement.
class TScopedDbStatement {
public:
  TScopedDbStatement() = default;
  TScopedDbStatement(TDbStatement* statement);
  TScopedDbStatement(const TScopedDbStatement& other);
  ~TScopedDbStatement();
  TScopedDbStatement& operator=(TDbStatement* statement);
  TScopedDbStatement& operator=(const TScopedDbStatement& other);

  TDbStatement* Get() const { return mStatement; }
  bool IsSet() const { return mStatement != nullptr; }
  TDbStatement* operator->() const { return mStatement; }
  TDbStatement& operator*() const { return *mStatement; }

private:
  TDbStatement* mStatement = nullptr;
};

// A statement used once: prepared on the connection (a refusal throws the connection's error) and
// finalized, and so out of the connection's list, when the holder goes.
class TFinalizingDbStatement {
public:
  TFinalizingDbStatement(IDatabase& database, const char* sql);
  // Takes over a statement that was just prepared (not null).
  explicit TFinalizingDbStatement(TDbStatement* statement) : mStatement(statement) {}
  ~TFinalizingDbStatement() { mStatement->Finalize(); }
  TFinalizingDbStatement(const TFinalizingDbStatement&) = delete;
  TFinalizingDbStatement& operator=(const TFinalizingDbStatement&) = delete;

  TDbStatement* operator->() const { return mStatement.Get(); }

private:
  TPtr<TDbStatement> mStatement;
};

} // namespace kestrix
