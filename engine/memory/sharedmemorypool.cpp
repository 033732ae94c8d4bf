// The first-fit block pool. A search starts at the scan block (just behind the last block taken)
// in the current region, runs to the region's end, then from the region's start up to the scan
// block, then through the other regions of the ring; a free block absorbs the free blocks right
// behind it; when it absorbs the scan block it becomes the scan block, so that the scan block
// always stays a block boundary.
//
// The engine object pool lies in the engine area, where the other process can write its record
// and the words of every region. Each process allocates only from regions it made, and keeps
// their list, the cursors and a map of the blocks it holds in memory of its own: per region one
// bit per 32-byte unit in use, one per block start and one per block end, and for each held block
// of a size the caches keep a word with its size and its cached mark. A block whose state
// word reads free is taken only when the map says this process does not hold it, and a block is
// taken only when no unit it covers (nor the header of the rest it leaves) is held; a size word
// that breaks that or leaves the region is damage: the region is logged once on "Internal Error"
// and taken out of service (never searched again, its blocks in use stay where they are). A
// damaged process-local pool is this process's own fault and stops it.
#include "engine/memory/sharedmemorypool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/memory.h"
#include "core/memorymoves.h"
#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/poolmap.h"
#include "engine/memory/threadcache.h"
#include "platform/virtualmemory.h"

namespace kestrix {
namespace {

// The pool's own record of its regions and blocks.
using namespace poolmap;
static_assert(KRegionBytes == TSharedMemoryPool::KEngineRegionSize && KHeaderBytes == KUnit &&
              KRegionSlots == TSharedMemoryPool::KRegionSlots &&
              KHeaderBytes == TSharedMemoryPool::KHeaderSize &&
              KFreeState == TSharedMemoryPool::KFreeState);
// This process's ring cursors of the engine object pool, under the side's lock.
constinit TSharedMemoryPool::TRing gOwnRing{};

// The size of the block, header included, that serves a request of `bytes`.
int64_t BlockSizeFor(size_t bytes) {
  return static_cast<int64_t>((bytes + 63) & ~size_t{31});
}

[[noreturn]] void StopCorrupt() {
  static constexpr char16_t text[] = u"Memory corrupt: engine pool block";
  FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
}

// --- Threads' caches and the process's lists of freed blocks ---
//
// A thread keeps blocks of up to and including 8 KiB that it frees (up to 32 of a size, 4 MiB in
// all) and hands them out again to its next requests of that size, without the lock, the search or
// a change of the map: a kept block stays held in the map, so that no search takes it whatever its
// words read; it carries the cached mark, so that a search knows why it reads free; and its state
// word reads free like that of any freed block. A thread whose cache has no room for a size moves
// half of that size's blocks to the process's list of the size, and a thread that has none of a
// size takes a batch from that list; a thread that finds none there either takes a batch of blocks
// of the size from the pool under the lock, one search for several requests. A block enters a cache
// only when the map says this process holds exactly that block, and the caches and lists lie in
// this process's own memory, so nothing the other process writes puts a block into them or takes
// one out; a block is handed out of them only when its size word still says its size (else its
// region is damaged) and its region is in service. Kept blocks count as free in UsedBytes. A cache
// goes back to the pool when its thread ends, every idle cache and the lists before a region is
// added for a request larger than they keep and before the pool fails; the blocks of regions since
// given back or left are forgotten (the side's epoch). A block's three records (its place in a
// cache, its cached mark in the map and its state word) change together, through TKeptBlock.
static_assert(KSizeClassBytes == KUnit);
constexpr int32_t KCacheDepth = 32;
constexpr int32_t KMoveBatch = KCacheDepth / 2;
constexpr int64_t KCacheBudget = 4 * 1024 * 1024;
constexpr int32_t KCacheSlots = 64;
// A batch taken from the pool at once stays within this many bytes (one block at least).
constexpr int64_t KTakenBatchBytes = 65536;
// Served by the caches, a process may not search the pool for a long time; every so many requests
// and frees a thread looks at the scan block, where the next search starts, so that a size word
// the other process wrote there takes the region out of service all the same.
constexpr int32_t KLookInterval = 4096;
// The lists hold at most so many bytes in all, and so many blocks of a size; what has no room
// goes back to the pool.
constexpr int32_t KListDepth = 2048;
constexpr int64_t KListsBudget = 4 * int64_t{TSharedMemoryPool::KEngineRegionSize};

// The blocks of one size in a thread's cache, newest last; their number is kept apart
// (TBlockCache). A stack spans an odd number of lines, so that the lines of one depth in the stacks
// of all sizes fall in different sets of the processor's cache instead of a few (a stride of 8
// lines uses one set in 8).
struct alignas(64) TSizeStack {
  TKeptBlock blocks[KCacheDepth] = {};
  char spread[64] = {};
};
static_assert(sizeof(TSizeStack) / 64 % 2 == 1);

// Empties every size of a cache.
void EmptyStacks(uint8_t (&counts)[KSizeClasses]) {
  std::fill(std::begin(counts), std::end(counts), uint8_t{0});
}

// One thread's cache. Its sizes and blocks change only inside its handshake (on that thread, or
// on a thread that gives it back while it is idle); the epoch and the bytes are read by other
// threads for UsedBytes.
struct alignas(64) TBlockCache {
  TCacheHandshake handshake;
  std::atomic<bool> claimed{false};
  std::atomic<uint32_t> epoch{0};
  std::atomic<int64_t> bytes{0};
  // The requests and frees the cache serves before its thread next looks at the scan block; a
  // fresh cache looks at its first, so that the caches start as zeros (.bss, not 9 MB of .data).
  int32_t untilLook = 0;
  // The number of blocks of each size, all on two lines of their own that every request and free
  // touches and that so stay hot: a request then reads one line of its size's stack, the one of
  // its newest block, however many blocks the stack holds.
  alignas(64) uint8_t counts[KSizeClasses] = {};
  TSizeStack stacks[KSizeClasses] = {};

