// Database error codes, the database exception and the corruption marker helpers.
#include "database/databaseerror.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/date.h"
#include "core/exception.h"
#include "core/log.h"
#include "database/database.h"
#include "environment/file.h"
#include "environment/filehelpers.h"
#include "environment/filetype.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace kestrix {

// Turns SQLite result codes into the layer's own error codes, sorts those codes into access
// failures and damage, and manages the files around a database folder. Tests on an exception use
// mapped codes, while the tests on an SQLite result take the raw number, and the two numberings
// differ for 23, 25 and 26. Setting a database aside lists the sets already kept, picks an unused
// name, renames the files and only then prunes old sets. The folder itself holds the state: kept
// sets are recognized again purely by parsing their file names.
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
  // A failed removal still counts as success when the entry is gone afterwards, for example
  // because another process deleted it in between.
  return platform::RemoveFile(TFileDesc(folder, name).ToOsPath()) == 0 || !folder.EntryExists(name);
}

// One set of files kept aside: "<name>.<date stamp>", then "-<number>" for a further set of the
// same second; its companions add "-journal", "-wal" or "-shm".
struct TKeptAsideSet {
  // Fixed-width text, so comparing two stamps as strings also orders them in time.
  std::string stamp;
  // 1 stands for a name without a number; a written number starts at 2.
  long number = 1;
  // Full entry names, companions included, so that removing a set takes its journal files along.
  std::vector<std::string> entries;
};

// The part of `entry` after "<name>." naming a kept-aside set without its companion suffix, with
// the stamp and number; false for other entries.
bool ParseKeptAside(const std::string& entry, const std::string& name, std::string& key,
                    std::string& stamp, long& number) {
  constexpr size_t kStampLength = 20; // 2024_01_31__23_59_59
  const std::string prefix = name + ".";
  // Comparing from position 0 also works on an entry shorter than the prefix: it simply compares
  // unequal. The size test then guarantees that the stamp can be cut out whole.
  if (entry.compare(0, prefix.size(), prefix) != 0 || entry.size() < prefix.size() + kStampLength)
    return false;
  stamp = entry.substr(prefix.size(), kStampLength);
  for (size_t i = 0; i < kStampLength; ++i) {
    // The underscore positions of the sample above: 4 and 7 within the date, 10 and 11 between
    // date and time, 14 and 17 within the time. Every other position must hold a digit.
    const bool separator = i == 4 || i == 7 || i == 10 || i == 11 || i == 14 || i == 17;
    if (separator ? stamp[i] != '_' : (stamp[i] < '0' || stamp[i] > '9'))
      return false;
  }
  std::string rest = entry.substr(prefix.size() + kStampLength);
  // The companion suffix has to go before the number is read. With "-2-wal" left after the stamp,
  // this leaves "-2"; otherwise the number parse would stop at "-wal" and reject the entry.
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    const std::string suffix = companion;
    if (rest.size() >= suffix.size() &&
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
      rest.resize(rest.size() - suffix.size());
      break;
    }
  }
  number = 1;
  if (!rest.empty()) {
    char* end = nullptr;
    // Text that does not start with '-' gets 0 and is rejected below. So are "-1", because the
    // first set carries no number, and "-2x", because the parse must reach the end of the text.
    number = rest[0] == '-' ? std::strtol(rest.c_str() + 1, &end, 10) : 0;
    if (number < 2 || end == nullptr || *end != '\0')
      return false;
  }
  // The key leaves the companion suffix out, so "files.db.<stamp>-2" and "files.db.<stamp>-2-wal"
  // fall into the same set.
  key = stamp + rest;
  return true;
}

// The kept-aside sets of `name` in the folder, by key; none when the folder cannot be listed.
std::map<std::string, TKeptAsideSet> KeptAsideSets(const TDirectory& folder,
                                                   const std::string& name) {
  std::map<std::string, TKeptAsideSet> sets;
  std::vector<std::string> names;
  if (!folder.IsValid() || platform::ListFolder(folder.ToOsPath(), names) != 0)
    return sets;
  for (const std::string& entry : names) {
    std::string key;
    std::string stamp;
    long number = 1;
    if (!ParseKeptAside(entry, name, key, stamp, number))
      continue;
    // The first entry of a key creates the set; its companions find it again and write the same
    // stamp and number.
    TKeptAsideSet& set = sets[key];
    set.stamp = stamp;
    set.number = number;
    set.entries.push_back(entry);
  }
  return sets;
}

