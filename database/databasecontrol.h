// `TDatabaseControl`: one application database. It owns the connection, a registry of named
// prepared statements, the version stamp kept in the database, the id counters and an ordered
// list of components that contribute statements, counters and cached state. An application
// database is a subclass that fills in the hooks; on every open the control decides whether the
// stored database is used as it is, upgraded through the upgrade callback, or deleted and made
// anew, and it prepares every named statement before anybody queries.
//
//   class TNotesDatabase : public TDatabaseControl {
//     int32_t GetSchemaVersion() const override { return 3; }
//     TVersionRange GetVersionRange() const override { return {3, 3}; }
//     void CreateSchema() override { Execute(KCreateNotesSql); }
//     void RegisterStatements() override { RegisterStatement({"KInsertNoteStmt", KInsertNoteSql});
//     }
//   };
//   TPtr<TNotesDatabase> db = new TNotesDatabase(true);
//   db->Open(file);
//   TDbTransactionScope scope(db.Get());
//   TScopedDbStatement insert(db->FindStatement(KInsertNoteSql));
//   insert->BindInt(":id", db->NextCounterValue(TString("note"))).Execute();
//   scope.Commit();
//
// The create flag decides everything that may change or replace the file: with it a missing file,
// one that SQLite finds damaged or not a database, or one whose folder holds the corruption marker
// is made anew, a stamp outside the accepted range upgraded or recreated, and the counters are
// reset from the data on every open. Without it the file must exist, unmarked, with an accepted
// stamp. A database that is replaced is never deleted: its files are renamed aside with the date,
// logged, and `WasRecreated` tells the caller. A file that cannot be opened, read or written for
// another reason (permissions, an input/output error, busy past the timeout, not a regular file)
// is never replaced, with or without the flag: the open fails with that reason.
//
// Thread-safety: one thread at a time. Lifetime: counted; the last reference closes the database.
// Components are not owned: the subclass keeps them alive as long as the control.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/object.h"
#include "core/ptr.h"
#include "core/string.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/statement.h"
#include "database/statementtext.h"
#include "environment/directory.h"

namespace kestrix {

class TDatabaseControl;

// The text records of group "TDatabaseControl".
struct TDatabaseControlTexts {
  static TLocalizedText sErrorDatabaseCorrupt;
  static TLocalizedText sErrorDatabaseError;
};

// A part of an application database. The control calls each slot after its own hook of the same
// kind, in the order the components were added.
class IDatabaseComponent {
public:
  virtual void LoadState() = 0;
  virtual void LoadAndCompleteState() = 0;
  virtual void RegisterStatements() = 0;
  virtual void ResetCounters() = 0;
  virtual void CreateCounters() = 0;
  virtual void PopulateNewDatabase() = 0;
  // The connection is dropped before the database is made anew.
  virtual void ClearCachedState() = 0;

protected:
  ~IDatabaseComponent() = default;
};

// One named statement: the name (a leading comment in its SQL) and the statement constant.
struct TNamedStatement {
  const char* name;
  TStatementText sql;
};

// Brings an open database from one version to another; true on success.
// The empty callback brings nothing (false).
using TDbUpgradeCallback = TCallback<bool(int32_t fromVersion, int32_t toVersion)>;

enum class TDbVersionCheckResult : int32_t {
  Same = 0,
  Older = 1,
  Newer = 2,
  OtherPlatform = 3,
  NoValidStamp = 4,
};

// The named statements of one control, keyed on the address of their SQL text constant.
class TStatementRegistry {
public:
  explicit TStatementRegistry(TDatabaseControl& owner) : mOwner(owner) {}
  TStatementRegistry(const TStatementRegistry&) = delete;
  TStatementRegistry& operator=(const TStatementRegistry&) = delete;

  // Prepares "/*name*/sql" and stores it under the SQL constant (replacing an earlier entry).
  void Register(const TNamedStatement& statement, bool replace);
  // The statement stored under the SQL constant, or null.
  TDbStatement* Find(TStatementText sql) const;
  // Every registered statement with the name it was registered under, in no particular order.
  std::vector<TNamedStatement> List() const;
  // Forgets every statement.
  void Clear();
  // A new statement on the owner's connection; a failure closes the owner and throws.
  TDbStatement* PrepareOrThrow(const char* utf8Text);
  TDbStatement* Prepare(const TString& text);

private:
  struct TEntry {
    TNamedStatement named;
    TPtr<TDbStatement> statement;
  };

