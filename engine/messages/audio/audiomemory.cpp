// The audio blocks: record layout, the lock-free free list, pools and growth.
#include "engine/messages/audio/audiomemory.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/atomic.h"
#include "core/clock.h"
#include "core/debugkeys.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/memorymoves.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/memory/threadcache.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "platform/cpu.h"

namespace kestrix {
namespace {

std::atomic<OAudioMemoryRecord*> gRecord{nullptr};
bool gLaidOutHere = false;
TLogOnce gBadBlockLog;
TLogOnce gFreedTwiceLog;
TLogOnce gOfferedLog;

// The next-free word of a block that is off every list: taken by the process of a side (handed
// out or waiting in one of its caches), or being returned by it to the other side's list. A free
// tells by it a block freed twice from one the other process took, and the creator takes back
// what an attached process that ended without leaving had taken.
constexpr int32_t KTakenBy[2] = {-2, -3};
constexpr int32_t KReturningBy[2] = {-4, -5};
// This process's marks (its side's), set at start.
constinit std::atomic<int32_t> gTakenMark{KTakenBy[0]};
constinit std::atomic<int32_t> gReturningMark{KReturningBy[0]};

bool IsTaken(int32_t word) {
  return word == KTakenBy[0] || word == KTakenBy[1];
}

// This process's own record of each block, never the other process's to write: here (taken off
// the free list by this process, handed out or waiting in a thread's cache, and not given back or
// freed elsewhere) or not. A block that the record's lists offer and that is here is refused. It
// changes only when a block leaves or joins a list, never on a take from a cache or a free into
// one, so that threads write it only in the batches of the lists. Marked while a take-back
// collects a block, so that a chain that comes back on itself gives each block back once.
enum EHere : uint8_t { KNotHere, KHere, KCollected };
std::atomic<uint8_t> gHere[OAudioMemoryRecord::KMaximumBlocks];

[[gnu::always_inline]] inline EHere Here(int32_t index) {
  return static_cast<EHere>(gHere[index].load(std::memory_order_relaxed));
}

[[gnu::always_inline]] inline void SetHere(int32_t index, EHere state) {
  gHere[index].store(state, std::memory_order_relaxed);
}

// The first word of a block's header says which side's process holds the block (handed out) or
// keeps it (in a thread's cache), so that a free tells at once a block of its own from a second
// free or a block of the other process. Written and read by the thread that holds or keeps the
// block (the header shares the line of the caller's first bytes); the other process can write it,
// which can only make a free of this process take the slower way or be refused: what is handed
// out goes by this process's own record (gHere).
constexpr uint32_t KHeldMark = 0x484C4430;
constexpr uint32_t KKeptMark = 0x4B505430;
// This process's marks (its side added), set at start.
constinit std::atomic<uint32_t> gHeldMark{KHeldMark};
constinit std::atomic<uint32_t> gKeptMark{KKeptMark};

[[gnu::always_inline]] inline std::atomic_ref<uint32_t> MarkWord(void* data) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(
      static_cast<char*>(data) - OAudioMemoryAllocator::KBlockHeaderSize));
}

