// `IDatabase`: one SQLite connection of the framework, with its settings, the statements prepared
// on it, nesting transactions, online backup, registered collations, SQL functions and full-text
// tokenizers, and the corruption mark. `IDatabase::TDatabaseException` is how the database layer
// fails; its code tells a busy database from a corrupt one.
//
//   TPtr<IDatabase> db = SNewDatabase();
//   db->SetFilePath(TFileDesc(folder, TString("notes.db")));
//   db->Open();
//   db->BeginTransaction(true);
//   db->Execute("INSERT INTO notes VALUES (1)");
//   db->Commit();
//
// Transactions nest by counting: only the outermost begin, commit and rollback run SQL; an inner
// rollback makes the outermost commit roll back. A connection that meets a corrupt file marks
// itself corrupted and runs no SQL until it is opened again.
//
// Thread-safety: a connection and its statements are used by one thread at a time. Lifetime:
// counted; the last reference closes it. Its statements only observe it and fail cleanly once it
// has gone.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/exception.h"
#include "core/localizedtext.h"
#include "core/object.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

class TDbStatement;

namespace NDbSchema {
class TSchema;
}

// User data of a one-argument SQL function returning a boolean; the registering code owns it and
// keeps it alive as long as the connection.
using TDbFunction1 = TCallback<bool(int argument)>;

// User data of a three-argument text SQL function returning a boolean; owned as TDbFunction1.
using TDbFunction3 =
    TCallback<bool(const TString& first, const TString& second, const TString& third)>;

class IDatabase : public TForgetable {
public:
  // A failure of the database layer: a `TException` built from sErrorDatabaseError, carrying a
  // database error code (databaseerror.h). Thrown by value.
  class TDatabaseException : public TException {
  public:
    // Silent and empty, code 1 (error).
    TDatabaseException();
    // sErrorDatabaseError with the message as $1.
    TDatabaseException(int32_t code, const TString& message);
    // The text with the message as $1.
    TDatabaseException(const TLocalizedText& text, int32_t code, const TString& message);
    TDatabaseException(const TDatabaseException&) = default;
    TDatabaseException& operator=(const TDatabaseException&) = default;

    // The database error code.
    int32_t GetDatabaseCode() const { return mDatabaseCode; }
    // Whether another connection or process held the lock too long (code 5).
    bool IsBusy() const;
    // Whether the file is damaged or not a database (codes 11 and 23).
    bool IsCorrupt() const;
    // Whether the file could not be reached, read or written as asked (`IsAccessFailureCode`).
    bool IsAccessFailure() const;

  private:
    int32_t mDatabaseCode = 1;
  };

  enum ESynchronousMode : int32_t {
    KSynchronousOff = 0,
    KSynchronousNormal = 1,
    KSynchronousFull = 2
  };
  enum EJournalMode : int32_t { KJournalPersist = 0, KJournalWal = 1, KJournalOff = 2 };
  enum ETransactionResult : int32_t {
    KTransactionDone = 0,       // the outermost level was begun, committed or rolled back
    KTransactionNested = 1,     // an inner level was entered or left
    KTransactionRolledBack = 2, // a commit rolled back, or an inner level was marked for rollback
  };

