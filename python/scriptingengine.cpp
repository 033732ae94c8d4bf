// The scripting engine and the `kivo_io` module (see scriptingengine.h). The Boost.Python
// headers come first: they include Python.h, which sets feature macros that the system headers
// read.
#include <boost/python.hpp>

#include "python/scriptingengine.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/files.h"
#include "python/pythonmodule.h"
#include "python/pythonrunner.h"

namespace kestrix {

namespace bp = boost::python;

namespace {

// What the engine keeps for the whole process. Python objects live here only between
// StartScriptingEngine and StopScriptingEngine (inside the error hooks).
struct TEngineState {
  // Text written to `sys.stdout` since the last clear. A run empties both captures before it
  // starts and hands them over when it ends, so text printed between runs is dropped by the next
  // one.
  std::string outputCapture;
  std::string errorCapture;
  TScriptOutputHook outputHook;
  TScriptOutputHook errorOutputHook;
  bool outputToTerminal = false;
  // Filled only while no interpreter runs and emptied by the next start, so a second start does
  // not call the same functions again.
  std::vector<std::function<void()>> keptModuleInits;
  std::vector<TScriptErrorHook> errorHooks;
  // Follows the running interpreter: a new one starts with its own `sys.excepthook`, so
  // StopScriptingEngine resets it.
  bool exceptHookInstalled = false;
};

// Built on first use, so a RegisterModuleInit call from a static initialiser in another source
// file finds it ready.
TEngineState& State() {
  static TEngineState state;
  return state;
}

// gc.collect() returns how many unreachable objects it found. The loop repeats until a pass finds
// none, because finalisers may release more; what then remains in gc.garbage cannot be freed.
constexpr const char* KGarbageCheck =
    "import gc\nwhile gc.collect(): pass\nassert len(gc.garbage) == 0, 'There are garbage "
    "objects. See TScriptingEngine::Exit() for further info'";

void ClearCaptures() {
  State().outputCapture.clear();
  State().errorCapture.clear();
}

// Hands the captures to the caller and empties them.
void TakeCaptures(std::string& output, std::string& errors) {
  output = std::exchange(State().outputCapture, std::string());
  errors = std::exchange(State().errorCapture, std::string());
}

PyCompilerFlags SnippetFlags() {
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  flags.cf_flags = TPythonSnippets::KCompilerFlags;
  return flags;
}

// Prints the pending error (through `sys.excepthook` to `sys.stderr`), if any.
void PrintPendingError() {
  // PyErr_Print may only be called with an error set, hence the test.
  if (PyErr_Occurred()) {
    PyErr_Print();
  }
}

// --- kivo_io ------------------------------------------------------------------------------------

bool OutputToTerminal() {
  return State().outputToTerminal;
}

// The hook needs no test: an empty TCallback points at a function that does nothing.
void Capture(const bp::object& text, std::string& capture, const TScriptOutputHook& hook) {
  const std::string bytes = TextFromPython(text, "the text");
  capture += bytes;
  hook(bytes);
}

void CaptureStdout(const bp::object& text) {
  Capture(text, State().outputCapture, State().outputHook);
}

void CaptureStderr(const bp::object& text) {
  Capture(text, State().errorCapture, State().errorOutputHook);
}

// Hooks run in the order they were added; one that throws keeps the later ones from running.
void RunErrorHooks(const bp::object& type, const bp::object& value, const bp::object& traceback) {
  // A hook may add hooks; those run from the next error on.
  const std::vector<TScriptErrorHook> hooks = State().errorHooks;
  for (const TScriptErrorHook& hook : hooks) {
    hook(type, value, traceback);
  }
}

void InitKivoIoModule() {
  // Shows the texts below as written, without generated Python or C++ signatures. The options hold
  // while this object lives, so it must come before the definitions.
  const bp::docstring_options userDocstringsOnly(true, false, false);
  bp::def("output_to_terminal", &OutputToTerminal,
          "output_to_terminal(obj) -- returns if we should redirect output also to the terminal");
  bp::def("stdout", &CaptureStdout,
          "stdout(obj) -- redirection method to capture the stdout output of obj in the scripting "
          "engine");
  bp::def("stderr", &CaptureStderr,
          "stderr(obj) -- redirection method to capture the stderr output of obj in the scripting "
          "engine");
  bp::def("run_error_hooks", &RunErrorHooks,
          "run_error_hooks(type, value, tb) -- reports Python error's stack trace to Kivo");
}

// --- Start-up -----------------------------------------------------------------------------------

// The runner's configuration, plus no signal handlers and the fixed `sys.argv`.
bool InitializeInterpreter() {
  PyConfig config;
  // A false answer leaves nothing to clear, so this return skips PyConfig_Clear; every later path
  // must reach it.
  if (!SetInterpreterFlags(config)) {
    return false;
  }
  // Leaves the host's own signal handling, such as that for SIGINT, untouched.
  config.install_signal_handlers = 0;
  // Takes `sys.argv` exactly as given below; otherwise the interpreter would read the list as its
  // own command line and remove options from it.
  config.parse_argv = 0;
  char* argv[] = {const_cast<char*>("Kestrix Python")};
  PyStatus status = PyConfig_SetBytesArgv(&config, 1, argv);
  if (!PyStatus_Exception(status)) {
    status = Py_InitializeFromConfig(&config);
  }
  // Due after success as well as failure, as the interpreter keeps its own copy of the
  // configuration.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "The Python interpreter cannot start: %s\n",
                 status.err_msg ? status.err_msg : "unknown error");
    return false;
  }
  return true;
}

