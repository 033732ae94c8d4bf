// The engine object pool's own record of the regions this process made: per region the map of
// the blocks it holds there and the record of each held block that a cache may keep
// (`TOwnRegion`), the side's list of its regions (`TOwnSide`) and the words of a block header.
// Private to the pool's files: nothing here lies in the area, so nothing here can be written by the
// other process.
//
// Thread-safety: as each type says. Lifetime: the side lives as long as the process; a region's
// record lives until the pool gives its regions back or leaves them.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "engine/memory/threadcache.h"

namespace kestrix::poolmap {

// The 32-byte unit of the pool's blocks and maps.
inline constexpr int64_t KUnit = 32;
// The pool's layout as TSharedMemoryPool declares it (checked there): a region's bytes, the
// regions a side may have, a block header's bytes and the state word of a free block.
inline constexpr int64_t KRegionBytes = 0x1000000;
inline constexpr int32_t KRegionSlots = 4096;
inline constexpr int64_t KHeaderBytes = 32;
inline constexpr int64_t KFreeState = -13;

// The words of a block header: its size at offset 16, its state at 24; and the word of a
// region's end block that points to the next region.
inline constexpr int64_t KSizeOffset = 16;
inline constexpr int64_t KStateOffset = 24;
inline constexpr int64_t KNextRegionOffset = 32;

inline int64_t& SizeWord(char* block) {
  return *reinterpret_cast<int64_t*>(block + KSizeOffset);
}
inline std::atomic_ref<int64_t> StateWord(char* block) {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(block + KStateOffset));
}
inline char*& NextRegionWord(char* endBlock) {
  return *reinterpret_cast<char**>(endBlock + KNextRegionOffset);
}
inline int64_t FirstBlockSize(int32_t regionSize) {
  return (regionSize - 40) & ~int64_t{31};
}

// Whether a block of `size` bytes at `block` is a block of a region that ends at `end`.
inline bool FitsRegion(const char* block, int64_t size, const char* end) {
  return size >= KHeaderBytes && size % 32 == 0 && size <= end - block;
}

// A region of the engine object pool that this process made, with its map of the blocks this
// process holds there: bit u of `units` is set while unit u (32 bytes from the region's start)
// lies in a block handed out here and not freed, bit u of `starts` while such a block starts
// there and bit u of `ends` while one ends there (u its last unit), so that a held block's size is
// read from this process's memory alone, whatever the other threads free meanwhile. Bits change by
// atomic operations: set under the pool's lock, cleared by frees on any thread.
struct TOwnRegion {
  static constexpr int64_t KUnits = KRegionBytes / KUnit;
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
  // The record of the block that starts at unit u while this process holds it and it is of a
  // size the caches keep: its size in units, and KCachedMark beside it while it waits in a thread's
  // cache (still held); 0 otherwise. It repeats the block's bits of `starts` and `ends` in one
  // word, so that a free that keeps the block and the request that takes it again read and write
  // one line of the map, not three. A cache marks and unmarks its blocks with plain stores: the
  // caches of threads that free blocks side by side never contend for a word, and no locked
  // instruction is paid on the way of every request and free.
  std::atomic<uint16_t> records[KUnits];

  static constexpr uint16_t KCachedMark = 0x8000;
  static_assert(KLargestCachedBlock / KUnit < KCachedMark);

  // The record of a held block of `size` bytes, not cached.
  static uint16_t RecordOf(int64_t size) {
    return IsCachedSize(size) ? static_cast<uint16_t>(size / KUnit) : 0;
  }

