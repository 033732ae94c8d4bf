// Trace output: diagnostic lines written apart from the log, for developers, into the current
// trace file (`OpenTraceFile`, else the file the debug option "TraceLog" names), or else to the
// debugger output (the error stream with KESTRIX_DEBUG_OUTPUT=stderr, else nowhere).
//
//   DebugOutputf("Database", "opened %s in %d ms", name, ms);   // "Database: opened ... in 3 ms"
//   DebugOutputEnter("Scan");  ...  DebugOutputLeave("Scan");   // "Scan: {" ... "Scan: }"
//
// Thread-safety: any thread. One internal lock keeps each write whole and guards the file
// pointers, so a line is never written into a file that another thread is closing. The indentation
// depth is process-wide. Files, text and limits: core/design.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrix {

class TString;

// Writes the prefix, ": ", the indentation, the text and a line end; flushes.
void DebugOutput(const char* prefix, const char* text);
// The same with the text converted to UTF-8.
void DebugOutput(const char* prefix, const TString& text);
// Writes the text and a line end; flushes.
void DebugOutputLine(const char* text);
// The same with the text converted to UTF-8 (at most 1999 bytes are kept).
void DebugOutputLine(const TString& text);
// Formats printf-style (2000 bytes at most), then writes it as DebugOutput does.
[[gnu::format(printf, 2, 3)]] void DebugOutputf(const char* prefix, const char* format, ...);
// Formats printf-style (2000 bytes at most) and writes it without a line end; flushes.
[[gnu::format(printf, 1, 2)]] void DebugOutputFormatted(const char* format, ...);
// Formats printf-style (2000 bytes at most) and writes it with a line end; flushes.
[[gnu::format(printf, 1, 2)]] void DebugOutputFormattedLine(const char* format, ...);
// Writes the text as it is; flushes when asked.
void DebugOutputText(const char* text, bool flush);
// Writes "prefix: {" and indents later lines one step further.
void DebugOutputEnter(const char* prefix);
// Indents one step less and writes "prefix: }".
void DebugOutputLeave(const char* prefix);
// The current indentation depth (0 at start).
int32_t GetDebugOutputDepth();

// Debugger output: the text to the trace file when one is open, else to the error stream when
// KESTRIX_DEBUG_OUTPUT=stderr, else nowhere. Written as it is (no line end added).
void WriteDebuggerOutput(const char* text);

// Closes the explicit trace file and opens the path instead (a leading "+" is skipped and means
// append; otherwise `truncate` starts the file anew). Returns whether the file is open.
bool OpenTraceFile(const char* path, bool truncate);
// Closes the explicit trace file; later lines go to the option's file or the debugger output.
void CloseTraceFile();
// Opens a file the way trace files are opened ("+" or `append` appends) and hands it to the
// caller, who closes it with fclose; null when it cannot be opened.
std::FILE* OpenTraceStream(const char* path, bool append);
// Where the trace-log file name comes from: the option "TraceLog", read by the function the
// options install once they were read (core/options.cpp). Until one is installed, trace output
// looks for no option's file.
using TTraceLogNameSource = std::string (*)();
// Installs the source of the trace-log name; later lines look for the option's file.
void SetTraceLogNameSource(TTraceLogNameSource source);
// Reads the trace-log file name from its source once, empty without one (called by the platform
// start-up, so that later trace output reads no options).
void InitTraceLogName();

// A process-wide on/off flag of the trace output (off at start) that the trace functions do not
// read: a switch for code that wants one. Atomic; any thread.
void SetTraceOn(bool on);
// Whether the flag is on.
bool IsTraceOn();

} // namespace kestrix
