// System queries: what the framework asks about the machine, the system and the process (text
// conversion of the command line, memory, processors, process lists, the environment, the user's
// language, the system description for the start-up lines), the error box, and a few process-wide
// hooks that other subsystems install.
//
//   const std::vector<std::string> args = ArgvToAnsi(argc, argv);   // the bytes as given
//   for (int32_t pid : FindOrphanedProcessesByExeName(u"KestrixUpdater"))
//     TerminateProcessById(pid, expectedExecutablePath);
//   LogF("OS: '%s'", GetOsDescription());      // "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 ...)"
//
// The narrow system encoding ("ANSI") is UTF-8 here, decoded and encoded losslessly: units
// U+DC80..U+DCFF stand for bytes that are not UTF-8 and are written back as those bytes.
// Executable names compare as the file system names them (ordinally). A process is orphaned when
// its parent is gone, is process 1 or is a subreaper; orphans come in ascending process id.
// Ending a process is refused unless it runs as our own user and its executable is the expected
// file, so that a name shared by another program, or another user's process, is never hit.
// There is no window system: no display devices, no screen, and the error box goes to the
// installed message-box callback, or to the error stream without one.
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

// Text conversion
// The text in the narrow system encoding; empty for null.
std::string WideToAnsi(const char16_t* text);
// The text in UTF-8; empty for null.
std::string WideToUtf8(const char16_t* text);
// Each argument in the narrow system encoding (null arguments give empty strings).
std::vector<std::string> ArgvToAnsi(int32_t argc, const char16_t* const* argv);
// Each argument in UTF-8.
std::vector<std::string> ArgvToUtf8(int32_t argc, const char16_t* const* argv);
// The program's own arguments, already in the system encoding: their bytes, unchanged.
std::vector<std::string> ArgvToAnsi(int32_t argc, const char* const* argv);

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
// Reads one byte of every page from the address's page to the page of the last byte, so that the
// pages are mapped before time-critical use.
void TouchPages(const void* address, size_t size);
// Moves `count` bytes from source to destination; the ranges may overlap.
void MemMove(const void* source, void* destination, size_t count);
// Sets `count` bytes to zero.
void MemZero(void* buffer, size_t count);
// Sets `count` bytes to the value.
void MemSet(void* buffer, uint8_t value, size_t count);
// Compares `count` bytes as memcmp does.
int32_t MemCompare(const void* a, const void* b, size_t count);
// Makes code written to the range visible to instruction fetch.
void FlushInstructionCacheRange(void* address, size_t size);

// Processes
// The id of this process (asked anew each time, so that a forked child answers its own id).
int32_t GetCurrentProcessIdCached();
// True when another process runs an executable of this process's file name.
bool IsAnotherInstanceRunning();
// The ids of the processes whose executable has the file name, ascending.
std::vector<int32_t> GetProcessIdsByExeName(const char16_t* name);
// The ids of the orphaned processes whose executable has the file name, ascending; each once.
std::vector<int32_t> FindOrphanedProcessesByExeName(const char16_t* name);
// True when this process is orphaned.
bool IsParentProcessGone();
// Ends the process (SIGKILL) when it runs as our user and its executable is the file at
// `expectedExecutable`; otherwise, or when it does not run, nothing happens.
void TerminateProcessById(int32_t pid, const TString& expectedExecutable);

// Environment and user interface
// A copy of the environment variable's value with its terminator; null when it is not set.
std::unique_ptr<char[]> GetEnvironmentVariableCopy(const char* name);
// The longest text an error box shows, in units.
inline constexpr int32_t KErrorMessageBoxMaxLength = 1023;
// Shows an error box: the text up to its first zero unit or `text.maximum` units, at most
// KErrorMessageBoxMaxLength; through the message-box callback when one is installed, else on the
// error stream as "<caption>: <text>".
void ShowErrorMessageBox(TWideText text, const TString& caption);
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
