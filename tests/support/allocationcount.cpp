// The per-thread allocation count through the sanitizer runtime's malloc hook.
#include "tests/support/allocationcount.h"

#include <cstddef>

// Feeds a thread-local counter from the sanitizer's allocation hook; the weak declaration is null
// without that runtime, so the program still links.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*))
    __attribute__((weak));

namespace kestrix::test {
namespace {

thread_local int64_t tAllocations = 0;

// Runs inside the allocation it counts, so allocating here would recurse.
void CountAllocation(const volatile void*, size_t) {
  ++tAllocations;
}

void IgnoreFree(const volatile void*) {}

bool InstallHook() {
  return __sanitizer_install_malloc_and_free_hooks &&
         __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
}

} // namespace

bool CanCountAllocations() {
  // The static runs InstallHook once, even with racing threads, and remembers a failure too.
  static const bool installed = InstallHook();
  return installed;
}

int64_t ThreadAllocationCount() {
  return tAllocations;
}

} // namespace kestrix::test