  TDatabaseControl& mOwner;
  std::unordered_map<const char*, TEntry> mStatements;
};

// The in-memory state of one counter.
struct TDatabaseCounterState {
  TString name;
  int32_t next = 0;
  int32_t limit = 0;
};

// A named id counter that reserves blocks of ids in the table `counter`.
class TDatabaseCounter : public TForgetable {
public:
  TDatabaseCounter(TDatabaseControl* owner, const TString& name) : mOwner(owner), mName(name) {}
  // The next id (see TDatabaseControl::NextCounterValue).
  int32_t Next();
  void GetState(TDatabaseCounterState& state) const;
  void SetState(const TDatabaseCounterState& state);

private:
  TDatabaseControl* mOwner;
  TString mName;
  int32_t mNext = 0;
  int32_t mLimit = 0;
};

class TDatabaseControl : public TForgetable {
public:
  struct TVersionRange {
    int32_t minVersion;
    int32_t maxVersion;
  };

  // Ids reserved per query of a counter's row.
  static constexpr int32_t KCounterBlockSize = 100;

  explicit TDatabaseControl(bool createFlag);
  ~TDatabaseControl() override;
  // Closes an open database before the weak references are told.
  void NotifyWeakReferences() override;

  // --- Hooks of the application database ---
  // The upgrade used by Open without a callback; false (recreate) here.
  virtual bool Upgrade(int32_t fromVersion, int32_t toVersion);
  // The version written into new databases.
  virtual int32_t GetSchemaVersion() const = 0;
  // Stored versions accepted without upgrade.
  virtual TVersionRange GetVersionRange() const = 0;
  virtual void OnOpened() {}
  virtual void RegisterExtensions() {}
  virtual void CreateSchema() {}
  virtual void CreateTempObjects() {}
  virtual void RegisterStatements() {}
  virtual void LoadState() {}
  virtual void LoadAndCompleteState() {}
  virtual void CreateCounters() {}
  virtual void ResetCounters() {}
  virtual void PopulateNewDatabase() {}
  virtual void OnOpenCompleted() {}

  // Appends a component (not owned) and returns the list.
  std::vector<IDatabaseComponent*>& AddDatabaseComponent(IDatabaseComponent* component);
  const std::vector<IDatabaseComponent*>& GetComponents() const { return mComponents; }

  // --- Opening and closing ---
  // Opens, upgrades or recreates the database at the path; throws on failure (the control is
  // then not open).
  void Open(const TFileDesc& path, const TDbUpgradeCallback& upgrade);
  // The same with the `Upgrade` hook as the callback.
  void Open(const TFileDesc& path);
  // A new memory database (needs the create flag).
  void OpenInMemory();
  // Opens as `Open` does, except that a new database gets exactly the tables and indexes of the
  // description (their SQL texts, in order) and nothing else: no version stamp, no counters, no
  // statements. A stored database is opened as `Open` does. An empty path makes a memory
  // database.
  void OpenFromSchema(const TFileDesc& path, const NDbSchema::TSchema& schema);
  // Closes the connection and drops it.
  void Close();
  void Disconnect() { Close(); }
  bool IsOpen() const { return mIsOpen; }
  // Whether the last open replaced a stored database by a new, empty one. The files of the stored
  // one are kept beside it under a name with the date (see `SetDatabaseFileSetAside`).
  bool WasRecreated() const { return mRecreated; }
  // Whether the last open found the stored file unusable (marked damaged by the corruption marker,
  // damaged or not a database) and replaced it.
  bool WasStoredFileUnusable() const { return mStoredFileUnusable; }
  // The connection, or null.
  IDatabase* GetDatabase() const { return mDatabase.Get(); }
  bool GetCreateFlag() const { return mCreateFlag; }
  void SetTraceSql(bool trace);
  // Used by the next connection.
  void SetBusyTimeout(int32_t milliseconds) { mBusyTimeoutMs = milliseconds; }