  bool HasBlocks() const { return bytes.load(std::memory_order_relaxed) > 0; }
};

// The process's list of kept blocks of one size, shared by its threads under the list's lock
// (its epoch and bytes are read without it for UsedBytes).
struct alignas(64) TKeptList {
  std::mutex lock;
  std::atomic<uint32_t> epoch{0};
  std::atomic<int64_t> bytes{0};
  int32_t count = 0;
  // Not initialised: only the first `count` are read.
  TKeptBlock blocks[KListDepth];
};

// The bytes in all lists (of the current epoch), which KListsBudget bounds.
std::atomic<int64_t> gListsBytes{0};

TBlockCache gCaches[KCacheSlots];
constinit thread_local TBlockCache* tCache = nullptr;
// Set once this thread found no free slot (or has ended): it uses the pool directly.
constinit thread_local bool tWithoutCache = false;

TKeptList* KeptLists() {
  static TKeptList* const lists = new TKeptList[KSizeClasses];
  return lists;
}

void LogNotHeld(const void* payload) {
  static TLogOnce notHeld;
  notHeld.Log("Engine object pool: the block at %p was freed, but this process does not hold "
              "it; left as it is",
              payload);
}

// Logs a region of the engine object pool found damaged (once) and takes it out of service.
void TakeOutOfService(char* region) {
  static TLogOnce damaged;
  damaged.Log("Engine object pool: the region at %p is damaged; it is no longer searched",
              static_cast<void*>(region));
  if (TOwnRegion* const own = OwnRegionOf(region))
    own->outOfService.store(true);
}

// The list, its blocks of regions since given back or left forgotten; called with its lock held.
TKeptList& ListOfEpoch(TKeptList& list) {
  const uint32_t epoch = OwnSide().epoch.load(std::memory_order_acquire);
  if (list.epoch.load(std::memory_order_relaxed) != epoch) {
    list.count = 0;
    gListsBytes.fetch_sub(list.bytes.exchange(0, std::memory_order_relaxed));
    list.epoch.store(epoch, std::memory_order_relaxed);
  }
  return list;
}

// The list of `size`, its blocks of regions since given back or left forgotten; its lock held.
TKeptList& LockedList(int64_t size, std::unique_lock<std::mutex>& guard) {
  TKeptList& list = KeptLists()[SizeClassOf(size)];
  guard = std::unique_lock(list.lock);
  return ListOfEpoch(list);
}

// Gives every block of the cache back to the pool (unless its regions are gone) and empties it,
// under the side's lock; true when any block went back.
bool GiveBackCacheLocked(TBlockCache& cache) {
  TOwnSide& own = OwnSide();
  const bool any = cache.bytes.load(std::memory_order_relaxed) > 0;
  if (cache.epoch.load(std::memory_order_relaxed) == own.epoch.load(std::memory_order_relaxed)) {
    for (int32_t index = 0; index < KSizeClasses; ++index) {
      for (int32_t i = 0; i < cache.counts[index]; ++i)
        cache.stacks[index].blocks[i].GiveBack();
    }
  }
  EmptyStacks(cache.counts);
  cache.bytes.store(0, std::memory_order_relaxed);
  return any;
}

// Gives every block of the process's lists back to the pool; true when any went back.
bool GiveBackListsLocked() {
  bool any = false;
  for (int32_t index = 0; index < KSizeClasses; ++index) {
    std::unique_lock<std::mutex> guard;
    TKeptList& list = LockedList((index + 1) * KUnit, guard);
    any = any || list.count > 0;
    for (int32_t i = 0; i < list.count; ++i)
      list.blocks[i].GiveBack();
    list.count = 0;
    gListsBytes.fetch_sub(list.bytes.exchange(0, std::memory_order_relaxed));
  }
  return any;
}

// Gives every idle thread cache (the calling thread's too) and the process's lists back to the
// pool, under the side's lock; true when any block went back.
bool GiveBackKeptLocked() {
  const bool cached = GiveBackIdleCaches(gCaches, &GiveBackCacheLocked);
  return GiveBackListsLocked() || cached;
}

void MoveToList(TBlockCache& cache, int64_t size, int32_t moved);

// The exit hook: moves the ending thread's cache to the process's lists and frees its slot.
void CacheThreadEnded(void* slot) {
  EndThreadSlot(slot, tCache, tWithoutCache, [](TBlockCache& cache) {
    cache.handshake.Reclaim();
    if (cache.epoch.load(std::memory_order_relaxed) == OwnSide().epoch.load()) {
      for (int32_t index = 0; index < KSizeClasses; ++index)
        MoveToList(cache, (index + 1) * KUnit, cache.counts[index]);
    }
    EmptyStacks(cache.counts);
    cache.bytes.store(0, std::memory_order_relaxed);
    cache.handshake.Unreclaim();
  });
}

// Made at start (SStartThreadCaches), so that a thread that allocates never makes it.
TThreadCacheExit& CacheExit() {
  static TThreadCacheExit exit(&CacheThreadEnded);
  return exit;
}

TBlockCache* ClaimCache() {
  return ClaimThreadSlot(gCaches, CacheExit(), tCache, tWithoutCache);
}

// The calling thread's cache, claimed on first use and entered, with the blocks of regions since
// given back or left forgotten; null when no slot was free or another thread gives it back.
[[gnu::noinline]] TBlockCache* EnterOwnCacheSlowly(uint32_t epoch) {
  TBlockCache* cache = tCache;
  if (!cache && (tWithoutCache || !(cache = ClaimCache())))
    return nullptr;
  if (!cache->handshake.Enter())
    return nullptr;
  if (cache->epoch.load(std::memory_order_relaxed) != epoch) {
    EmptyStacks(cache->counts);
    cache->bytes.store(0, std::memory_order_relaxed);
    cache->epoch.store(epoch, std::memory_order_relaxed);
  }
  return cache;
}

// The same; the caller leaves the cache's handshake when done.
inline TBlockCache* EnterOwnCache() {
  TBlockCache* const cache = tCache;
  const uint32_t epoch = OwnSide().epoch.load(std::memory_order_acquire);
  if (cache && cache->handshake.Enter()) [[likely]] {
    if (cache->epoch.load(std::memory_order_relaxed) == epoch) [[likely]]
      return cache;
    cache->handshake.Leave();
  }
  return EnterOwnCacheSlowly(epoch);
}

// Moves up to `most` blocks of `size` from the process's list into the cache; their number.
int32_t TakeFromList(TBlockCache& cache, int64_t size, int32_t most) {
  std::unique_lock<std::mutex> guard;
  TKeptList& list = LockedList(size, guard);
  const int32_t moved = std::min(most, list.count);
  uint8_t& count = cache.counts[SizeClassOf(size)];
  for (int32_t i = 0; i < moved; ++i)
    cache.stacks[SizeClassOf(size)].blocks[count++] = list.blocks[--list.count];
  list.bytes.store(list.bytes.load(std::memory_order_relaxed) - moved * size,
                   std::memory_order_relaxed);
  gListsBytes.fetch_sub(moved * size, std::memory_order_relaxed);
  guard.unlock();
  cache.bytes.store(cache.bytes.load(std::memory_order_relaxed) + moved * size,
                    std::memory_order_relaxed);
  return moved;
}

// Takes the `dropped` oldest blocks of `size` out of the cache, the others moving down.
void DropOldest(TBlockCache& cache, int64_t size, int32_t dropped) {
  TKeptBlock* const blocks = cache.stacks[SizeClassOf(size)].blocks;
  uint8_t& count = cache.counts[SizeClassOf(size)];
  std::copy(blocks + dropped, blocks + count, blocks);
  count = static_cast<uint8_t>(count - dropped);
  cache.bytes.store(cache.bytes.load(std::memory_order_relaxed) - dropped * size,
                    std::memory_order_relaxed);
}

// Moves the `moved` oldest blocks of `size` from the cache to the process's list; those the list
// has no room for go back to the pool.
void MoveToList(TBlockCache& cache, int64_t size, int32_t moved) {
  const TKeptBlock* const blocks = cache.stacks[SizeClassOf(size)].blocks;
  int32_t listed = 0;
  TKeptList& list = KeptLists()[SizeClassOf(size)];
  // A free never waits: with the list's lock taken, the blocks go back to the pool.
  if (const std::unique_lock guard(list.lock, std::try_to_lock); guard.owns_lock()) {
    ListOfEpoch(list);
    const int64_t room = (KListsBudget - gListsBytes.load(std::memory_order_relaxed)) / size;
    listed = static_cast<int32_t>(
        std::clamp<int64_t>(room, 0, std::min(moved, KListDepth - list.count)));
    std::copy(blocks, blocks + listed, list.blocks + list.count);
    list.count += listed;
    list.bytes.store(list.bytes.load(std::memory_order_relaxed) + listed * size,
                     std::memory_order_relaxed);
    gListsBytes.fetch_add(listed * size, std::memory_order_relaxed);
  }
  for (int32_t i = listed; i < moved; ++i)
    blocks[i].GiveBack();
  DropOldest(cache, size, moved);
}

// Looks at the scan block (when the side's lock is free): one whose size word leaves its region
// damages the region.
[[gnu::noinline]] void LookAtScanBlock() {
  TOwnSide& own = OwnSide();
  const std::unique_lock guard(own.lock, std::try_to_lock);
  if (!guard.owns_lock())
    return;
  char* const scan = gOwnRing.scan;
  TOwnRegion* const region = scan ? OwnRegionOf(scan) : nullptr;
  if (!region || region->outOfService.load())
    return;
  const char* const end = region->base + FirstBlockSize(TSharedMemoryPool::KEngineRegionSize);
  if (scan != end && !FitsRegion(scan, SizeWord(scan), end))
    TakeOutOfService(region->base);
}

// Counts a request or free of the cache, and every KLookInterval of them looks at the scan block.
inline void CountAndLook(TBlockCache& cache) {
  if (--cache.untilLook > 0) [[likely]]
    return;
  cache.untilLook = KLookInterval;
  LookAtScanBlock();
}

// Whether a kept block may be handed out: its region in service and its size word (which the
// other process can write) still its size. A block that may not goes back to its region, whose
// size word makes it damaged.
bool FitToHandOut(const TKeptBlock& entry, int64_t size) {
  if (entry.region->outOfService.load(std::memory_order_relaxed)) {
    entry.GiveBack();
    return false;
  }
  if (SizeWord(entry.block) == size)
    return true;
  TakeOutOfService(entry.region->base);
  entry.GiveBack();
  return false;
}

// A block of `size` bytes from the calling thread's cache, or from the process's list of the
// size through it, in use; null when neither has one.
char* TakeCachedEntered(TBlockCache& cache, int64_t size) {
  CountAndLook(cache);
  uint8_t& count = cache.counts[SizeClassOf(size)];
  for (;;) {
    if (count == 0 && TakeFromList(cache, size, KMoveBatch) == 0)
      return nullptr;
    const TKeptBlock entry = cache.stacks[SizeClassOf(size)].blocks[--count];
    cache.bytes.store(cache.bytes.load(std::memory_order_relaxed) - size,
                      std::memory_order_relaxed);
    if (!FitToHandOut(entry, size))
      continue;
    // The header of the next block of the size is read when it is handed out.
    if (count > 0)
      __builtin_prefetch(cache.stacks[SizeClassOf(size)].blocks[count - 1].block);
    entry.HandOut(size);
    return entry.block;
  }
}

char* TakeCached(int64_t size) {
  if (!IsCachedSize(size))
    return nullptr;
  TBlockCache* const cache = EnterOwnCache();
  if (!cache)
    return nullptr;
  char* const block = TakeCachedEntered(*cache, size);
  cache->handshake.Leave();
  return block;
}

// Keeps a block that this process holds in the calling thread's cache, on top of those of its
// size, once it is marked kept (TKeptBlock::SKeep); half of them go to the process's list when the
// cache holds its most of the size, all of them when the cache is over its budget.
inline void KeepMarked(TBlockCache& cache, TOwnRegion& region, char* block, int64_t size) {
  uint8_t& count = cache.counts[SizeClassOf(size)];
  cache.stacks[SizeClassOf(size)].blocks[count++] = {block, &region};
  const int64_t bytes = cache.bytes.load(std::memory_order_relaxed) + size;
  cache.bytes.store(bytes, std::memory_order_relaxed);
  if (count == KCacheDepth)
    MoveToList(cache, size, KMoveBatch);
  else if (bytes > KCacheBudget)
    MoveToList(cache, size, count);
}

// Keeps a block that this process holds, being freed, in the calling thread's cache; false when
// the cache has no room for it or the map does not show exactly that block, not kept already (the
// caller then frees it into the pool, which sorts the cases out).
bool CacheFreed(TOwnRegion& region, char* block) {
  const int64_t size = SizeWord(block);
  if (!IsCachedSize(size))
    return false;
  TBlockCache* const cache = EnterOwnCache();
  if (!cache)
    return false;
  const bool kept = TKeptBlock::SKeep(region, block, size);
  if (kept) {
    CountAndLook(*cache);
    KeepMarked(*cache, region, block, size);
  }
  cache->handshake.Leave();
  return kept;
}

// The number of blocks of `size` to take from the pool at once for the calling thread's cache: an
// odd number, so that the batches of the sizes, laid out one behind the other, start at offsets
// of every multiple of 32 bytes and their first blocks, which a thread takes again and again, fall
// in every set of the processor's cache (batches of 16 blocks all start 512 bytes apart, in one
// set in eight, where the blocks of a hundred sizes evicted one another).
int32_t TakenBatch(int64_t size) {
  if (!IsCachedSize(size) || !tCache)
    return 1;
  const int64_t most = std::clamp<int64_t>(KTakenBatchBytes / size, 1, KMoveBatch);
  return static_cast<int32_t>((most - 1) | 1);
}

// The bytes waiting in this process's caches and lists.
int64_t CachedBytes() {
  const uint32_t epoch = OwnSide().epoch.load(std::memory_order_acquire);
  int64_t bytes = 0;
  for (const TBlockCache& cache : gCaches) {
    if (cache.epoch.load(std::memory_order_relaxed) == epoch)
      bytes += cache.bytes.load(std::memory_order_relaxed);
  }
  for (int32_t index = 0; index < KSizeClasses; ++index) {
    const TKeptList& list = KeptLists()[index];
    if (list.epoch.load(std::memory_order_relaxed) == epoch)
      bytes += list.bytes.load(std::memory_order_relaxed);
  }
  return bytes;
}

// Whether a block whose state word reads free is one this process holds: the other process wrote
// that word, and the block stays in use.
bool HeldAlthoughFree(const TOwnRegion* own, char* block) {
  if (!own || !own->IsHeldStart(block))
    return false;
  // A block in a thread's cache reads free by right. A cache hands its block out by writing the
  // state word before it clears the mark, so a word read free with the mark read clear is looked
  // at once more: the other process's word stays free, a block just handed out does not.
  for (int32_t look = 0; look < 2; ++look) {
    if (own->IsCached(block) ||
        StateWord(block).load(std::memory_order_acquire) != TSharedMemoryPool::KFreeState)
      return true;
  }
  static TLogOnce markedFree;
  markedFree.Log("Engine object pool: the block at %p, which this process holds, reads free; "
                 "the other process wrote its state word, and the block stays in use",
                 static_cast<const void*>(block + TSharedMemoryPool::KHeaderSize));
  return true;
}

// The size of the free block with the free blocks right behind it that this process does not
// hold; -1 when a size word leaves the region.
int64_t FreeRun(const TOwnRegion* own, char* block, int64_t size, char* end) {
  for (char* next = block + size;
       next != end && StateWord(next).load() == TSharedMemoryPool::KFreeState &&
       !(own && own->IsHeldStart(next));
       next = block + size) {
    const int64_t more = SizeWord(next);
    if (!FitsRegion(next, more, end))
      return -1;
    size += more;
  }
  return size;
}

// Lays a fresh region out: one free block, then the end block.
void LayOutRegion(char* region, int32_t regionSize) {
  SizeWord(region) = FirstBlockSize(regionSize);
  StateWord(region).store(TSharedMemoryPool::KFreeState);
  char* const end = region + FirstBlockSize(regionSize);
  SizeWord(end) = TSharedMemoryPool::KEndMarker;
  StateWord(end).store(TSharedMemoryPool::KEndMarker);
}

// The writable view of a region of code pages; the process stops, saying which call failed and
// why, when the system refuses them.
char* MapCodeRegion(int32_t size) {
  platform::CodePages pages{};
  const char* failedCall = "";
  if (const int error = platform::MapCodePages(static_cast<size_t>(size), pages, failedCall)) {
    LogToInstalledSinkF("Logging", "Engine code pool: %s failed: %s (error %d)", failedCall,
                        std::strerror(error), error);
    AbortOutOfMemory();
  }
  return static_cast<char*>(pages.writable);
}

} // namespace

void TSharedMemoryPool::Init(EKind kind) {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mKind = kind;
  mRegionSize = RegionSize();
}

bool TSharedMemoryPool::IsInArea() const {
  const auto* const header = reinterpret_cast<const char*>(OEngineArea::SHeader());
  return header && reinterpret_cast<const char*>(this) == header + sizeof(OEngineAreaHeader);
}

TSharedMemoryPool::EKind TSharedMemoryPool::Kind() const {
  return IsInArea() ? EKind::KEngineObjects : mKind;
}

int32_t TSharedMemoryPool::RegionSize() const {
  return Kind() == EKind::KEngineObjects ? KEngineRegionSize : KLocalRegionSize;
}

int64_t TSharedMemoryPool::LargestPayload() const {
  return FirstBlockSize(RegionSize()) - KHeaderSize;
}

char* TSharedMemoryPool::RegionEnd(char* region) const {
  return region + FirstBlockSize(RegionSize());
}

TSharedMemoryPool::TRing& TSharedMemoryPool::Ring() {
  return IsInArea() ? gOwnRing : mRing;
}

char* TSharedMemoryPool::NextRegion(char* region, bool inArea) {
  if (!inArea)
    return NextRegionWord(RegionEnd(region));
  TOwnSide& own = OwnSide();
  const int32_t count = own.count.load(std::memory_order_acquire);
  if (count == 0)
    return region;
  const int32_t index = IndexOf(OwnRegionOf(region));
  return own.regions[(index + 1) % count].load(std::memory_order_acquire)->base;
}

void TSharedMemoryPool::Damaged(char* region, bool inArea) const {
  if (!inArea)
    StopCorrupt();
  TakeOutOfService(region);
}

char* TSharedMemoryPool::AddRegion() {
  const bool inArea = IsInArea();
  const int32_t size = RegionSize();
  TRing& ring = Ring();
  char* region = nullptr;
  if (inArea) {
    TOwnSide& own = OwnSide();
    const int32_t index = own.count.load(std::memory_order_relaxed);
    if (index == KRegionSlots)
      return nullptr;
    region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(size));
    if (!region)
      return nullptr;
    LinkOwnRegion(region);
  } else {
    int32_t slot = 0;
    while (slot < KRegionSlots && mRegions[slot])
      ++slot;
    if (slot == KRegionSlots)
      return nullptr;
    if (mKind == EKind::KEngineObjects)
      region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(size));
    else if (mKind == EKind::KLocalExecutable)
      region = MapCodeRegion(size);
    else
      region = static_cast<char*>(platform::MapPages(static_cast<size_t>(size)));
    if (!region)
      return nullptr;
    mRegions[slot] = region;
  }
  LayOutRegion(region, size);
  LinkIntoRing(ring, region);
  return region;
}

