// The peer watch of the shared-memory channel (see peerwatch.h).

#include "ipc/shm/peerwatch.h"

#include "core/log.h"
#include "ipc/shm/ring.h"

namespace kestrix {

// --- TShmPeerWatch --------------------------------------------------------------------------

void TShmPeerWatch::Start(TShmChannel* outgoing, TShmChannel* incoming, TShmPeerState state) {
  mOutgoing = outgoing;
  mIncoming = incoming;
  mState.store(state);
}

void TShmPeerWatch::Stop() {
  if (ADirectionWasDetached()) {
    mState.store(KShmPeerRefused);
  }
  mOutgoing = nullptr;
  mIncoming = nullptr;
}

bool TShmPeerWatch::ADirectionWasDetached() const {
  return mOutgoing != nullptr && (mOutgoing->WasDetached() || mIncoming->WasDetached());
}

TShmPeerState TShmPeerWatch::State() const {
  const int32_t state = mState.load();
  if (state == KRenewed || ADirectionWasDetached()) {
    return KShmPeerRefused;
  }
  return static_cast<TShmPeerState>(state);
}

bool TShmPeerWatch::IsAsleep() const {
  return mOutgoing != nullptr && mOutgoing->StoreEvent().Waiters() > 0;
}

bool TShmPeerWatch::IsRefusedHere() const {
  return mState.load() == KShmPeerRefused || ADirectionWasDetached();
}

int32_t TShmPeerWatch::MoveTo(TShmPeerState state) {
  int32_t before = mState.load();
  for (;;) {
    // A refusal is final for the objects in use; a peer that never came cannot be gone.
    if (before == KShmPeerRefused || before == state ||
        ((before == KRenewed || before == KShmPeerAwaited) && state == KShmPeerGone)) {
      return before;
    }
    if (mState.compare_exchange_weak(before, state)) {
      return before;
    }
  }
}

bool TShmPeerWatch::Look() {
  // Both directions look (each also at the session block), so that each one cut is refused.
  const bool cut = mOutgoing->NoticeCut();
  if (mIncoming->NoticeCut() || cut) {
    return false;
  }
  if (mOutgoing->PeerHolds() || mIncoming->PeerHolds()) {
    MoveTo(KShmPeerPresent);
    return true;
  }
  // Only a peer that was seen holding a ring is gone once it holds none: one that never took the
  // holder's lock (it maps the rings as the documented format allows) may well be alive.
  if (MoveTo(KShmPeerGone) == KShmPeerPresent) {
    mLosses.fetch_add(1);
    TLogBase::LogF(ALogBase::SCurrentLog(), "IPCChannel",
                   "The peer of the channel closed it or died");
  }
  return false;
}

void TShmPeerWatch::NoteArrival() {
  MoveTo(KShmPeerPresent);
}

void TShmPeerWatch::MarkRenewed() {
  int32_t awaited = KShmPeerAwaited;
  mState.compare_exchange_strong(awaited, KRenewed);
}

void TShmPeerWatch::NoteBytes() {
  int32_t renewed = KRenewed;
  if (mState.load(std::memory_order_relaxed) == KRenewed) {
    mState.compare_exchange_strong(renewed, KShmPeerAwaited);
  }
}

} // namespace kestrix
