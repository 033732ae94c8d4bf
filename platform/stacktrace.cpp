// The unwinder of the C++ run time (_Unwind_Backtrace, part of the program or of a library it was
// linked with) for the walk, so that nothing is loaded for it at start or in a crash handler (the
// C library's backtrace loads a second copy of the unwinder on its first call); the DWARF reader
// of libdw (its module and line interface) for the function, the module, the source file and the
// line; __cxa_demangle for C++ names. libdw and the libraries below it are loaded on the first
// description, so that a process that never describes a stack does not load them at start.
#include "platform/stacktrace.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include "platform/sharedlibrary.h"

namespace kestrix::platform {
namespace {

// The deepest stack walked at once; deeper frames are not reported.
constexpr int kMaxWalk = 256;
// The most frames the walk may hold before the caller's: the walk's own and this function's.
constexpr int kMaxOwnFrames = 8;

// The functions of the DWARF reader, from libdw loaded on first use; `loaded` is false when the
// library or one of its functions is missing (frames are then described by address only).
struct DwarfReader {
  bool loaded = false;
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_end) end = nullptr;
  decltype(&dwfl_linux_proc_report) procReport = nullptr;
  decltype(&dwfl_report_end) reportEnd = nullptr;
  decltype(&dwfl_addrmodule) addrModule = nullptr;
  decltype(&dwfl_module_info) moduleInfo = nullptr;
  decltype(&dwfl_module_addrinfo) moduleAddrInfo = nullptr;
  decltype(&dwfl_module_getsrc) moduleGetSrc = nullptr;
  decltype(&dwfl_lineinfo) lineInfo = nullptr;
  Dwfl_Callbacks callbacks{};
};

DwarfReader LoadDwarfReader() {
  static char* debugInfoPath = nullptr;
  DwarfReader reader;
  void* const library = OpenSharedLibrary("libdw.so.1");
  if (!library)
    return reader;
  reader.loaded =
      BindFunction(library, "dwfl_begin", reader.begin) &&
      BindFunction(library, "dwfl_end", reader.end) &&
      BindFunction(library, "dwfl_linux_proc_report", reader.procReport) &&
      BindFunction(library, "dwfl_report_end", reader.reportEnd) &&
      BindFunction(library, "dwfl_addrmodule", reader.addrModule) &&
      BindFunction(library, "dwfl_module_info", reader.moduleInfo) &&
      BindFunction(library, "dwfl_module_addrinfo", reader.moduleAddrInfo) &&
      BindFunction(library, "dwfl_module_getsrc", reader.moduleGetSrc) &&
      BindFunction(library, "dwfl_lineinfo", reader.lineInfo) &&
      BindFunction(library, "dwfl_linux_proc_find_elf", reader.callbacks.find_elf) &&
      BindFunction(library, "dwfl_standard_find_debuginfo", reader.callbacks.find_debuginfo);
  reader.callbacks.debuginfo_path = &debugInfoPath;
  return reader;
}

const DwarfReader& Reader() {
  static const DwarfReader reader = LoadDwarfReader();
  return reader;
}

// The modules of this process as the DWARF reader sees them, for one description.
class ProcessModules {
public:
  ProcessModules() : mReader(Reader()) {
    if (!mReader.loaded)
      return;
    mSession = mReader.begin(&mReader.callbacks);
    if (!mSession)
      return;
    if (mReader.procReport(mSession, getpid()) != 0 ||
        mReader.reportEnd(mSession, nullptr, nullptr) != 0) {
      mReader.end(mSession);
      mSession = nullptr;
    }
  }
  ~ProcessModules() {
    if (mSession)
      mReader.end(mSession);
  }
  ProcessModules(const ProcessModules&) = delete;
  ProcessModules& operator=(const ProcessModules&) = delete;

  // The frame of `address`, its function, file and line found at `lookup`.
  StackFrame Describe(const void* address, const void* lookup) const {
    StackFrame frame;
    frame.address = address;
    const auto at = static_cast<Dwarf_Addr>(reinterpret_cast<uintptr_t>(lookup));
    Dwfl_Module* const module = mSession ? mReader.addrModule(mSession, at) : nullptr;
    if (!module)
      return frame;
    const char* path = nullptr;
    const char* name =
        mReader.moduleInfo(module, nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr);
    frame.module = path ? path : (name ? name : "");
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol{};
    if (const char* function =
            mReader.moduleAddrInfo(module, at, &symbolOffset, &symbol, nullptr, nullptr, nullptr)) {
      frame.symbol = DemangleSymbol(function);
      frame.offset = static_cast<uintptr_t>(symbolOffset) +
                     (reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(lookup));
    }
    int line = 0;
    Dwfl_Line* const source = mReader.moduleGetSrc(module, at);
    if (const char* file = source
                               ? mReader.lineInfo(source, nullptr, &line, nullptr, nullptr, nullptr)
                               : nullptr) {
      frame.file = file;
      frame.line = line;
    }
    return frame;
  }

private:
  const DwarfReader& mReader;
  Dwfl* mSession = nullptr;
};

// The return addresses of a walk, up to its capacity.
struct Walk {
  void** addresses;
  int capacity;
  int depth;
};

// Adds a frame's return address; the frame above the program's entry, which has none (0), ends
// the walk.
_Unwind_Reason_Code AddFrame(_Unwind_Context* context, void* walkPointer) {
  Walk& walk = *static_cast<Walk*>(walkPointer);
  const uintptr_t address = _Unwind_GetIP(context);
  if (walk.depth == walk.capacity || address == 0)
    return _URC_END_OF_STACK;
  walk.addresses[walk.depth++] = reinterpret_cast<void*>(address);
  return _URC_NO_REASON;
}

// Stores the return addresses of the stack, the caller's first (an address inside the caller);
// the number stored.
__attribute__((noinline)) int WalkStack(void** addresses, int capacity) {
  Walk walk{addresses, capacity, 0};
  _Unwind_Backtrace(&AddFrame, &walk);
  return walk.depth;
}

} // namespace

__attribute__((noinline)) int CaptureStackAddresses(void** addresses, int capacity, int skip) {
  if (capacity <= 0)
    return 0;
  skip = std::max(skip, 0);
  // The walk starts inside this function or the one that walks; the caller's frame is the one
  // holding this function's return address.
  void* const caller = __builtin_return_address(0);
  void* walk[kMaxWalk];
  const int depth = WalkStack(walk, std::min(kMaxWalk, kMaxOwnFrames + skip + capacity));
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
