// TDatabaseControl: the open sequence with upgrade and recreation, the statement registry, the
// version stamp, transactions and id counters.
#include "database/databasecontrol.h"

#include <limits>
#include <optional>
#include <string>

#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "core/systeminfo.h"
#include "database/controlsql.h"
#include "database/databaseerror.h"
#include "environment/filehelpers.h"

namespace kestrix {

TLocalizedText TDatabaseControlTexts::sErrorDatabaseCorrupt("TDatabaseControl",
                                                            "sErrorDatabaseCorrupt",
                                                            "The database is damaged.");
TLocalizedText TDatabaseControlTexts::sErrorDatabaseError("TDatabaseControl", "sErrorDatabaseError",
                                                          "Database error: $1");

namespace {

// The text fills the $1 of the record, so callers see, for example, "Database error: Database not
// open".
[[noreturn]] void ThrowDatabaseError(const char* text) {
  throw TException(TDatabaseControlTexts::sErrorDatabaseError, TString(text));
}

// The text is the whole message, without the "Database error" prefix. The exception is a plain
// TException, so RunOpen passes it on unchanged through its catch-all handler.
[[noreturn]] void ThrowText(const char* text) {
  throw TException(TLocalizedText(text));
}

void Log(const char* channel, const char* message) {
  ALogBase::SCurrentLog().Log(channel, message);
}

// Whether the exception is a database error of a file that could not be reached, read or written.
bool IsAccessFailure(const TException& exception) {
  // Any other TException, such as the one UpgradeSteps throws for a refused upgrade, gives null
  // here and so does not count as an access failure. OpenExisting relies on this to recreate in
  // that case.
  const auto* const databaseError = dynamic_cast<const IDatabase::TDatabaseException*>(&exception);
  return databaseError != nullptr && databaseError->IsAccessFailure();
}

// Whether a failed open reported damage: SQLite found the file corrupt or not a database (the
// connection then marked it).
bool IsDamageReport(const TException& exception, const IDatabase& database) {
  const auto* const databaseError = dynamic_cast<const IDatabase::TDatabaseException*>(&exception);
  return database.IsCorrupted() || (databaseError != nullptr && databaseError->IsCorrupt());
}

// Adapts the virtual `Upgrade` hook to the callback's plain function form. The context must be the
// control itself, as both users of this function pass `this`.
bool CallUpgradeHook(void* context, int32_t fromVersion, int32_t toVersion) {
  return static_cast<TDatabaseControl*>(context)->Upgrade(fromVersion, toVersion);
}

} // namespace

// --- TStatementRegistry -----------------------------------------------------------------------

void TStatementRegistry::Register(const TNamedStatement& statement, bool replace) {
  const TString text = SFormat("/*$1*/$2")
                           .AddStringArgument(TString::FromUtf8(statement.name))
                           .AddStringArgument(TString::FromUtf8(statement.sql.Text()))
                           .ToString();
  TEntry& entry = mStatements[statement.sql.Text()];
  // `replace` only decides whether the earlier statement is finalized before the new one is
  // prepared. The entry itself is overwritten either way.
  if (replace && entry.statement) {
    entry.statement->Finalize();
  }
  entry.named = statement;
  entry.statement = Prepare(text);
}

// The map hashes the pointer, not the characters: an equal text at another address is not found.
// Callers must pass the same constant that was registered.
TDbStatement* TStatementRegistry::Find(TStatementText sql) const {
  const auto found = mStatements.find(sql.Text());
  return found == mStatements.end() ? nullptr : found->second.statement.Get();
}

std::vector<TNamedStatement> TStatementRegistry::List() const {
  std::vector<TNamedStatement> statements;
  statements.reserve(mStatements.size());
  for (const auto& [sql, entry] : mStatements)
    statements.push_back(entry.named);
  return statements;
}

void TStatementRegistry::Clear() {
  mStatements.clear();
}

// Shared by registered and one-off statements. A failure closes the whole control, so after the
// exception its connection is null; RollbackOpenTransaction and Recreate both check for that.
TDbStatement* TStatementRegistry::PrepareOrThrow(const char* utf8Text) {
  IDatabase& database = mOwner.RequireDatabase();
  if (TDbStatement* const statement = database.Prepare(utf8Text)) {
    return statement;
  }
  // The message is copied before the owner is closed, because Close drops the connection that
  // supplied it.
  const std::string error = database.GetLastErrorMessage();
  TLogBase::LogF(ALogBase::SCurrentLog(), "Registry", "Failed: %s", error.c_str());
  mOwner.Close();
  throw TException(TDatabaseControlTexts::sErrorDatabaseError,
                   TString("Prepare Statement: ") + TString::FromUtf8(error.c_str()));
}

TDbStatement* TStatementRegistry::Prepare(const TString& text) {
  // The temporary UTF-8 string lives until the end of this full expression, so the pointer stays
  // valid for the whole call.
  return PrepareOrThrow(text.ToUtf8StdString().c_str());
}

// --- Construction, components, connection -------------------------------------------------------

TDatabaseControl::TDatabaseControl(bool createFlag) : mCreateFlag(createFlag), mRegistry(*this) {}

TDatabaseControl::~TDatabaseControl() = default;

void TDatabaseControl::NotifyWeakReferences() {
  if (mIsOpen) {
    Close();
  }
  TForgetable::NotifyWeakReferences();
}

// Returning false makes UpgradeSteps throw, and OpenExisting then sets the old file aside and
// builds a new one. A subclass that wants to keep data across versions must override this or pass
// its own callback.
bool TDatabaseControl::Upgrade(int32_t, int32_t) {
  return false;
}

std::vector<IDatabaseComponent*>&
TDatabaseControl::AddDatabaseComponent(IDatabaseComponent* component) {
  mComponents.push_back(component);
  return mComponents;
}

IDatabase& TDatabaseControl::RequireDatabase() const {
  if (!mDatabase) {
    ThrowDatabaseError("Database not open");
  }
  return *mDatabase;
}

// The setting is remembered even without a connection; Connect applies it to the next one.
void TDatabaseControl::SetTraceSql(bool trace) {
  mTraceSql = trace;
  if (mDatabase) {
    mDatabase->SetTraceSql(trace);
  }
}

// May be called repeatedly: once the connection is gone, a further call only clears the flag.
// Error paths depend on this, since a failed prepare closes the control and Recreate's handler
// then disconnects again.
void TDatabaseControl::Close() {
  if (mDatabase) {
    mDatabase->Close();
    mDatabase = nullptr;
  }
  mIsOpen = false;
}

void TDatabaseControl::Execute(const char* sql) {
  RequireDatabase().Execute(sql);
}

void TDatabaseControl::Execute(const TString& sql) {
  RequireDatabase().Execute(sql);
}

void TDatabaseControl::Analyze() {
  Execute("ANALYZE");
}

void TDatabaseControl::RegisterStatement(const TNamedStatement& statement, bool replace) {
  mRegistry.Register(statement, replace);
}

TDbStatement* TDatabaseControl::PrepareStatement(const TString& sql) {
  return mRegistry.Prepare(sql);
}

TDbStatement* TDatabaseControl::PrepareStatement(const char* sql) {
  return mRegistry.PrepareOrThrow(sql);
}

// --- The open sequence -----------------------------------------------------------------------

void TDatabaseControl::Open(const TFileDesc& path, const TDbUpgradeCallback& upgrade) {
  // The open flag is set only after RunOpen has returned, so an exception from any step, the final
  // commit included, skips it.
  RunOpen(path, upgrade, nullptr);
  mIsOpen = true;
}

void TDatabaseControl::OpenFromSchema(const TFileDesc& path, const NDbSchema::TSchema& schema) {
  RunOpen(path, TDbUpgradeCallback{this, &CallUpgradeHook}, &schema);
  mIsOpen = true;
}

void TDatabaseControl::Open(const TFileDesc& path) {
  Open(path, TDbUpgradeCallback{this, &CallUpgradeHook});
}

// An empty path has no valid folder, so RunOpen treats the database as not existing and creates
// it. The empty callback is therefore not consulted.
void TDatabaseControl::OpenInMemory() {
  Open(TFileDesc(), TDbUpgradeCallback{});
}

void TDatabaseControl::RunOpen(const TFileDesc& path, const TDbUpgradeCallback& upgrade,
                               const NDbSchema::TSchema* schema) {
  mRecreated = false;
  mStoredFileUnusable = false;
  bool exists = path.Folder().IsValid() && path.Exists();
  if (!mCreateFlag && !exists) {
    ThrowText("No Database file found");
  }
  Connect(path);
  // May turn `exists` to false when a damaged file was set aside, which sends the code below to
  // the creation branch instead of the version check.
  OpenConnection(exists);
  try {
    // One exclusive transaction covers extensions, version check, upgrade or creation and the
    // completion hook, so a failure in any of them rolls the stored file back. When Recreate
    // replaces the file, it ends this transaction and starts another on the new database.
    mDatabase->BeginTransaction(true);
    RegisterExtensions();
    if (exists) {
      OpenExisting(upgrade);
    } else if (schema != nullptr) {
      CreateFromSchema(*schema);
    } else {
      CreateNew();
    }
    // Runs before the commit: an exception from the hook undoes the open, and what the hook writes
    // is committed with the rest.
    OnOpenCompleted();
    // Ends the transaction begun above or the one Recreate began. Going through the control's own
    // Commit also settles the counter states saved by hooks that took ids.
    Commit();
  } catch (const IDatabase::TDatabaseException& exception) {
    RollbackOpenTransaction();
    RethrowNamingTheFile(exception);
  } catch (...) {
    RollbackOpenTransaction();
    throw;
  }
}

void TDatabaseControl::RethrowNamingTheFile(const IDatabase::TDatabaseException& exception) {
  // A file the open could not reach, read or write is named with the system's reason, as the
  // connection's own open names it; its code stays, so callers still tell it from damage.
  if (!exception.IsAccessFailure() || !mDatabase->GetFilePath().Folder().IsValid()) {
    throw;
  }
  throw IDatabase::TDatabaseException(TDatabaseTexts::sErrorCantCreateIndex,
                                      exception.GetDatabaseCode(),
                                      mDatabase->DescribeFailure(exception.GetMessage()));
}

void TDatabaseControl::RollbackOpenTransaction() {
  // A failed prepare or a failed recreation has already dropped the connection, which leaves
  // nothing to roll back.
  if (!mDatabase || !mDatabase->IsInTransaction()) {
    return;
  }
  try {
    // A failing rollback is logged and not thrown, so the caller still receives the error that
    // made the open fail.
    Rollback();
  } catch (const TException& exception) {
    exception.LogFiltered(TString("DatabaseException"));
  }
}

// Makes and configures a connection without opening it; OpenConnection or Recreate does that
// afterwards. The path is kept because a failed prepare can drop the connection in the middle of
// an open.
void TDatabaseControl::Connect(const TFileDesc& path) {
  mConnectionPath = path;
  mDatabase = SNewDatabase();
  const bool isFile = path.Folder().IsValid();
  if (isFile) {
    mDatabase->SetFilePath(path);
    mDatabase->SetSynchronousMode(IDatabase::KSynchronousFull);
  } else {
    mDatabase->SetInMemory();
  }
  // Despite its name, this hook runs before the connection's Open, when the path or memory mode is
  // set but no database has been opened yet.
  OnOpened();
  mDatabase->SetTraceSql(mTraceSql);
  // The default of 3600000 ms lets a locked database wait up to one hour before it is reported
  // busy.
  mDatabase->SetBusyTimeout(mBusyTimeoutMs);
  if (isFile) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Open file: '%s'",
                   path.GetFullPath().ToUtf8StdString().c_str());
  } else {
    Log("Database", "Open memory based");
  }
}

