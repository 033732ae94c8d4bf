// TDatabase: the SQLite connection, its transactions, tracing, registrations, backup and the
// corruption mark.
#include "database/sqlitedatabase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/debugkeys.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "core/systeminfo.h"
#include "core/trace.h"
#include "database/databaseerror.h"
#include "database/keyorder.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "services/diagnostics.h"
#include "services/usageevents.h"

namespace kestrix {

namespace {

constexpr int32_t KMaxTracedLength = 1500;
constexpr int32_t KBackupWaitMs = 250;
constexpr int32_t KDefaultBackupLimitMs = 10000;
constexpr int KAutoCheckpointPages = 1000;

std::atomic<int32_t> gInstanceCounter{0};

void DefaultSleep(int32_t milliseconds) {
  Sleep(milliseconds);
}

std::atomic<TDatabase::TSleepFunction> gSleep{&DefaultSleep};

// The index of a debug key, looked up once per key by the caller's static.
bool IsKeyOn(int32_t index) {
  return TDebugKeyRegistry::SInstance().IsOn(index);
}

// The text cut to 1500 units with " (...)" after the cut.
TString CutTracedText(const TString& text) {
  if (text.Length() <= KMaxTracedLength) {
    return text;
  }
  return text.Substring(0, KMaxTracedLength) + " (...)";
}

bool IsOptionSet(const char* name) {
  return TOptionRegistry::SGetOption(name).found;
}

void LogDatabase(const char* message) {
  ALogBase::SCurrentLog().Log("Database", message);
}

int CompareCollation(void* context, int leftBytes, const void* left, int rightBytes,
                     const void* right) {
  const auto compare = reinterpret_cast<int (*)(const TString&, const TString&)>(context);
  return compare(TString::FromUtf8N(static_cast<const char*>(left), leftBytes),
                 TString::FromUtf8N(static_cast<const char*>(right), rightBytes));
}

TString ValueText(sqlite3_value* value) {
  const unsigned char* const text = sqlite3_value_text(value);
  if (text == nullptr) {
    return TString();
  }
  return TString::FromUtf8N(reinterpret_cast<const char*>(text), sqlite3_value_bytes(value));
}

void CallFunction1(sqlite3_context* context, int, sqlite3_value** arguments) {
  auto* const function = static_cast<TDbFunction1*>(sqlite3_user_data(context));
  const bool result = (*function)(sqlite3_value_int(arguments[0]));
  sqlite3_result_int(context, result ? 1 : 0);
}

void CallFunction3(sqlite3_context* context, int, sqlite3_value** arguments) {
  auto* const function = static_cast<TDbFunction3*>(sqlite3_user_data(context));
  const bool result =
      (*function)(ValueText(arguments[0]), ValueText(arguments[1]), ValueText(arguments[2]));
  sqlite3_result_int(context, result ? 1 : 0);
}

// One step of the value digest: the word mixed into the running hash.
inline uint64_t MixDigest(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
  return hash ^ (hash >> 29);
}

// A digest of the arguments, one value after the other: each value's kind, then its eight bytes
// (integers and reals) or its length and its bytes eight at a time (texts as UTF-8, blobs);
// folded to 31 bits, so that a sum of digests over 2^32 rows stays within 64 bits.
void DigestValues(sqlite3_context* context, int count, sqlite3_value** arguments) {
  uint64_t hash = 0;
  for (int i = 0; i < count; ++i) {
    sqlite3_value* const value = arguments[i];
    const int kind = sqlite3_value_type(value);
    if (kind == SQLITE_INTEGER) {
      hash = MixDigest(MixDigest(hash, SQLITE_INTEGER),
                       static_cast<uint64_t>(sqlite3_value_int64(value)));
    } else if (kind == SQLITE_FLOAT) {
      const double number = sqlite3_value_double(value);
      uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      hash = MixDigest(MixDigest(hash, SQLITE_FLOAT), bits);
    } else if (kind == SQLITE_NULL) {
      hash = MixDigest(hash, SQLITE_NULL);
    } else {
      const auto* const bytes = static_cast<const uint8_t*>(
          kind == SQLITE_TEXT ? sqlite3_value_text(value) : sqlite3_value_blob(value));
      const auto size = static_cast<size_t>(sqlite3_value_bytes(value));
      hash = MixDigest(hash, static_cast<uint64_t>(kind) << 32 | size);
      for (size_t at = 0; at < size; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, std::min<size_t>(8, size - at));
        hash = MixDigest(hash, word);
      }
    }
  }
  sqlite3_result_int64(context, static_cast<sqlite3_int64>((hash ^ (hash >> 31)) & 0x7FFFFFFF));
}

// SQLite has one trace registration per connection: statements (their SQL with the bound values
// filled in) go to the SQL trace, finished statements with their run time to the profile.
int TraceEvent(unsigned event, void* context, void* subject, void* detail) {
  auto* const statement = static_cast<sqlite3_stmt*>(subject);
  if (event == SQLITE_TRACE_STMT) {
    char* const expanded = sqlite3_expanded_sql(statement);
    TDatabase::STraceSQL(context,
                         expanded != nullptr ? expanded : static_cast<const char*>(detail));
    sqlite3_free(expanded);
    return 0;
  }
  if (event == SQLITE_TRACE_PROFILE) {
    const char* const sql = sqlite3_sql(statement);
    TDatabase::SProfileSQL(context, sql != nullptr ? sql : "",
                           *static_cast<const sqlite3_int64*>(detail));
  }
  return 0;
}

[[noreturn]] void ThrowBackupFailure(const TString& text) {
  throw TException(TDatabaseTexts::sErrorDatabaseError, text);
}

} // namespace

