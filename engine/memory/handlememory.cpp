// Handle heaps: a two-level segregated-fit allocator laid out at the start of each 16 MiB
// any-address segment, and the deferred-free lists.
//
// Invariants of a heap: blocks tile the segment from offset 0xF58 to the end block at 0xFFFFF0;
// every block header lies at 0xF58 + a multiple of 32; no two free blocks are neighbours; a free
// block is in exactly the list of its size class, and a list's bit is set exactly when the list
// is not empty; bit 1 of a header is set exactly when the block before it is in use, and the
// previous-offset word of a block that follows a free block points at that block.
//
// The other process maps the segment too and can write any word of it. So this process keeps its
// own record of the heap's layout (the size of every block it laid out, at the block's header
// place, and whether the block is in use), and takes every size from that record: a size word of
// the heap that disagrees with it is damage. Every list head, link and previous offset is checked
// before it is followed or used: a link names a block header of this heap that the record holds
// as a free block of its list's class, whose own words agree, with neighbours that link back to
// it; a previous offset names the free block that ends where the block starts. A heap found
// damaged is taken out of service (logged once on "Internal Error"): it is never allocated from
// again, its blocks in use stay readable, and frees into it only count, so the segment goes with
// its last block. The heap's count of blocks in use and its hint pointer are written for the
// layout's sake and never read back.
#include "engine/memory/handlememory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/memorymoves.h"
#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/threadcache.h"
#include "platform/threadexit.h"

