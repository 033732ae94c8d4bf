// The application environment of this platform (`TPcAppEnv`), the one the program installs, and
// the application folders the special directories register.
//
// Made once at start-up from the identity record (`InitAppEnv`). The folders follow the XDG
// layout: the maker's folder is "<config>/<maker>/" ($XDG_CONFIG_HOME, else ~/.config), with the
// per-user application folder "<maker>/<app> <version>/" and its "Preferences" folder (where
// Options.txt lives), and the cache folder "<maker>/Cache/". On the first start of a version the
// preference files of the newest older version are copied into the new Preferences folder; the
// machine's shared configuration folder "/etc/xdg/<maker>/CommonConfiguration/" takes part only
// when it and every folder above it are owned by root and writable by nobody else, and only
// regular files are copied, never links.
//
// The import fills the staging folder "Preferences.importing" and renames it to Preferences once
// whole. It copies what this user can read: an entry it cannot read (another user's, an input or
// output error) is left out with a "Skipped" line saying why on the copy's channel. A staging
// folder it cannot remove (another user's) is passed over for "Preferences.importing-<n>". An
// import that cannot finish (no room, the file-size limit) still leaves a Preferences folder, an
// empty one marked by the file "Preferences.unimported" beside it: the next start imports into it
// again while it stays empty, never over a folder the user has put something in.
//
// Missing folders are made as they are needed: the user's configuration folder with its parents,
// then the maker's, application, Preferences and Cache folders (all mode 0700). A folder that
// cannot be made (no home, a read-only home) stays invalid, and so do the folders below it; the
// environment is still installed, with the reason (the path and the system's text) on the log
// channel "PcEnvInit".
//
//   InitAppEnv();                                  // after TAppInfo::SSetGlobal
//   NAppEnv::SGetAppEnv()->GetPreferencesDirectory();
//
// Thread-safety: made on the main thread before other threads run; read-only afterwards except
// the user-name cache (main thread).
#pragma once

#include <cstdint>
#include <string>

#include "core/appinfo.h"
#include "core/object.h"
#include "core/ptr.h"
#include "environment/appenv.h"
#include "environment/directory.h"

namespace kestrix {

// Where the user's and the machine's folders are. Counted objects.
class IPcSystemPathProvider : public TForgetable {
public:
  // The user's application-data folder ($XDG_CONFIG_HOME, else ~/.config).
  virtual TDirectory GetUserAppDataDirectory() const = 0;
  // The machine's shared configuration folder (/etc/xdg when it can be trusted, else invalid).
  virtual TDirectory GetCommonAppDataDirectory() const = 0;
  // The user's documents folder.
  virtual TDirectory GetDocumentsDirectory() const = 0;
  // The folder for temporary files.
  virtual TDirectory GetTempDirectory() const = 0;
};

// The system's folders.
class TPcSystemPathProvider final : public IPcSystemPathProvider {
public:
  TDirectory GetUserAppDataDirectory() const override;
  // Logs "Looking for global app dir at location <path>" on "PcEnvInit" first.
  TDirectory GetCommonAppDataDirectory() const override;
  TDirectory GetDocumentsDirectory() const override;
  TDirectory GetTempDirectory() const override;
};

// Answers an invalid folder to everything.
class TNullPcSystemPathProvider final : public IPcSystemPathProvider {
public:
  TDirectory GetUserAppDataDirectory() const override { return TDirectory(); }
  TDirectory GetCommonAppDataDirectory() const override { return TDirectory(); }
  TDirectory GetDocumentsDirectory() const override { return TDirectory(); }
  TDirectory GetTempDirectory() const override { return TDirectory(); }
};

class TPcAppEnv final : public NAppEnv::TBaseAppEnv {
public:
  // Makes the environment for the identity record and installs it; with
  // `importOlderPreferences` a new Preferences folder is filled from an older version's. A
  // Preferences or Cache folder that cannot be made is logged with why and left invalid. The
  // environment is installed in every case.
  static void SCreateAndInstall(const TAppInfo& appInfo, bool importOlderPreferences);
  // The same without importing.
  static void SCreateAndInstall(const TAppInfo& appInfo);
  // The same with another provider of the system's folders.
  static void SCreateAndInstall(const TAppInfo& appInfo, bool importOlderPreferences,
                                const TPtr<IPcSystemPathProvider>& provider);

