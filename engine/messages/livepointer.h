// `ReadLivePointer`: the one reader of a message's pointer field that names an object of this
// process. Message bodies lie in memory that another process can write, so a handler acts on an
// address from a body only when it is registered in the live-object register (OLiveObjects) under
// the kind the handler expects:
//
//   auto* const scheduler = ReadLive<OScheduler>(*body, OLiveObjects::EKind::KScheduler);
//   if (scheduler) ...                  // null: the field was null or named nothing live (logged)
//
// A null field reads as null and is not logged (it names "none"); a field that names nothing
// live of that kind reads as null and is logged on "Internal Error", the first time for each
// message type, the later times counted.
//
// Thread-safety: the calling thread owns the body; the log state is atomic.
#pragma once

#include "engine/memory/liveobjects.h"
#include "engine/messages/message.h"

namespace kestrix {

// Reads the pointer field at the cursor into `object`: true with the object when the field is null
// or names a live object of `kind`; false with null (logged) when it names anything else. The
// cursor moves past the field either way.
[[nodiscard]] bool ReadLiveAddress(OMessageBody& body, OLiveObjects::EKind kind, void*& object);

// The same as a pointer to the object's registered type.
template <typename T>
[[nodiscard]] bool ReadLivePointer(OMessageBody& body, OLiveObjects::EKind kind, T*& object) {
  void* address = nullptr;
  const bool known = ReadLiveAddress(body, kind, address);
  object = static_cast<T*>(address);
  return known;
}

// The object a pointer field names; null when the field is null or names nothing live (logged).
template <typename T> T* ReadLive(OMessageBody& body, OLiveObjects::EKind kind) {
  T* object = nullptr;
  return ReadLivePointer(body, kind, object) ? object : nullptr;
}

// The number of pointer fields refused for naming nothing live, over every message type.
uint64_t RefusedLivePointers();

} // namespace kestrix
