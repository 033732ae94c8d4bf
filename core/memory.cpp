// The general allocator (the C library heap) and the out-of-memory stop.
//
// Invariant: the out-of-memory handler runs at most once per process. The stop swaps the
// installed handler for a null one atomically before calling it, so a stop that happens while the
// handler runs, on this thread or another, finds no handler and ends the process at once.
#include "core/memory.h"

#include <atomic>
#include <cstdlib>

namespace kestrix {
namespace {

constexpr char16_t kOutOfMemoryText[] = u"Out of memory";

std::atomic<TOutOfMemoryHandler> gOutOfMemoryHandler{nullptr};
std::atomic<TBeforeTerminateHook> gBeforeTerminateHook{nullptr};

} // namespace

void* AllocateMemory(size_t size) {
  // malloc(0) may legally return null; a request of 0 bytes still gets a block of its own.
  void* const block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    AbortOutOfMemory();
  }
  return block;
}

void FreeMemory(void* block) {
  std::free(block);
}

void* MallocOrDie(size_t size) {
  return AllocateMemory(size);
}

void AbortOutOfMemory() {
  FatalOutOfMemory({kOutOfMemoryText, sizeof(kOutOfMemoryText) / sizeof(char16_t) - 1});
}

void FatalOutOfMemory(TOutOfMemoryMessage message) {
  const TOutOfMemoryHandler handler = gOutOfMemoryHandler.exchange(nullptr);
  if (handler != nullptr) {
    handler(message);
  }
  TerminateWithFailure();
}

void SetOutOfMemoryHandler(TOutOfMemoryHandler handler) {
  gOutOfMemoryHandler.store(handler);
}

void TerminateWithFailure() {
  TerminateProcessWithCode(1);
}

void TerminateProcessWithCode(int32_t code) {
  std::_Exit(code);
}

void SetBeforeTerminateHook(TBeforeTerminateHook hook) {
  gBeforeTerminateHook.store(hook);
}

void CallExitHookAndTerminate() {
  const TBeforeTerminateHook hook = gBeforeTerminateHook.load();
  if (hook != nullptr) {
    hook();
  }
  TerminateWithFailure();
}

} // namespace kestrix