[[gnu::always_inline]] inline void Mark(void* data, const std::atomic<uint32_t>& mark) {
  MarkWord(data).store(mark.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ForgetHere() {
  for (std::atomic<uint8_t>& here : gHere)
    here.store(KNotHere, std::memory_order_relaxed);
}

OAudioMemoryRecord* Record() {
  return gRecord.load(std::memory_order_acquire);
}

std::atomic_ref<uint64_t> Head(OAudioMemoryRecord& r) {
  return std::atomic_ref<uint64_t>(r.freeHead);
}

std::atomic_ref<int32_t> Word(int32_t& word) {
  return std::atomic_ref<int32_t>(word);
}

std::atomic_ref<void*> Address(void*& word) {
  return std::atomic_ref<void*>(word);
}

// A growing pause after a lost compare-and-swap on the head word: threads that take and free at
// once then take turns instead of failing together and pulling the line back and forth.
class TBackoff {
public:
  void Pause() {
    for (int32_t i = 0; i < mPauses; ++i)
      platform::SpinPause();
    mPauses = std::min(mPauses * 2, KMostPauses);
  }

private:
  static constexpr int32_t KMostPauses = 64;
  int32_t mPauses = 1;
};

constexpr uint64_t HeadWord(uint32_t index, uint32_t tag) {
  return (uint64_t{tag} << 32) | index;
}

constexpr uint32_t HeadIndex(uint64_t head) {
  return static_cast<uint32_t>(head);
}

constexpr uint32_t HeadTag(uint64_t head) {
  return static_cast<uint32_t>(head >> 32);
}

// The record's block size, blocks per pool and pool bytes are this build's constants: the words
// that hold them are written for the other process and never read back, as it can write them.
constexpr int32_t KStride =
    OAudioMemoryAllocator::KBlockSize + OAudioMemoryAllocator::KBlockHeaderSize;
constexpr int32_t KPoolBytes = OAudioMemoryAllocator::KBlocksPerPool * KStride;

// The numbered blocks: those of the pools linked so far, bounded by the pool slots whatever the
// count word says.
int32_t BlockCount(OAudioMemoryRecord& r) {
  const int32_t pools = Word(r.poolCount).load(std::memory_order_acquire);
  return std::clamp(pools, 0, OAudioMemoryRecord::KPoolSlots) *
         OAudioMemoryAllocator::KBlocksPerPool;
}

// The pools this process found mapped, by slot: a pool address read from the record is looked up
// among the segments once, and afterwards only compared; once a slot's pool was found, another
// address read for that slot is refused, so that the places worked out from it never change.
std::atomic<void*> gCheckedPools[OAudioMemoryRecord::KPoolSlots];

// The place (header) of every block of the pools found, by number, worked out when its pool was
// found: a free finds its block's place with one load instead of a division. Null for the blocks
// of a pool not found.
constexpr int32_t KPlaceCount =
    OAudioMemoryRecord::KPoolSlots * OAudioMemoryAllocator::KBlocksPerPool;
std::atomic<char*> gPlaces[KPlaceCount];

// Works out the places of the blocks of a slot's pool (none when `memory` is null).
void SetPlaces(int32_t slot, char* memory) {
  for (int32_t i = 0; i < OAudioMemoryAllocator::KBlocksPerPool; ++i)
    gPlaces[slot * OAudioMemoryAllocator::KBlocksPerPool + i].store(
        memory ? memory + int64_t{i} * KStride : nullptr, std::memory_order_relaxed);
}

// Once the other process was let go: the record of this process's own memory that audio memory
// goes on with (null until then), and the pools of the shared record that this process had found,
// whose blocks it may still hold.
std::atomic<OAudioMemoryRecord*> gOwnRecord{nullptr};
std::atomic<void*> gRetiredPools[OAudioMemoryRecord::KPoolSlots];

// Whether the record is shared with another process (not private mode, not this process's own).
bool SharesRecord() {
  return OEngineArea::SIsShared() && !gOwnRecord.load(std::memory_order_relaxed);
}

// Whether a block lies in a pool of the shared record that this process left.
bool IsInRetiredPool(const void* block) {
  const auto* const place = static_cast<const char*>(block);
  for (const std::atomic<void*>& pool : gRetiredPools) {
    const auto* const start = static_cast<const char*>(pool.load(std::memory_order_relaxed));
    if (start && place >= start && place < start + KPoolBytes)
      return true;
  }
  return false;
}

void ForgetCheckedPools() {
  for (int32_t slot = 0; slot < OAudioMemoryRecord::KPoolSlots; ++slot) {
    if (gCheckedPools[slot].exchange(nullptr, std::memory_order_relaxed))
      SetPlaces(slot, nullptr);
  }
}

// Whether the pool of a slot, an address read from the record, lies in a segment mapped here.
bool IsMappedPool(int32_t slot, void* memory) {
  if (!memory)
    return false;
  const void* const checked = gCheckedPools[slot].load(std::memory_order_relaxed);
  if (checked)
    return checked == memory;
  if (!OEngineArea::SHoldsRange(memory, KPoolBytes))
    return false;
  SetPlaces(slot, static_cast<char*>(memory));
  gCheckedPools[slot].store(memory, std::memory_order_relaxed);
  return true;
}

// Whether a block's address, read from the record, is the place of that block in its pool.
bool IsPlaceOf(OAudioMemoryRecord& r, int32_t index, const void* block) {
  const int32_t slot = index / OAudioMemoryAllocator::KBlocksPerPool;
  void* const memory = Address(r.pools[slot]).load(std::memory_order_relaxed);
  return IsMappedPool(slot, memory) &&
         block == static_cast<char*>(memory) +
                      int64_t{index % OAudioMemoryAllocator::KBlocksPerPool} * KStride;
}

// The place of a block (its header) in its pool as this process found the pool; null while it
// has not found it.
char* CheckedPlace(int32_t index) {
  return index < KPlaceCount ? gPlaces[index].load(std::memory_order_relaxed) : nullptr;
}

// Whether a block header at `block` is that of block `index` in its pool: by the place where this
// process found the pool, or, for a pool it has not met yet (one whose blocks so far only the
// other process took), by the pool's address in the record once that lies in a segment mapped
// here.
bool IsBlockAt(OAudioMemoryRecord& r, int32_t index, const void* block) {
  if (const char* const place = CheckedPlace(index))
    return place == block;
  return IsPlaceOf(r, index, block);
}

// Keeps the blocks taken off the free list whose addresses in the record are their places in
// their pools, with their data addresses, here (marked kept when they go into a cache); a block
// that lies elsewhere is logged and kept out of circulation (counted used for good), and one that
// is here already (the other process put it on the list) is logged and left as it is. The number
// kept, in front.
int32_t KeepPlacedBlocks(OAudioMemoryRecord& r, int32_t* blocks, void** data, int32_t n,
                         bool intoCache) {
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (Here(blocks[i]) != KNotHere) {
      gOfferedLog.Log("Audio memory: block %d, which this process holds or keeps, was on the "
                      "free list; not handed out",
                      blocks[i]);
      Word(r.usedBlocks).fetch_sub(1);
      continue;
    }
    void* const block = Address(r.blocks[blocks[i]]).load(std::memory_order_relaxed);
    if (IsPlaceOf(r, blocks[i], block)) {
      data[kept] = CheckedPlace(blocks[i]) + OAudioMemoryAllocator::KBlockHeaderSize;
      SetHere(blocks[i], KHere);
      Mark(data[kept], intoCache ? gKeptMark : gHeldMark);
      blocks[kept++] = blocks[i];
      continue;
    }
    gBadBlockLog.Log("Audio memory: block %d lies at %p, outside its pool; not handed out",
                     blocks[i], block);
  }
  return kept;
}

// The block number in a block's header.
int32_t& HeaderIndex(void* block) {
  return static_cast<int32_t*>(block)[1];
}

// --- Moves between the lists and a thread, and what they have in flight ---
//
// A move (a take off the free list, a give-back, a return to the other side, a pool linked in, a
// returned list put back) names the blocks it moves on the moving thread's line of the record
// (OAudioInFlight) before it changes any of their words, and clears the line once they are where
// they go, so that the creator can put back what a process killed mid-move was moving
// (TakeBackFromEndedPeer). A thread's line is its cache's; the threads without a cache share the
// last line, one at a time. The moves of this process also pass a gate that the take-back closes
// while it looks at the lists, so that they hold still meanwhile; a move waits at the gate only
// then.

constexpr uint16_t KNoChain = 0xFFFF;
constexpr int32_t KMoveCapacity = OAudioInFlight::KCapacity;

struct TBlockCache;
constinit thread_local TBlockCache* tCache = nullptr;

// The line of the threads without a cache, and what makes them take turns on it.
std::atomic<OAudioInFlight*> gSharedLine{nullptr};
std::recursive_mutex gSharedLineLock;

// The moves under way in this process, and the take-back's closing of the gate. A thread counts
// once however deeply its moves nest (a take-back's give-backs are moves of its own).
std::atomic<int32_t> gMoves{0};
std::atomic<bool> gGateClosed{false};
constinit thread_local int32_t tMoveDepth = 0;

class TMove {
public:
  TMove();
  ~TMove() {
    if (--tMoveDepth == 0)
      gMoves.fetch_sub(1);
    if (mLocked)
      gSharedLineLock.unlock();
  }
  TMove(const TMove&) = delete;
  TMove& operator=(const TMove&) = delete;

  // Names the blocks moved (at most KMoveCapacity), in place of those named before.
  void Name(const int32_t* blocks, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
      Store(mLine->blocks[i], static_cast<uint16_t>(blocks[i]));
    Store(mLine->count, static_cast<uint16_t>(n));
  }
  // Names one block more.
  void Add(int32_t block) {
    const uint16_t count = std::atomic_ref<uint16_t>(mLine->count).load(std::memory_order_relaxed);
    Store(mLine->blocks[count], static_cast<uint16_t>(block));
    Store(mLine->count, static_cast<uint16_t>(count + 1));
  }
  void ClearBlocks() { Store(mLine->count, uint16_t{0}); }
  void SetChain(uint32_t first) { Store(mLine->chain, static_cast<uint16_t>(first)); }
  void ClearChain() { Store(mLine->chain, KNoChain); }

private:
  // Each word is written before the words of the blocks it names change, as the other process sees
  // them once this one ended.
  static void Store(uint16_t& word, uint16_t value) {
    std::atomic_ref<uint16_t>(word).store(value, std::memory_order_release);
  }

  OAudioInFlight* mLine = nullptr;
  bool mLocked = false;
};

// Puts the chain first..last (linked through the next-index table) in front of the free list,
// raising the tag.
void PushChain(OAudioMemoryRecord& r, int32_t first, int32_t last) {
  uint64_t head = Head(r).load(std::memory_order_relaxed);
  TBackoff backoff;
  for (;;) {
    Word(r.nextFree[last]).store(static_cast<int32_t>(HeadIndex(head)), std::memory_order_relaxed);
    if (Head(r).compare_exchange_weak(head,
                                      HeadWord(static_cast<uint32_t>(first), HeadTag(head) + 1),
                                      std::memory_order_release, std::memory_order_relaxed))
      return;
    backoff.Pause();
  }
}

// Puts n blocks, which no one holds any more, on the free list, a chain of at most a move's
// capacity at a time.
void Relist(OAudioMemoryRecord& r, const int32_t* blocks, int32_t n) {
  for (int32_t done = 0; done < n; done += KMoveCapacity) {
    const int32_t chunk = std::min(n - done, KMoveCapacity);
    const int32_t* const chain = blocks + done;
    TMove move;
    move.Name(chain, chunk);
    for (int32_t i = 0; i < chunk; ++i)
      SetHere(chain[i], KNotHere);
    for (int32_t i = 0; i + 1 < chunk; ++i)
      Word(r.nextFree[chain[i]]).store(chain[i + 1], std::memory_order_relaxed);
    PushChain(r, chain[0], chain[chunk - 1]);
    move.ClearBlocks();
  }
}

// Gives n blocks, which the caller holds or keeps, back to the free list as one chain.
void GiveBack(OAudioMemoryRecord& r, const int32_t* blocks, int32_t n) {
  Relist(r, blocks, n);
  if (n > 0)
    Word(r.usedBlocks).fetch_sub(n);
}

// Puts a block that the other process took, freed here, on the list of blocks returned to it;
// it no longer counts as used. False when the other process's mark is not on it (a second free).
bool Return(OAudioMemoryRecord& r, int32_t side, int32_t index) {
  TMove move;
  int32_t taken = KTakenBy[side];
  if (!Word(r.nextFree[index])
           .compare_exchange_strong(taken, gReturningMark.load(std::memory_order_relaxed)))
    return false;
  move.Name(&index, 1);
  std::atomic_ref<uint32_t> head(r.returnedHead[side]);
  uint32_t first = head.load(std::memory_order_relaxed);
  do
    Word(r.nextFree[index]).store(static_cast<int32_t>(first), std::memory_order_relaxed);
  while (!head.compare_exchange_weak(first, static_cast<uint32_t>(index), std::memory_order_release,
                                     std::memory_order_relaxed));
  Word(r.usedBlocks).fetch_sub(1);
  move.ClearBlocks();
  return true;
}

// Whether a block that is here waits in a cache (by its place where this process found its pool).
bool IsKept(int32_t index) {
  char* const place = CheckedPlace(index);
  return place && MarkWord(place + OAudioMemoryAllocator::KBlockHeaderSize)
                          .load(std::memory_order_relaxed) == gKeptMark.load();
}

// Collects blocks that come back for the free list, a chunk at a time.
class TRelister {
public:
  explicit TRelister(OAudioMemoryRecord& r) : mRecord(r) {}
  ~TRelister() {
    Relist(mRecord, mBlocks, mCount);
    mMove.ClearBlocks();
  }
  TRelister(const TRelister&) = delete;
  TRelister& operator=(const TRelister&) = delete;

  // Takes the block unless it is here (unless `heldHereToo` and it is handed out, not kept) or
  // collected already; whether it took it.
  bool Add(int32_t index, bool heldHereToo) {
    const EHere here = Here(index);
    if (here == KCollected || (here == KHere && (!heldHereToo || IsKept(index)))) {
      gOfferedLog.Log("Audio memory: block %d came back while this process holds or keeps it; "
                      "refused",
                      index);
      return false;
    }
    SetHere(index, KCollected);
    mMove.Add(index);
    mBlocks[mCount++] = index;
    if (mCount == KChunk) {
      Relist(mRecord, mBlocks, mCount);
      mCount = 0;
    }
    return true;
  }

private:
  static constexpr int32_t KChunk = KMoveCapacity;
  // The blocks collected and not yet relisted are in flight.
  TMove mMove;
  OAudioMemoryRecord& mRecord;
  int32_t mBlocks[KChunk];
  int32_t mCount = 0;
};

// Puts the blocks returned to a side back on the free list: those of this process (held here,
// freed by the other one), or those of a process of the other side that is gone. A chain the
// other process wrote is followed at most as far as there are blocks.
void TakeBackReturned(OAudioMemoryRecord& r, int32_t side) {
  std::atomic_ref<uint32_t> head(r.returnedHead[side]);
  if (head.load(std::memory_order_relaxed) == OAudioMemoryAllocator::KNoBlock)
    return;
  // The rest of the list taken is in flight as a chain.
  TMove move;
  uint32_t next = head.exchange(OAudioMemoryAllocator::KNoBlock, std::memory_order_acq_rel);
  move.SetChain(next);
  const auto count = static_cast<uint32_t>(BlockCount(r));
  {
    TRelister relister(r);
    for (uint32_t steps = 0; next != OAudioMemoryAllocator::KNoBlock && steps < count; ++steps) {
      if (next >= count) {
        gBadBlockLog.Log("Audio memory: returned block %u beyond the blocks", next);
        break;
      }
      const auto index = static_cast<int32_t>(next);
      next = static_cast<uint32_t>(Word(r.nextFree[index]).load(std::memory_order_relaxed));
      static_cast<void>(relister.Add(index, true));
      move.SetChain(next);
    }
  }
  move.ClearChain();
}

// Takes up to `wanted` blocks off the front of the free list with one compare-and-swap and counts
// them used; the number taken (0 when the list is empty). The head word is unchanged only when
// no block was taken or given back since it was read (every give-back raises the tag), so the
// links read on the way describe the list the swap removes them from.
int32_t TakeChain(OAudioMemoryRecord& r, int32_t* blocks, int32_t wanted) {
  TMove move;
  uint64_t head = Head(r).load(std::memory_order_acquire);
  TBackoff backoff;
  int32_t n = 0;
  for (;; backoff.Pause()) {
    // Read after the head: a pool linked in after the count was read is counted.
    const auto count = static_cast<uint32_t>(BlockCount(r));
    uint32_t next = HeadIndex(head);
    if (next == OAudioMemoryAllocator::KNoBlock)
      return 0;
    if (next >= count) {
      gBadBlockLog.Log("Audio memory: free list head %u beyond the blocks", next);
      return 0;
    }
    // A link beyond the blocks ends the chain; it becomes the head and the next take reports it.
    for (n = 0; n < wanted && next < count; ++n) {
      blocks[n] = static_cast<int32_t>(next);
      next = static_cast<uint32_t>(Word(r.nextFree[next]).load(std::memory_order_relaxed));
    }
    move.Name(blocks, n);
    if (Head(r).compare_exchange_weak(head, HeadWord(next, HeadTag(head)),
                                      std::memory_order_acq_rel))
      break;
  }
  const int32_t taken = gTakenMark.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < n; ++i)
    Word(r.nextFree[blocks[i]]).store(taken, std::memory_order_release);
  move.ClearBlocks();
  // The most used blocks count one handed out; the rest wait in the taker's cache.
  AtomicStoreMax(&r.mostUsedBlocks, Word(r.usedBlocks).fetch_add(n) + 1);
  return n;
}

