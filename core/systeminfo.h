// System queries: what the framework asks about the machine, the system and the process (memory,
// processors, the environment, the user's language, the system description for the start-up
// lines). The process-wide hooks are in core/processhooks.h, processes in core/processes.h, the
// error box in core/errorbox.h, memory moves in core/memorymoves.h and the command line's text
// conversion in core/commandline.h.
//
//   LogF("OS: '%s'", GetOsDescription());      // "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 ...)"
//
// There is no window system: no display devices and no screen.
//
// Thread-safety: the queries may be called from any thread. The cached values are computed once
// under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/string.h"

namespace kestrix {

// Memory and processor
// The process's memory in bytes: pages in memory, address space in use, its own (anonymous and
// swapped) memory.
void GetProcessMemoryUsage(uint64_t& workingSet, uint64_t& usedAddressSpace,
                           uint64_t& privateBytes);
// The machine's physical memory and a process's address-space size, in bytes.
void GetTotalMemory(uint64_t& totalPhysical, uint64_t& totalVirtual);
// The size of a memory page in bytes (read once).
size_t GetPageSize();
// The number of processors the process may run on, counting those numbered 0 to 31.
int32_t GetProcessorCount();

// Environment and user
// A copy of the environment variable's value with its terminator; null when it is not set.
std::unique_ptr<char[]> GetEnvironmentVariableCopy(const char* name);
// The two-letter code of the user's interface language: "DE", "ES", "FR", "IT", "JA", else "EN".
const char* GetDefaultLanguageCode();
// True when a debugger or tracer is attached.
bool IsDebuggerAttached();
// Sleeps the calling thread.
void Sleep(int32_t milliseconds);
// The double-click time in milliseconds (the desktop default; there is no window system).
int32_t GetDoubleClickTime();

// Operating system, processor and display
// "Linux <kernel release> (<distribution's pretty name>)", the parentheses only with a name;
// built once.
const char* GetOsDescription();
// The platform number written into database stamps and used by the key rules: 1.
int32_t GetPlatformId();
// The processor's name (the machine registry's "ProcessorNameString" of processor 0).
TString GetCpuBrandString();
// The number of processor keys of the machine registry.
int32_t GetCpuCountFromRegistry();
// The description of every display attached to the desktop: none here.
TBaseTypeList<TString> GetGraphicsDevices();

} // namespace kestrix