void TDatabaseControl::OpenConnection(bool& exists) {
  // A connection that met damage left the marker beside the file: the file is not read again.
  const bool marked = IsDatabaseFolderMarkedCorrupt(mDatabase->GetFilePath().GetDirectory());
  // Without the create flag nothing may be replaced: a marked folder is reported as corruption,
  // and any error from Open goes straight to the caller.
  if (!mCreateFlag) {
    if (marked) {
      throw IDatabase::TDatabaseException(KDatabaseCorrupt,
                                          TDatabaseTexts::sErrorCorruptedDatabaseInfo.GetText());
    }
    mDatabase->Open();
    return;
  }
  // There is no stored file to protect or replace, so a failure here is final.
  if (!marked && !exists) {
    mDatabase->Open();
    return;
  }
  if (!marked) {
    try {
      mDatabase->Open();
      return;
    } catch (const TException& exception) {
      // The connection is closed before the cause is judged, because the recovery below renames
      // its files and opens it again.
      mDatabase->Close();
      // Only damage is a reason to replace the file: one that cannot be opened, read or locked
      // (permissions, an input/output error, busy, not a regular file) may well be sound and is
      // left where it is, with the open failing for the reason the connection gave.
      if (!IsDamageReport(exception, *mDatabase)) {
        throw;
      }
    }
  }
  // The stored file is marked damaged or is not a database: it is kept aside, never deleted, and
  // the caller learns that the data it held is not in the new database.
  SetStoredFilesAside();
  // The old files must be out of the way first, so that this creates a fresh database at the same
  // path.
  mDatabase->Open();
  mStoredFileUnusable = true;
  mRecreated = true;
  // Tells RunOpen to fill the empty file instead of checking its version stamp.
  exists = false;
}