void TSharedMemoryPool::LinkIntoRing(TRing& ring, char* region) {
  NextRegionWord(RegionEnd(region)) = ring.head ? ring.head : region;
  if (ring.tail)
    NextRegionWord(RegionEnd(ring.tail)) = region;
  else
    ring.tail = region;
  ring.head = region;
  ring.current = region;
  if (!ring.keepHot)
    ring.keepHot = region;
}

void TSharedMemoryPool::LinkOwnRegion(char* region) {
  TOwnSide& own = OwnSide();
  const int32_t index = own.count.load(std::memory_order_relaxed);
  auto* const record = new TOwnRegion;
  record->base = region;
  own.regions[index].store(record, std::memory_order_release);
  own.count.store(index + 1, std::memory_order_release);
  // The record's table lists the region for the layout's sake; the other process may have
  // taken every slot, which costs this process nothing.
  int32_t slot = 0;
  while (slot < KRegionSlots) {
    char* empty = nullptr;
    if (std::atomic_ref<char*>(mRegions[slot]).compare_exchange_strong(empty, region))
      break;
    ++slot;
  }
  if (slot == KRegionSlots) {
    static TLogOnce slotsTaken;
    slotsTaken.Log("Engine object pool: every region slot of the area is taken; the region at "
                   "%p is kept in this process's own list",
                   static_cast<void*>(region));
  }
}

