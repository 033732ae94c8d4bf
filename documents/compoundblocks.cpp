// Blocks for compounds and list entries: per-thread arrays of free blocks for 13 size classes,
// exchanged in batches with slabs that count their blocks; a slab whose blocks have all come back
// waits among the spare slabs, and spares beyond their number that waited long enough give their
// pages back together.
#include "documents/compoundblocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/allocation.h"
#include "core/memory.h"
#include "platform/clock.h"

namespace kestrix {
namespace {

// Under the address sanitizer every block is a heap block of its own, checked on every use.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
constexpr size_t kStep = 16;
constexpr size_t kLowest = 64;
constexpr size_t kHighest = 256;
constexpr int32_t kClassCount = static_cast<int32_t>((kHighest - kLowest) / kStep) + 1;
// Blocks per batch; a thread keeps at most two batches per size class.
constexpr int32_t kBatch = 32;
constexpr int32_t kSlots = 2 * kBatch;
constexpr size_t kSlabBytes = 64 * 1024;
static_assert(KCompoundBlockSlabBytes == kSlabBytes);
// Slabs are carved from regions of 2 MB: one aligned request of the general allocator per slab
// would leave a piece of up to a slab's size beside each, which little else can use.
constexpr int32_t kSlabsPerRegion = 32;
// The slab's record lies in front of its blocks; blocks start 16-byte aligned after it.
constexpr size_t kHeaderBytes = 64;

// The record at the start of a slab. Slabs with free blocks are in their class's ring; full
// slabs are in none; spare slabs are in the spare list, newest first.
struct TSlab {
  TSlab* prev;
  TSlab* next;
  // Blocks that came back, linked through their first word.
  void* freeList;
  size_t blockSize;
  // Blocks out of the slab: in use, or in a thread's array.
  int32_t used;
  // Blocks carved so far, in address order; the rest of the slab was never touched.
  int32_t carved;
  int32_t capacity;
  bool listed;
  // When the slab became spare (monotonic milliseconds).
  int64_t spareSince;
};
static_assert(sizeof(TSlab) <= kHeaderBytes);

struct TClassSlabs {
  // The first slab with free blocks (a ring through prev and next), or null.
  TSlab* available;
};

struct TThreadCache {
  void* slots[kSlots];
  int32_t count;
};

// The thread's caches are in use once it registered for retirement, and closed once it retired.
enum ECacheState : uint8_t { kUnregistered, kRegistered, kRetired };

constinit std::mutex gLock;
constinit TClassSlabs gSlabs[kClassCount] = {};
constinit int32_t gSlabCount = 0;
// Slabs whose blocks have all come back, for the next batch of any class: a list through prev and
// next, the newest (taken first, its pages the likeliest still in the caches) at the front.
constinit TSlab* gSpareNewest = nullptr;
constinit TSlab* gSpareOldest = nullptr;
constinit int32_t gSpareCount = 0;
// The part of the newest region that no slab took yet.
constinit char* gRegionNext = nullptr;
constinit int32_t gRegionLeft = 0;

// Empty slabs whose pages went back to the system (their records with them); made on first use
// and kept until the process ends.
std::vector<TSlab*>& Decommitted() {
  static std::vector<TSlab*>* const slabs = new std::vector<TSlab*>;
  return *slabs;
}

constinit thread_local TThreadCache tCaches[kClassCount] = {};
constinit thread_local ECacheState tState = kUnregistered;

int32_t IndexOf(size_t size) {
  return static_cast<int32_t>((size - 1) / kStep) - static_cast<int32_t>(kLowest / kStep - 1);
}

TSlab* SlabOf(void* block) {
  return reinterpret_cast<TSlab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
}

void Link(TClassSlabs& slabs, TSlab* slab) {
  TSlab* const first = slabs.available;
  if (first == nullptr) {
    slab->prev = slab;
    slab->next = slab;
  } else {
    slab->prev = first->prev;
    slab->next = first;
    first->prev->next = slab;
    first->prev = slab;
  }
  slabs.available = slab;
  slab->listed = true;
}

void Unlink(TClassSlabs& slabs, TSlab* slab) {
  if (slab->next == slab) {
    slabs.available = nullptr;
  } else {
    slab->prev->next = slab->next;
    slab->next->prev = slab->prev;
    if (slabs.available == slab) {
      slabs.available = slab->next;
    }
  }
  slab->listed = false;
}

// Makes the slab's blocks all uncarved, so that they are handed out in address order again.
void Reset(TSlab* slab) {
  slab->freeList = nullptr;
  slab->used = 0;
  slab->carved = 0;
}

// Makes the slab an empty unlisted slab of the class.
TSlab* PrepareForClass(TSlab* slab, int32_t index) {
  slab->blockSize = kLowest + static_cast<size_t>(index) * kStep;
  slab->capacity = static_cast<int32_t>((kSlabBytes - kHeaderBytes) / slab->blockSize);
  slab->listed = false;
  Reset(slab);
  return slab;
}

void PushSpare(TSlab* slab, int64_t now) {
  slab->spareSince = now;
  slab->prev = nullptr;
  slab->next = gSpareNewest;
  if (gSpareNewest != nullptr) {
    gSpareNewest->prev = slab;
  } else {
    gSpareOldest = slab;
  }
  gSpareNewest = slab;
  ++gSpareCount;
}

void RemoveSpare(TSlab* slab) {
  (slab->prev != nullptr ? slab->prev->next : gSpareNewest) = slab->next;
  (slab->next != nullptr ? slab->next->prev : gSpareOldest) = slab->prev;
  --gSpareCount;
}

// Gives the pages of the slabs back, each run of neighbouring slabs in one call.
void DecommitSlabs(std::vector<TSlab*>& slabs) {
  std::sort(slabs.begin(), slabs.end());
  for (size_t first = 0; first < slabs.size();) {
    size_t end = first + 1;
    while (end < slabs.size() && reinterpret_cast<char*>(slabs[end]) ==
                                     reinterpret_cast<char*>(slabs[end - 1]) + kSlabBytes) {
      ++end;
    }
    DecommitMemory(slabs[first], kSlabBytes * (end - first));
    first = end;
  }
  Decommitted().insert(Decommitted().end(), slabs.begin(), slabs.end());
  gSlabCount -= static_cast<int32_t>(slabs.size());
}

// Gives back the pages of the oldest spares beyond KCompoundBlockSpareSlabs that have waited
// KCompoundBlockSpareDelayMs: a document let go and another read soon after reuse the pages,
// and memory goes back in large runs rather than one slab at a time.
void TrimSpares(int64_t now) {
  std::vector<TSlab*> leaving;
  while (gSpareCount > KCompoundBlockSpareSlabs &&
         now - gSpareOldest->spareSince >= KCompoundBlockSpareDelayMs) {
    TSlab* const slab = gSpareOldest;
    RemoveSpare(slab);
    leaving.push_back(slab);
  }
  if (!leaving.empty()) {
    DecommitSlabs(leaving);
  }
}

// A spare slab, else one whose pages went back, else a new one from a region, for the class.
TSlab* EmptySlab(int32_t index) {
  TSlab* const spare = gSpareNewest;
  if (spare != nullptr) {
    RemoveSpare(spare);
    return PrepareForClass(spare, index);
  }
  ++gSlabCount;
  std::vector<TSlab*>& decommitted = Decommitted();
  if (!decommitted.empty()) {
    TSlab* const slab = decommitted.back();
    decommitted.pop_back();
    return PrepareForClass(slab, index);
  }
  if (gRegionLeft == 0) {
    gRegionNext =
        static_cast<char*>(AllocateAlignedMemory(kSlabBytes, kSlabBytes * kSlabsPerRegion));
    gRegionLeft = kSlabsPerRegion;
  }
  auto* const slab = reinterpret_cast<TSlab*>(gRegionNext);
  gRegionNext += kSlabBytes;
  --gRegionLeft;
  return PrepareForClass(slab, index);
}

void* TakeFromSlab(TSlab* slab) {
  ++slab->used;
  void* const block = slab->freeList;
  if (block != nullptr) {
    slab->freeList = *static_cast<void**>(block);
    return block;
  }
  return reinterpret_cast<uint8_t*>(slab) + kHeaderBytes +
         slab->blockSize * static_cast<size_t>(slab->carved++);
}

bool HasFreeBlocks(const TSlab* slab) {
  return slab->freeList != nullptr || slab->carved < slab->capacity;
}

// Fills the array with a batch of kBatch blocks, which the caller takes from the end: the blocks
// come out in the order the slabs give them.
void TakeBatch(int32_t index, void** blocks) {
  const std::lock_guard<std::mutex> scope(gLock);
  TClassSlabs& slabs = gSlabs[index];
  for (int32_t count = 0; count < kBatch;) {
    TSlab* slab = slabs.available;
    if (slab == nullptr) {
      slab = EmptySlab(index);
      Link(slabs, slab);
    }
    while (count < kBatch && HasFreeBlocks(slab)) {
      blocks[kBatch - 1 - count++] = TakeFromSlab(slab);
    }
    if (!HasFreeBlocks(slab)) {
      Unlink(slabs, slab);
    }
  }
}

// Gives the count of blocks back to their slabs; a slab whose blocks have all come back becomes a
// spare slab, and the spares are trimmed.
void GiveBlocks(int32_t index, void* const* blocks, int32_t count) {
  const std::lock_guard<std::mutex> scope(gLock);
  TClassSlabs& slabs = gSlabs[index];
  int64_t now = -1;
  for (int32_t i = 0; i < count; ++i) {
    TSlab* const slab = SlabOf(blocks[i]);
    *static_cast<void**>(blocks[i]) = slab->freeList;
    slab->freeList = blocks[i];
    if (!slab->listed) {
      Link(slabs, slab);
    }
    if (--slab->used > 0) {
      continue;
    }
    Unlink(slabs, slab);
    if (now < 0) {
      now = platform::MonotonicMilliseconds();
    }
    PushSpare(slab, now);
  }
  if (now >= 0 && gSpareCount > KCompoundBlockSpareSlabs) {
    TrimSpares(now);
  }
}

// Hands every block of the ending thread's caches back; later allocations and frees of the
// thread go to the slabs directly.
struct TCacheRetirement {
  ~TCacheRetirement() {
    tState = kRetired;
    for (int32_t index = 0; index < kClassCount; ++index) {
      TThreadCache& cache = tCaches[index];
      GiveBlocks(index, cache.slots, cache.count);
      cache.count = 0;
    }
  }
};
thread_local TCacheRetirement tRetirement;

void Register() {
  [[maybe_unused]] TCacheRetirement* const retirement = &tRetirement;
  tState = kRegistered;
}

// One block for a retired thread; the rest of its batch goes back.
void* TakeOne(int32_t index) {
  void* blocks[kBatch];
  TakeBatch(index, blocks);
  GiveBlocks(index, blocks, kBatch - 1);
  return blocks[kBatch - 1];
}

[[gnu::noinline]] void* Refill(int32_t index) {
  if (tState == kRetired) {
    return TakeOne(index);
  }
  if (tState == kUnregistered) {
    Register();
  }
  TThreadCache& cache = tCaches[index];
  TakeBatch(index, cache.slots);
  cache.count = kBatch - 1;
  return cache.slots[cache.count];
}

// Hands back the batch freed first and keeps the one freed last.
[[gnu::noinline]] void HandBack(int32_t index) {
  TThreadCache& cache = tCaches[index];
  GiveBlocks(index, cache.slots, kBatch);
  std::memmove(cache.slots, cache.slots + kBatch, sizeof(void*) * (kSlots - kBatch));
  cache.count = kSlots - kBatch;
}

[[gnu::noinline]] void FreeUnregistered(void* block, int32_t index) {
  if (tState == kRetired) {
    GiveBlocks(index, &block, 1);
    return;
  }
  Register();
  TThreadCache& cache = tCaches[index];
  cache.slots[cache.count++] = block;
}

} // namespace

void* CompoundBlockAllocate(size_t size) {
  if (!kPooled || size < kLowest || size > kHighest) {
    return ClassAllocate(size);
  }
  const int32_t index = IndexOf(size);
  TThreadCache& cache = tCaches[index];
  if (cache.count == 0) {
    return Refill(index);
  }
  return cache.slots[--cache.count];
}

void CompoundBlockFree(void* block, size_t size) {
  if (!kPooled || size < kLowest || size > kHighest) {
    ClassFree(block, size);
    return;
  }
  if (block == nullptr) {
    return;
  }
  const int32_t index = IndexOf(size);
  if (tState != kRegistered) {
    FreeUnregistered(block, index);
    return;
  }
  TThreadCache& cache = tCaches[index];
  if (cache.count == kSlots) {
    HandBack(index);
  }
  cache.slots[cache.count++] = block;
}

int32_t GetCompoundBlockSlabCount() {
  const std::lock_guard<std::mutex> scope(gLock);
  return gSlabCount;
}

} // namespace kestrix