// --- TPerfTraceScope and TDbBackup
// ----------------------------------------------------------------

namespace {

int32_t PerfKey() {
  static const int32_t key = TDebugKeyRegistry::SInstance().FindOrAdd("Trace::Perf", true);
  return key;
}

} // namespace

TPerfTraceScope::TPerfTraceScope(const char* category, const char* name)
    : mCategory(category), mName(name) {
  if (IsKeyOn(PerfKey())) {
    TracePerfEvent(mCategory, mName, 'B');
  }
}

TPerfTraceScope::~TPerfTraceScope() {
  if (IsKeyOn(PerfKey())) {
    TracePerfEvent(mCategory, mName, 'E');
  }
}

TDbBackup::TDbBackup(sqlite3* destination, sqlite3* source, ISqliteApi* api)
    : mHandle(api->backup_init(destination, "main", source, "main")), mApi(api) {}

TDbBackup::~TDbBackup() {
  if (mHandle != nullptr) {
    mApi->backup_finish(mHandle);
  }
}

int TDbBackup::Step(int pages) {
  return mApi->backup_step(mHandle, pages);
}

// --- TDatabase
// ------------------------------------------------------------------------------------

TPtr<IDatabase> SNewDatabase() {
  return TPtr<IDatabase>(new TDatabase(new TSqliteApi));
}

TDatabase::TDatabase(ISqliteApi* api)
    : mInstanceName(TString("SQL[").AppendInt(gInstanceCounter.fetch_add(1) + 1).AppendAscii("]")),
      mApi(api) {}

TDatabase::~TDatabase() {
  if (mHandle == nullptr) {
    return;
  }
  FinalizeStatements();
  mApi->close(mHandle);
  mHandle = nullptr;
}

TDatabase::TSleepFunction TDatabase::SSetSleepFunction(TSleepFunction sleep) {
  return gSleep.exchange(sleep);
}

void TDatabase::SetSynchronousMode(int32_t mode) {
  const bool changed = mode != mSynchronousMode;
  mSynchronousMode = mode;
  if (changed && IsOpen()) {
    ApplySynchronousMode();
  }
}