void TSharedMemoryPool::TakeOverLeftRegions() {
  if (!IsInArea())
    return;
  TOwnSide& own = OwnSide();
  const std::lock_guard guard(own.lock);
  for (void* region : OEngineArea::STakeOverLeftFixedSegments(KEngineRegionSize)) {
    if (own.count.load(std::memory_order_relaxed) == KRegionSlots)
      return;
    LinkOwnRegion(static_cast<char*>(region));
    LinkIntoRing(gOwnRing, static_cast<char*>(region));
    gOwnRing.scan = static_cast<char*>(region);
  }
}

char* TSharedMemoryPool::Search(int64_t bytes, int64_t& found, bool inArea) {
  TRing& ring = inArea ? gOwnRing : mRing;
  // The distance from a region's start to its end block, worked out once for the whole search.
  const int64_t regionEnd = FirstBlockSize(inArea ? KEngineRegionSize : RegionSize());
  char* const start = ring.current;
  char* const scan = ring.scan;
  if (!scan)
    return nullptr;
  char* region = start;
  char* block = scan;
  TOwnRegion* own = inArea ? OwnRegionOf(region) : nullptr;
  // 0: from the scan block to the end; 1: from the region's start up to the scan block; 2: the
  // other regions, whole. A region passed over is passed at its end.
  int32_t phase = 0;
  if (own && own->PassedOver(bytes)) {
    phase = 2;
    block = start + regionEnd;
  }
  int32_t regions = 0;
  for (;;) {
    char* const end = region + regionEnd;
    if (block == end || (phase == 1 && block == scan)) {
      if (phase == 0) {
        phase = 1;
        block = region;
        continue;
      }
      if (own)
        own->noFitFrom = std::min(own->noFitFrom, bytes);
      region = NextRegion(region, inArea);
      if (region == start || ++regions > KRegionSlots)
        return nullptr;
      own = inArea ? OwnRegionOf(region) : nullptr;
      phase = 2;
      block = own && own->PassedOver(bytes) ? region + regionEnd : region;
      continue;
    }
    const int64_t size = SizeWord(block);
    if (!FitsRegion(block, size, end)) {
      Damaged(region, inArea);
      phase = 2;
      block = end;
      continue;
    }
    if (StateWord(block).load(std::memory_order_acquire) != KFreeState ||
        HeldAlthoughFree(own, block)) {
      block += size;
      continue;
    }
    const int64_t free = FreeRun(own, block, size, end);
    if (free < 0) {
      Damaged(region, inArea);
      phase = 2;
      block = end;
      continue;
    }
    SizeWord(block) = free;
    // The scan block stays a block boundary: the block that absorbed it takes its place.
    if (block < ring.scan && ring.scan < block + free)
      ring.scan = block;
    if (free >= bytes) {
      ring.current = region;
      found = free;
      return block;
    }
    block += free;
  }
}

