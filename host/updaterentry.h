// The updater program's entry: establishes the framework, lays out the module search path of the
// updater's package and runs the embedded interpreter on the command line. The interpreter's
// status is the program's exit code.
//
//   int main(int argc, char** argv) { return kestrix::RunUpdaterEntry(argc, argv); }
//
// The command line is the interpreter's: typically the path of the package's "main.py" followed
// by its arguments, which stay the bytes they were given. Runs once per process, on the main
// thread; what it sets up lasts until the process ends (the framework is never shut down).
//
// The heap takes the program's settings (KProgramMemorySettings) once the interpreter has started,
// before the command line runs. Under them the C library clears every large zeroed block in its
// heap, page by page; the interpreter's start asks for two such blocks (its map of its arenas,
// 384 KiB that it mostly never writes), which under the defaults are mapped on their own and cost
// nothing until used: 96 page faults and as much resident memory less at every start.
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