void TDatabase::SetJournalMode(int32_t mode) {
  if (mode == mJournalMode) {
    return;
  }
  mJournalMode = mode;
  if (IsOpen()) {
    ApplyJournalMode();
  }
}

void TDatabase::SetAutoCheckpointSuspended(bool suspended) {
  if (mAutoCheckpoint == !suspended) {
    return;
  }
  mAutoCheckpoint = !suspended;
  if (IsOpen()) {
    ApplyAutoCheckpoint();
  }
}

void TDatabase::SetInMemory() {
  mFilePath = TFileDesc();
  mInMemory = true;
}

void TDatabase::SetFilePath(const TFileDesc& path) {
  mFilePath = path;
  mInMemory = false;
}

void TDatabase::ApplySynchronousMode() {
  const TOptionLookup option = TOptionRegistry::SGetOption("_DatabaseSyncType");
  const std::string value = option.GetString(1, "");
  TString pragma("PRAGMA synchronous = ");
  if (value == "OFF" || value == "NORMAL" || value == "FULL") {
    pragma.AppendAscii(value.c_str());
  } else {
    pragma.AppendInt(mSynchronousMode);
  }
  Execute(pragma);
}

void TDatabase::ApplyJournalMode() {
  // Changing the mode between a rollback journal and the log writes the file's header: a read-only
  // connection reads the file in whatever mode it was left.
  if (mReadOnly) {
    return;
  }
  switch (mJournalMode) {
  case KJournalPersist:
    Execute("PRAGMA journal_mode = PERSIST");
    return;
  case KJournalWal:
    Execute("PRAGMA journal_mode = WAL");
    ApplyAutoCheckpoint();
    return;
  case KJournalOff:
    Execute("PRAGMA journal_mode = OFF");
    return;
  default:
    return;
  }
}

void TDatabase::ApplyAutoCheckpoint() {
  mApi->wal_autocheckpoint(mHandle, mAutoCheckpoint ? KAutoCheckpointPages : 0);
  mLogPages = 0;
  if (!mAutoCheckpoint) {
    mApi->wal_hook(mHandle, &SLogCommitted, this);
  }
}

int TDatabase::SLogCommitted(void* context, sqlite3*, const char* schemaName, int pages) {
  if (std::strcmp(schemaName, "main") == 0) {
    static_cast<TDatabase*>(context)->mLogPages = pages;
  }
  return SQLITE_OK;
}

void TDatabase::CheckpointLongLog() {
  if (mAutoCheckpoint || mLogPages < KBatchCheckpointPages) {
    return;
  }
  mLogPages = 0;
  // The log is copied into the database file and cut back to nothing, so that a large batch
  // leaves no large file behind. Readers are never waited for: while one still reads the log, it
  // is kept, and whatever could not be copied waits for the next checkpoint. A checkpoint that
  // fails leaves the log as it was, and the commit stands.
  mApi->busy_timeout(mHandle, 0);
  mApi->exec(mHandle, "PRAGMA main.wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  mApi->busy_timeout(mHandle, mBusyTimeoutMs);
}

void TDatabase::Open() {
  if (mHandle != nullptr) {
    return;
  }
  mCorrupted = false;
  const std::string fileName = mInMemory ? std::string(":memory:") : mFilePath.ToOsPath();
  if (fileName.empty()) {
    throw TException(TDatabaseTexts::sErrorCantCreateIndex, mFilePath.GetFullPath());
  }
  if (mTraceSql) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Open database '%s' (key: %s)",
                   fileName.c_str(), mInstanceName.ToAnsiStdString().c_str());
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Using sqlite vr. %s", mApi->libversion());
  }
  if (!mInMemory) {
    RefuseIrregularFiles(fileName);
    RefuseUnwritableFiles();
  }
  OpenHandle(fileName);
  try {
    Configure();
  } catch (const TDatabaseException& exception) {
    // SQLite reads the file at its first statement: a file that is not a database fails here, and
    // so does one that cannot be read or locked, which is told apart with its reason.
    const TString reason = DescribeFailure(TString::FromUtf8(mApi->errmsg(mHandle)));
    CloseAfterFailedOpen();
    if (!exception.IsAccessFailure()) {
      throw;
    }
    throw TDatabaseException(TDatabaseTexts::sErrorCantCreateIndex, exception.GetDatabaseCode(),
                             reason);
  } catch (...) {
    CloseAfterFailedOpen();
    throw;
  }
}

