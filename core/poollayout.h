// The small-block pool's layout, shared by the pool's own files (core/allocation.cpp, which hands
// out and takes back blocks, and core/poolregions.cpp, which carves the regions their chunks lie
// in) and by nothing else: the size classes and their geometry, the headers of chunks and regions,
// a thread's heap, the map of regions and the checks that find a block from its address.
//
// Thread-safety: a heap's records are touched only by the thread that holds the heap, but for the
// maps of remote frees and the lists of chunks with remote frees (see core/allocation.cpp); the
// map of regions is read by any thread and written under the regions' lock.
#pragma once

#include "core/poolsizes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/cpu.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrix::pool {

constexpr size_t kChunkHeaderSize = 64;
constexpr uintptr_t kRegionSize = uintptr_t{1} << 16;
constexpr size_t kRegionHeaderSize = 128;
// Regions are aligned to 64 KiB, so headers at one offset would all fall into one set of the
// processor's caches: a region's header, and its chunks after it, lie up to 15 cache lines in,
// chosen by the region's address.
constexpr uintptr_t kMaxRegionOffset = 15 * 64;
// A region's pages are tracked in granules of 4 KiB, the smallest page of the systems the pool
// runs on: 16 per region. With larger pages a page spans several granules.
constexpr int32_t kGranuleShift = 12;
static_assert((kRegionSize >> kGranuleShift) == 16);
constexpr int32_t kMaxSlots = 64;
constexpr uint8_t kNoSlot = 0xFF;
// Blocks of each size that a heap keeps at hand, freed last, in front of its chunks.
constexpr int32_t kCacheCapacity = 30;

// Size classes: 1 to 63 are the byte sizes below the small-block limit; 64 to 76 the tiers of
// 16 bytes above it, each serving the sizes up to its own (64, 65..80, ..., 241..256).
constexpr int32_t kTierStep = 16;
constexpr int32_t kFirstTier = kSmallBlockLimit;
constexpr int32_t kSizeClassCount =
    kFirstTier + (kLargestSmallObject - kSmallBlockLimit) / kTierStep + 1;

// The size class of a size from 1 to 256.
[[gnu::always_inline]] constexpr int32_t ClassOfSize(size_t size) {
  const auto bytes = static_cast<int32_t>(size);
  return bytes < kSmallBlockLimit
             ? bytes
             : kFirstTier - kSmallBlockLimit / kTierStep + (bytes + kTierStep - 1) / kTierStep;
}

// The bytes of a block of the size class.
constexpr int32_t BytesOfClass(int32_t sizeClass) {
  return sizeClass < kFirstTier ? sizeClass
                                : (sizeClass - kFirstTier) * kTierStep + kSmallBlockLimit;
}
static_assert(ClassOfSize(63) == 63 && ClassOfSize(64) == kFirstTier &&
              ClassOfSize(65) == kFirstTier + 1 && ClassOfSize(80) == kFirstTier + 1 &&
              ClassOfSize(kLargestSmallObject) == kSizeClassCount - 1 &&
              BytesOfClass(kSizeClassCount - 1) == kLargestSmallObject &&
              BytesOfClass(kFirstTier + 1) == 80);

struct TThreadHeap;

// The 64-bit words of a chunk's map of free blocks: a chunk has at most 255 blocks.
constexpr int32_t kFreeWords = 4;

struct TChunk {
  // Free blocks: those of the map and those from `untouched` on.
  uint8_t freeCount;
  // The blocks from this one on were never handed out since the chunk was set up, or since it
  // was last empty: they are in no map, and their pages need not have been touched.
  uint8_t untouched;
  // Bit n: word n of the map has a free block.
  uint8_t freeWords;
  int32_t index;
  TChunk* next;
  TChunk* prev;
  // The next chunk on the owner's list of chunks with remote frees.
  TChunk* nextPending;
  // Bit n: block n is free (freed by the heap's own thread, or taken back from the remote map).
  uint64_t freeBits[kFreeWords];
};
static_assert(sizeof(TChunk) == kChunkHeaderSize && kChunkHeaderSize % 16 == 0);

