// The checked pointer reader: the live-object register's answer, and a log line per message type.
#include "engine/messages/queues/livepointer.h"

#include <atomic>

#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"

namespace kestrix {
namespace {

// One place of the log per message type.
TLogOnce gRefusals[OMessageRegistry::KMaxTypes];
std::atomic<uint64_t> gRefused{0};

// The switch has no default; a value outside the listed kinds falls through to "object", so a log
// line always has a word to print.
const char* KindName(OLiveObjects::EKind kind) {
  using K = OLiveObjects::EKind;
  switch (kind) {
  case K::KAudioTimeAllocator:
    return "audio-time allocator";
  case K::KScheduler:
    return "scheduler";
  case K::KCalcPlan:
    return "calc plan";
  case K::KHandleCell:
    return "handle cell";
  case K::KEngineDomain:
    return "engine domain";
  case K::KDomainManager:
    return "domain manager";
  case K::KHostBufferProcessor:
    return "host buffer processor";
  case K::KProcessorMember:
    return "processor member";
  case K::KConnectionArray:
    return "connection array";
  case K::KMessageSlot:
    return "message slot";
  case K::KEngine:
    return "engine";
  case K::KDeleteQueue:
    return "delete queue";
  }
  return "object";
}

void LogRefused(int32_t type, OLiveObjects::EKind kind, const void* address) {
  // Counted before the range check, so the total includes refusals whose type has no place in
  // gRefusals and those the log does not print again.
  gRefused.fetch_add(1);
  if (type < 0 || type >= OMessageRegistry::KMaxTypes)
    return;
  const char* const name = OMessageRegistry::STypeName(type);
  gRefusals[type].Log("%s names no live %s of this process (%p); dropped",
                      name ? name : "A message", KindName(kind), address);
}

} // namespace

bool ReadLivePointer(OMessageBody& body, OLiveObjects::EKind kind, void*& object) {
  // The read moves the cursor before the address is judged, so the next field can be read even
  // after a refusal.
  void* const address = body.ReadPointer();
  // Null skips the register. Afterwards a null object with a non-null address can only mean a
  // refusal, which is how the next test tells the two apart.
  object = !address || OLiveObjects::SContains(kind, address) ? address : nullptr;
  if (object || !address)
    return true;
  LogRefused(body.type, kind, address);
  return false;
}

uint64_t RefusedLivePointers() {
  return gRefused.load();
}

} // namespace kestrix
