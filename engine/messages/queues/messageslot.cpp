#include "engine/messages/queues/messageslot.h"

#include "engine/memory/liveobjects.h"

namespace kestrix {

// A slot the table has no room for is logged there and found by no message.
OMessageSlot::OMessageSlot(void* value) : mValue(value) {
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KMessageSlot, this));
}

OMessageSlot::~OMessageSlot() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KMessageSlot, this);
}

} // namespace kestrix
