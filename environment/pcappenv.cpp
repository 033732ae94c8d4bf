// The environment of this platform: the folder layout, the first-start import of older
// preferences, the user's folders and the application folders.
#include "environment/pcappenv.h"

#include "core/exception.h"
#include "core/log.h"
#include "environment/pathhelpers.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/system.h"

namespace kestrix {
namespace {

const TString& PreferencesName() {
  static const TString name(u"Preferences");
  return name;
}

// The folder of a path text; invalid for the empty text or one that names no folder path.
TDirectory FolderOfText(const TString& path) {
  if (path.IsEmpty())
    return TDirectory();
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    return TDirectory(path);
  } catch (const TException&) {
    return TDirectory();
  }
}

TDirectory FolderOfOsPath(const std::string& path) {
  return FolderOfText(TextFromOsPath(path));
}

// Where a special folder is on this system, and whether it is the user's own (made on demand).
struct TShellFolderPlace {
  std::string path;
  bool ofUser = false;
};

TShellFolderPlace ShellFolderPlace(int32_t csidl) {
  switch (csidl) {
  case KCsidlPersonal:
    return {platform::DocumentsFolder(), true};
  case KCsidlMyMusic:
    return {platform::MusicFolder(), true};
  case KCsidlDesktopDirectory:
    return {platform::DesktopFolder(), true};
  case KCsidlAppData:
    return {platform::ConfigHome(), true};
  case KCsidlLocalAppData:
    return {platform::DataHome(), true};
  case KCsidlCommonAppData:
    return {platform::SystemConfigFolder(), false};
  default:
    return {};
  }
}

// A copy of `folder` in its sub-folder `name`, made when missing.
TDirectory DescendedCreating(TDirectory folder, const TString& name) {
  if (folder.SubFolderExists(name))
    return folder.Descend(name);
  return folder.DescendCreating(name);
}

// The folder an import fills before it is renamed to Preferences, so that a Preferences folder is
// only ever whole: an import that fails (no room, a file it cannot read) or is cut off leaves
// none, and the next start imports again.
const TString& ImportingName() {
  static const TString name(u"Preferences.importing");
  return name;
}

// Where the log lines of an import go, and the folder they name for the staging folder's path.
struct TImportLog {
  const char* channel;
  std::string staging;
  std::string preferences;
};

// The progress of the preference copies: the context is the import's `TImportLog`.
void LogCopiedFile(void* context, const TDirectory& target, const TString& name,
                   const TDirectory& source, const TString& sourceName) {
  const auto& log = *static_cast<const TImportLog*>(context);
  std::string targetPath = target.GetPathString().ToUtf8StdString();
  if (targetPath.starts_with(log.staging))
    targetPath.replace(0, log.staging.size(), log.preferences);
  TLogBase::LogF(ALogBase::SCurrentLog(), log.channel, "Copied \"%s%s\" to \"%s%s\"",
                 source.GetPathString().ToUtf8StdString().c_str(),
                 sourceName.ToUtf8StdString().c_str(), targetPath.c_str(),
                 name.ToUtf8StdString().c_str());
}

// Whether the entry is a folder or a regular file, not a link: imports never follow links.
bool IsPlainEntry(const TFileDesc& entry) {
  platform::FileStatus status;
  // A folder's path ends in '/', through which the system follows a link: looked at without it.
  std::string path = entry.ToOsPath();
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return !path.empty() && platform::GetFileStatus(path, status) == 0 && status.exists &&
         !status.isLink && (status.isFile || status.isFolder);
}

// A start-up step that could not be done, on the environment's channel.
void LogSkippedStep(const char* what, const TException& exception) {
  ALogBase::SCurrentLog().Log("PcEnvInit", TString(what) + exception.GetMessage());
}

bool IsImportablePreferencesFile(const TFileDesc& entry) {
  return IsPreferencesFile(entry) && IsPlainEntry(entry);
}

// Whether a source of preferences may be read: the user's own folders always; anything in the
// machine's shared configuration only when it and every folder above it are root's and
// writable by nobody else.
bool IsTrustedSource(const TDirectory& source, const TDirectory& commonConfig) {
  if (!commonConfig.IsValid() || !source.IsSameOrBelow(commonConfig))
    return true;
  return platform::IsTrustedSystemFolder(source.ToOsPath());
}

struct TPreferencesCandidate {
  TDirectory folder;
  TString versionText;
};

struct TPreferencesSource {
  TDirectory folder;
  TString versionText;
  TString previousVersionText;
};

TPreferencesCandidate FindPreferencesCandidate(const TDirectory& base, const TString& appName,
                                               const TString& versionText, bool strictlyOlder) {
  if (!base.Exists())
    return {};
  TDirectory found;
  TString foundVersion;
  if (!FindVersionDirectory(base, appName, versionText, strictlyOlder, found, &foundVersion) ||
      !found.SubFolderExists(PreferencesName()))
    return {};
  return {found.Descend(PreferencesName()), foundVersion};
}

TPreferencesSource ChoosePreferencesSource(const TDirectory& userBase, const TDirectory& sharedBase,
                                           const TString& appName, const TString& versionText) {
  const TPreferencesCandidate user = FindPreferencesCandidate(userBase, appName, versionText, true);
  TPreferencesCandidate shared;
  if (sharedBase.Exists())
    shared = FindPreferencesCandidate(sharedBase, appName, versionText, false);
  const bool haveUser = user.folder.IsValid();
  const bool haveShared = shared.folder.IsValid() && IsTrustedSource(shared.folder, sharedBase);
  if (haveUser && haveShared) {
    const TVersion userVersion(user.versionText.ToUtf8StdString().c_str());
    const TVersion sharedVersion(shared.versionText.ToUtf8StdString().c_str());
    if (sharedVersion <= userVersion)
      return {user.folder, user.versionText, user.versionText};
    return {shared.folder, shared.versionText, user.versionText};
  }
  if (haveShared)
    return {shared.folder, shared.versionText, TString()};
  if (haveUser)
    return {user.folder, user.versionText, user.versionText};
  return {};
}

void CopyUserRemoteScripts(const TDirectory& preferences, const TDirectory& source,
                           TImportLog log) {
  const TString scripts(u"User Remote Scripts");
  if (!source.SubFolderExists(scripts))
    return;
  preferences.CreateSubDirectory(scripts);
  TDirectory target(preferences);
  target.Descend(scripts);
  TDirectory from(source);
  from.Descend(scripts);
  log.channel = "UserRemoteScript";
  target.CopyContents(from, true, &IsPlainEntry, false, {&log, &LogCopiedFile});
}

// Copies the older version's preferences into a staging folder of `userApp` and renames it to
// Preferences, which it answers. A staging folder that an import cut off left is removed first;
// one whose import fails is removed and the failure thrown on.
TDirectory ImportPreferences(const TDirectory& userApp, const TDirectory& source) {
  userApp.DeleteEntry(ImportingName(), true);
  TDirectory staging(userApp);
  staging.DescendCreating(ImportingName());
  TDirectory preferences(userApp);
  TImportLog log{"OldPrefs", staging.GetPathString().ToUtf8StdString(),
                 (userApp.GetPathString() + PreferencesName() + TString(u"/")).ToUtf8StdString()};
  try {
    staging.CopyContents(source, true, &IsImportablePreferencesFile, false, {&log, &LogCopiedFile});
    CopyUserRemoteScripts(staging, source, log);
    userApp.RenameEntry(ImportingName(), PreferencesName());
  } catch (const TException&) {
    TExceptionModeScope quiet(KExceptionLogNothing);
    // The import's failure is what goes on; a staging folder left here goes at the next start.
    try {
      userApp.DeleteEntry(ImportingName(), true);
    } catch (const TException&) {
    }
    throw;
  }
  return preferences.Descend(PreferencesName());
}

} // namespace

