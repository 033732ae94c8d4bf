// Stack capture through the platform unwinder; functions, files and lines from the modules'
// symbol tables and debugging information.
#include "core/stacktrace.h"

#include <atomic>
#include <cinttypes>

#include "core/trace.h"
#include "platform/clocale.h"
#include "platform/stacktrace.h"

namespace kestrix {
namespace {

std::atomic<const void*> gCurrentSystemException{nullptr};

// Separators kept by ShortenTracePath: the last three parts of a path.
constexpr int kTracePathParts = 3;

std::string FormatFrame(const platform::StackFrame& frame) {
  const char* const function = frame.symbol.empty() ? "???" : frame.symbol.c_str();
  const uintptr_t offset = frame.symbol.empty() ? 0 : frame.offset;
  if (frame.file.empty())
    return platform::FormatInCLocale("   +%05" PRIXPTR "  %s", offset, function);
  return platform::FormatInCLocale("   +%05" PRIXPTR "  %-40s  (%s, line %d)", offset, function,
                                   ShortenTracePath(frame.file).c_str(), frame.line);
}

} // namespace

void InitSymbols() {
  // Nothing is loaded ahead: the unwinder is linked in, and the symbol reader is loaded on the
  // first description of a frame, as the symbol handler defers its loading.
}

__attribute__((noinline)) int32_t CaptureStackTrace(void** addresses, int32_t capacity,
                                                    int32_t skip) {
  InitSymbols();
  if (capacity <= 0)
    return 0;
  // The platform's walk starts at its caller, this function, which is passed over.
  const int32_t count =
      platform::CaptureStackAddresses(addresses, capacity, skip < 0 ? 1 : skip + 1);
  // Keeps the call above from becoming a tail call, which would take this frame off the stack.
  asm volatile("" ::: "memory");
  return count;
}

std::vector<std::string> FormatStackTrace(void* const* addresses, int32_t count) {
  InitSymbols();
  std::vector<std::string> lines;
  for (const platform::StackFrame& frame : platform::DescribeStack(addresses, count))
    lines.push_back(FormatFrame(frame));
  return lines;
}

void PrintStackTrace(const char* prefix, void* const* addresses, int32_t count) {
  for (const std::string& line : FormatStackTrace(addresses, count))
    DebugOutput(prefix, line.c_str());
}

std::string ShortenTracePath(const std::string& path) {
  size_t cut = path.size();
  for (int part = 0; part < kTracePathParts; ++part) {
    if (cut == 0)
      return path;
    cut = path.rfind('/', cut - 1);
    if (cut == std::string::npos)
      return path;
  }
  return path.substr(cut + 1);
}

void SetCurrentSystemException(const void* record) {
  gCurrentSystemException.store(record);
}

const void* GetCurrentSystemException() {
  return gCurrentSystemException.load();
}

} // namespace kestrix
