// The application environment: where the application keeps its folders (preferences, the
// per-user application folder, cache, database, documents, temporary files), who the user is, and
// how the preferences of the running version came about (found, created empty, or imported from
// an older version).
//
// One process-wide environment is installed at start-up (`InitAppEnv`, environment/pcappenv.h)
// and read everywhere through `NAppEnv::SGetAppEnv`:
//
//   const TDirectory preferences = NAppEnv::SGetPreferencesDirectory();
//   if (NAppEnv::SGetAppEnv()->IsFirstRunOfMajorVersion()) ...
//
// Also here: the version-folder search ("Kivo 9.5", "Kivo 9.7", ... in a folder) and the filter of
// the files that make up a version's preferences.
//
// Thread-safety: the environment is installed once on the main thread before other threads run
// and only read afterwards; its counted reference is copied by one thread at a time (the count is
// a plain integer). Lifetime: the installed environment lives until process exit.
#pragma once

#include <cstdint>

#include "core/appinfo.h"
#include "core/object.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {
namespace NAppEnv {

class IAppEnv {
public:
  // Whether the running version's preferences folder existed when the environment was made.
  virtual bool HadPreferences() const = 0;
  // Whether that folder was made at this start and filled from an older version's preferences;
  // `fromVersion` (may be null) receives the imported-from version text whatever the answer.
  virtual bool WerePreferencesImported(TString* fromVersion) const = 0;
  // 1 when the imported preferences came from the shared configuration folder, else 0.
  virtual int32_t GetImportSource() const = 0;
  // The version text `IsFirstRunOfMajorVersion` compares with.
  virtual TString GetPreviousVersionText() const = 0;
  // Whether this is the first start of the running major version.
  virtual bool IsFirstRunOfMajorVersion() const = 0;
  // The Preferences folder of the newest strictly older version folder of the user.
  virtual bool FindOlderPreferencesDirectory(const TString& appName, const TString& versionText,
                                             TDirectory& folder, TString* foundVersion) const = 0;
  virtual TDirectory GetPreferencesDirectory() const = 0;
  virtual TDirectory GetUserAppDirectory() const = 0;
  virtual TDirectory GetCacheDirectory() const = 0;
  // The maker's folder in the user's documents; made when `create`, else invalid when missing.
  virtual TDirectory GetUserDocumentsDirectory(bool create) const = 0;
  // The folder of the application's databases, made when missing (on every call).
  virtual TDirectory GetDatabaseDirectory() const = 0;
  virtual TDirectory GetApplicationSupportDirectory() const = 0;
  // The user's login name; empty when the system does not tell it.
  virtual TString GetUserName() = 0;
  virtual TDirectory GetTempDirectory() const = 0;
  virtual TDirectory GetAlternateTempDirectory() const = 0;

protected:
  ~IAppEnv() = default;
};

// The platform-neutral part: the identity record and the origin of the preferences.
class TBaseAppEnv : public TForgetable, public IAppEnv {
public:
  // Copies the identity record.
  void SetAppInfo(const TAppInfo& appInfo) { mAppInfo = appInfo; }
  TAppInfo GetAppInfo() const { return mAppInfo; }
  // Records the origin once: 0 made at this start, 1 imported, 2 existed already.
  void SetPreferencesOrigin(int32_t origin, int32_t importSource, const TString& fromVersion);

  bool HadPreferences() const override { return mPreferencesOrigin == 2; }
  bool WerePreferencesImported(TString* fromVersion) const override;
  int32_t GetImportSource() const override { return mImportSource; }
  bool IsFirstRunOfMajorVersion() const override;

private:
  int32_t mPreferencesOrigin = -1;
  TString mImportedFromVersion;
  int32_t mImportSource = 0;
  TAppInfo mAppInfo;
};

// Installs the environment (an empty reference uninstalls), releasing the one installed before.
void SSetAppEnv(const TPtr<TBaseAppEnv>& environment);
// The installed environment; empty before the installation.
TPtr<TBaseAppEnv> SGetAppEnv();
// The installed environment's preferences folder; a fatal error when none is installed.
TDirectory SGetPreferencesDirectory();
// The installed environment's application-support folder; a fatal error when none is installed.
TDirectory SGetApplicationSupportDirectory();

} // namespace NAppEnv

// Decides whether a folder takes part in a version-folder search. Stack objects.
class TDirMatcher {
public:
  virtual bool Match(const TDirectory& folder) const = 0;

protected:
  ~TDirMatcher() = default;
};

// Takes every folder.
class TDefaultDirMatcher final : public TDirMatcher {
public:
  bool Match(const TDirectory&) const override { return true; }
};

// Searches `parent` for version folders "<prefix> <version>" and picks the highest version at
// most `currentVersion` (strictly below with `strictlyOlder`); pre-release versions only when the
// current one is a pre-release and `releasesOnly` is not set; with `sameMajorOnly` only the
// current major version. The answer goes to `folder` (descended into the folder) and
// `foundVersion` (may be null); false leaves both untouched.
bool FindVersionDirectoryMatching(const TDirectory& parent, const TString& prefix,
                                  const TString& currentVersion, TDirectory& folder,
                                  TString* foundVersion, bool sameMajorOnly, bool releasesOnly,
                                  bool strictlyOlder, const TDirMatcher& matcher);
// The same with every folder taking part, any major version and pre-releases as above.
bool FindVersionDirectory(const TDirectory& parent, const TString& prefix,
                          const TString& currentVersion, bool strictlyOlder, TDirectory& folder,
                          TString* foundVersion);
// Whether the name begins with the prefix; `versionText` becomes the name after the prefix and
// one separating character.
bool SplitVersionDirectoryName(const TString& name, const TString& prefix, TString& versionText);
// Whether the entry is one of the files that make up a version's preferences.
bool IsPreferencesFile(const TFileDesc& entry);

} // namespace kestrix
