// The stack-trace switch and the one-line leak report, both set from the debug options at
// start-up ("StackTraces" and "MemoryLeaksFile").
//
//   SetMemoryLeaksFile(TOptionRegistry::SGetOption("MemoryLeaksFile").GetString(1, ""));
//   WriteMemoryLeakCount("small-block pool", 3);   // appends "3 memory leaks (small-block pool)"
//
// The leak-report file is opened for appending without following a symbolic link, as a regular
// file only, created with mode 0600. Capturing and printing stack traces is in core/stacktrace.h.
// Thread-safety: any thread; the switch is atomic and the file name is guarded by a lock.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix {

// Switches stack traces on or off (off at start).
void SetStackTracesEnabled(bool enabled);
// Whether stack traces are on.
bool AreStackTracesEnabled();
// Sets the file the leak report is appended to; empty switches the report off.
void SetMemoryLeaksFile(const std::string& path);
// The file the leak report is appended to; empty when there is none.
std::string GetMemoryLeaksFile();
// Appends "<count> memory leaks (<description>)" and a line end to the leak-report file when one
// is set; nothing when there is none or it cannot be opened.
void WriteMemoryLeakCount(const char* description, int32_t count);

} // namespace kestrix
