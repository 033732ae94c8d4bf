// A domain's set-beat-time and forwarder events: making them through the installed factory,
// passing them the engine id and the scheduled jumps, and releasing them.
#include "engine/processing/domainbeattimeevents.h"

#include "engine/memory/area.h"

namespace kestrix {
namespace {

// Creates, drives and releases the two optional events of a domain. Make builds them through the
// process-wide factory that SSetFactory stores, so the factory has to be installed first; an
// earlier Make makes none. The later calls test each pointer before passing on, so callers need no
// special case for an absent event.
ODomainEventFactory gEventFactory;

} // namespace

void TDomainBeatTimeEvents::SSetFactory(const ODomainEventFactory& factory) {
  gEventFactory = factory;
}

void TDomainBeatTimeEvents::Make(OEngineDomain* domain, bool willBeReferenceDomain) {
  const ODomainEventFactory factory = gEventFactory;
  // An engine that is not shared gives each domain a jump event; a shared one gives it to the
  // reference domain alone. Without a maker function the event held so far stays.
  if ((!OEngineArea::SIsShared() || willBeReferenceDomain) && factory.makeJump) {
    ReleaseJumpEvent();
    mJumpEvent = factory.makeJump(domain);
  }
  if (willBeReferenceDomain && factory.makeForwarder) {
    ReleaseForwarder();
    mForwarder = factory.makeForwarder(domain);
  }
}

void TDomainBeatTimeEvents::SetEngineId(int32_t id) {
  if (mJumpEvent)
    mJumpEvent->SetEngineId(id);
  if (mForwarder)
    mForwarder->SetEngineId(id);
}

void TDomainBeatTimeEvents::AttachForwarder(OScheduler* scheduler) {
  if (mForwarder)
    mForwarder->AttachTo(scheduler);
}

// Both events stay held, so a later scheduler can still be given to them.
void TDomainBeatTimeEvents::Detach() {
  if (mJumpEvent)
    mJumpEvent->Cancel();
  if (mForwarder)
    mForwarder->AttachTo(nullptr);
}

void TDomainBeatTimeEvents::Release() {
  ReleaseJumpEvent();
  ReleaseForwarder();
}

void TDomainBeatTimeEvents::ReleaseJumpEvent() {
  if (!mJumpEvent)
    return;
  // Cancelled first, so that no jump is still scheduled when the event is released.
  mJumpEvent->Cancel();
  mJumpEvent->ReleaseEvent();
  mJumpEvent = nullptr;
}

void TDomainBeatTimeEvents::ReleaseForwarder() {
  if (!mForwarder)
    return;
  mForwarder->AttachTo(nullptr);
  mForwarder->ReleaseEvent();
  mForwarder = nullptr;
}

void TDomainBeatTimeEvents::ScheduleBeatTimeJump(OScheduler* scheduler, double eventBeat,
                                                 double targetBeat, double followOffset) {
  if (mJumpEvent && scheduler)
    mJumpEvent->Schedule(scheduler, eventBeat, targetBeat, followOffset);
}

void TDomainBeatTimeEvents::CancelBeatTimeJump() {
  if (mJumpEvent)
    mJumpEvent->Cancel();
}

void TDomainBeatTimeEvents::StopScheduledJump() {
  if (mJumpEvent)
    mJumpEvent->TransportStop();
}

} // namespace kestrix
