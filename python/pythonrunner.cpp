// The interpreter runner (see pythonrunner.h). Python.h comes first: it sets feature macros that
// the system headers read.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/pythonrunner.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/appinfo.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "environment/filetype.h"
#include "python/installlayout.h"

namespace kestrix {

const char* const TPythonSnippets::KRedirection = R"py(import sys
import kivo_io

class kivo_stdout:
    def write(self, text):
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not ' + type(text).__name__)
        if kivo_io.output_to_terminal() and sys.__stdout__ is not None:
            sys.__stdout__.write(text)
            sys.__stdout__.flush()
        kivo_io.stdout(text)
        return len(text)
    def flush(self):
        pass

class kivo_stderr:
    def write(self, text):
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not ' + type(text).__name__)
        if kivo_io.output_to_terminal() and sys.__stderr__ is not None:
            sys.__stderr__.write(text)
            sys.__stderr__.flush()
        kivo_io.stderr(text)
        return len(text)
    def flush(self):
        pass

sys.stdout = kivo_stdout()
sys.stderr = kivo_stderr()

)py";

const char* const TPythonSnippets::KExceptHook = R"py(import sys
import traceback

def kivo_excepthook(type, value, tb):
    kivo_io.run_error_hooks(type, value, tb)
    sys.__excepthook__(type, value, tb)

sys.excepthook = kivo_excepthook

)py";

const char* const TPythonSnippets::KUnverifiedTls = R"py(import ssl

ssl._create_default_https_context = ssl._create_unverified_context
)py";

namespace {

// The standard library of the system interpreter the program was built with.
constexpr const char* KSystemStdlib = KESTRIX_PYTHON_STDLIB;

std::vector<std::string>& ExtraSysPaths() {
  static std::vector<std::string> paths;
  return paths;
}

// Whether the interpreter's default path comes before the extra list (off at start).
bool gIncludeDefaultSysPath = false;

// The interpreter's default path: what the system interpreter the program embeds searches
// without a site import, its library archive, library and "lib-dynload".
std::vector<std::string> DefaultSysPaths() {
  const std::string stdlib = KSystemStdlib;
  const std::string archive = stdlib.substr(0, stdlib.rfind('/') + 1) + "python" +
                              std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION) +
                              ".zip";
  return {archive, stdlib, stdlib + "/lib-dynload"};
}

// What `sys.path` is made of: the default path when it is included, then the extra list, empty
// entries left out.
std::vector<std::string> SysPathEntries() {
  std::vector<std::string> entries;
  if (gIncludeDefaultSysPath) {
    entries = DefaultSysPaths();
  }
  for (const std::string& entry : ExtraSysPaths()) {
    if (!entry.empty()) {
      entries.push_back(entry);
    }
  }
  return entries;
}

// Adds a library folder and its "lib-dynload" when that exists.
void AddLibraryFolder(const TDirectory& folder) {
  AddSysPath(folder.ToOsPath());
  if (folder.SubFolderExists(TString(u"lib-dynload"))) {
    AddSysPath(folder.ToOsPath() + "lib-dynload");
  }
}

// Prints why the interpreter could not be configured or started.
void ReportStatus(const PyStatus& status) {
  std::fprintf(stderr, "The Python interpreter cannot start: %s%s%s\n",
               status.func ? status.func : "", status.func ? ": " : "",
               status.err_msg ? status.err_msg : "unknown error");
}

// Turns the search-path entries into the configuration's module search path.
bool SetModuleSearchPaths(PyConfig& config) {
  config.module_search_paths_set = 1;
  for (const std::string& entry : SysPathEntries()) {
    wchar_t* const wide = Py_DecodeLocale(entry.c_str(), nullptr);
    if (!wide) {
      std::fprintf(stderr, "The Python interpreter cannot start: bad path %s\n", entry.c_str());
      return false;
    }
    const PyStatus status = PyWideStringList_Append(&config.module_search_paths, wide);
    PyMem_RawFree(wide);
    if (PyStatus_Exception(status)) {
      ReportStatus(status);
      return false;
    }
  }
  return true;
}

// Sets the program name and the command line; false (reported) on failure.
bool SetCommandLine(PyConfig& config, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(argv.size()), argv.data());
  }
  if (PyStatus_Exception(status)) {
    ReportStatus(status);
    return false;
  }
  return true;
}