// --- Threads' caches of blocks ---
//
// A thread keeps up to 16 freed blocks for its next takes, so that a take or a free touches only
// its own cache line, without locked operations on the shared head word and counters. The
// cached blocks stay counted used in the shared record (the other process cannot take them);
// this process reports them apart. A take that finds the free list empty gives every cache of
// this process back first; a thread gives its cache back when it ends, and stop gives every
// cache back before the record is forgotten, so that no cache holds a block of a former record.
// A block enters a cache only once found at its place (taken off the free list, or freed by its
// data address), and keeps that data address there: a take from the cache looks at nothing more.

constexpr int32_t KCacheCapacity = 16;
// Blocks taken from the free list into an empty cache, and given back from a full one.
constexpr int32_t KCacheBatch = 8;
// The record's last line of each side is the one of the threads without a cache.
constexpr int32_t KCacheSlots = OAudioMemoryRecord::KCacheSlots - 1;
static_assert(KCacheCapacity <= KMoveCapacity, "a cache's blocks are given back in one move");
// Each line lies on a line of its own in the area: the record follows the engine object pool.
static_assert((sizeof(OEngineAreaHeader) + sizeof(TSharedMemoryPool) +
               offsetof(OAudioMemoryRecord, inFlight)) %
                  64 ==
              0);

