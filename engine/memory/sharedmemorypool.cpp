// The first-fit block pool. A search starts at the scan block (just behind the last block taken)
// in the current region, runs to the region's end, then from the region's start up to the scan
// block, then through the other regions of the ring; a free block absorbs the free blocks right
// behind it; when it absorbs the scan block it becomes the scan block, so that the scan block
// always stays a block boundary.
//
// The engine object pool lies in the engine area, where the other process can write its record
// and the words of every region. Each process allocates only from regions it made, and keeps
// their list, the cursors and a map of the blocks it holds in memory of its own: per region one
// bit per 32-byte unit in use, one per block start and one per block end. A block whose state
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
#include "engine/memory/threadcache.h"
#include "platform/virtualmemory.h"

namespace kestrix {
namespace {

constexpr int64_t KSizeOffset = 16;
constexpr int64_t KStateOffset = 24;
constexpr int64_t KNextRegionOffset = 32;
constexpr int64_t KUnit = 32;

int64_t& SizeWord(char* block) {
  return *reinterpret_cast<int64_t*>(block + KSizeOffset);
}
std::atomic_ref<int64_t> StateWord(char* block) {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(block + KStateOffset));
}
char*& NextRegionWord(char* endBlock) {
  return *reinterpret_cast<char**>(endBlock + KNextRegionOffset);
}
int64_t FirstBlockSize(int32_t regionSize) {
  return (regionSize - 40) & ~int64_t{31};
}
// The size of the block, header included, that serves a request of `bytes`.
int64_t BlockSizeFor(size_t bytes) {
  return static_cast<int64_t>((bytes + 63) & ~size_t{31});
}

[[noreturn]] void StopCorrupt() {
  static constexpr char16_t text[] = u"Memory corrupt: engine pool block";
  FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
}

// Whether a block of `size` bytes at `block` is a block of a region that ends at `end`.
bool FitsRegion(const char* block, int64_t size, const char* end) {
  return size >= TSharedMemoryPool::KHeaderSize && size % 32 == 0 && size <= end - block;
}

// A region of the engine object pool that this process made, with its map of the blocks this
// process holds there: bit u of `units` is set while unit u (32 bytes from the region's start)
// lies in a block handed out here and not freed, bit u of `starts` while such a block starts
// there and bit u of `ends` while one ends there (u its last unit), so that a held block's size is
// read from this process's memory alone, whatever the other threads free meanwhile. Bits change by
// atomic operations: set under the pool's lock, cleared by frees on any thread.
struct TOwnRegion {
  static constexpr int64_t KUnits = TSharedMemoryPool::KEngineRegionSize / KUnit;
  static constexpr int64_t KWords = KUnits / 64;

  char* base = nullptr;
  std::atomic<bool> outOfService{false};
  // Set whenever a block of the region is freed into it. A search that walks the whole region in
  // vain clears it and notes the request in `noFitFrom` (under the pool's lock): until the next
  // free, a request of that size or more passes the region over, so that a process whose regions
  // are full adds one without walking them all again for every request.
  std::atomic<bool> freedSinceWalk{false};
  int64_t noFitFrom = INT64_MAX;
  std::atomic<uint64_t> units[KWords];
  std::atomic<uint64_t> starts[KWords];
  std::atomic<uint64_t> ends[KWords];
  // Set while the block that starts at unit u waits in a thread's cache (still held). A byte per
  // unit, so that a cache marks and unmarks its blocks with plain stores: the caches of threads
  // that free blocks side by side never contend for a word, and no locked instruction is paid
  // on the way of every request and free.
  std::atomic<uint8_t> cached[KUnits];

  int64_t UnitOf(const char* at) const { return (at - base) / KUnit; }

  // Called once a block freed into the region reads free.
  void NoteFreed() { freedSinceWalk.store(true, std::memory_order_release); }

  // Whether a search for `bytes` passes the region over: out of service, or walked in vain for
  // as much since its last free.
  bool PassedOver(int64_t bytes) {
    if (outOfService.load())
      return true;
    if (freedSinceWalk.exchange(false, std::memory_order_acq_rel)) {
      noFitFrom = INT64_MAX;
      return false;
    }
    return bytes >= noFitFrom;
  }

