// The database layer's failure vocabulary and the files that mark a corrupt database.
//
// SQLite's primary result codes map to the database error codes that `IDatabase` and its
// statements throw (`SDatabaseErrorCode`). A connection that meets a corrupt file leaves the empty
// marker file "KivoDBCorrupted.txt" beside it; the next open that may create the database keeps
// the marked file aside and makes a new one (`TDatabaseControl`). The folder helpers never throw:
// failures become false results.
//
// Thread-safety: any thread; the marker is a plain file that several processes may write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/localizedtext.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// The text records of group "IDatabase".
struct TDatabaseTexts {
  static TLocalizedText sErrorCantCreateIndex;
  static TLocalizedText sErrorCorruptedDatabaseInfo;
  static TLocalizedText sErrorDatabaseError;
};

// The database error codes (SQLite's primary codes except where noted).
enum EDatabaseErrorCode : int32_t {
  KDatabaseOk = 0,
  KDatabaseError = 1,
  KDatabaseAccessDenied = 3, // SQLite's 3 and 23 (authorization)
  KDatabaseBusy = 5,
  KDatabaseLocked = 6,
  KDatabaseNoMemory = 7,
  KDatabaseReadOnly = 8,
  KDatabaseInterrupted = 9,
  KDatabaseIoError = 10,
  KDatabaseCorrupt = 11,
  KDatabaseFull = 13,
  KDatabaseCantOpen = 14,
  KDatabaseProtocol = 15,
  KDatabaseNoLargeFiles = 22,
  KDatabaseMisuse = 21, // also SQLite's range error (25)
  KDatabaseNotADb = 23, // SQLite's 26; SQLite's 23 (authorization) becomes 3
};

// The database error code of an SQLite result (extended codes reduced to their primary code).
int32_t SDatabaseErrorCode(int sqliteResult);
// Whether the database error code reports a file that could not be reached, read or written as
// asked: access denied, busy, locked, out of memory, read-only, interrupted, an input/output
// error, a full disk, cannot open, a locking protocol error or large files unsupported. Such an
// error says nothing of what the file holds: the file may be sound and is never taken for damaged.
bool IsAccessFailureCode(int32_t code);
// Whether the SQLite result (primary or extended) reports a damaged file: corrupt, not a database.
bool IsCorruptionResult(int sqliteResult);
// Whether the SQLite result is one that reading a damaged page can cause besides those: a length
// beyond the limits (too big), a value of the wrong kind where the schema promises another
// (mismatch), an impossible record format, or a column number out of range. These come of
// ordinary mistakes too, so they mean damage only when an integrity check confirms it.
bool MayComeOfDamagedPage(int sqliteResult);

// Why this process may not write the database at `file`: the first of the file and its companions
// ("-wal", "-shm", "-journal") that exists and may not be read and written, with the system's
// reason ("'<path>' may not be read and written (Permission denied)"); empty when none. SQLite,
// refused one of them, still makes the missing others (a connection that may only read too), so
// an open that is to fail for it looks first.
TString DescribeDatabaseWriteRefusal(const TFileDesc& file);

// "files" followed by ".db": the file database's file name.
TString GetFileDatabaseFileName();
// "KivoDBCorrupted.txt".
TString GetCorruptedDatabaseIndicatorName();

// Whether the folder exists and holds the corruption marker.
bool IsDatabaseFolderMarkedCorrupt(const TDirectory& folder);
// Creates the marker in the folder; true when it exists afterwards (false for a missing folder).
bool WriteCorruptedDatabaseIndicator(const TDirectory& folder);
// Deletes the marker; true when none is left.
bool DeleteCorruptedDatabaseIndicator(const TDirectory& folder);
// Deletes the file database's file set in the folder; true when none of them is left.
bool DeleteDatabaseFiles(const TDirectory& folder);
// Deletes `name` and its companions "-journal", "-wal" and "-shm" in the folder; true when none
// of them is left (a missing folder counts as done).
bool DeleteDatabaseFileSet(const TDirectory& folder, const TString& name);
// How many sets of one database stay kept aside, the newest ones: each is a whole copy, and a
// database found damaged at every start would otherwise keep one per start.
inline constexpr size_t KKeptAsideDatabaseSets = 3;
// Keeps a database that is to be replaced: renames `name` and its companions "-journal", "-wal"
// and "-shm" in the folder to `name` + "." + the local date and time
// ("files.db.2026_12_13__22_45_01", with "-2", "-3", ... when that set exists), each companion
// keeping its suffix, so that the renamed files still open as one database. Then removes the
// kept-aside sets of `name` beyond the newest KKeptAsideDatabaseSets (each file removed is
// logged). Returns the new name, empty when no file of the set exists. Throws `TException` when a
// file cannot be renamed.
TString SetDatabaseFileSetAside(const TDirectory& folder, const TString& name);

} // namespace kestrix
