// The spin budget of the channel's waits (see spinbudget.h).

#include "ipc/shm/spinbudget.h"

#include <algorithm>

#include "platform/thread.h"

namespace kestrix {

TShmSpinSource::TTime TShmSpinSource::SystemNow() {
  return std::chrono::steady_clock::now();
}

uint64_t TShmSpinSource::SystemPreemptions() {
  return platform::CurrentThreadPreemptions();
}

std::chrono::nanoseconds TShmSpinSource::SystemWaitForAProcessor() {
  return platform::CurrentThreadWaitForAProcessor();
}

void TShmSpinBudget::Adapt(bool found) {
  if (found) {
    mBudget = std::max<std::chrono::nanoseconds>(mBudget, KShmSpinTime);
    mMisses = 0;
    return;
  }
  // Every KShmWholeWatchEvery-th miss in a row, the next watch is whole again, so that two sides
  // that both fell back to sleeping find each other again once the processors are free.
  ++mMisses;
  mBudget = mMisses % KShmWholeWatchEvery == 0
                ? std::chrono::nanoseconds(KShmSpinTime)
                : std::max<std::chrono::nanoseconds>(mBudget / 2, KShmMinSpinTime);
}

void TShmSpinBudget::LookForACrowd() {
  if (mLooked && mWatchStart - mLastLook < KShmCrowdLookInterval) {
    return;
  }
  const std::chrono::nanoseconds waited = mSource.waitForAProcessor();
  if (mLooked && waited - mWaitedAtLastLook >= KShmCrowdedRunQueueWait) {
    // One long wait may be a hiccup of the machine (a virtual processor woken late); a crowd
    // holds the thread back again and again.
    if (mWaitedLong && mWatchStart - mLastLongWait < KShmCrowdedTime) {
      mCrowdedUntil = mWatchStart + KShmCrowdedTime;
    }
    mWaitedLong = true;
    mLastLongWait = mWatchStart;
  }
  mLooked = true;
  mLastLook = mWatchStart;
  mWaitedAtLastLook = waited;
}

void TShmSpinBudget::StartWatch(bool peerAsleep) {
  mWatchStart = mSource.now();
  if (mCrowdAware) {
    LookForACrowd();
  }
  // A crowded machine, or a sleeping peer that the watches do not meet: the waiter sleeps at once
  // and leaves the processor to the threads it waits for.
  const bool sleepAtOnce = SawACrowd() || (peerAsleep && !IsEarning());
  mWatchLength = sleepAtOnce ? std::chrono::nanoseconds::zero() : mBudget;
  mLongWatch = mWatchLength > KShmSpinTime;
  if (mLongWatch) {
    mPreemptionsAtStart = mSource.preemptions();
  }
}

void TShmSpinBudget::EndWatch(bool found) {
  if (mLongWatch && mSource.preemptions() != mPreemptionsAtStart) {
    // The watch lost its processor: the long watches end for a while.
    mBudget = KShmSpinTime;
    mCrowdedWaits = KShmCrowdedWaits;
  }
  Adapt(found);
}

void TShmSpinBudget::NoteWokenByThePeer() {
  if (mCrowdedWaits > 0) {
    --mCrowdedWaits;
    return;
  }
  const auto waited = mSource.now() - mWatchStart;
  if (waited < KShmMaxSpinTime) {
    mBudget = std::clamp<std::chrono::nanoseconds>(2 * waited, KShmSpinTime, KShmMaxSpinTime);
    mMisses = 0;
  }
}

} // namespace kestrix