// The number of a new set of `stamp`: 1 when no set of that second is kept, else one above the
// highest, so that a later set never sorts before an earlier one once lower numbers are removed.
long NextKeptAsideNumber(const std::map<std::string, TKeptAsideSet>& sets,
                         const std::string& stamp) {
  // Starting from 0 gives 1 for a new stamp. With sets 2 and 3 left after 1 was removed, the
  // result is 4, not the free 1.
  long highest = 0;
  for (const auto& [key, set] : sets) {
    if (set.stamp == stamp)
      highest = std::max(highest, set.number);
  }
  return highest + 1;
}

// Removes the kept-aside sets of `name` in the folder beyond the newest
// `KKeptAsideDatabaseSets`, logging each file removed.
void RemoveOldKeptAsideSets(const TDirectory& folder, const std::string& name) {
  const std::map<std::string, TKeptAsideSet> sets = KeptAsideSets(folder, name);
  if (sets.size() <= KKeptAsideDatabaseSets)
    return;
  // The pointers refer into `sets`, which is not changed while they are in use.
  std::vector<const TKeptAsideSet*> newestFirst;
  for (const auto& [key, set] : sets)
    newestFirst.push_back(&set);
  // Numbers are compared as numbers because as text "-10" would sort before "-9".
  std::sort(newestFirst.begin(), newestFirst.end(), [](const auto* a, const auto* b) {
    return a->stamp != b->stamp ? a->stamp > b->stamp : a->number > b->number;
  });
  // With five sets and a limit of three, the sets at index 3 and 4 go. A file that cannot be
  // deleted does not stop the loop; it is listed again at the next call.
  for (size_t index = KKeptAsideDatabaseSets; index < newestFirst.size(); ++index) {
    for (const std::string& entry : newestFirst[index]->entries) {
      const TFileDesc file(folder, TString::FromUtf8(entry.c_str()));
      if (TryDeleteFileDesc(file))
        ALogBase::SCurrentLog().Log("Database", TString("Removed an older kept-aside database: ") +
                                                    file.GetFullPath());
    }
  }
}

} // namespace

IDatabase::TDatabaseException::TDatabaseException() = default;

// Takes an already mapped code and the general database error text; the constructor below lets the
// caller choose the text.
IDatabase::TDatabaseException::TDatabaseException(int32_t code, const TString& message)
    : TException(TDatabaseTexts::sErrorDatabaseError, message), mDatabaseCode(code) {}

IDatabase::TDatabaseException::TDatabaseException(const TLocalizedText& text, int32_t code,
                                                  const TString& message)
    : TException(text, message), mDatabaseCode(code) {}

// Covers the busy code alone. The locked code is not busy here, though both are access failures.
bool IDatabase::TDatabaseException::IsBusy() const {
  return mDatabaseCode == KDatabaseBusy;
}

// Expects a mapped code. SQLite's raw 23 (authorization) would be read as KDatabaseNotADb and give
// false, whereas its mapped value 3 gives true.
bool IsAccessFailureCode(int32_t code) {
  switch (code) {
  case KDatabaseAccessDenied:
  case KDatabaseBusy:
  case KDatabaseLocked:
  case KDatabaseNoMemory:
  case KDatabaseReadOnly:
  case KDatabaseInterrupted:
  case KDatabaseIoError:
  case KDatabaseFull:
  case KDatabaseCantOpen:
  case KDatabaseProtocol:
  case KDatabaseNoLargeFiles:
    return true;
  default:
    return false;
  }
}

bool IDatabase::TDatabaseException::IsAccessFailure() const {
  return IsAccessFailureCode(mDatabaseCode);
}

// Works on SQLite's own numbers, where "not a database" is 26. The low byte is the primary code:
// the extended result 267 is 11 + 256 and reduces to 11, corrupt.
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

// The counterpart of IsCorruptionResult for mapped codes, where "not a database" is 23.
bool IDatabase::TDatabaseException::IsCorrupt() const {
  return mDatabaseCode == KDatabaseCorrupt || mDatabaseCode == KDatabaseNotADb;
}

