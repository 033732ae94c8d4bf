// The scripting engine: runs Python code inside the host process and hands back what it printed.
// A host starts the interpreter once, creates engines (each with its own globals), runs code
// through them and receives the output and the errors as two texts.
//
//   StartScriptingEngine(false);
//   { TScriptingScope scope;                      // owns an engine
//     std::string output, errors;
//     scope.GetEngine()->ExecuteUserInput("1+1", output, errors); }   // output "2\n"
//   StopScriptingEngine();
//
// Thread-safety: everything here, the hooks and the error hooks run on the thread that started the
// interpreter; nothing takes a lock. Output capture and order of use: python/design.md.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/heapobject.h"

namespace kestrix {

// A host's receiver of printed text: function(context, text) for every text written; the empty
// hook ignores it.
using TScriptOutputHook = TCallback<void(const std::string& text)>;

// A host's receiver of uncaught Python errors: (exception type, value, traceback).
using TScriptErrorHook =
    std::function<void(const boost::python::object& type, const boost::python::object& value,
                       const boost::python::object& traceback)>;

// Starts the interpreter configured as the runner configures it (environment ignored, no `site`,
// the application's Python folders and the extra list as the module search path), without signal
// handlers and with `sys.argv` ["Kestrix Python"]; calls the kept module initialisations, makes
// `kivo_io` and redirects `sys.stdout` and `sys.stderr` to it. With `outputToTerminal`, printed
// text also reaches the process's own output streams. False, with a message on the error output,
// when the interpreter runs already or cannot start.
bool StartScriptingEngine(bool outputToTerminal);

// Drops the error hooks and every other Python object the host holds, then finalises the
// interpreter. Engines and scopes must be gone. Nothing when the interpreter does not run.
void StopScriptingEngine();

// Calls the function at once when the interpreter runs; otherwise `StartScriptingEngine` calls it,
// after the interpreter started and before `kivo_io` is made. A function that makes a module
// enters it with AddModuleToInterpreter (python/pythonmodule.h).
void RegisterModuleInit(std::function<void()> init);

// Replace the receivers of `sys.stdout` and `sys.stderr` text (the default does nothing).
void SetStdoutHook(const TScriptOutputHook& hook);
void SetStderrHook(const TScriptOutputHook& hook);

// Installs the except hook (once) and appends the error hook, which must hold a callable
// (std::invalid_argument otherwise). Only after StartScriptingEngine.
void AddErrorHook(TScriptErrorHook hook);

// Makes `sys.excepthook` hand uncaught errors to the error hooks, then to the interpreter's own
// hook; runs once (a failed attempt prints its error and is tried again by the next call).
void InstallExceptHook();

// Forgets the pending Python error.
void ClearPythonError();

// One globals dictionary in which code runs. Created with SCreate, deleted by its owner while the
// interpreter runs.
class TScriptingEngine : public TObject {
public:
  static TScriptingEngine* SCreate();
  ~TScriptingEngine() override;
  TScriptingEngine(const TScriptingEngine&) = delete;
  TScriptingEngine& operator=(const TScriptingEngine&) = delete;

  // Gives an engine whose globals Exit released a new globals dictionary.
  void CreateGlobals();
  // The globals dictionary (borrowed; null after Exit or when it could not be made).
  PyObject* GetGlobals() const { return mGlobals; }

  // Runs text as typed at the prompt: a single statement prints the value of an expression; text
  // that is not one statement runs as a module. Python errors end up as tracebacks in `errors`.
  void ExecuteUserInput(const std::string& code, std::string& output, std::string& errors);
  // Runs the code as a module (expression values are not printed).
  void Execute(const std::string& code, std::string& output, std::string& errors);
  // Imports the module (a dotted name); anything written to `sys.stderr` (a warning too) is a
  // failure, after which every module under that name leaves `sys.modules`. False also for a
  // text that is not a dotted name, which runs nothing.
  bool ImportModule(const std::string& name);
  // Releases the globals, then collects garbage and reports (on `sys.stderr`) garbage that stays.
  void Exit();

private:
  TScriptingEngine();
  void Run(const std::string& code, int start, std::string& output, std::string& errors);

  PyObject* mGlobals = nullptr;
};

// Runs the file as a module in the engine; a file that cannot be opened (a folder too) gives the
// errors text "Cannot open '" + path + "'" and runs nothing.
void ExecuteFile(TScriptingEngine* engine, const std::string& path, std::string& output,
                 std::string& errors);

// Removes every module whose name starts with `prefix` from `sys.modules` (the prefix is a plain
// text, never code); true when nothing was written to `sys.stderr`.
bool UnloadModules(const std::string& prefix, TScriptingEngine* engine);

// An engine with the search-path entries and modules added through it: when the scope goes, its
// modules leave `sys.modules` and its entries leave the extra list and `sys.path` (also an entry
// that was there before the scope added it). Not copied; one thread.
class TScriptingScope {
public:
  TScriptingScope();
  ~TScriptingScope();
  TScriptingScope(const TScriptingScope&) = delete;
  TScriptingScope& operator=(const TScriptingScope&) = delete;

  // Adds the entry to the extra list (see python/pythonrunner.h) and remembers it.
  std::string AddSysPath(const std::string& path);
  // Remembers the name (also when the import fails) and imports it through the engine.
  bool ImportModule(const std::string& name);
  TScriptingEngine* GetEngine() const { return mEngine; }

private:
  TScriptingEngine* mEngine;
  std::vector<std::string> mAddedPaths;
  std::vector<std::string> mImportedModules;
};

} // namespace kestrix

// The initialisation function of `kivo_io`, exported by the program.
extern "C" PyObject* PyInit_kivo_io();