// Starts the interpreter from the configuration. Returns -1 when it runs, else the exit status.
int StartInterpreter(PyConfig& config) {
  const PyStatus status = Py_InitializeFromConfig(&config);
  if (PyStatus_IsExit(status)) {
    return status.exitcode;
  }
  if (PyStatus_Exception(status)) {
    ReportStatus(status);
    return 1;
  }
  return -1;
}

// Imports each module for the rest of the run; a failed import is not reported.
void ImportModules(const std::vector<std::string>& modules) {
  for (const std::string& name : modules) {
    PyObject* const module = PyImport_ImportModule(name.c_str());
    if (!module) {
      PyErr_Clear();
    }
    Py_XDECREF(module);
  }
}

// What the interpreter options of a command line (those before the script, "-c", "-m", "-" or
// "--") say, read as the interpreter reads them: short options may be grouped ("-IX utf8"), and
// "-W" and "-X" take the rest of their word or the next word.
struct TInterpreterOptions {
  bool utf8Option = false;     // an "-X utf8" option is among them
  bool runsScriptFile = false; // a script file follows them (not "-c", "-m" or standard input)
};

TInterpreterOptions ScanInterpreterOptions(const std::vector<std::string>& arguments) {
  TInterpreterOptions options;
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::string& word = arguments[index];
    if (word == "--") {
      options.runsScriptFile = index + 1 < arguments.size() && arguments[index + 1] != "-";
      return options;
    }
    if (word.size() < 2 || word[0] != '-') {
      options.runsScriptFile = word != "-";
      return options;
    }
    if (word[1] == '-') {
      index += word == "--check-hash-based-pycs" ? 1 : 0;
      continue;
    }
    for (size_t at = 1; at < word.size(); ++at) {
      const char option = word[at];
      if (option == 'c' || option == 'm') {
        return options;
      }
      if (option != 'W' && option != 'X') {
        continue;
      }
      const std::string value =
          at + 1 < word.size()
              ? word.substr(at + 1)
              : (index + 1 < arguments.size() ? arguments[++index] : std::string());
      if (option == 'X' && value.compare(0, 4, "utf8") == 0 &&
          (value.size() == 4 || value[4] == '=')) {
        options.utf8Option = true;
      }
      break;
    }
  }
  return options;
}

} // namespace

std::string StripTrailingSeparator(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') {
    return path.substr(0, path.size() - 1);
  }
  return path;
}

std::string AddSysPath(const std::string& path) {
  std::string entry = StripTrailingSeparator(path);
  std::vector<std::string>& paths = ExtraSysPaths();
  if (std::find(paths.begin(), paths.end(), entry) == paths.end()) {
    paths.push_back(entry);
    if (Py_IsInitialized()) {
      ApplySysPath();
    }
  }
  return entry;
}

void ApplySysPath() {
  PyObject* const list = PyList_New(0);
  if (!list) {
    PyErr_Print();
    return;
  }
  for (const std::string& entry : SysPathEntries()) {
    PyObject* const text = PyUnicode_DecodeFSDefault(entry.c_str());
    if (!text || PyList_Append(list, text) != 0) {
      Py_XDECREF(text);
      Py_DECREF(list);
      PyErr_Print();
      return;
    }
    Py_DECREF(text);
  }
  if (PySys_SetObject("path", list) != 0) {
    PyErr_Print();
  }
  Py_DECREF(list);
}

std::vector<std::string> GetExtraSysPaths() {
  return ExtraSysPaths();
}

void SetExtraSysPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> stripped;
  stripped.reserve(paths.size());
  for (const std::string& path : paths) {
    stripped.push_back(StripTrailingSeparator(path));
  }
  ExtraSysPaths() = std::move(stripped);
  if (Py_IsInitialized()) {
    ApplySysPath();
  }
}

void AddAppPythonPaths() {
  const TDirectory ownLibrary = GetSpecialFolder(FourCharCode("pylb"));
  if (ownLibrary.IsValid() && ownLibrary.FileExists(TString(u"os.py"))) {
    AddLibraryFolder(ownLibrary);
  } else {
    AddLibraryFolder(TDirectory(TString::FromUtf8(KSystemStdlib)));
  }
  std::vector<std::string> sitePackages;
  AddFolderEntries(GetSpecialFolder(FourCharCode("pysp")), sitePackages);
  for (const std::string& entry : sitePackages) {
    AddSysPath(entry);
  }
}