namespace kestrix {
namespace {

constexpr uint32_t KUsed = 1;
constexpr uint32_t KPreviousUsed = 2;
constexpr int32_t KLevels = 15;
constexpr int32_t KLists = 32;
constexpr uint32_t KFirstHeader = OHandleMemory::KFirstPayload - 8;
constexpr uint32_t KEndHeader = OHandleMemory::KHeapSize - 16;
// The header places of the heap: every 32 bytes from the first header, up to the last place where
// a block of 32 bytes or more still ends by the end block (the last block, the remainder, may be
// up to 56 bytes long). No block starts after the last place.
constexpr uint32_t KBlockCount = (KEndHeader - KFirstHeader) / 32;
static_assert(KEndHeader - (KFirstHeader + 32 * (KBlockCount - 1)) >= 32 &&
                  KEndHeader - (KFirstHeader + 32 * KBlockCount) < 32,
              "a block of the smallest size fits at the last header place and at none after it");
// No header place: the index PlaceOf gives to any offset that is not one.
constexpr uint32_t KNoPlace = ~0u;
// The layout record holds one word past the last place, never a place's own: it reads as a block
// in use of a size no block has, so that an index that ran past the last place (a bound off by
// one) would hand its caller that block in every build, not only where a sanitizer sees the read.
constexpr uint32_t KPastLastPlace = 0xFFFFFFF0 | KUsed;

// The index in the layout record of the header place at `offset` in the heap; KNoPlace for any
// other offset (below the first place, past the last, between places). Every offset that comes
// from outside (a handle, a link or a previous offset the other process wrote) goes through here
// before it indexes the record.
inline uint32_t PlaceOf(uint64_t offset) {
  const uint64_t fromFirst = offset - KFirstHeader;
  return fromFirst % 32 == 0 && fromFirst / 32 < KBlockCount ? static_cast<uint32_t>(fromFirst / 32)
                                                             : KNoPlace;
}

struct TBlock {
  int32_t previousOffset;
  uint32_t sizeAndFlags;
  TBlock* back;
  TBlock* forward;
};

struct OHandleHeap {
  uint32_t* hint;
  int32_t used;
  uint32_t firstLevel;
  uint32_t secondLevel[KLevels];
  uint32_t padding;
  TBlock* heads[KLevels][KLists];
};
static_assert(sizeof(OHandleHeap) == 0xF50, "the heap header ends where the first block starts");

struct THeapEntry {
  uint32_t hint;
  int32_t slot;
  OHandleHeap* heap;
  // One word per possible block header: the size of the block that starts there as this process
  // laid it out, with KUsed while it is in use (the blocks in the owner thread's cache too); 0
  // where no block starts. Sizes are multiples of 8, so the flag fits below them.
  uint32_t* layout;
  // The blocks in use, counted here: the heap's own count is only written, as the other process
  // can write it too. `cachedCount` of them wait in the cache, free to the callers.
  int32_t used;
  int32_t cachedCount;
  // Set once a word of the heap was found damaged: it is never allocated from again and frees
  // into it only count.
  bool damaged;
};

struct TTables {
  int32_t count = 0;
  int32_t empty = 0;
  int32_t touchCursor = 0;
  THeapEntry entries[OHandleMemory::KMaxHeaps] = {};
  // One more than the entry index of each slot's heap, 0 when none (so that the zeroed tables
  // are the empty ones).
  int16_t slotToEntry[OEngineArea::KSegmentCount] = {};
};

// Zero-initialised before any code runs and never destroyed, so that allocations made during
// static initialisation or destruction find valid tables.
constinit TTables gTables;

TTables& Tables() {
  return gTables;
}

TBlock gSentinel{0, 0, &gSentinel, &gSentinel};

// A word of the heap as it is now; the other process may write it at any time, so each word is
// read once and the value checked is the value used.
template <typename T> inline T Read(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

inline TBlock* At(void* base, int64_t offset) {
  return reinterpret_cast<TBlock*>(reinterpret_cast<uintptr_t>(base) +
                                   static_cast<uintptr_t>(offset));
}

// The offset of an address in the heap; beyond the heap (a huge value) for one below it.
inline uint64_t OffsetOf(const THeapEntry& entry, const void* address) {
  return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(entry.heap);
}

inline int32_t HighestBit(uint32_t n) {
  return 31 - std::countl_zero(n);
}

inline void Mapping(uint32_t n, int32_t& f, int32_t& s) {
  if (n < 1024) {
    f = 0;
    s = static_cast<int32_t>(n / 32);
    return;
  }
  const int32_t m = HighestBit(n);
  f = m - 9;
  s = static_cast<int32_t>(n >> (m - 5)) - 32;
}

// The largest request that a block of class (f, s) always serves.
inline uint32_t ClassBound(int32_t f, int32_t s) {
  if (f == 0)
    return 32u * static_cast<uint32_t>(s) - 4;
  return (1u << (f + 9)) + (static_cast<uint32_t>(s) << (f + 4)) - 4;
}

inline uint32_t BlockIndex(const OHandleHeap* heap, const TBlock* block) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(block) -
                               reinterpret_cast<const char*>(heap) - KFirstHeader) /
         32;
}

// This process's record of the block at a header place of the heap.
inline uint32_t& RecordOf(const THeapEntry& entry, const TBlock* block) {
  return entry.layout[BlockIndex(entry.heap, block)];
}

// The blocks in use by the callers (those in the cache are not).
inline int32_t CallersBlocks(const THeapEntry& entry) {
  return entry.used - entry.cachedCount;
}

// The size of the free block that `block`, an address read from the heap, names: a header place
// of the heap (PlaceOf) where the layout record holds a free block, whose size word agrees
// (flagged free, the same size); 0 for any other address.
inline uint32_t FreeSize(const THeapEntry& entry, const TBlock* block) {
  const uint32_t place = PlaceOf(OffsetOf(entry, block));
  if (place == KNoPlace)
    return 0;
  const uint32_t record = entry.layout[place];
  if ((record & KUsed) != 0)
    return 0;
  const uint32_t word = Read(const_cast<TBlock*>(block)->sizeAndFlags);
  return (word & ~KPreviousUsed) == record ? record : 0;
}

// The size of a block in use from its record, when its size word `word` (read once) agrees:
// flagged in use, the same size; 0 when the word was changed.
inline uint32_t UsedSize(const THeapEntry& entry, const TBlock* block, uint32_t word) {
  const uint32_t record = RecordOf(entry, block);
  return (word & ~KPreviousUsed) == record ? record & ~KUsed : 0;
}

// The same for a block listed in class (f, s): 0 unless its size belongs to that class.
inline uint32_t ListedSize(const THeapEntry& entry, const TBlock* block, int32_t f, int32_t s) {
  const uint32_t size = FreeSize(entry, block);
  int32_t blockF = 0;
  int32_t blockS = 0;
  Mapping(size, blockF, blockS);
  return blockF == f && blockS == s ? size : 0;
}

struct TLinks {
  TBlock* back;
  TBlock* forward;
};

// The links of a block listed in class (f, s), when each is the list's end or a block of that
// list that links back to it (and the list's head is the block when it has none before it); both
// null otherwise. Returned by value, so that the checks inline into the list operations.
inline TLinks ReadLinks(const THeapEntry& entry, TBlock* block, int32_t f, int32_t s) {
  const TLinks links{Read(block->back), Read(block->forward)};
  const bool backHolds = links.back == &gSentinel ? Read(entry.heap->heads[f][s]) == block
                                                  : ListedSize(entry, links.back, f, s) != 0 &&
                                                        Read(links.back->forward) == block;
  const bool forwardHolds =
      links.forward == &gSentinel ||
      (ListedSize(entry, links.forward, f, s) != 0 && Read(links.forward->back) == block);
  return backHolds && forwardHolds ? links : TLinks{nullptr, nullptr};
}

// Lists a free block of `size` bytes at the head of its class; false (nothing written) when the
// list's head is damaged.
bool Insert(THeapEntry& entry, TBlock* block, uint32_t size) {
  OHandleHeap* const heap = entry.heap;
  int32_t f = 0;
  int32_t s = 0;
  Mapping(size, f, s);
  TBlock* const head = Read(heap->heads[f][s]);
  if (head != &gSentinel && (ListedSize(entry, head, f, s) == 0 || Read(head->back) != &gSentinel))
    return false;
  block->back = &gSentinel;
  block->forward = head;
  if (head != &gSentinel)
    head->back = block;
  heap->heads[f][s] = block;
  heap->firstLevel |= 1u << f;
  heap->secondLevel[f] |= 1u << s;
  const uint32_t bound = ClassBound(f, s);
  if (bound > entry.hint)
    entry.hint = bound;
  return true;
}

// Takes a free block of `size` bytes (its size when it was listed) out of its list; false when
// its links are damaged.
bool Unlink(THeapEntry& entry, TBlock* block, uint32_t size) {
  OHandleHeap* const heap = entry.heap;
  int32_t f = 0;
  int32_t s = 0;
  Mapping(size, f, s);
  const TLinks links = ReadLinks(entry, block, f, s);
  if (!links.back)
    return false;
  if (links.forward != &gSentinel)
    links.forward->back = links.back;
  if (links.back != &gSentinel)
    links.back->forward = links.forward;
  else
    heap->heads[f][s] = links.forward;
  if (links.back != &gSentinel || links.forward != &gSentinel)
    return true;
  heap->secondLevel[f] &= ~(1u << s);
  if (heap->secondLevel[f] == 0)
    heap->firstLevel &= ~(1u << f);
  return true;
}

// Lists `block`, a free block of `size` bytes, in place of `listed`, a listed free block of
// `listedSize` bytes that it took over or that grew into it. When the class stays the same the
// block takes the listed one's place, so the bitmaps and the hint are left as they are. False
// when a link or head on the way is damaged.
bool Replace(THeapEntry& entry, TBlock* listed, uint32_t listedSize, TBlock* block, uint32_t size) {
  int32_t f = 0;
  int32_t s = 0;
  int32_t newF = 0;
  int32_t newS = 0;
  Mapping(listedSize, f, s);
  Mapping(size, newF, newS);
  if (f != newF || s != newS)
    return Unlink(entry, listed, listedSize) && Insert(entry, block, size);
  const TLinks links = ReadLinks(entry, listed, f, s);
  if (!links.back)
    return false;
  block->back = links.back;
  block->forward = links.forward;
  if (links.forward != &gSentinel)
    links.forward->back = block;
  if (links.back != &gSentinel)
    links.back->forward = block;
  else
    entry.heap->heads[f][s] = block;
  return true;
}

// Takes the heap out of service: it is never allocated from again and frees into it only count
// (its blocks in use stay readable through their handles; what is freed there is lost).
void TakeOutOfService(THeapEntry& entry) {
  entry.damaged = true;
  entry.hint = 0;
  static TLogOnce damaged;
  damaged.Log("Handle memory: a block header or list word of the heap in slot %d is damaged; the "
              "heap is no longer used",
              entry.slot);
}

// The hint after a failed allocation: the bound of the largest non-empty class.
void RecomputeHint(THeapEntry& entry) {
  const uint32_t levels = Read(entry.heap->firstLevel) & ((1u << KLevels) - 1);
  const uint32_t lists = levels ? Read(entry.heap->secondLevel[HighestBit(levels)]) : 0;
  entry.hint = lists ? ClassBound(HighestBit(levels), HighestBit(lists)) : 0;
}

inline uint32_t RequestSize(uint32_t bytes) {
  uint32_t a = (bytes + 4 + 31) & ~31u;
  if (a >= 1024) {
    const uint32_t granule = 1u << (HighestBit(a) - 5);
    a = (a + granule - 1) & ~(granule - 1);
  }
  return a;
}

// The head of the first non-empty list whose blocks all serve `a` bytes, with its class; null
// when there is none.
TBlock* FirstFit(const THeapEntry& entry, uint32_t a, int32_t& f, int32_t& s) {
  OHandleHeap* const heap = entry.heap;
  Mapping(a, f, s);
  uint32_t lists = f < KLevels ? Read(heap->secondLevel[f]) & (~0u << s) : 0;
  if (lists == 0) {
    const uint32_t levels =
        f + 1 < KLevels ? Read(heap->firstLevel) & ((1u << KLevels) - 1) & (~0u << (f + 1)) : 0;
    if (levels == 0)
      return nullptr;
    f = std::countr_zero(levels);
    lists = Read(heap->secondLevel[f]);
    // A level bit without a list bit: the head below is the sentinel, which no check passes.
    if (lists == 0)
      return &gSentinel;
  }
  s = std::countr_zero(lists);
  return Read(heap->heads[f][s]);
}

// Takes `a` bytes off the front of the listed free block of `size` bytes (as its record holds):
// the rest stays listed; false when a word on the way is damaged.
bool Take(THeapEntry& entry, TBlock* block, uint32_t size, uint32_t a) {
  TBlock* const after = At(block, size);
  const uint32_t previousUsed = Read(block->sizeAndFlags) & KPreviousUsed;
  if (size - a < 32) {
    if (!Unlink(entry, block, size))
      return false;
    block->sizeAndFlags = size | previousUsed | KUsed;
    RecordOf(entry, block) = size | KUsed;
    after->sizeAndFlags |= KPreviousUsed;
    return true;
  }
  TBlock* const rest = At(block, a);
  rest->sizeAndFlags = (size - a) | KPreviousUsed;
  after->previousOffset = -static_cast<int32_t>(size - a);
  after->sizeAndFlags &= ~KPreviousUsed;
  if (!Replace(entry, block, size, rest, size - a))
    return false;
  RecordOf(entry, rest) = size - a;
  block->sizeAndFlags = a | previousUsed | KUsed;
  RecordOf(entry, block) = a | KUsed;
  return true;
}

TBlock* AllocateInHeap(THeapEntry& entry, uint32_t bytes) {
  if (entry.damaged || bytes > static_cast<uint32_t>(OHandleMemory::KHeapSize))
    return nullptr;
  const uint32_t a = RequestSize(bytes);
  int32_t f = 0;
  int32_t s = 0;
  TBlock* const block = FirstFit(entry, a, f, s);
  if (!block) {
    RecomputeHint(entry);
    return nullptr;
  }
  const uint32_t size = ListedSize(entry, block, f, s);
  if (size < a || !Take(entry, block, size, a)) {
    TakeOutOfService(entry);
    return nullptr;
  }
  if (CallersBlocks(entry) == 0)
    --Tables().empty;
  entry.heap->used = ++entry.used;
  return block;
}

// --- The owner thread's cache of freed blocks ---
//
// The owner thread keeps blocks of up to and including 8 KiB that it frees (up to 8 of a size,
// 512 KiB in all; engine/memory/threadcache.h)
// and hands them out again to its next requests of that size (a block in use has the size its
// request asked for), without the split, the merge and the list checks. A cached block stays in use
// by its heap and in its record, so no word the other process writes lets the heap hand it out;
// a free of a handle that waits in the cache (found among the few of its size) is refused. The
// cache holds handles, which stay valid while heaps move in the table; a heap that goes drops its
// cached blocks. Blocks in the cache count as free: a heap whose blocks all wait there is empty.
// One cache, of the owner thread alone: no other thread takes from it or gives it back.
constexpr int32_t KCacheDepth = 8;
constexpr int64_t KCacheBudget = 512 * 1024;

struct THandleCache {
  int64_t bytes = 0;
  uint8_t counts[KSizeClasses] = {};
  uint32_t handles[KSizeClasses][KCacheDepth] = {};
};

constinit THandleCache gCache;

inline uint32_t HandleOf(const THeapEntry& entry, const TBlock* block) {
  const auto payload = static_cast<uint32_t>(reinterpret_cast<const char*>(block) + 8 -
                                             reinterpret_cast<const char*>(entry.heap));
  return static_cast<uint32_t>(entry.slot) << 20 | payload / 16;
}

// Forgets the cached blocks of the heap in a slot (the heap goes).
void DropCached(int32_t slot) {
  for (int32_t c = 0; c < KSizeClasses; ++c) {
    uint32_t* const handles = gCache.handles[c];
    int32_t kept = 0;
    for (int32_t i = 0; i < gCache.counts[c]; ++i) {
      if (static_cast<int32_t>(handles[i] >> 20) != slot)
        handles[kept++] = handles[i];
      else
        gCache.bytes -= SizeOfClass(c);
    }
    gCache.counts[c] = static_cast<uint8_t>(kept);
  }
}

void ReleaseHeap(int32_t index);

// After a block of a heap left its callers (freed or cached): a heap that no caller uses any
// more is empty, and goes when another heap is empty too or it is damaged.
void BlockLeftCallers(int32_t index) {
  TTables& t = Tables();
  const THeapEntry& entry = t.entries[index];
  if (CallersBlocks(entry) > 0)
    return;
  // A damaged heap serves nobody: it goes with its last block.
  if (++t.empty > 1 || entry.damaged)
    ReleaseHeap(index);
}

// Keeps a block of the callers that is being freed in the cache; false when it has no room or
// the block is not one the cache takes (the caller then frees it into its heap, which refuses a
// block whose size word was changed). The size comes from the block's record, so no word the
// other process writes makes the cache hand out more than the block.
bool CacheFreed(int32_t index, TBlock* block, uint32_t handle) {
  THeapEntry& entry = Tables().entries[index];
  if (entry.damaged)
    return false;
  const uint32_t size = UsedSize(entry, block, Read(block->sizeAndFlags));
  if (!IsCachedSize(size))
    return false;
  const int32_t c = SizeClassOf(size);
  if (gCache.counts[c] == KCacheDepth || gCache.bytes + size > KCacheBudget)
    return false;
  gCache.handles[c][gCache.counts[c]++] = handle;
  gCache.bytes += size;
  ++entry.cachedCount;
  BlockLeftCallers(index);
  return true;
}

// The handle of a block for a request of `a` bytes (a request size) from the cache; false when
// it has none.
bool TakeCached(uint32_t a, uint32_t& handle) {
  if (!IsCachedSize(a))
    return false;
  const int32_t c = SizeClassOf(a);
  if (gCache.counts[c] == 0)
    return false;
  handle = gCache.handles[c][--gCache.counts[c]];
  gCache.bytes -= a;
  TTables& t = Tables();
  THeapEntry& entry = t.entries[t.slotToEntry[handle >> 20] - 1];
  if (CallersBlocks(entry) == 0)
    --t.empty;
  --entry.cachedCount;
  return true;
}

// Whether the handle of a block in use of `size` bytes waits in the cache (no longer the
// callers').
inline bool InCache(uint32_t handle, uint32_t size) {
  if (!IsCachedSize(size))
    return false;
  const int32_t c = SizeClassOf(size);
  for (int32_t i = 0; i < gCache.counts[c]; ++i) {
    if (gCache.handles[c][i] == handle)
      return true;
  }
  return false;
}

void ReleaseHeap(int32_t index) {
  TTables& t = Tables();
  THeapEntry& entry = t.entries[index];
  DropCached(entry.slot);
  t.slotToEntry[entry.slot] = 0;
  OEngineArea::SFreeSegment(entry.slot);
  FreeMemory(entry.layout);
  for (int32_t i = index; i + 1 < t.count; ++i) {
    t.entries[i] = t.entries[i + 1];
    t.entries[i].heap->hint = &t.entries[i].hint;
    t.slotToEntry[t.entries[i].slot] = static_cast<int16_t>(i + 1);
  }
  --t.count;
  --t.empty;
}

// Lists a block that was in use again, joined with its free neighbours; false when its size
// word, a previous offset, link or head on the way is damaged. The neighbours are found from the
// block's record, so a size word the other process changed never joins blocks in use.
bool PutBack(THeapEntry& entry, TBlock* const block) {
  const uint32_t word = Read(block->sizeAndFlags);
  const uint32_t blockSize = UsedSize(entry, block, word);
  if (blockSize == 0)
    return false;
  const uint64_t blockOffset = OffsetOf(entry, block);
  // The free neighbour whose list place the joined block takes.
  TBlock* listed = nullptr;
  uint32_t listedSize = 0;
  TBlock* const next = At(block, blockSize);
  const bool joinsNext =
      blockOffset + blockSize < KEndHeader && (RecordOf(entry, next) & KUsed) == 0;
  if (joinsNext) {
    listedSize = FreeSize(entry, next);
    if (listedSize == 0)
      return false;
    listed = next;
  }
  TBlock* joined = block;
  uint32_t size = blockSize + listedSize;
  uint32_t previousUsed = word & KPreviousUsed;
  if (previousUsed == 0) {
    const uint64_t previousOffset =
        blockOffset + static_cast<uint64_t>(static_cast<int64_t>(Read(block->previousOffset)));
    TBlock* const previous = At(entry.heap, static_cast<int64_t>(previousOffset));
    const uint32_t previousSize = FreeSize(entry, previous);
    if (previousSize == 0 || previousOffset + previousSize != blockOffset)
      return false;
    if (listed && !Unlink(entry, listed, listedSize))
      return false;
    listed = previous;
    listedSize = previousSize;
    previousUsed = Read(previous->sizeAndFlags) & KPreviousUsed;
    size += previousSize;
    joined = previous;
  }
  TBlock* const after = At(joined, size);
  after->sizeAndFlags &= ~KPreviousUsed;
  after->previousOffset = -static_cast<int32_t>(size);
  joined->sizeAndFlags = size | previousUsed;
  if (!(listed ? Replace(entry, listed, listedSize, joined, size) : Insert(entry, joined, size)))
    return false;
  if (joinsNext)
    RecordOf(entry, next) = 0;
  RecordOf(entry, block) = 0;
  RecordOf(entry, joined) = size;
  return true;
}

// Lists a block in use in its heap again; in a damaged heap, or one found damaged on the way, it
// is only forgotten (its record no longer in use, so that a second free is refused).
void ReturnToHeap(THeapEntry& entry, TBlock* block) {
  if (!entry.damaged && !PutBack(entry, block))
    TakeOutOfService(entry);
  if (entry.damaged)
    RecordOf(entry, block) &= ~KUsed;
  entry.heap->used = --entry.used;
}

void FreeInHeap(int32_t index, TBlock* block) {
  ReturnToHeap(Tables().entries[index], block);
  BlockLeftCallers(index);
}

// Gives every cached block back to its heap; true when there was any. The heaps were counted
// empty already when their callers' last block left; one found damaged on the way goes.
bool GiveBackCached() {
  if (gCache.bytes == 0)
    return false;
  TTables& t = Tables();
  for (int32_t c = 0; c < KSizeClasses; ++c) {
    for (int32_t i = 0; i < gCache.counts[c]; ++i) {
      const uint32_t handle = gCache.handles[c][i];
      THeapEntry& entry = t.entries[t.slotToEntry[handle >> 20] - 1];
      TBlock* const block = At(entry.heap, 16 * int64_t{handle & 0xFFFFF} - 8);
      --entry.cachedCount;
      ReturnToHeap(entry, block);
    }
    gCache.counts[c] = 0;
  }
  gCache.bytes = 0;
  for (int32_t i = t.count - 1; i >= 0; --i) {
    if (t.entries[i].damaged && CallersBlocks(t.entries[i]) == 0)
      ReleaseHeap(i);
  }
  return true;
}

// Lays a heap out in a fresh segment and appends it; false when no segment can be had.
// The memory owner thread: the thread that said so, by allocating or by running as the owner kind
// (KAudioIdle in the creating process, KGui elsewhere) while no thread was the owner; it stays so
// until it ends or the area is left. A thread is known by the address of a word of its own.
constinit thread_local char tOwnerMark = 0;
std::atomic<const void*> gOwner{nullptr};

void OwnerEnded(void* mark) {
  const void* expected = mark;
  gOwner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

platform::ThreadExitValue& OwnerExit() {
  static platform::ThreadExitValue exit(&OwnerEnded);
  return exit;
}

// Makes the calling thread the owner when no thread is; whether it is the owner.
bool ClaimOwner() {
  const void* const me = &tOwnerMark;
  const void* owner = gOwner.load(std::memory_order_acquire);
  if (owner == me)
    return true;
  if (owner || !gOwner.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
    return false;
  OwnerExit().Set(&tOwnerMark);
  return true;
}

// The area's turns, from the first heap on: the owner thread frees what was freed into its list
// at every poll, empty heaps go when the area is left, and every heap is forgotten once it was.
void AddAreaClientOnce() {
  [[maybe_unused]] static const bool added = [] {
    OEngineArea::SAddClient({.polled =
                                 [] {
                                   if (OHandleMemory::SIsMemoryOwnerThread())
                                     OHandleMemory::SDrainDeferredFrees(
                                         OEngineArea::SOwnDeferredFreeList());
                                 },
                             .leaving = &OHandleMemory::SReleaseEmptyHeaps,
                             .left = &OHandleMemory::SForgetHeaps});
    return true;
  }();
}

bool AddHeap() {
  AddAreaClientOnce();
  TTables& t = Tables();
  const int32_t slot = OEngineArea::SAllocateSegment(OHandleMemory::KHeapSize);
  void* const base = OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot));
  if (!base || OEngineArea::SSegmentSize(static_cast<uint32_t>(slot)) < OHandleMemory::KHeapSize)
    return false;
  THeapEntry& entry = t.entries[t.count];
  entry = THeapEntry{};
  entry.slot = slot;
  entry.heap = static_cast<OHandleHeap*>(base);
  entry.layout = static_cast<uint32_t*>(AllocateZeroedMemory(KBlockCount + 1, sizeof(uint32_t)));
  entry.layout[KBlockCount] = KPastLastPlace;
  OHandleHeap* const heap = entry.heap;
  std::memset(heap, 0, sizeof *heap);
  heap->hint = &entry.hint;
  for (auto& level : heap->heads)
    for (TBlock*& head : level)
      head = &gSentinel;
  TBlock* const first = At(base, KFirstHeader);
  TBlock* const end = At(base, KEndHeader);
  first->previousOffset = 0;
  first->sizeAndFlags = (KEndHeader - KFirstHeader) | KPreviousUsed;
  end->previousOffset = -static_cast<int32_t>(KEndHeader - KFirstHeader);
  end->sizeAndFlags = 4 | KUsed;
  // The lists of a fresh heap are empty: nothing can fail.
  static_cast<void>(Insert(entry, first, KEndHeader - KFirstHeader));
  RecordOf(entry, first) = KEndHeader - KFirstHeader;
  t.slotToEntry[slot] = static_cast<int16_t>(t.count + 1);
  ++t.count;
  ++t.empty;
  return true;
}

// The block of a handle in use in one of this process's heaps, with its entry index; null for
// any other handle.
inline TBlock* FindBlock(uint32_t handle, int32_t& index) {
  const uint32_t slot = handle >> 20;
  if (slot >= static_cast<uint32_t>(OEngineArea::KSegmentCount))
    return nullptr;
  index = Tables().slotToEntry[slot] - 1;
  if (index < 0)
    return nullptr;
  const uint64_t header = uint64_t{handle & 0xFFFFF} * 16 - 8;
  const uint32_t place = PlaceOf(header);
  if (place == KNoPlace)
    return nullptr;
  const THeapEntry& entry = Tables().entries[index];
  const uint32_t record = entry.layout[place];
  if ((record & KUsed) == 0 || InCache(handle, record & ~KUsed))
    return nullptr;
  return At(entry.heap, static_cast<int64_t>(header));
}

// Frees a block in use on the owner thread: into the cache when it has room, else into its heap.
void FreeOwned(int32_t index, TBlock* block, uint32_t handle) {
  if (!CacheFreed(index, block, handle))
    FreeInHeap(index, block);
}

void FreeChecked(uint32_t handle) {
  int32_t index = 0;
  TBlock* const block = FindBlock(handle, index);
  if (!block) {
    static TLogOnce badHandle;
    badHandle.Log("Handle memory: 0x%08x is no block in use; not freed", handle);
    return;
  }
  FreeOwned(index, block, handle);
}

// The handle of a block of at least `bytes` from the heaps there are; 0 when none has room.
uint32_t AllocateInHeaps(uint32_t bytes) {
  TTables& t = Tables();
  for (int32_t i = 0; i < t.count; ++i) {
    if (t.entries[i].hint < bytes)
      continue;
    if (TBlock* const block = AllocateInHeap(t.entries[i], bytes))
      return HandleOf(t.entries[i], block);
  }
  return 0;
}

// The same from a heap added for it; 0 when no heap can be added.
uint32_t AllocateInNewHeap(uint32_t bytes) {
  TTables& t = Tables();
  if (t.count == OHandleMemory::KMaxHeaps || !AddHeap())
    return 0;
  THeapEntry& entry = t.entries[t.count - 1];
  TBlock* const block = AllocateInHeap(entry, bytes);
  return block ? HandleOf(entry, block) : 0;
}

// Puts a block onto a deferred-free list.
void PushDeferred(uint32_t* head, uint32_t handle, int32_t bytes) {
  auto* const node = static_cast<uint32_t*>(OHandleMemory::SResolve(handle));
  const int64_t end = 16 * int64_t{handle & 0xFFFFF} + 8;
  if (!head || !node || end > OEngineArea::SSegmentSize(handle >> 20)) {
    static TLogOnce unmapped;
    unmapped.Log("Handle memory: 0x%08x is not mapped here; not freed", handle);
    return;
  }
  std::atomic_ref<uint32_t> top(*head);
  uint32_t current = top.load(std::memory_order_acquire);
  do {
    std::atomic_ref<uint32_t>(node[0]).store(current, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(node[1]).store(static_cast<uint32_t>(bytes),
                                             std::memory_order_relaxed);
  } while (!top.compare_exchange_weak(current, handle, std::memory_order_acq_rel));
}

} // namespace

bool OHandleMemory::SIsMemoryOwnerThread() {
  const void* const owner = gOwner.load(std::memory_order_acquire);
  if (owner)
    return owner == &tOwnerMark;
  return IsCurrentThreadOfKind(OEngineArea::SIsCreator() ? KAudioIdle : KGui) && ClaimOwner();
}

bool OHandleMemory::SAllocate(uint32_t& handle, uint32_t bytes) {
  handle = 0;
  if (!ClaimOwner()) {
    static TLogOnce notOwner;
    notOwner.Log("Handle memory: an allocation on a thread that is not the memory owner thread; "
                 "refused");
    return false;
  }
  if (bytes <= KLargestCachedBlock && TakeCached(RequestSize(bytes), handle))
    return true;
  // Blocks kept for the next requests are given back before a heap is added.
  handle = TakeGivingBackFirst([bytes] { return AllocateInHeaps(bytes); }, &GiveBackCached,
                               [bytes] { return AllocateInNewHeap(bytes); });
  return handle != 0;
}

void OHandleMemory::SFree(uint32_t handle, int32_t bytes) {
  if (handle == 0)
    return;
  // A thread that frees while no thread owns the memory (its owner ended) says so too.
  const bool ownerThread = ClaimOwner();
  // On the owner thread a block in use in one of this process's heaps is freed at once; only
  // that thread may read the heap tables.
  int32_t index = 0;
  if (ownerThread) {
    if (TBlock* const block = FindBlock(handle, index)) {
      FreeOwned(index, block, handle);
      return;
    }
  }
  const auto slot = static_cast<int32_t>(handle >> 20);
  if (!OEngineArea::SIsSlotOwnedHere(slot))
    PushDeferred(OEngineArea::SPeerDeferredFreeList(), handle, bytes);
  else if (ownerThread)
    FreeChecked(handle);
  else
    PushDeferred(OEngineArea::SOwnDeferredFreeList(), handle, bytes);
}

uint32_t OHandleMemory::STakeDeferredFrees(uint32_t* head) {
  return head ? std::atomic_ref<uint32_t>(*head).exchange(0, std::memory_order_acq_rel) : 0;
}

void OHandleMemory::SDrainDeferredFrees(uint32_t* head) {
  uint32_t handle = STakeDeferredFrees(head);
  if (handle == 0)
    return;
  // Read every link before the first free: freeing writes list links into the blocks.
  std::vector<uint32_t> handles;
  const int64_t limit = SUsedBlockCount();
  while (handle != 0) {
    int32_t index = 0;
    if (static_cast<int64_t>(handles.size()) >= limit || !FindBlock(handle, index)) {
      static TLogOnce badList;
      badList.Log("Handle memory: the deferred-free list holds 0x%08x after %zu blocks; the rest "
                  "is dropped",
                  handle, handles.size());
      break;
    }
    handles.push_back(handle);
    handle = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(SResolve(handle)))
                 .load(std::memory_order_relaxed);
  }
  for (auto it = handles.rbegin(); it != handles.rend(); ++it)
    FreeChecked(*it);
}

