// backtrace(3) for the walk; the DWARF reader of libdw (its module and line interface) for the
// function, the module, the source file and the line; __cxa_demangle for C++ names.
#include "platform/stacktrace.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

// The deepest stack walked at once; deeper frames are not reported.
constexpr int kMaxWalk = 256;
// The most frames the walk may hold before the caller's: backtrace, an interceptor, this function.
constexpr int kMaxOwnFrames = 8;

// The modules of this process as the DWARF reader sees them, for one description.
class ProcessModules {
public:
  ProcessModules() : mSession(dwfl_begin(&kCallbacks)) {
    if (!mSession)
      return;
    if (dwfl_linux_proc_report(mSession, getpid()) != 0 ||
        dwfl_report_end(mSession, nullptr, nullptr) != 0) {
      dwfl_end(mSession);
      mSession = nullptr;
    }
  }
  ~ProcessModules() { dwfl_end(mSession); }
  ProcessModules(const ProcessModules&) = delete;
  ProcessModules& operator=(const ProcessModules&) = delete;

  // The frame of `address`, its function, file and line found at `lookup`.
  StackFrame Describe(const void* address, const void* lookup) const {
    StackFrame frame;
    frame.address = address;
    const auto at = static_cast<Dwarf_Addr>(reinterpret_cast<uintptr_t>(lookup));
    Dwfl_Module* const module = mSession ? dwfl_addrmodule(mSession, at) : nullptr;
    if (!module)
      return frame;
    const char* path = nullptr;
    const char* name =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr);
    frame.module = path ? path : (name ? name : "");
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol{};
    if (const char* function =
            dwfl_module_addrinfo(module, at, &symbolOffset, &symbol, nullptr, nullptr, nullptr)) {
      frame.symbol = DemangleSymbol(function);
      frame.offset = static_cast<uintptr_t>(symbolOffset) +
                     (reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(lookup));
    }
    int line = 0;
    Dwfl_Line* const source = dwfl_module_getsrc(module, at);
    if (const char* file =
            source ? dwfl_lineinfo(source, nullptr, &line, nullptr, nullptr, nullptr) : nullptr) {
      frame.file = file;
      frame.line = line;
    }
    return frame;
  }

private:
  static inline char* sDebugInfoPath = nullptr;
  static constexpr Dwfl_Callbacks kCallbacks = {
      dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &sDebugInfoPath};

  Dwfl* mSession;
};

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
  return ProcessModules().Describe(address, address);
}

std::vector<StackFrame> DescribeStack(void* const* addresses, int count) {
  const ProcessModules modules;
  std::vector<StackFrame> frames;
  for (int i = 0; i < count && addresses[i]; ++i) {
    const auto* address = static_cast<const char*>(addresses[i]);
    frames.push_back(modules.Describe(address, address - 1));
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