void* TSharedMemoryPool::Allocate(size_t bytes) {
  const bool inArea = IsInArea();
  const int64_t largest =
      FirstBlockSize(inArea ? KEngineRegionSize : RegionSize()) - int64_t{KHeaderSize};
  if (bytes > static_cast<size_t>(largest)) {
    static constexpr char16_t text[] = u"Shared memory pool size exceeded";
    FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
  }
  if (!inArea)
    return AllocateUnlocked(bytes, false);
  if (char* const block = TakeCached(BlockSizeFor(bytes)))
    return block + KHeaderSize;
  return AllocateBatch(bytes);
}

void* TSharedMemoryPool::AllocateBatch(size_t bytes) {
  const int64_t size = BlockSizeFor(bytes);
  char* taken[KMoveBatch];
  int32_t count = 0;
  {
    const std::lock_guard guard(OwnSide().lock);
    taken[count++] = static_cast<char*>(AllocateUnlocked(bytes, true)) - KHeaderSize;
    // Further blocks of the size for the cache while the rest behind the last one holds them,
    // each marked kept as it is taken: its state word never reads in use, so a process killed
    // here leaves them free to the process that takes its regions over.
    for (const int32_t batch = TakenBatch(size); count < batch; ++count) {
      char* const next = taken[count - 1] + size;
      if (StateWord(next).load(std::memory_order_acquire) != KFreeState || SizeWord(next) < size)
        break;
      taken[count] = static_cast<char*>(AllocateUnlocked(bytes, true, true)) - KHeaderSize;
    }
  }
  // Kept from the last to the second, so that the next request takes the block behind the first;
  // given back when another thread gives the cache back meanwhile.
  TBlockCache* const cache = count > 1 ? EnterOwnCache() : nullptr;
  while (count > 1) {
    char* const block = taken[--count];
    TOwnRegion& region = *OwnRegionOf(block);
    if (cache)
      KeepMarked(*cache, region, block, size);
    else
      TKeptBlock{block, &region}.GiveBack();
  }
  if (cache)
    cache->handshake.Leave();
  return taken[0] + KHeaderSize;
}