  bool IsHeldStart(const char* block) const {
    const int64_t u = UnitOf(block);
    return (starts[u / 64].load(std::memory_order_acquire) >> (u % 64) & 1) != 0;
  }

  bool IsCached(const char* block) const {
    return cached[UnitOf(block)].load(std::memory_order_acquire) != 0;
  }

  // Marks the block as waiting in a cache; false when it was already (freed twice). Called by the
  // thread that frees the block, the one thread that changes its mark meanwhile.
  bool MarkCached(const char* block) {
    std::atomic<uint8_t>& mark = cached[UnitOf(block)];
    if (mark.load(std::memory_order_relaxed) != 0)
      return false;
    mark.store(1, std::memory_order_release);
    return true;
  }

  void UnmarkCached(const char* block) {
    cached[UnitOf(block)].store(0, std::memory_order_release);
  }

  // The first unit at or after `from` where a held block ends; KUnits when none does.
  int64_t NextEnd(int64_t from) const {
    for (int64_t u = from; u < KUnits; u = (u / 64 + 1) * 64) {
      const uint64_t word = ends[u / 64].load(std::memory_order_acquire) >> (u % 64);
      if (word != 0)
        return u + std::countr_zero(word);
    }
    return KUnits;
  }

  // Whether this process holds a block of exactly `size` bytes at `block` by its own map. Called
  // by the thread that frees the block, so that no other thread changes its bits meanwhile.
  bool HoldsExactly(const char* block, int64_t size) const { return HeldSize(block) == size; }

  // Whether a unit of [from, to) is held.
  bool AnyHeld(int64_t from, int64_t to) const {
    for (int64_t u = from; u < to;) {
      const int64_t bit = u % 64;
      const int64_t n = std::min<int64_t>(64 - bit, to - u);
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
      if ((units[u / 64].load(std::memory_order_acquire) & mask) != 0)
        return true;
      u += n;
    }
    return false;
  }

  // Sets (or clears) the unit bits of [from, to).
  void MarkUnits(int64_t from, int64_t to, bool held) {
    for (int64_t u = from; u < to;) {
      const int64_t bit = u % 64;
      const int64_t n = std::min<int64_t>(64 - bit, to - u);
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
      if (held)
        units[u / 64].fetch_or(mask, std::memory_order_release);
      else
        units[u / 64].fetch_and(~mask, std::memory_order_release);
      u += n;
    }
  }

  void MarkEnd(int64_t u, bool held) {
    const uint64_t bit = uint64_t{1} << (u % 64);
    if (held)
      ends[u / 64].fetch_or(bit, std::memory_order_release);
    else
      ends[u / 64].fetch_and(~bit, std::memory_order_release);
  }

  // Records a block of `size` bytes handed out here: its end and start before its units, so that
  // whoever finds the block held finds its bounds too.
  void Hold(const char* block, int64_t size) {
    const int64_t u = UnitOf(block);
    MarkEnd(u + size / KUnit - 1, true);
    starts[u / 64].fetch_or(uint64_t{1} << (u % 64), std::memory_order_release);
    MarkUnits(u, u + size / KUnit, true);
  }

  // Forgets a block handed out here: its units up to its end (the map's own record of its size,
  // never the size word), the end before the units, so that a search that finds the units free
  // finds no end of the old block left inside a new one. False when no block of this process
  // starts there.
  bool Forget(const char* block) {
    const int64_t first = UnitOf(block);
    const uint64_t startBit = uint64_t{1} << (first % 64);
    if ((starts[first / 64].fetch_and(~startBit, std::memory_order_acq_rel) & startBit) == 0)
      return false;
    const int64_t last = NextEnd(first);
    if (last == KUnits)
      return true;
    MarkEnd(last, false);
    MarkUnits(first, last + 1, false);
    return true;
  }

  // Gives the tail of a held block of `size` bytes from `bytes` on back: the block ends earlier.
  void Shorten(const char* block, int64_t size, int64_t bytes) {
    const int64_t first = UnitOf(block);
    MarkEnd(first + bytes / KUnit - 1, true);
    MarkEnd(first + size / KUnit - 1, false);
    MarkUnits(first + bytes / KUnit, first + size / KUnit, false);
  }