void TDatabase::RefuseIrregularFiles(const std::string& fileName) const {
  // SQLite would wait on a FIFO for a writer, or fail on it with an input/output error: only
  // regular files (links to them too) are handed to it. An entry that cannot be looked at is left
  // to SQLite, which reports why. (SQLite opens by name: an entry replaced by a FIFO between this
  // look and its open is not seen.)
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = fileName + suffix;
    platform::FileStatus status;
    if (platform::GetFileStatus(path, status) != 0 || !status.exists || status.isFile) {
      continue;
    }
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database",
                   "Failed to open: '%s' is not a regular file", path.c_str());
    throw TException(TDatabaseTexts::sErrorCantCreateIndex,
                     TString("'") + TString::FromUtf8(path.c_str()) + "' is not a regular file");
  }
}

void TDatabase::RefuseUnwritableFiles() const {
  // SQLite, refused the file or a companion, would make the missing companions before it fails:
  // an open that may write and is bound to fail fails before it makes anything.
  if (mReadOnly) {
    return;
  }
  const TString refusal = DescribeDatabaseWriteRefusal(mFilePath);
  if (refusal.IsEmpty()) {
    return;
  }
  const TString reason = TString("'") + mFilePath.GetFullPath() + "': " + refusal;
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Failed to open: %s",
                 reason.ToUtf8StdString().c_str());
  throw TException(TDatabaseTexts::sErrorCantCreateIndex, reason);
}

TString TDatabase::DescribeFailure(const TString& message) {
  TString reason = TString("'") + mFilePath.GetFullPath() + "': " + message;
  // SQLite's last system error may come of a later look at another file (a companion that is
  // missing on a read-only file system answers "No such file or directory"): what the system
  // refuses this process is told first.
  if (const TString refusal = DescribeWriteRefusal(); !refusal.IsEmpty()) {
    return reason + " (" + refusal + ")";
  }
  const int systemError = mHandle != nullptr ? mApi->system_errno(mHandle) : 0;
  if (systemError != 0) {
    reason += TString(" (") + TString::FromUtf8(platform::ErrorText(systemError).c_str()) + ")";
  }
  return reason;
}

TString TDatabase::DescribeWriteRefusal() const {
  if (mInMemory || mReadOnly) {
    return TString();
  }
  if (TString refusal = DescribeDatabaseWriteRefusal(mFilePath); !refusal.IsEmpty()) {
    return refusal;
  }
  const TDirectory folder = mFilePath.GetDirectory();
  const std::string folderName = folder.IsValid() ? folder.ToOsPath() : std::string();
  const int error = folderName.empty() ? 0 : platform::FolderWriteAccessError(folderName);
  if (error == 0) {
    return TString();
  }
  return TString("the folder '") + TString::FromUtf8(folderName.c_str()) +
         "' may not be written (" + TString::FromUtf8(platform::ErrorText(error).c_str()) + ")";
}

void TDatabase::CloseAfterFailedOpen() {
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Failed to open: %s", mApi->errmsg(mHandle));
  FinalizeStatements();
  mApi->close(mHandle);
  mHandle = nullptr;
}