// One cache slot. The slots are never freed, so a thread that gives another's cache back never
// touches freed memory. The owner enters the handshake around each take and free and uses the
// free list directly when it cannot; a thread that gives the cache back empties it only while the
// owner is outside. Blocks and count change only inside the handshake; count is read without it
// for statistics.
struct alignas(64) TBlockCache {
  TCacheHandshake handshake;
  std::atomic<bool> claimed{false};
  std::atomic<int32_t> count{0};
  // The owner's line in the record, for its moves.
  std::atomic<OAudioInFlight*> line{nullptr};
  // The cached blocks by position: their numbers and their data addresses.
  int32_t blocks[KCacheCapacity] = {};
  void* data[KCacheCapacity] = {};

  bool HasBlocks() const { return count.load(std::memory_order_relaxed) > 0; }
};

TBlockCache gCaches[KCacheSlots];
// The lines while no record is there.
OAudioInFlight gNoLines[OAudioMemoryRecord::KCacheSlots];

// Points every cache and the threads without one at their lines (this side's of the record,
// cleared; or none).
void SetLines(OAudioInFlight* lines) {
  OAudioInFlight* const to = lines ? lines : gNoLines;
  for (int32_t i = 0; i <= KCacheSlots; ++i) {
    std::atomic_ref<uint16_t>(to[i].count).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(to[i].chain).store(KNoChain, std::memory_order_relaxed);
  }
  for (int32_t i = 0; i < KCacheSlots; ++i)
    gCaches[i].line.store(&to[i], std::memory_order_relaxed);
  gSharedLine.store(&to[KCacheSlots], std::memory_order_relaxed);
}

TMove::TMove() {
  if (tMoveDepth++ == 0) {
    for (;;) {
      gMoves.fetch_add(1);
      if (!gGateClosed.load())
        break;
      gMoves.fetch_sub(1);
      while (gGateClosed.load())
        YieldWhileWaiting();
    }
  }
  if (TBlockCache* const cache = tCache) {
    mLine = cache->line.load(std::memory_order_relaxed);
    return;
  }
  gSharedLineLock.lock();
  mLocked = true;
  mLine = gSharedLine.load(std::memory_order_relaxed);
}

// Set once this thread found no free slot (or has ended): it uses the free list directly.
constinit thread_local bool tWithoutCache = false;

