// Questions about the machine, the system and the user that the framework asks the operating
// system: memory figures, processors, page size, the kernel and distribution names, the user's
// name and interface language, and the environment.
//
//   const platform::MemoryStatus memory = platform::ReadMemoryStatus();
//   Log("%llu MB RAM, %d processors", memory.totalPhysical >> 20, platform::ProcessorCount());
//
// Answers come from sysinfo(2), sysconf(3), uname(2), sched_getaffinity(2), getpwuid_r(3), the
// environment and the text files /proc/meminfo, /proc/cpuinfo, /proc/self/status and
// /etc/os-release. A source that cannot be read gives an empty text or 0, never an error.
// Thread-safety: any thread; the environment functions are not safe against another thread
// changing the environment at the same moment (as for getenv and setenv themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// The machine's memory in bytes.
struct MemoryStatus {
  uint64_t totalPhysical = 0;
  // Memory that can be had without swapping (MemAvailable).
  uint64_t availablePhysical = 0;
  uint64_t totalSwap = 0;
  uint64_t freeSwap = 0;
  // The size of a process's address space: the address-space limit, else the 47-bit user space.
  uint64_t totalVirtual = 0;
};

// The calling process's memory in bytes.
struct ProcessMemory {
  // Pages in memory (VmRSS).
  uint64_t resident = 0;
  // Address space in use (VmSize).
  uint64_t virtualSize = 0;
  // Memory of this process alone, in memory or swapped out (RssAnon + VmSwap).
  uint64_t privateBytes = 0;
};

// The kernel's names (uname).
struct KernelName {
  std::string system;  // "Linux"
  std::string node;    // the host name
  std::string release; // "6.1.0-18-amd64"
  std::string version; // the build line
  std::string machine; // "x86_64"
};

// The machine's memory.
MemoryStatus ReadMemoryStatus();
// The totals of MemoryStatus (totalPhysical and totalVirtual, the others 0), which need no /proc
// file: sysinfo and the address-space limit.
MemoryStatus ReadMemoryTotals();
// The calling process's memory.
ProcessMemory ReadProcessMemory();
// The number of processors this process may run on (its affinity set); at least 1.
int32_t ProcessorCount();
// The "model name" of each processor entry of /proc/cpuinfo, in order; of the first `count`
// entries only when given. The kernel writes the table as it is read, an entry at a time, so the
// table is read only as far as those entries.
std::vector<std::string> ProcessorModelNames(size_t count = SIZE_MAX);
// The model name of the first processor (the first entry alone is read); empty when unknown.
std::string ProcessorName();
// The size of a memory page in bytes.
size_t PageSize();
// The kernel's names.
KernelName ReadKernelName();
// The distribution's PRETTY_NAME from /etc/os-release (else /usr/lib/os-release); empty when
// neither names one.
std::string OsPrettyName();
// The name of the effective user; the user id in decimal when it has no name.
std::string UserName();
// The language code of the user interface, lower case ("de", "en", "pt"), from the first set
// and non-empty of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG; empty when none is
// set or the first set one is the C or POSIX locale.
std::string UiLanguage();
// The environment variable's value; nothing when it is not set.
std::optional<std::string> GetEnvironment(const std::string& name);
// Sets an environment variable; 0 or an errno (EINVAL for an empty name or one with '=').
[[nodiscard]] int SetEnvironment(const std::string& name, const std::string& value);
// Removes an environment variable; 0 or an errno.
[[nodiscard]] int UnsetEnvironment(const std::string& name);
// True when a debugger or tracer is attached to this process.
bool IsDebuggerAttached();

} // namespace kestrix::platform