// The blocks of a chunk that other threads freed and its heap has not taken back yet, one cache
// line per chunk that only those frees and the owner's taking back write.
struct alignas(64) TRemoteFrees {
  // The remote frees counted and not taken back: those of the map and those on their way to it.
  std::atomic<uint32_t> count;
  // Bit n: block n was freed by another thread.
  std::atomic<uint64_t> blocks[kFreeWords];
};
static_assert(sizeof(TRemoteFrees) == kChunkHeaderSize);

// The layout of the chunks of one size class.
struct TGeometry {
  // The bytes of a block: the size for sizes below 64, the largest size of the tier above.
  int32_t bytes;
  int32_t stride;
  int32_t blocks;
  int32_t payload;
  // The bytes of a slot of blocks: the payload in whole cache lines.
  int32_t slotBytes;
  int32_t slots;
  // The offset of the first slot of blocks from the region's header, past the rows of chunk headers
  // and of their maps of remote frees.
  int32_t firstSlot;
  // ceil(2^32 / slotBytes): an offset from the first slot times it, shifted right by 32, is its
  // slot.
  uint64_t slotReciprocal;
  // The stride is 2^strideShift times an odd number whose inverse modulo 2^32 is strideInverse.
  // A chunk offset times the inverse, rotated right by the shift, is the offset's block when the
  // offset is a multiple of the stride, and 2^32 / stride or more when it is not: one product
  // tells a block boundary within the chunk's blocks and names the block (BlockOf).
  uint32_t strideInverse;
  int32_t strideShift;
};

// The inverse of an odd number modulo 2^32 (Newton's iteration doubles the good bits each step).
constexpr uint32_t InverseOfOdd(uint32_t odd) {
  uint32_t inverse = odd;
  for (int32_t step = 0; step < 5; ++step) {
    inverse *= 2 - odd * inverse;
  }
  return inverse;
}

inline constexpr std::array<TGeometry, kSizeClassCount> kGeometry = [] {
  std::array<TGeometry, kSizeClassCount> table{};
  for (int32_t sizeClass = 1; sizeClass < kSizeClassCount; ++sizeClass) {
    TGeometry& g = table[sizeClass];
    g.bytes = BytesOfClass(sizeClass);
    g.stride = (g.bytes + 3) & ~3;
    g.blocks = std::min(4096 / g.bytes, 255);
    g.payload = g.stride * g.blocks;
    g.slotBytes = (g.payload + 63) & ~63;
    g.slots = std::min<int32_t>(kMaxSlots, (kRegionSize - kMaxRegionOffset - kRegionHeaderSize) /
                                               (2 * kChunkHeaderSize + g.slotBytes));
    g.firstSlot = static_cast<int32_t>(kRegionHeaderSize + g.slots * 2 * kChunkHeaderSize);
    g.slotReciprocal = ((uint64_t{1} << 32) + g.slotBytes - 1) / g.slotBytes;
    g.strideShift = std::countr_zero(static_cast<uint32_t>(g.stride));
    g.strideInverse = InverseOfOdd(static_cast<uint32_t>(g.stride) >> g.strideShift);
  }
  return table;
}();

// The block at an offset from a chunk's first block, or a value of at least 2^32 / stride (more
// than any chunk's blocks) when the offset is no multiple of the stride.
[[gnu::always_inline]] constexpr uint32_t BlockOf(const TGeometry& geometry, uint32_t offset) {
  return std::rotr(offset * geometry.strideInverse, geometry.strideShift);
}
// Whether every offset of the slots of sizes first to last - 1 maps to its block, or to none when
// it is no block.
constexpr bool OffsetsMapToTheirBlocks(int32_t first, int32_t last) {
  for (int32_t size = first; size < last; ++size) {
    const TGeometry& g = kGeometry[size];
    for (int64_t offset = 0; offset < g.slotBytes; ++offset) {
      const bool isBlock = offset < g.payload && offset % g.stride == 0;
      const uint32_t block = BlockOf(g, static_cast<uint32_t>(offset));
      if (isBlock ? block != offset / g.stride : block < uint32_t(g.blocks)) {
        return false;
      }
    }
  }
  return true;
}
// Checked in groups of sizes, each within every compiler's limit of steps for one evaluation.
static_assert(kSmallBlockLimit == 64 && kSizeClassCount == 77);
static_assert(OffsetsMapToTheirBlocks(1, 9));
static_assert(OffsetsMapToTheirBlocks(9, 17));
static_assert(OffsetsMapToTheirBlocks(17, 25));
static_assert(OffsetsMapToTheirBlocks(25, 33));
static_assert(OffsetsMapToTheirBlocks(33, 41));
static_assert(OffsetsMapToTheirBlocks(41, 49));
static_assert(OffsetsMapToTheirBlocks(49, 57));
static_assert(OffsetsMapToTheirBlocks(57, 64));
static_assert(OffsetsMapToTheirBlocks(64, 71));
static_assert(OffsetsMapToTheirBlocks(71, 77));
// A free checks a block's slot by its bit in the region's 64-bit map of slots in use: every
// offset within a region names a slot below 64, and an offset below the first slot (in a header),
// wrapped round, names one past the last.
static_assert([] {
  for (int32_t sizeClass = 1; sizeClass < kSizeClassCount; ++sizeClass) {
    const TGeometry& g = kGeometry[sizeClass];
    const auto slotOf = [&g](uint64_t offset) { return (offset * g.slotReciprocal) >> 32; };
    if (slotOf(kRegionSize - 1) >= 64 ||
        slotOf(kRegionSize - kMaxRegionOffset - uint64_t(g.firstSlot)) < uint64_t(g.slots)) {
      return false;
    }
  }
  return true;
}());

