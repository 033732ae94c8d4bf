// Counting the heap allocations of the calling thread, for tests that show a path allocates
// nothing (the engine's audio threads must never call malloc or new).
//
//   ASSERT_TRUE(CanCountAllocations());
//   const int64_t before = ThreadAllocationCount();
//   TakeAndFreeBlocks();
//   EXPECT_EQ(ThreadAllocationCount(), before);
//
// The count comes from the sanitizer runtime's allocation hook, which sees every malloc, calloc,
// realloc, aligned allocation and operator new of the process; the test trees are built with a
// sanitizer. Without one nothing can be counted and CanCountAllocations is false.
//
// Thread-safety: the count is per thread; the hook is installed once, on first use.
#pragma once

#include <cstdint>

namespace kestrix::test {

// Whether allocations are counted (installs the hook on first use).
bool CanCountAllocations();
// The number of allocations the calling thread has made since the hook was installed.
int64_t ThreadAllocationCount();

} // namespace kestrix::test
