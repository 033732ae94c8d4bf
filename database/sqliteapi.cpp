// The SQLite C library behind ISqliteApi: each operation forwards to sqlite3_<name>.
#include "database/sqliteapi.h"

namespace kestrix {

// On failure SQLite returns null and leaves the error in the destination connection, so errcode
// and errmsg have to be asked of that one, not of the source.
sqlite3_backup* TSqliteApi::backup_init(sqlite3* destination, const char* destinationName,
                                        sqlite3* source, const char* sourceName) {
  return sqlite3_backup_init(destination, destinationName, source, sourceName);
}

int TSqliteApi::backup_finish(sqlite3_backup* backup) {
  return sqlite3_backup_finish(backup);
}

// A negative page count copies all that remains. SQLITE_OK means that pages are left, SQLITE_DONE
// that the copy is complete; after SQLITE_BUSY or SQLITE_LOCKED the same step can be tried again.
int TSqliteApi::backup_step(sqlite3_backup* backup, int pages) {
  return sqlite3_backup_step(backup, pages);
}

// This is the strict form of closing: with statements not finalized or a backup not finished it
// returns SQLITE_BUSY and the connection stays open.
int TSqliteApi::close(sqlite3* connection) {
  return sqlite3_close(connection);
}

const char* TSqliteApi::libversion() {
  return sqlite3_libversion();
}

// SQLite usually delivers a handle even when opening fails. The caller can read the error from it
// and still has to close it.
int TSqliteApi::open_v2(const char* fileName, sqlite3** connection, int flags, const char* vfs) {
  return sqlite3_open_v2(fileName, connection, flags, vfs);
}

int TSqliteApi::open(const char* fileName, sqlite3** connection) {
  return sqlite3_open(fileName, connection);
}

const char* TSqliteApi::errmsg(sqlite3* connection) {
  return sqlite3_errmsg(connection);
}

int TSqliteApi::errcode(sqlite3* connection) {
  return sqlite3_errcode(connection);
}

int TSqliteApi::system_errno(sqlite3* connection) {
  return sqlite3_system_errno(connection);
}

int TSqliteApi::busy_timeout(sqlite3* connection, int milliseconds) {
  return sqlite3_busy_timeout(connection, milliseconds);
}

int TSqliteApi::trace_v2(sqlite3* connection, unsigned events, TTraceCallback callback,
                         void* context) {
  return sqlite3_trace_v2(connection, events, callback, context);
}

// This form takes no destructor for `context`, so the caller keeps the context alive as long as
// the collation is registered.
int TSqliteApi::create_collation(sqlite3* connection, const char* name, int encoding, void* context,
                                 TCompareFunction compare) {
  return sqlite3_create_collation(connection, name, encoding, context, compare);
}

// Compiles only the first statement of the text and points `tail` at the rest. Text holding just
// blanks or a comment gives SQLITE_OK with a null statement.
int TSqliteApi::prepare_v2(sqlite3* connection, const char* sql, int bytes,
                           sqlite3_stmt** statement, const char** tail) {
  return sqlite3_prepare_v2(connection, sql, bytes, statement, tail);
}

sqlite3_int64 TSqliteApi::last_insert_rowid(sqlite3* connection) {
  return sqlite3_last_insert_rowid(connection);
}

// A message delivered through `errorMessage` is allocated by SQLite and has to be released with
// sqlite3_free; passing null avoids that duty.
int TSqliteApi::exec(sqlite3* connection, const char* sql, TExecCallback callback, void* context,
                     char** errorMessage) {
  return sqlite3_exec(connection, sql, callback, context, errorMessage);
}

int TSqliteApi::wal_autocheckpoint(sqlite3* connection, int pages) {
  return sqlite3_wal_autocheckpoint(connection, pages);
}

// A connection has one such hook, and automatic checkpoints are built on it, so setting a hook
// here switches off what wal_autocheckpoint arranged.
void* TSqliteApi::wal_hook(sqlite3* connection, TWalCallback callback, void* context) {
  return sqlite3_wal_hook(connection, callback, context);
}

int TSqliteApi::table_column_metadata(sqlite3* connection, const char* schemaName,
                                      const char* tableName, const char* columnName,
                                      const char** declaredType, const char** collation,
                                      int* notNull, int* primaryKey, int* autoIncrement) {
  return sqlite3_table_column_metadata(connection, schemaName, tableName, columnName, declaredType,
                                       collation, notNull, primaryKey, autoIncrement);
}

// SQLITE_ROW and SQLITE_DONE are the two successful answers; SQLITE_OK is not the sign of success
// here.
int TSqliteApi::step(sqlite3_stmt* statement) {
  return sqlite3_step(statement);
}

int TSqliteApi::reset(sqlite3_stmt* statement) {
  return sqlite3_reset(statement);
}

int TSqliteApi::finalize(sqlite3_stmt* statement) {
  return sqlite3_finalize(statement);
}

int TSqliteApi::column_count(sqlite3_stmt* statement) {
  return sqlite3_column_count(statement);
}

int TSqliteApi::column_int(sqlite3_stmt* statement, int column) {
  return sqlite3_column_int(statement, column);
}

sqlite3_int64 TSqliteApi::column_int64(sqlite3_stmt* statement, int column) {
  return sqlite3_column_int64(statement, column);
}

double TSqliteApi::column_double(sqlite3_stmt* statement, int column) {
  return sqlite3_column_double(statement, column);
}

// The text belongs to the statement and is gone after the next step, reset or finalize, so it has
// to be copied before moving on.
const unsigned char* TSqliteApi::column_text(sqlite3_stmt* statement, int column) {
  return sqlite3_column_text(statement, column);
}

int TSqliteApi::column_bytes(sqlite3_stmt* statement, int column) {
  return sqlite3_column_bytes(statement, column);
}

// A blob of length zero gives a null pointer, just as SQL NULL does, so null alone does not tell
// the two apart.
const void* TSqliteApi::column_blob(sqlite3_stmt* statement, int column) {
  return sqlite3_column_blob(statement, column);
}

int TSqliteApi::bind_parameter_index(sqlite3_stmt* statement, const char* name) {
  return sqlite3_bind_parameter_index(statement, name);
}

int TSqliteApi::bind_int(sqlite3_stmt* statement, int index, int value) {
  return sqlite3_bind_int(statement, index, value);
}

int TSqliteApi::bind_double(sqlite3_stmt* statement, int index, double value) {
  return sqlite3_bind_double(statement, index, value);
}

int TSqliteApi::bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  return sqlite3_bind_int64(statement, index, value);
}

int TSqliteApi::bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes,
                          void (*destructor)(void*)) {
  return sqlite3_bind_text(statement, index, text, bytes, destructor);
}

// A null data pointer binds SQL NULL, so an empty blob needs a non-null pointer with a length of
// 0.
int TSqliteApi::bind_blob(sqlite3_stmt* statement, int index, const void* data, int bytes,
                          void (*destructor)(void*)) {
  return sqlite3_bind_blob(statement, index, data, bytes, destructor);
}

} // namespace kestrix
