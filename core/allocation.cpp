// The small-block pool and class-level allocation.
//
// Every thread has a heap: for each size class a sub-pool of chunks of min(4096 / bytes, 255)
// blocks, a table of its chunks and a ring of the chunks that have a free block. The classes are
// the byte sizes from 1 to 63 and, for SmallObjectAllocate, tiers of 16 bytes from 64 to 256,
// whose blocks have the tier's largest size. A chunk is a 64-byte header, one cache line, and a
// slot of blocks; blocks carry no header. The headers of a region's chunks lie side by side after
// the region's own header, apart from the blocks, so that the pool's bookkeeping for 64 KiB of
// blocks fills a few lines of one page: a program that allocates or frees a set of blocks far
// larger than the processor's caches touches one page of headers per region instead of one page
// per chunk, and the lines of neighbouring chunks come in together. A chunk hands out its blocks
// that were never used in address order, without a list and without a write into them: a new
// chunk writes its header, and one byte into each page of its blocks that was not written since
// the region's pages came from the system, so that the page faults of a set of new blocks fall to
// the thread that allocates them and not to one that frees them. A size that has filled a region
// gets each further region's pages in one system call when it takes the region instead. A block
// freed by the chunk's own thread sets its bit in the header's map of free blocks, without a write
// into the block, so that a large set of blocks freed at once touches the chunk headers only.
// Blocks that other threads freed come back as bits of a second map, kept apart from the header,
// and are not written either.
// Blocks lie at a stride of the size rounded up to a multiple of 4 (string records of any length
// hold 32-bit fields), and the slots start on cache lines, so every block is as aligned as any
// object of its size can need, and the tiers' blocks are 16-byte aligned. Below, "size" means a
// size class.
//
// Invariants of a sub-pool (touched only by the thread that holds its heap):
// - table[i]->index == i; a chunk is found by its address through its region, so the table is in
//   no order, and a chunk given back leaves its entry to the table's last chunk (constant time);
// - a chunk is in the ring exactly when it has a free block;
// - emptyChunkCount counts the chunks whose blocks are all free, and is at most 5: the free that
//   would make it 6 gives that chunk back.
//
// Threads: a thread allocates from its own heap and frees its own blocks into it without a lock.
// In front of its chunks a heap keeps up to 30 blocks per size that it freed last, checked like
// any free; they serve the next allocations of the size while they are still in the cache of the
// processor, and go back to their chunks when the state of the sub-pool is asked for. When the
// thread ends they stay at hand for the thread that adopts its heap, whose first allocations
// then touch neither chunks nor regions.
// A block freed by another thread sets its bit in its chunk's atomic map of remote frees, on a
// line of its own in a row after the chunk headers, away from the lines the owner writes; the
// free is counted before its bit is set, and the free that makes the count non-zero also puts
// the chunk on its heap's list of chunks with remote frees for the size. The owner takes the
// chunks of that list back when its ring of that size is empty, before it makes a new chunk: it
// moves the set bits into the chunk's own map and takes their number off the count; a count left
// over stands for frees still in flight, whose chunk the owner puts back on the list. So a chunk
// is on the list while its count is not zero, and a chunk with a remote free in flight is never
// released.
// When a thread ends (after its thread-local destructors, through a thread-exit value), its heap
// takes back the remote frees of its sizes with more than one chunk, gives its empty chunks and
// regions back but one empty chunk per size, and waits with its live chunks, the blocks it kept at
// hand and the remote frees left for later for the next thread that needs a heap, which then starts
// without a new chunk or region; chunks and regions belong to heaps, so nothing of them changes
// when another thread adopts the heap. The ending thread visits only the sizes that have remote
// frees and several chunks or were marked as holding more than they keep. Blocks it frees later (in
// other thread-exit functions) go the remote way; its later allocations come from a shared heap
// under a lock.
//
// Chunks are carved from 64 KiB regions aligned to their size, each holding chunks of one size
// for one heap: the region's header, the row of its chunks' headers, the row of their maps of
// remote frees, then the slots of blocks. The region's header names its size, its heap and the
// slots that hold a chunk, so a free reads one header line to check a block and to tell its own
// blocks from other threads'.
// A map of the regions lets any thread find the region of a pointer in constant time and refuse a
// pointer that lies in none; a sub-pool remembers the region it freed into last, so that most
// frees need not read the map. Regions are carved from large ranges of address space, one system
// mapping each, that are never unmapped while the process runs; when the last chunk of a region
// is given back (one empty region per size stays with its heap), the region is kept as a spare
// for the next region of any size, as many as the recent peak of regions in use asks for (see
// TRegionSource); the surplus gives its pages back to the system in one pass, its addresses kept.
#include "core/allocation.h"

