// System queries: what the framework asks about the machine, the system and the process (memory,
// processors, the environment, the user's language, the system description for the start-up
// lines), and a few process-wide hooks that other subsystems install. Processes are in
// core/processes.h, the error box in core/errorbox.h, memory moves in core/memorymoves.h and the
// command line's text conversion in core/commandline.h.
//
//   LogF("OS: '%s'", GetOsDescription());      // "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 ...)"
//
// There is no window system: no display devices and no screen.
//
// Thread-safety: the queries may be called from any thread. The cached values are computed once
// under a lock; the hooks and the switch are atomic or guarded by a lock, and are meant to be
// installed during start-up.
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

// Hooks and switch
// A function with its context, called by YieldWhileWaiting.
struct TWaitHook {
  void* context = nullptr;
  void (*function)(void* context) = nullptr;
};
// Installs the wait hook (a null function removes it).
void SetWaitHook(const TWaitHook& hook);
// Calls the wait hook, then sleeps 1 ms. Wait loops call it.
void YieldWhileWaiting();

// A function with its context, called before a shell file operation.
struct TShellOperationHook {
  void* context = nullptr;
  void (*function)(void* context) = nullptr;
};
// Installs the shell-operation hook (a null function removes it).
void SetPreShellOperationHook(const TShellOperationHook& hook);
// Calls the shell-operation hook.
void CallPreShellOperationHook();

// The document-progress hook.
using TProgressHook = int64_t (*)();
// Installs the progress hook (null removes it).
void SetProgressHook(TProgressHook hook);
// Installs the progress hook and returns the previous one.
TProgressHook SwapProgressHook(TProgressHook hook);
// Puts back a hook returned by SwapProgressHook.
void RestoreProgressHook(TProgressHook previous);
// The hook's result; 0 when none is installed.
int64_t CallProgressHook();

// Sets the process-wide platform switch (off at start).
void SetPlatformSwitch();
// Clears the platform switch.
void ClearPlatformSwitch();
// Sets or clears the switch's second flag (off at start).
void SetPlatformSwitchFlag(bool value);
// True when both the switch and its second flag are set.
bool IsPlatformSwitchOn();

// Sets the platform switch to the value for the scope, then back to what it was.
class TFlagOverride {
public:
  explicit TFlagOverride(bool value);
  ~TFlagOverride();
  TFlagOverride(const TFlagOverride&) = delete;
  TFlagOverride& operator=(const TFlagOverride&) = delete;

private:
  bool mPrevious;
};

} // namespace kestrix