void TDatabase::OpenHandle(const std::string& fileName) {
  int result = SQLITE_OK;
  if (mReadOnly) {
    result = mApi->open_v2(fileName.c_str(), &mHandle, SQLITE_OPEN_READONLY, nullptr);
  } else if (mExistingOnly && !mInMemory) {
    result = mApi->open_v2(fileName.c_str(), &mHandle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  } else {
    result = mApi->open(fileName.c_str(), &mHandle);
  }
  if (result == SQLITE_OK) {
    return;
  }
  const TString message = TString::FromUtf8(mApi->errmsg(mHandle));
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Failed to open: %s",
                 message.ToUtf8StdString().c_str());
  const int32_t code = mHandle == nullptr ? SDatabaseErrorCode(result) : GetLastErrorCode();
  const TString reason = DescribeFailure(message);
  mApi->close(mHandle);
  mHandle = nullptr;
  if ((result & 0xff) == SQLITE_CORRUPT || (result & 0xff) == SQLITE_NOTADB) {
    MarkCorrupted();
    throw TDatabaseException(code, message);
  }
  throw TException(TDatabaseTexts::sErrorCantCreateIndex, reason);
}

void TDatabase::Configure() {
  if (mBusyTimeoutMs > 0) {
    mApi->busy_timeout(mHandle, mBusyTimeoutMs);
  }
  unsigned events = 0;
  if (IsOptionSet("_TraceSQL") || mTraceSql) {
    events |= SQLITE_TRACE_STMT;
  }
  if (IsOptionSet("_TraceSQLPerf") || mTraceSql) {
    events |= SQLITE_TRACE_PROFILE;
  }
  if (events != 0) {
    mApi->trace_v2(mHandle, events, &TraceEvent, this);
  }
  ApplySynchronousMode();
  ApplyJournalMode();
  if (mReadOnly) {
    mBeginExclusiveStmt = nullptr;
    mBeginStmt = nullptr;
    mCommitStmt = nullptr;
    mRollbackStmt = nullptr;
    return;
  }
  mBeginExclusiveStmt = PrepareOwn("BEGIN EXCLUSIVE");
  mBeginStmt = PrepareOwn("BEGIN");
  mCommitStmt = PrepareOwn("COMMIT");
  mRollbackStmt = PrepareOwn("ROLLBACK");
}

TDbStatement* TDatabase::PrepareOwn(const char* sql) {
  TDbStatement* const statement = Prepare(sql);
  if (statement == nullptr) {
    throw TDatabaseException(GetLastErrorCode(), TString::FromUtf8(GetLastErrorMessage()));
  }
  return statement;
}

void TDatabase::FinalizeStatements() {
  while (TDbStatement* const statement = mStatements.First()) {
    static_cast<LDbStatement*>(statement)->FinalizeHandle();
    statement->Unlink();
  }
}

void TDatabase::Close() {
  if (mHandle == nullptr) {
    return;
  }
  FinalizeStatements();
  if (mApi->close(mHandle) != SQLITE_OK) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Index", "Failed [0x000b]: %s", GetLastErrorMessage());
  }
  mHandle = nullptr;
}

void TDatabase::ThrowNotOpen() const {
  throw TDatabaseException(KDatabaseMisuse, TString("the database is not open"));
}

const char* TDatabase::GetLastErrorMessage() {
  return mHandle == nullptr ? "the database is not open" : mApi->errmsg(mHandle);
}

int32_t TDatabase::GetLastErrorCode() {
  return mHandle == nullptr ? KDatabaseMisuse : SDatabaseErrorCode(mApi->errcode(mHandle));
}

void TDatabase::Execute(const char* sql) {
  if (mCorrupted) {
    return;
  }
  if (mHandle == nullptr) {
    ThrowNotOpen();
  }
  if (mApi->exec(mHandle, sql, nullptr, nullptr, nullptr) == SQLITE_OK) {
    return;
  }
  const int result = mApi->errcode(mHandle);
  const TString message = TString::FromUtf8(GetLastErrorMessage());
  // An error that the integrity check traced to damage is reported as the corruption it is.
  const bool damaged = MarkCorruptedWhenDamaged(result) && !IsCorruptionResult(result);
  const int32_t code = damaged ? KDatabaseCorrupt : SDatabaseErrorCode(result);
  throw TDatabaseException(code, message);
}