  // The bytes of the block this process holds at `block` by its own map; 0 when none starts there.
  // Exact while the caller keeps the block: other threads clear only the bits of other blocks.
  int64_t HeldSize(const char* block) const {
    if (!IsHeldStart(block))
      return 0;
    const int64_t last = NextEnd(UnitOf(block));
    return last == KUnits ? 0 : (last - UnitOf(block) + 1) * KUnit;
  }

  int64_t HeldBytes() const {
    int64_t units = 0;
    for (const std::atomic<uint64_t>& word : this->units)
      units += std::popcount(word.load(std::memory_order_relaxed));
    return units * KUnit;
  }
};

// This process's side of the engine object pool: its regions in the order made (they stay until
// the pool gives them back or leaves them, so that frees find them without a lock) and its ring
// cursors. Allocation takes the lock; frees only read the region list.
// The words that every request and free reads lie on lines of their own, apart from those the
// lock's holder writes.
struct TOwnSide {
  alignas(64) std::mutex lock;
  TSharedMemoryPool::TRing ring{};
  alignas(64) std::atomic<TOwnRegion*> regions[TSharedMemoryPool::KRegionSlots] = {};
  std::atomic<int32_t> count{0};
  // Raised whenever the regions are given back or left, so that the threads' caches forget the
  // blocks they kept from them.
  alignas(64) std::atomic<uint32_t> epoch{1};
};

// Constant-initialised and trivially destroyed, so that it serves threads that end after main.
constinit TOwnSide gOwnSide;

TOwnSide& OwnSide() {
  return gOwnSide;
}

// The region of this process's side of the engine object pool that holds the address; null when
// none does (a process-local pool's block, or one of the other process).
TOwnRegion* OwnRegionOf(const char* address) {
  // The region the calling thread's last look found, where its next free most likely lies; kept
  // by each thread, so that looks write no word that other threads read.
  struct TFound {
    TOwnRegion* region;
    uint32_t epoch;
  };
  constinit thread_local TFound tLastFound{nullptr, 0};
  TOwnSide& own = OwnSide();
  const auto holds = [address](const TOwnRegion* region) {
    return region && address >= region->base &&
           address < region->base + TSharedMemoryPool::KEngineRegionSize;
  };
  const uint32_t epoch = own.epoch.load(std::memory_order_acquire);
  if (tLastFound.epoch == epoch && holds(tLastFound.region))
    return tLastFound.region;
  const int32_t count = own.count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    TOwnRegion* const region = own.regions[i].load(std::memory_order_acquire);
    if (holds(region)) {
      tLastFound = {region, epoch};
      return region;
    }
  }
  return nullptr;
}

int32_t IndexOf(const TOwnRegion* region) {
  TOwnSide& own = OwnSide();
  const int32_t count = own.count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    if (own.regions[i].load(std::memory_order_acquire) == region)
      return i;
  }
  return -1;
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
// goes back to the pool when its thread ends, the lists and the every idle cache before a region is
// added; the blocks of regions since given back or left are forgotten (the side's epoch). A block's
// three records (its place in a cache, its cached mark in the map and its state word) change
// together, through TKeptBlock.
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

// A block that waits in a cache or a list: still held in its region's map, marked cached there,
// its state word free. Kept, handed out and given back only through these, so that its three
// records change in the order a search relies on.
struct TKeptBlock {
  char* block;
  TOwnRegion* region;

  // Keeps a block this process holds: marked cached, then its state word free. False (nothing
  // changed) when it was marked already: freed twice.
  static bool SKeep(TOwnRegion& region, char* block) {
    if (!region.MarkCached(block))
      return false;
    StateWord(block).store(TSharedMemoryPool::KFreeState, std::memory_order_release);
    return true;
  }
  // Hands the block out: in use before the mark goes, so that a search never meets it unmarked
  // and free.
  void HandOut() const {
    StateWord(block).store(1, std::memory_order_release);
    region->UnmarkCached(block);
  }
  // Gives the block back to its region: forgotten before the mark goes, so that a search never
  // meets it held, unmarked and free.
  void GiveBack() const {
    static_cast<void>(region->Forget(block));
    region->UnmarkCached(block);
    StateWord(block).store(TSharedMemoryPool::KFreeState, std::memory_order_release);
    region->NoteFreed();
  }
};