void CallKeptModuleInits() {
  // The list is moved to a local first, so the loop does not depend on the shared one while the
  // functions run.
  const std::vector<std::function<void()>> inits = std::move(State().keptModuleInits);
  State().keptModuleInits.clear();
  for (const std::function<void()>& init : inits) {
    init();
  }
}

// True when the text is a dotted name ("a", "a.b_c"): nothing else may go into an import.
bool IsDottedName(const std::string& name) {
  if (name.empty()) {
    return false;
  }
  size_t start = 0;
  // For "a.b_c" the parts are [0, 1) and [2, 5), then start is 6 and the loop ends. The `<=`
  // matters for "a.": start reaches 2, the size, and the empty part there is refused, as is the
  // one in "a..b". Keywords pass, since they are identifiers too; the import itself then fails.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('.', start), name.size());
    PyObject* const part =
        PyUnicode_DecodeUTF8(name.data() + start, static_cast<Py_ssize_t>(end - start), nullptr);
    const bool identifier = part != nullptr && PyUnicode_IsIdentifier(part) == 1;
    Py_XDECREF(part);
    // Bytes that are not UTF-8 leave a decoding error pending, which would otherwise show up in a
    // later, unrelated call.
    PyErr_Clear();
    if (!identifier) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// repr() of the text as a Python string literal; empty when it cannot be made.
std::string PythonLiteral(const std::string& text) {
  PyObject* const value =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  PyObject* const literal = value ? PyObject_Repr(value) : nullptr;
  const char* const utf8 = literal ? PyUnicode_AsUTF8(literal) : nullptr;
  // Copied before the release below, because the characters belong to `literal`. Empty means
  // failure only: the literal of an empty text is two quotes.
  std::string result = utf8 ? utf8 : "";
  Py_XDECREF(literal);
  Py_XDECREF(value);
  PyErr_Clear();
  return result;
}

} // namespace

// --- Interpreter start and stop -----------------------------------------------------------------

