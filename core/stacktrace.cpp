// Stack capture through the platform unwinder; names from the dynamic symbol tables first, then
// from the modules' full symbol tables.
#include "core/stacktrace.h"

#include <atomic>
#include <cinttypes>
#include <mutex>

#include "core/trace.h"
#include "platform/clocale.h"
#include "platform/stacktrace.h"
#include "platform/symboltable.h"

namespace kestrix {
namespace {

std::atomic<const void*> gCurrentSystemException{nullptr};

// Separators kept by ShortenTracePath: the last three parts of a path.
constexpr int kTracePathParts = 3;

// Names a frame that the dynamic symbol tables left unnamed. Return addresses are looked up one
// byte before, as the platform does, so a call at the very end of a function names that function.
void NameFromSymbolTable(platform::StackFrame& frame) {
  const char* const address = static_cast<const char*>(frame.address);
  const std::optional<platform::TableSymbol> symbol = platform::FindTableSymbol(address - 1);
  if (!symbol)
    return;
  frame.symbol = platform::DemangleSymbol(symbol->name.c_str());
  frame.offset = reinterpret_cast<uintptr_t>(address) - symbol->start;
}

std::string FormatFrame(const platform::StackFrame& frame) {
  if (frame.symbol.empty())
    return frame.module.empty() ? std::string("   +00000  ???")
                                : platform::FormatInCLocale("   +00000  %-40s  (%s)", "???",
                                                            ShortenTracePath(frame.module).c_str());
  if (frame.module.empty())
    return platform::FormatInCLocale("   +%05" PRIXPTR "  %s", frame.offset, frame.symbol.c_str());
  return platform::FormatInCLocale("   +%05" PRIXPTR "  %-40s  (%s)", frame.offset,
                                   frame.symbol.c_str(), ShortenTracePath(frame.module).c_str());
}

} // namespace

void InitSymbols() {
  static std::once_flag once;
  std::call_once(once, [] { platform::PrepareStackCapture(); });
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
  for (platform::StackFrame& frame : platform::DescribeStack(addresses, count)) {
    if (frame.symbol.empty())
      NameFromSymbolTable(frame);
    lines.push_back(FormatFrame(frame));
  }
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
