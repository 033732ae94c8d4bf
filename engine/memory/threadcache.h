// The thread caches that the engine's allocators keep in front of their shared pools (the engine
// object pool, handle memory, audio memory, the audio-time allocators): which blocks a cache
// keeps, a thread's claim of a cache slot, the exit hook made at start, the handshake by which
// another thread gives a cache back, and the rule that every idle cache goes back before a pool
// grows or fails.
//
//   TThreadCacheExit exit(&CacheEnded);                  // at the allocator's start
//   TCache* cache = ClaimThreadSlot(gCaches, exit, tCache, tWithoutCache);
//   if (cache && cache->handshake.Enter()) { ...take or keep...; cache->handshake.Leave(); }
//   void* block = TakeGivingBackFirst(takeFromPool, giveBackIdleCaches, grow);
//
// Sizes: a cache keeps blocks of up to and including KLargestCachedBlock bytes (the block's size
// as its pool lays it out, header included), in classes of KSizeClassBytes.
//
// Thread-safety: a thread claims a slot for itself and is its only owner until it ends; the owner
// enters and leaves its cache around each take and keep, and any thread may give an idle cache
// back (one at a time per cache). Lifetime: the slots, their handshakes and the exit hook outlive
// the threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/cpu.h"
#include "platform/processbarrier.h"
#include "platform/threadexit.h"

namespace kestrix {

// --- Which blocks a cache keeps ---

// The largest block a thread cache keeps: blocks of up to and including it are cached.
inline constexpr int64_t KLargestCachedBlock = 8192;
// The step between the sizes a cache tells apart.
inline constexpr int64_t KSizeClassBytes = 32;
// The number of size classes a cache keeps.
inline constexpr int32_t KSizeClasses = static_cast<int32_t>(KLargestCachedBlock / KSizeClassBytes);

// Whether a block of `size` bytes is one that a thread cache keeps.
constexpr bool IsCachedSize(int64_t size) {
  return size >= KSizeClassBytes && size <= KLargestCachedBlock && size % KSizeClassBytes == 0;
}

// The class of a cached size (IsCachedSize), 0 for the smallest.
constexpr int32_t SizeClassOf(int64_t size) {
  return static_cast<int32_t>(size / KSizeClassBytes) - 1;
}

// The size of a class.
constexpr int64_t SizeOfClass(int32_t sizeClass) {
  return (int64_t{sizeClass} + 1) * KSizeClassBytes;
}

// --- The exit hook ---

// The hook that gives an ending thread's cache back. Made at the allocator's start (a static of
// its start function), never on an allocation path: making a key may allocate and lock.
class TThreadCacheExit {
public:
  explicit TThreadCacheExit(void (*ended)(void* slot)) : mValue(ended) {}
  TThreadCacheExit(const TThreadCacheExit&) = delete;
  TThreadCacheExit& operator=(const TThreadCacheExit&) = delete;

  bool IsValid() const { return mValue.IsValid(); }
  // Hands `slot` to the hook when the calling thread ends.
  void Set(void* slot) { mValue.Set(slot); }

private:
  platform::ThreadExitValue mValue;
};

// --- A thread's claim of a slot ---

// The first slot not claimed, now the calling thread's (`own`, and `exit` hands it to its hook
// when the thread ends); null, and `without` set, when none is free or `exit` has no key.
// A slot type has an atomic `claimed` flag.
template <class TSlot, size_t N>
TSlot* ClaimThreadSlot(TSlot (&slots)[N], TThreadCacheExit& exit, TSlot*& own, bool& without) {
  own = nullptr;
  without = true;
  if (!exit.IsValid())
    return nullptr;
  for (TSlot& slot : slots) {
    bool free = false;
    if (slot.claimed.load(std::memory_order_relaxed) ||
        !slot.claimed.compare_exchange_strong(free, true, std::memory_order_acquire))
      continue;
    exit.Set(&slot);
    own = &slot;
    without = false;
    return &slot;
  }
  return nullptr;
}

// The exit hook's part for the ending thread's `slot`: no longer the thread's own, emptied by
// `giveBack` and free for another thread to claim.
template <class TSlot, class TGiveBack>
void EndThreadSlot(void* slot, TSlot*& own, bool& without, TGiveBack&& giveBack) {
  own = nullptr;
  without = true;
  TSlot& ended = *static_cast<TSlot*>(slot);
  giveBack(ended);
  ended.claimed.store(false, std::memory_order_release);
}

// --- The give-back handshake ---

// Whether owners mark themselves plainly (the process barrier is there; see TCacheHandshake).
// Set once at an allocator's start.
inline std::atomic<bool> gPlainCacheOwners{false};

// Turns plain owners on when the process barrier can be had; called at an allocator's start,
// before its threads take from their caches.
inline void EnablePlainCacheOwners() {
  if (!gPlainCacheOwners.load())
    gPlainCacheOwners.store(platform::EnableProcessBarrier());
}

// The two marks of one cache: its owner is inside it (`busy`), another thread gives it back
// (`reclaiming`). The owner enters around each take and keep and, when Enter fails, goes to the
// pool directly; a thread that gives caches back marks them, runs OwnersSeen, and empties only
// those whose owner is outside. Of an owner and a giving-back thread, at least one sees the
// other's mark. With the process barrier the giving-back side pays for that: its barrier, run
// between its mark and its look, orders the owner's store and load on the processor, so the owner
// stores and loads plainly (a locked instruction on every take and keep would cost more than the
// rest of them). Without the barrier both sides store and load in one sequentially consistent
// order. What the owner changes in the cache is seen by the next thread that finds it outside,
// and what a giving-back thread changes by the owner once it finds the mark gone.
class TCacheHandshake {
public:
  // Marks the owner inside; false (unmarked) while another thread gives the cache back.
  [[gnu::always_inline]] bool Enter() {
    if (gPlainCacheOwners.load(std::memory_order_relaxed)) {
      InOrder(mBusy).store(true, std::memory_order_relaxed);
      if (!InOrder(mReclaiming).load(std::memory_order_acquire))
        return true;
    } else {
      mBusy.store(true, std::memory_order_seq_cst);
      if (!mReclaiming.load(std::memory_order_seq_cst))
        return true;
    }
    mBusy.store(false, std::memory_order_release);
    return false;
  }
  [[gnu::always_inline]] void Leave() { mBusy.store(false, std::memory_order_release); }