// --- System paths ------------------------------------------------------------------------------

TString SGetShellFolderPath(int32_t csidl) {
  const TShellFolderPlace place = ShellFolderPlace(csidl);
  if (place.path.empty())
    return TString();
  if (place.ofUser) {
    if (const int error = platform::MakeFolderWithParents(place.path, 0700)) {
      ALogBase::SCurrentLog().Log("PcEnvInit", TString(u"Cannot create the folder ") +
                                                   TextFromOsPath(place.path) + TString(u": ") +
                                                   TextFromOsPath(platform::ErrorText(error)));
      return TString();
    }
  }
  return TextFromOsPath(place.path);
}

TDirectory TPcSystemPathProvider::GetUserAppDataDirectory() const {
  return FolderOfText(SGetShellFolderPath(KCsidlAppData));
}

TDirectory TPcSystemPathProvider::GetCommonAppDataDirectory() const {
  const TString path = SGetShellFolderPath(KCsidlCommonAppData);
  ALogBase::SCurrentLog().Log("PcEnvInit",
                              TString(u"Looking for global app dir at location ") + path);
  return FolderOfText(path);
}

TDirectory TPcSystemPathProvider::GetDocumentsDirectory() const {
  return FolderOfText(SGetShellFolderPath(KCsidlPersonal));
}