void* TSharedMemoryPool::AllocateUnlocked(size_t bytes, bool inArea, bool kept) {
  TRing& ring = inArea ? gOwnRing : mRing;
  const int64_t a = BlockSizeFor(bytes);
  for (;;) {
    int64_t size = 0;
    // A request larger than the caches keep gives every idle cache and the lists back before a
    // region is added, and searches again, as the blocks given back may join into it. One of a
    // size the caches keep takes a new region at once: giving the caches back at every growth
    // made the threads refill them by searching the holes it left (at 8 threads a third of the
    // speed). Before the pool fails, they go back all the same.
    const auto search = [&] { return Search(a, size, inArea); };
    char* block = TakeGivingBackFirst(
        search, [inArea, a] { return inArea && !IsCachedSize(a) && GiveBackKeptLocked(); },
        [&] {
          size = FirstBlockSize(RegionSize());
          return AddRegion();
        });
    if (!block && inArea && GiveBackKeptLocked())
      block = search();
    if (!block)
      AbortOutOfMemory();
    TOwnRegion* const own = inArea ? OwnRegionOf(block) : nullptr;
    // A block that covers a unit this process holds, or leaves its rest's header on one, was
    // made by size words the other process stretched.
    if (own && own->AnyHeld(own->UnitOf(block), own->UnitOf(block + a) + (size > a ? 1 : 0))) {
      Damaged(own->base, true);
      continue;
    }
    if (size > a) {
      char* const rest = block + a;
      SizeWord(rest) = size - a;
      StateWord(rest).store(KFreeState, std::memory_order_release);
    }
    SizeWord(block) = a;
    if (own)
      own->Hold(block, a);
    // A kept block's state word stays free (the search found it so); only its mark changes.
    if (!(kept && own && TKeptBlock::SKeep(*own, block, a)))
      StateWord(block).store(1, std::memory_order_release);
    ring.scan = block + a;
    if (inArea) {
      mRing = ring;
      return block + KHeaderSize;
    }
    if (mKind != EKind::KEngineObjects) {
      mUsed += static_cast<int32_t>(a);
      if (mUsed > mPeakUsed)
        mPeakUsed = mUsed;
    }
    return block + KHeaderSize;
  }
}

