// Following a parent: joining and leaving a parent's children, the followers' time info, auto-play
// on a timeline of its own, the listener groups whose bangs travel up to the top scheduler, and the
// parent scheduler event that wakes a child.
#include "engine/time/scheduler.h"
#include "engine/time/schedulerrules.h"

namespace kestrix {

using schedulerrules::ClampToInt32;
using schedulerrules::KNoTempo;

void OScheduler::PointFollowers() {
  mLinks.ForEachChild([&](OScheduler* child) {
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
  if (mParentEvent && mParentEvent->QueuedOn() == parent && parent->mInUse)
    eventOffset =
        ClampToInt32(static_cast<int64_t>(mParentEvent->SampleTime()) - parent->mInUse->sampleTime);
  for (int32_t group : {1, 2}) {
    if (mParentEvent)
      parent->mListeners.Group(group).Remove(&mParentEvent->Bang(group));
    parent->UpdateBang(group);
  }
  if (mParentEvent)
    mParentEvent->Dequeue();
  mLinks.Leave();
  if (mOwnTimeline)
    parent->mLinks.CountOwnTimelineChild(-1);
  if (!mOwnTimeline && mInUse) {
    // Without a parent a following scheduler keeps reading the time it last followed.
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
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
  parent->UpdateToCycle();
  if (!mOwnTimeline) {
    mInUse = parent->mInUse;
    mPreviousInUse = parent->mPreviousInUse;
    PointFollowers();
  }
  if (parent->mInUse && parent->mInUse->sampleTime != sampleTime)
    AddToSampleTimes(static_cast<int64_t>(parent->mInUse->sampleTime) - sampleTime);
  if (eventOffset != KNotQueued)
    MoveParentEvent(eventOffset);
  else
    Rearm();
  UpdateBang(1);
  UpdateBang(2);
}

void OScheduler::SetAutoPlay(float tempo) {
  if (!mInUse || (mInUse->playing && !mAutoPlay))
    return;
  UpdateToCycle();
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
  if (parent)
    JumpToBeatTime(parent->CurrentTimeInfo().songBeatTime);
  if (mAutoPlayTempo != KNoTempo) {
    mAutoPlayTempo = KNoTempo;
    if (parent) {
      const OTimeInfo& parentInfo = parent->CurrentTimeInfo();
      SetTempoPair(parentInfo.baseTempo, parentInfo.effectiveTempo);
    }
  }
  if (!parent)
    return;
  mInUse = parent->mInUse;
  mPreviousInUse = parent->mPreviousInUse;
  mOwnTimeline = false;
  parent->mLinks.CountOwnTimelineChild(-1);
  PointFollowers();
}

// --- Listeners -------------------------------------------------------------------------------

void OScheduler::AddListener1(TAsyncOneShotEntry* node) {
  mListeners.Group(1).Add(node);
  UpdateBang(1);
}

void OScheduler::UnlinkListener1(TAsyncOneShotEntry* node) {
  mListeners.Group(1).Remove(node);
  UpdateBang(1);
}

void OScheduler::AddListener2(TAsyncOneShotEntry* node) {
  mListeners.Group(2).Add(node);
  UpdateBang(2);
}

void OScheduler::UnlinkListener2(TAsyncOneShotEntry* node) {
  mListeners.Group(2).Remove(node);
  UpdateBang(2);
}

// A child's bang sits in its parent's list of a group exactly while the child's own list of that
// group is not empty; a change travels up to the top scheduler.
void OScheduler::UpdateBang(int32_t group) {
  OScheduler* const parent = ParentScheduler();
  if (!parent || !mParentEvent)
    return;
  TAsyncOneShotEntry& bang = mParentEvent->Bang(group);
  TAsyncOneShotList& parentList = parent->mListeners.Group(group);
  const bool wanted = !mListeners.IsEmpty(group);
  if (wanted == (bang.owner == &parentList))
    return;
  if (wanted)
    parentList.Add(&bang);
  else
    parentList.Remove(&bang);
  parent->UpdateBang(group);
}

// --- Nested events ---------------------------------------------------------------------------

OScheduler::OParentSchedulerEvent::OParentSchedulerEvent(OScheduler* child) : mChild(child) {
  SetOffset(KNotQueued);
  mBang1.callback = {child, &SRunListeners1};
  mBang2.callback = {child, &SRunListeners2};
}

void OScheduler::OParentSchedulerEvent::Fire() {
  SetOffset(KNotQueued);
  mChild->RunDueEvents();
}

void OScheduler::OParentSchedulerEvent::SRunListeners1(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->RunListeners1();
}

void OScheduler::OParentSchedulerEvent::SRunListeners2(void* child, TAsyncOneShotEntry*) {
  static_cast<OScheduler*>(child)->RunListeners2();
}

} // namespace kestrix