// One thread's cache. Its sizes and blocks change only inside its handshake (on that thread, or
// on a thread that gives it back while it is idle); the epoch and the bytes are read by other
// threads for UsedBytes.
struct alignas(64) TBlockCache {
  TCacheHandshake handshake;
  std::atomic<bool> claimed{false};
  std::atomic<uint32_t> epoch{0};
  std::atomic<int64_t> bytes{0};
  uint8_t counts[KSizeClasses] = {};
  // The requests and frees the cache serves before its thread next looks at the scan block.
  int32_t untilLook = KLookInterval;
  TKeptBlock blocks[KSizeClasses][KCacheDepth] = {};

  bool HasBlocks() const { return bytes.load(std::memory_order_relaxed) > 0; }
};

// The process's list of kept blocks of one size, shared by its threads under the list's lock;
// its epoch and bytes are read without it for UsedBytes.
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
        cache.blocks[index][i].GiveBack();
    }
  }
  std::fill(std::begin(cache.counts), std::end(cache.counts), uint8_t{0});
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

// Gives every idle cache (the calling thread's too) and the process's lists back to the pool,
// under the side's lock; true when any block went back.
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
    std::fill(std::begin(cache.counts), std::end(cache.counts), uint8_t{0});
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
    std::fill(std::begin(cache->counts), std::end(cache->counts), uint8_t{0});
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
    cache.blocks[SizeClassOf(size)][count++] = list.blocks[--list.count];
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
  TKeptBlock* const blocks = cache.blocks[SizeClassOf(size)];
  uint8_t& count = cache.counts[SizeClassOf(size)];
  std::copy(blocks + dropped, blocks + count, blocks);
  count = static_cast<uint8_t>(count - dropped);
  cache.bytes.store(cache.bytes.load(std::memory_order_relaxed) - dropped * size,
                    std::memory_order_relaxed);
}