void TDatabaseControl::SetStoredFilesAside() {
  const TFileDesc path = mDatabase->GetFilePath();
  const TDirectory folder = path.GetDirectory();
  // A memory database has no folder and so nothing to rename.
  if (!folder.IsValid()) {
    return;
  }
  // The marker is removed whether or not a file was renamed. Left in place, it would make the next
  // open set the new database aside as well.
  const TString aside = SetDatabaseFileSetAside(folder, path.GetName());
  // The marker asks for the database to be rebuilt: the one it was written for is now aside.
  DeleteCorruptedDatabaseIndicator(folder);
  if (aside.IsEmpty()) {
    return;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Kept the replaced database as '%s'",
                 TFileDesc(folder, aside).GetFullPath().ToUtf8StdString().c_str());
}

void TDatabaseControl::OpenExisting(const TDbUpgradeCallback& upgrade) {
  int32_t storedVersion = 0;
  int32_t storedPlatform = 0;
  const TDbVersionCheckResult result =
      CheckVersion(GetVersionRange(), GetPlatformId(), &storedVersion, &storedPlatform);
  // Only an exact `Same` is accepted here, because both an upgrade and a recreation would change
  // the file. An older stamp is therefore refused too.
  if (!mCreateFlag) {
    if (result != TDbVersionCheckResult::Same) {
      ThrowText("Database is not usable");
    }
    SameVersionSteps();
    return;
  }
  // Recreation is the default; only steps that run to their end clear it. Any failure other than
  // an access failure, such as a refused upgrade or a statement that does not prepare, therefore
  // leads to a new database.
  bool recreate = true;
  switch (result) {
  case TDbVersionCheckResult::Same:
  case TDbVersionCheckResult::Older:
    if (result == TDbVersionCheckResult::Older) {
      TLogBase::LogF(ALogBase::SCurrentLog(), "Database",
                     "Database is at version %d, upgrade to %d", storedVersion, GetSchemaVersion());
    }
    try {
      if (result == TDbVersionCheckResult::Same) {
        SameVersionSteps();
      } else {
        UpgradeSteps(storedVersion, upgrade);
      }
      recreate = false;
    } catch (const TException& exception) {
      // A file that could not be read or written as the steps needed is no reason to make it
      // anew: the open fails and the file stays as it is.
      if (IsAccessFailure(exception)) {
        throw;
      }
    }
    break;
  case TDbVersionCheckResult::Newer:
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database",
                   "Database is at version %d.  Need to recreate", storedVersion);
    break;
  case TDbVersionCheckResult::OtherPlatform:
    Log("Database", "Database is from a different platform.  Need to recreate");
    break;
  case TDbVersionCheckResult::NoValidStamp:
    Log("Database", "Database is at a unknown version.  Need to recreate");
    break;
  }
  if (recreate) {
    Recreate();
  }
}