int32_t SDatabaseErrorCode(int sqliteResult) {
  const int primary = sqliteResult & 0xff;
  // 100 and 101 are SQLite's "row ready" and "done" results of a step, which are successes.
  if (primary == 0 || primary == 100 || primary == 101) {
    return KDatabaseOk;
  }
  // Must come before the range test below, which would pass 23 through unchanged and so turn an
  // authorization refusal into KDatabaseNotADb, a sign of damage.
  if (primary == 23) {
    return KDatabaseAccessDenied;
  }
  if (primary == 25) {
    return KDatabaseMisuse;
  }
  if (primary == 26) {
    return KDatabaseNotADb;
  }
  // Codes without a name in the enumeration pass through as well: the extended result 2067 reduces
  // to 19, a constraint failure, and stays 19.
  if (primary >= 1 && primary <= 24) {
    return primary;
  }
  return KDatabaseError;
}

TString DescribeDatabaseWriteRefusal(const TFileDesc& file) {
  const std::string fileName = file.ToOsPath();
  if (fileName.empty()) {
    return TString();
  }
  // The empty suffix stands for the database file itself, which is therefore tried first. A file
  // that does not exist is no refusal.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = fileName + suffix;
    const int error = platform::PathExists(path) ? platform::FileWriteAccessError(path) : 0;
    if (error != 0) {
      return TString("'") + TString::FromUtf8(path.c_str()) + "' may not be read and written (" +
             TString::FromUtf8(platform::ErrorText(error).c_str()) + ")";
    }
  }
  return TString();
}

TString GetFileDatabaseFileName() {
  return EnsureTypeExtension(TString("files"), KFileDatabaseType);
}

TString GetCorruptedDatabaseIndicatorName() {
  // Built once, at the first call; concurrent first callers wait until it is finished.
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
  // An entry already there is left untouched, so marking a folder twice is harmless.
  if (folder.EntryExists(name)) {
    return true;
  }
  // Stays in force until the function returns; a failed write is logged by the handler below
  // instead.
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
    // The deletion stands before `&&` so that it runs for each suffix even after an earlier one
    // failed.
    deleted = DeleteIfPresent(folder, name + suffix) && deleted;
  }
  return deleted;
}

TString SetDatabaseFileSetAside(const TDirectory& folder, const TString& name) {
  constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};
  // One leftover companion is enough to go on, even without the main file, so a stale journal does
  // not stay beside the database that replaces this one.
  if (!folder.Exists() ||
      std::none_of(std::begin(kCompanions), std::end(kCompanions),
                   [&](const char* suffix) { return folder.EntryExists(name + suffix); })) {
    return TString();
  }
  const TString stamp = TDate::SNow(false).ToFileNameStamp();
  const std::string plainName = name.ToUtf8StdString();
  const TString stamped = name + "." + stamp;
  const auto nameOf = [&stamped](long number) {
    return number == 1 ? stamped : stamped + "-" + TString::FromInt(static_cast<int32_t>(number));
  };
  // Taken from the names already in the folder, so the new set sorts after the others of the same
  // second.
  long number = NextKeptAsideNumber(KeptAsideSets(folder, plainName), stamp.ToUtf8StdString());
  TString aside = nameOf(number);
  // The listing can come back empty because the folder could not be read, so the name is probed as
  // well. It must be free for all four suffixes, or a rename would meet a file of another set.
  while (std::any_of(std::begin(kCompanions), std::end(kCompanions),
                     [&](const char* suffix) { return folder.EntryExists(aside + suffix); })) {
    aside = nameOf(++number);
  }
  for (const char* suffix : kCompanions) {
    if (folder.EntryExists(name + suffix)) {
      folder.RenameEntry(name + suffix, aside + suffix);
    }
  }
  // Runs only after the renames went through, so a failed rename, which throws, costs no older
  // copy. The set just made counts toward the limit.
  RemoveOldKeptAsideSets(folder, plainName);
  return aside;
}

bool DeleteDatabaseFiles(const TDirectory& folder) {
  return DeleteDatabaseFileSet(folder, GetFileDatabaseFileName());
}

} // namespace kestrix
