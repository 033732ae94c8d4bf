// The special-directory registry, its start-up registration and the folder rules it uses.
#include "environment/bundle.h"

#include <map>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "environment/appenv.h"
#include "environment/filetype.h"
#include "environment/pcappenv.h"
#include "platform/files.h"

namespace kestrix {

// Maps four-character codes to folders and works out where those folders are. The first lookup of
// an entry or of the resources runs the whole registration, which fills one process-wide registry;
// later lookups read from it and may ask an entry's resolver for a folder that is not there.
// Resources come first in that registration, because other rules build on them, and the repository
// root comes before the Python folders. An entry pairs a directory with a flag that it was found,
// and its existence test asks the disk again. The folder rules at the end choose between an
// installed layout and a development tree.
TLocalizedText TBundle::sErrorCantAccessFolder("TBundle", "sErrorCantAccessFolder", "");

namespace {

#ifdef KESTRIX_DEVELOPER_BUILD
constexpr bool kDeveloperBuild = true;
#else
constexpr bool kDeveloperBuild = false;
#endif

// The resolver may be empty; `SGet` calls it when the entry's folder does not exist at the time of
// the lookup.
struct TRegistered {
  TBundle entry;
  TBundleResolver resolver;
};

// `started` guards the one-time registration. `empty` is what `SGet` returns by reference for an
// unknown code, so it has to live as long as the registry.
struct TRegistry {
  std::map<int32_t, TRegistered> entries;
  TBundle resources;
  const TBundle empty{};
  bool started = false;
  bool runningFromDevelopmentTree = false;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

void LogDirectories(const TString& line) {
  ALogBase::SCurrentLog().Log("Directories", line);
}

bool IsFolderNow(const TDirectory& folder) {
  // The desktop root counts as present without asking the disk.
  if (folder.IsDesktopRoot())
    return true;
  return folder.IsValid() && folder.ExistsAsFolder();
}

// Whether the folder may serve as a repository root: owned by the user or root and writable by
// neither group nor others.
bool IsSafeOwner(const TDirectory& folder) {
  platform::FileStatus status;
  if (platform::GetFileStatus(folder.ToOsPath(), status) != 0 || !status.isFolder)
    return false;
  const bool owner = status.owner == 0 || status.owner == static_cast<uint32_t>(geteuid());
  return owner && (status.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Unlike `FolderAlong`, this does not test whether the components exist; the caller finds out from
// the `TBundle` built on the result.
TDirectory DescendAlong(TDirectory folder, const std::vector<const char*>& components) {
  for (const char* component : components)
    folder.Descend(TString::FromUtf8(component));
  return folder;
}

// The folder reached from `folder` along the components; none when one of them is missing, found
// without an exception, since a missing folder is the common case of most layouts.
std::optional<TDirectory> FolderAlong(TDirectory folder,
                                      const std::vector<const char*>& components) {
  try {
    for (const char* component : components) {
      const TString name = TString::FromUtf8(component);
      if (!folder.SubFolderExists(name))
        return std::nullopt;
      folder.Descend(name);
    }
    return folder;
  } catch (const TException&) {
    return std::nullopt;
  }
}

struct TCodeName {
  const char* code;
  const char* name;
};

// Names for the log and for `SGetName`. A code listed here is not necessarily registered: "clog"
// and "pres", for example, have a name but no registration in `SRegisterAll`.
constexpr TCodeName kNames[] = {
    {"apps", "Application Support"},
    {"docs", "Documents"},
    {"lega", "Legal"},
    {"dvtf", "Test Files"},
    {"desk", "OS Desktop"},
    {"home", "User Home"},
    {"usup", "User Support"},
    {"pref", "Preferences"},
    {"repo", "Repository Root"},
    {"pylb", "Python Standard Library"},
    {"pysp", "Python Site Pacakges"},
    {"pylv", "Python Library for Kivo"},
    {"icon", "Icons"},
    {"rprt", "Kivo Reports"},
    {"rtmp", "Kivo Reports Temp"},
    {"rpus", "Usage"},
    {"clog", "Crashlogs"},
    {"cslc", "Stock Library Slice"},
    {"dvsr", "Development Sources"},
    {"oupr", "Old User Presets"},
    {"pcpr", "Plugin Presets Cache"},
    {"pres", "Presets"},
};

// Packs the first four bytes with the first one highest: "apps" becomes 0x61707073. The text must
// have at least four characters. The step through `uint8_t` keeps a byte above 0x7F from
// sign-extending over the others.
int32_t CodeOf(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(text[3])));
}

// Reads the "repo" entry, so `SRegisterAll` must register that code before it calls this.
TDirectory PythonDirectory(const std::vector<const char*>& installed,
                           const std::vector<const char*>& development) {
  return SGetPythonDirectory(TBundle::SGetResources().GetDirectory(),
                             TBundle::SGet(FourCharCode("repo"), 1, false).GetDirectory(),
                             installed, development);
}

void RegisterResourcesDirectory() {
  TRegistry& registry = Registry();
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    registry.runningFromDevelopmentTree = SIsRunningFromDevelopmentTree();
    if (registry.runningFromDevelopmentTree) {
      // Cleared first, so that an exception while the path is being built leaves an empty entry.
      registry.resources = TBundle();
      TDirectory folder = TDirectory::SExecutableDirectory();
      // The tree's root is taken to be three levels above the executable's folder.
      folder.Ascend().Ascend().Ascend();
      registry.resources = TBundle(DescendAlong(folder, {"Projects", "AppKivo", "Resources"}));
    } else {
      registry.resources = TBundle(SGetInstalledResourcesDirectory());
    }
  } catch (const TException&) {
  }
  // Set even after an exception, and before the other folders are registered: their rules call
  // `SGet` and `SGetResources`, which would otherwise start the registration again without end.
  registry.started = true;
}

void RegisterFolder(const char* code, const TDirectory& folder) {
  TBundle::SRegister(CodeOf(code), TBundle(folder), 1, {});
}

} // namespace

// --- Entries -----------------------------------------------------------------------------------

TBundle::TBundle(const TDirectory& folder) : mDirectory(folder) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    // A missing folder is still kept in `mDirectory`; just the flag tells that it was not found.
    // An exception during the test counts as not found.
    mExists = IsFolderNow(folder);
  } catch (const TException&) {
    mExists = false;
  }
}