// The three counter statements come first because ReserveBlock finds two of them in the registry
// and refuses to hand out ids without them. The subclass follows, then the components in the order
// they were added.
void TDatabaseControl::RegisterAllStatements() {
  RegisterStatement({"KCreateCounterStmt", KCreateCounterSql});
  RegisterStatement({"KNextCounterValueQuery", KNextCounterValueSql});
  RegisterStatement({"KUpdateCounterStmt", KUpdateCounterSql});
  RegisterStatements();
  for (IDatabaseComponent* component : mComponents) {
    component->RegisterStatements();
  }
}

void TDatabaseControl::ResetAllCounters() {
  // Resetting writes to the counter rows, which an open without the create flag must not do.
  if (!mCreateFlag) {
    return;
  }
  ResetCounters();
  for (IDatabaseComponent* component : mComponents) {
    component->ResetCounters();
  }
}

// With the create flag the hooks may add what is missing; without it they are asked only to load.
// Each component follows the control's own hook.
void TDatabaseControl::RunStateHooks() {
  if (mCreateFlag) {
    LoadAndCompleteState();
    for (IDatabaseComponent* component : mComponents) {
      component->LoadAndCompleteState();
    }
    return;
  }
  LoadState();
  for (IDatabaseComponent* component : mComponents) {
    component->LoadState();
  }
}

