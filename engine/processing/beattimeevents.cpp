// The beat-time forwarder and the set-beat-time event, their messages to the GUI thread, and the
// domain event factory installed at start-up.
#include "engine/processing/beattimeevents.h"

#include <algorithm>

#include "core/threadkind.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/transporthooks.h"
#include "engine/time/scheduler.h"
#include "platform/clock.h"

namespace kestrix {
namespace {

OProcessHook<OSourceValueQuery>& SourceQuery() {
  static OProcessHook<OSourceValueQuery> query;
  return query;
}

IDomainJumpEvent* MakeJumpEvent(OEngineDomain* domain) {
  return new OSetBeatTimeEvent(domain);
}

IDomainForwarderEvent* MakeForwarder(OEngineDomain*) {
  return new OBeatTimeForwarderEvent;
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OTransportEngineStateChanged>();
  ODeclareMessage<OSongUnitPendingJumpNotify>();
  OBindMessageHandler<OTransportEngineStateChanged>(&OIgnoreMessage);
  OBindMessageHandler<OSongUnitPendingJumpNotify>(&OIgnoreMessage);
  TDomainBeatTimeEvents::SSetFactory(ODefaultDomainEvents());
  return true;
}();

} // namespace

void SetBeatTimeSourceQuery(const OSourceValueQuery& query) {
  SourceQuery().Set(query);
}

ODomainEventFactory ODefaultDomainEvents() {
  return {&MakeJumpEvent, &MakeForwarder};
}

// --- Forwarder ---------------------------------------------------------------------------------

OBeatTimeForwarderEvent::~OBeatTimeForwarderEvent() {
  if (QueuedOn())
    Dequeue();
}

void OBeatTimeForwarderEvent::QueueAhead() {
  const int32_t rate = mScheduler->CurrentTimeInfo().sampleRate;
  // At least one sample: an event due at once would fire again and again without time passing.
  SetOffset(std::max(1, static_cast<int32_t>(rate * KInterval)));
  mScheduler->AddSampleEvent(this);
}

void OBeatTimeForwarderEvent::AttachTo(OScheduler* scheduler) {
  if (QueuedOn())
    Dequeue();
  mScheduler = scheduler;
  if (scheduler)
    QueueAhead();
}

double OBeatTimeForwarderEvent::SourceValue() const {
  return SourceQuery().Get()(mScheduler->CurrentBeatTime(),
                             mScheduler->CurrentTimeInfo().playing != 0);
}

void OBeatTimeForwarderEvent::Fire() {
  if (!mScheduler)
    return;
  const double beat = mScheduler->CurrentBeatTime();
  const double source = SourceValue();
  if (mUnsent || beat != mLastBeat || source != mLastSourceValue) {
    mLastBeat = beat;
    mLastSourceValue = source;
    Send(false);
  }
  QueueAhead();
}

void OBeatTimeForwarderEvent::TimeChanged() {
  if (!mScheduler)
    return;
  const OTimeInfo& current = mScheduler->CurrentTimeInfo();
  const OTimeInfo& previous = mScheduler->PreviousTimeInfo();
  const bool jumped = current.songBeatTime != previous.songBeatTime;
  if (current.playing == previous.playing && !jumped)
    return;
  mLastBeat = mScheduler->CurrentBeatTime();
  mLastSourceValue = SourceValue();
  Send(jumped);
}

void OBeatTimeForwarderEvent::Send(bool jumped) {
  if (mTargetId == -1)
    return;
  const auto counter = static_cast<uint64_t>(platform::MonotonicNanoseconds());
  const bool playing = mScheduler && mScheduler->CurrentTimeInfo().playing != 0;
  // A state that finds the queue to the GUI thread full is sent again at the next fire, even when
  // nothing changed by then.
  mUnsent = !OSendMessage(
      OTransportEngineStateChanged{.targetId = mTargetId,
                                   .playing = playing,
                                   .beatTime = mLastBeat,
                                   .sourceValue = mLastSourceValue,
                                   .jumped = jumped,
                                   .counterHigh = static_cast<int32_t>(counter >> 32),
                                   .counterLow = static_cast<int32_t>(counter & 0xFFFFFFFFu)},
      GetCurrentThreadKind(), KGui, 0);
}

// --- Set-beat-time event -----------------------------------------------------------------------

OSetBeatTimeEvent::~OSetBeatTimeEvent() {
  if (QueuedOn())
    QueuedOn()->RemoveBeatEvent(this);
}

void OSetBeatTimeEvent::Queue(OScheduler* scheduler, double eventBeat) {
  mScheduler = scheduler;
  SetBeatTime(eventBeat);
  scheduler->AddBeatEvent(this);
}

void OSetBeatTimeEvent::Schedule(OScheduler* scheduler, double eventBeat, double targetBeat,
                                 double followOffset) {
  if (QueuedOn())
    Cancel();
  mTargetBeat = targetBeat;
  mFollowOffset = followOffset;
  mPending = false;
  Queue(scheduler, eventBeat);
  Notify(targetBeat);
}

void OSetBeatTimeEvent::Cancel() {
  if (!QueuedOn())
    return;
  QueuedOn()->RemoveBeatEvent(this);
  mScheduler = nullptr;
  mPending = false;
  mTargetBeat = KUnset;
  mFollowOffset = KUnset;
  Notify(KUnset);
}

void OSetBeatTimeEvent::TransportStop() {
  if (!QueuedOn())
    return;
  if (mPending) {
    Cancel();
    return;
  }
  mFollowOffset = KUnset;
}

void OSetBeatTimeEvent::Fire() {
  OScheduler* const scheduler = mScheduler;
  mPending = false;
  mScheduler = nullptr;
  if (!scheduler)
    return;
  const double current = scheduler->CurrentBeatTime();
  if (current == mTargetBeat) {
    Notify(KUnset);
    return;
  }
  Queue(scheduler, std::max(mTargetBeat, current) + KAfterJump);
  mDomain->SetBeatTime(mTargetBeat);
}

void OSetBeatTimeEvent::TimeChanged() {
  if (!mScheduler)
    return;
  const OTimeInfo& current = mScheduler->CurrentTimeInfo();
  const OTimeInfo& previous = mScheduler->PreviousTimeInfo();
  if (previous.playing && !current.playing) {
    Cancel();
    return;
  }
  if (current.songBeatTime == previous.songBeatTime)
    return;
  if (mFollowOffset == KUnset) {
    Cancel();
    return;
  }
  const double target = mTargetBeat;
  const double offset = mFollowOffset;
  const double eventBeat = mScheduler->CurrentBeatTime() + offset;
  // Queued again behind the scheduler's notification cursor, it hears of the same change twice.
  if (mPending && BeatTime() == eventBeat)
    return;
  Schedule(mScheduler, eventBeat, target, offset);
  mPending = true;
}

void OSetBeatTimeEvent::Notify(double beat) {
  if (mNotificationId == -1)
    return;
  // A note that finds the queue to the GUI thread full is dropped (the pool reported the
  // overflow): the GUI thread hears of the pending jump again at its next schedule, cancel or fire.
  static_cast<void>(OSendMessage(
      OSongUnitPendingJumpNotify{.notificationId = mNotificationId, .targetBeat = beat},
      GetCurrentThreadKind(), KGui, 0));
}

} // namespace kestrix
