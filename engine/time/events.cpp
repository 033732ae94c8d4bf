// The status-changed event's attachment to a scheduler (queueing itself there goes through the
// scheduler's side of sample events, schedulerevents.cpp).
#include "engine/time/events.h"

namespace kestrix {

void OCallbackStatusChangedEvent::AttachTo(OScheduler* scheduler) {
  Dequeue();
  mScheduler = scheduler;
  if (scheduler)
    QueueOn(scheduler, KOffset);
}

} // namespace kestrix