bool TBundle::Exists() const {
  // The flag alone is not enough, since the folder may have been removed after the entry was made.
  return mExists && IsFolderNow(mDirectory);
}

TString TBundle::GetPathString() const {
  return Exists() ? mDirectory.GetPathString() : TString();
}

TString TBundle::GetName() const {
  return Exists() ? mDirectory.GetName() : TString();
}

// Given without the existence test that `GetPathString` and `GetName` make, so a missing folder
// still yields its path here.
TString TBundle::GetLowerCasePathString() const {
  return mDirectory.GetLowerCasePathString();
}

void TBundle::SetDirectory(const TDirectory& folder) {
  mDirectory = folder;
  // The flag is raised but not cleared: after a change to a missing folder it may still be true,
  // and `Exists` then answers false from its disk test.
  if (IsFolderNow(folder))
    mExists = true;
}

bool TBundle::Contains(const TDirectory& folder) const {
  // The desktop root is ruled out on both sides, although `IsFolderNow` accepts it. The folder
  // asked about need not exist; the entry's own folder must.
  if (!mExists || !folder.IsValid() || folder.IsDesktopRoot() || mDirectory.IsDesktopRoot() ||
      !IsFolderNow(mDirectory))
    return false;
  return folder.IsSameOrBelow(mDirectory);
}

TBundle TBundle::Descend(const TString& relativePath, bool create) const {
  if (!Exists())
    return TBundle();
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = mDirectory;
    for (const TString& component : relativePath.SplitToVector(TString(u"/"))) {
      // Doubled, leading or trailing slashes give empty pieces, so "a//b/" leads to the same
      // folder as "a/b".
      if (component.IsEmpty())
        continue;
      if (create) {
        folder.DescendCreating(component);
      } else if (folder.SubFolderExists(component)) {
        folder.Descend(component);
      } else {
        // Without `create`, one missing component makes the whole result an empty entry, not the
        // part reached so far.
        return TBundle();
      }
    }
    return TBundle(folder);
  } catch (const TException&) {
    return TBundle();
  }
}

TBundle TBundle::MakeChild(const TString& name, const TString& suffix, bool create) const {
  return SMakeChild(mDirectory, name, suffix, create);
}