// The data of the newest block of the caller's cache, taken out of it; null when it is empty.
[[gnu::always_inline]] inline void* PopCached(TBlockCache& cache) {
  const int32_t count = cache.count.load(std::memory_order_relaxed);
  if (count == 0)
    return nullptr;
  cache.count.store(count - 1, std::memory_order_relaxed);
  void* const data = cache.data[count - 1];
  Mark(data, gHeldMark);
  return data;
}

// Keeps a block in the caller's cache; false when it is full.
[[gnu::always_inline]] inline bool PushCached(TBlockCache& cache, int32_t index, void* data) {
  const int32_t count = cache.count.load(std::memory_order_relaxed);
  if (count == KCacheCapacity)
    return false;
  cache.blocks[count] = index;
  cache.data[count] = data;
  Mark(data, gKeptMark);
  cache.count.store(count + 1, std::memory_order_relaxed);
  return true;
}

// Gives the blocks of a marked cache back to the free list; true when there were any.
bool Empty(OAudioMemoryRecord& r, TBlockCache& cache) {
  const int32_t count = cache.count.load(std::memory_order_relaxed);
  GiveBack(r, cache.blocks, count);
  cache.count.store(0, std::memory_order_relaxed);
  return count > 0;
}

// The exit hook: gives the ending thread's cache back and frees its slot.
void CacheThreadEnded(void* slot) {
  EndThreadSlot(slot, tCache, tWithoutCache, [](TBlockCache& cache) {
    cache.handshake.Reclaim();
    if (OAudioMemoryRecord* const r = Record())
      static_cast<void>(Empty(*r, cache));
    cache.handshake.Unreclaim();
  });
}

// Made at start, so that a thread that takes blocks never makes it.
TThreadCacheExit& CacheExit() {
  static TThreadCacheExit exit(&CacheThreadEnded);
  return exit;
}

// The calling thread's cache, claimed on first use; null when no slot was free.
TBlockCache* OwnCache() {
  if (TBlockCache* const cache = tCache)
    return cache;
  return tWithoutCache ? nullptr : ClaimThreadSlot(gCaches, CacheExit(), tCache, tWithoutCache);
}

// Gives back every cache of this process whose owner is outside it and that no other thread is
// giving back; true when any block came back.
bool EmptyCaches(OAudioMemoryRecord& r) {
  return GiveBackIdleCaches(gCaches, [&r](TBlockCache& cache) { return Empty(r, cache); });
}

// Marks every cache and waits until its owner is outside: its owner then takes from and frees
// to the free list directly until UnmarkAllCaches.
void MarkAllCaches() {
  for (TBlockCache& cache : gCaches)
    cache.handshake.Reclaim();
  static_cast<void>(TCacheHandshake::SOwnersSeen());
  for (TBlockCache& cache : gCaches)
    cache.handshake.WaitForOwner();
}

void UnmarkAllCaches() {
  for (TBlockCache& cache : gCaches)
    cache.handshake.Unreclaim();
}

// Gives every cache back, waiting for owners inside theirs (at stop, when threads no longer
// take blocks).
void EmptyAllCaches(OAudioMemoryRecord& r) {
  MarkAllCaches();
  for (TBlockCache& cache : gCaches)
    static_cast<void>(Empty(r, cache));
  UnmarkAllCaches();
}

// The blocks in this process's caches.
int32_t CachedBlocks() {
  int32_t cached = 0;
  for (const TBlockCache& cache : gCaches)
    cached += cache.count.load(std::memory_order_relaxed);
  return cached;
}

// Takes off the free list that found no block to keep (each refused) before a take gives up: a
// list the other process filled with refused blocks costs a bounded number of tries.
constexpr int32_t KTakeTries = 16;

// One block off the free list, found at its place; null when none is.
void* TakeFromList(OAudioMemoryRecord& r) {
  int32_t index = -1;
  void* data = nullptr;
  for (int32_t tries = 0; tries < KTakeTries; ++tries) {
    const int32_t taken = TakeChain(r, &index, 1);
    if (KeepPlacedBlocks(r, &index, &data, taken, false) == 1)
      return data;
    if (taken == 0)
      break;
  }
  return nullptr;
}

// A block for a caller whose cache is empty, or who has none: the cache is filled from the
// free list first; null when none is free.
void* TakeUncached(OAudioMemoryRecord& r) {
  TBlockCache* const cache = OwnCache();
  if (!cache || !cache->handshake.Enter())
    return TakeFromList(r);
  for (int32_t tries = 0; tries < KTakeTries && cache->count.load(std::memory_order_relaxed) == 0;
       ++tries) {
    const int32_t taken = TakeChain(r, cache->blocks, KCacheBatch);
    const int32_t kept = KeepPlacedBlocks(r, cache->blocks, cache->data, taken, true);
    cache->count.store(kept, std::memory_order_relaxed);
    if (taken == 0)
      break;
  }
  void* const data = PopCached(*cache);
  cache->handshake.Leave();
  return data;
}

// The free that the caller's cache cannot keep as it is (full, or not claimed yet): a full cache
// first gives its oldest blocks back; without a cache the block goes back to the free list.
[[gnu::noinline]] void FreeUncached(OAudioMemoryRecord& r, int32_t index, void* data) {
  TBlockCache* const cache = OwnCache();
  if (!cache || !cache->handshake.Enter()) {
    GiveBack(r, &index, 1);
    return;
  }
  if (!PushCached(*cache, index, data)) {
    GiveBack(r, cache->blocks, KCacheBatch);
    std::copy(cache->blocks + KCacheBatch, cache->blocks + KCacheCapacity, cache->blocks);
    std::copy(cache->data + KCacheBatch, cache->data + KCacheCapacity, cache->data);
    cache->count.store(KCacheCapacity - KCacheBatch, std::memory_order_relaxed);
    static_cast<void>(PushCached(*cache, index, data));
  }
  cache->handshake.Leave();
}

// The side of this process in the record (its lines, its returned blocks).
int32_t OwnSide() {
  return OEngineArea::SSide();
}

// Puts the blocks returned to this process back on the free list; on the creator also those
// returned to the other side while no process is attached there.
void TakeBackReturnedBlocks(OAudioMemoryRecord& r) {
  TakeBackReturned(r, OwnSide());
  const OEngineAreaHeader* const header = OEngineArea::SHeader();
  if (SharesRecord() && OEngineArea::SIsCreator() && header &&
      std::atomic_ref<const uint8_t>(header->attached).load() == 0)
    TakeBackReturned(r, 1 - OwnSide());
}

