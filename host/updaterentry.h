// The updater program's entry: establishes the framework, lays out the module search path of the
// updater's package and runs the embedded interpreter on the command line (typically the
// package's "main.py" and its arguments, kept as the bytes given). The interpreter's status is the
// program's exit code.
//
//   int main(int argc, char** argv) { return kestrix::RunUpdaterEntry(argc, argv); }
//
// Runs once per process, on the main thread; what it sets up lasts until the process ends (the
// framework is never shut down). The heap's settings: host/design.md.
#pragma once

#include <string>

namespace kestrix {

// The usage text for the program path: "Usage: \n" + quoted path + the argument summary.
std::string GetUsageText(const char* programPath);

// Runs the updater. Exit codes: 2 with the usage text when there are no arguments (argc 0, or
// the one empty argument the kernel puts in place of an empty vector); 1 with the line
// "Kestrix Updater: <reason>" on the error output when the road stops on an exception (the
// extension layout has no "Python" folder, for one); otherwise the interpreter's status.
int RunUpdaterEntry(int argc, char** argv);

} // namespace kestrix
