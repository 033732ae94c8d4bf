// What a shared-memory channel knows of its peer process, and the look that finds it gone or
// refused (see design.md in this folder). Internal to ipc. Shared by the owner thread and the
// channel's two threads; lives as long as the channel.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

// What a channel knows of its peer process.
enum TShmPeerState : int32_t {
  KShmPeerAwaited = 0, // a server whose first client has not come yet
  KShmPeerPresent = 1, // the peer holds the channel's mappings
  KShmPeerGone = 2,    // the peer closed or died; a server's next client makes it present again
  KShmPeerRefused = 3, // the peer made a mapping smaller; the channel moves nothing any more
};

class TShmChannel;

// The peer's state, shared by the owner thread and the channel's threads, which look at the
// peer whenever a wait of theirs ends without the peer having moved (at least every
// KShmWaitSliceMs while the channel is idle), so that a peer that dies is noticed within a slice
// or two. A look asks whether another process still holds either ring, and whether the peer cut
// a ring or the session block (system calls). Only a peer that was seen holding a ring is judged
// gone when it holds none: a peer that maps the rings without taking the holder's lock is never
// judged gone by a look, only by the stall limit of a message it leaves half-way.
class TShmPeerWatch {
public:
  // The directions it looks at, and the state it starts in (a server: awaited; a client: present;
  // a server that made its objects anew after a refusal: refused until a peer comes).
  void Start(TShmChannel* outgoing, TShmChannel* incoming, TShmPeerState state);
  // Refused as well when a direction in use was found detached (the flag each ring raises).
  TShmPeerState State() const;
  // Whether the peer is gone or refused.
  bool IsLost() const { return State() >= KShmPeerGone; }
  // Whether the peer was refused on the objects in use (not yet made anew).
  bool IsRefusedHere() const;
  // Looks whether the peer cut what it shares (refused then) and whether it still holds a ring
  // (logs the change to gone); whether it holds one.
  bool Look();
  // How many times a peer seen holding a ring was found gone.
  uint32_t Losses() const { return mLosses.load(); }
  // Whether a thread of the peer sleeps until this side's next bytes (counted on the outgoing
  // ring's store event): signalled, it has not run since, so an answer from it is a wake and a
  // wait for a processor away (false once the directions are closed).
  bool IsAsleep() const;
  // A client's session was accepted: the peer is present.
  void NoteArrival();
  // Bytes came through the rings: after a refusal, a peer came to the objects made anew.
  void NoteBytes();
  // The directions are closed (the owner thread, with the channel's threads stopped): a refusal
  // they raised stays in the state, which no longer reads them.
  void Stop();
  // The objects were made anew after a refusal: the state stays refused until a peer comes.
  void MarkRenewed();

private:
  // Refused, with the objects made anew and no peer on them yet (State answers refused).
  static constexpr int32_t KRenewed = 4;
  // Moves to `state` unless refused; the state before.
  int32_t MoveTo(TShmPeerState state);
  // Whether a direction in use raised its detached flag: the peer made a mapping smaller, which
  // is final for the objects in use.
  bool ADirectionWasDetached() const;

  std::atomic<int32_t> mState{KShmPeerAwaited};
  std::atomic<uint32_t> mLosses{0};
  TShmChannel* mOutgoing = nullptr;
  TShmChannel* mIncoming = nullptr;
};

} // namespace kestrix
