// The scheduler's events: a sample event queueing itself and a status-changed event reading its
// scheduler's time, adding and removing beat and sample events, re-arming, running the due events,
// stepping sample times back, and the loop braces.
#include <algorithm>
#include <cmath>

#include "engine/time/scheduler.h"
#include "engine/time/schedulerrules.h"

namespace kestrix {
namespace {

using schedulerrules::ClampToInt32;

// The loop values of a time info that was never given a loop.
constexpr double KLoopUnset = -3.4028234663852886e38;

// The sum is formed in 64 bits before the clamp, so a time near the int32 limits stops at the
// limit instead of wrapping.
void AddClamped(int32_t& value, int64_t delta) {
  value = ClampToInt32(value + delta);
}

} // namespace

// --- Sample events queued on a scheduler ----------------------------------------------------

void OSampleEvent::QueueOn(OScheduler* scheduler, int32_t offset) {
  // While queued, mSampleTime is absolute, so the current sample time is subtracted to compare
  // distances. An event already at the wanted distance stays put, which avoids a removal, an
  // insertion and two re-arms.
  if (mQueuedOn && mQueuedOn == scheduler &&
      static_cast<int64_t>(mSampleTime) - scheduler->CurrentTimeInfo().sampleTime == offset)
    return;
  Dequeue();
  // From here until AddSampleEvent adds the current sample time, mSampleTime holds a distance.
  // Dequeue has to come first, because changing the time of a queued event would break the list's
  // order.
  mSampleTime = offset;
  if (scheduler)
    scheduler->AddSampleEvent(this);
}

void OSampleEvent::Dequeue() {
  if (mQueuedOn)
    mQueuedOn->RemoveSampleEvent(this);
}

const OTimeInfo& OCallbackStatusChangedEvent::CurrentTimeInfo() const {
  return mScheduler->CurrentTimeInfo();
}

const OTimeInfo& OCallbackStatusChangedEvent::PreviousTimeInfo() const {
  return mScheduler->PreviousTimeInfo();
}

// --- The scheduler's events ----------------------------------------------------------------

int64_t OScheduler::BeatEventPosition(const OBeatEvent* event) const {
  const OTimeInfo& info = *mInUse;
  // Measured from the last change of tempo or position: with that change at beat 4 and position
  // 88200, and 22050 samples per beat, beat 5.5 lies at 1.5 * 22050 + 88200 = 121275. Rounding up
  // keeps an event from running before its beat.
  const double position =
      std::ceil((event->BeatTime() - info.beatTimeAtLastChange) * info.samplesPerBeat +
                static_cast<double>(info.samplePositionAtLastChange));
  // Converting a double outside the int64 range is undefined, so both ends are caught first.
  // INT64_MIN makes the event due at once, INT64_MAX puts it out of reach.
  if (std::isnan(position) || position < -9223372036854775808.0)
    return INT64_MIN;
  if (position >= 9223372036854775808.0)
    return INT64_MAX;
  return static_cast<int64_t>(position);
}

void OScheduler::AddBeatEvent(OBeatEvent* event) {
  if (event->mQueuedOn)
    event->mQueuedOn->RemoveBeatEvent(event);
  mEvents.InsertBeat(event);
  event->mQueuedOn = this;
  // Only a new head can bring the next wake-up forward, and SamplesToOwnNextEvent ignores beat
  // events while the song is stopped.
  if (mEvents.FirstBeat() == event && mInUse && mInUse->playing)
    Rearm();
}

void OScheduler::AddBeatEventRelative(OBeatEvent* event) {
  // On entry the beat time is a distance from now, and it is overwritten with the absolute beat. A
  // caller that reuses the event must set the distance again.
  event->SetBeatTime(event->BeatTime() + CurrentBeatTime());
  AddBeatEvent(event);
}

void OScheduler::RemoveBeatEvent(OBeatEvent* event) {
  if (event->mQueuedOn != this)
    return;
  // Read before the removal, which makes another event the first one.
  const bool head = mEvents.FirstBeat() == event;
  mEvents.RemoveBeat(event);
  event->mQueuedOn = nullptr;
  if (head && mInUse)
    Rearm();
}

void OScheduler::AddSampleEvent(OSampleEvent* event) {
  if (event->mQueuedOn)
    event->mQueuedOn->RemoveSampleEvent(event);
  // Without a time info there is no sample time to add to, so the event ends up in no queue, even
  // if it was queued elsewhere before.
  if (!mInUse)
    return;
  UpdateToCycle();
  const OSampleTimeLimits& limits = SSampleTimeLimits();
  int64_t offset = std::min(event->mSampleTime, limits.latestEventOffset);
  // Under per-sample rendering the event is stored one sample earlier: offset 10 at sample time
  // 1000 gives 1009 instead of 1010.
  if (mDomain && mDomain->IsRenderingPerSample())
    --offset;
  event->mSampleTime = ClampToInt32(offset + mInUse->sampleTime);
  mEvents.InsertSample(event);
  event->mQueuedOn = this;
  // Only the root steps the times back, since the step reaches every descendant. It follows the
  // insertion so that the new event is shifted along with the others.
  if (IsRoot() && mInUse->sampleTime > limits.overflowThreshold)
    AddToSampleTimes(-static_cast<int64_t>(limits.overflowStep));
  if (mEvents.FirstSample() == event)
    Rearm();
}

void OScheduler::RemoveSampleEvent(OSampleEvent* event) {
  if (event->mQueuedOn != this)
    return;
  const bool head = mEvents.FirstSample() == event;
  mEvents.RemoveSample(event);
  event->mQueuedOn = nullptr;
  if (head && mInUse)
    Rearm();
}

void OScheduler::AddToSampleTimes(int64_t delta) {
  // A follower reads its parent's time info, which is shifted where it is owned, so only its
  // queued events need the step here.
  if (mOwnTimeline) {
    AddClamped(mCurrent.sampleTime, delta);
    AddClamped(mPrevious.sampleTime, delta);
  }
  for (OSampleEvent* event = mEvents.FirstSample(); event; event = mEvents.Samples().SNextOf(event))
    AddClamped(event->mSampleTime, delta);
  mLinks.ForEachChild([&](OScheduler* child) { child->AddToSampleTimes(delta); });
}

void OScheduler::Rearm() {
  // While events run, each change to the queues would re-arm in vain: RunDueEvents measures the
  // distance once at its end.
  if (mRunningEvents || !mInUse)
    return;
  if (ParentScheduler()) {
    MoveParentEvent(SamplesToOwnNextEvent());
    return;
  }
  UpdateToCycle();
  // The top scheduler does not measure here. It sets a distance of 0, and RunDueEvents later puts
  // in the real one.
  mCycleCount.Set(0);
}

int32_t OScheduler::SamplesToOwnNextEvent() {
  const OTimeInfo& info = *mInUse;
  const OSampleEvent* const sample = mEvents.FirstSample();
  int64_t n = sample ? static_cast<int64_t>(sample->SampleTime()) - info.sampleTime : KNotQueued;
  if (info.playing && mEvents.FirstBeat()) {
    const int64_t d =
        std::max<int64_t>(0, BeatEventPosition(mEvents.FirstBeat()) - info.samplePosition);
    // With a sample event 200 samples ahead and a beat event 150 ahead, the result is 150. A lone
    // beat event is capped at the latest offset: the early wake-up finds nothing due and measures
    // again.
    n = sample ? std::min(n, d) : std::min<int64_t>(d, SSampleTimeLimits().latestEventOffset);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(n, 0, KNotQueued));
}

void OScheduler::MoveParentEvent(int32_t offset) {
  if (!ParentScheduler() || !mParentEvent)
    return;
  if (offset == KNotQueued) {
    mParentEvent->Dequeue();
    mParentEvent->SetOffset(KNotQueued);
    return;
  }
  // Queueing on the parent may make this the parent's first event, which re-arms the parent in
  // turn, and so on up to the top scheduler.
  mParentEvent->QueueOn(ParentScheduler(), offset);
}

void OScheduler::RunDueEvents() {
  // Kept and put back, so that a run nested inside an event leaves the flag set for the outer run.
  const bool wasRunning = mRunningEvents;
  mRunningEvents = true;
  if (mOwnTimeline) {
    UpdateToCycle();
    mCycleCount.SetSamplesToNextEvent(0);
  }
  if (mInUse) {
    RunDueBeatEvents();
    // The head is fetched anew each turn because a running event may add or remove others. Each
    // event leaves the queue before it runs, so it can queue itself again.
    while (OSampleEvent* const event = mEvents.FirstSample()) {
      if (mInUse->sampleTime < event->SampleTime())
        break;
      RemoveSampleEvent(event);
      event->Run();
    }
  }
  mRunningEvents = wasRunning;
  if (!mInUse)
    return;
  const int32_t n = SamplesToOwnNextEvent();
  if (ParentScheduler()) {
    MoveParentEvent(n);
    return;
  }
  mCycleCount.Set(n);
}

void OScheduler::RunDueBeatEvents() {
  if (!mInUse->playing)
    return;
  // Each event sees the song exactly at its own beat: with the song at 4.02, an event at 4.0 reads
  // 4.0, and 4.02 returns afterwards. If an event moves the song itself, that new beat is kept
  // instead.
  double current = mInUse->songBeatTime;
  while (mInUse->playing) {
    OBeatEvent* const event = mEvents.FirstBeat();
    if (!event || mInUse->samplePosition < BeatEventPosition(event))
      break;
    const double beat = event->BeatTime();
    mInUse->songBeatTime = beat;
    RemoveBeatEvent(event);
    event->Run();
    if (mInUse->songBeatTime != beat)
      current = mInUse->songBeatTime;
  }
  mInUse->songBeatTime = current;
}

// --- Loop braces -----------------------------------------------------------------------------

void OScheduler::PlaceLoopBraces() {
  if (!mInUse || !mLoopBraces.IsMade() || mInUse->loopStart == KLoopUnset ||
      mInUse->loopLength == KLoopUnset)
    return;
  PlaceBrace(mLoopBraces.Start(), mInUse->loopStart);
  PlaceBrace(mLoopBraces.End(), mInUse->loopStart + mInUse->loopLength);
}

void OScheduler::PlaceBrace(OLoopBraceEvent* brace, double beat) {
  // Taken out first, since the beat time of a queued event must not change. A brace the song has
  // already passed stays out.
  RemoveBeatEvent(brace);
  UpdateToCycle();
  if (brace->IsAhead(beat, mInUse->songBeatTime)) {
    brace->SetBeatTime(beat);
    AddBeatEvent(brace);
  }
}

void OScheduler::LoopStartReached() {
  mCallbacks[KLoopStartReached].Run();
  mLinks.ForEachChild([](OScheduler* child) { child->LoopStartReached(); });
}

void OScheduler::LoopEndReached() {
  if (mInUse && mInUse->loopOn) {
    // While looping, the end callbacks are skipped and the song jumps back. The guard is set only
    // for the jump and then gets its earlier value, so nested calls do not clear it.
    const bool wasWrapping = mLoopWrapGuard;
    mLoopWrapGuard = true;
    JumpToBeatTime(mInUse->loopStart);
    mLoopWrapGuard = wasWrapping;
    return;
  }
  mCallbacks[KLoopEndReached].Run();
  mLinks.ForEachChild([](OScheduler* child) { child->LoopEndReached(); });
}

void OSchedulerLoopBraceEvent::Fire() {
  if (IsStart())
    mScheduler->LoopStartReached();
  else
    mScheduler->LoopEndReached();
}

} // namespace kestrix
