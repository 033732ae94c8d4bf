// `ClaimThreadSlot` and `EndThreadSlot`: a slot of a fixed set of per-thread slots (each with an
// atomic `claimed` flag) claimed by the calling thread on its first use, and given back by the
// thread-exit hook when the thread ends.
//
//   TCache* ClaimCache() { return ClaimThreadSlot(gCaches, CacheExit(), tCache, tWithoutCache); }
//   void CacheEnded(void* slot) { EndThreadSlot(slot, tCache, tWithoutCache, EmptyCache); }
//
// Thread-safety: any thread claims for itself; `own` and `without` are the caller's thread-local
// words. Lifetime: the slots and the exit value outlive the threads.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/threadexit.h"

namespace kestrix {

// The first slot not claimed, now the calling thread's (`own`, and `exit` hands it to its hook
// when the thread ends); null, and `without` set, when none is free or `exit` has no key.
template <class TSlot, size_t N>
TSlot* ClaimThreadSlot(TSlot (&slots)[N], platform::ThreadExitValue& exit, TSlot*& own,
                       bool& without) {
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

} // namespace kestrix
