// `TDomainBeatTimeEvents`: a domain's two events of the transport, which the chains layer makes
// (beattimeevents.h) through the factory installed with SSetFactory: the set-beat-time event,
// which makes a scheduled beat-time jump (the domains of a single-process engine, or the
// reference domain), and the beat-time forwarder, which reports the reference domain's beat time.
// Either may be absent.
//
//   domain->BeatTimeEvents().ScheduleBeatTimeJump(domain->Scheduler(), 16, 4, 0);  // 16: to 4
//   domain->BeatTimeEvents().SetEngineId(id);
//
// Thread-safety: the audio thread; the factory is installed at start-up. Lifetime: a member of the
// domain; it holds each event it made from Make to Release.
#pragma once

#include <cstdint>

namespace kestrix {

class OEngineDomain;
class OScheduler;

// The domain's scheduled beat-time jump (made by the chains layer).
class IDomainJumpEvent {
public:
  virtual void Schedule(OScheduler* scheduler, double eventBeat, double targetBeat,
                        double followOffset) = 0;
  virtual void Cancel() = 0;
  // The transport stopped: a scheduled jump takes its stop operation.
  virtual void TransportStop() = 0;
  virtual void SetEngineId(int32_t id) = 0;
  virtual void ReleaseEvent() = 0;

protected:
  ~IDomainJumpEvent() = default;
};

// The reference domain's beat-time forwarder (made by the chains layer).
class IDomainForwarderEvent {
public:
  // Attaches to the scheduler; null detaches.
  virtual void AttachTo(OScheduler* scheduler) = 0;
  virtual void SetEngineId(int32_t id) = 0;
  virtual void ReleaseEvent() = 0;

protected:
  ~IDomainForwarderEvent() = default;
};

// Makes a domain's jump and forwarder events; null functions (the default) make none.
struct ODomainEventFactory {
  IDomainJumpEvent* (*makeJump)(OEngineDomain* domain) = nullptr;
  IDomainForwarderEvent* (*makeForwarder)(OEngineDomain* domain) = nullptr;
};

class TDomainBeatTimeEvents {
public:
  TDomainBeatTimeEvents() = default;
  TDomainBeatTimeEvents(const TDomainBeatTimeEvents&) = delete;
  TDomainBeatTimeEvents& operator=(const TDomainBeatTimeEvents&) = delete;

  static void SSetFactory(const ODomainEventFactory& factory);

  // Makes the jump event (single process or reference domain) and the forwarder (reference
  // domain) for the domain, each replacing and releasing the one before.
  void Make(OEngineDomain* domain, bool willBeReferenceDomain);
  void SetEngineId(int32_t id);
  // The forwarder follows the scheduler's beat time (null: none).
  void AttachForwarder(OScheduler* scheduler);
  // The domain's scheduler goes: the jump is cancelled and the forwarder detached.
  void Detach();
  // Cancels the jump and releases its event, then detaches and releases the forwarder.
  void Release();

  // The set-beat-time event's operations; nothing without the event (or without a scheduler).
  void ScheduleBeatTimeJump(OScheduler* scheduler, double eventBeat, double targetBeat,
                            double followOffset);
  void CancelBeatTimeJump();
  // The transport stopped: a scheduled jump takes its stop operation.
  void StopScheduledJump();

private:
  void ReleaseJumpEvent();
  void ReleaseForwarder();

  IDomainJumpEvent* mJumpEvent = nullptr;
  IDomainForwarderEvent* mForwarder = nullptr;
};

} // namespace kestrix