void OHandleMemory::SGiveBackCachedBlocks() {
  static_cast<void>(GiveBackCached());
}

void OHandleMemory::SReleaseEmptyHeaps() {
  TTables& t = Tables();
  for (int32_t i = t.count - 1; i >= 0; --i) {
    if (CallersBlocks(t.entries[i]) == 0) {
      ReleaseHeap(i);
    }
  }
}

void OHandleMemory::STouchNextHeap() {
  TTables& t = Tables();
  for (int32_t tried = 0; tried < t.count; ++tried) {
    const int32_t index = t.touchCursor % t.count;
    t.touchCursor = index + 1;
    if (CallersBlocks(t.entries[index]) > 0) {
      TouchPages(t.entries[index].heap, static_cast<size_t>(KHeapSize));
      return;
    }
  }
}

void OHandleMemory::SPrintString(uint32_t handle, std::ostream& stream) {
  const char* const text = static_cast<const char*>(SResolve(handle));
  if (!text)
    return;
  const int64_t room = OEngineArea::SSegmentSize(handle >> 20) - 16 * int64_t{handle & 0xFFFFF};
  for (int64_t i = 0; i < room && text[i] != 0; ++i)
    stream.put(text[i]);
}

void OHandleMemory::SForgetHeaps() {
  TTables& t = Tables();
  for (int32_t i = 0; i < t.count; ++i) {
    t.slotToEntry[t.entries[i].slot] = 0;
    FreeMemory(t.entries[i].layout);
  }
  gCache = THandleCache{};
  gOwner.store(nullptr, std::memory_order_release);
  t.count = 0;
  t.empty = 0;
  t.touchCursor = 0;
}

int32_t OHandleMemory::SHeapCount() {
  return Tables().count;
}

int32_t OHandleMemory::SEmptyHeapCount() {
  return Tables().empty;
}

int64_t OHandleMemory::SUsedBlockCount() {
  int64_t used = 0;
  for (int32_t i = 0; i < Tables().count; ++i)
    used += CallersBlocks(Tables().entries[i]);
  return used;
}

uint32_t OHandleMemory::SBlockSize(uint32_t handle) {
  int32_t index = 0;
  const TBlock* const block = FindBlock(handle, index);
  return block ? RecordOf(Tables().entries[index], block) & ~3u : 0;
}

} // namespace kestrix