bool StartScriptingEngine(bool outputToTerminal) {
  if (Py_IsInitialized()) {
    std::fprintf(stderr, "The Python interpreter cannot start: it runs already\n");
    return false;
  }
  // Must come before the interpreter starts, as its configuration takes the module search path
  // from the extra list.
  AddAppPythonPaths();
  ClearCaptures();
  if (!InitializeInterpreter()) {
    return false;
  }
  RunUnverifiedTlsSnippetWhenAllowed();
  CallKeptModuleInits();
  // KRedirection imports `kivo_io`, so the module has to be entered first. Until that snippet has
  // run, Python errors go to the interpreter's original `sys.stderr`, not to the capture.
  if (!AddModuleToInterpreter("kivo_io", &PyInit_kivo_io)) {
    PyErr_Print();
  }
  State().outputToTerminal = outputToTerminal;
  RunSnippet(TPythonSnippets::KRedirection);
  PyObject* const encodings = PyImport_ImportModule("encodings");
  // Only the reference is dropped; the module stays loaded through `sys.modules`.
  Py_XDECREF(encodings);
  PrintPendingError();
  return true;
}

void StopScriptingEngine() {
  if (!Py_IsInitialized()) {
    return;
  }
  // Hooks may own Python objects, and releasing those needs a running interpreter, so this
  // precedes Py_FinalizeEx.
  State().errorHooks.clear();
  State().exceptHookInstalled = false;
  Py_FinalizeEx();
}

void RegisterModuleInit(std::function<void()> init) {
  if (Py_IsInitialized()) {
    init();
    return;
  }
  State().keptModuleInits.push_back(std::move(init));
}

void SetStdoutHook(const TScriptOutputHook& hook) {
  State().outputHook = hook;
}

void SetStderrHook(const TScriptOutputHook& hook) {
  State().errorOutputHook = hook;
}

void InstallExceptHook() {
  if (State().exceptHookInstalled) {
    return;
  }
  State().exceptHookInstalled = RunSnippet(TPythonSnippets::KExceptHook);
}

void AddErrorHook(TScriptErrorHook hook) {
  // Tested first, so that an empty function neither installs the except hook nor enters the list,
  // where RunErrorHooks would fail on calling it.
  if (!hook) {
    throw std::invalid_argument("AddErrorHook needs a callable hook");
  }
  InstallExceptHook();
  State().errorHooks.push_back(std::move(hook));
}

void ClearPythonError() {
  PyErr_Clear();
}

// --- TScriptingEngine ---------------------------------------------------------------------------

TScriptingEngine* TScriptingEngine::SCreate() {
  return new TScriptingEngine();
}

TScriptingEngine::TScriptingEngine() {
  CreateGlobals();
}

TScriptingEngine::~TScriptingEngine() {
  Exit();
}

