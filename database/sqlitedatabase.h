// `TDatabase`: the connection of `IDatabase` over an `ISqliteApi`, with its helpers: `TDbBackup`
// (a scoped online backup) and `TPerfTraceScope` (begin and end events of a performance trace).
//
// `SNewDatabase` makes connections over the SQLite library; tests make one over a scripted
// `ISqliteApi` and replace the sleep of the backup's waits. Every connection takes the next
// instance name "SQL[n]" of the process, the log channel of its traced SQL.
//
// Thread-safety: one thread at a time per connection; the instance counter and the sleep hook are
// atomic.
#pragma once

#include <cstdint>
#include <sqlite3.h>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/sqliteapi.h"
#include "database/statement.h"

namespace kestrix {

// Writes the performance-trace event 'B' at construction and 'E' at destruction, each only while
// the debug key "Trace::Perf" is on. The texts must outlive the scope.
class TPerfTraceScope {
public:
  TPerfTraceScope(const char* category, const char* name);
  ~TPerfTraceScope();
  TPerfTraceScope(const TPerfTraceScope&) = delete;
  TPerfTraceScope& operator=(const TPerfTraceScope&) = delete;

private:
  const char* mCategory;
  const char* mName;
};

// A scoped online backup from one connection's "main" into another's.
class TDbBackup {
public:
  TDbBackup(sqlite3* destination, sqlite3* source, ISqliteApi* api);
  // Finishes the backup when a handle was obtained.
  ~TDbBackup();
  TDbBackup(const TDbBackup&) = delete;
  TDbBackup& operator=(const TDbBackup&) = delete;

  // Whether SQLite gave a backup handle.
  bool IsSet() const { return mHandle != nullptr; }
  // Copies up to `pages` pages (-1: all); SQLite's result.
  int Step(int pages);

private:
  sqlite3_backup* mHandle;
  TPtr<ISqliteApi> mApi;
};

class TDatabase final : public IDatabase {
public:
  // What the backup's waits call; tests replace it.
  using TSleepFunction = void (*)(int32_t milliseconds);

  explicit TDatabase(ISqliteApi* api);
  ~TDatabase() override;

  void SetSynchronousMode(int32_t mode) override;
  void SetJournalMode(int32_t mode) override;
  void SetAutoCheckpointSuspended(bool suspended) override;
  bool IsInMemory() const override { return mInMemory; }
  void SetInMemory() override;
  TFileDesc GetFilePath() const override { return mFilePath; }
  void SetFilePath(const TFileDesc& path) override;
  bool IsReadOnly() const override { return mReadOnly; }
  void SetReadOnly(bool readOnly) override { mReadOnly = readOnly; }
  void SetOpenExistingOnly(bool existingOnly) override { mExistingOnly = existingOnly; }
  void Open() override;
  void Close() override;
  bool IsOpen() const override { return mHandle != nullptr; }
  void BackupTo(const TFileDesc& target, int32_t pagesPerStep) override;
  int32_t BeginTransaction(bool exclusive) override;
  int32_t Commit() override;
  int32_t Rollback() override;
  bool IsInTransaction() const override { return mTransactionDepth > 0; }
  uint64_t GetTransactionNumber() const override {
    return mTransactionDepth > 0 ? mTransactionNumber : 0;
  }
  void SetTraceSql(bool trace) override { mTraceSql = trace; }
  void SetBusyTimeout(int32_t milliseconds) override { mBusyTimeoutMs = milliseconds; }
  void DeleteDatabaseFiles() override;
  const char* GetLastErrorMessage() override;
  int32_t GetLastErrorCode() override;
  void RegisterCollation(const TString& name,
                         int (*compare)(const TString&, const TString&)) override;
  void RegisterFunction(const TString& name, TDbFunction1* function) override;
  void RegisterFunction(const TString& name, TDbFunction3* function) override;
  void RegisterValueDigest(const TString& name) override;
  void RegisterKeyOrderCount(const TString& name) override;
  void RegisterTokenizer(const TString& name, const void* module) override;
  void Execute(const char* sql) override;
  void Execute(const TString& sql) override;
  TDbStatement* Prepare(const char* sql) override;
  TDbStatement* Prepare(const TString& sql) override;
  void ReleaseStatement(TDbStatement* statement) override;
  int64_t GetLastInsertRowId() override;
  NDbSchema::TSchema* ReadSchema() override;
  void MarkCorrupted() override;
  bool MarkCorruptedWhenDamaged(int sqliteResult) override;
  bool IsCorrupted() const override { return mCorrupted; }
  TString DescribeFailure(const TString& message) override;

