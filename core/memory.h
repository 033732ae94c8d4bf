// The general allocator and the one way the process ends when memory runs out.
//
// Memory above the small-block pool (core/allocation.h) comes from `AllocateMemory`, which is the
// C library's malloc and never returns null: when the heap is exhausted the out-of-memory stop
// runs. That stop calls the installed out-of-memory handler once with the message (the framework
// start-up installs one that frees an emergency reserve and logs), then ends the process with exit
// code 1 without running static destructors. The pool's corruption checks end the process the same
// way with a "Memory corrupt: " message.
//
//   void* block = AllocateMemory(1000);   // never null
//   FreeMemory(block);
//
// Thread-safety: every function may be called from any thread. The handler and the hook are
// installed during start-up; a second out-of-memory stop while the handler runs (on any thread)
// skips the handler and ends the process at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// The message given to the out-of-memory handler: UTF-16 text and its length in units.
struct TOutOfMemoryMessage {
  const char16_t* text;
  uint32_t length;
};

using TOutOfMemoryHandler = void (*)(TOutOfMemoryMessage message);
using TBeforeTerminateHook = void (*)();

// Allocates size bytes (16-byte aligned) from the general allocator; never returns null.
void* AllocateMemory(size_t size);
// Returns a block of AllocateMemory; null is ignored.
void FreeMemory(void* block);
// Allocates from the C library heap (to be freed with free()); never returns null.
void* MallocOrDie(size_t size);

// The out-of-memory stop with the message "Out of memory".
[[noreturn]] void AbortOutOfMemory();
// The out-of-memory stop with the given message: the handler (once), then exit code 1.
[[noreturn]] void FatalOutOfMemory(TOutOfMemoryMessage message);
// Installs the out-of-memory handler (null removes it).
void SetOutOfMemoryHandler(TOutOfMemoryHandler handler);

// Ends the process at once with exit code 1, without static destructors.
[[noreturn]] void TerminateWithFailure();
// Ends the process at once with the given exit code, without static destructors.
[[noreturn]] void TerminateProcessWithCode(int32_t code);
// Installs the hook that CallExitHookAndTerminate runs first (null removes it).
void SetBeforeTerminateHook(TBeforeTerminateHook hook);
// Runs the before-terminate hook when one is installed, then TerminateWithFailure.
[[noreturn]] void CallExitHookAndTerminate();

} // namespace kestrix