#include "core/memory.h"
#include "core/poolregions.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/threadexit.h"
#include "platform/virtualmemory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrix {
namespace {

constexpr size_t kChunkHeaderSize = 64;
constexpr int32_t kFirstTableCapacity = 100;
constexpr int32_t kMaxEmptyChunks = 5;
// Empty chunks per size that the heap of an ended thread keeps for the thread that adopts it.
constexpr int32_t kRetiredEmptyChunks = 1;
constexpr size_t kMessageLimit = 512;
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

constexpr std::array<TGeometry, kSizeClassCount> kGeometry = [] {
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
      __builtin_ia32_pause();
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
constinit TRegion gNoRegion{};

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
constinit std::atomic<bool> gSizeUsed[kSizeClassCount] = {};

// Region numbers (address / 64 KiB) below 2^32: a root of 2^16 leaves of 2^16 bits each.
constexpr int32_t kLeafBits = 16;
constexpr uint64_t kLeafWords = (uint64_t{1} << kLeafBits) / 64;
constinit std::atomic<uint64_t*> gRegionMap[size_t{1} << kLeafBits] = {};

struct TMapPosition {
  size_t root;
  size_t word;
  uint64_t bit;
};

bool IsInMap(uintptr_t region) {
  return (region / kRegionSize) >> (2 * kLeafBits) == 0;
}

TMapPosition MapPositionOf(uintptr_t region) {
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

bool MarkRegion(uintptr_t region) {
  if (!IsInMap(region)) {
    return false;
  }
  const TMapPosition position = MapPositionOf(region);
  std::atomic<uint64_t*>& root = gRegionMap[position.root];
  uint64_t* leaf = root.load(std::memory_order_acquire);
  if (leaf == nullptr) {
    auto* const fresh = static_cast<uint64_t*>(std::calloc(kLeafWords, sizeof(uint64_t)));
    if (fresh == nullptr) {
      return false;
    }
    if (root.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) {
      leaf = fresh;
    } else {
      std::free(fresh);
    }
  }
  std::atomic_ref<uint64_t>(leaf[position.word]).fetch_or(position.bit, std::memory_order_release);
  return true;
}

void UnmarkRegion(uintptr_t region) {
  const TMapPosition position = MapPositionOf(region);
  uint64_t* const leaf = gRegionMap[position.root].load(std::memory_order_acquire);
  std::atomic_ref<uint64_t>(leaf[position.word])
      .fetch_and(~position.bit, std::memory_order_release);
}

// Under the address sanitizer, free blocks are poisoned, so that a use after free is reported.
// Only the 8-byte granules that lie wholly inside the block are touched: a granule shared with a
// neighbour may belong to a block of another thread, and its shadow byte must never be written
// by two threads at once.
void Poison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

// Poisons or unpoisons a block of the size class.
void PoisonBlock(void* block, int32_t sizeClass) {
  Poison(block, static_cast<size_t>(kGeometry[sizeClass].bytes));
}

void UnpoisonBlock(void* block, int32_t sizeClass) {
  Unpoison(block, static_cast<size_t>(kGeometry[sizeClass].bytes));
}

uintptr_t BaseOf(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer) & ~(kRegionSize - 1);
}

// The header of the region at base (a multiple of 64 KiB).
TRegion* RegionAt(uintptr_t base) {
  const uintptr_t line = ((base >> 16) ^ (base >> 20)) & 15;
  return reinterpret_cast<TRegion*>(base + line * 64);
}

// The header of the chunk in a slot of the region: in the row after the region's header.
TChunk* ChunkAt(TRegion* region, uint32_t slot) {
  return reinterpret_cast<TChunk*>(reinterpret_cast<uint8_t*>(region) + kRegionHeaderSize +
                                   slot * kChunkHeaderSize);
}

// The slot of a chunk in its region.
uint8_t SlotOf(TRegion* region, TChunk* chunk) {
  return static_cast<uint8_t>((reinterpret_cast<uintptr_t>(chunk) -
                               reinterpret_cast<uintptr_t>(region) - kRegionHeaderSize) /
                              kChunkHeaderSize);
}

// The first block of a slot of the region.
uint8_t* SlotAddress(TRegion* region, uint32_t slot, int32_t sizeClass) {
  const TGeometry& geometry = kGeometry[sizeClass];
  return reinterpret_cast<uint8_t*>(region) + geometry.firstSlot +
         static_cast<size_t>(slot) * static_cast<size_t>(geometry.slotBytes);
}

// The chunk's first block. Only the chunk's address is read, not its header.
uint8_t* BlockArea(TChunk* chunk, int32_t sizeClass) {
  TRegion* const region = RegionAt(BaseOf(chunk));
  return SlotAddress(region, SlotOf(region, chunk), sizeClass);
}

// The map of the chunk's blocks that other threads freed: in the row after the chunk headers.
TRemoteFrees& RemoteFreesOf(TChunk* chunk, int32_t sizeClass) {
  return *reinterpret_cast<TRemoteFrees*>(reinterpret_cast<uint8_t*>(chunk) +
                                          kGeometry[sizeClass].slots * kChunkHeaderSize);
}

// Notes that the heap's sub-pool of the size has something to give back when the heap is tidied.
void MarkUntidy(TThreadHeap& heap, int32_t sizeClass) {
  heap.untidyClasses[sizeClass / 64] |= uint64_t{1} << (sizeClass % 64);
}

void LinkRegion(TRegion*& withFreeSlots, TRegion* region) {
  region->prev = nullptr;
  region->next = withFreeSlots;
  if (region->next != nullptr) {
    region->next->prev = region;
  }
  withFreeSlots = region;
}

void UnlinkRegion(TRegion*& withFreeSlots, TRegion* region) {
  if (region->prev != nullptr) {
    region->prev->next = region->next;
  } else {
    withFreeSlots = region->next;
  }
  if (region->next != nullptr) {
    region->next->prev = region->prev;
  }
}

// Where regions come from. A region is 64 KiB aligned to 64 KiB; taken one by one from the C
// library, each would be a mapping of its own, and unmapping costs every processor that runs the
// program a flush: threads that come and go, or a program that frees many blocks and allocates as
// many again (a listing of a large folder), would map and unmap regions each time. So regions are
// carved from ranges of 64 MiB, each one mapping that is never unmapped while the process runs.
//
// Empty regions are kept as spares for the next region of any size, taken again without a system
// call. How many: at least 64 (4 MiB), half as many as are in use, and as many as the regions in
// use fall short of their peak over the last one to two periods of two seconds. A program that
// builds a large set of blocks and frees it, again and again, so keeps its pages from one round to
// the next, however large the set; one whose set shrank for good gives the surplus back at the
// first region taken or returned once the peak has aged out, all of it in one pass. A region given
// back keeps its address and its first page (which links the list of such regions); taking it again
// costs page faults only.
constexpr uintptr_t kRangeSize = uintptr_t{64} << 20;
constexpr int32_t kMinSpareRegions = 64;
constexpr int64_t kPeakPeriodMilliseconds = 2000;

struct TRegionSource {
  TSleepLock lock;
  // The part of the newest range not carved yet.
  uintptr_t carved = 0;
  uintptr_t rangeEnd = 0;
  // Regions handed out and not returned.
  int32_t inUse = 0;
  // The most regions in use at once in the current period and in the one before it.
  int32_t peak = 0;
  int32_t previousPeak = 0;
  int64_t periodStart = 0;
  // Spare regions with their pages, linked through the first word of their header, the newest
  // first.
  void* spare = nullptr;
  int32_t spareCount = 0;
  // Regions whose pages were given back, linked in the same way.
  void* cold = nullptr;
  // Regions given back so far, for tests and diagnostics.
  int64_t givenBack = 0;
};
constinit TRegionSource gRegionSource;

size_t PageSizeOfSystem() {
  static const size_t size = platform::PageSize();
  return size;
}

// The link of an empty region: on the line of its header, which the region's last chunk given
// back has just read and the next heap to take it writes at once, so that a large set of
// blocks freed and built again touches no other line of the region for its list.
void*& LinkOf(void* region) {
  return *reinterpret_cast<void**>(RegionAt(reinterpret_cast<uintptr_t>(region)));
}

// The next region of the newest range, mapping a new range when it is used up (lock held); 0
// when the system has no memory.
uintptr_t CarveRegion() {
  TRegionSource& source = gRegionSource;
  if (source.carved == source.rangeEnd) {
    void* const range = platform::MapPages(kRangeSize + kRegionSize);
    if (range == nullptr) {
      return 0;
    }
#if defined(__SANITIZE_ADDRESS__)
    // Blocks of the pool hold pointers to the C library heap: the leak checker reads them too.
    __lsan_register_root_region(range, kRangeSize + kRegionSize);
#endif
    source.carved = (reinterpret_cast<uintptr_t>(range) + kRegionSize - 1) & ~(kRegionSize - 1);
    source.rangeEnd = source.carved + kRangeSize;
  }
  const uintptr_t region = source.carved;
  source.carved += kRegionSize;
  return region;
}

// Starts a new period of the peak when the current one is over (lock held).
void AgePeak(TRegionSource& source, int64_t now) {
  if (now - source.periodStart < kPeakPeriodMilliseconds) {
    return;
  }
  // After a whole period without region traffic, the regions in use were all it had.
  source.previousPeak =
      now - source.periodStart < 2 * kPeakPeriodMilliseconds ? source.peak : source.inUse;
  source.peak = source.inUse;
  source.periodStart = now;
}

// Takes the spare regions beyond what the recent peak asks for off the spare list (lock held);
// returns them linked, for the caller to give back after the lock.
void* TakeSurplus(TRegionSource& source) {
  const int32_t wanted = std::max({kMinSpareRegions, source.inUse / 2,
                                   std::max(source.peak, source.previousPeak) - source.inUse});
  void* surplus = nullptr;
  while (source.spareCount > wanted) {
    void* const region = source.spare;
    source.spare = LinkOf(region);
    --source.spareCount;
    LinkOf(region) = surplus;
    surplus = region;
  }
  return surplus;
}

// Gives the pages of the linked regions back, all but the first of each, and lists them as cold.
void GiveBack(void* surplus) {
  if (surplus == nullptr) {
    return;
  }
  const size_t page = PageSizeOfSystem();
  void* last = surplus;
  int64_t count = 0;
  // The granules of the first page, which is kept.
  const auto kept =
      static_cast<uint16_t>((uint32_t{1} << std::min<size_t>(page >> kGranuleShift, 16)) - 1);
  for (void* region = surplus; region != nullptr; region = LinkOf(region)) {
    static_cast<void>(
        platform::DecommitPages(static_cast<uint8_t*>(region) + page, kRegionSize - page));
    RegionAt(reinterpret_cast<uintptr_t>(region))->writtenGranules = kept;
    last = region;
    ++count;
  }
  // Listed only now: once listed, another thread may take a region at once.
  TRegionSource& source = gRegionSource;
  TLockScope scope(source.lock);
  LinkOf(last) = source.cold;
  source.cold = surplus;
  source.givenBack += count;
}

// An empty region, unmarked and unpoisoned (null when the system has no memory), and whether it
// was carved just now, so that no page of it was ever touched.
struct TTakenRegion {
  void* memory = nullptr;
  bool carved = false;
};

TTakenRegion TakeRegion() {
  TRegionSource& source = gRegionSource;
  const int64_t now = platform::MonotonicMilliseconds();
  void* region = nullptr;
  bool carved = false;
  void* surplus = nullptr;
  {
    TLockScope scope(source.lock);
    AgePeak(source, now);
    if (source.spare != nullptr) {
      region = source.spare;
      source.spare = LinkOf(region);
      --source.spareCount;
      // A set of blocks built anew takes spare regions one after another: the next one's header
      // comes into the cache while the caller fills this one.
      if (source.spare != nullptr) {
        __builtin_prefetch(&LinkOf(source.spare), 1);
      }
    } else if (source.cold != nullptr) {
      region = source.cold;
      source.cold = LinkOf(region);
    } else {
      region = reinterpret_cast<void*>(CarveRegion());
      carved = true;
    }
    if (region != nullptr) {
      source.peak = std::max(source.peak, ++source.inUse);
    }
    surplus = TakeSurplus(source);
  }
  GiveBack(surplus);
  return {region, carved};
}

// Keeps an empty (unmarked, unpoisoned) region as a spare, and gives back the spares that the
// recent peak no longer asks for.
void ReleaseRegion(void* memory) {
  TRegionSource& source = gRegionSource;
  const int64_t now = platform::MonotonicMilliseconds();
  void* surplus = nullptr;
  {
    TLockScope scope(source.lock);
    AgePeak(source, now);
    --source.inUse;
    LinkOf(memory) = source.spare;
    source.spare = memory;
    ++source.spareCount;
    surplus = TakeSurplus(source);
  }
  GiveBack(surplus);
}

// The granules of a region whose pages have all been written.
constexpr uint16_t kAllGranules = 0xFFFF;

// The granules of a region just taken whose pages are in memory. A region carved just now has
// none, known without a read, which would map the system's zero page only for the header's write
// to fault again. With `allPages` the region gets all its pages now, in one call that costs less
// than a page fault per page.
uint16_t WrittenGranules(const TTakenRegion& taken, bool allPages) {
  const uint16_t written =
      taken.carved ? 0 : RegionAt(reinterpret_cast<uintptr_t>(taken.memory))->writtenGranules;
  if (allPages && written != kAllGranules &&
      platform::PopulatePages(taken.memory, kRegionSize) == 0) {
    return kAllGranules;
  }
  return written;
}

// A region for chunks of the size, linked to nothing. `allPages` brings all its pages in at once
// (see TakeChunkSlot).
TRegion* NewRegion(TThreadHeap& heap, int32_t sizeClass, bool allPages) {
  const TTakenRegion taken = TakeRegion();
  void* const memory = taken.memory;
  if (memory == nullptr) {
    return nullptr;
  }
  const uint16_t written = WrittenGranules(taken, allPages);
  auto* const region = new (RegionAt(reinterpret_cast<uintptr_t>(memory))) TRegion{};
  region->writtenGranules = written;
  region->sizeClass = sizeClass;
  region->owner = &heap;
  const int32_t slots = kGeometry[sizeClass].slots;
  for (int32_t slot = 0; slot < slots; ++slot) {
    region->nextFreeSlot[slot] = static_cast<uint8_t>(slot + 1 < slots ? slot + 1 : kNoSlot);
  }
  region->freeSlot = 0;
  if (!MarkRegion(reinterpret_cast<uintptr_t>(memory))) {
    ReleaseRegion(memory);
    return nullptr;
  }
  gSizeUsed[sizeClass].store(true, std::memory_order_relaxed);
  return region;
}

void DropRegion(TRegion*& withFreeSlots, TRegion* region) {
  TRegion*& hint = region->owner->atHand[region->sizeClass].region;
  if (hint == region) {
    hint = &gNoRegion;
  }
  UnlinkRegion(withFreeSlots, region);
  const uintptr_t base = BaseOf(region);
  UnmarkRegion(base);
  Unpoison(reinterpret_cast<void*>(base), kRegionSize);
  ReleaseRegion(reinterpret_cast<void*>(base));
}

// Writes a byte into each granule of the blocks that nobody wrote since the region's pages came
// from the system, so that the thread that makes the chunk takes their page faults. Blocks are
// handed out without a write; the first write into a page could otherwise be that of a block
// freed by another thread, which would pay for the allocating thread's pages and fall behind it.
void WriteNewGranules(TRegion* region, uint8_t* blocks, int32_t sizeClass) {
  const uintptr_t base = BaseOf(region);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(blocks) - base;
  const uintptr_t end = begin + static_cast<uintptr_t>(kGeometry[sizeClass].payload);
  const uint32_t span = ((uint32_t{2} << ((end - 1) >> kGranuleShift)) - 1) &
                        ~((uint32_t{1} << (begin >> kGranuleShift)) - 1);
  uint32_t unwritten = span & ~uint32_t{region->writtenGranules};
  if (unwritten == 0) [[likely]] {
    return;
  }
  region->writtenGranules = static_cast<uint16_t>(region->writtenGranules | span);
  for (; unwritten != 0; unwritten &= unwritten - 1) {
    const uintptr_t granule = uintptr_t{static_cast<uint32_t>(std::countr_zero(unwritten))};
    *reinterpret_cast<volatile uint8_t*>(base + std::max(begin, granule << kGranuleShift)) = 0;
  }
}

// Takes a chunk slot of the size from the heap's regions; null when memory is exhausted.
void* TakeChunkSlot(TThreadHeap& heap, int32_t sizeClass) {
  TRegion*& withFreeSlots = heap.withFreeSlots[sizeClass];
  TRegion* region = withFreeSlots;
  if (region == nullptr) {
    // Every region of the size is full. A size that has filled one builds a large set of blocks,
    // which will fill the next one too: that region gets all its pages at once. A size's first
    // region takes its pages chunk by chunk, so that a size used for a few blocks holds the pages
    // of those alone.
    region = NewRegion(heap, sizeClass, heap.pools[sizeClass].count > 0);
    if (region == nullptr) {
      return nullptr;
    }
    LinkRegion(withFreeSlots, region);
  }
  const uint8_t slot = region->freeSlot;
  region->freeSlot = region->nextFreeSlot[slot];
  region->inUse.store(region->inUse.load(std::memory_order_relaxed) | uint64_t{1} << slot,
                      std::memory_order_relaxed);
  if (++region->usedSlots == kGeometry[sizeClass].slots) {
    UnlinkRegion(withFreeSlots, region);
  }
  uint8_t* const blocks = SlotAddress(region, slot, sizeClass);
  Unpoison(blocks, kGeometry[sizeClass].slotBytes);
  WriteNewGranules(region, blocks, sizeClass);
  return ChunkAt(region, slot);
}

// Gives a chunk's slot back to its region. A region left empty is given back too, unless it is
// its heap's only region of the size with a free slot.
void ReturnChunkSlot(TChunk* chunk, int32_t sizeClass) {
  TRegion* const region = RegionAt(BaseOf(chunk));
  const uint8_t slot = SlotOf(region, chunk);
  TRegion*& withFreeSlots = region->owner->withFreeSlots[sizeClass];
  region->inUse.store(region->inUse.load(std::memory_order_relaxed) & ~(uint64_t{1} << slot),
                      std::memory_order_relaxed);
  region->nextFreeSlot[slot] = region->freeSlot;
  region->freeSlot = slot;
  if (region->usedSlots-- == kGeometry[sizeClass].slots) {
    LinkRegion(withFreeSlots, region);
  }
  if (region->usedSlots != 0) {
    return;
  }
  if (withFreeSlots != region || region->next != nullptr) {
    DropRegion(withFreeSlots, region);
    return;
  }
  MarkUntidy(*region->owner, sizeClass);
}

// Gives back the heap's empty regions of the size (the heap's thread ends).
void DropEmptyRegions(TThreadHeap& heap, int32_t sizeClass) {
  TRegion* region = heap.withFreeSlots[sizeClass];
  while (region != nullptr) {
    TRegion* const next = region->next;
    if (region->usedSlots == 0) {
      DropRegion(heap.withFreeSlots[sizeClass], region);
    }
    region = next;
  }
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
TBlockPlace PlaceInRegion(TRegion* region, uintptr_t address, int32_t sizeClass) {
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
TBlockPlace LocateBlock(uintptr_t address, int32_t sizeClass) {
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

// --- Stops -------------------------------------------------------------------------------------

[[noreturn]] void StopMemoryCorrupt(const char* text) {
  static constexpr char kPrefix[] = "Memory corrupt: ";
  char16_t message[kMessageLimit];
  size_t length = 0;
  for (const char* source : {kPrefix, text}) {
    for (; *source != 0 && length < kMessageLimit; ++source) {
      message[length++] = static_cast<unsigned char>(*source);
    }
  }
  FatalOutOfMemory({message, static_cast<uint32_t>(length)});
}

[[noreturn]] void Stop(TPoolError error) {
  switch (error) {
  case TPoolError::kHeadChunkFull:
    StopMemoryCorrupt("Heap corrupt on allocation (1)");
  case TPoolError::kChunkNotInTable:
    StopMemoryCorrupt("Heap corrupt on allocation (2)");
  case TPoolError::kSizeMismatch:
    StopMemoryCorrupt("Size mismatch upon deallocation");
  case TPoolError::kInvalidDeallocation:
    StopMemoryCorrupt("Invalid deallocation");
  case TPoolError::kMisalignedDeallocation:
    StopMemoryCorrupt("Misaligned deallocation");
  case TPoolError::kOutOfMemory:
  case TPoolError::kNone:
    break;
  }
  AbortOutOfMemory();
}

// --- The sub-pool (touched only by the holder of its heap) --------------------------------------

bool InitSubPool(TThreadHeap& heap, int32_t sizeClass) {
  TSubPool& pool = heap.pools[sizeClass];
  pool.table = static_cast<TChunk**>(std::malloc(kFirstTableCapacity * sizeof(TChunk*)));
  if (pool.table == nullptr) {
    return false;
  }
  pool.capacity = kFirstTableCapacity;
  pool.blocksPerChunk = kGeometry[sizeClass].blocks;
  pool.sizeClass = sizeClass;
  return true;
}

// Makes a chunk the head of the ring (null: none).
void SetRingHead(TSubPool& pool, TChunk* chunk) {
  pool.ring = chunk;
  pool.ringBlocks = chunk != nullptr ? BlockArea(chunk, pool.sizeClass) : nullptr;
}

void RingInsert(TSubPool& pool, TChunk* chunk) {
  TChunk* const head = pool.ring;
  if (head == nullptr) {
    chunk->next = chunk;
    chunk->prev = chunk;
    SetRingHead(pool, chunk);
    return;
  }
  chunk->prev = head;
  chunk->next = head->next;
  head->next->prev = chunk;
  head->next = chunk;
}

void RingRemove(TSubPool& pool, TChunk* chunk) {
  if (chunk->next == chunk) {
    SetRingHead(pool, nullptr);
  } else {
    chunk->prev->next = chunk->next;
    chunk->next->prev = chunk->prev;
    if (pool.ring == chunk) {
      SetRingHead(pool, chunk->prev);
    }
  }
  chunk->next = nullptr;
  chunk->prev = nullptr;
}

// Marks every block of an empty chunk untouched: the map is emptied and no block is
// written, so that a new chunk touches only its header. (Under the address sanitizer every block
// is poisoned until it is handed out.)
void MakeAllUntouched(TChunk* chunk, int32_t sizeClass) {
  const int32_t blocks = kGeometry[sizeClass].blocks;
  chunk->untouched = 0;
  chunk->freeWords = 0;
  std::fill(std::begin(chunk->freeBits), std::end(chunk->freeBits), 0);
  for (int32_t i = 0; i < blocks; ++i) {
    PoisonBlock(BlockArea(chunk, sizeClass) + i * kGeometry[sizeClass].stride, sizeClass);
  }
}

TChunk* NewChunk(TThreadHeap& heap, TSubPool& pool, int32_t sizeClass) {
  if (pool.count == pool.capacity) {
    const int32_t capacity = pool.capacity * 2;
    void* const table = std::realloc(pool.table, capacity * sizeof(TChunk*));
    if (table == nullptr) {
      return nullptr;
    }
    pool.table = static_cast<TChunk**>(table);
    pool.capacity = capacity;
  }
  void* const slot = TakeChunkSlot(heap, sizeClass);
  if (slot == nullptr) {
    return nullptr;
  }
  auto* const chunk = new (slot) TChunk{};
  // The line may hold anything of a region of another size before; no other thread reads it
  // before a block of the chunk is handed out.
  new (&RemoteFreesOf(chunk, sizeClass)) TRemoteFrees{};
  chunk->freeCount = static_cast<uint8_t>(pool.blocksPerChunk);
  MakeAllUntouched(chunk, sizeClass);
  chunk->index = pool.count;
  pool.table[pool.count++] = chunk;
  if (pool.count == kRetiredEmptyChunks + 1) {
    heap.severalChunks[sizeClass / 64] |= uint64_t{1} << (sizeClass % 64);
  }
  RingInsert(pool, chunk);
  return chunk;
}

// Drops an empty chunk: its table entry takes the table's last chunk, and its slot goes back to
// its region.
void ReleaseChunk(TSubPool& pool, TChunk* chunk, int32_t sizeClass) {
  RingRemove(pool, chunk);
  if (pool.count == kRetiredEmptyChunks + 1) {
    RegionAt(BaseOf(chunk))->owner->severalChunks[sizeClass / 64] &=
        ~(uint64_t{1} << (sizeClass % 64));
  }
  TChunk* const last = pool.table[--pool.count];
  pool.table[chunk->index] = last;
  last->index = chunk->index;
  --pool.emptyChunkCount;
  ReturnChunkSlot(chunk, sizeClass);
  // A large set of blocks freed at once gives back its chunks one after another, each moving the
  // table's last chunk: the header of the next one to move comes into the cache meanwhile.
  if (pool.count > 0) {
    __builtin_prefetch(pool.table[pool.count - 1], 1);
  }
}

// Counts a chunk that has just become completely free; gives back the sixth such chunk.
// A chunk that is kept starts over with all its blocks untouched, so that it hands them out in
// address order without reading its map or its list again.
void ChunkBecameEmpty(TSubPool& pool, TChunk* chunk, int32_t sizeClass) {
  ++pool.emptyChunkCount;
  if (pool.emptyChunkCount > kMaxEmptyChunks) {
    ReleaseChunk(pool, chunk, sizeClass);
    return;
  }
  MakeAllUntouched(chunk, sizeClass);
  if (pool.emptyChunkCount > kRetiredEmptyChunks) {
    MarkUntidy(*RegionAt(BaseOf(chunk))->owner, sizeClass);
  }
}

// Takes the lowest block of the chunk's map of free blocks, which has one.
[[gnu::always_inline]] inline uint32_t TakeLowestFreeBit(TChunk* chunk) {
  const int32_t word = std::countr_zero(static_cast<uint32_t>(chunk->freeWords));
  const uint64_t bits = chunk->freeBits[word];
  const uint64_t left = bits & (bits - 1);
  chunk->freeBits[word] = left;
  if (left == 0) {
    chunk->freeWords = static_cast<uint8_t>(chunk->freeWords & ~(1u << word));
  }
  return static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
}

// Takes a free block of the chunk, which has one and whose first block is at area: the lowest one
// of its map, else the first untouched.
[[gnu::always_inline]] inline void* TakeBlock(TChunk* chunk, uint8_t* area, int32_t sizeClass) {
  const int32_t stride = kGeometry[sizeClass].stride;
  uint8_t* block;
  if (chunk->freeWords != 0) {
    block = area + TakeLowestFreeBit(chunk) * stride;
    UnpoisonBlock(block, sizeClass);
  } else {
    block = area + chunk->untouched++ * stride;
    UnpoisonBlock(block, sizeClass);
  }
  --chunk->freeCount;
  return block;
}

// Puts a chunk with remote frees on its heap's list of such chunks for the size.
void PushPending(TThreadHeap& owner, TChunk* chunk, int32_t sizeClass) {
  std::atomic<TChunk*>& pending = owner.pending[sizeClass];
  TChunk* head = pending.load(std::memory_order_relaxed);
  do {
    chunk->nextPending = head;
  } while (!pending.compare_exchange_weak(head, chunk, std::memory_order_release,
                                          std::memory_order_relaxed));
}

// Moves the blocks of the chunk's map of remote frees into its own map; returns how many.
int32_t TakeRemoteBlocks(TChunk* chunk, TRemoteFrees& remote) {
  int32_t taken = 0;
  for (int32_t word = 0; word < kFreeWords; ++word) {
    if (remote.blocks[word].load(std::memory_order_relaxed) == 0) {
      continue;
    }
    // Acquires what the freeing threads wrote into the blocks before they freed them.
    const uint64_t bits = remote.blocks[word].exchange(0, std::memory_order_acquire);
    chunk->freeBits[word] |= bits;
    chunk->freeWords = static_cast<uint8_t>(chunk->freeWords | (bits != 0 ? 1u << word : 0u));
    taken += std::popcount(bits);
  }
  return taken;
}

// Takes back the blocks that other threads freed into a chunk that was on the heap's list of
// chunks with remote frees. Frees counted but not in the map yet leave a count, and the chunk goes
// back on the list for them.
void MergeRemoteFrees(TThreadHeap& heap, TChunk* chunk, int32_t sizeClass) {
  TSubPool& pool = heap.pools[sizeClass];
  TRemoteFrees& remote = RemoteFreesOf(chunk, sizeClass);
  const int32_t taken = TakeRemoteBlocks(chunk, remote);
  // Every bit taken was counted before it was set, so the count holds them all. Releases the read
  // of the chunk's link to the free that finds the count zero and puts the chunk on the list again.
  const auto left =
      remote.count.fetch_sub(static_cast<uint32_t>(taken), std::memory_order_release) -
      static_cast<uint32_t>(taken);
  if (left != 0) {
    PushPending(heap, chunk, sizeClass);
  }
  const bool wasFull = chunk->freeCount == 0;
  chunk->freeCount = static_cast<uint8_t>(chunk->freeCount + taken);
  if (wasFull && taken != 0) {
    RingInsert(pool, chunk);
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    ChunkBecameEmpty(pool, chunk, sizeClass);
  }
}

// Takes back the blocks that other threads freed into the heap's chunks of the size.
void CollectRemoteFrees(TThreadHeap& heap, int32_t sizeClass) {
  TChunk* chunk = heap.pending[sizeClass].exchange(nullptr, std::memory_order_acquire);
  while (chunk != nullptr) {
    // Read before the count can drop to zero: from then on a new remote free may push the chunk
    // again.
    TChunk* const next = chunk->nextPending;
    MergeRemoteFrees(heap, chunk, sizeClass);
    chunk = next;
  }
}

// Takes one block from the heap's sub-pool; on failure returns null and sets error.
void* PoolAllocate(TThreadHeap& heap, int32_t sizeClass, TPoolError& error) {
  TSubPool& pool = heap.pools[sizeClass];
  if (pool.table == nullptr && !InitSubPool(heap, sizeClass)) {
    error = TPoolError::kOutOfMemory;
    return nullptr;
  }
  if (pool.ring == nullptr) {
    CollectRemoteFrees(heap, sizeClass);
  }
  TChunk* chunk = pool.ring;
  if (chunk == nullptr) {
    chunk = NewChunk(heap, pool, sizeClass);
    if (chunk == nullptr) {
      error = TPoolError::kOutOfMemory;
      return nullptr;
    }
    return TakeBlock(chunk, pool.ringBlocks, sizeClass);
  }
  if (chunk->freeCount == 0) {
    error = TPoolError::kHeadChunkFull;
    return nullptr;
  }
  if (chunk->index < 0 || chunk->index >= pool.count || pool.table[chunk->index] != chunk) {
    error = TPoolError::kChunkNotInTable;
    return nullptr;
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    --pool.emptyChunkCount;
  }
  uint8_t* const area = pool.ringBlocks;
  if (chunk->freeCount == 1) {
    RingRemove(pool, chunk);
  }
  return TakeBlock(chunk, area, sizeClass);
}

// Gives a block back to a chunk of the calling thread's heap: its bit in the chunk's map, so that
// the block itself is not written.
[[gnu::noinline]] void LocalFree(TSubPool& pool, TChunk* chunk, uint8_t* block, uint8_t index,
                                 int32_t sizeClass) {
  PoisonBlock(block, sizeClass);
  chunk->freeBits[index / 64] |= uint64_t{1} << (index % 64);
  chunk->freeWords = static_cast<uint8_t>(chunk->freeWords | 1u << (index / 64));
  ++chunk->freeCount;
  if (chunk->freeCount == pool.blocksPerChunk) {
    ChunkBecameEmpty(pool, chunk, sizeClass);
    return;
  }
  if (chunk->freeCount == 1) {
    RingInsert(pool, chunk);
  }
}

// Puts the blocks kept at hand back into their chunks, the oldest first.
void FlushCache(TThreadHeap& heap, int32_t sizeClass) {
  TAtHand& atHand = heap.atHand[sizeClass];
  for (int32_t i = 0; i < atHand.cacheCount; ++i) {
    auto* const block = static_cast<uint8_t*>(atHand.cache[i]);
    const TBlockPlace place = LocateBlock(reinterpret_cast<uintptr_t>(block), sizeClass);
    LocalFree(heap.pools[sizeClass], place.chunk, block, static_cast<uint8_t>(place.index),
              sizeClass);
  }
  atHand.cacheCount = 0;
}

// Frees a checked block of the calling thread's heap: at hand while there is room, else into its
// chunk.
void OwnFree(TThreadHeap& heap, TChunk* chunk, uint8_t* block, uint32_t index, int32_t sizeClass) {
  TAtHand& atHand = heap.atHand[sizeClass];
  if (atHand.cacheCount < kCacheCapacity) [[likely]] {
    PoisonBlock(block, sizeClass);
    atHand.cache[atHand.cacheCount++] = block;
    return;
  }
  LocalFree(heap.pools[sizeClass], chunk, block, static_cast<uint8_t>(index), sizeClass);
}

// Gives a block back to a chunk of another heap: its bit in the chunk's map of remote frees,
// without a write into the block, and the chunk onto its heap's list of chunks with remote frees
// when their count was zero. The free is counted before its bit is set, so that the owner, which
// takes the bits of a chunk only once it is on that list, never sees the chunk without the free
// counted. Once the bit is set, the owner may take the block back and release the chunk: a free
// that found the count above zero touches nothing after that, and one that found it zero is the
// one that puts the chunk on the list, before which the owner does not see the bit.
void RemoteFree(TThreadHeap& owner, TChunk* chunk, uint8_t* block, uint8_t index,
                int32_t sizeClass) {
  PoisonBlock(block, sizeClass);
  TRemoteFrees& remote = RemoteFreesOf(chunk, sizeClass);
  // Acquires the owner's last read of the chunk's link, which a push below writes.
  const uint32_t before = remote.count.fetch_add(1, std::memory_order_acquire);
  // Releases what the caller wrote into the block to the owner that takes the bit.
  remote.blocks[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
  if (before != 0) {
    return;
  }
  PushPending(owner, chunk, sizeClass);
}

// --- Heaps of threads ---------------------------------------------------------------------------

// The heap of a thread that has none yet, or no more: it has no blocks at hand, no chunks and no
// region, so that the fast paths take the slow ones for it without a test of their own. Never
// written.
constinit TThreadHeap gNoHeap{};
constinit thread_local TThreadHeap* tHeap = &gNoHeap;
constinit thread_local bool tRetired = false;

constinit TSleepLock gHeapsLock;
constinit TThreadHeap* gRetiredHeaps = nullptr;
// Serves the threads whose heap is already retired (their late thread-local destructors).
constinit TSleepLock gSharedHeapLock;
constinit TThreadHeap gSharedHeap{};

// Whether the heap's sub-pool of the class, marked untidy or with several chunks, needs tidying
// when its thread ends: marked untidy, or with remote frees. Remote frees can leave more empty
// chunks than a retired heap keeps only in a class with more chunks than that. In the others they
// wait for the adopting thread, which takes them back when it runs out of blocks of the class; so
// the lists that the freeing threads write are not taken from them at every thread's end.
bool NeedsTidying(const TThreadHeap& heap, int32_t sizeClass) {
  return (heap.untidyClasses[sizeClass / 64] >> (sizeClass % 64) & 1) != 0 ||
         heap.pending[sizeClass].load(std::memory_order_relaxed) != nullptr;
}

// Takes back the remote frees of the heap's sub-pool of the class, gives back its empty chunks but
// one and its empty regions.
void TidyClass(TThreadHeap& heap, int32_t sizeClass) {
  heap.untidyClasses[sizeClass / 64] &= ~(uint64_t{1} << (sizeClass % 64));
  TSubPool& pool = heap.pools[sizeClass];
  CollectRemoteFrees(heap, sizeClass);
  for (int32_t i = pool.count - 1; i >= 0 && pool.emptyChunkCount > kRetiredEmptyChunks; --i) {
    TChunk* const chunk = pool.table[i];
    if (chunk->freeCount == pool.blocksPerChunk) {
      ReleaseChunk(pool, chunk, sizeClass);
    }
  }
  DropEmptyRegions(heap, sizeClass);
}

// Takes back the heap's remote frees and gives back its empty chunks but one per class, which
// serves the next thread that adopts the heap without a new chunk, and its empty regions (the
// ending thread). Only the classes marked untidy or with several chunks are read, so that a thread
// that used many sizes briefly ends without reading each of their sub-pools again.
// The blocks at hand stay there: they serve the adopting thread's first allocations.
void TidyHeap(TThreadHeap& heap) {
  for (int32_t word = 0; word < kClassWords; ++word) {
    for (uint64_t classes = heap.untidyClasses[word] | heap.severalChunks[word]; classes != 0;
         classes &= classes - 1) {
      const int32_t sizeClass = word * 64 + std::countr_zero(classes);
      if (NeedsTidying(heap, sizeClass)) {
        TidyClass(heap, sizeClass);
      }
    }
  }
}

// Hands an ending thread's heap on to the next thread that needs one. Runs after the thread's
// thread-local destructors, so that their frees still go to the heap without a lock.
void RetireHeap(void* value) {
  auto* const heap = static_cast<TThreadHeap*>(value);
  tHeap = &gNoHeap;
  tRetired = true;
  TidyHeap(*heap);
  TLockScope scope(gHeapsLock);
  heap->nextRetired = gRetiredHeaps;
  gRetiredHeaps = heap;
}

// The thread-exit value that retires a thread's heap. Made on first use and never destroyed, as
// threads may end while the static objects of the process are destroyed.
platform::ThreadExitValue& HeapRetirement() {
  alignas(
      platform::ThreadExitValue) static unsigned char storage[sizeof(platform::ThreadExitValue)];
  static platform::ThreadExitValue* const value =
      new (storage) platform::ThreadExitValue(&RetireHeap);
  return *value;
}

// Gives the calling thread a heap: that of an ended thread, else a new one. Null once the
// thread's heap is retired.
[[gnu::noinline]] TThreadHeap* AttachHeap() {
  if (tRetired) {
    return nullptr;
  }
  TThreadHeap* heap;
  {
    TLockScope scope(gHeapsLock);
    heap = gRetiredHeaps;
    if (heap != nullptr) {
      gRetiredHeaps = heap->nextRetired;
    }
  }
  if (heap == nullptr) {
    void* const memory = std::aligned_alloc(alignof(TThreadHeap), sizeof(TThreadHeap));
    if (memory == nullptr) {
      Stop(TPoolError::kOutOfMemory);
    }
    heap = new (memory) TThreadHeap{};
  }
  tHeap = heap;
  HeapRetirement().Set(heap);
  return heap;
}

[[gnu::noinline]] void* AllocateSlow(int32_t sizeClass) {
  TThreadHeap* const heap = tHeap != &gNoHeap ? tHeap : AttachHeap();
  TPoolError error = TPoolError::kNone;
  void* block;
  if (heap != nullptr) {
    block = PoolAllocate(*heap, sizeClass, error);
  } else {
    TLockScope scope(gSharedHeapLock);
    block = PoolAllocate(gSharedHeap, sizeClass, error);
  }
  if (block == nullptr) {
    Stop(error);
  }
  return block;
}

// Stops on a free of a block that is not one of the size: a size that never allocated is a size
// mismatch.
[[noreturn, gnu::noinline, gnu::cold]] void StopFree(int32_t sizeClass, TPoolError error) {
  Stop(gSizeUsed[sizeClass].load(std::memory_order_relaxed) ? error : TPoolError::kSizeMismatch);
}

// Frees a block that is not of the region the calling thread's sub-pool freed into last; null is
// ignored.
[[gnu::noinline]] void FreeSlow(uint8_t* block, int32_t sizeClass) {
  if (block == nullptr) {
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(block);
  const TBlockPlace place = LocateBlock(address, sizeClass);
  if (place.chunk == nullptr) {
    StopFree(sizeClass, place.error);
  }
  TThreadHeap* const owner = place.region->owner;
  if (owner != tHeap) {
    RemoteFree(*owner, place.chunk, block, static_cast<uint8_t>(place.index), sizeClass);
    return;
  }
  owner->atHand[sizeClass].region = place.region;
  OwnFree(*owner, place.chunk, block, place.index, sizeClass);
}

// Whether a size is one of 1 to limit - 1 bytes: 0 wraps round to the largest size. One compare
// sends both 0 and the sizes of the general allocator off the fast paths.
template <size_t limit> bool IsPoolSize(size_t size) {
  return size - 1 < limit - 1;
}

[[gnu::noinline]] void* AllocateZeroOrLarge(size_t size) {
  return size == 0 ? SmallBlockAllocate(1) : AllocateMemory(size);
}

[[gnu::noinline]] void FreeZeroOrLarge(void* block, size_t size) {
  if (size == 0) {
    SmallBlockFree(block, 1);
    return;
  }
  FreeMemory(block);
}

// Allocates a block of the size class from the calling thread's heap.
[[gnu::always_inline]] inline void* AllocateOfClass(int32_t sizeClass) {
  TThreadHeap* const heap = tHeap;
  TAtHand& atHand = heap->atHand[sizeClass];
  if (atHand.cacheCount > 0) {
    void* const block = atHand.cache[--atHand.cacheCount];
    UnpoisonBlock(block, sizeClass);
    return block;
  }
  TSubPool& pool = heap->pools[sizeClass];
  TChunk* const chunk = pool.ring;
  // The usual case: a head chunk that keeps a free block and sits at its index in the table. A
  // thread without a heap has no ring.
  if (chunk == nullptr || chunk->freeCount <= 1 ||
      static_cast<uint32_t>(chunk->index) >= static_cast<uint32_t>(pool.count) ||
      pool.table[chunk->index] != chunk) {
    return AllocateSlow(sizeClass);
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    --pool.emptyChunkCount;
  }
  return TakeBlock(chunk, pool.ringBlocks, sizeClass);
}

// Frees a block of the size class.
[[gnu::always_inline]] inline void FreeOfClass(void* block, int32_t sizeClass) {
  auto* const bytes = static_cast<uint8_t*>(block);
  const auto address = reinterpret_cast<uintptr_t>(block);
  // The usual case: a block of the region of the calling thread's heap freed into last, checked
  // as PlaceInRegion does; the slow path tells what failed. Within the region, an address below
  // the first slot wraps round to a slot past the last one, whose bit is clear. Null, and every
  // block of a thread without a heap, lie outside that region.
  TThreadHeap* const heap = tHeap;
  TAtHand& atHand = heap->atHand[sizeClass];
  TRegion* const region = atHand.region;
  if ((address ^ reinterpret_cast<uintptr_t>(region)) >= kRegionSize) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  const TGeometry& geometry = kGeometry[sizeClass];
  const auto inSlots = static_cast<uint32_t>(
      (address - reinterpret_cast<uintptr_t>(region) - geometry.firstSlot) & (kRegionSize - 1));
  const auto slot = static_cast<uint32_t>((inSlots * geometry.slotReciprocal) >> 32);
  if ((region->inUse.load(std::memory_order_relaxed) >> slot & 1) == 0) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  const uint32_t offset = inSlots - slot * static_cast<uint32_t>(geometry.slotBytes);
  // Past the blocks or between blocks: no block.
  const uint32_t index = BlockOf(geometry, offset);
  if (index >= static_cast<uint32_t>(geometry.blocks)) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  if (atHand.cacheCount < kCacheCapacity) [[likely]] {
    PoisonBlock(bytes, sizeClass);
    atHand.cache[atHand.cacheCount++] = bytes;
    return;
  }
  LocalFree(heap->pools[sizeClass], ChunkAt(region, slot), bytes, static_cast<uint8_t>(index),
            sizeClass);
}

} // namespace

int32_t GetSmallBlockLimit() {
  return kSmallBlockLimit;
}

void* SmallBlockAllocate(size_t size) {
  if (!IsPoolSize<kSmallBlockLimit>(size)) [[unlikely]] {
    return AllocateZeroOrLarge(size);
  }
  return AllocateOfClass(static_cast<int32_t>(size));
}

void SmallBlockFree(void* block, size_t size) {
  if (!IsPoolSize<kSmallBlockLimit>(size)) [[unlikely]] {
    FreeZeroOrLarge(block, size);
    return;
  }
  FreeOfClass(block, static_cast<int32_t>(size));
}

void* SmallObjectAllocate(size_t size) {
  if (!IsPoolSize<kLargestSmallObject + 1>(size)) [[unlikely]] {
    return AllocateZeroOrLarge(size);
  }
  return AllocateOfClass(ClassOfSize(size));
}

void SmallObjectFree(void* block, size_t size) {
  if (!IsPoolSize<kLargestSmallObject + 1>(size)) [[unlikely]] {
    FreeZeroOrLarge(block, size);
    return;
  }
  FreeOfClass(block, ClassOfSize(size));
}

namespace {
// The array header holds the total size; 8 bytes keep the elements 8-byte aligned.
constexpr size_t kArrayHeaderSize = 8;
} // namespace

void* ClassAllocateArray(size_t size) {
  if (size > SIZE_MAX - kArrayHeaderSize) {
    AbortOutOfMemory();
  }
  const size_t total = size + kArrayHeaderSize;
  auto* const block = static_cast<uint8_t*>(ClassAllocate(total));
  const uint64_t stored = total;
  std::memcpy(block, &stored, sizeof(stored));
  return block + kArrayHeaderSize;
}

void ClassFreeArray(void* block) {
  if (block == nullptr) {
    return;
  }
  uint8_t* const start = static_cast<uint8_t*>(block) - kArrayHeaderSize;
  uint64_t total;
  std::memcpy(&total, start, sizeof(total));
  ClassFree(start, static_cast<size_t>(total));
}

namespace {

// Whether the chunk's map of free blocks and its untouched blocks make exactly its free count of
// distinct blocks of the chunk.
bool FreeMapMatchesCount(TChunk* chunk, int32_t sizeClass) {
  const int32_t blocks = kGeometry[sizeClass].blocks;
  if (chunk->untouched > blocks) {
    return false;
  }
  int32_t count = blocks - chunk->untouched;
  for (int32_t word = 0; word < kFreeWords; ++word) {
    const uint64_t bits = chunk->freeBits[word];
    if ((bits != 0) != ((chunk->freeWords >> word & 1) != 0)) {
      return false;
    }
    // Every bit of the map names a block handed out before, below the untouched ones.
    const int32_t below = std::clamp(chunk->untouched - word * 64, 0, 64);
    if (below < 64 && (bits >> below) != 0) {
      return false;
    }
    count += std::popcount(bits);
  }
  return count == chunk->freeCount;
}

TSmallBlockPoolState DescribeSubPool(TThreadHeap& heap, int32_t sizeClass) {
  TSmallBlockPoolState state;
  TSubPool& pool = heap.pools[sizeClass];
  if (pool.table == nullptr) {
    state.blocksPerChunk = kGeometry[sizeClass].blocks;
    return state;
  }
  FlushCache(heap, sizeClass);
  CollectRemoteFrees(heap, sizeClass);
  state.blocksPerChunk = pool.blocksPerChunk;
  state.chunkCount = pool.count;
  state.emptyChunkCount = pool.emptyChunkCount;
  for (int32_t i = 0; i < pool.count; ++i) {
    state.freeBlockCount += pool.table[i]->freeCount;
    state.freeMapsMatchCounts =
        state.freeMapsMatchCounts && FreeMapMatchesCount(pool.table[i], sizeClass);
  }
  if (TChunk* const head = pool.ring) {
    TChunk* chunk = head;
    do {
      state.availableRing.push_back(chunk);
      chunk = chunk->next;
    } while (chunk != head);
  }
  return state;
}

} // namespace

TSmallBlockPoolRegions GetSmallBlockPoolRegions() {
  TRegionSource& source = gRegionSource;
  TLockScope scope(source.lock);
  return {source.inUse, source.spareCount, source.givenBack};
}

const void* FindSmallBlockChunk(const void* block, size_t size) {
  if (size > size_t{kLargestSmallObject}) {
    return nullptr;
  }
  const int32_t sizeClass = ClassOfSize(size == 0 ? 1 : size);
  return LocateBlock(reinterpret_cast<uintptr_t>(block), sizeClass).chunk;
}

TSmallBlockPoolState GetSmallBlockPoolState(size_t size) {
  const int32_t sizeClass = ClassOfSize(size == 0 ? 1 : size);
  TThreadHeap* const heap = tHeap != &gNoHeap ? tHeap : AttachHeap();
  if (heap != nullptr) {
    return DescribeSubPool(*heap, sizeClass);
  }
  TLockScope scope(gSharedHeapLock);
  return DescribeSubPool(gSharedHeap, sizeClass);
}

} // namespace kestrix
