// LDbStatement and TScopedDbStatement.
#include "database/statement.h"

#include <string>

#include "core/assert.h"
#include "core/exception.h"
#include "core/log.h"
#include "database/databaseerror.h"

namespace kestrix {

// Drives one prepared SQLite statement through an ISqliteApi and turns its failures into
// exceptions. Values are bound by name, then Step or Execute goes through StepOnce, which sets
// mActive before calling SQLite; Reset does nothing unless that flag is set. The connection is
// held weakly, so it is looked up again at each use, and its corruption state is consulted before
// a step. The holders at the end tie the reset or finalizing of a statement to a scope.
LDbStatement::LDbStatement(IDatabase* connection, sqlite3_stmt* handle, ISqliteApi* api)
    : mConnection(connection), mHandle(handle), mApi(api) {}

LDbStatement::~LDbStatement() {
  if (mHandle != nullptr) {
    mApi->finalize(mHandle);
  }
}

IDatabase& LDbStatement::Connection() {
  IDatabase* const connection = mConnection.Get();
  if (connection == nullptr) {
    throw IDatabase::TDatabaseException(KDatabaseMisuse,
                                        TString("the statement's connection has gone"));
  }
  return *connection;
}

void LDbStatement::Reset() {
  if (mHandle == nullptr || !mActive) {
    return;
  }
  // The result is dropped because SQLite's reset repeats the error of the last step, which
  // StepOnce already turns into an exception.
  mApi->reset(mHandle);
  mActive = false;
}

void LDbStatement::FinalizeHandle() {
  if (mHandle == nullptr) {
    return;
  }
  mApi->finalize(mHandle);
  mHandle = nullptr;
  mActive = false;
}

void LDbStatement::Finalize() {
  if (mHandle == nullptr) {
    return;
  }
  // The handle is cleared before the connection is told, so a second Finalize returns at the top.
  // ReleaseStatement comes last: nothing of this object is touched after it, even if the list held
  // the last reference.
  FinalizeHandle();
  IDatabase* const connection = mConnection.Get();
  if (connection != nullptr) {
    connection->ReleaseStatement(this);
  }
}

const char* LDbStatement::GetErrorMessage() {
  IDatabase* const connection = mConnection.Get();
  return connection == nullptr ? "the statement's connection has gone"
                               : connection->GetLastErrorMessage();
}

int32_t LDbStatement::RequireColumns(int32_t count) {
  const int32_t columns = GetColumnCount();
  if (columns >= count) {
    return columns;
  }
  const char* const message = GetErrorMessage();
  TLogBase::LogF(ALogBase::SCurrentLog(), "Database", "Failed: %s", message);
  // The text is copied before Reset, since the pointer belongs to the connection and later SQLite
  // calls may overwrite it.
  const TString text = TString::FromUtf8(message);
  Reset();
  throw TException(TLocalizedText(text, KRawText));
}

int LDbStatement::ParameterIndex(const char* name) {
  // SQLite counts parameters from 1 and returns 0 for an unknown name. The name includes its
  // prefix: with "WHERE id = :id", ":id" gives 1 but "id" gives 0.
  const int index = mApi->bind_parameter_index(mHandle, name);
  KESTRIX_ASSERT(index != 0, (std::string("the statement has no parameter ") + name).c_str());
  return index;
}

// SQLite refuses a bind on a statement that was stepped and not reset, so code that leaves a loop
// before its last row must call Reset before binding again.
void LDbStatement::CheckBind(int result, const char* name) {
  KESTRIX_ASSERT(result == SQLITE_OK,
                 (std::string("binding ") + name + " failed: " + GetErrorMessage()).c_str());
}

TDbStatement& LDbStatement::BindBlob(const char* name, TDbBlob blob) {
  if (const int index = ParameterIndex(name); index != 0)
    CheckBind(mApi->bind_blob(mHandle, index, blob.data, blob.size, SQLITE_TRANSIENT), name);
  return *this;
}

TDbStatement& LDbStatement::BindBlob(const char* name, const TByteString& bytes) {
  return BindBlob(name, TDbBlob{bytes.Data(), bytes.ByteLength()});
}

TDbStatement& LDbStatement::BindText(const char* name, const TString& value) {
  if (const int index = ParameterIndex(name); index != 0) {
    const std::string utf8 = value.ToUtf8StdString();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which is needed as utf8 dies
    // at the end of this block.
    CheckBind(mApi->bind_text(mHandle, index, utf8.data(), static_cast<int>(utf8.size()),
                              SQLITE_TRANSIENT),
              name);
  }
  return *this;
}

TDbStatement& LDbStatement::BindInt64(const char* name, int64_t value) {
  if (const int index = ParameterIndex(name); index != 0)
    CheckBind(mApi->bind_int64(mHandle, index, value), name);
  return *this;
}

TDbStatement& LDbStatement::BindInt(const char* name, int32_t value) {
  if (const int index = ParameterIndex(name); index != 0)
    CheckBind(mApi->bind_int(mHandle, index, value), name);
  return *this;
}

TDbStatement& LDbStatement::BindDouble(const char* name, double value) {
  if (const int index = ParameterIndex(name); index != 0)
    CheckBind(mApi->bind_double(mHandle, index, value), name);
  return *this;
}

TDbStatement& LDbStatement::BindBool(const char* name, bool value) {
  return BindInt(name, value ? 1 : 0);
}

int32_t LDbStatement::GetColumnCount() {
  return mHandle == nullptr ? 0 : mApi->column_count(mHandle);
}

void LDbStatement::GetBlob(int32_t column, TByteString& out) {
  const void* const data = mApi->column_blob(mHandle, column);
  // The size is asked after the data, because fetching the data may convert the value and change
  // its length. SQLite gives a null pointer for NULL and for a blob of no bytes, so both come out
  // empty.
  const int bytes = mApi->column_bytes(mHandle, column);
  out = TByteString::SFromBlock(data, data == nullptr ? 0 : bytes);
}

void LDbStatement::GetText(int32_t column, TString& out) {
  const unsigned char* const text = mApi->column_text(mHandle, column);
  if (text == nullptr) {
    out = TString();
    return;
  }
  out =
      TString::FromUtf8N(reinterpret_cast<const char*>(text), mApi->column_bytes(mHandle, column));
}

double LDbStatement::GetDouble(int32_t column, double& out) {
  out = mApi->column_double(mHandle, column);
  return out;
}

int64_t LDbStatement::GetInt64(int32_t column, int64_t& out) {
  out = mApi->column_int64(mHandle, column);
  return out;
}

int32_t LDbStatement::GetInt(int32_t column, int32_t& out) {
  // SQLite keeps only the low 32 bits of a larger integer: 4294967298 reads as 2. Use GetInt64 for
  // values that may exceed the range.
  out = mApi->column_int(mHandle, column);
  return out;
}

bool LDbStatement::GetBool(int32_t column, bool& out) {
  out = mApi->column_int(mHandle, column) != 0;
  return out;
}

void LDbStatement::ThrowStepError(int32_t code, TString message) {
  if (code == KDatabaseCorrupt || code == KDatabaseNotADb) {
    // For damage, SQLite's own text goes only to the log, and the exception carries the general
    // corruption text instead.
    ALogBase::SCurrentLog().Log("Database", message);
    message = TDatabaseTexts::sErrorCorruptedDatabaseInfo.GetText();
  }
  Reset();
  throw IDatabase::TDatabaseException(code, message);
}

bool LDbStatement::StepOnce() {
  IDatabase& connection = Connection();
  // A connection that met damage answers no read: an empty answer would pass for a sound one.
  if (connection.IsCorrupted()) {
    throw IDatabase::TDatabaseException(KDatabaseCorrupt,
                                        TDatabaseTexts::sErrorCorruptedDatabaseInfo.GetText());
  }
  if (mHandle == nullptr) {
    throw IDatabase::TDatabaseException(KDatabaseMisuse, TString("the statement was finalized"));
  }
  // Set before the step, so that a step that fails is reset too.
  mActive = true;
  const int result = mApi->step(mHandle);
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    Reset();
    return false;
  }
  // Copied now, because the integrity check below runs on the same connection and may replace its
  // last error.
  TString message = TString::FromAnsi(GetErrorMessage());
  if (result == SQLITE_BUSY) {
    ThrowStepError(KDatabaseBusy, message);
  }
  // The code is read before an integrity check runs on the same connection; an error that the
  // check traced to damage is reported as the corruption it is.
  const int32_t code = connection.GetLastErrorCode();
  // MarkCorruptedWhenDamaged must stay the left operand so that it runs for every failure reaching
  // this line. A step failing with SQLITE_ERROR on a damaged file throws KDatabaseCorrupt, while a
  // result that already means corruption keeps its own code.
  const bool damaged = connection.MarkCorruptedWhenDamaged(result) && !IsCorruptionResult(result);
  ThrowStepError(damaged ? KDatabaseCorrupt : code, message);
}

