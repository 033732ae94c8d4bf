// The environment of this platform: the folder layout, the first-start import of older
// preferences, the user's folders and the application folders.
#include "environment/pcappenv.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/log.h"
#include "environment/pathhelpers.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesync.h"
#include "platform/knownfolders.h"
#include "platform/openfile.h"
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

// `folder`'s sub-folder `name`, made when missing (mode 0700) and then flushed in `folder`;
// invalid when there is none, with why in `reason` (left as it is when `folder` itself is
// invalid).
TDirectory SubFolderMade(const TDirectory& folder, const TString& name, std::string& reason) {
  if (!folder.IsValid())
    return TDirectory();
  const std::string path = folder.ToOsPath() + name.ToUtf8StdString();
  const int error = platform::MakeFolder(path, 0700);
  if (error != 0 && !(error == EEXIST && platform::IsFolder(path))) {
    reason = path + "/: " + platform::ErrorText(error);
    return TDirectory();
  }
  // Flushed so that what is saved in it later stays after a power cut; a folder that a cut takes
  // back all the same is made again at the next start.
  if (error == 0)
    static_cast<void>(platform::SyncFolder(folder.ToOsPath()));
  return FolderOfOsPath(path + "/");
}

// The folder an import fills before it is renamed to Preferences, so that a Preferences folder
// is only ever whole.
constexpr const char* kStagingName = "Preferences.importing";
// Beside a Preferences folder made empty because the import could not finish: while that folder
// stays empty, the next start imports into it again.
constexpr const char* kUnimportedName = "Preferences.unimported";

// A file an import copied: the channel its line goes to, and the paths it names.
struct TCopiedFile {
  const char* channel;
  std::string source;
  std::string target;
};

// What an import writes out: where its lines go, the staging folder's path that they name as the
// Preferences folder's, and the files copied, told only once the import is whole (an import
// rolled back copied nothing).
struct TImportLog {
  const char* channel;
  std::string staging;
  std::string preferences;
  std::vector<TCopiedFile>* copied;
};

void NoteCopiedFile(const TImportLog& log, const std::string& targetFolder,
                    const std::string& sourceFolder, const std::string& name) {
  std::string target = targetFolder;
  if (target.starts_with(log.staging))
    target.replace(0, log.staging.size(), log.preferences);
  log.copied->push_back({log.channel, sourceFolder + name, target + name});
}

void LogCopiedFiles(const std::vector<TCopiedFile>& copied) {
  for (const TCopiedFile& file : copied) {
    TLogBase::LogF(ALogBase::SCurrentLog(), file.channel, "Copied \"%s\" to \"%s\"",
                   file.source.c_str(), file.target.c_str());
  }
}

// "Skipped "<path>": <why>", on the import's channel, written whole (formatted lines are cut at
// 2,000 bytes), so that a path too deep for the system keeps its reason at the end of the line.
void LogSkippedEntry(const TImportLog& log, const std::string& path, const std::string& why) {
  const std::string line = "Skipped \"" + path + "\": " + why;
  static_cast<TLogBase&>(ALogBase::SCurrentLog()).Log(log.channel, line.c_str());
}

// The status of an entry itself, never of what a link points at: 0, or the errno of an entry
// that cannot be looked at (one too deep for a path among them); a missing entry answers 0 with
// `status.exists` false.
int EntryStatusError(std::string path, platform::FileStatus& status) {
  // A folder's path ends in '/', through which the system follows a link: looked at without it.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  status = platform::FileStatus();
  return path.empty() ? 0 : platform::GetFileStatus(path, status);
}

// The same, false when the status cannot be had or the entry is missing.
bool EntryStatus(const std::string& path, platform::FileStatus& status) {
  return EntryStatusError(path, status) == 0 && status.exists;
}

// 0 when this user can read the whole entry (every byte of a file, the names of a folder), else
// why not. A file is opened without waiting, so that a FIFO swapped in is refused.
int ReadThrough(const std::string& path, bool isFolder) {
  if (isFolder) {
    std::vector<std::string> names;
    return platform::ListFolder(path, names);
  }
  std::FILE* file = platform::OpenRegularStream(path, "rb");
  if (file == nullptr)
    return errno;
  std::vector<char> buffer(65536);
  errno = 0;
  while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
  }
  const int error = !std::ferror(file) ? 0 : errno != 0 ? errno : EIO;
  std::fclose(file);
  return error;
}

