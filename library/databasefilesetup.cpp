// The database folder, the corruption clean-up and the copy of the previous version's database.
#include "library/databasefilesetup.h"

#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "database/databaseerror.h"
#include "library/filesystem.h"

namespace kestrix {

namespace {

const char* const KDatabaseDirectoryOption = "DatabaseDirectory";
const char* const KCopyPrefix = "Copying old database: ";

void LogDatabase(const TString& message) {
  ALogBase::SCurrentLog().Log("Database", message);
}

TString TempDatabaseName() {
  return TString("temp.db");
}

// Deletes the entry when present (errors ignored); true when it is gone.
bool DeleteEntryQuietly(const TDirectory& folder, const TString& name) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    if (folder.EntryExists(name)) {
      folder.DeleteEntry(name, false);
    }
  } catch (const TException&) {
  }
  // The answer comes from a second look at the folder, not from whether the delete threw, so an
  // entry that was never there also counts as gone. This check sits outside the try block, so an
  // exception from it would reach the caller.
  return !folder.EntryExists(name);
}

} // namespace

// The lambda runs once, on the first call, and C++ guards that initialisation against concurrent
// callers. The environment and user name are therefore fixed at that moment. Without an
// environment the placeholder is replaced by empty text, and the methods test `mEnvironment`
// before using it.
TInterfaceRef<IDatabaseFileSetup> TDatabaseFileSetup::SGet() {
  static const TInterfaceRef<IDatabaseFileSetup> instance = [] {
    const TPtr<NAppEnv::TBaseAppEnv> environment = NAppEnv::SGetAppEnv();
    TPathReplacements replacements;
    replacements.emplace_back(TString("%%USERNAME%%"),
                              environment ? environment->GetUserName() : TString());
    return TInterfaceRef<IDatabaseFileSetup>(new TDatabaseFileSetup(
        TInterfaceRef<NAppEnv::IAppEnv>(environment.Get()), TAppInfo::SGlobal(), replacements));
  }();
  return instance;
}

TDatabaseFileSetup::TDatabaseFileSetup(const TInterfaceRef<NAppEnv::IAppEnv>& environment,
                                       const TAppInfo& identity, TPathReplacements replacements)
    : mEnvironment(environment), mIdentity(identity), mReplacements(std::move(replacements)) {}

// Tries the debug option first and falls back to the environment. Only a valid folder is
// remembered, so after a failure the next call tries both sources again. When neither yields a
// folder, the result is invalid and callers must check it.
TDirectory TDatabaseFileSetup::GetDatabaseDirectory() {
  if (mDatabaseDirectory.IsValid()) {
    return mDatabaseDirectory;
  }
  {
    const TExceptionModeScope quiet(KExceptionLogNothing);
    try {
      TDirectory folder = DirectoryFromOption(KDatabaseDirectoryOption, mReplacements, true);
      if (folder.IsValid()) {
        // Moves `folder` itself down one level, so the next call continues from there: an option
        // of D:\data gives D:\data, then the name-and-version folder, then Database. `Setup`
        // relies on these two levels when it climbs back to the root. The member is assigned last,
        // so a throw in either step leaves it unset and the environment is asked instead.
        folder.DescendCreating(TString::FromUtf8(mIdentity.GetAppNameAndVersion()));
        mDatabaseDirectory = folder.DescendCreating(TString("Database"));
      }
    } catch (const TException& exception) {
      const TOptionLookup option = TOptionRegistry::SGetOption(KDatabaseDirectoryOption);
      const TString value =
          option ? TextFromOsPath(option.GetValueText()) : TString("(no debug option set)");
      LogDatabase(SFormat("Error accessing/creating database directory set by debug options at "
                          "$1: $2")
                      .AddStringArgument(value)
                      .AddStringArgument(exception.GetMessage())
                      .ToString());
    }
  }
  if (!mDatabaseDirectory.IsValid() && mEnvironment) {
    mDatabaseDirectory = mEnvironment->GetDatabaseDirectory();
  }
  return mDatabaseDirectory;
}