void TDatabase::Execute(const TString& sql) {
  Execute(sql.ToUtf8StdString().c_str());
}

TDbStatement* TDatabase::Prepare(const char* sql) {
  sqlite3_stmt* handle = nullptr;
  int result = SQLITE_MISUSE;
  if (mHandle != nullptr) {
    do {
      result = mApi->prepare_v2(mHandle, sql, -1, &handle, nullptr);
    } while (result == SQLITE_BUSY);
  }
  if (result != SQLITE_OK) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Index", "Failed [0x000c]: %s", GetLastErrorMessage());
    return nullptr;
  }
  auto* const statement = new LDbStatement(this, handle, mApi.Get());
  mStatements.Prepend(statement);
  return statement;
}

TDbStatement* TDatabase::Prepare(const TString& sql) {
  return Prepare(sql.ToUtf8StdString().c_str());
}

void TDatabase::ReleaseStatement(TDbStatement* statement) {
  UConstIterator position(mStatements);
  position.SetToObject(statement);
  mStatements.RemoveAt(position);
}

int64_t TDatabase::GetLastInsertRowId() {
  return mHandle == nullptr ? 0 : mApi->last_insert_rowid(mHandle);
}

// --- Transactions
// ---------------------------------------------------------------------------------

void TDatabase::RunTransactionStatement(const TPtr<TDbStatement>& statement) {
  if (!statement) {
    throw TDatabaseException(KDatabaseReadOnly,
                             TString("the database has no transactions (read-only or closed)"));
  }
  statement->Execute();
}

int32_t TDatabase::BeginTransaction(bool exclusive) {
  if (mTransactionDepth > 0) {
    ++mTransactionDepth;
    return KTransactionNested;
  }
  static std::atomic<uint64_t> sLastTransactionNumber{0};
  mTransactionNumber = ++sLastTransactionNumber;
  mRollbackPending = false;
  if (!exclusive) {
    RunTransactionStatement(mBeginStmt);
    mTransactionDepth = 1;
    return KTransactionDone;
  }
  for (;;) {
    try {
      const TExceptionModeScope quiet(KExceptionLogNothing);
      RunTransactionStatement(mBeginExclusiveStmt);
      break;
    } catch (const TDatabaseException& exception) {
      if (exception.IsBusy()) {
        continue;
      }
      exception.LogFiltered(TString("DatabaseException"));
      throw;
    }
  }
  mTransactionDepth = 1;
  return KTransactionDone;
}

int32_t TDatabase::Commit() {
  if (mTransactionDepth <= 0) {
    throw TDatabaseException(KDatabaseMisuse, TString("commit without a transaction"));
  }
  if (mTransactionDepth != 1) {
    --mTransactionDepth;
    return KTransactionNested;
  }
  if (mRollbackPending) {
    Rollback();
    return KTransactionRolledBack;
  }
  try {
    const TExceptionModeScope logged(KExceptionLogFiltered);
    RunTransactionStatement(mCommitStmt);
  } catch (const TException&) {
    RollbackAfterFailedCommit();
    throw;
  }
  mTransactionDepth = 0;
  CheckpointLongLog();
  return KTransactionDone;
}

void TDatabase::RollbackAfterFailedCommit() {
  try {
    Rollback();
  } catch (const TException& exception) {
    exception.LogFiltered(TString("DatabaseException"));
  }
}

int32_t TDatabase::Rollback() {
  if (mTransactionDepth <= 0) {
    throw TDatabaseException(KDatabaseMisuse, TString("rollback without a transaction"));
  }
  --mTransactionDepth;
  if (mTransactionDepth != 0) {
    mRollbackPending = true;
    return KTransactionRolledBack;
  }
  RunTransactionStatement(mRollbackStmt);
  return KTransactionDone;
}

// --- Tracing
// --------------------------------------------------------------------------------------

