// `ReadLivePointer`: the one reader of a message's pointer field that names an object of this
// process. Message bodies lie in memory that another process can write, so a handler acts on an
// address from a body only when it is registered in the live-object register (OLiveObjects) under
// the kind the handler expects. Handlers reach it through a declared message's live-object field
// (OLive, engine/messages/queues/declaredmessage.h):
//
//   OEngineDomainCreate message;
//   const bool named = OReadMessage(*body, message);   // message.scheduler: live, or null
//
// A null field reads as null and is not logged (it names "none"); a field that names nothing
// live of that kind reads as null and is logged on "Internal Error", the first time for each
// message type, the later times counted.
//
// Thread-safety: the calling thread owns the body; the log state is atomic.
#pragma once

#include <cstdint>

#include "engine/memory/liveobjects.h"

namespace kestrix {

struct OMessageBody;

// Reads the pointer field at the cursor into `object`: true with the address when the field is
// null or names a live object of `kind`; false with null (logged) when it names anything else.
// The cursor moves past the field either way.
[[nodiscard]] bool ReadLivePointer(OMessageBody& body, OLiveObjects::EKind kind, void*& object);

// The number of pointer fields refused for naming nothing live, over every message type.
uint64_t RefusedLivePointers();

} // namespace kestrix