// What a path leads to, in the words of a "Skipped" line.
const char* KindText(platform::EntryKind kind) {
  using platform::EntryKind;
  static constexpr std::pair<EntryKind, const char*> kTexts[] = {
      {EntryKind::Missing, "nothing"},      {EntryKind::File, "a file"},
      {EntryKind::Folder, "a folder"},      {EntryKind::Fifo, "a FIFO"},
      {EntryKind::Socket, "a socket"},      {EntryKind::Device, "a device"},
      {EntryKind::LinkLoop, "a link loop"},
  };
  for (const auto& [entryKind, text] : kTexts) {
    if (entryKind == kind)
      return text;
  }
  return "";
}

// Why the import passes over the entry `path` (a link when `isLink`); empty when it copies it: a
// file or a folder this user can read, or a link that leads to a file this user can read.
std::string WhyPassedOver(const std::string& path, bool isLink) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (const int error = platform::GetEntryKind(path, kind))
    return platform::ErrorText(error);
  const bool copied =
      kind == platform::EntryKind::File || (kind == platform::EntryKind::Folder && !isLink);
  if (!copied) {
    if (kind == platform::EntryKind::LinkLoop || !isLink)
      return KindText(kind);
    return std::string("a link to ") + KindText(kind);
  }
  const int error = ReadThrough(path, kind == platform::EntryKind::Folder);
  return error == 0 ? std::string() : platform::ErrorText(error);
}

// Copies the entries of `from` that `wanted` takes into the existing folder `to`, and flushes
// them to disk. A link that leads to a file this user can read is copied as that file; every
// other entry that cannot be copied (one this user cannot read, a link to anything else, a link
// loop, a FIFO, a socket, a device, one too deep for a path) is left out with a "Skipped" line
// saying why; a link to a folder is never descended into. 0, or the error
// that stopped the copy (no room, the file-size limit) with the path it stopped at in `where`; a
// stopped copy leaves nothing of what it made.
int CopyReadable(const std::string& from, const std::string& to, const TImportLog& log,
                 const std::function<bool(const std::string& folder, const std::string& name,
                                          bool isFolder)>& wanted,
                 std::string& where) {
  platform::TreeCopyOptions options;
  options.followLinksToFiles = true;
  options.flushToDisk = true;
  options.accept = [&](const std::string& folder, const std::string& name, bool isFolder) {
    const std::string path = folder + name;
    platform::FileStatus status;
    // An entry that cannot be looked at (one too deep for a path) is told, never dropped unseen.
    const int error = EntryStatusError(path, status);
    if ((error == 0 && !status.exists) || !wanted(folder, name, isFolder))
      return false;
    const std::string why =
        error != 0 ? platform::ErrorText(error) : WhyPassedOver(path, status.isLink);
    if (!why.empty())
      LogSkippedEntry(log, path + (isFolder ? "/" : ""), why);
    return why.empty();
  };
  options.copied = [&log](const std::string& target, const std::string& source,
                          const std::string& name) { NoteCopiedFile(log, target, source, name); };
  platform::TreeCopyFailure failure;
  const int error = platform::CopyFolderContents(from, to, options, &failure);
  if (error != 0)
    where = failure.targetFolder + failure.name;
  return error;
}

// A start-up step that could not be done, on the environment's channel, with its reason.
void LogSkippedStep(const char* what, const std::string& reason) {
  ALogBase::SCurrentLog().Log("PcEnvInit", TString(what) + TextFromOsPath(reason));
}

