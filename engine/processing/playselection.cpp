// A domain's play selection: arming it, its start check, stopping it and giving the loop back.
#include "engine/processing/playselection.h"

#include <cfloat>

#include "engine/processing/transporthooks.h"
#include "engine/time/scheduler.h"

namespace kestrix {

// Runs a play selection as a small state machine: setting it arms it and queues one reusable stop
// event at the end beat, a start check turns armed into playing, and the event, a jump or a stop
// request ends it. Playing ends in EndPlaying, which also takes the event out of its queue.
// MakeStopEvent has to run before SetPlaySelection, or no end is scheduled.
OPlaySelectionStopEvent::OPlaySelectionStopEvent(TPlaySelection* selection)
    : OBeatEvent(KPriority), mSelection(selection) {
  SetBeatTime(DBL_MAX);
}

void OPlaySelectionStopEvent::Fire() {
  if (mSelection->IsPlaying())
    mSelection->StopSelection(TPlaySelection::KStopEndReached);
  SetBeatTime(DBL_MAX);
}

void TPlaySelection::SetPlaySelection(double start, double end) {
  OScheduler* const scheduler = mDomain.SelectionScheduler();
  if (!scheduler)
    return;
  const OTimeInfo& info = scheduler->CurrentTimeInfo();
  mArmed = true;
  mBeatTimeWhenSet = info.songBeatTime;
  mStartBeat = start;
  mLoopOnBefore = info.loopOn != 0;
  if (start < end && mStopEvent) {
    // Taken out before its time changes, so that setting a selection twice leaves one queue entry,
    // at the newer end beat.
    RemoveStopEvent();
    mStopEvent->SetBeatTime(end);
    scheduler->AddBeatEvent(mStopEvent);
  }
}

void TPlaySelection::CheckStart() {
  if (!mArmed)
    return;
  const OTimeInfo& info = mDomain.SelectionScheduler()->CurrentTimeInfo();
  if (info.songBeatTime == mStartBeat && info.playing && !info.loopOn) {
    mArmed = false;
    mPlaying = true;
  }
}

void TPlaySelection::AfterBeatTimeJump() {
  if (mPlaying) {
    EndPlaying();
    return;
  }
  CheckStart();
}

void TPlaySelection::MakeStopEvent() {
  RemoveStopEvent();
  if (mStopEvent)
    mStopEvent->Release();
  mStopEvent = new OPlaySelectionStopEvent(this);
}

void TPlaySelection::RemoveStopEvent() {
  if (mStopEvent && mStopEvent->QueuedOn())
    mStopEvent->QueuedOn()->RemoveBeatEvent(mStopEvent);
}

void TPlaySelection::ReleaseStopEvent() {
  RemoveStopEvent();
  if (mStopEvent) {
    mStopEvent->Release();
    mStopEvent = nullptr;
  }
}

void TPlaySelection::EndPlaying() {
  mPlaying = false;
  RestoreLoop();
}

void TPlaySelection::RestoreLoop() {
  RemoveStopEvent();
  // After a loop switch the new loop state stands. Otherwise on or off comes from when the
  // selection was set, while start and length are the current ones.
  if (mStopReason != KStopLoopSwitched) {
    const OTimeInfo& info = mDomain.SelectionScheduler()->CurrentTimeInfo();
    const double start = info.loopStart;
    const double length = info.loopLength;
    const bool on = mLoopOnBefore;
    if (!mDomain.IsReferenceDomain() ||
        !OTransportHooks::SGet().loop.CallIfInstalled(on, start, length))
      mDomain.SetLoop(on, start, length);
  }
  mStopReason = KStopNone;
}

void TPlaySelection::StopSelection(int32_t reason) {
  OScheduler* const scheduler = mDomain.SelectionScheduler();
  if (!scheduler)
    return;
  RemoveStopEvent();
  if (reason == KStopPlain) {
    EndPlaying();
    return;
  }
  // Stored before EndPlaying can run, since RestoreLoop reads the reason and then resets it. With
  // a stop hook installed the selection is still playing on return, and the reason waits for a
  // later EndPlaying.
  mStopReason = reason;
  const OProcessHook<OTransportHooks::TPlayingHook>& stop = OTransportHooks::SGet().stop;
  if (stop.IsInstalled()) {
    if (mDomain.IsReferenceDomain())
      stop.CallIfInstalled(false, false, false);
    return;
  }
  if (!scheduler->CurrentTimeInfo().playing)
    return;
  if (mPlaying)
    EndPlaying();
  scheduler->SetPlaying(false);
  mDomain.NotifyStopped();
}

void TPlaySelection::OnTransportJump(int32_t reason) {
  if (mPlaying) {
    StopSelection(reason);
    return;
  }
  if (reason == KStopLoopSwitched || reason == KStopPlain)
    CheckStart();
}

} // namespace kestrix
