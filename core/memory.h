// The general allocator and the one way the process ends when memory runs out: `AllocateMemory`
// serves what the small-block pool does not and never returns null; when the heap is exhausted
// the out-of-memory stop calls the installed handler once and ends the process with exit code 1.
//
//   void* block = AllocateMemory(1000);   // never null
//   FreeMemory(block);
//
// Thread-safety: every function may be called from any thread. The handler and the hook are
// installed during start-up; a second out-of-memory stop while the handler runs (on any thread)
// skips the handler and ends the process at once. The stop's steps: core/design.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kestrix {

// The message given to the out-of-memory handler: UTF-16 text and its length in units.
struct TOutOfMemoryMessage {
  const char16_t* text;
  uint32_t length;
};

using TOutOfMemoryHandler = void (*)(TOutOfMemoryMessage message);
using TBeforeTerminateHook = void (*)();

// The out-of-memory stop with the message "Out of memory".
[[noreturn]] void AbortOutOfMemory();

// Allocates size bytes (16-byte aligned) from the general allocator; never returns null. Inline,
// so that a caller pays little more than for the C library's own call.
inline void* AllocateMemory(size_t size) {
  // malloc(0) may legally return null; a request of 0 bytes still gets a block of its own.
  void* const block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) [[unlikely]] {
    AbortOutOfMemory();
  }
  return block;
}
// Returns a block of AllocateMemory; null is ignored.
void FreeMemory(void* block);
// Allocates from the C library heap (to be freed with free()); never returns null.
void* MallocOrDie(size_t size);

// The out-of-memory stop with the given message: the handler (once), then exit code 1.
[[noreturn]] void FatalOutOfMemory(TOutOfMemoryMessage message);
// Installs the out-of-memory handler (null removes it).
void SetOutOfMemoryHandler(TOutOfMemoryHandler handler);

// Allocates size bytes above the low 4 GiB of address space, to find code that cuts addresses to
// 32 bits: the first call reserves every free part of the low 4 GiB (never released), so that no
// later mapping of the process lands there. Fresh zeroed pages; never returns null.
void* AllocateHighMemoryOrDie(size_t size);
// Gives the pages of the range back to the system; the range stays usable and reads as zeros.
void DecommitMemory(void* address, size_t size);

// The general allocator's further entry points, as the C library offers them. None returns null
// for a request it can serve; a request that cannot be served stops the process as above.
// `count` zeroed elements of `size` bytes.
void* AllocateZeroedMemory(size_t count, size_t size);
// The block resized to `size` bytes, its contents kept up to the smaller size; a size of 0 frees
// the block and returns null.
void* ReallocateMemory(void* block, size_t size);
// A block whose address is a multiple of `alignment` (a power of two).
void* AllocateAlignedMemory(size_t alignment, size_t size);
// A block that starts at a page boundary.
void* AllocatePageAlignedMemory(size_t size);
// A block that starts at a page boundary, its size rounded up to whole pages.
void* AllocatePageRoundedMemory(size_t size);
// `count` zeroed blocks of `size` bytes each, freed one by one with FreeMemory; their addresses
// in `blocks` when given, else in a new array freed with FreeMemory.
void** AllocateIndependentZeroed(size_t count, size_t size, void** blocks);
// `count` blocks of `sizes[i]` bytes each, as AllocateIndependentZeroed but not zeroed.
void** AllocateIndependent(size_t count, const size_t* sizes, void** blocks);
// The bytes usable in the block (at least what was asked); 0 for null.
size_t GetUsableSize(const void* block);
// Options of the allocator: -1 the trim threshold, -2 the system granularity (at least the page
// size and a power of two, else refused), -3 the direct-mapping threshold. 1 when taken, else 0.
int32_t SetMemoryOption(int32_t option, int32_t value);
inline constexpr int32_t KMemoryTrimThresholdOption = -1;
inline constexpr int32_t KMemoryMappingThresholdOption = -3;

// The heap's settings that the program's start-up applies, as one record. The C library maps a
// block at or above its direct-mapping threshold on its own (faulted in, then unmapped when
// freed) and gives the free memory at the top of the heap back to the system above its trim
// threshold. By default it raises both after each large free; setting either one switches that
// rule off for both, so the start-up sets them together.
struct TMemorySettings {
  // Free bytes the heap keeps at its top before it gives memory back to the system.
  int32_t trimThreshold;
  // Blocks of at least this many bytes are mapped on their own.
  int32_t mappingThreshold;
};
// The program's settings. The database's temporary b-trees free and take back their page caches
// on every statement, and channel messages, texts and buffers of hundreds of kilobytes come and
// go: each would otherwise cost system calls, page faults and a flush of every processor's
// address cache. The mapping threshold is the highest the C library's own rule would reach; the
// trim threshold is twice it, as that rule keeps them, so a block just below the mapping
// threshold freed at the top of the heap stays in the heap.
inline constexpr TMemorySettings KProgramMemorySettings = {64 * 1024 * 1024, 32 * 1024 * 1024};
// Applies both thresholds of the record.
void ApplyMemorySettings(const TMemorySettings& settings);
// Gives free memory at the top of the heap back to the system, keeping `pad` bytes; 1 when
// anything was given back.
int32_t TrimMemory(size_t pad);
// The bytes the allocator holds from the system.
size_t GetMemoryFootprint();

// The allocator's figures.
struct TMemoryInfo {
  size_t heapBytes = 0;       // held from the system for the heap
  size_t freeChunks = 0;      // free chunks of the heap
  size_t mappedBlocks = 0;    // blocks mapped on their own
  size_t mappedBytes = 0;     // bytes of those blocks
  size_t inUseBytes = 0;      // bytes handed out by the heap
  size_t freeBytes = 0;       // free bytes of the heap
  size_t releasableBytes = 0; // free bytes at the top that trimming could give back
};
TMemoryInfo GetMemoryInfo();
// Prints "max system bytes = %10lu", "system bytes     = %10lu" and "in use bytes     = %10lu"
// to the error stream. The maximum is the largest footprint seen by this function and
// GetMemoryFootprint.
void PrintMemoryStatistics();

// Ends the process at once with exit code 1, without static destructors.
[[noreturn]] void TerminateWithFailure();
// Ends the process at once with the given exit code, without static destructors.
[[noreturn]] void TerminateProcessWithCode(int32_t code);
// Installs the hook that CallExitHookAndTerminate runs first (null removes it).
void SetBeforeTerminateHook(TBeforeTerminateHook hook);
// Runs the before-terminate hook when one is installed, then TerminateWithFailure.
[[noreturn]] void CallExitHookAndTerminate();

} // namespace kestrix
