// Diagnostics of the framework: a log line with the process's memory figures, the file
// "DebugKeys.txt" that keeps the developer's debug keys between runs, and the performance trace,
// one machine-readable line per event on the debug output under the prefix "Perf" (its form in
// services/design.md).
//
//   if (IsDebugKeyOn("Trace::Perf"))
//     TracePerfEvent("Database", "TDatabase::SProfileSQL", 'I', "query", sql, "elapsed_ms", ms);
//
// Thread-safety: trace events may come from any thread, each line written whole. The memory
// figures and the poll stamp belong to one thread at a time (the GUI thread). State is
// process-wide and lasts until exit; the trace clock is taken once and never reset.
#pragma once

#include <cstdint>

namespace kestrix {

class TString;

// Logs "V: <virtual>, R: <resident>, P: <private>" on channel "MemoryUsage" and remembers the
// resident and virtual sizes.
void LogMemoryUsage();
// The same, except that with onlyIfChanged nothing is logged while both sizes stay within
// [0.9, 1.1] times the remembered ones.
void LogMemoryUsageIfChanged(bool onlyIfChanged);
// For a periodic caller: at most every 100 ms, LogMemoryUsageIfChanged(true).
void PollMemoryUsage();

// Switches on, as coming from the file, every debug key named in "DebugKeys.txt" of the
// installed application environment's preferences folder; a missing file is no error, a failing
// read throws `TException`. A fatal error when no environment is installed.
void LoadDebugKeys();
// Writes the keys that are on and came from the file to that "DebugKeys.txt" (UTF-8 with the
// mark, CR LF after every line), replacing it.
void SaveDebugKeys();

// Writes one trace line for the event (phase 'B' begin, 'E' end, 'I' instant).
void TracePerfEvent(const char* category, const char* name, char phase);
void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1);
void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1, const char* key2, const TString& value2);
void TracePerfEvent(const char* category, const char* name, char phase, const char* key1,
                    const TString& value1, const char* key2, const TString& value2,
                    const char* key3, const TString& value3);

// The trace clock's start (performance-counter ticks), taken on the first call or event.
int64_t GetPerfTraceStart();
// Microseconds since the trace clock's start.
uint64_t PerfTraceMicroseconds();

} // namespace kestrix