  TString GetPreviousVersionText() const override { return mPreviousVersionText; }
  bool FindOlderPreferencesDirectory(const TString& appName, const TString& versionText,
                                     TDirectory& folder, TString* foundVersion) const override;
  TDirectory GetPreferencesDirectory() const override { return mPreferencesDir; }
  TDirectory GetUserAppDirectory() const override { return mUserAppDir; }
  TDirectory GetCacheDirectory() const override { return mCacheDir; }
  TDirectory GetUserDocumentsDirectory(bool create) const override;
  TDirectory GetDatabaseDirectory() const override;
  TDirectory GetApplicationSupportDirectory() const override { return GetUserAppDirectory(); }
  TString GetUserName() override;
  TDirectory GetTempDirectory() const override { return mPathProvider->GetTempDirectory(); }
  TDirectory GetAlternateTempDirectory() const override { return GetTempDirectory(); }

  // The maker's folder and the shared configuration folder (invalid when missing or untrusted).
  TDirectory GetMakerDirectory() const { return mMakerDir; }
  TDirectory GetCommonConfigDirectory() const { return mCommonConfigDir; }

private:
  TPcAppEnv() = default;
  void LayOutFolders(bool importOlderPreferences);
  // Finds, imports or makes the Preferences folder; empty, or why there is none.
  std::string ImportOlderPreferences(bool importOlderPreferences);

  TPtr<IPcSystemPathProvider> mPathProvider = new TNullPcSystemPathProvider;
  TString mUserName;
  TString mPreviousVersionText;
  TDirectory mPreferencesDir;
  TDirectory mMakerDir;
  TDirectory mCommonConfigDir;
  TDirectory mUserAppDir;
  TDirectory mCacheDir;
};

// Makes and installs the environment of the global identity record, importing older preferences.
void InitAppEnv();
// The installed environment when it is a TPcAppEnv, else empty.
TPtr<TPcAppEnv> SGetPcAppEnv();

// The special folders of the shell-folder lookup, by their numbers.
inline constexpr int32_t KCsidlPersonal = 5;
inline constexpr int32_t KCsidlMyMusic = 13;
inline constexpr int32_t KCsidlDesktopDirectory = 16;
inline constexpr int32_t KCsidlAppData = 26;
inline constexpr int32_t KCsidlLocalAppData = 28;
inline constexpr int32_t KCsidlCommonAppData = 35;

// The path of a special folder, ending in '/'. A missing folder of the user (documents, music,
// desktop, configuration, data) is made first, with every missing folder above it, mode 0700;
// the machine's shared configuration folder is never made. Empty when the folder is unknown,
// cannot be determined (no home, a relative XDG value is ignored) or cannot be made.
TString SGetShellFolderPath(int32_t csidl);
// The folder for temporary files ($TMPDIR, else /tmp/).
TDirectory SGetTempPath();
// Whether the folder's own name equals `name` (ordinal).
bool SDirectoryNameEquals(const TDirectory& folder, const TString& name);

// The application folders (each invalid when it cannot be found):
// "Resources" of the nearest folder at or above the executable's that holds both "Resources"
// and "Program".
TDirectory SGetInstalledResourcesDirectory();
// The parent of the executable's folder, into its "Docs" entry when there is one.
TDirectory SGetDocsDirectory();
// The same with "Legal".
TDirectory SGetLegalDirectory();
// The user's desktop folder, else the preferences folder.
TDirectory SGetDesktopDirectory();
// The user's documents folder, else the preferences folder.
TDirectory SGetHomeDirectory();
// The maker's folder in the user's documents folder, made when missing.
TDirectory SGetUserSupportDirectory();

} // namespace kestrix