  // Stores the mode (0 OFF, 1 NORMAL, 2 FULL) and applies it at once when open and changed.
  virtual void SetSynchronousMode(int32_t mode) = 0;
  // Stores the mode (0 PERSIST, 1 WAL, 2 OFF) and applies it at once when open and changed.
  virtual void SetJournalMode(int32_t mode) = 0;
  // Suspends (or resumes) automatic WAL checkpoints; applied at once when open. While they are
  // suspended, a commit that ends a transaction and leaves a log of 4096 pages or more runs one
  // passive checkpoint, so that readers after a large batch do not read through its log.
  virtual void SetAutoCheckpointSuspended(bool suspended) = 0;
  virtual bool IsInMemory() const = 0;
  // The next Open opens a memory database.
  virtual void SetInMemory() = 0;
  virtual TFileDesc GetFilePath() const = 0;
  // The next Open opens this file.
  virtual void SetFilePath(const TFileDesc& path) = 0;
  virtual bool IsReadOnly() const = 0;
  // The next Open opens read-only; such a connection keeps the journal mode the file has.
  virtual void SetReadOnly(bool readOnly) = 0;
  // The next Open opens only a file that exists, read-write, and never through a symbolic link:
  // it makes no file (a peer's file that is not there is an error, not a new database).
  virtual void SetOpenExistingOnly(bool existingOnly) = 0;
  // Opens the connection; nothing when open. Throws TDatabaseException (corrupt file or not a
  // database, after marking it; a file that cannot be read or locked) or TException (a file that
  // cannot be opened or is not a regular file, naming it and the reason); the connection is
  // closed after a failure.
  virtual void Open() = 0;
  // Finalizes every statement and closes; nothing when closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Copies the whole database into a new WAL database at the target path (replacing the file).
  virtual void BackupTo(const TFileDesc& target, int32_t pagesPerStep) = 0;
  // Begins a transaction level; a transaction result. An exclusive begin is retried while busy.
  virtual int32_t BeginTransaction(bool exclusive) = 0;
  // Leaves a level; the outermost commits, or rolls back when an inner level rolled back.
  virtual int32_t Commit() = 0;
  // Leaves a level; the outermost rolls back, an inner one marks the rollback pending.
  virtual int32_t Rollback() = 0;
  virtual bool IsInTransaction() const = 0;
  // The number of the outermost transaction open, unique among the transactions of the process
  // (what a cache that is valid for one transaction is keyed on); 0 outside a transaction.
  virtual uint64_t GetTransactionNumber() const = 0;
  // Logs every statement of the connection (from the next Open).
  virtual void SetTraceSql(bool trace) = 0;
  // How long SQLite waits for locks (from the next Open; 0 or less: no wait).
  virtual void SetBusyTimeout(int32_t milliseconds) = 0;
  // Deletes the corruption marker and the connection's file with its companions.
  virtual void DeleteDatabaseFiles() = 0;
  // SQLite's text of the last error (owned by SQLite).
  virtual const char* GetLastErrorMessage() = 0;
  // The database error code of the last error.
  virtual int32_t GetLastErrorCode() = 0;
  // Registers a collation comparing two texts.
  virtual void RegisterCollation(const TString& name,
                                 int (*compare)(const TString&, const TString&)) = 0;
  // Registers an SQL function of one integer argument.
  virtual void RegisterFunction(const TString& name, TDbFunction1* function) = 0;
  // Registers an SQL function of three text arguments.
  virtual void RegisterFunction(const TString& name, TDbFunction3* function) = 0;
  // Registers `name(value, ...)`: a digest in [0, 2^31) of its arguments' kinds and contents,
  // equal for equal values wherever they are read from (a table's row or an index's entry), so
  // that its sum over a table and over an index of that table compare as the rows do.
  virtual void RegisterValueDigest(const TString& name) = 0;
  // Registers the aggregate `name(encoding, collations, strict, value, ...)`: the count of the
  // entries, in the order a scan meets them, that do not sort after the one before them as an
  // index orders its keys (database/keyorder.h).
  virtual void RegisterKeyOrderCount(const TString& name) = 0;
  // Registers a full-text tokenizer module under the name.
  virtual void RegisterTokenizer(const TString& name, const void* module) = 0;
  // Runs SQL; throws TDatabaseException. Nothing runs on a corrupted connection.
  virtual void Execute(const char* sql) = 0;
  virtual void Execute(const TString& sql) = 0;
  // A new statement kept by the connection (the caller takes its own reference); null after
  // logging when SQLite refuses the text.
  virtual TDbStatement* Prepare(const char* sql) = 0;
  virtual TDbStatement* Prepare(const TString& sql) = 0;
  // Takes a statement out of the connection's list (it must be there).
  virtual void ReleaseStatement(TDbStatement* statement) = 0;
  virtual int64_t GetLastInsertRowId() = 0;
  // A new description of the open database's tables and indexes (the caller takes the first
  // reference); null when closed. Throws TDatabaseException when reading fails.
  virtual NDbSchema::TSchema* ReadSchema() = 0;
  // Marks the database corrupted: logs, reports, writes the marker beside the file.
  virtual void MarkCorrupted() = 0;
  // Marks the database corrupted when the failed SQLite result says so (corrupt, not a
  // database), or when it is one that a damaged page can cause (`MayComeOfDamagedPage`) and the
  // integrity check then finds damage. True when the database is marked.
  virtual bool MarkCorruptedWhenDamaged(int sqliteResult) = 0;
  virtual bool IsCorrupted() const = 0;
  // "'<path>': <message> (<why>)" for a failure to open, read or write the file: why is the first
  // of the file and its companions that this process may not read and write, else the folder
  // when it may not make entries there (a connection that writes), else the system's last error
  // on the connection; left out when none is known.
  virtual TString DescribeFailure(const TString& message) = 0;
};

// A new connection over the SQLite library.
TPtr<IDatabase> SNewDatabase();

} // namespace kestrix
