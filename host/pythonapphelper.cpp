// The helper applications: their folders, main scripts and launch, and the registry of helpers.

#include "host/pythonapphelper.h"

#include <map>

#include "core/exception.h"
#include "core/processes.h"
#include "environment/bundle.h"

namespace kestrix {

namespace {

// Whether the folder holds `name` as a file (not a folder).
bool HoldsFile(const TDirectory& folder, const TString& name) {
  // The order of the two tests matters: isFolder is looked at only once the entry is known to
  // exist.
  bool isFolder = false;
  return folder.EntryExists(name, &isFolder) && !isFolder;
}

} // namespace

// --- APythonAppHelper --------------------------------------------------------------------------

APythonAppHelper::APythonAppHelper(const TString& displayName, const TString& shortName,
                                   const TString& folderName)
    : mExecutableFileName(AppendExeExtension(displayName)), mShortName(shortName),
      mFolderName(folderName) {}

TDirectory APythonAppHelper::GetAppFolder() const {
  return GetHelperAppFolder(mShortName);
}

TFileDesc APythonAppHelper::GetExePath() const {
  return TFileDesc(GetAppFolder(), mExecutableFileName);
}

bool APythonAppHelper::IsRunning() const {
  return IsExecutableRunning(GetExePath().GetFullPath());
}

// --- AAutoUpdaterHelper ------------------------------------------------------------------------

AAutoUpdaterHelper::AAutoUpdaterHelper(const TString& displayName, const TString& shortName,
                                       const TString& folderName, const TString& packageName)
    : APythonAppHelper(displayName, shortName, folderName), mPackageName(packageName) {}

// Walks down one folder at a time. With the package name "updater", outside a development tree, it
// looks for Python/kes.updater/kes/updater/main.py below the resources folder. The caller's script
// is assigned only on success.
bool AAutoUpdaterHelper::FindMainScript(TFileDesc& script) {
  // A missing folder is an ordinary answer here, so the exceptions caught below are kept out of
  // the log.
  TExceptionModeScope quiet(KExceptionLogNothing);
  TDirectory folder;
  try {
    if (SIsRunningFromDevelopmentTree()) {
      folder = DevelopmentFolder(GetFolderName());
    } else {
      folder = TDirectory::GetResourcesDirectory();
    }
    folder.Descend(TString(u"Python"));
    folder.Descend(TString(u"kes.") + mPackageName);
    folder.Descend(TString(u"kes"));
    folder.Descend(mPackageName);
  } catch (const TException&) {
    return false;
  }
  // Source comes before the compiled file, so main.py wins when both are present.
  for (const TString& name : {TString(u"main.py"), TString(u"main.pyc")}) {
    if (HoldsFile(folder, name)) {
      script = TFileDesc(folder, name);
      return true;
    }
  }
  return false;
}

// --- AWebCourierHelper -------------------------------------------------------------------------

AWebCourierHelper::AWebCourierHelper()
    : APythonAppHelper(TString(u"Kestrix Web Courier"), TString(u"WebCourier"),
                       TString(u"AppWebCourier")) {}

TDirectory AWebCourierHelper::GetResourcesFolder() const {
  return GetHelperAppResourcesFolder(GetShortName(), GetFolderName());
}

// In a development tree the script is scripts/kestrix_ping.py below GetResourcesFolder();
// otherwise it is Python/scripts/kestrix_ping.py below the resources directory. As in the
// updater's helper, script stays untouched when false is returned.
bool AWebCourierHelper::FindMainScript(TFileDesc& script) {
  TDirectory folder;
  if (SIsRunningFromDevelopmentTree()) {
    folder = GetResourcesFolder();
  } else {
    folder = TDirectory::GetResourcesDirectory();
    folder.Descend(TString(u"Python"));
  }
  TExceptionModeScope quiet(KExceptionLogNothing);
  try {
    folder.Descend(TString(u"scripts"));
  } catch (const TException&) {
    return false;
  }
  const TString name(u"kestrix_ping.py");
  if (!HoldsFile(folder, name)) {
    return false;
  }
  script = TFileDesc(folder, name);
  return true;
}

// --- Registry and launch -----------------------------------------------------------------------

TPtr<APythonAppHelper> GetAppHelper(int32_t kind) {
  // Helpers are created on first request and held here until the process ends, so every caller
  // asking for one kind shares one object, including the process stored in it by LaunchPythonApp.
  static std::map<int32_t, TPtr<APythonAppHelper>> registry;
  const auto found = registry.find(kind);
  if (found != registry.end()) {
    return found->second;
  }
  TPtr<APythonAppHelper> helper;
  if (kind == KWebCourierHelper) {
    helper = new AWebCourierHelper();
  } else if (kind == KAutoUpdaterHelper) {
    helper = new AAutoUpdaterHelper(TString(u"Kestrix Updater"), TString(u"Updater"),
                                    TString(u"AppUpdater"), TString(u"updater"));
  }
  // An unknown kind is stored as a null pointer, and later requests for it return that null from
  // the lookup above. Callers must test the result before using it.
  registry[kind] = helper;
  return helper;
}

// The script is looked up before anything changes, so a false result leaves the helper's previous
// process in place. True means that the script was found and Start was called; Start only logs a
// missing executable, so true does not prove that a child runs.
bool LaunchPythonApp(APythonAppHelper& helper, const TBaseTypeList<TString>& extraArguments) {
  TFileDesc script;
  if (!helper.FindMainScript(script)) {
    return false;
  }
  TBaseTypeList<TString> arguments;
  // The script path goes in front of the extra arguments: extras "a" and "b" give the list script,
  // "a", "b".
  arguments.Append(script.GetFullPath());
  for (const auto* argument : extraArguments) {
    arguments.Append(argument->Value());
  }
  // The helper takes the new process object before the start, so it can still be reached through
  // GetProcess() after this function returns.
  helper.SetProcess(
      TPtr<TExternalSubProcess>(new TExternalSubProcess(helper.GetExePath(), arguments)));
  helper.GetProcess()->Start();
  return true;
}

// The array must hold at least count valid pointers. A count of zero or less gives an empty list
// without touching the array.
TBaseTypeList<TString> MakeArgumentList(int32_t count, const char16_t* const* arguments) {
  TBaseTypeList<TString> list;
  for (int32_t i = 0; i < count; ++i) {
    list.Append(TString::FromWide(arguments[i]));
  }
  return list;
}

// Executables carry no extension here, so "Kestrix Toggler" comes back unchanged. Helper and
// toggler names both pass through this function, which keeps the naming rule in one place.
TString AppendExeExtension(const TString& name) {
  return name;
}

TString GetTogglerExeName() {
  return AppendExeExtension(TString(u"Kestrix Toggler"));
}

bool IsExecutableRunning(const TString& exePath) {
  return !FindOwnOrphanedProcessesByExePath(exePath).empty();
}

} // namespace kestrix