void TScriptingEngine::CreateGlobals() {
  // Accepts null, so this serves the constructor, a call after Exit and a call that replaces live
  // globals.
  Py_XDECREF(mGlobals);
  mGlobals = PyDict_New();
  if (mGlobals == nullptr) {
    PyErr_Print();
    return;
  }
  // PyEval_GetBuiltins gives a borrowed reference and the dictionary takes its own, so nothing is
  // released here.
  if (PyDict_SetItemString(mGlobals, "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Print();
  }
}

void TScriptingEngine::Run(const std::string& code, int start, std::string& output,
                           std::string& errors) {
  if (code.find('\0') != std::string::npos) {
    // The interpreter reads the code up to its first null byte; it must not run a part of it.
    PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
  } else {
    PyCompilerFlags flags = SnippetFlags();
    // One dictionary serves as globals and locals, so names defined by one run are there in the
    // next. The result is null after an error.
    Py_XDECREF(PyRun_StringFlags(code.c_str(), start, mGlobals, mGlobals, &flags));
  }
  // Printing sends the traceback through `sys.stderr` into the error capture, so it must happen
  // before the captures are taken.
  PrintPendingError();
  TakeCaptures(output, errors);
}

void TScriptingEngine::ExecuteUserInput(const std::string& code, std::string& output,
                                        std::string& errors) {
  ClearCaptures();
  // This compilation only picks the mode and runs nothing. "1+1" compiles as a single statement,
  // so its value is printed; "a = 1\nb = 2" does not and runs as a module. Text wrong in both
  // modes loses its trial error here and raises it again in Run.
  PyObject* const trial =
      Py_CompileStringFlags(code.c_str(), "User Input", Py_single_input, nullptr);
  const int start = trial != nullptr ? Py_single_input : Py_file_input;
  Py_XDECREF(trial);
  PyErr_Clear();
  Run(code, start, output, errors);
}

void TScriptingEngine::Execute(const std::string& code, std::string& output, std::string& errors) {
  ClearCaptures();
  Run(code, Py_file_input, output, errors);
}

bool TScriptingEngine::ImportModule(const std::string& name) {
  if (!IsDottedName(name)) {
    return false;
  }
  std::string output;
  std::string errors;
  // The name becomes part of the code, which is why it was checked. The import also binds the
  // first part of the name in the engine's globals.
  ExecuteUserInput("import " + name, output, errors);
  if (errors.empty()) {
    return true;
  }
  // Removes what a failed import left behind, so a later attempt loads it afresh. For "a.b" the
  // parent "a" stays loaded.
  UnloadModules(name, this);
  return false;
}

void TScriptingEngine::Exit() {
  // Sets the member to null, so the destructor can follow an explicit Exit without a second
  // release. It precedes the garbage check so that objects held only by the globals can be
  // collected.
  Py_CLEAR(mGlobals);
  PyRun_SimpleStringFlags(KGarbageCheck, nullptr);
}

void ExecuteFile(TScriptingEngine* engine, const std::string& path, std::string& output,
                 std::string& errors) {
  ClearCaptures();
  // A folder opens for reading on Linux and would run as an empty file.
  FILE* const file = platform::IsFolder(path) ? nullptr : std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    // Set directly, without Python, so the stderr hook does not receive this message.
    State().errorCapture = "Cannot open '" + path + "'";
    TakeCaptures(output, errors);
    return;
  }
  PyCompilerFlags flags = SnippetFlags();
  // The 0 tells the interpreter to leave the file open; the fclose below is its only close.
  PyObject* const result = PyRun_FileExFlags(file, path.c_str(), Py_file_input,
                                             engine->GetGlobals(), engine->GetGlobals(), 0, &flags);
  std::fclose(file);
  Py_XDECREF(result);
  PrintPendingError();
  TakeCaptures(output, errors);
}

bool UnloadModules(const std::string& prefix, TScriptingEngine* engine) {
  const std::string literal = PythonLiteral(prefix);
  if (literal.empty()) {
    return false;
  }
  std::string output;
  std::string errors;
  // The loop walks a copy of the names, since deleting from a dictionary while iterating over it
  // raises an error. The match is by text: prefix "a" removes "a" and "a.b", but also "abc".
  engine->Execute("import sys\n\nfor m in list(sys.modules):\n  if m.startswith(" + literal +
                      "):\n    del sys.modules[m]\n",
                  output, errors);
  return errors.empty();
}

// --- TScriptingScope ----------------------------------------------------------------------------

TScriptingScope::TScriptingScope() : mEngine(TScriptingEngine::SCreate()) {}

TScriptingScope::~TScriptingScope() {
  // Unloading runs code in the engine, so it must precede the delete at the end.
  for (const std::string& name : mImportedModules) {
    UnloadModules(name, mEngine);
  }
  std::vector<std::string> paths = GetExtraSysPaths();
  std::erase_if(paths, [this](const std::string& path) {
    return std::find(mAddedPaths.begin(), mAddedPaths.end(), path) != mAddedPaths.end();
  });
  SetExtraSysPaths(paths);
  delete mEngine;
}

std::string TScriptingScope::AddSysPath(const std::string& path) {
  // The qualification picks the free function; the bare name would find this member and recurse
  // without end.
  std::string entry = kestrix::AddSysPath(path);
  // The stored form is kept, not the argument: "/lib/" is remembered as "/lib", which the
  // destructor can find in the extra list.
  mAddedPaths.push_back(entry);
  return entry;
}

bool TScriptingScope::ImportModule(const std::string& name) {
  mImportedModules.push_back(name);
  return mEngine->ImportModule(name);
}

} // namespace kestrix

// Defines PyInit_kivo_io. The body runs with the new module as the current scope, which is where
// the definitions land.
BOOST_PYTHON_MODULE(kivo_io) {
  kestrix::InitKivoIoModule();
}