// The order matters. SQLite cannot prepare a statement that names a missing table, so temporary
// objects come before registration. The state hooks come last, so that ids they take are reserved
// from counter rows already reset from the data.
void TDatabaseControl::SameVersionSteps() {
  CreateTempObjects();
  RegisterAllStatements();
  ResetAllCounters();
  RunStateHooks();
}

void TDatabaseControl::UpgradeSteps(int32_t fromVersion, const TDbUpgradeCallback& upgrade) {
  const int32_t toVersion = GetSchemaVersion();
  // The callback must bring both the schema and the version stamp up to date: no step here calls
  // SetVersion, and an unchanged stamp would be read as `Older` again at the next open. The
  // exception for false is caught in OpenExisting and leads to recreation.
  if (!upgrade(fromVersion, toVersion)) {
    throw TException(TDatabaseControlTexts::sErrorDatabaseCorrupt);
  }
  CreateTempObjects();
  RegisterAllStatements();
  ResetAllCounters();
  RunStateHooks();
  // Renews the statistics SQLite's query planner uses, now that the upgrade and the state hooks
  // may have changed the data.
  Analyze();
}

// Builds an empty database inside the caller's transaction. The counter table and the schema come
// before the statements that name them. The counter rows come before PopulateNewDatabase, so that
// first rows can already take ids through NextCounterValue, which needs both the registered
// statements and the row.
void TDatabaseControl::CreateNew() {
  // The page size only takes effect before the first table exists.
  Execute(KPageSizeSql);
  CreateVersionTable(GetSchemaVersion());
  Execute(KCreateCounterTableSql);
  CreateSchema();
  CreateTempObjects();
  Analyze();
  RegisterAllStatements();
  CreateCounters();
  for (IDatabaseComponent* component : mComponents) {
    component->CreateCounters();
  }
  PopulateNewDatabase();
  for (IDatabaseComponent* component : mComponents) {
    component->PopulateNewDatabase();
  }
}

// Tables come first because an index needs its table to exist. Entries without SQL text are
// skipped.
void TDatabaseControl::CreateFromSchema(const NDbSchema::TSchema& schema) {
  for (const NDbSchema::TTable& table : schema.tables) {
    if (!table.sql.IsEmpty()) {
      Execute(table.sql);
    }
  }
  for (const NDbSchema::TIndex& index : schema.indices) {
    if (!index.sql.IsEmpty()) {
      Execute(index.sql);
    }
  }
}

// Closes the connection but keeps the object, so that Recreate can reopen it at the same path.
// Everything derived from the old database goes too: its prepared statements, the blocks of
// reserved ids and the components' caches would otherwise be used against the new one.
void TDatabaseControl::DropConnection() {
  if (mDatabase) {
    if (mDatabase->IsInTransaction()) {
      try {
        // Ends the transaction RunOpen began. It calls the connection directly, since the counter
        // states are discarded below anyway, and a failure is ignored because the file is about to
        // be replaced.
        mDatabase->Commit();
      } catch (const TException&) {
      }
    }
    mDatabase->Close();
  }
  mIsOpen = false;
  mRegistry.Clear();
  mPendingCounterStates.clear();
  mCounters.clear();
  for (IDatabaseComponent* component : mComponents) {
    component->ClearCachedState();
  }
}

