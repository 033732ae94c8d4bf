// Fatal signals and crash-dump files: the operating-system side of the crash handling.
//
// `InstallCrashSignalHandlers` routes SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT to one handler
// that runs on an alternate signal stack (so that a stack overflow still reaches it). The handler
// gets the signal, its code, the faulting address and the raw siginfo and machine context:
//
//   platform::InstallCrashSignalHandlers(&OnCrash);
//   void OnCrash(const platform::CrashSignal& crash) {
//     platform::WriteErrorText("crashed\n");
//     platform::ExitImmediately(1);
//   }
//
// A handler that returns gives the signal back to the system's default action, which ends the
// process by the signal. The dump file is a format of our own (see CrashDumpPrologue): a
// prologue, then streams {type, size, bytes} until the end of the file: the caller's header
// texts, the signal, the registers, the stack as code addresses and the process's memory map.
//
// Everything here except InstallCrashSignalHandlers and CreateCrashDumpFile is async-signal-safe:
// it allocates nothing and takes no lock. Thread-safety: any thread. The alternate stack is per
// thread: InstallCrashSignalHandlers gives the calling thread one, EnsureAlternateSignalStack
// gives one to another thread; a thread without one still gets the handler for every fault but a
// stack overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrix::platform {

// One fatal signal as the handler sees it.
struct CrashSignal {
  int signal = 0;
  // The siginfo code (SEGV_MAPERR, FPE_INTDIV, ...).
  int code = 0;
  // The faulting address (si_addr).
  const void* address = nullptr;
  // The kernel's siginfo_t and ucontext_t of the signal; null for a dump made without a signal.
  const void* info = nullptr;
  const void* context = nullptr;
};

using CrashSignalHandler = void (*)(const CrashSignal& crash);

// Installs the handler for the five fatal signals, on an alternate stack of the calling thread,
// with the signal blocked while it runs (a fault inside the handler ends the process by the
// signal). Also prepares the stack capture so that the handler may capture without allocating.
// 0 or an errno.
[[nodiscard]] int InstallCrashSignalHandlers(CrashSignalHandler handler);
// Gives the calling thread an alternate signal stack unless it has one; 0 or an errno. The stack
// is never freed (a thread's stack may be needed until the process ends).
[[nodiscard]] int EnsureAlternateSignalStack();
// The size of each alternate signal stack, in bytes.
size_t AlternateSignalStackSize();

// What a call of a pure virtual function runs (the C++ run time's pure-call hook). Null, or a
// handler that returns, leaves the run time's own end: "pure virtual method called" on the error
// output and std::terminate.
using PureCallHandler = void (*)();
void SetPureCallHandler(PureCallHandler handler);

// Writes the text whole to the descriptor (retrying short writes); false when a write failed.
bool WriteText(int fd, const char* text);
// Writes the text whole to the error output; false when a write failed.
bool WriteErrorText(const char* text);
// Writes the bytes whole to the descriptor; false when a write failed.
bool WriteBytes(int fd, const void* bytes, size_t size);
// Ends the process at once with the exit code (no static destructors, no stdio flush).
[[noreturn]] void ExitImmediately(int code);
// The kernel's id of the calling thread.
int32_t CurrentThreadId();
// Waits until the process ends (for a thread that must not go on while another one stops it).
[[noreturn]] void WaitForProcessEnd();

// Creates the dump file for reading and writing, owner-only, under a name nobody holds (-EEXIST
// when the name is taken, also by a link), and locks it for as long as the descriptor stays open,
// so that another process's clean-up can tell a live process's empty dump from an abandoned one;
// the descriptor, or -errno.
[[nodiscard]] int CreateCrashDumpFile(const std::string& path);
// Closes a descriptor of CreateCrashDumpFile (which gives its lock back).
void CloseCrashDumpFile(int fd);
// Removes `path` when it is an empty regular file whose lock no live process holds (a dump that a
// process created and abandoned); true when it was removed. A link, a written dump, a file that
// cannot be opened and the dump of a running process stay.
bool RemoveAbandonedCrashDump(const std::string& path);

// The start of every dump file.
struct CrashDumpPrologue {
  char magic[8] = {'K', 'X', 'C', 'R', 'A', 'S', 'H', '\0'};
  uint32_t version = 1;
  uint32_t reserved = 0;
};
static_assert(sizeof(CrashDumpPrologue) == 16, "the dump's prologue is 16 bytes on disk");

// The head of one stream; `size` bytes of the stream follow it.
struct CrashDumpStreamHeader {
  uint32_t type = 0;
  uint32_t reserved = 0;
  uint64_t size = 0;
};
static_assert(sizeof(CrashDumpStreamHeader) == 16, "a stream header is 16 bytes on disk");

// The stream types of a dump. Header text i (0 to 7) is the stream KCrashDumpHeaderStream + i.
enum : uint32_t {
  KCrashDumpSignalStream = 1,    // one CrashDumpSignalRecord
  KCrashDumpRegistersStream = 2, // the 23 general registers of the machine context, 8 bytes each
  KCrashDumpStackStream = 3,     // code addresses, 8 bytes each, the innermost first
  KCrashDumpMapsStream = 4,      // the text of /proc/self/maps
  KCrashDumpHeaderStream = 0x10000,
};

// The signal of a dump.
struct CrashDumpSignalRecord {
  int32_t signal = 0;
  int32_t code = 0;
  uint64_t address = 0;
  int32_t processId = 0;
  int32_t threadId = 0;
};
static_assert(sizeof(CrashDumpSignalRecord) == 24, "the signal record is 24 bytes on disk");

// One header text of a dump: its bytes and their count (the stream holds them and a NUL).
struct CrashDumpText {
  const char* text = nullptr;
  size_t length = 0;
};

// Writes a whole dump at the descriptor's start: the prologue, each header text as a stream with
// its terminating NUL, then, when `crash` is given, its signal and registers, then the calling
// thread's stack and the memory map. Async-signal-safe. False when a write failed.
bool WriteCrashDump(int fd, const CrashDumpText* headers, int headerCount,
                    const CrashSignal* crash);

} // namespace kestrix::platform