void RefuseSecondFree(int32_t index) {
  gFreedTwiceLog.Log("Audio memory: block %d was freed twice; refused", index);
}

// A free of a block whose mark is not this process's held mark: refused when this process keeps
// the block or the block is on a list already (freed twice); a block held here under another mark
// (the other process wrote it) goes back to the free list; otherwise the other process took it,
// and it goes back to that process (in private mode, where there is none, to the free list).
[[gnu::noinline, gnu::cold]] void FreeNotHeld(OAudioMemoryRecord& r, int32_t index, uint32_t mark) {
  if (Here(index) == KHere && mark != gKeptMark.load()) {
    GiveBack(r, &index, 1);
    return;
  }
  if (Here(index) != KNotHere) {
    RefuseSecondFree(index);
    return;
  }
  if (SharesRecord()) {
    if (!Return(r, 1 - OwnSide(), index))
      RefuseSecondFree(index);
    return;
  }
  if (!IsTaken(Word(r.nextFree[index]).load(std::memory_order_relaxed))) {
    RefuseSecondFree(index);
    return;
  }
  GiveBack(r, &index, 1);
}

// How long a take-back waits for this process's moves under way to finish.
constexpr int32_t KGateWaitMs = 3000;

// The gate of this process's moves closed for a take-back, once no move is under way (at most
// KGateWaitMs); the take-back's own moves pass. False when a move did not finish in time.
class TGateClosed {
public:
  TGateClosed() {
    ++tMoveDepth;
    gGateClosed.store(true);
    TTimeStamp start;
    start.SetNow();
    while (gMoves.load() != 0 && start.ElapsedMs() < KGateWaitMs)
      YieldWhileWaiting();
    mClosed = gMoves.load() == 0;
  }
  ~TGateClosed() {
    gGateClosed.store(false);
    --tMoveDepth;
  }
  TGateClosed(const TGateClosed&) = delete;
  TGateClosed& operator=(const TGateClosed&) = delete;
  explicit operator bool() const { return mClosed; }

private:
  bool mClosed = false;
};

// Follows a list from `first` (at most as far as there are blocks, as the other process may have
// written its links), calling `visit` with each block not seen before.
template <class TVisit>
void FollowList(OAudioMemoryRecord& r, uint32_t first, std::vector<bool>& seen, TVisit&& visit) {
  const auto count = static_cast<uint32_t>(seen.size());
  for (uint32_t next = first, steps = 0; next < count && steps < count && !seen[next]; ++steps) {
    seen[next] = true;
    visit();
    next = static_cast<uint32_t>(Word(r.nextFree[next]).load(std::memory_order_relaxed));
  }
}

// The blocks on the free list and on both returned lists (while no move is under way); their
// number.
int32_t MarkListed(OAudioMemoryRecord& r, std::vector<bool>& listed) {
  int32_t n = 0;
  const auto count = [&n] { ++n; };
  FollowList(r, HeadIndex(Head(r).load(std::memory_order_acquire)), listed, count);
  for (uint32_t& returned : r.returnedHead)
    FollowList(r, std::atomic_ref<uint32_t>(returned).load(std::memory_order_acquire), listed,
               count);
  return n;
}

// Takes back what a process of the other side that ended without leaving had: every block it had
// taken (handed out, kept in its caches, taken a moment ago) or was returning, every block its
// lines name as in flight that is on no list and not taken here, and the blocks returned to it;
// then counts the used blocks afresh from the lists. Runs while this process's moves wait at the
// gate, so that the lists hold still.
void TakeBackFromEndedPeer() {
  OAudioMemoryRecord* const r = Record();
  if (!r)
    return;
  const TGateClosed gate;
  if (!gate) {
    gBadBlockLog.Log("Audio memory: a move of this process did not finish within %d ms; the blocks "
                     "of the ended process are not taken back",
                     KGateWaitMs);
    return;
  }
  const int32_t side = 1 - OwnSide();
  const int32_t count = BlockCount(*r);
  std::vector<bool> listed(static_cast<size_t>(count));
  MarkListed(*r, listed);
  const int32_t ownTaken = gTakenMark.load();
  // A block on a list, or taken back already (marked so in `listed` too), is not lost.
  const auto lost = [&](uint32_t block) {
    const auto b = static_cast<int32_t>(block);
    return block < static_cast<uint32_t>(count) && !listed[block] &&
           Word(r->nextFree[b]).load() != ownTaken &&
           IsPlaceOf(*r, b, Address(r->blocks[b]).load());
  };
  {
    TRelister relister(*r);
    const auto takeBack = [&](uint32_t block) {
      listed[block] = true;
      static_cast<void>(relister.Add(static_cast<int32_t>(block), true));
    };
    for (int32_t b = 0; b < count; ++b) {
      const int32_t word = Word(r->nextFree[b]).load();
      if ((word == KTakenBy[side] || word == KReturningBy[side]) && lost(static_cast<uint32_t>(b)))
        takeBack(static_cast<uint32_t>(b));
    }
    for (OAudioInFlight& line : r->inFlight[side]) {
      std::atomic_ref<uint16_t> named(line.count);
      std::atomic_ref<uint16_t> chain(line.chain);
      const int32_t n = std::min<int32_t>(named.load(), OAudioInFlight::KCapacity);
      for (int32_t i = 0; i < n; ++i) {
        if (const uint32_t b = std::atomic_ref<uint16_t>(line.blocks[i]).load(); lost(b))
          takeBack(b);
      }
      for (uint32_t b = chain.load(); lost(b);) {
        const auto next = static_cast<uint32_t>(Word(r->nextFree[b]).load());
        takeBack(b);
        b = next;
      }
      named.store(0);
      chain.store(KNoChain);
    }
  }
  TakeBackReturned(*r, side);
  std::vector<bool> listedNow(static_cast<size_t>(count));
  Word(r->usedBlocks).store(count - MarkListed(*r, listedNow));
}

