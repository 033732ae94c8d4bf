// The folder rules of the install layout (see installlayout.h). Every descent into a folder that
// may be missing is a `TDirectory::Descend`, which throws; each rule turns that into its fallback.

#include "python/installlayout.h"

#include "core/exception.h"
#include "core/ptr.h"
#include "environment/bundle.h"
#include "environment/filesearch.h"

namespace kestrix {

// Works out where folders lie, mostly by climbing from the executable's folder or from Resources
// and then descending by name. The test here compares the name one level above the executable's
// folder, and both the web courier lookup and the updater package paths branch on it. The helper
// application lookups branch on the development tree instead. Nothing is kept between calls.
bool IsRunningAsExtension() {
  try {
    TDirectory folder;
    folder.SetToExecutableDirectory();
    folder.Ascend();
    return folder.GetName() == TString(u"Extensions");
  } catch (const TException&) {
    return false;
  }
}

// AddAppPythonPaths relies on the invalid result: without 'pylb' it takes the system library, and
// without 'pysp' AddFolderEntries adds nothing.
TDirectory GetSpecialFolder(int32_t code) {
  const TBundle& entry = TBundle::SGet(code, 1, true);
  return entry.Exists() ? entry.GetDirectory() : TDirectory();
}

TDirectory GetWebCourierResourcesFolder() {
  // Declared outside the try, so the levels reached before an exception are still returned.
  TDirectory folder;
  try {
    if (IsRunningAsExtension()) {
      folder.SetToExecutableDirectory();
      return folder;
    }
    folder = TDirectory::GetResourcesDirectory();
    if (!folder.IsValid()) {
      return folder;
    }
    folder.Ascend().Ascend();
    folder.Descend(TString(u"AppWebCourier"));
    folder.Descend(TString(u"Resources"));
  } catch (const TException&) {
    // The folder stays as far as it was built.
  }
  return folder;
}

// The folder is taken by value, so the descent leaves the caller's directory where it was.
TString MakePackagePath(TDirectory folder, const TString& packageFolderName) {
  if (!folder.IsValid()) {
    return TString();
  }
  try {
    folder.Descend(packageFolderName);
  } catch (const TException&) {
    return TString();
  }
  const TString path = folder.GetPathString();
  const int32_t length = path.Length();
  // The length test keeps an empty path from being read at index -1; "/a/kes.updater/" becomes
  // "/a/kes.updater".
  if (length > 0 && IsPathSeparator(path.At(length - 1))) {
    return path.Substring(0, length - 1);
  }
  return path;
}

void AddFolderEntries(const TDirectory& folder, std::vector<std::string>& entries) {
  if (!folder.IsValid()) {
    return;
  }
  const TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(folder, KAllFileTypes);
  TFileDesc entry;
  while (search->Next(entry, nullptr, nullptr)) {
    if (entry.IsFolderForm()) {
      entries.push_back(entry.Folder().ToOsPath());
    }
  }
  search->Stop();
}

std::vector<std::string> GetUpdaterPackagePaths() {
  std::vector<std::string> entries;
  if (IsRunningAsExtension()) {
    TDirectory python = TDirectory::GetResourcesDirectory();
    python.Descend(TString(u"Python"));
    entries.push_back(OsPathFromText(MakePackagePath(python, TString(u"kes.updater"))));
    return entries;
  }
  try {
    TDirectory folder = GetWebCourierResourcesFolder();
    // From AppWebCourier/Resources, two levels up is the folder that holds AppWebCourier, where
    // AppUpdater is looked for.
    folder.Ascend().Ascend();
    folder.Descend(TString(u"AppUpdater"));
    folder.Descend(TString(u"Python"));
    AddFolderEntries(folder, entries);
  } catch (const TException&) {
    // Stand-alone without the courier or without AppUpdater/Python: no package folder.
  }
  return entries;
}

// Has no handler of its own; GetHelperAppResourcesFolder calls it inside a try.
TDirectory DevelopmentFolder(const TString& name) {
  TDirectory folder = TDirectory::GetResourcesDirectory();
  folder.Ascend().Ascend();
  folder.Descend(name);
  return folder;
}

TDirectory GetHelperAppFolder(const TString& shortName) {
  if (SIsRunningFromDevelopmentTree()) {
    return TDirectory::SExecutableDirectory();
  }
  // Declared before the try, so it stays in force through the descents and the handler.
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = TDirectory::GetResourcesDirectory();
    folder.Descend(TString(u"Extensions"));
    folder.Descend(shortName);
    return folder;
  } catch (const TException&) {
    return TDirectory::SExecutableDirectory();
  }
}

TDirectory GetHelperAppResourcesFolder(const TString& shortName, const TString& folderName) {
  if (!SIsRunningFromDevelopmentTree()) {
    return GetHelperAppFolder(shortName);
  }
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    TDirectory folder = DevelopmentFolder(folderName);
    folder.Descend(TString(u"Resources"));
    return folder;
  } catch (const TException&) {
    // Unlike GetHelperAppFolder, this does not fall back to the executable's folder, so callers
    // must check validity.
    return TDirectory();
  }
}

} // namespace kestrix
