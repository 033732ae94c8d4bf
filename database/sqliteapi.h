// `ISqliteApi`: the SQLite C library behind an interface, so that a connection can be driven by a
// scripted stand-in where the real library cannot be made to answer as a test needs (a backup
// step that reports busy or locked).
//
// Every operation passes its arguments unchanged to the SQLite function of the same name
// (sqlite3_ + name) and returns its result. `TSqliteApi` is the real one; connections share it.
// Stateless: any thread may use one object. Counted (`TForgetable`); it goes with its last
// reference.
#pragma once

#include <cstdint>
#include <sqlite3.h>

#include "core/object.h"
#include "core/ptr.h"

namespace kestrix {

// Results are SQLite's raw codes and pointers; turning them into errors is left to the caller. The
// callback types are plain function pointers, so a callback's state has to travel through its
// `context` argument, and a lambda with captures does not fit.
class ISqliteApi : public TForgetable {
public:
  using TTraceCallback = int (*)(unsigned event, void* context, void* subject, void* detail);
  using TCompareFunction = int (*)(void* context, int leftBytes, const void* left, int rightBytes,
                                   const void* right);
  using TExecCallback = int (*)(void* context, int columns, char** values, char** names);
  using TWalCallback = int (*)(void* context, sqlite3* connection, const char* schemaName,
                               int pages);

  // The destination comes before the source. The two names are schema names inside the
  // connections, such as "main", not file names.
  virtual sqlite3_backup* backup_init(sqlite3* destination, const char* destinationName,
                                      sqlite3* source, const char* sourceName) = 0;
  // Has to follow each successful backup_init, also after a failed step, because it releases the
  // backup object. Busy or locked steps do not make it return an error.
  virtual int backup_finish(sqlite3_backup* backup) = 0;
  virtual int backup_step(sqlite3_backup* backup, int pages) = 0;
  // Statements and backups of the connection have to be ended first, through finalize and
  // backup_finish.
  virtual int close(sqlite3* connection) = 0;
  virtual const char* libversion() = 0;
  virtual int open_v2(const char* fileName, sqlite3** connection, int flags, const char* vfs) = 0;
  // Same as open_v2 with flags for reading, writing and creating, so a missing file is not an
  // error here; use open_v2 to open only what exists.
  virtual int open(const char* fileName, sqlite3** connection) = 0;
  // The text is owned by SQLite and can be overwritten by the next call on the connection; copy it
  // to keep it.
  virtual const char* errmsg(sqlite3* connection) = 0;
  // Meaningful only straight after a failed call, since a later call on the connection can change
  // it.
  virtual int errcode(sqlite3* connection) = 0;
  // The system's error number behind the connection's last input/output or open error (0: none).
  virtual int system_errno(sqlite3* connection) = 0;
  // Sets the connection's single busy handler, replacing an earlier one; zero or less removes it,
  // and a locked database is then reported at once.
  virtual int busy_timeout(sqlite3* connection, int milliseconds) = 0;
  // `events` is a bit mask of SQLITE_TRACE_ values; a zero mask or a null callback ends the
  // tracing.
  virtual int trace_v2(sqlite3* connection, unsigned events, TTraceCallback callback,
                       void* context) = 0;
  virtual int create_collation(sqlite3* connection, const char* name, int encoding, void* context,
                               TCompareFunction compare) = 0;
  // `bytes` counts bytes, not characters; a negative value reads up to the terminating zero.
  virtual int prepare_v2(sqlite3* connection, const char* sql, int bytes, sqlite3_stmt** statement,
                         const char** tail) = 0;
  virtual sqlite3_int64 last_insert_rowid(sqlite3* connection) = 0;
  virtual int exec(sqlite3* connection, const char* sql, TExecCallback callback, void* context,
                   char** errorMessage) = 0;
  // Replaces a callback set with wal_hook, as both use the same slot; zero or a negative count
  // turns automatic checkpoints off.
  virtual int wal_autocheckpoint(sqlite3* connection, int pages) = 0;
  // Returns the previous context, as sqlite3_wal_hook does.
  virtual void* wal_hook(sqlite3* connection, TWalCallback callback, void* context) = 0;
  // A null schemaName searches all attached databases. Outputs that are not wanted may be null,
  // which TDatabase::ReadTable uses to ask for the collation alone.
  virtual int table_column_metadata(sqlite3* connection, const char* schemaName,
                                    const char* tableName, const char* columnName,
                                    const char** declaredType, const char** collation, int* notNull,
                                    int* primaryKey, int* autoIncrement) = 0;
  virtual int step(sqlite3_stmt* statement) = 0;
  // Makes the statement ready to run again and keeps its bound values. An error returned here
  // repeats that of the last step and does not mean the reset failed.
  virtual int reset(sqlite3_stmt* statement) = 0;
  // Accepts null as a no-op. The statement is gone afterwards whatever the result, which can
  // repeat an error of the last step.
  virtual int finalize(sqlite3_stmt* statement) = 0;
  virtual int column_count(sqlite3_stmt* statement) = 0;
  // Columns count from 0. Larger integers are cut to their low 32 bits, so 4294967297 reads as 1;
  // row ids need column_int64.
  virtual int column_int(sqlite3_stmt* statement, int column) = 0;
  virtual sqlite3_int64 column_int64(sqlite3_stmt* statement, int column) = 0;
  virtual double column_double(sqlite3_stmt* statement, int column) = 0;
  virtual const unsigned char* column_text(sqlite3_stmt* statement, int column) = 0;
  // Call it after column_text or column_blob for the same column: those calls may convert the
  // value, and the length then belongs to the converted form.
  virtual int column_bytes(sqlite3_stmt* statement, int column) = 0;
  virtual const void* column_blob(sqlite3_stmt* statement, int column) = 0;
  // The name includes its prefix character, as in ":name"; 0 means the statement has no such
  // parameter.
  virtual int bind_parameter_index(sqlite3_stmt* statement, const char* name) = 0;
  // Parameters count from 1, unlike result columns. Binding fails on a statement that has been
  // stepped and not yet reset.
  virtual int bind_int(sqlite3_stmt* statement, int index, int value) = 0;
  virtual int bind_double(sqlite3_stmt* statement, int index, double value) = 0;
  virtual int bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) = 0;
  // `destructor` decides who keeps the text: SQLITE_STATIC requires the buffer to stay unchanged
  // while bound, SQLITE_TRANSIENT makes SQLite take its own copy.
  virtual int bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes,
                        void (*destructor)(void*)) = 0;
  // `bytes` has to be the real length here; a blob has no terminator, so a negative count is not
  // allowed as it is for text.
  virtual int bind_blob(sqlite3_stmt* statement, int index, const void* data, int bytes,
                        void (*destructor)(void*)) = 0;
};