  // The log channel of this connection's traced SQL: "SQL[n]".
  const TString& GetInstanceName() const { return mInstanceName; }
  // The SQLite connection; null while closed.
  sqlite3* Handle() const { return mHandle; }

  // The description of an ordinary table, a virtual table (every column text and not null) and an
  // index, read with the table-valued pragma functions.
  NDbSchema::TTable ReadTable(const TString& name, const TString& sql);
  NDbSchema::TTable ReadVirtualTable(const TString& name, const TString& sql);
  NDbSchema::TIndex ReadIndex(const TString& name, const TString& sql);
  // The type of a declared column type (upper-cased first; sizes and extra words only match the
  // rules that test the beginning).
  static NDbSchema::TType TypeFromDeclaredType(const TString& declaredType);

  // Replaces the sleep of the backup's waits; returns the previous one.
  static TSleepFunction SSetSleepFunction(TSleepFunction sleep);

  // A commit that leaves at least this many pages in the log of a connection whose automatic
  // checkpoints are suspended checkpoints it and truncates the log file: readers find a page of a
  // log this long with one probe of its index.
  static constexpr int KBatchCheckpointPages = 4096;

  // The SQL trace and profile callbacks (context: the connection).
  static void STraceSQL(void* context, const char* sql);
  static void SProfileSQL(void* context, const char* sql, sqlite3_uint64 nanoseconds);

private:
  // Throws sErrorCantCreateIndex when the file or a companion of it is there but not a regular
  // file.
  void RefuseIrregularFiles(const std::string& fileName) const;
  // Throws, naming the file, when the open may write and the file or a companion that exists may
  // not be read and written.
  void RefuseUnwritableFiles() const;
  void OpenHandle(const std::string& fileName);
  // "'<path>' may not be read and written (<reason>)" for the first of the file and its companions
  // this process may not read and write, else "the folder '<path>' ..." when a connection that
  // writes may not make entries there; empty when nothing is refused.
  TString DescribeWriteRefusal() const;
  // Whether the failed SQLite result is a file SQLite cannot read as a database of any format it
  // knows (the header's schema format is unknown, as damage to the first page leaves it).
  bool IsUnknownFormat(int sqliteResult);
  // Logs SQLite's last message and closes the handle of an open that failed after it was made.
  void CloseAfterFailedOpen();
  void Configure();
  void ApplySynchronousMode();
  void ApplyJournalMode();
  void ApplyAutoCheckpoint();
  // Notes the log's length after each commit while automatic checkpoints are suspended.
  static int SLogCommitted(void* context, sqlite3* connection, const char* schemaName, int pages);
  // After the outermost commit: when the log reached the batch length, a checkpoint that
  // truncates it, without waiting for readers.
  void CheckpointLongLog();
  void FinalizeStatements();
  // Prepares one of the connection's own statements; throws when SQLite refuses it.
  TDbStatement* PrepareOwn(const char* sql);
  // Runs one of the transaction statements; throws when the connection has none (read-only).
  void RunTransactionStatement(const TPtr<TDbStatement>& statement);
  void StepBackup(TDbBackup& backup, int32_t pagesPerStep);
  // Rolls back after a failed COMMIT; a failure of the rollback is logged, not thrown.
  void RollbackAfterFailedCommit();
  [[noreturn]] void ThrowNotOpen() const;
  // Whether SQLite's integrity check of the open database reports no damage.
  [[nodiscard]] bool PassesIntegrityCheck();

  TFileDesc mFilePath;
  bool mInMemory = false;
  bool mReadOnly = false;
  bool mExistingOnly = false;
  sqlite3* mHandle = nullptr;
  TList<TDbStatement> mStatements;
  TPtr<TDbStatement> mBeginExclusiveStmt;
  TPtr<TDbStatement> mBeginStmt;
  TPtr<TDbStatement> mCommitStmt;
  TPtr<TDbStatement> mRollbackStmt;
  int32_t mSynchronousMode = KSynchronousFull;
  int32_t mJournalMode = KJournalPersist;
  bool mAutoCheckpoint = true;
  // Pages in the main database's log after the last commit (kept while checkpoints are suspended).
  int mLogPages = 0;
  bool mTraceSql = false;
  TString mInstanceName;
  int32_t mTransactionDepth = 0;
  uint64_t mTransactionNumber = 0;
  bool mRollbackPending = false;
  int32_t mBusyTimeoutMs = 3600000;
  bool mCorrupted = false;
  TPtr<ISqliteApi> mApi;
};

} // namespace kestrix