TBundle TBundle::SMakeChild(const TDirectory& base, const TString& name, const TString& suffix,
                            bool create) {
  // A missing base is an error here, whereas the member `Descend` answers an empty entry for it.
  if (!base.IsValid() || !base.ExistsAsFolder())
    TException::SThrow(sErrorCantAccessFolder, TString());
  TString child = name;
  // The suffix follows a space: "Reports" with the suffix "9.5" gives "Reports 9.5". If both are
  // empty, the child is the base itself.
  if (!suffix.IsEmpty()) {
    child.AppendChar(u' ');
    child += suffix;
  }
  TDirectory folder(base);
  try {
    if (!child.IsEmpty()) {
      bool isFolder = false;
      // A file of that name is an error. A missing entry is made with `create`; without it
      // `folder` stays at the base, and the result then names the base folder.
      if (folder.EntryExists(child, &isFolder)) {
        if (!isFolder)
          TException::SThrow(sErrorCantAccessFolder, folder.GetPathString() + child);
        folder.Descend(child);
      } else if (create) {
        folder.DescendCreating(child);
      }
    }
  } catch (const TException& e) {
    // Errors from the steps above, including the throw for a file, leave with the base path and
    // child name attached.
    e.ThrowWrapped(sErrorCantAccessFolder, base.GetPathString() + child);
  }
  TBundle entry;
  entry.mExists = true;
  entry.mDirectory = folder;
  return entry;
}

TBundle TBundle::SMakeChildOfCode(int32_t code, const TString& name, const TString& suffix,
                                  bool create) {
  const TBundle& entry = SGet(code, 1, false);
  // Tests the flag and not the disk: an entry not found at registration gives an empty result,
  // while one whose folder has vanished since makes `SMakeChild` throw.
  if (!entry.mExists)
    return TBundle();
  return SMakeChild(entry.mDirectory, name, suffix, create);
}

// --- Registry ----------------------------------------------------------------------------------

const TBundle& TBundle::SGet(int32_t code, int32_t, bool resolve) {
  // The reference points into the registry's map and stays valid when more codes are added.
  // Registering the same code again changes the entry behind it.
  TRegistry& registry = Registry();
  if (!registry.started)
    SRegisterAll();
  const auto found = registry.entries.find(code);
  if (found == registry.entries.end())
    return registry.empty;
  TRegistered& registered = found->second;
  if (resolve && !registered.entry.Exists() && !registered.resolver.IsEmpty()) {
    // The resolver may change the entry in place and return its address, return another entry to
    // be copied over it, or return null to leave it as it is. The result is stored, so an entry
    // that now exists is not resolved again at the next lookup.
    TBundle* produced = registered.resolver(&registered.entry);
    if (produced != nullptr && produced != &registered.entry)
      registered.entry = *produced;
  }
  return registered.entry;
}

const TBundle& TBundle::SGetResources() {
  if (!Registry().started)
    SRegisterAll();
  return Registry().resources;
}

const char* TBundle::SGetName(int32_t code) {
  for (const TCodeName& entry : kNames) {
    if (CodeOf(entry.code) == code)
      return entry.name;
  }
  return "Unnamed Bundle";
}

std::vector<int32_t> TBundle::SGetCodes() {
  std::vector<int32_t> codes;
  // Does not start the registration, so the list is empty until something is registered. The codes
  // come in ascending numeric order, as the map keeps them.
  for (const auto& [code, registered] : Registry().entries)
    codes.push_back(code);
  return codes;
}

void TBundle::SRegister(int32_t code, const TBundle& entry, int32_t, TBundleResolver resolver) {
  const TString name = TString::FromUtf8(SGetName(code));
  LogDirectories(name + TString(u": Check"));
  // Replaces an earlier entry and resolver of the same code. An entry whose folder is missing is
  // stored too and logged as "Not set".
  Registry().entries[code] = {entry, resolver};
  if (entry.Exists()) {
    LogDirectories(SFormat("$1: $2")
                       .AddStringArgument(name)
                       .AddStringArgument(entry.GetPathString())
                       .ToString());
  } else {
    LogDirectories(SFormat("$1: Not set").AddStringArgument(name).ToString());
  }
}

