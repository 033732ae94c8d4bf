// The small-block pool's regions, which its chunks are carved from (the pool itself is in
// core/allocation.cpp).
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
#include "core/poolregions.h"

#include "core/poollayout.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/virtualmemory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrix::pool {
namespace {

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

} // namespace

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

} // namespace kestrix::pool

namespace kestrix {

TSmallBlockPoolRegions GetSmallBlockPoolRegions() {
  pool::TRegionSource& source = pool::gRegionSource;
  pool::TLockScope scope(source.lock);
  return {source.inUse, source.spareCount, source.givenBack};
}

} // namespace kestrix