void TSharedMemoryPool::Free(void* payload) {
  if (!payload)
    return;
  if (Kind() != EKind::KEngineObjects)
    mUsed -= static_cast<int32_t>(SBlockSize(payload));
  SMarkFree(payload);
}

void TSharedMemoryPool::SStartThreadCaches() {
  static_cast<void>(CacheExit());
  EnablePlainCacheOwners();
}

void TSharedMemoryPool::GiveBackCachedBlocks() {
  if (!IsInArea())
    return;
  const std::lock_guard guard(OwnSide().lock);
  static_cast<void>(GiveBackKeptLocked());
}

void TSharedMemoryPool::ShrinkBlock(void* payload, int64_t bytes) {
  if (!IsInArea()) {
    ShrinkUnlocked(static_cast<char*>(payload) - KHeaderSize, bytes);
    return;
  }
  const std::lock_guard guard(OwnSide().lock);
  ShrinkUnlocked(static_cast<char*>(payload) - KHeaderSize, bytes);
}

void TSharedMemoryPool::ShrinkUnlocked(char* block, int64_t bytes) {
  TOwnRegion* const own = IsInArea() ? OwnRegionOf(block) : nullptr;
  // In the area the block's size is this process's own record of it, never its size word.
  const int64_t size = own ? own->HeldSize(block) : SizeWord(block);
  if (bytes % 32 != 0 || bytes < KHeaderSize || size - bytes < 32)
    return;
  char* const rest = block + bytes;
  if (own)
    own->Shorten(block, size, bytes);
  SizeWord(rest) = size - bytes;
  StateWord(rest).store(KFreeState, std::memory_order_release);
  SizeWord(block) = bytes;
  if (own)
    own->NoteFreed();
  if (Kind() != EKind::KEngineObjects)
    mUsed -= static_cast<int32_t>(size - bytes);
}