// "<path>: <the system's text for the error>".
std::string Reason(const std::string& path, int error) {
  return path + ": " + platform::ErrorText(error);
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

// Copies the older version's preference files into the staging folder: only files with the
// preference names, never a folder or a link.
int CopyPreferenceFiles(const std::string& source, const std::string& staging,
                        const TImportLog& log, std::string& where) {
  const auto wanted = [](const std::string& folder, const std::string& name, bool isFolder) {
    return !isFolder && IsPreferencesFile(TFileDesc(FolderOfOsPath(folder), TextFromOsPath(name)));
  };
  return CopyReadable(source, staging, log, wanted, where);
}

// Copies the tree "User Remote Scripts" of the older preferences, when there is one this user
// can read, into the staging folder.
int CopyUserRemoteScripts(const std::string& source, const std::string& staging, TImportLog log,
                          std::string& where) {
  const std::string scripts = "User Remote Scripts/";
  platform::FileStatus status;
  if (!EntryStatus(source + scripts, status))
    return 0;
  log.channel = "UserRemoteScript";
  std::string why = WhyPassedOver(source + scripts, status.isLink);
  // A file where the folder of scripts belongs is passed over as well.
  if (why.empty() && !status.isFolder)
    why = status.isLink ? "a link to a file" : "a file";
  if (!why.empty()) {
    const bool folder = status.isFolder && !status.isLink;
    LogSkippedEntry(log, source + (folder ? scripts : scripts.substr(0, scripts.size() - 1)), why);
    return 0;
  }
  if (const int error = platform::MakeFolder(staging + scripts, 0700); error != 0) {
    where = staging + scripts;
    return error;
  }
  const auto all = [](const std::string&, const std::string&, bool) { return true; };
  return CopyReadable(source + scripts, staging + scripts, log, all, where);
}

// A new, empty staging folder in `userApp`: "Preferences.importing", after removing what an
// import cut off left there; when that cannot be removed (another user's), the next free
// "Preferences.importing-<n>", each folder passed over logged with its reason. Empty when none
// can be made, with the last reason in `reason`.
std::string MakeStagingFolder(const std::string& userApp, std::string& reason) {
  constexpr int kTries = 8;
  for (int n = 0; n < kTries; ++n) {
    const std::string path = userApp + kStagingName + (n == 0 ? "" : "-" + std::to_string(n));
    int error = platform::RemoveTree(path);
    if (error == 0 || error == ENOENT)
      error = platform::MakeFolder(path, 0700);
    if (error == 0)
      return path + "/";
    reason = Reason(path + "/", error);
    LogSkippedStep("The import passes over the staging folder ", reason);
  }
  return std::string();
}

// Copies what can be read of the older preferences into a staging folder of `userApp` and
// renames it to Preferences once everything in it is on disk, a rename that flushes `userApp`:
// after a power cut there is a whole Preferences folder, or none and the next start imports
// again. Empty, or why the import could not finish; an import that cannot finish leaves no
// staging folder (one it cannot remove goes at a later start). The "Copied" lines are written
// once the import is whole.
std::string ImportPreferences(const std::string& userApp, const std::string& source) {
  std::string reason;
  const std::string staging = MakeStagingFolder(userApp, reason);
  if (staging.empty())
    return reason;
  std::vector<TCopiedFile> copied;
  const TImportLog log{"OldPrefs", staging, userApp + "Preferences/", &copied};
  std::string where;
  int error = CopyPreferenceFiles(source, staging, log, where);
  if (error == 0)
    error = CopyUserRemoteScripts(source, staging, log, where);
  if (error == 0) {
    where = staging;
    error = platform::SyncFolder(staging);
  }
  if (error == 0) {
    where = userApp + "Preferences";
    error = platform::MoveEntry(staging, where);
    // Renamed, but its folder could not be flushed: the import is whole, and a power cut that
    // takes the rename back leaves it for the next start to do again.
    if (error != 0 && !platform::PathExists(staging) && platform::PathExists(where)) {
      LogSkippedStep("The imported Preferences folder may not survive a power cut: ",
                     Reason(userApp, error));
      error = 0;
    }
  }
  if (error != 0) {
    const int ignored = platform::RemoveTree(staging);
    (void)ignored;
    return Reason(where, error);
  }
  LogCopiedFiles(copied);
  return std::string();
}

// Marks the Preferences folder of `userApp` as one the import could not fill, on disk before the
// folder is made: a power cut never leaves the empty folder without its mark.
void MarkUnimported(const std::string& userApp) {
  const std::string path = userApp + kUnimportedName;
  platform::File marker;
  int error = marker.Open(path, platform::OpenMode::Truncate, 0600);
  if (error == 0)
    error = marker.Sync();
  if (error == 0)
    error = platform::SyncFolder(userApp);
  if (error != 0)
    LogSkippedStep("The Preferences folder cannot be marked as not imported: ",
                   Reason(path, error));
}

// Makes the empty Preferences folder of `userApp` and flushes `userApp`; with `unimported`,
// marked as one the import could not fill, which the next start fills while it stays empty.
// Empty, or why it failed.
std::string MakePreferencesFolder(const std::string& userApp, bool unimported) {
  if (unimported)
    MarkUnimported(userApp);
  const std::string path = userApp + "Preferences";
  if (const int error = platform::MakeFolder(path, 0700); error != 0)
    return Reason(path + "/", error);
  // An empty folder that a power cut takes back is made again at the next start.
  static_cast<void>(platform::SyncFolder(userApp));
  return std::string();
}

// Whether a start finds its Preferences folder, the user's: true unless it was left empty by an
// import that could not finish and is still empty, in which case it is removed for the import to
// be done again. The mark of an unimported folder the user has used goes.
bool FindsUsersPreferences(const std::string& userApp) {
  const std::string marker = userApp + kUnimportedName;
  if (!platform::PathExists(marker))
    return true;
  std::vector<std::string> names;
  const bool unused = platform::ListFolder(userApp + "Preferences", names) == 0 && names.empty();
  if (unused && platform::RemoveFolder(userApp + "Preferences") != 0)
    return true;
  const int ignored = platform::RemoveFile(marker);
  (void)ignored;
  return !unused;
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
  // Why the maker's folder is missing, when it is.
  std::string noMaker = "there is no configuration folder for the user";
  const TDirectory appData = mPathProvider->GetUserAppDataDirectory();
  mMakerDir = SubFolderMade(appData, maker, noMaker);
  const TDirectory common = mPathProvider->GetCommonAppDataDirectory();
  if (common.Exists() && common.SubFolderExists(maker)) {
    TDirectory shared(common);
    shared.Descend(maker);
    if (shared.SubFolderExists(TString(u"CommonConfiguration")))
      mCommonConfigDir = shared.Descend(TString(u"CommonConfiguration"));
  }
  // An application folder that cannot be made leaves the maker's folder in its place.
  std::string unused;
  mUserAppDir = SubFolderMade(mMakerDir, TString::FromUtf8(info.GetAppNameAndVersion()), unused);
  if (!mUserAppDir.IsValid())
    mUserAppDir = mMakerDir;
  // A home where nothing can be made still runs: the steps below leave their folders invalid.
  const std::string noPreferences =
      mUserAppDir.IsValid() ? ImportOlderPreferences(importOlderPreferences) : noMaker;
  if (!noPreferences.empty())
    LogSkippedStep("The preferences folder is not available: ", noPreferences);
  std::string noCache = noMaker;
  mCacheDir = SubFolderMade(mMakerDir, TString(u"Cache"), noCache);
  if (!mCacheDir.IsValid())
    LogSkippedStep("The cache folder is not available: ", noCache);
}

std::string TPcAppEnv::ImportOlderPreferences(bool importOlderPreferences) {
  const TAppInfo info = GetAppInfo();
  const TString versionText = TString::FromUtf8(info.GetVersionText());
  const std::string userApp = mUserAppDir.ToOsPath();
  TDirectory preferences(mUserAppDir);
  if (preferences.SubFolderExists(PreferencesName()) && FindsUsersPreferences(userApp)) {
    SetPreferencesOrigin(2, 0, TString());
    mPreviousVersionText = versionText;
    mPreferencesDir = preferences.Descend(PreferencesName());
    return std::string();
  }
  const TPreferencesSource source = ChoosePreferencesSource(
      mMakerDir, mCommonConfigDir, TString::FromUtf8(info.GetAppName()), versionText);
  mPreviousVersionText = source.previousVersionText;
  std::string failure;
  if (importOlderPreferences && source.folder.IsValid()) {
    failure = ImportPreferences(userApp, source.folder.ToOsPath());
    if (failure.empty()) {
      const int ignored = platform::RemoveFile(userApp + kUnimportedName);
      (void)ignored;
      mPreferencesDir = preferences.Descend(PreferencesName());
      const bool shared = source.folder.Exists() && mCommonConfigDir.Exists() &&
                          source.folder.IsInside(mCommonConfigDir);
      SetPreferencesOrigin(1, shared ? 1 : 0, source.versionText);
      return std::string();
    }
    LogSkippedStep("The older preferences could not be imported: ",
                   failure + "; the Preferences folder starts empty and the next start imports "
                             "into it again while it stays empty");
  }
  if (std::string reason = MakePreferencesFolder(userApp, !failure.empty()); !reason.empty())
    return reason;
  mPreferencesDir = preferences.Descend(PreferencesName());
  SetPreferencesOrigin(0, 0, TString());
  return std::string();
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
