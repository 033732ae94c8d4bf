// The general allocator (the C library heap) and the out-of-memory stop.
//
// Invariant: the out-of-memory handler runs at most once per process. The stop swaps the
// installed handler for a null one atomically before calling it, so a stop that happens while the
// handler runs, on this thread or another, finds no handler and ends the process at once.
#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "platform/system.h"
#include "platform/virtualmemory.h"

namespace kestrix {
namespace {

constexpr char16_t kOutOfMemoryText[] = u"Out of memory";

std::atomic<TOutOfMemoryHandler> gOutOfMemoryHandler{nullptr};
std::atomic<TBeforeTerminateHook> gBeforeTerminateHook{nullptr};
std::atomic<size_t> gMaxFootprint{0};

// Where AllocateHighMemoryOrDie's blocks begin: every address below is reserved.
constexpr uint64_t kHighMemoryFloor = uint64_t{1} << 32;

// The C library's mallopt numbers of the options the allocator takes.
constexpr int32_t kGranularityOption = -2;

// The block, or the out-of-memory stop when there is none.
void* OrStop(void* block) {
  if (block == nullptr)
    AbortOutOfMemory();
  return block;
}

bool IsPowerOfTwo(size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

size_t PageSize() {
  static const size_t size = platform::PageSize();
  return size;
}

// The array for `count` block addresses: the caller's, else a new one.
void** BlockArray(size_t count, void** blocks) {
  return blocks ? blocks
                : static_cast<void**>(AllocateZeroedMemory(count == 0 ? 1 : count, sizeof(void*)));
}

} // namespace

void* AllocateHighMemoryOrDie(size_t size) {
  static const int reserved = platform::ReserveAddressSpaceBelow(kHighMemoryFloor);
  static_cast<void>(reserved);
  return OrStop(platform::MapPages(size));
}

void DecommitMemory(void* address, size_t size) {
  // Pages the kernel would not take back stay usable; they only keep their memory.
  static_cast<void>(platform::DecommitPages(address, size));
}

void* AllocateZeroedMemory(size_t count, size_t size) {
  return OrStop(std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size));
}

void* ReallocateMemory(void* block, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return OrStop(std::realloc(block, size));
}

void* AllocateAlignedMemory(size_t alignment, size_t size) {
  return OrStop(memalign(std::max(alignment, sizeof(void*)), size == 0 ? 1 : size));
}

void* AllocatePageAlignedMemory(size_t size) {
  return AllocateAlignedMemory(PageSize(), size);
}

void* AllocatePageRoundedMemory(size_t size) {
  const size_t page = PageSize();
  if (size > SIZE_MAX - page)
    AbortOutOfMemory();
  return AllocateAlignedMemory(page, (size + page - 1) / page * page);
}

void** AllocateIndependentZeroed(size_t count, size_t size, void** blocks) {
  blocks = BlockArray(count, blocks);
  for (size_t i = 0; i < count; ++i)
    blocks[i] = AllocateZeroedMemory(1, size);
  return blocks;
}

void** AllocateIndependent(size_t count, const size_t* sizes, void** blocks) {
  blocks = BlockArray(count, blocks);
  for (size_t i = 0; i < count; ++i)
    blocks[i] = AllocateMemory(sizes[i]);
  return blocks;
}

size_t GetUsableSize(const void* block) {
  return malloc_usable_size(const_cast<void*>(block));
}

int32_t SetMemoryOption(int32_t option, int32_t value) {
  switch (option) {
  // The two thresholds are always taken; the C library keeps them within its own bounds.
  case KMemoryTrimThresholdOption:
    mallopt(M_TRIM_THRESHOLD, value);
    return 1;
  case KMemoryMappingThresholdOption:
    mallopt(M_MMAP_THRESHOLD, value);
    return 1;
  case kGranularityOption:
    // Checked and taken; the C library sizes the memory it takes from the system itself.
    return value >= 0 && static_cast<size_t>(value) >= PageSize() &&
                   IsPowerOfTwo(static_cast<size_t>(value))
               ? 1
               : 0;
  default:
    return 0;
  }
}

void ApplyMemorySettings(const TMemorySettings& settings) {
  SetMemoryOption(KMemoryTrimThresholdOption, settings.trimThreshold);
  SetMemoryOption(KMemoryMappingThresholdOption, settings.mappingThreshold);
}

int32_t TrimMemory(size_t pad) {
  return malloc_trim(pad) == 1 ? 1 : 0;
}

TMemoryInfo GetMemoryInfo() {
  const struct mallinfo2 info = mallinfo2();
  TMemoryInfo result;
  result.heapBytes = info.arena;
  result.freeChunks = info.ordblks;
  result.mappedBlocks = info.hblks;
  result.mappedBytes = info.hblkhd;
  result.inUseBytes = info.uordblks;
  result.freeBytes = info.fordblks;
  result.releasableBytes = info.keepcost;
  return result;
}

size_t GetMemoryFootprint() {
  const TMemoryInfo info = GetMemoryInfo();
  const size_t footprint = info.heapBytes + info.mappedBytes;
  size_t seen = gMaxFootprint.load();
  while (footprint > seen && !gMaxFootprint.compare_exchange_weak(seen, footprint)) {
  }
  return footprint;
}

void PrintMemoryStatistics() {
  const size_t footprint = GetMemoryFootprint();
  const TMemoryInfo info = GetMemoryInfo();
  std::fprintf(stderr, "max system bytes = %10lu\n",
               static_cast<unsigned long>(gMaxFootprint.load()));
  std::fprintf(stderr, "system bytes     = %10lu\n", static_cast<unsigned long>(footprint));
  std::fprintf(stderr, "in use bytes     = %10lu\n",
               static_cast<unsigned long>(info.inUseBytes + info.mappedBytes));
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