// Replaces the stored database and leaves a transaction open, which RunOpen commits after the
// completion hook.
void TDatabaseControl::Recreate() {
  try {
    DropConnection();
    // A statement that failed to prepare closed the control and dropped its connection: a new
    // one is made for the same path.
    if (!mDatabase) {
      Connect(mConnectionPath);
    }
    IDatabase& database = *mDatabase;
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Reopen file: '%s'",
                   PathStringOrInvalid(database.GetFilePath()).ToUtf8StdString().c_str());
    SetStoredFilesAside();
    // Set once the old files are aside, so WasRecreated is already true if building the new
    // database then fails.
    mRecreated = true;
    database.Open();
    // The reopened connection starts without the extensions registered earlier in RunOpen, so they
    // are registered again.
    RegisterExtensions();
    database.BeginTransaction(true);
    CreateNew();
  } catch (const TException&) {
    // Dropping the connection here means RunOpen's handler finds no transaction to roll back.
    Disconnect();
    throw;
  }
}

// --- Version stamp -------------------------------------------------------------------------------

void TDatabaseControl::CreateVersionTable(int32_t version) {
  // A valid version table is left alone along with the version it holds; changing that is the task
  // of SetVersion.
  if (!mDatabase || HasVersionTable()) {
    return;
  }
  IDatabase& database = *mDatabase;
  try {
    database.Execute(KCreateVersionTableSql);
  } catch (const TException&) {
    CommitAndClose();
    throw;
  }
  TDbStatement* const insert = database.Prepare(KInsertVersionSql);
  if (insert == nullptr) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Index", "Failed [0x000f]: %s",
                   database.GetLastErrorMessage());
    CommitAndClose();
    throw TException(TDatabaseControlTexts::sErrorDatabaseCorrupt);
  }
  const TFinalizingDbStatement statement(insert);
  statement->BindInt(":version", version).BindInt(":platform", GetPlatformId());
  statement->Execute();
}

void TDatabaseControl::CommitAndClose() {
  try {
    mDatabase->Commit();
  } catch (const TException&) {
  }
  Close();
}

// Checks the shape as well as the name: there must be one such table with exactly two columns,
// both declared INT. A `version` table of another design, for example with an INTEGER column,
// counts as no valid stamp, and OpenExisting then recreates the database.
bool TDatabaseControl::HasVersionTable() {
  IDatabase& database = RequireDatabase();
  {
    const TFinalizingDbStatement query(database, KHasVersionTableSql);
    int32_t count = 0;
    if (!query->Step()) {
      return false;
    }
    query->RequireColumns(1);
    if (query->GetInt(0, count) != 1) {
      return false;
    }
  }
  const TFinalizingDbStatement columns(database, "PRAGMA table_info(version)");
  int32_t rows = 0;
  while (columns->Step()) {
    // SQLite's table_info gives one row per column of the table, with six fields; the field at
    // index 2 is the declared type.
    columns->RequireColumns(6);
    TString type;
    columns->GetText(2, type);
    if (type != "INT") {
      columns->Reset();
      return false;
    }
    ++rows;
  }
  return rows == 2;
}

TDbVersionCheckResult TDatabaseControl::CheckVersion(TVersionRange range, int32_t platform,
                                                     int32_t* storedVersion,
                                                     int32_t* storedPlatform) {
  *storedVersion = 0;
  *storedPlatform = 0;
  // Without a connection there is nothing to compare, and the answer is `Same` with both outputs
  // at 0.
  if (!mDatabase) {
    return TDbVersionCheckResult::Same;
  }
  if (!HasVersionTable()) {
    return TDbVersionCheckResult::NoValidStamp;
  }
  {
    const TFinalizingDbStatement query(*mDatabase, KSelectVersionSql);
    if (!query->Step()) {
      return TDbVersionCheckResult::NoValidStamp;
    }
    query->RequireColumns(2);
    query->GetInt(0, *storedVersion);
    query->GetInt(1, *storedPlatform);
    query->Reset();
  }
  // With a range of {3, 5}, a stored 2 is `Older`, 3 to 5 go on to the platform check and 6 is
  // `Newer`. An older or newer stamp is reported as such even if its platform differs too.
  if (*storedVersion < range.minVersion) {
    return TDbVersionCheckResult::Older;
  }
  if (*storedVersion > range.maxVersion) {
    return TDbVersionCheckResult::Newer;
  }
  // A platform argument of 0 switches this check off.
  if (platform != 0 && platform != *storedPlatform) {
    return TDbVersionCheckResult::OtherPlatform;
  }
  return TDbVersionCheckResult::Same;
}

