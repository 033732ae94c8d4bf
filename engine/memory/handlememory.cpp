// Handle heaps: a two-level segregated-fit allocator laid out at the start of each 16 MiB
// any-address segment, and the deferred-free lists.
//
// Invariants of a heap: blocks tile the segment from offset 0xF58 to the end block at 0xFFFFF0;
// every block header lies at 0xF58 + a multiple of 32; no two free blocks are neighbours; a free
// block is in exactly the list of its size class, and a list's bit is set exactly when the list
// is not empty; bit 1 of a header is set exactly when the block before it is in use, and the
// previous-offset word of a block that follows a free block points at that block.
#include "engine/memory/handlememory.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/memorymoves.h"
#include "core/threadkind.h"
#include "engine/memory/internalerror.h"

namespace kestrix {
namespace {

constexpr uint32_t KUsed = 1;
constexpr uint32_t KPreviousUsed = 2;
constexpr int32_t KLevels = 15;
constexpr int32_t KLists = 32;
constexpr uint32_t KFirstHeader = OHandleMemory::KFirstPayload - 8;
constexpr uint32_t KEndHeader = OHandleMemory::KHeapSize - 16;
constexpr uint32_t KBlockCount = (KEndHeader - KFirstHeader) / 32;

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
  // One bit per possible block header: set while that block is in use.
  uint64_t* live;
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

inline uint32_t Size(const TBlock* block) {
  return block->sizeAndFlags & ~3u;
}
inline TBlock* At(void* base, int64_t offset) {
  return reinterpret_cast<TBlock*>(static_cast<char*>(base) + offset);
}
inline TBlock* Next(TBlock* block) {
  return At(block, Size(block));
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

inline void Insert(OHandleHeap* heap, TBlock* block) {
  int32_t f = 0;
  int32_t s = 0;
  Mapping(Size(block), f, s);
  TBlock* const head = heap->heads[f][s];
  block->back = &gSentinel;
  block->forward = head;
  if (head != &gSentinel)
    head->back = block;
  heap->heads[f][s] = block;
  heap->firstLevel |= 1u << f;
  heap->secondLevel[f] |= 1u << s;
  const uint32_t bound = ClassBound(f, s);
  if (bound > *heap->hint)
    *heap->hint = bound;
}

// Takes a free block of `size` bytes (its size when it was listed) out of its list.
inline void Unlink(OHandleHeap* heap, TBlock* block, uint32_t size) {
  int32_t f = 0;
  int32_t s = 0;
  Mapping(size, f, s);
  TBlock* const back = block->back;
  TBlock* const forward = block->forward;
  if (forward != &gSentinel)
    forward->back = back;
  if (back != &gSentinel)
    back->forward = forward;
  else
    heap->heads[f][s] = forward;
  if (heap->heads[f][s] != &gSentinel)
    return;
  heap->secondLevel[f] &= ~(1u << s);
  if (heap->secondLevel[f] == 0)
    heap->firstLevel &= ~(1u << f);
}

// Lists `block`, a free block of its new size, in place of `listed`, a listed free block of
// `listedSize` bytes that it took over or that grew into it. When the class stays the same the
// block takes the listed one's place, so the bitmaps and the hint are left as they are.
inline void Replace(OHandleHeap* heap, TBlock* listed, uint32_t listedSize, TBlock* block) {
  int32_t f = 0;
  int32_t s = 0;
  int32_t newF = 0;
  int32_t newS = 0;
  Mapping(listedSize, f, s);
  Mapping(Size(block), newF, newS);
  if (f != newF || s != newS) {
    Unlink(heap, listed, listedSize);
    Insert(heap, block);
    return;
  }
  TBlock* const back = listed->back;
  TBlock* const forward = listed->forward;
  block->back = back;
  block->forward = forward;
  if (forward != &gSentinel)
    forward->back = block;
  if (back != &gSentinel)
    back->forward = block;
  else
    heap->heads[f][s] = block;
}

inline uint32_t BlockIndex(const OHandleHeap* heap, const TBlock* block) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(block) -
                               reinterpret_cast<const char*>(heap) - KFirstHeader) /
         32;
}

inline void SetLive(THeapEntry& entry, const TBlock* block, bool live) {
  const uint32_t index = BlockIndex(entry.heap, block);
  if (live)
    entry.live[index / 64] |= uint64_t{1} << (index % 64);
  else
    entry.live[index / 64] &= ~(uint64_t{1} << (index % 64));
}

// The hint after a failed allocation: the bound of the largest non-empty class.
void RecomputeHint(OHandleHeap* heap) {
  if (heap->firstLevel == 0) {
    *heap->hint = 0;
    return;
  }
  const int32_t f = HighestBit(heap->firstLevel);
  *heap->hint = ClassBound(f, HighestBit(heap->secondLevel[f]));
}

inline uint32_t RequestSize(uint32_t bytes) {
  uint32_t a = (bytes + 4 + 31) & ~31u;
  if (a >= 1024) {
    const uint32_t granule = 1u << (HighestBit(a) - 5);
    a = (a + granule - 1) & ~(granule - 1);
  }
  return a;
}

TBlock* AllocateInHeap(THeapEntry& entry, uint32_t bytes) {
  OHandleHeap* const heap = entry.heap;
  if (bytes > static_cast<uint32_t>(OHandleMemory::KHeapSize))
    return nullptr;
  const uint32_t a = RequestSize(bytes);
  int32_t f = 0;
  int32_t s = 0;
  Mapping(a, f, s);
  uint32_t lists = f < KLevels ? heap->secondLevel[f] & (~0u << s) : 0;
  if (lists == 0) {
    const uint32_t levels = f + 1 < KLevels ? heap->firstLevel & (~0u << (f + 1)) : 0;
    if (levels == 0) {
      RecomputeHint(heap);
      return nullptr;
    }
    f = std::countr_zero(levels);
    lists = heap->secondLevel[f];
  }
  s = std::countr_zero(lists);
  TBlock* const block = heap->heads[f][s];
  const uint32_t size = Size(block);
  if (size - a < 32) {
    Unlink(heap, block, size);
    block->sizeAndFlags |= KUsed;
    Next(block)->sizeAndFlags |= KPreviousUsed;
  } else {
    TBlock* const rest = At(block, a);
    rest->sizeAndFlags = (size - a) | KPreviousUsed;
    TBlock* const after = Next(rest);
    after->previousOffset =
        static_cast<int32_t>(reinterpret_cast<char*>(rest) - reinterpret_cast<char*>(after));
    after->sizeAndFlags &= ~KPreviousUsed;
    Replace(heap, block, size, rest);
    block->sizeAndFlags = a | (block->sizeAndFlags & KPreviousUsed) | KUsed;
  }
  if (heap->used++ == 0)
    --Tables().empty;
  SetLive(entry, block, true);
  return block;
}

void ReleaseHeap(int32_t index) {
  TTables& t = Tables();
  THeapEntry& entry = t.entries[index];
  t.slotToEntry[entry.slot] = 0;
  OEngineArea::SFreeSegment(entry.slot);
  FreeMemory(entry.live);
  for (int32_t i = index; i + 1 < t.count; ++i) {
    t.entries[i] = t.entries[i + 1];
    t.entries[i].heap->hint = &t.entries[i].hint;
    t.slotToEntry[t.entries[i].slot] = static_cast<int16_t>(i + 1);
  }
  --t.count;
  --t.empty;
}

void FreeInHeap(int32_t index, TBlock* block) {
  THeapEntry& entry = Tables().entries[index];
  OHandleHeap* const heap = entry.heap;
  SetLive(entry, block, false);
  block->sizeAndFlags &= ~KUsed;
  // The free neighbour whose list place the joined block takes.
  TBlock* listed = nullptr;
  uint32_t listedSize = 0;
  TBlock* const next = Next(block);
  if ((next->sizeAndFlags & KUsed) == 0) {
    listed = next;
    listedSize = Size(next);
    block->sizeAndFlags += listedSize;
  }
  if ((block->sizeAndFlags & KPreviousUsed) == 0) {
    TBlock* const previous = At(block, block->previousOffset);
    if (listed)
      Unlink(heap, listed, listedSize);
    listed = previous;
    listedSize = Size(previous);
    previous->sizeAndFlags += Size(block);
    block = previous;
  }
  TBlock* const after = Next(block);
  after->sizeAndFlags &= ~KPreviousUsed;
  after->previousOffset =
      static_cast<int32_t>(reinterpret_cast<char*>(block) - reinterpret_cast<char*>(after));
  if (listed)
    Replace(heap, listed, listedSize, block);
  else
    Insert(heap, block);
  if (--heap->used > 0)
    return;
  if (++Tables().empty > 1)
    ReleaseHeap(index);
}

// Lays a heap out in a fresh segment and appends it; false when no segment can be had.
bool AddHeap() {
  TTables& t = Tables();
  const int32_t slot = OEngineArea::SAllocateSegment(OHandleMemory::KHeapSize);
  void* const base = OEngineArea::SSegmentPointer(static_cast<uint32_t>(slot));
  if (!base || OEngineArea::SSegmentSize(static_cast<uint32_t>(slot)) < OHandleMemory::KHeapSize)
    return false;
  THeapEntry& entry = t.entries[t.count];
  entry.hint = 0;
  entry.slot = slot;
  entry.heap = static_cast<OHandleHeap*>(base);
  entry.live = static_cast<uint64_t*>(AllocateZeroedMemory(KBlockCount / 64 + 1, 8));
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
  Insert(heap, first);
  t.slotToEntry[slot] = static_cast<int16_t>(t.count + 1);
  ++t.count;
  ++t.empty;
  return true;
}

inline uint32_t HandleOf(const THeapEntry& entry, const TBlock* block) {
  const auto payload = static_cast<uint32_t>(reinterpret_cast<const char*>(block) + 8 -
                                             reinterpret_cast<const char*>(entry.heap));
  return static_cast<uint32_t>(entry.slot) << 20 | payload / 16;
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
  const uint32_t payload = (handle & 0xFFFFF) * 16;
  if (payload < OHandleMemory::KFirstPayload || payload >= KEndHeader ||
      (payload - OHandleMemory::KFirstPayload) % 32 != 0)
    return nullptr;
  const THeapEntry& entry = Tables().entries[index];
  const uint32_t block = (payload - OHandleMemory::KFirstPayload) / 32;
  if ((entry.live[block / 64] & (uint64_t{1} << (block % 64))) == 0)
    return nullptr;
  return At(entry.heap, payload - 8);
}

void FreeChecked(uint32_t handle) {
  int32_t index = 0;
  TBlock* const block = FindBlock(handle, index);
  if (!block) {
    static TLogOnce badHandle;
    badHandle.Log("Handle memory: 0x%08x is no block in use; not freed", handle);
    return;
  }
  FreeInHeap(index, block);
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
  return GetCurrentThreadKind() == (OEngineArea::SIsCreator() ? KAudioIdle : KGui);
}

bool OHandleMemory::SAllocate(uint32_t& handle, uint32_t bytes) {
  handle = 0;
  TTables& t = Tables();
  for (int32_t i = 0; i < t.count; ++i) {
    if (t.entries[i].hint < bytes)
      continue;
    if (TBlock* const block = AllocateInHeap(t.entries[i], bytes)) {
      handle = HandleOf(t.entries[i], block);
      return true;
    }
  }
  if (t.count == KMaxHeaps || !AddHeap())
    return false;
  THeapEntry& entry = t.entries[t.count - 1];
  if (TBlock* const block = AllocateInHeap(entry, bytes))
    handle = HandleOf(entry, block);
  return handle != 0;
}

void OHandleMemory::SFree(uint32_t handle, int32_t bytes) {
  if (handle == 0)
    return;
  const bool ownerThread = SIsMemoryOwnerThread();
  // On the owner thread a block in use in one of this process's heaps is freed at once; only
  // that thread may read the heap tables.
  int32_t index = 0;
  if (ownerThread) {
    if (TBlock* const block = FindBlock(handle, index)) {
      FreeInHeap(index, block);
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

void OHandleMemory::SReleaseEmptyHeaps() {
  TTables& t = Tables();
  for (int32_t i = t.count - 1; i >= 0; --i) {
    if (t.entries[i].heap->used == 0) {
      ReleaseHeap(i);
    }
  }
}

void OHandleMemory::STouchNextHeap() {
  TTables& t = Tables();
  for (int32_t tried = 0; tried < t.count; ++tried) {
    const int32_t index = t.touchCursor % t.count;
    t.touchCursor = index + 1;
    if (t.entries[index].heap->used > 0) {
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
    FreeMemory(t.entries[i].live);
  }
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
    used += Tables().entries[i].heap->used;
  return used;
}

uint32_t OHandleMemory::SBlockSize(uint32_t handle) {
  int32_t index = 0;
  const TBlock* const block = FindBlock(handle, index);
  return block ? Size(block) : 0;
}

} // namespace kestrix