// The take that the caller's cache cannot serve; null when no block is free.
[[gnu::noinline]] void* AllocateUncached() {
  OAudioMemoryRecord* const r = Record();
  // A record the other process has not laid out yet has no blocks.
  if (!r || BlockCount(*r) == 0)
    return nullptr;
  TakeBackReturnedBlocks(*r);
  // Audio memory grows on the GUI side, ahead of need: a take that finds no block fails.
  return TakeGivingBackFirst([r] { return TakeUncached(*r); }, [r] { return EmptyCaches(*r); },
                             [] { return static_cast<void*>(nullptr); });
}

int32_t OptionPoolCount() {
  const TOptionLookup option = TOptionRegistry::SGetOption("AudioMemorySize");
  return OAudioMemoryAllocator::SPoolCountForOption(
      option ? option.GetInt(1, OAudioMemoryAllocator::KDefaultPoolCount)
             : OAudioMemoryAllocator::KDefaultPoolCount);
}

constexpr int32_t KPoolBlocks = OAudioMemoryAllocator::KBlocksPerPool;

// Links the blocks of a pool into the free list of a record.
void AddPool(OAudioMemoryRecord& r, void* poolMemory) {
  if (!poolMemory)
    return;
  const int32_t pool = Word(r.poolCount).load();
  if (pool < 0 || (pool + 1) * KPoolBlocks > OAudioMemoryRecord::KMaximumBlocks) {
    gBadBlockLog.Log("Audio memory: no block numbers left for pool %d", pool);
    return;
  }
  const int32_t first = pool * KPoolBlocks;
  char* const memory = static_cast<char*>(poolMemory);
  TMove move;
  for (int32_t i = 0; i < KPoolBlocks; ++i) {
    void* const block = memory + int64_t{i} * KStride;
    HeaderIndex(block) = first + i;
    Address(r.blocks[first + i]).store(block, std::memory_order_relaxed);
    Word(r.nextFree[first + i]).store(first + i + 1, std::memory_order_relaxed);
  }
  // Its blocks are in flight from the moment they count until they are on the free list.
  move.SetChain(static_cast<uint32_t>(first));
  Word(r.poolCount).store(pool + 1, std::memory_order_release);
  PushChain(r, first, first + KPoolBlocks - 1);
  move.ClearChain();
}

// A new pool segment, recorded in the first empty pool slot of a record; null without a segment.
void* ReservePool(OAudioMemoryRecord& r) {
  for (void*& slot : r.pools) {
    if (Address(slot).load())
      continue;
    void* const memory = OEngineArea::SAllocateFixedSegment(KPoolBytes);
    if (!memory)
      return nullptr;
    Address(slot).store(memory);
    return memory;
  }
  AbortOutOfMemory();
}

void LayOut(OAudioMemoryRecord& r) {
  r.poolCount = 0;
  r.blocksPerPool = OAudioMemoryAllocator::KBlocksPerPool;
  r.blockSize = OAudioMemoryAllocator::KBlockSize;
  r.freeHead = HeadWord(OAudioMemoryAllocator::KNoBlock, 0);
  std::fill(std::begin(r.returnedHead), std::end(r.returnedHead), OAudioMemoryAllocator::KNoBlock);
  std::fill(std::begin(r.pools), std::end(r.pools), nullptr);
  r.poolBytes = KPoolBytes;
  r.usedBlocks = 0;
  r.mostUsedBlocks = 0;
  r.keepHotCursor = 0;
  r.addPoolRequests = 0;
  const int32_t pools = OptionPoolCount();
  for (int32_t i = 0; i < pools; ++i)
    AddPool(r, ReservePool(r));
}

// Once the other process was let go (it made a segment of the area smaller, maybe this record's),
// nothing of the shared record is relied on: the blocks this process holds stay with their
// holders (a free of one is taken and dropped), the blocks in its caches stay where they are, and
// blocks come from a record and pools of this process's own memory from now on. Said once.
void GoOnWithOwnRecord() {
  if (!Record() || gOwnRecord.load())
    return;
  MarkAllCaches();
  for (TBlockCache& cache : gCaches)
    cache.count.store(0, std::memory_order_relaxed);
  // Meanwhile a take finds no block and a free is dropped.
  gRecord.store(nullptr, std::memory_order_release);
  for (int32_t slot = 0; slot < OAudioMemoryRecord::KPoolSlots; ++slot)
    gRetiredPools[slot].store(gCheckedPools[slot].load());
  ForgetCheckedPools();
  ForgetHere();
  auto* const own = new OAudioMemoryRecord{};
  LayOut(*own);
  SetLines(own->inFlight[OwnSide()]);
  gOwnRecord.store(own);
  gLaidOutHere = true;
  gRecord.store(own, std::memory_order_release);
  UnmarkAllCaches();
  LogToInstalledSinkF("Internal Error",
                      "Audio memory: the other process was let go; audio blocks now come from %d "
                      "pools of this process's own memory, and blocks held from the shared pools "
                      "are dropped when freed",
                      Word(own->poolCount).load());
}

// Links a pool reserved on the GUI side. Only the pool in the first slot not yet linked is taken
// (pools are reserved and sent in slot order); any other address is logged once and dropped.
void HandleAddPool(const OAudioMemoryAllocatorAddPool& message) {
  void* const memory = const_cast<void*>(message.memory);
  OAudioMemoryRecord* const r = OAudioMemoryAllocator::SRecord();
  if (!r)
    return;
  const int32_t pool = Word(r->poolCount).load();
  if (!memory || pool < 0 || pool >= OAudioMemoryRecord::KPoolSlots ||
      Address(r->pools[pool]).load() != memory || !IsMappedPool(pool, memory)) {
    static TLogOnce stray;
    stray.Log("Audio memory: %p is not the next pool to add; dropped", memory);
    return;
  }
  OAudioMemoryAllocator::SAddPool(memory);
  Word(r->addPoolRequests).fetch_sub(1);
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OAudioMemoryAllocatorAddPool, &HandleAddPool>();
  return true;
}();

} // namespace

