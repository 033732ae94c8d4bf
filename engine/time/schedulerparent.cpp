// Following a parent: joining and leaving a parent's children (and its listener groups), the
// followers' time info, auto-play on a timeline of its own, and the parent scheduler event that
// wakes a child and runs its listener groups.
#include "engine/time/scheduler.h"
#include "engine/time/schedulerrules.h"

namespace kestrix {

using schedulerrules::ClampToInt32;
using schedulerrules::KNoTempo;

void OScheduler::PointFollowers() {
  mLinks.ForEachChild([&](OScheduler* child) {
    // The walk stops at a child with its own timeline, because the followers below it read that
    // child's time info, not this one.
    if (child->mOwnTimeline)
      return;
    child->mInUse = mInUse;
    child->mPreviousInUse = mPreviousInUse;
    child->PointFollowers();
  });
}

void OScheduler::SetParentScheduler(OScheduler* parent) {
  if (parent == ParentScheduler())
    return;
  // The sample time must be current before it is read, as JoinParent uses it to work out how far
  // to shift the queued events.
  UpdateToCycle();
  int32_t sampleTime = mInUse ? mInUse->sampleTime : 0;
  int32_t eventOffset = KNotQueued;
  if (ParentScheduler())
    LeaveParent(eventOffset);
  if (parent)
    JoinParent(parent, sampleTime, eventOffset);
}

void OScheduler::LeaveParent(int32_t& eventOffset) {
  OScheduler* const parent = ParentScheduler();
  // The wake-up's distance is saved before Dequeue below. It is relative, so it stays valid on a
  // new parent whose sample time differs.
  if (mParentEvent && mParentEvent->QueuedOn() == parent && parent->mInUse)
    eventOffset =
        ClampToInt32(static_cast<int64_t>(mParentEvent->SampleTime()) - parent->mInUse->sampleTime);
  mListeners.LeaveParent();
  if (mParentEvent)
    mParentEvent->Dequeue();
  mLinks.Leave();
  if (mOwnTimeline)
    parent->mLinks.CountOwnTimelineChild(-1);
  if (!mOwnTimeline && mInUse) {
    // Without a parent a following scheduler keeps reading the time it last followed.
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
    // The copies come first, as these pointers still lead to the old parent's infos. The followers
    // are then pointed at the copies, or they would go on reading the old parent's time.
    mInUse = &mCurrent;
    mPreviousInUse = &mPrevious;
    PointFollowers();
  }
  SetUpToDateFlag(nullptr);
}

void OScheduler::JoinParent(OScheduler* parent, int32_t sampleTime, int32_t eventOffset) {
  mLinks.Join(parent->mLinks);
  SetUpToDateFlag(parent->mCycleCount.UpToDateFlag());
  if (mOwnTimeline)
    parent->mLinks.CountOwnTimelineChild(1);
  // The parent is brought up to date before its time info is shared and its sample time compared.
  parent->UpdateToCycle();
  if (!mOwnTimeline) {
    mInUse = parent->mInUse;
    mPreviousInUse = parent->mPreviousInUse;
    PointFollowers();
  }
  // Queued events keep their distance: moving from sample time 5000 to 1200 shifts by -3800, so an
  // event at 5100 lands on 1300, still 100 samples ahead.
  if (parent->mInUse && parent->mInUse->sampleTime != sampleTime)
    AddToSampleTimes(static_cast<int64_t>(parent->mInUse->sampleTime) - sampleTime);
  if (eventOffset != KNotQueued)
    MoveParentEvent(eventOffset);
  else
    Rearm();
  TAsyncOneShotEntry* const bang1 = mParentEvent ? &mParentEvent->Bang(1) : nullptr;
  TAsyncOneShotEntry* const bang2 = mParentEvent ? &mParentEvent->Bang(2) : nullptr;
  mListeners.JoinParent(parent->mListeners, bang1, bang2);
}

void OScheduler::SetAutoPlay(float tempo) {
  // A song started by other means is left alone; one already in auto-play may still change its
  // tempo.
  if (!mInUse || (mInUse->playing && !mAutoPlay))
    return;
  UpdateToCycle();
  // A follower copies the shared infos and turns to the copies before changing tempo or play
  // state, so that its parent's time stays untouched.
  if (!mOwnTimeline) {
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
    mInUse = &mCurrent;
    mPreviousInUse = &mPrevious;
    mOwnTimeline = true;
    if (OScheduler* const parent = ParentScheduler())
      parent->mLinks.CountOwnTimelineChild(1);
    PointFollowers();
  }
  mAutoPlayTempo = tempo;
  if (tempo != KNoTempo)
    SetTempoPair(tempo, tempo);
  if (!mAutoPlay)
    SetPlaying(true);
  mAutoPlay = true;
}

void OScheduler::EndAutoPlay() {
  mAutoPlay = false;
  SetPlaying(false);
  OScheduler* const parent = ParentScheduler();
  // The jump and the tempo change happen while the scheduler still uses its own infos. Only
  // afterwards does it point back at the parent's, which it must not write to here.
  if (parent)
    JumpToBeatTime(parent->CurrentTimeInfo().songBeatTime);
  if (mAutoPlayTempo != KNoTempo) {
    mAutoPlayTempo = KNoTempo;
    if (parent) {
      const OTimeInfo& parentInfo = parent->CurrentTimeInfo();
      SetTempoPair(parentInfo.baseTempo, parentInfo.effectiveTempo);
    }
  }
  // Without a parent there is nothing to follow, so the scheduler keeps its own timeline.
  if (!parent)
    return;
  mInUse = parent->mInUse;
  mPreviousInUse = parent->mPreviousInUse;
  mOwnTimeline = false;
  parent->mLinks.CountOwnTimelineChild(-1);
  PointFollowers();
}

// --- Nested events ---------------------------------------------------------------------------

OScheduler::OParentSchedulerEvent::OParentSchedulerEvent(OScheduler* child) : mChild(child) {
  SetOffset(KNotQueued);
  mBang1.callback = {child, &SRunListeners1};
  mBang2.callback = {child, &SRunListeners2};
}

void OScheduler::OParentSchedulerEvent::Fire() {
  // Reset before the run, because RunDueEvents ends by queueing this event again for the next due
  // time.
  SetOffset(KNotQueued);
  mChild->RunDueEvents();
}

void OScheduler::OParentSchedulerEvent::SRunListeners1(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->mListeners.RunListeners1();
}

void OScheduler::OParentSchedulerEvent::SRunListeners2(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->mListeners.RunListeners2();
}

} // namespace kestrix
