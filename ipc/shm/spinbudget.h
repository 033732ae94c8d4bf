// How long a waiter of the shared-memory channel watches the ring before it sleeps on the event
// (see design.md in this folder). Internal to ipc. One budget per waiting thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "ipc/shm/format.h"
#include "platform/cpu.h"

namespace kestrix {

// How long one waiter watches the ring before it sleeps. The watch is KShmSpinTime to begin with;
// each watch that ends without the peer moving halves the next one, down to KShmMinSpinTime,
// except that every KShmWholeWatchEvery-th miss in a row gives a watch of KShmSpinTime again (two
// sides that both fell back to sleeping would otherwise never meet again). A waiter that slept
// and was woken by the peer within KShmMaxSpinTime of its watch's start watches about twice as
// long as it waited next time, and a watch that the peer ends keeps its length: a peer that
// answers within a millisecond (a long message that it decodes and answers, a stream) is met
// without a sleep and a wake, which on a machine whose idle processors sleep cost more than the
// watch. A waiter whose peer must be woken each time anyway (no free processor, a peer that
// answers later) soon sleeps at once and leaves the processor to the threads it waits for. A
// watch longer than KShmSpinTime during which the waiter lost its processor to a thread that was
// ready to run (a machine without a free processor, where the watch would take the processor
// from the peer it waits for) ends the longer watches: the watch is KShmSpinTime again and does
// not grow for the next KShmCrowdedWaits wakes. A thread that waited KShmCrowdedRunQueueWait for a
// processor since its last look (at most every KShmCrowdLookInterval, at the start of a watch),
// twice within KShmCrowdedTime, is on a crowded machine, where a watch only spends the processor
// that the peer or the thread itself needs next, for KShmCrowdedTime. One such wait alone may be a
// hiccup of the machine (a virtual processor woken late) and changes nothing. A crowded machine's
// waiter does not watch at all: it sleeps at once, so that the processor goes to the peer it waits
// for. Nor does a waiter whose peer sleeps (the peer's thread that must move next has not run since
// it was signalled) while the watches do not earn wakes (the last one missed, and the sleep after
// it was not ended by the peer soon enough to grow the budget): a watch then only keeps a processor
// from the peer's wake. While they earn, a watch beside a sleeping peer runs its length: with free
// processors it takes nothing from the peer, and ending it would cost a wake of this side too (two
// sides that both slept at once at every message would each pay a wake per round trip). One thread
// at a time.
//
// What a spin budget reads: the time, how many times the waiting thread lost its processor to
// another thread that was ready to run, and how long in all it waited for a processor. The
// channel's budgets read the system's (the steady clock and the thread's scheduler counts); a test
// gives its own.
struct TShmSpinSource {
  using TTime = std::chrono::steady_clock::time_point;
  TTime (*now)() = &SystemNow;
  uint64_t (*preemptions)() = &SystemPreemptions;
  std::chrono::nanoseconds (*waitForAProcessor)() = &SystemWaitForAProcessor;

  static TTime SystemNow();
  static uint64_t SystemPreemptions();
  static std::chrono::nanoseconds SystemWaitForAProcessor();
};

class TShmSpinBudget {
public:
  using TTime = TShmSpinSource::TTime;

  // `crowdAware`: whether the watches shorten on a crowded machine (not those for the rest of a
  // message, which a writer that runs sends within microseconds).
  explicit TShmSpinBudget(TShmSpinSource source = {}, bool crowdAware = true)
      : mSource(source), mCrowdAware(crowdAware) {}

  // Spins with the processor's pause hint until `ready` answers true or the watch ends; whether
  // it did. `peerAsleep`: the peer's thread that must move next sleeps, not yet run since it was
  // signalled. A watch that the rules make empty looks at `ready` once.
  template <class TReady> bool SpinUntil(TReady ready, bool peerAsleep = false);
  // After a watch that ended without the peer moving, the sleep that followed was ended by the
  // peer's move: a peer that moved within KShmMaxSpinTime of the watch's start is watched for
  // twice that long next time.
  void NoteWokenByThePeer();
  // The length of the next watch on a machine that is not crowded.
  std::chrono::nanoseconds Budget() const { return mBudget; }
  // Whether the last watch's start found the machine crowded (no watch then).
  bool SawACrowd() const { return mWatchStart < mCrowdedUntil; }
  // Whether the watches earn wakes: the last one found the peer, or the sleep after it was ended
  // by the peer within KShmMaxSpinTime of its start.
  bool IsEarning() const { return mMisses == 0; }

  // The steps of a watch, which SpinUntil takes: its start (beside a peer asleep or not), whether
  // its time is over, and its end, found or not.
  void StartWatch(bool peerAsleep = false);
  bool IsOver() const { return mSource.now() - mWatchStart >= mWatchLength; }
  void EndWatch(bool found);

private:
  void Adapt(bool found);
  void LookForACrowd();

  TShmSpinSource mSource;
  bool mCrowdAware = true;
  std::chrono::nanoseconds mBudget = KShmSpinTime;
  uint32_t mMisses = 0;
  TTime mWatchStart;
  std::chrono::nanoseconds mWatchLength = KShmSpinTime;
  bool mLongWatch = false;
  uint64_t mPreemptionsAtStart = 0;
  uint32_t mCrowdedWaits = 0;
  bool mLooked = false;
  TTime mLastLook;
  std::chrono::nanoseconds mWaitedAtLastLook{0};
  bool mWaitedLong = false;
  TTime mLastLongWait;
  TTime mCrowdedUntil;
};

template <class TReady> bool TShmSpinBudget::SpinUntil(TReady ready, bool peerAsleep) {
  // The clock is read every few rounds only: a pause lasts tens of nanoseconds.
  constexpr int KChecksPerClockRead = 16;
  StartWatch(peerAsleep);
  if (mWatchLength == std::chrono::nanoseconds::zero()) {
    const bool found = ready();
    EndWatch(found);
    return found;
  }
  for (;;) {
    for (int i = 0; i < KChecksPerClockRead; ++i) {
      if (ready()) {
        EndWatch(true);
        return true;
      }
      platform::SpinPause();
    }
    if (IsOver()) {
      EndWatch(false);
      return false;
    }
  }
}

} // namespace kestrix
