// Following a parent: joining and leaving a parent's children, the followers' time info, auto-play
// on a timeline of its own, the listener groups whose bangs travel up to the top scheduler, and the
// parent scheduler event that wakes a child.
#include "engine/time/scheduler.h"
#include "engine/time/schedulerrules.h"

namespace kestrix {

using schedulerrules::ClampToInt32;
using schedulerrules::KNoTempo;

void OScheduler::ShareUpToDateFlag(int32_t* flag) {
  mUpToDate = flag;
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling)
    child->ShareUpToDateFlag(flag);
}

void OScheduler::PointFollowers() {
  for (OScheduler* child = mFirstChild; child; child = child->mNextSibling) {
    if (child->mOwnTimeline)
      continue;
    child->mInUse = mInUse;
    child->mPreviousInUse = mPreviousInUse;
    child->PointFollowers();
  }
}

void OScheduler::SetParentScheduler(OScheduler* parent) {
  if (parent == mParent)
    return;
  UpdateToCycle();
  int32_t sampleTime = mInUse ? mInUse->sampleTime : 0;
  int32_t eventOffset = KNotQueued;
  if (mParent)
    LeaveParent(eventOffset);
  if (parent)
    JoinParent(parent, sampleTime, eventOffset);
}

void OScheduler::LeaveParent(int32_t& eventOffset) {
  OScheduler* const parent = mParent;
  if (mParentEvent && mParentEvent->QueuedOn() == parent && parent->mInUse)
    eventOffset =
        ClampToInt32(static_cast<int64_t>(mParentEvent->SampleTime()) - parent->mInUse->sampleTime);
  for (int32_t group : {1, 2}) {
    if (mParentEvent)
      parent->ListenerList(group).Remove(&mParentEvent->Bang(group));
    parent->UpdateBang(group);
  }
  if (mParentEvent)
    mParentEvent->Dequeue();
  (mPreviousSibling ? mPreviousSibling->mNextSibling : parent->mFirstChild) = mNextSibling;
  (mNextSibling ? mNextSibling->mPreviousSibling : parent->mLastChild) = mPreviousSibling;
  mNextSibling = nullptr;
  mPreviousSibling = nullptr;
  if (mOwnTimeline)
    --parent->mOwnTimelineChildren;
  mParent = nullptr;
  if (!mOwnTimeline && mInUse) {
    // Without a parent a following scheduler keeps reading the time it last followed.
    mCurrent = *mInUse;
    mPrevious = *mPreviousInUse;
    mInUse = &mCurrent;
    mPreviousInUse = &mPrevious;
    PointFollowers();
  }
  ShareUpToDateFlag(&mOwnUpToDate);
}

void OScheduler::JoinParent(OScheduler* parent, int32_t sampleTime, int32_t eventOffset) {
  mParent = parent;
  mPreviousSibling = parent->mLastChild;
  (parent->mLastChild ? parent->mLastChild->mNextSibling : parent->mFirstChild) = this;
  parent->mLastChild = this;
  ShareUpToDateFlag(parent->mUpToDate);
  if (mOwnTimeline)
    ++parent->mOwnTimelineChildren;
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
    if (mParent)
      ++mParent->mOwnTimelineChildren;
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
  if (mParent)
    JumpToBeatTime(mParent->CurrentTimeInfo().songBeatTime);
  if (mAutoPlayTempo != KNoTempo) {
    mAutoPlayTempo = KNoTempo;
    if (mParent) {
      const OTimeInfo& parentInfo = mParent->CurrentTimeInfo();
      SetTempoPair(parentInfo.baseTempo, parentInfo.effectiveTempo);
    }
  }
  if (!mParent)
    return;
  mInUse = mParent->mInUse;
  mPreviousInUse = mParent->mPreviousInUse;
  mOwnTimeline = false;
  --mParent->mOwnTimelineChildren;
  PointFollowers();
}

// --- Listeners -------------------------------------------------------------------------------

void OScheduler::AddListener1(TAsyncOneShotEntry* node) {
  mListeners1.Add(node);
  UpdateBang(1);
}

void OScheduler::UnlinkListener1(TAsyncOneShotEntry* node) {
  mListeners1.Remove(node);
  UpdateBang(1);
}

void OScheduler::AddListener2(TAsyncOneShotEntry* node) {
  mListeners2.Add(node);
  UpdateBang(2);
}

void OScheduler::UnlinkListener2(TAsyncOneShotEntry* node) {
  mListeners2.Remove(node);
  UpdateBang(2);
}

bool OScheduler::UnpostListener1(TAsyncOneShotEntry* node) {
  if (!node->posted || !mListeners1.Holds(node))
    return false;
  mListeners1.Remove(node);
  return true;
}

// A child's bang sits in its parent's list of a group exactly while the child's own list of that
// group is not empty; a change travels up to the top scheduler.
void OScheduler::UpdateBang(int32_t group) {
  if (!mParent || !mParentEvent)
    return;
  TAsyncOneShotEntry& bang = mParentEvent->Bang(group);
  TAsyncOneShotList& parentList = mParent->ListenerList(group);
  const bool wanted = ListenerList(group).First() != nullptr;
  if (wanted == (bang.owner == &parentList))
    return;
  if (wanted)
    parentList.Add(&bang);
  else
    parentList.Remove(&bang);
  mParent->UpdateBang(group);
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
