/*
 * Enters each slot's address in the live-object register at construction and takes it out at
 * destruction, so a write to a bare address reaches Exchange only when SFind returns a slot;
 * otherwise SWrite returns false.
 */
#include "engine/messages/messageslot.h"

#include "engine/memory/liveobjects.h"

namespace kestrix {

OMessageSlot::OMessageSlot(void* value)
    : mValue(value), mRegistered(OLiveObjects::SAdd(OLiveObjects::EKind::KMessageSlot, this)) {}

OMessageSlot::~OMessageSlot() {
  if (mRegistered)
    OLiveObjects::SRemove(OLiveObjects::EKind::KMessageSlot, this);
}

OMessageSlot* OMessageSlot::SFind(void* address) {
  return OLiveObjects::SFind<OMessageSlot>(OLiveObjects::EKind::KMessageSlot, address);
}

bool OMessageSlot::SWrite(void* address, void* value) {
  OMessageSlot* const slot = SFind(address);
  if (!slot)
    return false;
  slot->Exchange(value);
  return true;
}

} // namespace kestrix