// Returns true only for the call that completes the set-up. False means either that it was already
// done or that it failed. A failure leaves `mIsSetUp` false, so a later call runs all the steps
// again.
bool TDatabaseFileSetup::Setup() {
  if (mIsSetUp) {
    return false;
  }
  const TDirectory folder = GetDatabaseDirectory();
  if (!folder.IsValid()) {
    return false;
  }
  TDirectory root = folder;
  // Undoes the version and Database levels on a copy, leaving `folder` as it was.
  // `FindOldDatabase` descends from this root into the folder of the previous version.
  root.Ascend().Ascend();
  const TFileDesc file(folder, GetFileDatabaseFileName());
  TString previousVersion;
  // Finding no old database does not fail the set-up, since `CopyOldDatabase` reports that only to
  // the log. This condition stops it only when a marked database could not be kept aside or its
  // marker could not be removed.
  if (mEnvironment && mEnvironment->WerePreferencesImported(&previousVersion) &&
      !CopyOldDatabaseOverMarked(root, file, previousVersion)) {
    return false;
  }
  mDatabaseFile = file;
  mIsSetUp = true;
  LogDatabase(TString("Loading database from ") + file.GetFullPath());
  return true;
}

bool TDatabaseFileSetup::CopyOldDatabaseOverMarked(const TDirectory& root, const TFileDesc& file,
                                                   const TString& version) {
  const TDirectory folder = file.Folder();
  // Order matters here: the marked files are set aside before the copy, because
  // `ReplaceDatabaseWithCopy` deletes the current file set. The marker goes last, once a file is
  // in place.
  const bool marked = IsDatabaseFolderMarkedCorrupt(folder);
  if (marked && !KeepMarkedDatabaseAside(file)) {
    return false;
  }
  CopyOldDatabase(root, file, version, mIdentity);
  // Without a copy the marker stays: the library's open rebuilds the database and rescans.
  if (!marked || !file.Exists() || DeleteCorruptedDatabaseIndicator(folder)) {
    return true;
  }
  LogDatabase(SFormat("Error: Could not delete corrupted database indicator in directory $1. "
                      "Unable to initialize database.")
                  .AddStringArgument(folder.GetPathString())
                  .ToString());
  return false;
}

// False stops `Setup` before anything is deleted. An empty name from the set-aside call still
// counts as success; there is just no kept file to log.
bool KeepMarkedDatabaseAside(const TFileDesc& file) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    const TString aside = SetDatabaseFileSetAside(file.Folder(), file.GetName());
    if (!aside.IsEmpty()) {
      LogDatabase(TString("Kept the corrupted database as ") +
                  TFileDesc(file.Folder(), aside).GetFullPath());
    }
    return true;
  } catch (const TException& exception) {
    LogDatabase(SFormat("Error: Could not keep corrupted database file $1 aside: $2. Unable to "
                        "initialize database.")
                    .AddStringArgument(file.GetFullPath())
                    .AddStringArgument(exception.GetMessage())
                    .ToString());
    return false;
  }
}

// An unset option gives an invalid folder, while a relative path throws, so callers must handle
// both. `GetDatabaseDirectory` catches the exception and logs it.
TDirectory DirectoryFromOption(const char* optionName, const TPathReplacements& replacements,
                               bool isFolder) {
  const TOptionLookup option = TOptionRegistry::SGetOption(optionName);
  if (!option) {
    return TDirectory();
  }
  // Placeholders are filled in before the absolute-path check, so the check judges the final path.
  TString path = ApplyPathReplacements(TextFromOsPath(option.GetValueText()), replacements);
  // A relative folder would move with the current directory of whoever starts the program.
  if (!IsAbsolutePath(path)) {
    TException::SThrow(TDirectoryTexts::sErrorInvalidPath, path);
  }
  // For an option that names a file, the last part is split off and dropped: D:\logs\a.txt leaves
  // D:\logs.
  if (!isFolder) {
    TDirectory parent;
    TString name;
    parent.SetFromPathText(path, name);
    path = parent.GetPathString();
  }
  TDirectory folder;
  folder.WalkPath(TDirectory(), path, true);
  return folder;
}

TString ApplyPathReplacements(const TString& text, const TPathReplacements& replacements) {
  TString result = text;
  for (const auto& [placeholder, value] : replacements) {
    // Each replacement works on the result of the one before, so a value that contains a later
    // placeholder is expanded too. The order of the list therefore matters.
    result = result.Replace(placeholder, value);
  }
  return result;
}

// Every failure is logged and returns an empty description, whose invalid folder is what
// `CopyOldDatabase` tests for.
TFileDesc FindOldDatabase(const TDirectory& root, const TString& version,
                          const TAppInfo& identity) {
  LogDatabase(SFormat("Looking for an old database from version $1 in root location $2")
                  .AddStringArgument(version)
                  .AddStringArgument(root.GetPathString())
                  .ToString());
  TDirectory folder = root;
  {
    const TExceptionModeScope quiet(KExceptionLogNothing);
    try {
      // The folder name is the application name, a space and the version: name App with version
      // 1.4 gives "App 1.4" under the root.
      folder.Descend(TString::FromUtf8(identity.GetAppName()) + " " + version);
      folder.Descend(TString("Database"));
    } catch (const TException&) {
      LogDatabase(TString(KCopyPrefix) +
                  "Failure. Database folder of previous version does not exist.");
      return TFileDesc();
    }
  }
  const TFileDesc old(folder, GetFileDatabaseFileName());
  if (!folder.FileExists(old.GetName())) {
    LogDatabase(TString(KCopyPrefix) +
                "Failure. Database file of previous version does not exist.");
    return TFileDesc();
  }
  if (IsDatabaseFolderMarkedCorrupt(folder)) {
    LogDatabase(TString(KCopyPrefix) +
                "Failure. Database file of previous version marked as corrupt.");
    return TFileDesc();
  }
  return old;
}