  // --- SQL and statements ---
  void Execute(const char* sql);
  void Execute(const TString& sql);
  // Runs "ANALYZE".
  void Analyze();
  TStatementRegistry& GetStatementRegistry() { return mRegistry; }
  void RegisterStatement(const TNamedStatement& statement, bool replace = false);
  TDbStatement* FindStatement(TStatementText sql) const { return mRegistry.Find(sql); }
  // A statement that is not registered; throws on failure.
  TDbStatement* PrepareStatement(const TString& sql);
  TDbStatement* PrepareStatement(const char* sql);

  // --- Version stamp ---
  void CreateVersionTable(int32_t version);
  bool HasVersionTable();
  TDbVersionCheckResult CheckVersion(TVersionRange range, int32_t platform, int32_t* storedVersion,
                                     int32_t* storedPlatform);
  void SetVersion(int32_t version);

  // --- Transactions (the counters follow them) ---
  int32_t BeginTransaction(bool exclusive);
  void Commit();
  void Rollback();

  // --- Counters ---
  // Makes sure the counter's row exists (never lowers it).
  void CreateCounter(const TString& name, int32_t startValue);
  // The counter's next id; a block of ids is reserved from its row when needed.
  int32_t NextCounterValue(const TString& name);
  // Sets the counter's row to one more than the largest value of the column.
  void ResetCounterFromTable(const TString& name, const char* table, const char* column);
  void CreateCounterTable();
  // Keeps the counter's state at the start of the running transaction.
  void SaveCounterState(const TDatabaseCounter& counter);
  void RestoreCounterStates();
  void DropCounterStates() { mPendingCounterStates.clear(); }

private:
  friend class TDatabaseCounter;
  friend class TStatementRegistry;

  void RunOpen(const TFileDesc& path, const TDbUpgradeCallback& upgrade,
               const NDbSchema::TSchema* schema);
  void CreateFromSchema(const NDbSchema::TSchema& schema);
  void Connect(const TFileDesc& path);
  void OpenConnection(bool& exists);
  void OpenExisting(const TDbUpgradeCallback& upgrade);
  void CreateNew();
  void SameVersionSteps();
  void UpgradeSteps(int32_t fromVersion, const TDbUpgradeCallback& upgrade);
  void ResetAllCounters();
  void RunStateHooks();
  void RegisterAllStatements();
  void Recreate();
  // Renames the connection's file set aside before a new database takes its place.
  void SetStoredFilesAside();
  void DropConnection();
  void RollbackOpenTransaction();
  // Called in the handler of the exception: rethrows it, or, for a file that could not be
  // reached, read or written, throws it again naming the file and the system's reason.
  [[noreturn]] void RethrowNamingTheFile(const IDatabase::TDatabaseException& exception);
  // After a failed step of the version table: commits what ran (a failure is ignored) and closes.
  void CommitAndClose();
  int32_t ReserveBlock(const TString& name, int32_t count);
  IDatabase& RequireDatabase() const;

  TPtr<IDatabase> mDatabase;
  // The path of the last connection; a recreation after a dropped connection reconnects to it.
  TFileDesc mConnectionPath;
  bool mIsOpen = false;
  bool mRecreated = false;
  bool mStoredFileUnusable = false;
  bool mCreateFlag;
  bool mTraceSql = false;
  int32_t mBusyTimeoutMs = 3600000;
  std::map<TString, TPtr<TDatabaseCounter>> mCounters;
  std::map<TString, TDatabaseCounterState> mPendingCounterStates;
  TStatementRegistry mRegistry;
  std::vector<IDatabaseComponent*> mComponents;
};

// An exclusive transaction of a control for the lifetime of the scope: rolled back at the end
// unless committed. Scopes nest through the connection's count.
class TDbTransactionScope {
public:
  explicit TDbTransactionScope(TDatabaseControl* control);
  ~TDbTransactionScope();
  TDbTransactionScope(const TDbTransactionScope&) = delete;
  TDbTransactionScope& operator=(const TDbTransactionScope&) = delete;

  // Commits this level; a second call throws misuse without reaching the control.
  void Commit();

private:
  bool mActive = false;
  TPtr<TDatabaseControl> mControl;
};

// Whether a database of that name logs its SQL: the option "_LogFileDatabaseSQL" (read once per
// process) lists the name, is empty, or the name is empty.
bool ShouldLogDatabaseSql(const TString& databaseName);

} // namespace kestrix
