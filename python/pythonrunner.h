// The interpreter runner: runs the updater's Python package in the embedded interpreter, and the
// process-wide list of extra module search-path entries that embedding code lays out for it. The
// interpreter is configured so that nothing outside the process changes what it runs: no
// PYTHON... variables, no `site`, a search path of the application's own folders only.
//
//   const int status = RunPythonMain({argv[0], "main.py", "--check"}, packageFolders,
//                                    {"encodings"}, {});
//
// Thread-safety: the runner, the extra list and the interpreter belong to the thread that runs the
// interpreter; nothing here takes a lock. The extra list lasts for the whole process. The search
// path and the snippets: python/design.md.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct PyConfig;

namespace kestrix {

// The embedded code snippets and the compiler flags they run with.
struct TPythonSnippets {
  // Compiler flags of every snippet: none (division is always true division).
  static constexpr int KCompilerFlags = 0;
  // Sends the text written to `sys.stdout` and `sys.stderr` (str only) to the `kivo_io` module,
  // and to the process's own streams while `kivo_io.output_to_terminal()` says so and they exist;
  // flushes what reaches them. Both objects have `flush`.
  static const char* const KRedirection;
  // Hands uncaught exceptions to `kivo_io.run_error_hooks`, then to the default hook. Runs after
  // KRedirection, which imported `kivo_io` into `__main__`.
  static const char* const KExceptHook;
  // Makes the default HTTPS context of the ssl module one that verifies nothing.
  static const char* const KUnverifiedTls;
};

// Runs the interpreter on the command line `arguments` (at least the program path) with the
// application's Python folders and `searchPaths` as the module search path; imports `modules`,
// calls `initFunctions`, then runs the interpreter's main entry. Returns the interpreter's status:
// 0, 1 after an uncaught exception, the code of `SystemExit`, 2 for bad interpreter options; 1
// with a message on the error output when the interpreter cannot start or `arguments` is empty.
int RunPythonMain(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& searchPaths,
                  const std::vector<std::string>& modules,
                  const std::vector<std::function<void()>>& initFunctions);

// Adds the application's Python library folders (items 1 and 2 above) to the extra list.
void AddAppPythonPaths();

// Adds one entry (without its trailing '/') unless the list holds it already, applies the list
// when the interpreter runs, and returns the entry as stored.
std::string AddSysPath(const std::string& path);

// Writes the extra list into `sys.path`, empty entries left out, after the interpreter's default
// path when that is included. The interpreter must run.
void ApplySysPath();

// The path without one trailing '/'; "/" and a path without one stay as they are.
std::string StripTrailingSeparator(const std::string& path);

// A copy of the extra list.
std::vector<std::string> GetExtraSysPaths();

// Replaces the extra list by `paths`, each without one trailing '/', duplicates kept; applies it
// when the interpreter runs.
void SetExtraSysPaths(const std::vector<std::string>& paths);

// With true, `sys.path` starts with the interpreter's default path (the system interpreter's
// library archive, library and "lib-dynload") before the extra list; off at start. Takes effect
// at the next configuration or ApplySysPath.
void SetIncludeDefaultSysPath(bool include);

// Configures an interpreter that depends on nothing outside the process: environment ignored, no
// `site` import, no user site folder, no warnings about the interpreter's own folders, the home
// "." (no search for a library above the executable), the module search path taken from the
// extra list, and unless `arguments` run a script file, a safe path (neither the current folder
// nor '' put before it). The pre-configuration (on the first call in the process) reads its options
// ("-X dev", "-X utf8") from `arguments`, the command line the interpreter will run. The caller
// clears the configuration after a true answer; false (the message on the error output) leaves
// nothing to clear.
bool SetInterpreterFlags(PyConfig& config, const std::vector<std::string>& arguments = {});

// Runs the code in `__main__` with the snippet compiler flags; false when it raised, after its
// traceback went to `sys.stderr`. The interpreter must run.
bool RunSnippet(const char* code);

// Runs KUnverifiedTls with the snippet compiler flags. The interpreter must run.
void RunUnverifiedTlsSnippet();

// Runs KUnverifiedTls only when the debug option "_AllowUnverifiedTls" is set, with a warning on
// the log and the error output. The interpreter must run.
void RunUnverifiedTlsSnippetWhenAllowed();

} // namespace kestrix
