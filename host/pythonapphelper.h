// Helper applications: the small Python applications the maker ships beside its main product,
// each its own executable embedding the interpreter (the updater is one, the web courier the
// other). `APythonAppHelper` describes one (folder, executable, main script); `GetAppHelper`
// hands out one helper object per kind; `LaunchPythonApp` starts the executable with its main
// script as first argument, after ending abandoned copies of that executable.
//
//   TPtr<APythonAppHelper> updater = GetAppHelper(KAutoUpdaterHelper);
//   if (!LaunchPythonApp(*updater, extras)) ... // no main script
//
// Thread-safety: no locks; use them from the host's main thread. Helpers are made on first
// request and kept until the static destructors run. The two kinds: host/design.md.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"
#include "host/externalsubprocess.h"
#include "python/installlayout.h"

namespace kestrix {

// The kinds of `GetAppHelper`.
inline constexpr int32_t KWebCourierHelper = 0;
inline constexpr int32_t KAutoUpdaterHelper = 1;

class APythonAppHelper : public TForgetable {
public:
  // The executable's file name is the display name (with `AppendExeExtension`).
  APythonAppHelper(const TString& displayName, const TString& shortName, const TString& folderName);
  APythonAppHelper(const APythonAppHelper&) = delete;
  APythonAppHelper& operator=(const APythonAppHelper&) = delete;

  // Finds the application's main script; fills `script` and answers true when it exists.
  virtual bool FindMainScript(TFileDesc& script) = 0;

  // The application's folder (`GetHelperAppFolder` of the short name).
  TDirectory GetAppFolder() const;
  // The executable: the application's folder and the executable's file name.
  TFileDesc GetExePath() const;
  // Whether an orphaned copy of the executable runs (see `IsExecutableRunning`).
  bool IsRunning() const;

  const TString& GetShortName() const { return mShortName; }
  const TString& GetFolderName() const { return mFolderName; }
  const TString& GetExecutableFileName() const { return mExecutableFileName; }
  // The sub-process of the last launch; empty before one.
  const TPtr<TExternalSubProcess>& GetProcess() const { return mProcess; }
  // Replaces the sub-process of the last launch (the previous one is released, its child runs on).
  void SetProcess(const TPtr<TExternalSubProcess>& process) { mProcess = process; }

private:
  TPtr<TExternalSubProcess> mProcess;
  TString mExecutableFileName;
  TString mShortName;
  TString mFolderName;
};

class AAutoUpdaterHelper : public APythonAppHelper {
public:
  AAutoUpdaterHelper(const TString& displayName, const TString& shortName,
                     const TString& folderName, const TString& packageName);

  // Python/kes.<package>/kes/<package>/main.py, else main.pyc beside it; false when neither
  // exists as a file or a folder on the way is missing. The Python folder is Resources/Python,
  // in the development tree <Resources>/../../<folder name>/Python.
  bool FindMainScript(TFileDesc& script) override;

  const TString& GetPackageName() const { return mPackageName; }

private:
  TString mPackageName;
};

class AWebCourierHelper : public APythonAppHelper {
public:
  AWebCourierHelper();

  // The courier's resources folder (`GetHelperAppResourcesFolder`).
  TDirectory GetResourcesFolder() const;
  // <folder>/scripts/kestrix_ping.py where the folder is Resources/Python (a missing "Python"
  // folder throws `TException`), in the development tree the courier's resources folder; false
  // when the script or the "scripts" folder is missing.
  bool FindMainScript(TFileDesc& script) override;
};

// The helper of the kind, made on first request; empty for a kind other than 0 and 1. Every call
// for one kind answers the same object.
TPtr<APythonAppHelper> GetAppHelper(int32_t kind);
// Starts the helper's executable with its main script's full path followed by the extra
// arguments; false, starting nothing, when the main script is missing. Whether the child really
// started is logged, not answered.
bool LaunchPythonApp(APythonAppHelper& helper, const TBaseTypeList<TString>& extraArguments);
// One text per argument, in order; an empty list for a count of 0 or less.
TBaseTypeList<TString> MakeArgumentList(int32_t count, const char16_t* const* arguments);
// The name of an executable: executables carry no extension here, so the name itself.
TString AppendExeExtension(const TString& name);
// The executable name of the maker's toggler application.
TString GetTogglerExeName();
// Whether an orphaned copy of the executable at the full path runs: a process of our own user
// running that file whose parent has gone. A copy whose parent still runs does not count.
bool IsExecutableRunning(const TString& exePath);

} // namespace kestrix