void TBundle::SRegisterAll() {
  LogDirectories(TString(u"Resources: Check"));
  RegisterResourcesDirectory();
  LogDirectories(TString(u"Resources: Ok"));
  // An application environment must be installed by now; without one this getter ends in a fatal
  // error.
  RegisterFolder("apps", NAppEnv::SGetApplicationSupportDirectory());
  RegisterFolder("docs", SGetDocsDirectory());
  RegisterFolder("lega", SGetLegalDirectory());
  RegisterFolder("dvtf", SGetTestFilesDirectory());
  RegisterFolder("desk", SGetDesktopDirectory());
  RegisterFolder("home", SGetHomeDirectory());
  RegisterFolder("usup", SGetUserSupportDirectory());
  RegisterFolder("pref", NAppEnv::SGetPreferencesDirectory());
  RegisterFolder("repo", SGetRepositoryRoot());
  RegisterFolder("pylb", PythonDirectory({"Python", "lib"},
                                         {"modules", "python", "modules", "cpython", "Lib"}));
  RegisterFolder(
      "pysp", PythonDirectory({"Python", "site-packages"}, {"modules", "python", "site-packages"}));
  RegisterFolder("pylv", PythonDirectory({"Python", "kes.kivo"},
                                         {"Projects", "AppKivo", "Python", "kes.kivo"}));
  // Other products stop here, so "icon", "rprt", "rtmp" and "rpus" stay unknown codes for them.
  if (!TAppInfo::SIsMainProduct())
    return;
  SRegister(CodeOf("icon"),
            SMakeChild(SGetResources().GetDirectory(), TString(u"Icons"), TString(), false), 1, {});
  // Works on a copy, so ascending does not move the "apps" entry. The reports folder is therefore
  // made beside the application-support folder, not inside it.
  TDirectory maker = SGet(CodeOf("apps"), 1, false).GetDirectory();
  maker.Ascend();
  TString reports = TString::FromUtf8(TAppInfo::SAppName());
  reports += TString(u" Reports");
  SRegister(CodeOf("rprt"), SMakeChild(maker, reports, TString(), true), 1, {});
  // Read back from the registry, so "rprt" has to be registered before its two subfolders.
  const TDirectory reportFolder = SGet(CodeOf("rprt"), 1, false).GetDirectory();
  SRegister(CodeOf("rtmp"), SMakeChild(reportFolder, TString(u"Temp"), TString(), true), 1, {});
  SRegister(CodeOf("rpus"), SMakeChild(reportFolder, TString(u"Usage"), TString(), true), 1, {});
}

// --- Folder rules ------------------------------------------------------------------------------

TDirectory SFindRepositoryRootFrom(const TDirectory& start) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = start;
    // Climbs from the start folder itself, so the nearest folder that passes wins. Both names must
    // be there and the ownership test must hold; a folder that fails it is passed over and the
    // climb goes on.
    while (folder.IsValid() && !folder.IsDesktopRoot()) {
      if (folder.EntryExists(TString(u"Projects")) && folder.EntryExists(TString(u"XProjects")) &&
          IsSafeOwner(folder))
        return folder;
      folder.Ascend();
    }
  } catch (const TException&) {
  }
  return TDirectory();
}

TDirectory SGetRepositoryRoot() {
  // Without a developer build there is no repository root, so the rules built on it yield an
  // invalid folder and the installed layout is used.
  if (!kDeveloperBuild)
    return TDirectory();
  return SFindRepositoryRootFrom(TDirectory::SExecutableDirectory());
}

bool SIsRunningFromDevelopmentTree() {
  // Worked out once per process, as the search climbs the disk.
  static const bool fromTree = SGetRepositoryRoot().IsValid();
  return fromTree;
}

bool SWasRunningFromDevelopmentTree() {
  if (!Registry().started)
    TBundle::SGetResources();
  return Registry().runningFromDevelopmentTree;
}

TDirectory SGetRepositorySubDirectory(const TString& name) {
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory root = SGetRepositoryRoot();
    if (root.IsValid() && root.SubFolderExists(name))
      return root.Descend(name);
  } catch (const TException&) {
  }
  return TDirectory();
}

TDirectory SGetRepositoryProjectsDirectory() {
  return SGetRepositorySubDirectory(TString(u"Projects"));
}

TDirectory SGetTestFilesDirectory() {
  const TOptionLookup option = TOptionRegistry::SGetOption("_TestFiles");
  // A path given with the option wins over the repository and is used in other builds too. The
  // option without a value is logged and then treated as if it were absent.
  if (option && option.GetValueText()[0] != 0)
    return TDirectory(TString::FromUtf8(option.GetValueText()));
  if (option)
    TLogBase::LogF(ALogBase::SCurrentLog(), "TestFiles", "'_TestFiles' option without parameter");
  return SGetRepositorySubDirectory(TString(u"TestFiles"));
}

TDirectory SGetPythonDirectory(const TDirectory& resources, const TDirectory& repository,
                               const std::vector<const char*>& installed,
                               const std::vector<const char*>& development) {
  // Without resources the answer is invalid at once, and the development layout is not tried
  // either.
  if (!resources.IsValid())
    return resources;
  TExceptionModeScope quiet(KExceptionLogNothing);
  // The installed layout goes first, so a Python folder in the resources hides the one in the
  // repository.
  if (std::optional<TDirectory> python = FolderAlong(resources, installed))
    return *python;
  return FolderAlong(repository, development).value_or(TDirectory());
}

// --- The Resources folder of the folder values ------------------------------------------------

TDirectory TDirectory::GetResourcesDirectory() {
  // The first call may run the whole registration, so an application environment must be installed
  // before it.
  return TBundle::SGetResources().GetDirectory();
}

} // namespace kestrix