// The current files are touched only after the old database has been found, opened and fully
// backed up, so an early return leaves them as they were.
void CopyOldDatabase(const TDirectory& root, const TFileDesc& file, const TString& version,
                     const TAppInfo& identity) {
  const TFileDesc old = FindOldDatabase(root, version, identity);
  if (!old.Folder().IsValid()) {
    return;
  }
  LogDatabase(TString("About to copy database from old database file ") + old.GetFullPath());
  TPtr<IDatabase> connection = SNewDatabase();
  if (!OpenOldDatabase(*connection, old)) {
    return;
  }
  // The temporary copy is written in the target folder, so putting it in place is a rename within
  // one folder rather than another copy.
  const TFileDesc temp(file.Folder(), TempDatabaseName());
  if (!BackupOldDatabase(*connection, temp)) {
    return;
  }
  ReplaceDatabaseWithCopy(file, temp);
  if (file.Exists()) {
    LogDatabase(TString(KCopyPrefix) + "Successfully copied database from version " + version);
  } else {
    LogDatabase(TString(KCopyPrefix) + "Could not rename temporary copy.");
  }
}

bool OpenOldDatabase(IDatabase& connection, const TFileDesc& old) {
  // The settings are made before `Open`. Another process may still be using the old database, and
  // the busy timeout lets this connection wait for a lock instead of failing at once.
  connection.SetFilePath(old);
  connection.SetJournalMode(IDatabase::KJournalWal);
  connection.SetAutoCheckpointSuspended(true);
  connection.SetBusyTimeout(10000);
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    connection.Open();
    return true;
  } catch (const TException& exception) {
    LogDatabase(
        TString(KCopyPrefix) +
        "Failure. Old database file could not be opened. ErrorMessage: " + exception.GetMessage());
    return false;
  }
}

bool BackupOldDatabase(IDatabase& connection, const TFileDesc& temp) {
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // The backup goes through the open connection because copying the main file alone would miss
    // transactions still in the write-ahead log.
    connection.BackupTo(temp, -1);
    return true;
  } catch (const TException& exception) {
    // Removes a partly written copy, so that it cannot be mistaken for a complete one.
    DeleteDatabaseFileSet(temp.Folder(), temp.GetName());
    LogDatabase(TString("Copying old database failed with error message: ") +
                exception.GetMessage());
    return false;
  }
}

void ReplaceDatabaseWithCopy(const TFileDesc& file, const TFileDesc& temp) {
  const TDirectory folder = file.Folder();
  TString left;
  for (const TString& name : GetFileDatabaseFileSetNames()) {
    // The delete must stay the first operand, so that it runs for every name even after a failure.
    // `left` keeps the first name that resisted: if the second and third of three remain, it holds
    // the second.
    if (!DeleteEntryQuietly(folder, name) && left.IsEmpty()) {
      left = name;
    }
  }
  if (!temp.Exists()) {
    return;
  }
  const auto logFailure = [&](const TString& message) {
    LogDatabase(SFormat("Could not replace file $1 with $2: $3")
                    .AddStringArgument(file.GetName())
                    .AddStringArgument(temp.GetName())
                    .AddStringArgument(message)
                    .ToString());
  };
  if (!left.IsEmpty()) {
    // The copy would be paired with the old log or journal, which SQLite would replay into it.
    logFailure(left + " could not be deleted");
    DeleteDatabaseFileSet(temp.Folder(), temp.GetName());
    return;
  }
  const TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // The rename comes after the old set is gone, so the target name is free. Exceptions end in
    // the log below and do not reach `CopyOldDatabase`, which looks for the file instead.
    temp.Folder().RenameEntry(temp.GetName(), file.GetName());
    // The copy's own journal stays behind under the temporary name.
    DeleteDatabaseFileSet(temp.Folder(), temp.GetName());
  } catch (const TException& exception) {
    logFailure(exception.GetMessage());
  }
}

} // namespace kestrix