bool LDbStatement::Step() {
  try {
    if (StepOnce()) {
      return true;
    }
  } catch (...) {
    // Needed for the exceptions thrown before the step, for example when the connection was marked
    // corrupted between two rows and the statement is still active.
    Reset();
    throw;
  }
  Reset();
  return false;
}

void LDbStatement::Execute() {
  StepOnce();
  Reset();
}

TScopedDbStatement::TScopedDbStatement(TDbStatement* statement) : mStatement(statement) {
  if (statement != nullptr) {
    statement->AddReference();
  }
}

// Copies share one statement, so destroying either copy rewinds it for the other as well.
TScopedDbStatement::TScopedDbStatement(const TScopedDbStatement& other)
    : TScopedDbStatement(other.mStatement) {}

TScopedDbStatement::~TScopedDbStatement() {
  if (mStatement == nullptr) {
    return;
  }
  // Releasing the reference alone may leave the statement alive in its connection's list, and an
  // unfinished query would keep its read lock.
  mStatement->Reset();
  ReleasePtrField(&mStatement);
}

TScopedDbStatement& TScopedDbStatement::operator=(TDbStatement* statement) {
  if (mStatement != nullptr) {
    mStatement->Reset();
  }
  AssignPtrField(&mStatement, statement);
  return *this;
}

TScopedDbStatement& TScopedDbStatement::operator=(const TScopedDbStatement& other) {
  return *this = other.mStatement;
}

TFinalizingDbStatement::TFinalizingDbStatement(IDatabase& database, const char* sql)
    : mStatement(database.Prepare(sql)) {
  // Throwing here means the destructor does not run, so it never calls Finalize on a null
  // statement.
  if (!mStatement) {
    throw IDatabase::TDatabaseException(database.GetLastErrorCode(),
                                        TString::FromUtf8(database.GetLastErrorMessage()));
  }
}

} // namespace kestrix