  int64_t UnitOf(const char* at) const { return static_cast<uint64_t>(at - base) / KUnit; }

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
    return (records[UnitOf(block)].load(std::memory_order_acquire) & KCachedMark) != 0;
  }

  // Marks the block as waiting in a cache; false (nothing changed) unless this process holds a
  // block of exactly `size` bytes there, of a size the caches keep, that is not marked already
  // (freed twice). Called by the thread that frees the block, the one thread that changes its
  // record meanwhile.
  bool MarkCached(const char* block, int64_t size) {
    std::atomic<uint16_t>& record = records[UnitOf(block)];
    const uint16_t held = RecordOf(size);
    if (held == 0 || record.load(std::memory_order_relaxed) != held)
      return false;
    record.store(held | KCachedMark, std::memory_order_release);
    return true;
  }

  // Unmarks a cached block of `size` bytes: held again by whoever takes it.
  void UnmarkCached(const char* block, int64_t size) {
    records[UnitOf(block)].store(RecordOf(size), std::memory_order_release);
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

  // Records a block of `size` bytes handed out here: its record, end and start before its units, so
  // that whoever finds the block held finds its bounds too.
  void Hold(const char* block, int64_t size) {
    const int64_t u = UnitOf(block);
    records[u].store(RecordOf(size), std::memory_order_relaxed);
    MarkEnd(u + size / KUnit - 1, true);
    starts[u / 64].fetch_or(uint64_t{1} << (u % 64), std::memory_order_release);
    MarkUnits(u, u + size / KUnit, true);
  }

  // Forgets a block handed out here: its units up to its end (the map's own record of its size,
  // never the size word), its record (its cached mark with it) once its start is gone and the end
  // before the units, so that a search that finds the units free finds no record or end of the old
  // block left inside a new one. False when no block of this process starts there.
  bool Forget(const char* block) {
    const int64_t first = UnitOf(block);
    const uint64_t startBit = uint64_t{1} << (first % 64);
    if ((starts[first / 64].fetch_and(~startBit, std::memory_order_acq_rel) & startBit) == 0)
      return false;
    records[first].store(0, std::memory_order_release);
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
    records[first].store(RecordOf(bytes), std::memory_order_release);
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
// the pool gives them back or leaves them, so that frees find them without a lock) and the lock
// under which it allocates (its ring cursors too). Frees only read the region list.
// The words that every request and free reads lie on lines of their own, apart from those the
// lock's holder writes.
struct TOwnSide {
  alignas(64) std::mutex lock;
  alignas(64) std::atomic<TOwnRegion*> regions[KRegionSlots] = {};
  std::atomic<int32_t> count{0};
  // Raised whenever the regions are given back or left, so that the threads' caches forget the
  // blocks they kept from them.
  alignas(64) std::atomic<uint32_t> epoch{1};
};

// Constant-initialised and trivially destroyed, so that it serves threads that end after main.
inline constinit TOwnSide gOwnSide;

inline TOwnSide& OwnSide() {
  return gOwnSide;
}

// The region of this process's side of the engine object pool that holds the address; null when
// none does (a process-local pool's block, or one of the other process).
inline TOwnRegion* OwnRegionOf(const char* address) {
  // The region the calling thread's last look found, where its next free most likely lies; kept
  // by each thread, so that looks write no word that other threads read.
  struct TFound {
    TOwnRegion* region;
    uint32_t epoch;
  };
  constinit thread_local TFound tLastFound{nullptr, 0};
  TOwnSide& own = OwnSide();
  const auto holds = [address](const TOwnRegion* region) {
    return region && address >= region->base && address < region->base + KRegionBytes;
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

inline int32_t IndexOf(const TOwnRegion* region) {
  TOwnSide& own = OwnSide();
  const int32_t count = own.count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    if (own.regions[i].load(std::memory_order_acquire) == region)
      return i;
  }
  return -1;
}

// A block that waits in a cache or a list: still held in its region's map, marked cached there,
// its state word free. Kept, handed out and given back only through these, so that its three
// records change in the order a search relies on.
struct TKeptBlock {
  char* block;
  TOwnRegion* region;

  // Keeps a block of `size` bytes that this process holds: marked cached, then its state word
  // free. False (nothing changed) unless the map shows exactly such a block, not marked already.
  static bool SKeep(TOwnRegion& region, char* block, int64_t size) {
    if (!region.MarkCached(block, size))
      return false;
    StateWord(block).store(KFreeState, std::memory_order_release);
    return true;
  }
  // Hands the block, of `size` bytes, out: in use before the mark goes, so that a search never
  // meets it unmarked and free.
  void HandOut(int64_t size) const {
    StateWord(block).store(1, std::memory_order_release);
    region->UnmarkCached(block, size);
  }
  // Gives the block back to its region: forgotten (its mark going with its record) after its
  // start, so that a search never meets it held, unmarked and free.
  void GiveBack() const {
    static_cast<void>(region->Forget(block));
    StateWord(block).store(KFreeState, std::memory_order_release);
    region->NoteFreed();
  }
};

} // namespace kestrix::poolmap
