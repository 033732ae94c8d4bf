// `TDatabaseFileSetup`: where the content library's database file lives, prepared before the
// database is opened.
//
// The database folder is the debug option "DatabaseDirectory" ("%%USERNAME%%" in it replaced by
// the login name) followed by the application name and version and "Database", or else the
// environment's database folder. On the first run of a new version `Setup` copies the previous
// version's database forward through "temp.db". A database that an earlier run marked corrupt is
// never deleted: the library's open keeps it aside and rebuilds with a rescan, or, when the
// previous version's database is copied forward, `Setup` keeps it aside before the copy.
//
//   TInterfaceRef<IDatabaseFileSetup> setup = TDatabaseFileSetup::SGet();
//   if (setup->Setup()) fileSystem->Open(setup->GetDatabaseFile(), ...);
//
// Every step logs on channel "Database". Lifetime: the process-wide instance is made by the first
// `SGet` and kept until the static destructors run. Thread-safety: the first `SGet` must not race
// another; afterwards one thread at a time.
#pragma once

#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/ptr.h"
#include "core/string.h"
#include "database/database.h"
#include "environment/appenv.h"
#include "environment/directory.h"
#include "services/interfaceref.h"

namespace kestrix {

// {placeholder, value} pairs applied to a path text in order.
using TPathReplacements = std::vector<std::pair<TString, TString>>;

class IDatabaseFileSetup {
public:
  // Prepares the database location; false at once after an earlier success, and false when a
  // database marked corrupt could not be kept aside for the previous version's copy.
  virtual bool Setup() = 0;
  // The database folder (computed once, then kept).
  virtual TDirectory GetDatabaseDirectory() = 0;
  // The database file set by a successful `Setup`; empty before.
  virtual TFileDesc GetDatabaseFile() = 0;

protected:
  ~IDatabaseFileSetup() = default;
};

class TDatabaseFileSetup : public TForgetable, public IDatabaseFileSetup {
public:
  // The process-wide instance, made on the first call with the global environment and identity
  // and the replacement of "%%USERNAME%%" by the login name.
  static TInterfaceRef<IDatabaseFileSetup> SGet();

  TDatabaseFileSetup(const TInterfaceRef<NAppEnv::IAppEnv>& environment, const TAppInfo& identity,
                     TPathReplacements replacements);

  bool Setup() override;
  TDirectory GetDatabaseDirectory() override;
  TFileDesc GetDatabaseFile() override { return mDatabaseFile; }

private:
  // Copies the previous version's database forward. A database marked corrupt is kept aside
  // first, and its marker goes once the copy has taken its place. False (logged) when the marked
  // files or the marker cannot be moved out of the way.
  [[nodiscard]] bool CopyOldDatabaseOverMarked(const TDirectory& root, const TFileDesc& file,
                                               const TString& version);

  bool mIsSetUp = false;
  TDirectory mDatabaseDirectory;
  TFileDesc mDatabaseFile;
  TInterfaceRef<NAppEnv::IAppEnv> mEnvironment;
  TAppInfo mIdentity;
  TPathReplacements mReplacements;
};

// The folder named by the debug option with the replacements applied, every missing component
// created; with `isFolder` false the option names a file and its folder is returned. An empty
// folder when the option is unset. Throws `TException` when the folder cannot be made.
TDirectory DirectoryFromOption(const char* optionName, const TPathReplacements& replacements,
                               bool isFolder);
// The text with every placeholder replaced by its value, pair by pair.
TString ApplyPathReplacements(const TString& text, const TPathReplacements& replacements);

// The previous version's database below `root` ("<app> <version>/Database/files.db"); empty when
// its folder or file is missing or the folder is marked corrupt.
TFileDesc FindOldDatabase(const TDirectory& root, const TString& version, const TAppInfo& identity);
// Renames the database file set of `file`, marked corrupt, aside with the date (logged); false
// (logged) when a file cannot be renamed.
[[nodiscard]] bool KeepMarkedDatabaseAside(const TFileDesc& file);
// Copies the previous version's database to `file` through "temp.db" beside it.
void CopyOldDatabase(const TDirectory& root, const TFileDesc& file, const TString& version,
                     const TAppInfo& identity);
// Opens the old database for copying (write-ahead log, checkpoints held, 10 s busy timeout).
bool OpenOldDatabase(IDatabase& connection, const TFileDesc& old);
// Backs the open database up into `temp` in one step; a failed copy is deleted.
bool BackupOldDatabase(IDatabase& connection, const TFileDesc& temp);
// Replaces the database file set of `file` by the copy `temp`. The copy is renamed only when no
// file of the old set is left beside it (a left-over log would be replayed into the copy);
// otherwise the copy is removed.
void ReplaceDatabaseWithCopy(const TFileDesc& file, const TFileDesc& temp);

} // namespace kestrix
