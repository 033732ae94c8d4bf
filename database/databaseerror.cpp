// Database error codes, the database exception and the corruption marker helpers.
#include "database/databaseerror.h"

#include <algorithm>
#include <iterator>

#include <sqlite3.h>

#include "core/date.h"
#include "core/exception.h"
#include "core/log.h"
#include "database/database.h"
#include "environment/file.h"
#include "environment/filehelpers.h"
#include "environment/filetype.h"
#include "platform/files.h"

namespace kestrix {

TLocalizedText TDatabaseTexts::sErrorCantCreateIndex("IDatabase", "sErrorCantCreateIndex",
                                                     "Can't open the database: $1");
TLocalizedText TDatabaseTexts::sErrorCorruptedDatabaseInfo(
    "IDatabase", "sErrorCorruptedDatabaseInfo",
    "The database is damaged. It will be rebuilt at the next start.");
TLocalizedText TDatabaseTexts::sErrorDatabaseError("IDatabase", "sErrorDatabaseError",
                                                   "Database error: $1");

namespace {

// Deletes one file of a folder when it exists; false when it exists and could not be deleted.
bool DeleteIfPresent(const TDirectory& folder, const TString& name) {
  if (!folder.EntryExists(name)) {
    return true;
  }
  return platform::RemoveFile(TFileDesc(folder, name).ToOsPath()) == 0 || !folder.EntryExists(name);
}

} // namespace

IDatabase::TDatabaseException::TDatabaseException() = default;

IDatabase::TDatabaseException::TDatabaseException(int32_t code, const TString& message)
    : TException(TDatabaseTexts::sErrorDatabaseError, message), mDatabaseCode(code) {}

bool IDatabase::TDatabaseException::IsBusy() const {
  return mDatabaseCode == KDatabaseBusy;
}

bool IsCorruptionResult(int sqliteResult) {
  const int primary = sqliteResult & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool MayComeOfDamagedPage(int sqliteResult) {
  switch (sqliteResult & 0xff) {
  case SQLITE_TOOBIG:
  case SQLITE_MISMATCH:
  case SQLITE_FORMAT:
  case SQLITE_RANGE:
    return true;
  default:
    return false;
  }
}

bool IDatabase::TDatabaseException::IsCorrupt() const {
  return mDatabaseCode == KDatabaseCorrupt || mDatabaseCode == KDatabaseNotADb;
}

int32_t SDatabaseErrorCode(int sqliteResult) {
  const int primary = sqliteResult & 0xff;
  if (primary == 0 || primary == 100 || primary == 101) {
    return KDatabaseOk;
  }
  if (primary == 23) {
    return 3;
  }
  if (primary == 25) {
    return KDatabaseMisuse;
  }
  if (primary == 26) {
    return KDatabaseNotADb;
  }
  if (primary >= 1 && primary <= 24) {
    return primary;
  }
  return KDatabaseError;
}

TString GetFileDatabaseFileName() {
  return EnsureTypeExtension(TString("files"), KFileDatabaseType);
}

TString GetCorruptedDatabaseIndicatorName() {
  static const TString name = [] {
    TString text("KivoDBCorrupted.txt");
    text.MakeImmortal();
    return text;
  }();
  return name;
}

bool IsDatabaseFolderMarkedCorrupt(const TDirectory& folder) {
  return folder.Exists() && folder.FileExists(GetCorruptedDatabaseIndicatorName());
}

bool WriteCorruptedDatabaseIndicator(const TDirectory& folder) {
  if (!folder.Exists()) {
    return false;
  }
  const TString name = GetCorruptedDatabaseIndicatorName();
  if (folder.EntryExists(name)) {
    return true;
  }
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    SWriteTextFile(TString(), TFileDesc(folder, name), false);
    return true;
  } catch (const TException& exception) {
    ALogBase::SCurrentLog().Log("Database", exception.GetMessage());
    return false;
  }
}

bool DeleteCorruptedDatabaseIndicator(const TDirectory& folder) {
  if (!folder.Exists()) {
    return true;
  }
  return DeleteIfPresent(folder, GetCorruptedDatabaseIndicatorName());
}

bool DeleteDatabaseFileSet(const TDirectory& folder, const TString& name) {
  if (!folder.Exists()) {
    return true;
  }
  bool deleted = DeleteIfPresent(folder, name);
  for (const char* suffix : {"-journal", "-shm", "-wal"}) {
    deleted = DeleteIfPresent(folder, name + suffix) && deleted;
  }
  return deleted;
}

TString SetDatabaseFileSetAside(const TDirectory& folder, const TString& name) {
  constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};
  if (!folder.Exists() ||
      std::none_of(std::begin(kCompanions), std::end(kCompanions),
                   [&](const char* suffix) { return folder.EntryExists(name + suffix); })) {
    return TString();
  }
  const TString stamped = name + "." + TDate::SNow(false).ToFileNameStamp();
  TString aside = stamped;
  for (int32_t number = 2;
       std::any_of(std::begin(kCompanions), std::end(kCompanions),
                   [&](const char* suffix) { return folder.EntryExists(aside + suffix); });
       ++number) {
    aside = stamped + "-" + TString::FromInt(number);
  }
  for (const char* suffix : kCompanions) {
    if (folder.EntryExists(name + suffix)) {
      folder.RenameEntry(name + suffix, aside + suffix);
    }
  }
  return aside;
}

bool DeleteDatabaseFiles(const TDirectory& folder) {
  return DeleteDatabaseFileSet(folder, GetFileDatabaseFileName());
}

} // namespace kestrix