void TSharedMemoryPool::FreeAllRegions() {
  if (IsInArea()) {
    ForgetOwnRegions(true);
    return;
  }
  for (char*& region : mRegions) {
    if (!region)
      continue;
    if (mKind == EKind::KEngineObjects)
      OEngineArea::SFreeFixedSegment(region);
    else if (mKind == EKind::KLocalExecutable)
      (void)platform::UnmapCodePages(region, static_cast<size_t>(RegionSize()));
    else
      (void)platform::UnmapPages(region, static_cast<size_t>(RegionSize()));
    region = nullptr;
  }
  Init(mKind);
}

void TSharedMemoryPool::LeaveRegions() {
  if (IsInArea())
    ForgetOwnRegions(false);
}

void TSharedMemoryPool::ForgetOwnRegions(bool giveBack) {
  TOwnSide& own = OwnSide();
  const std::lock_guard guard(own.lock);
  const int32_t count = own.count.load();
  own.epoch.fetch_add(1);
  own.count.store(0);
  for (int32_t i = 0; i < count; ++i) {
    TOwnRegion* const region = own.regions[i].exchange(nullptr);
    for (char*& slot : mRegions) {
      char* listed = region->base;
      if (std::atomic_ref<char*>(slot).compare_exchange_strong(listed, nullptr))
        break;
    }
    if (giveBack)
      OEngineArea::SFreeFixedSegment(region->base);
    delete region;
  }
  gOwnRing = {};
  mRing = {};
}

void TSharedMemoryPool::KeepHot() {
  if (!IsInArea()) {
    KeepHotUnlocked();
    return;
  }
  const std::lock_guard guard(OwnSide().lock);
  KeepHotUnlocked();
}

void TSharedMemoryPool::KeepHotUnlocked() {
  TRing& ring = Ring();
  char* const region = ring.keepHot;
  if (!region)
    return;
  TouchPages(region, static_cast<size_t>(RegionSize()));
  ring.keepHot = NextRegion(region, IsInArea());
}

int32_t TSharedMemoryPool::RegionCount() const {
  if (IsInArea())
    return OwnSide().count.load(std::memory_order_acquire);
  int32_t count = 0;
  for (char* region : mRegions)
    count += region != nullptr;
  return count;
}

int64_t TSharedMemoryPool::RegionBytes() const {
  return int64_t{RegionCount()} * RegionSize();
}

int64_t TSharedMemoryPool::UsedBytes() const {
  if (IsInArea()) {
    TOwnSide& own = OwnSide();
    int64_t used = 0;
    const int32_t count = own.count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i)
      used += own.regions[i].load(std::memory_order_acquire)->HeldBytes();
    return used - CachedBytes();
  }
  if (mKind != EKind::KEngineObjects)
    return mUsed;
  int64_t used = 0;
  for (char* region : mRegions) {
    if (!region)
      continue;
    char* const end = RegionEnd(region);
    for (char* block = region; block != end;) {
      const int64_t size = SizeWord(block);
      if (!FitsRegion(block, size, end))
        StopCorrupt();
      if (StateWord(block).load() != KFreeState)
        used += size;
      block += size;
    }
  }
  return used;
}

int64_t TSharedMemoryPool::SBlockSize(const void* payload) {
  return SizeWord(const_cast<char*>(static_cast<const char*>(payload)) - KHeaderSize);
}

std::atomic_ref<int64_t> TSharedMemoryPool::SState(void* payload) {
  return StateWord(static_cast<char*>(payload) - KHeaderSize);
}

void TSharedMemoryPool::SLookAtScanBlock() {
  LookAtScanBlock();
}

void TSharedMemoryPool::SMarkFree(void* payload) {
  char* const block = static_cast<char*>(payload) - KHeaderSize;
  TOwnRegion* const own = OwnRegionOf(block);
  if (own && CacheFreed(*own, block))
    return;
  // The map forgets the block before its state word says free, so that a search that finds the
  // word free finds the block forgotten too. A block waiting in a cache is freed twice.
  if (own && (own->IsCached(block) || !own->Forget(block))) {
    LogNotHeld(payload);
    return;
  }
  StateWord(block).store(KFreeState, std::memory_order_release);
  if (own)
    own->NoteFreed();
}

TSharedMemoryPool* TSharedMemoryPool::SNewLocal(EKind kind) {
  auto* const created = static_cast<TSharedMemoryPool*>(AllocateMemory(sizeof(TSharedMemoryPool)));
  created->Init(kind);
  return created;
}

TSharedMemoryPool& EngineLocalPool() {
  static TSharedMemoryPool* const pool =
      TSharedMemoryPool::SNewLocal(TSharedMemoryPool::EKind::KLocal);
  return *pool;
}

} // namespace kestrix
