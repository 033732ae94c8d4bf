// The two scheduler events a domain keeps for the transport: `OBeatTimeForwarderEvent` reports the
// reference domain's beat time to the GUI thread, `OSetBeatTimeEvent` makes a scheduled beat-time
// jump.
//
//   TDomainBeatTimeEvents::SSetFactory(ODefaultDomainEvents());   // done at start-up by this file
//   manager->ScheduleBeatTimeJump(16, 4, 0);   // at beat 16, jump back to beat 4
//
// Thread-safety: the thread that renders their domain (the audio thread or a calculation worker);
// they reach the GUI thread only by thread messages. Lifetime: reference counted; made by the
// domain (its event factory), which takes them out of their scheduler before it releases them.
// Design: engine/processing/design.md.
#pragma once

#include <cfloat>
#include <cstdint>

#include "core/callback.h"
#include "engine/processing/enginedomain.h"
#include "engine/time/events.h"

namespace kestrix {

// The engine's source value for a time: installed by the engine with its launch-quantisation
// source; without one the value is 0.
using OSourceValueQuery = TCallback<double(double beat, bool playing)>;
void SetBeatTimeSourceQuery(const OSourceValueQuery& query);

class OBeatTimeForwarderEvent final : public OSampleEvent, public IDomainForwarderEvent {
public:
  static constexpr double KUnset = DBL_MAX;
  // The distance at which it stays queued, in seconds.
  static constexpr double KInterval = 0.05;

  OBeatTimeForwarderEvent() = default;
  ~OBeatTimeForwarderEvent() override;

  // Leaves the scheduler it is queued on; with a new scheduler, queued there 50 ms ahead.
  void AttachTo(OScheduler* scheduler) override;
  void SetEngineId(int32_t id) override { mTargetId = id; }
  void ReleaseEvent() override { Release(); }
  void Fire() override;
  void TimeChanged() override;
  // Sends the state (nothing without a target id).
  void Send(bool jumped);

  OScheduler* Scheduler() const { return mScheduler; }
  double LastBeat() const { return mLastBeat; }
  double LastSourceValue() const { return mLastSourceValue; }

private:
  void QueueAhead();
  double SourceValue() const;

  OScheduler* mScheduler = nullptr;
  double mLastBeat = KUnset;
  double mLastSourceValue = KUnset;
  // Set while the last state sent was dropped (its queue was full).
  bool mUnsent = false;
  int32_t mTargetId = -1;
};

class OSetBeatTimeEvent final : public OBeatEvent, public IDomainJumpEvent {
public:
  static constexpr int32_t KPriority = 3;
  static constexpr double KUnset = DBL_MAX;
  // How far ahead it waits after a jump, in beats.
  static constexpr double KAfterJump = 10000;

  explicit OSetBeatTimeEvent(OEngineDomain* domain) : OBeatEvent(KPriority), mDomain(domain) {}
  ~OSetBeatTimeEvent() override;

  // Queues the jump to `targetBeat` at `eventBeat` (cancelling one that is queued) and notifies
  // the target.
  void Schedule(OScheduler* scheduler, double eventBeat, double targetBeat,
                double followOffset) override;
  // Takes a queued jump out and notifies that none is pending.
  void Cancel() override;
  void TransportStop() override;
  void SetEngineId(int32_t id) override { mNotificationId = id; }
  void ReleaseEvent() override { Release(); }
  void Fire() override;
  void TimeChanged() override;
  // Sends the pending target (nothing without a notification id).
  void Notify(double beat);

  bool IsPending() const { return mPending; }
  double TargetBeat() const { return mTargetBeat; }
  double FollowOffset() const { return mFollowOffset; }

private:
  void Queue(OScheduler* scheduler, double eventBeat);

  OScheduler* mScheduler = nullptr;
  OEngineDomain* mDomain;
  double mTargetBeat = KUnset;
  double mFollowOffset = KUnset;
  bool mPending = false;
  int32_t mNotificationId = -1;
};

// The factory that makes the two events for a domain.
ODomainEventFactory ODefaultDomainEvents();

// Tells the GUI thread the transport state that the forwarder event saw (the counter is the
// monotonic clock in nanoseconds, in two halves).
struct OTransportEngineStateChanged {
  static constexpr const char* KName = "TransportEngineStateChanged";
  int32_t targetId = 0;
  bool playing = false;
  double beatTime = 0;
  double sourceValue = 0;
  bool jumped = false;
  int32_t counterHigh = 0;
  int32_t counterLow = 0;
  static constexpr auto SFields() {
    using M = OTransportEngineStateChanged;
    return std::tuple(OMessageMember("TargetId", &M::targetId),
                      OMessageMember<OMessageRegistry::KInt8>("Playing", &M::playing),
                      OMessageMember("BeatTime", &M::beatTime),
                      OMessageMember("SourceValue", &M::sourceValue),
                      OMessageMember<OMessageRegistry::KInt8>("Jumped", &M::jumped),
                      OMessageMember("CounterHigh", &M::counterHigh),
                      OMessageMember("CounterLow", &M::counterLow));
  }
};

// Tells the GUI thread the beat a scheduled jump goes to.
struct OSongUnitPendingJumpNotify {
  static constexpr const char* KName = "SongUnit.PendingJumpNotify";
  int32_t notificationId = 0;
  double targetBeat = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("NotificationId", &OSongUnitPendingJumpNotify::notificationId),
                      OMessageMember("TargetBeat", &OSongUnitPendingJumpNotify::targetBeat));
  }
};

} // namespace kestrix