void TDatabase::STraceSQL(void* context, const char* sql) {
  static const int32_t key = TDebugKeyRegistry::SInstance().FindOrAdd("Trace::Database", true);
  auto* const connection = static_cast<TDatabase*>(context);
  // The length limit counts the text with every "%" doubled, as the line once went through printf.
  const TString doubled = TString::FromUtf8(sql).Replace(TString("%"), TString("%%"));
  const TString text = CutTracedText(doubled).Replace(TString("%%"), TString("%"));
  if (IsKeyOn(key)) {
    DebugOutput("Database", SFormat("$1: '$2'")
                                .AddStringArgument(connection->mInstanceName)
                                .AddStringArgument(text)
                                .ToString());
  }
  if (connection->mTraceSql) {
    ALogBase::SCurrentLog().Log(connection->mInstanceName, text);
  }
}

void TDatabase::SProfileSQL(void* context, const char* sql, sqlite3_uint64 nanoseconds) {
  (void)context;
  if (!IsKeyOn(PerfKey())) {
    return;
  }
  const TString text = CutTracedText(TString::FromUtf8(sql));
  const double elapsed = static_cast<double>(nanoseconds / 1000) * 0.001;
  TracePerfEvent("Database", "TDatabase::SProfileSQL", 'I', "query", text, "elapsed_ms",
                 TString::FromDouble(elapsed));
}

// --- Registrations
// --------------------------------------------------------------------------------

void TDatabase::RegisterCollation(const TString& name,
                                  int (*compare)(const TString&, const TString&)) {
  mApi->create_collation(mHandle, name.ToUtf8StdString().c_str(), SQLITE_UTF8,
                         reinterpret_cast<void*>(compare), &CompareCollation);
}

void TDatabase::RegisterFunction(const TString& name, TDbFunction1* function) {
  sqlite3_create_function(mHandle, name.ToUtf8StdString().c_str(), 1, SQLITE_UTF8, function,
                          &CallFunction1, nullptr, nullptr);
}

void TDatabase::RegisterFunction(const TString& name, TDbFunction3* function) {
  sqlite3_create_function(mHandle, name.ToUtf8StdString().c_str(), 3, SQLITE_UTF8, function,
                          &CallFunction3, nullptr, nullptr);
}

void TDatabase::RegisterValueDigest(const TString& name) {
  sqlite3_create_function(mHandle, name.ToUtf8StdString().c_str(), -1,
                          SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &DigestValues, nullptr,
                          nullptr);
}

void TDatabase::RegisterKeyOrderCount(const TString& name) {
  kestrix::RegisterKeyOrderCount(mHandle, name.ToUtf8StdString().c_str());
}

void TDatabase::RegisterTokenizer(const TString& name, const void* module) {
  TPtr<TDbStatement> statement = PrepareOwn("SELECT fts3_tokenizer(:name, :ptr);");
  const auto address = reinterpret_cast<uintptr_t>(module);
  static_assert(sizeof(address) == 8, "the tokenizer pointer is bound as eight bytes");
  statement->BindText(":name", name);
  statement->BindBlob(":ptr", TDbBlob{&address, static_cast<int32_t>(sizeof(address))});
  statement->Execute();
  statement->Reset();
}

// --- Corruption and files
// -------------------------------------------------------------------------

void TDatabase::MarkCorrupted() {
  if (mCorrupted) {
    return;
  }
  LogDatabase("Warning: database corrupted; must be fixed on next start-up");
  ReportCorruptDatabaseUsageEvent(mFilePath.GetName());
  mCorrupted = true;
  const TDirectory folder = mFilePath.GetDirectory();
  if (!folder.IsValid() || WriteCorruptedDatabaseIndicator(folder)) {
    return;
  }
  mCorrupted = false;
  LogDatabase("Error: Failed to write corrupted database indicator file. Database will not be "
              "rebuilt on next start-up.");
}