// Moves the `moved` oldest blocks of `size` from the cache to the process's list; those the list
// has no room for go back to the pool.
void MoveToList(TBlockCache& cache, int64_t size, int32_t moved) {
  const TKeptBlock* const blocks = cache.blocks[SizeClassOf(size)];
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

// Counts a request or free of the cache, and every KLookInterval of them looks at the scan block
// (when the side's lock is free): one whose size word leaves its region damages the region.
void CountAndLook(TBlockCache& cache) {
  if (--cache.untilLook > 0)
    return;
  cache.untilLook = KLookInterval;
  TOwnSide& own = OwnSide();
  const std::unique_lock guard(own.lock, std::try_to_lock);
  if (!guard.owns_lock())
    return;
  char* const scan = own.ring.scan;
  TOwnRegion* const region = scan ? OwnRegionOf(scan) : nullptr;
  if (!region || region->outOfService.load())
    return;
  const char* const end = region->base + FirstBlockSize(TSharedMemoryPool::KEngineRegionSize);
  if (scan != end && !FitsRegion(scan, SizeWord(scan), end))
    TakeOutOfService(region->base);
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
    const TKeptBlock entry = cache.blocks[SizeClassOf(size)][--count];
    cache.bytes.store(cache.bytes.load(std::memory_order_relaxed) - size,
                      std::memory_order_relaxed);
    if (!FitToHandOut(entry, size))
      continue;
    // The header of the next block of the size is read when it is handed out.
    if (count > 0)
      __builtin_prefetch(cache.blocks[SizeClassOf(size)][count - 1].block);
    entry.HandOut();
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
// size; half of them go to the process's list when the cache holds its most of the size, all of
// them when the cache is over its budget.
inline void Keep(TBlockCache& cache, TOwnRegion& region, char* block, int64_t size) {
  if (!TKeptBlock::SKeep(region, block)) {
    LogNotHeld(block + TSharedMemoryPool::KHeaderSize);
    return;
  }
  uint8_t& count = cache.counts[SizeClassOf(size)];
  cache.blocks[SizeClassOf(size)][count++] = {block, &region};
  const int64_t bytes = cache.bytes.load(std::memory_order_relaxed) + size;
  cache.bytes.store(bytes, std::memory_order_relaxed);
  if (count == KCacheDepth)
    MoveToList(cache, size, KMoveBatch);
  else if (bytes > KCacheBudget)
    MoveToList(cache, size, count);
}

// Keeps a block that this process holds, being freed, in the calling thread's cache; false when
// the cache has no room for it or the map does not show exactly that block (the caller then frees
// it into the pool, which sorts the cases out).
bool CacheFreed(TOwnRegion& region, char* block) {
  const int64_t size = SizeWord(block);
  if (!IsCachedSize(size))
    return false;
  TBlockCache* const cache = EnterOwnCache();
  if (!cache)
    return false;
  const bool kept = region.HoldsExactly(block, size);
  if (kept) {
    CountAndLook(*cache);
    Keep(*cache, region, block, size);
  }
  cache->handshake.Leave();
  return kept;
}

// The number of blocks of `size` to take from the pool at once for the calling thread's cache.
int32_t TakenBatch(int64_t size) {
  if (!IsCachedSize(size) || !tCache)
    return 1;
  return static_cast<int32_t>(std::clamp<int64_t>(KTakenBatchBytes / size, 1, KMoveBatch));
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
  return IsInArea() ? OwnSide().ring : mRing;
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
      AbortOutOfMemory();
    region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(size));
    if (!region)
      AbortOutOfMemory();
    LinkOwnRegion(region);
  } else {
    int32_t slot = 0;
    while (slot < KRegionSlots && mRegions[slot])
      ++slot;
    if (slot == KRegionSlots)
      AbortOutOfMemory();
    if (mKind == EKind::KEngineObjects)
      region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(size));
    else if (mKind == EKind::KLocalExecutable)
      region = MapCodeRegion(size);
    else
      region = static_cast<char*>(platform::MapPages(static_cast<size_t>(size)));
    if (!region)
      AbortOutOfMemory();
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
    LinkIntoRing(own.ring, static_cast<char*>(region));
    own.ring.scan = static_cast<char*>(region);
  }
}

char* TSharedMemoryPool::Search(int64_t bytes, int64_t& found, bool inArea) {
  TRing& ring = inArea ? OwnSide().ring : mRing;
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
    // Further blocks of the size for the cache while the rest behind the last one holds them.
    for (const int32_t batch = TakenBatch(size); count < batch; ++count) {
      char* const next = taken[count - 1] + size;
      if (StateWord(next).load(std::memory_order_acquire) != KFreeState || SizeWord(next) < size)
        break;
      taken[count] = static_cast<char*>(AllocateUnlocked(bytes, true)) - KHeaderSize;
    }
  }
  // Kept from the last to the second, so that the next request takes the block behind the first;
  // given back when another thread gives the cache back meanwhile.
  TBlockCache* const cache = count > 1 ? EnterOwnCache() : nullptr;
  while (count > 1) {
    char* const block = taken[--count];
    TOwnRegion& region = *OwnRegionOf(block);
    if (cache)
      Keep(*cache, region, block, size);
    else
      TKeptBlock{block, &region}.GiveBack();
  }
  if (cache)
    cache->handshake.Leave();
  return taken[0] + KHeaderSize;
}

void* TSharedMemoryPool::AllocateUnlocked(size_t bytes, bool inArea) {
  TRing& ring = inArea ? OwnSide().ring : mRing;
  const int64_t a = BlockSizeFor(bytes);
  for (;;) {
    int64_t size = 0;
    // Before a region is added, every idle cache and the lists go back, where the search joins
    // them.
    char* block = TakeGivingBackFirst([&] { return Search(a, size, inArea); },
                                      [inArea] { return inArea && GiveBackKeptLocked(); },
                                      [&] {
                                        size = FirstBlockSize(RegionSize());
                                        return AddRegion();
                                      });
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
  own.ring = {};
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
