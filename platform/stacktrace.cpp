// backtrace(3) for the walk, dladdr(3) for the symbol and module, __cxa_demangle for C++ names.
#include "platform/stacktrace.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace kestrix::platform {
namespace {

// The deepest stack walked at once; deeper frames are not reported.
constexpr int kMaxWalk = 256;
// The most frames the walk may hold before the caller's: backtrace, an interceptor, this function.
constexpr int kMaxOwnFrames = 8;

StackFrame Describe(const void* address, const void* lookup) {
  StackFrame frame;
  frame.address = address;
  Dl_info info{};
  if (dladdr(lookup, &info) == 0)
    return frame;
  if (info.dli_fname)
    frame.module = info.dli_fname;
  if (info.dli_sname && info.dli_saddr) {
    frame.symbol = DemangleSymbol(info.dli_sname);
    frame.offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  return frame;
}

} // namespace

void PrepareStackCapture() {
  void* frame[1];
  backtrace(frame, 1);
}

__attribute__((noinline)) int CaptureStackAddresses(void** addresses, int capacity, int skip) {
  if (capacity <= 0)
    return 0;
  skip = std::max(skip, 0);
  // The walk starts inside backtrace (and, under a sanitizer, inside its interceptor); the
  // caller's frame is the one holding this function's return address.
  void* const caller = __builtin_return_address(0);
  void* walk[kMaxWalk];
  const int depth = backtrace(walk, std::min(kMaxWalk, kMaxOwnFrames + skip + capacity));
  const int searched = std::min(depth, kMaxOwnFrames);
  const int own = static_cast<int>(std::find(walk, walk + searched, caller) - walk);
  const int first = (own < searched ? own : 1) + skip;
  const int count = std::clamp(depth - first, 0, capacity);
  if (count > 0)
    std::copy(walk + first, walk + first + count, addresses);
  if (count < capacity)
    addresses[count] = nullptr;
  return count;
}

StackFrame DescribeAddress(const void* address) {
  return Describe(address, address);
}

std::vector<StackFrame> DescribeStack(void* const* addresses, int count) {
  std::vector<StackFrame> frames;
  for (int i = 0; i < count && addresses[i]; ++i) {
    const auto* address = static_cast<const char*>(addresses[i]);
    frames.push_back(Describe(address, address - 1));
  }
  return frames;
}

std::string DemangleSymbol(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !readable)
    return name;
  std::string text = readable;
  std::free(readable);
  return text;
}

} // namespace kestrix::platform