bool TDatabase::IsUnknownFormat(int sqliteResult) {
  // SQLite tells this case by its message alone (the code is the generic error).
  return (sqliteResult & 0xff) == SQLITE_ERROR && mHandle != nullptr &&
         std::strcmp(mApi->errmsg(mHandle), "unsupported file format") == 0;
}

bool TDatabase::MarkCorruptedWhenDamaged(int sqliteResult) {
  if (!IsCorruptionResult(sqliteResult) && !IsUnknownFormat(sqliteResult) &&
      !(MayComeOfDamagedPage(sqliteResult) && !PassesIntegrityCheck())) {
    return false;
  }
  MarkCorrupted();
  return true;
}

bool TDatabase::PassesIntegrityCheck() {
  if (mHandle == nullptr) {
    return true;
  }
  // The check stops at its first finding. A check that cannot reach or read the file (another
  // connection holds it, no memory, an input/output error) shows no damage: the error that asked
  // for it is reported as it is. Any other failure of the check fails it.
  bool passes = false;
  const auto onRow = [](void* context, int columns, char** values, char**) {
    *static_cast<bool*>(context) =
        columns == 1 && values[0] != nullptr && std::strcmp(values[0], "ok") == 0;
    return 0;
  };
  const int result = mApi->exec(mHandle, "PRAGMA main.integrity_check(1)", onRow, &passes, nullptr);
  if (result != SQLITE_OK) {
    if (!IsAccessFailureCode(SDatabaseErrorCode(result))) {
      return false;
    }
    TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "The integrity check could not run: %s",
                   GetLastErrorMessage());
    return true;
  }
  if (!passes) {
    LogDatabase("Error: the integrity check found the database damaged");
  }
  return passes;
}

void TDatabase::DeleteDatabaseFiles() {
  const TDirectory folder = mFilePath.GetDirectory();
  if (!folder.IsValid()) {
    return;
  }
  DeleteCorruptedDatabaseIndicator(folder);
  DeleteDatabaseFileSet(folder, mFilePath.GetName());
}

// --- Backup
// ---------------------------------------------------------------------------------------

void TDatabase::BackupTo(const TFileDesc& target, int32_t pagesPerStep) {
  const TPerfTraceScope trace("Database", "BackupTo");
  if (mHandle == nullptr) {
    ThrowNotOpen();
  }
  // A journal or WAL left beside a deleted target would be replayed into the new copy.
  DeleteDatabaseFileSet(target.GetDirectory(), target.GetName());
  TPtr<TDatabase> copy = new TDatabase(mApi.Get());
  copy->SetFilePath(target);
  copy->Open();
  {
    TDbBackup backup(copy->mHandle, mHandle, mApi.Get());
    if (!backup.IsSet()) {
      ThrowBackupFailure(TString::FromUtf8(copy->GetLastErrorMessage()));
    }
    StepBackup(backup, pagesPerStep);
  }
  // The copy becomes a WAL database once it is complete: copying into a WAL database would
  // write every page twice (into the log, then back into the file).
  copy->SetJournalMode(KJournalWal);
}

void TDatabase::StepBackup(TDbBackup& backup, int32_t pagesPerStep) {
  const int32_t limit = mBusyTimeoutMs > 0 ? mBusyTimeoutMs : KDefaultBackupLimitMs;
  int32_t waited = 0;
  for (;;) {
    const int result = backup.Step(pagesPerStep);
    if (result == SQLITE_DONE) {
      return;
    }
    if (result == SQLITE_OK) {
      gSleep.load()(KBackupWaitMs);
      waited = 0;
      continue;
    }
    if (result != SQLITE_BUSY && result != SQLITE_LOCKED) {
      ThrowBackupFailure(TString("During backup sqlite returned error code: ").AppendInt(result));
    }
    if ((result == SQLITE_BUSY && mBusyTimeoutMs > 0) || waited >= limit) {
      ThrowBackupFailure(TString("Backup timed out."));
    }
    gSleep.load()(KBackupWaitMs);
    waited += KBackupWaitMs;
  }
}

} // namespace kestrix