  // Marks the cache as being given back; false when another thread does so already.
  bool TryReclaim() { return !mReclaiming.exchange(true, std::memory_order_seq_cst); }
  // The same, waiting for the other thread.
  void Reclaim() {
    while (!TryReclaim())
      Pause();
  }
  void Unreclaim() { mReclaiming.store(false, std::memory_order_release); }
  // Whether the owner is inside; read after OwnersSeen.
  bool IsOwnerInside() const { return mBusy.load(std::memory_order_seq_cst); }
  // Waits until the owner is outside; after OwnersSeen, for a marked cache.
  void WaitForOwner() const {
    while (IsOwnerInside())
      Pause();
  }

  // Between marking caches and looking at their owners: every owner's mark is seen, or the owner
  // sees the cache's. False when that cannot be had (the owners' marks may then be unseen).
  static bool SOwnersSeen() {
    return !gPlainCacheOwners.load(std::memory_order_relaxed) || platform::ProcessBarrier();
  }

private:
  // A mark reached as a volatile object: the compiler keeps volatile accesses in program order,
  // so an owner's store of its own mark is never moved after its load of the other. This takes
  // the place of a compiler-only fence with atomics alone, which the race checker follows.
  static volatile std::atomic<bool>& InOrder(std::atomic<bool>& mark) { return mark; }
  static void Pause() { platform::SpinPause(); }

  std::atomic<bool> mBusy{false};
  std::atomic<bool> mReclaiming{false};
};

// Gives back every cache that `forEachSlot(visit)` visits whose owner is outside it and that no
// other thread is giving back, by `giveBack(slot)` (which returns whether anything came back);
// whether anything did. The caches are marked and looked at a chunk at a time, one barrier for
// each chunk. A slot type has a `handshake` and a `HasBlocks()` that any thread may call.
template <class TSlot, class TForEachSlot, class TGiveBack>
bool GiveBackIdleCachesOf(TForEachSlot&& forEachSlot, TGiveBack&& giveBack) {
  constexpr int32_t KChunk = 64;
  TSlot* marked[KChunk];
  int32_t n = 0;
  bool any = false;
  const auto giveBackMarked = [&] {
    const bool seen = n > 0 && TCacheHandshake::SOwnersSeen();
    for (int32_t i = 0; i < n; ++i) {
      if (seen && !marked[i]->handshake.IsOwnerInside())
        any = giveBack(*marked[i]) || any;
      marked[i]->handshake.Unreclaim();
    }
    n = 0;
  };
  forEachSlot([&](TSlot& slot) {
    if (!slot.HasBlocks() || !slot.handshake.TryReclaim())
      return;
    marked[n++] = &slot;
    if (n == KChunk)
      giveBackMarked();
  });
  giveBackMarked();
  return any;
}

// The same for every cache of an array of slots.
template <class TSlot, size_t N, class TGiveBack>
bool GiveBackIdleCaches(TSlot (&slots)[N], TGiveBack&& giveBack) {
  return GiveBackIdleCachesOf<TSlot>(
      [&slots](auto&& visit) {
        for (TSlot& slot : slots)
          visit(slot);
      },
      giveBack);
}

// --- The rule of every pool ---

// A pool's take: `take()` from the pool; when it finds nothing, every idle cache goes back
// (`giveBackIdle()`, true when anything came back) and the pool is taken from again; only then
// does the pool grow (`grow()`, which takes from the grown pool; null when it cannot grow) or fail,
// so that no pool grows or fails while blocks wait in caches that nobody is using. A pool that
// has reasons to grow before its caches go back says so in its `giveBackIdle` and gives them
// back before it fails.
template <class TTake, class TGiveBackIdle, class TGrow>
auto TakeGivingBackFirst(TTake&& take, TGiveBackIdle&& giveBackIdle, TGrow&& grow)
    -> decltype(take()) {
  if (auto taken = take())
    return taken;
  if (giveBackIdle()) {
    if (auto taken = take())
      return taken;
  }
  return grow();
}

} // namespace kestrix