void TDatabaseControl::SetVersion(int32_t version) {
  const TFinalizingDbStatement update(RequireDatabase(), KUpdateVersionSql);
  update->BindInt(":version", version);
  update->Execute();
}

// --- Transactions
// ---------------------------------------------------------------------------------

int32_t TDatabaseControl::BeginTransaction(bool exclusive) {
  return RequireDatabase().BeginTransaction(exclusive);
}

// Keeps the counters in memory in step with their rows: saved states are dropped when the commit
// took effect and restored when it threw or ended in a rollback.
void TDatabaseControl::Commit() {
  IDatabase& database = RequireDatabase();
  int32_t result = 0;
  try {
    result = database.Commit();
  } catch (const TException&) {
    RestoreCounterStates();
    throw;
  }
  // Only an inner level was committed. The saved states must stay, since the outer transaction can
  // still roll back the reserved blocks.
  if (database.IsInTransaction()) {
    return;
  }
  if (result == IDatabase::KTransactionDone) {
    DropCounterStates();
  } else if (result == IDatabase::KTransactionRolledBack) {
    RestoreCounterStates();
  }
}

void TDatabaseControl::Rollback() {
  // States go back only when the connection reports the rollback as done; otherwise they are kept
  // for the call that ends the transaction.
  if (RequireDatabase().Rollback() == IDatabase::KTransactionDone) {
    RestoreCounterStates();
  }
}

TDbTransactionScope::TDbTransactionScope(TDatabaseControl* control) : mControl(control) {
  control->BeginTransaction(true);
  mActive = true;
}

TDbTransactionScope::~TDbTransactionScope() {
  if (!mActive) {
    return;
  }
  // A destructor that lets an exception out ends the program, so a failed rollback is swallowed.
  try {
    mControl->Rollback();
  } catch (const TException&) {
  }
}

void TDbTransactionScope::Commit() {
  if (!mActive) {
    throw IDatabase::TDatabaseException(KDatabaseMisuse,
                                        TString("the transaction was committed already"));
  }
  // Cleared before the commit, so that the destructor does not attempt a rollback if the commit
  // throws.
  mActive = false;
  mControl->Commit();
}

// --- Counters
// ---------------------------------------------------------------------------------------

int32_t TDatabaseCounter::Next() {
  // Must come before any change, so that a rollback returns to the state the counter had before
  // the transaction used it.
  mOwner->SaveCounterState(*this);
  // A fresh counter has 0 and 0, so its first call reserves. With a row value of 1 the block
  // covers ids 1 to 100: mNext is 1, mLimit is 101 and the row becomes 101. Call 101 reserves the
  // next block.
  if (mNext >= mLimit) {
    const int32_t first = mOwner->ReserveBlock(mName, TDatabaseControl::KCounterBlockSize);
    mNext = first;
    mLimit = first + TDatabaseControl::KCounterBlockSize;
  }
  return mNext++;
}

void TDatabaseCounter::GetState(TDatabaseCounterState& state) const {
  state.name = mName;
  state.next = mNext;
  state.limit = mLimit;
}

void TDatabaseCounter::SetState(const TDatabaseCounterState& state) {
  mNext = state.next;
  mLimit = state.limit;
}

void TDatabaseControl::CreateCounterTable() {
  Execute(KCreateCounterTableSql);
}

void TDatabaseControl::CreateCounter(const TString& name, int32_t startValue) {
  {
    // Prepared afresh instead of looked up, so this also works before the statements are
    // registered. An existing row is left as it is, whatever its value.
    const TFinalizingDbStatement query(mRegistry.PrepareOrThrow(KNextCounterValueSql.text));
    query->BindText(":name", name);
    if (query->Step()) {
      query->RequireColumns(1);
      query->Reset();
      return;
    }
  }
  const TFinalizingDbStatement insert(mRegistry.PrepareOrThrow(KCreateCounterSql.text));
  insert->BindText(":name", name).BindInt(":value", startValue);
  insert->Execute();
}