TDirectory TPcSystemPathProvider::GetTempDirectory() const {
  return SGetTempPath();
}

TDirectory SGetTempPath() {
  const TDirectory folder = FolderOfOsPath(platform::TemporaryFolder());
  return folder.IsValid() ? folder : TDirectory(TString(u"/tmp/"));
}

bool SDirectoryNameEquals(const TDirectory& folder, const TString& name) {
  return !folder.IsDesktopRoot() && folder.IsValid() && folder.GetName() == name;
}

// --- Creation ----------------------------------------------------------------------------------

void TPcAppEnv::SCreateAndInstall(const TAppInfo& appInfo, bool importOlderPreferences) {
  SCreateAndInstall(appInfo, importOlderPreferences, new TPcSystemPathProvider);
}

void TPcAppEnv::SCreateAndInstall(const TAppInfo& appInfo) {
  SCreateAndInstall(appInfo, false);
}

void TPcAppEnv::SCreateAndInstall(const TAppInfo& appInfo, bool importOlderPreferences,
                                  const TPtr<IPcSystemPathProvider>& provider) {
  TPtr<TPcAppEnv> environment = new TPcAppEnv;
  environment->mPathProvider = provider;
  environment->SetAppInfo(appInfo);
  environment->LayOutFolders(importOlderPreferences);
  NAppEnv::SSetAppEnv(environment);
}

void TPcAppEnv::LayOutFolders(bool importOlderPreferences) {
  const TAppInfo info = GetAppInfo();
  const TString maker = TString::FromUtf8(info.GetMakerName());
  {
    TExceptionModeScope quiet(KExceptionLogNothing);
    try {
      mMakerDir = DescendedCreating(mPathProvider->GetUserAppDataDirectory(), maker);
    } catch (const TException&) {
      mMakerDir = TDirectory();
    }
  }
  const TDirectory common = mPathProvider->GetCommonAppDataDirectory();
  if (common.Exists() && common.SubFolderExists(maker)) {
    TDirectory shared(common);
    shared.Descend(maker);
    if (shared.SubFolderExists(TString(u"CommonConfiguration")))
      mCommonConfigDir = shared.Descend(TString(u"CommonConfiguration"));
  }
  mUserAppDir = mMakerDir;
  {
    TExceptionModeScope quiet(KExceptionLogNothing);
    try {
      mUserAppDir = DescendedCreating(mMakerDir, TString::FromUtf8(info.GetAppNameAndVersion()));
    } catch (const TException&) {
      mUserAppDir = mMakerDir;
    }
  }
  // A home where nothing can be made still runs: the steps below leave their folders invalid.
  try {
    ImportOlderPreferences(importOlderPreferences);
  } catch (const TException& exception) {
    LogSkippedStep("The preferences folder is not available: ", exception);
  }
  try {
    mCacheDir = TDirectory(mMakerDir).DescendCreating(TString(u"Cache"));
  } catch (const TException& exception) {
    LogSkippedStep("The cache folder is not available: ", exception);
  }
}

void TPcAppEnv::ImportOlderPreferences(bool importOlderPreferences) {
  const TAppInfo info = GetAppInfo();
  const TString versionText = TString::FromUtf8(info.GetVersionText());
  TDirectory preferences(mUserAppDir);
  if (preferences.SubFolderExists(PreferencesName())) {
    SetPreferencesOrigin(2, 0, TString());
    mPreviousVersionText = versionText;
    mPreferencesDir = preferences.Descend(PreferencesName());
    return;
  }
  const TPreferencesSource source = ChoosePreferencesSource(
      mMakerDir, mCommonConfigDir, TString::FromUtf8(info.GetAppName()), versionText);
  mPreviousVersionText = source.previousVersionText;
  if (!importOlderPreferences || !source.folder.IsValid()) {
    mPreferencesDir = preferences.DescendCreating(PreferencesName());
    SetPreferencesOrigin(0, 0, TString());
    return;
  }
  mPreferencesDir = ImportPreferences(mUserAppDir, source.folder);
  const bool shared = source.folder.Exists() && mCommonConfigDir.Exists() &&
                      source.folder.IsInside(mCommonConfigDir);
  SetPreferencesOrigin(1, shared ? 1 : 0, source.versionText);
}

