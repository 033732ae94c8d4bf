// Stack traces for diagnostics and crash reports: capturing the calling thread's stack as code
// addresses, and printing them with function names, files and lines through the trace output
// (core/trace.h). Also holds the record of the system exception (fatal signal) being handled,
// which the crash handling sets and clears. The leak report is in core/leakreport.h.
//
//   void* frames[32];
//   const int32_t count = CaptureStackTrace(frames, 32, 0);    // the caller's frame first
//   PrintStackTrace("Crash", frames, count);
//
// Thread-safety: any thread. CaptureStackTrace loads and allocates nothing and may run in a crash
// handler. Formatting and printing allocate and read files, so they are not for signal handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// Prepares the stack walk and the symbol look-up: nothing needs loading ahead (the symbol reader
// loads on the first description), so it does nothing.
void InitSymbols();
// Stores the return addresses of the caller's stack, the caller's own frame first, after passing
// over `skip` frames; at most `capacity`. A null address follows when fewer than `capacity` were
// stored. Returns the number stored.
int32_t CaptureStackTrace(void** addresses, int32_t capacity, int32_t skip);
// The printed lines of the addresses, up to `count` or the first null:
// "   +<offset, 5 hex digits>  <function, padded to 40>  (<file, last three parts>, line <n>)", or
// "   +<offset>  <function>" when the source line is unknown; an unknown function is "???" with
// offset 00000.
std::vector<std::string> FormatStackTrace(void* const* addresses, int32_t count);
// Writes FormatStackTrace's lines to the trace output with the prefix.
void PrintStackTrace(const char* prefix, void* const* addresses, int32_t count);
// The last three parts of a path ("a/b/c/d/e.cpp" gives "c/d/e.cpp"); the whole path when it has
// fewer than three separators.
std::string ShortenTracePath(const std::string& path);

// Sets the record of the system exception being handled (null: none). The crash handling owns
// the record and keeps it alive while it is set.
void SetCurrentSystemException(const void* record);
// The record of the system exception being handled; null when none.
const void* GetCurrentSystemException();

} // namespace kestrix