void SetIncludeDefaultSysPath(bool include) {
  gIncludeDefaultSysPath = include;
}

bool SetInterpreterFlags(PyConfig& config, const std::vector<std::string>& arguments) {
  PyPreConfig preConfig;
  PyPreConfig_InitPythonConfig(&preConfig);
  // Command-line arguments and paths are file-system bytes, decoded as UTF-8 whatever the locale,
  // unless the command line's "-X utf8" says otherwise: the interpreter reads that option only
  // while the mode is unset. PYTHONUTF8 is ignored with the other environment variables.
  const TInterpreterOptions options = ScanInterpreterOptions(arguments);
  preConfig.utf8_mode = options.utf8Option ? -1 : 1;
  preConfig.use_environment = 0;
  // The pre-configuration reads its own options ("-X dev", "-X utf8") from the command line.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  const PyStatus status =
      argv.empty() ? Py_PreInitialize(&preConfig)
                   : Py_PreInitializeFromBytesArgs(&preConfig, static_cast<Py_ssize_t>(argv.size()),
                                                   argv.data());
  if (PyStatus_Exception(status)) {
    ReportStatus(status);
    return false;
  }
  PyConfig_InitPythonConfig(&config);
  config.use_environment = 0;
  config.site_import = 0;
  config.user_site_directory = 0;
  config.pathconfig_warnings = 0;
  // Code given on the command line ("-c", "-m", standard input) imports nothing from the current
  // folder, which the interpreter would otherwise put first in sys.path; a script file keeps its
  // own folder there.
  config.safe_path = options.runsScriptFile ? 0 : 1;
  // A home of its own: the interpreter never searches the folders above the executable for a
  // library ("lib/python3.x/os.py") to take its prefix from.
  const PyStatus home = PyConfig_SetString(&config, &config.home, L".");
  if (PyStatus_Exception(home)) {
    ReportStatus(home);
    PyConfig_Clear(&config);
    return false;
  }
  if (!SetModuleSearchPaths(config)) {
    PyConfig_Clear(&config);
    return false;
  }
  return true;
}

bool RunSnippet(const char* code) {
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  flags.cf_flags = TPythonSnippets::KCompilerFlags;
  return PyRun_SimpleStringFlags(code, &flags) == 0;
}

void RunUnverifiedTlsSnippet() {
  RunSnippet(TPythonSnippets::KUnverifiedTls);
}

void RunUnverifiedTlsSnippetWhenAllowed() {
  if (!TOptionRegistry::SGetOption("_AllowUnverifiedTls")) {
    return;
  }
  constexpr const char* KWarning =
      "Warning: HTTPS certificates are not verified (_AllowUnverifiedTls)";
  ALogBase::SCurrentLog().Log("Python", TString(KWarning));
  std::fprintf(stderr, "%s: %s\n", TAppInfo::SMakerAndAppName(), KWarning);
  RunUnverifiedTlsSnippet();
}

int RunPythonMain(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& searchPaths,
                  const std::vector<std::string>& modules,
                  const std::vector<std::function<void()>>& initFunctions) {
  if (arguments.empty()) {
    std::fprintf(stderr, "The Python interpreter cannot start: no program path\n");
    return 1;
  }
  AddAppPythonPaths();
  for (const std::string& entry : searchPaths) {
    AddSysPath(entry);
  }
  PyConfig config;
  if (!SetInterpreterFlags(config, arguments)) {
    return 1;
  }
  const int startStatus = SetCommandLine(config, arguments) ? StartInterpreter(config) : 1;
  PyConfig_Clear(&config);
  if (startStatus >= 0) {
    return startStatus;
  }
  ImportModules(modules);
  for (const std::function<void()>& initFunction : initFunctions) {
    initFunction();
  }
  RunUnverifiedTlsSnippetWhenAllowed();
  // Runs the command line (script, -c, -m or the interactive prompt) and finalises.
  return Py_RunMain();
}

} // namespace kestrix