// The SQLite C library itself.
class TSqliteApi : public ISqliteApi {
public:
  // The signatures repeat those of ISqliteApi, and `override` turns any drift between the two into
  // a compile error. A new operation needs the pure declaration, this one and its forwarding body.
  sqlite3_backup* backup_init(sqlite3* destination, const char* destinationName, sqlite3* source,
                              const char* sourceName) override;
  int backup_finish(sqlite3_backup* backup) override;
  int backup_step(sqlite3_backup* backup, int pages) override;
  int close(sqlite3* connection) override;
  const char* libversion() override;
  int open_v2(const char* fileName, sqlite3** connection, int flags, const char* vfs) override;
  int open(const char* fileName, sqlite3** connection) override;
  const char* errmsg(sqlite3* connection) override;
  int errcode(sqlite3* connection) override;
  int system_errno(sqlite3* connection) override;
  int busy_timeout(sqlite3* connection, int milliseconds) override;
  int trace_v2(sqlite3* connection, unsigned events, TTraceCallback callback,
               void* context) override;
  int create_collation(sqlite3* connection, const char* name, int encoding, void* context,
                       TCompareFunction compare) override;
  int prepare_v2(sqlite3* connection, const char* sql, int bytes, sqlite3_stmt** statement,
                 const char** tail) override;
  sqlite3_int64 last_insert_rowid(sqlite3* connection) override;
  int exec(sqlite3* connection, const char* sql, TExecCallback callback, void* context,
           char** errorMessage) override;
  int wal_autocheckpoint(sqlite3* connection, int pages) override;
  void* wal_hook(sqlite3* connection, TWalCallback callback, void* context) override;
  int table_column_metadata(sqlite3* connection, const char* schemaName, const char* tableName,
                            const char* columnName, const char** declaredType,
                            const char** collation, int* notNull, int* primaryKey,
                            int* autoIncrement) override;
  int step(sqlite3_stmt* statement) override;
  int reset(sqlite3_stmt* statement) override;
  int finalize(sqlite3_stmt* statement) override;
  int column_count(sqlite3_stmt* statement) override;
  int column_int(sqlite3_stmt* statement, int column) override;
  sqlite3_int64 column_int64(sqlite3_stmt* statement, int column) override;
  double column_double(sqlite3_stmt* statement, int column) override;
  const unsigned char* column_text(sqlite3_stmt* statement, int column) override;
  int column_bytes(sqlite3_stmt* statement, int column) override;
  const void* column_blob(sqlite3_stmt* statement, int column) override;
  int bind_parameter_index(sqlite3_stmt* statement, const char* name) override;
  int bind_int(sqlite3_stmt* statement, int index, int value) override;
  int bind_double(sqlite3_stmt* statement, int index, double value) override;
  int bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) override;
  int bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes,
                void (*destructor)(void*)) override;
  int bind_blob(sqlite3_stmt* statement, int index, const void* data, int bytes,
                void (*destructor)(void*)) override;
};

} // namespace kestrix