// --- Answers -----------------------------------------------------------------------------------

bool TPcAppEnv::FindOlderPreferencesDirectory(const TString& appName, const TString& versionText,
                                              TDirectory& folder, TString* foundVersion) const {
  if (!FindVersionDirectory(mMakerDir, appName, versionText, true, folder, foundVersion))
    return false;
  if (!folder.IsValid() || !folder.SubFolderExists(PreferencesName()))
    return false;
  folder.Descend(PreferencesName());
  return true;
}

TDirectory TPcAppEnv::GetUserDocumentsDirectory(bool create) const {
  TDirectory documents = mPathProvider->GetDocumentsDirectory();
  if (!documents.IsValid())
    documents = mPreferencesDir;
  if (!documents.IsValid())
    return TDirectory();
  const TString maker = TString::FromUtf8(GetAppInfo().GetMakerName());
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    if (create)
      return documents.DescendCreating(maker);
    if (documents.SubFolderExists(maker))
      return documents.Descend(maker);
  } catch (const TException&) {
  }
  return TDirectory();
}

TDirectory TPcAppEnv::GetDatabaseDirectory() const {
  return TDirectory(mUserAppDir).DescendCreating(TString(u"Database"));
}

TString TPcAppEnv::GetUserName() {
  if (mUserName.IsEmpty())
    mUserName = TextFromOsPath(platform::UserName());
  return mUserName;
}

void InitAppEnv() {
  TPcAppEnv::SCreateAndInstall(TAppInfo::SGlobal(), true);
}

TPtr<TPcAppEnv> SGetPcAppEnv() {
  const TPtr<NAppEnv::TBaseAppEnv> installed = NAppEnv::SGetAppEnv();
  return dynamic_cast<TPcAppEnv*>(installed.Get());
}

// --- Application folders -----------------------------------------------------------------------

namespace {

// The executable folder's parent, into the entry `name` when there is one.
TDirectory ParentEntryOfExecutable(const TString& name) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = TDirectory::SExecutableDirectory();
    folder.Ascend();
    if (folder.EntryExists(name))
      folder.Descend(name);
    return folder;
  } catch (const TException&) {
    return TDirectory();
  }
}

// The user's special folder, else the preferences folder.
TDirectory UserFolderOrPreferences(int32_t csidl) {
  const TDirectory folder = FolderOfText(SGetShellFolderPath(csidl));
  return folder.IsValid() ? folder : NAppEnv::SGetPreferencesDirectory();
}

} // namespace

TDirectory SGetInstalledResourcesDirectory() {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = TDirectory::SExecutableDirectory();
    const TString resources(u"Resources");
    while (folder.IsValid() && !folder.IsDesktopRoot() && !folder.IsVolumeRoot()) {
      if (folder.SubFolderExists(resources) && folder.SubFolderExists(TString(u"Program")))
        return folder.Descend(resources);
      folder.Ascend();
    }
  } catch (const TException&) {
  }
  return TDirectory();
}

TDirectory SGetDocsDirectory() {
  return ParentEntryOfExecutable(TString(u"Docs"));
}

TDirectory SGetLegalDirectory() {
  return ParentEntryOfExecutable(TString(u"Legal"));
}

TDirectory SGetDesktopDirectory() {
  return UserFolderOrPreferences(KCsidlDesktopDirectory);
}

TDirectory SGetHomeDirectory() {
  return UserFolderOrPreferences(KCsidlPersonal);
}

TDirectory SGetUserSupportDirectory() {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory home = SGetHomeDirectory();
    const TString maker = TString::FromUtf8(TAppInfo::SMakerName());
    if (!home.SubFolderExists(maker))
      home.CreateSubDirectory(maker);
    return home.Descend(maker);
  } catch (const TException&) {
    return TDirectory();
  }
}

} // namespace kestrix