void OAudioMemoryAllocator::SStart(void* record, bool layOut) {
  static_cast<void>(CacheExit());
  [[maybe_unused]] static const bool clientAdded = [] {
    OEngineArea::SAddClient(
        {.peerEnded = &TakeBackFromEndedPeer, .peerDetached = &GoOnWithOwnRecord});
    return true;
  }();
  ForgetCheckedPools();
  ForgetHere();
  EnablePlainCacheOwners();
  auto* const r = static_cast<OAudioMemoryRecord*>(record);
  // A record that a process attached before this one left to the creator is used as it is: the
  // creator may still hold blocks of its pools, which a new layout would hand out again.
  const bool left = layOut && OEngineArea::SIsShared() && !OEngineArea::SIsCreator() &&
                    Word(r->poolCount).load() > 0;
  gLaidOutHere = layOut && !left;
  gHeldMark.store(KHeldMark + static_cast<uint32_t>(OwnSide()));
  gKeptMark.store(KKeptMark + static_cast<uint32_t>(OwnSide()));
  gTakenMark.store(KTakenBy[OwnSide()]);
  gReturningMark.store(KReturningBy[OwnSide()]);
  SetLines(r->inFlight[OwnSide()]);
  gRecord.store(r, std::memory_order_release);
  if (gLaidOutHere)
    LayOut(*r);
}

void OAudioMemoryAllocator::SStop() {
  OAudioMemoryRecord* const r = Record();
  // The other process goes on with the record, and a later start must find the caches empty.
  if (r) {
    EmptyAllCaches(*r);
    TakeBackReturnedBlocks(*r);
  }
  // While the other process is there it may hold blocks of every pool, and pools it made itself
  // are listed in the record: the record stays as it is and its pools go with the area.
  if (r && gLaidOutHere && !OEngineArea::SPeerPresent()) {
    for (void*& pool : r->pools) {
      if (void* const memory = Address(pool).exchange(nullptr))
        OEngineArea::SFreeFixedSegment(memory);
    }
    Word(r->poolCount).store(0);
    Head(*r).store(HeadWord(KNoBlock, 0));
    for (uint32_t& returned : r->returnedHead)
      std::atomic_ref<uint32_t>(returned).store(KNoBlock);
  }
  gRecord.store(nullptr, std::memory_order_release);
  SetLines(nullptr);
  gLaidOutHere = false;
  ForgetCheckedPools();
  for (std::atomic<void*>& pool : gRetiredPools)
    pool.store(nullptr, std::memory_order_relaxed);
  delete gOwnRecord.exchange(nullptr);
}

OAudioMemoryRecord* OAudioMemoryAllocator::SRecord() {
  return Record();
}

void* OAudioMemoryAllocator::SAllocateBlock() {
  // Served from the caller's cache without a call: every block there was found at its place.
  if (TBlockCache* const cache = tCache; cache && cache->handshake.Enter()) {
    void* const data = PopCached(*cache);
    cache->handshake.Leave();
    if (data)
      return data;
  }
  return AllocateUncached();
}

void OAudioMemoryAllocator::SFreeBlock(void* data) {
  OAudioMemoryRecord* const r = Record();
  if (!r || !data)
    return;
  void* const block = static_cast<char*>(data) - KBlockHeaderSize;
  // The header in one read: the mark in its first word, the number in its second.
  const uint64_t header =
      std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(block)).load(std::memory_order_relaxed);
  const auto index = static_cast<int32_t>(header >> 32);
  if (index < 0 || index >= BlockCount(*r) || !IsBlockAt(*r, index, block)) {
    // A block held from the shared record that this process left stays with that record.
    if (!IsInRetiredPool(block))
      gBadBlockLog.Log("Audio memory: %p is no audio block", data);
    return;
  }
  if (static_cast<uint32_t>(header) != gHeldMark.load(std::memory_order_relaxed)) [[unlikely]] {
    FreeNotHeld(*r, index, static_cast<uint32_t>(header));
    return;
  }
  if (TBlockCache* const cache = tCache; cache && cache->handshake.Enter()) {
    const bool kept = PushCached(*cache, index, data);
    cache->handshake.Leave();
    if (kept)
      return;
  }
  FreeUncached(*r, index, data);
}

TAudioMemoryStatistics OAudioMemoryAllocator::SStatistics() {
  TAudioMemoryStatistics statistics{};
  OAudioMemoryRecord* const r = Record();
  if (!r)
    return statistics;
  statistics.cachedBlocks = CachedBlocks();
  statistics.usedBlocks = Word(r->usedBlocks).load() - statistics.cachedBlocks;
  statistics.totalBytes = int64_t{BlockCount(*r)} * KBlockSize;
  statistics.usedBytes = int64_t{statistics.usedBlocks} * KBlockSize;
  statistics.freeBytes = statistics.totalBytes - statistics.usedBytes;
  return statistics;
}

void OAudioMemoryAllocator::SAddPool(void* poolMemory) {
  if (OAudioMemoryRecord* const r = Record())
    AddPool(*r, poolMemory);
}

int32_t OAudioMemoryAllocator::SPoolsToAdd() {
  OAudioMemoryRecord* const r = Record();
  if (!r)
    return 0;
  return SPoolsToAdd(Word(r->poolCount).load(), KBlocksPerPool, Word(r->mostUsedBlocks).load());
}

void OAudioMemoryAllocator::STrace() {
  OAudioMemoryRecord* const r = Record();
  if (!r || !IsDebugKeyOn("Trace::OAudioMemoryAlgorithm"))
    return;
  DebugOutputf("OAudioMemoryAlgorithm", "NumBlocks=%d UsedBlocks=%d MaxBlocks=%d", BlockCount(*r),
               Word(r->usedBlocks).load() - CachedBlocks(), Word(r->mostUsedBlocks).load());
}

void OAudioMemoryAllocator::SKeepHot() {
  OAudioMemoryRecord* const r = Record();
  if (!r)
    return;
  const int32_t pools = std::min(Word(r->poolCount).load(), OAudioMemoryRecord::KPoolSlots);
  if (pools <= 0)
    return;
  int32_t cursor = Word(r->keepHotCursor).load();
  if (cursor < 0 || cursor >= pools)
    cursor = 0;
  if (void* const pool = Address(r->pools[cursor]).load(); IsMappedPool(cursor, pool))
    TouchPages(pool, static_cast<size_t>(KPoolBytes));
  Word(r->keepHotCursor).store(cursor + 1 < pools ? cursor + 1 : 0);
}

void* OAudioMemoryAllocator::SReservePool() {
  OAudioMemoryRecord* const r = Record();
  return r ? ReservePool(*r) : nullptr;
}

} // namespace kestrix