int32_t TDatabaseControl::NextCounterValue(const TString& name) {
  // The in-memory counter is made on first use. Its row must already exist, or ReserveBlock
  // throws.
  TPtr<TDatabaseCounter>& counter = mCounters[name];
  if (!counter) {
    counter = new TDatabaseCounter(this, name);
  }
  return counter->Next();
}

int32_t TDatabaseControl::ReserveBlock(const TString& name, int32_t count) {
  TDbStatement* const query = mRegistry.Find(KNextCounterValueSql);
  TDbStatement* const update = mRegistry.Find(KUpdateCounterSql);
  if (query == nullptr || update == nullptr) {
    ThrowDatabaseError("Database not open");
  }
  int32_t first = 0;
  {
    // The inner block lets go of the query before the row it read is updated.
    TScopedDbStatement holder(query);
    query->BindText(":name", name);
    if (!query->Step()) {
      ThrowDatabaseError("Database corrupt: no such counter");
    }
    query->RequireColumns(1);
    query->GetInt(0, first);
  }
  // Written as a subtraction because `first + count` could overflow. For a count of 100 the
  // largest accepted value is 2147483547, whose block ends exactly at 2147483647.
  if (first > std::numeric_limits<int32_t>::max() - count) {
    ThrowDatabaseError("Database corrupt: counter out of range");
  }
  TScopedDbStatement holder(update);
  update->BindText(":name", name).BindInt(":value", first + count);
  update->Execute();
  return first;
}

void TDatabaseControl::ResetCounterFromTable(const TString& name, const char* table,
                                             const char* column) {
  // Table and column names cannot be bound as parameters, so they are pasted into the SQL and must
  // be plain identifiers from the code. A largest value of 41 sets the row to 42, and an empty
  // table sets it to 1. A block already held in memory is not affected.
  const std::string sql = std::string("UPDATE counter SET value = (  SELECT ifnull(max(") + column +
                          "), 0) + 1     FROM " + table + ")  WHERE name = :name";
  const TFinalizingDbStatement update(mRegistry.PrepareOrThrow(sql.c_str()));
  update->BindText(":name", name);
  update->Execute();
}

void TDatabaseControl::SaveCounterState(const TDatabaseCounter& counter) {
  // Outside a transaction the row update stands by itself, so there is nothing to return to.
  if (!mDatabase || !mDatabase->IsInTransaction()) {
    return;
  }
  TDatabaseCounterState state;
  counter.GetState(state);
  // try_emplace keeps the first state saved in the transaction; later calls for the same counter
  // change nothing.
  mPendingCounterStates.try_emplace(state.name, state);
}

// Needed because a rollback also undoes the row update. If the row falls back from 101 to 1 while
// the counter still holds 2 to 100, a later reservation would hand out the same ids again.
void TDatabaseControl::RestoreCounterStates() {
  for (const auto& [name, state] : mPendingCounterStates) {
    const auto found = mCounters.find(name);
    if (found != mCounters.end()) {
      found->second->SetState(state);
    }
  }
  mPendingCounterStates.clear();
}

// --- Options
// ---------------------------------------------------------------------------------------

bool ShouldLogDatabaseSql(const TString& databaseName) {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const TOptionLookup option = TOptionRegistry::SGetOption("_LogFileDatabaseSQL");
    if (!option.found) {
      return std::nullopt;
    }
    return std::string(option.GetValueText());
  }();
  if (!value) {
    return false;
  }
  if (databaseName.IsEmpty() || value->empty()) {
    return true;
  }
  const std::string name = databaseName.ToUtf8StdString();
  size_t start = 0;
  // Compares whole comma-separated pieces: "notes,cache" is tried as "notes" from 0 and then
  // "cache" from 6. Case and spaces count, so "notes, cache" does not match "cache".
  for (;;) {
    const size_t comma = value->find(',', start);
    if (value->compare(start, comma == std::string::npos ? std::string::npos : comma - start,
                       name) == 0) {
      return true;
    }
    if (comma == std::string::npos) {
      return false;
    }
    start = comma + 1;
  }
}

} // namespace kestrix
