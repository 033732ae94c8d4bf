/*
 * Keeps each slot in the process's live-object registry from construction to destruction, so that
 * a write looks its address up there first and stores nothing when no live slot matches.
 */
#include "engine/messages/returnslot.h"

#include "engine/memory/liveobjects.h"

namespace kestrix {

OReturnSlot::OReturnSlot()
    : mRegistered(OLiveObjects::SAdd(OLiveObjects::EKind::KReturnSlot, this)) {}

OReturnSlot::~OReturnSlot() {
  if (mRegistered)
    OLiveObjects::SRemove(OLiveObjects::EKind::KReturnSlot, this);
}

bool OReturnSlot::SWrite(void* address, const void* value) {
  auto* const slot = OLiveObjects::SFind<OReturnSlot>(OLiveObjects::EKind::KReturnSlot, address);
  if (!slot)
    return false;
  // Pairs with the acquire load in Value: a thread that sees the address also sees what was
  // written before it.
  slot->mValue.store(value, std::memory_order_release);
  return true;
}

} // namespace kestrix