enum class TPoolError {
  kNone,
  kHeadChunkFull,
  kChunkNotInTable,
  kSizeMismatch,
  kInvalidDeallocation,
  kMisalignedDeallocation,
  kOutOfMemory,
};

// A lock for short sections that sleeps after a short spin, so that a waiter of high priority
// never keeps a holder of lower priority on its processor from running. Constant-initialised and
// trivially destructible, so the pool works during static initialisation and destruction.
class TSleepLock {
public:
  void Lock() {
    for (int32_t spins = 0; spins < 100; ++spins) {
      uint32_t expected = 0;
      if (mState.load(std::memory_order_relaxed) == 0 &&
          mState.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        return;
      }
      platform::SpinPause();
    }
    // 2: locked with sleepers, whom the unlock wakes.
    while (mState.exchange(2, std::memory_order_acquire) != 0) {
      mState.wait(2, std::memory_order_relaxed);
    }
  }
  void Unlock() {
    if (mState.exchange(0, std::memory_order_release) == 2) {
      mState.notify_one();
    }
  }

private:
  std::atomic<uint32_t> mState{0};
};

class TLockScope {
public:
  explicit TLockScope(TSleepLock& lock) : mLock(lock) { mLock.Lock(); }
  ~TLockScope() { mLock.Unlock(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

private:
  TSleepLock& mLock;
};

// A region belongs to one heap and one size class. What a free reads (the class, the owner and
// which slots hold a chunk) lies in the header's first cache line, which only the owner writes, and
// only when a chunk is made or given back. The maps of blocks that other threads freed into its
// chunks lie on lines of their own (TRemoteFrees), so that a free from another thread never takes
// a line that the owner writes as it allocates.
struct TRegion {
  int32_t sizeClass;
  int32_t usedSlots;
  // Set when the region is made, before it is entered in the map.
  TThreadHeap* owner;
  // Bit n: slot n holds a chunk.
  std::atomic<uint64_t> inUse;
  TRegion* next;
  TRegion* prev;
  uint8_t freeSlot;
  // Bit n: the region's granule n (see kGranuleShift) was written since the region's pages came
  // from the system, so its page is in memory. Kept while the region is spare, and through
  // NewRegion.
  uint16_t writtenGranules;
  alignas(64) uint8_t nextFreeSlot[kMaxSlots];
};
static_assert(sizeof(TRegion) <= kRegionHeaderSize && offsetof(TRegion, freeSlot) < 64);

// Stands for no region: no slot of it is in use.
inline constinit TRegion gNoRegion{};

// What the fast paths of one size class read first. 256 bytes, so that a class finds its own
// with one shift.
struct alignas(64) TAtHand {
  // Blocks of the heap's own chunks freed last (checked, but not yet back in their chunks); from
  // the chunks' view they are in use. The next allocations take them first. The count, the region
  // below and the first entries share a cache line.
  int32_t cacheCount;
  // The region of the heap's own that a free of the class found last, so that the next free into
  // it is checked without the map (gNoRegion for none).
  TRegion* region = &gNoRegion;
  void* cache[kCacheCapacity];
};
static_assert(sizeof(TAtHand) == 256);

struct alignas(64) TSubPool {
  TChunk** table;
  int32_t capacity;
  int32_t count;
  int32_t emptyChunkCount;
  int32_t blocksPerChunk;
  int32_t sizeClass;
  TChunk* ring;
  // The first block of the ring's head chunk, kept as the head changes, so that an allocation
  // from the head finds its block without reckoning with the region's layout.
  uint8_t* ringBlocks;
};
static_assert(sizeof(TSubPool) == 64);

constexpr int32_t kClassWords = (kSizeClassCount + 63) / 64;

struct TThreadHeap {
  TAtHand atHand[kSizeClassCount];
  TSubPool pools[kSizeClassCount];
  // Per class, the heap's regions with a free chunk slot.
  TRegion* withFreeSlots[kSizeClassCount];
  TThreadHeap* nextRetired;
  // Bit n: the sub-pool of class n may hold more empty chunks than a retired heap keeps, or an
  // empty region; set as that happens, cleared when the heap is tidied.
  uint64_t untidyClasses[kClassWords];
  // Bit n: the sub-pool of class n has more chunks than a retired heap keeps empty, so that remote
  // frees may leave it more empty ones than that; kept as its chunk count changes.
  uint64_t severalChunks[kClassWords];
  // Per class, the chunks with remote frees; written by other threads, so on lines of its own.
  alignas(64) std::atomic<TChunk*> pending[kSizeClassCount];
};

// --- Regions -----------------------------------------------------------------------------------

// Set when a class's first region is made: a free of a class never used is a size mismatch.
inline constinit std::atomic<bool> gSizeUsed[kSizeClassCount] = {};

// Region numbers (address / 64 KiB) below 2^32: a root of 2^16 leaves of 2^16 bits each.
constexpr int32_t kLeafBits = 16;
constexpr uint64_t kLeafWords = (uint64_t{1} << kLeafBits) / 64;
inline constinit std::atomic<uint64_t*> gRegionMap[size_t{1} << kLeafBits] = {};

struct TMapPosition {
  size_t root;
  size_t word;
  uint64_t bit;
};

inline bool IsInMap(uintptr_t region) {
  return (region / kRegionSize) >> (2 * kLeafBits) == 0;
}

inline TMapPosition MapPositionOf(uintptr_t region) {
  const uint64_t number = region / kRegionSize;
  const uint64_t low = number & ((uint64_t{1} << kLeafBits) - 1);
  return {static_cast<size_t>(number >> kLeafBits), static_cast<size_t>(low / 64),
          uint64_t{1} << (low % 64)};
}

[[gnu::always_inline]] inline bool IsRegion(uintptr_t region) {
  if (!IsInMap(region)) {
    return false;
  }
  const TMapPosition position = MapPositionOf(region);
  uint64_t* const leaf = gRegionMap[position.root].load(std::memory_order_acquire);
  return leaf != nullptr &&
         (std::atomic_ref<uint64_t>(leaf[position.word]).load(std::memory_order_acquire) &
          position.bit) != 0;
}

// Under the address sanitizer, free blocks are poisoned, so that a use after free is reported.
// Only the 8-byte granules that lie wholly inside the block are touched: a granule shared with a
// neighbour may belong to a block of another thread, and its shadow byte must never be written
// by two threads at once.
inline void Poison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

inline void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

// Poisons or unpoisons a block of the size class.
inline void PoisonBlock(void* block, int32_t sizeClass) {
  Poison(block, static_cast<size_t>(kGeometry[sizeClass].bytes));
}

inline void UnpoisonBlock(void* block, int32_t sizeClass) {
  Unpoison(block, static_cast<size_t>(kGeometry[sizeClass].bytes));
}

inline uintptr_t BaseOf(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer) & ~(kRegionSize - 1);
}

// The header of the region at base (a multiple of 64 KiB).
inline TRegion* RegionAt(uintptr_t base) {
  const uintptr_t line = ((base >> 16) ^ (base >> 20)) & 15;
  return reinterpret_cast<TRegion*>(base + line * 64);
}

// The header of the chunk in a slot of the region: in the row after the region's header.
inline TChunk* ChunkAt(TRegion* region, uint32_t slot) {
  return reinterpret_cast<TChunk*>(reinterpret_cast<uint8_t*>(region) + kRegionHeaderSize +
                                   slot * kChunkHeaderSize);
}

// The slot of a chunk in its region.
inline uint8_t SlotOf(TRegion* region, TChunk* chunk) {
  return static_cast<uint8_t>((reinterpret_cast<uintptr_t>(chunk) -
                               reinterpret_cast<uintptr_t>(region) - kRegionHeaderSize) /
                              kChunkHeaderSize);
}

// The first block of a slot of the region.
inline uint8_t* SlotAddress(TRegion* region, uint32_t slot, int32_t sizeClass) {
  const TGeometry& geometry = kGeometry[sizeClass];
  return reinterpret_cast<uint8_t*>(region) + geometry.firstSlot +
         static_cast<size_t>(slot) * static_cast<size_t>(geometry.slotBytes);
}

// The chunk's first block. Only the chunk's address is read, not its header.
inline uint8_t* BlockArea(TChunk* chunk, int32_t sizeClass) {
  TRegion* const region = RegionAt(BaseOf(chunk));
  return SlotAddress(region, SlotOf(region, chunk), sizeClass);
}

// The map of the chunk's blocks that other threads freed: in the row after the chunk headers.
inline TRemoteFrees& RemoteFreesOf(TChunk* chunk, int32_t sizeClass) {
  return *reinterpret_cast<TRemoteFrees*>(reinterpret_cast<uint8_t*>(chunk) +
                                          kGeometry[sizeClass].slots * kChunkHeaderSize);
}

// Notes that the heap's sub-pool of the size has something to give back when the heap is tidied.
inline void MarkUntidy(TThreadHeap& heap, int32_t sizeClass) {
  heap.untidyClasses[sizeClass / 64] |= uint64_t{1} << (sizeClass % 64);
}

// Where a block lies: its region, its chunk and its index there.
struct TBlockPlace {
  TRegion* region = nullptr;
  TChunk* chunk = nullptr;
  uint32_t index = 0;
  TPoolError error = TPoolError::kInvalidDeallocation;
};

// Finds the block at the address in a region of the size: a block boundary in a chunk in use.
// Otherwise the place has no chunk, and says why.
inline TBlockPlace PlaceInRegion(TRegion* region, uintptr_t address, int32_t sizeClass) {
  const TGeometry& geometry = kGeometry[sizeClass];
  // Below the first slot (in a header) this wraps round to a value past the region.
  const uint64_t inSlots = address - reinterpret_cast<uintptr_t>(region) - geometry.firstSlot;
  if (inSlots >= kRegionSize) {
    return {};
  }
  const auto slot = static_cast<uint32_t>((inSlots * geometry.slotReciprocal) >> 32);
  if (slot >= static_cast<uint32_t>(geometry.slots) ||
      (region->inUse.load(std::memory_order_relaxed) >> slot & 1) == 0) {
    return {};
  }
  const uint32_t offset =
      static_cast<uint32_t>(inSlots) - slot * static_cast<uint32_t>(geometry.slotBytes);
  if (offset >= static_cast<uint32_t>(geometry.payload)) {
    return {};
  }
  const uint32_t index = BlockOf(geometry, offset);
  if (index >= static_cast<uint32_t>(geometry.blocks)) {
    return {.error = TPoolError::kMisalignedDeallocation};
  }
  return {region, ChunkAt(region, slot), index, TPoolError::kNone};
}

// Finds the block of the size at the address, in any region (see PlaceInRegion).
inline TBlockPlace LocateBlock(uintptr_t address, int32_t sizeClass) {
  const uintptr_t base = address & ~(kRegionSize - 1);
  if (!IsRegion(base)) {
    return {};
  }
  TRegion* const region = RegionAt(base);
  if (region->sizeClass != sizeClass) {
    return {};
  }
  return PlaceInRegion(region, address, sizeClass);
}

// Takes a chunk slot of the size from the heap's regions; null when memory is exhausted.
void* TakeChunkSlot(TThreadHeap& heap, int32_t sizeClass);
// Gives a chunk's slot back to its region. A region left empty is given back too, unless it is
// its heap's only region of the size with a free slot.
void ReturnChunkSlot(TChunk* chunk, int32_t sizeClass);
// Gives back the heap's empty regions of the size (the heap's thread ends).
void DropEmptyRegions(TThreadHeap& heap, int32_t sizeClass);

} // namespace kestrix::pool
