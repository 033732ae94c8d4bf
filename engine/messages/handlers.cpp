// Handlers of the engine's users: delete-queue flushes, "OHandle.Free" and the report-only
// messages.
#include "engine/messages/handlers.h"

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/livepointer.h"
#include "engine/messages/message.h"
#include "engine/messages/object.h"

namespace kestrix {
namespace {

void HandleFlush(OMessageBody* body) {
  if (auto* const queue = ReadLive<ODeleteQueue>(*body, OLiveObjects::EKind::KDeleteQueue))
    queue->Flush();
}

// Frees a live cell of this process that holds no object; any other address is logged once and
// dropped (the object in a cell frees it when destroyed, so freeing it here would free it twice).
void HandleFreeCell(OMessageBody* body) {
  OHandle* const cell = body->ReadHandle();
  if (!OHandleObject::SIsUnboundCell(cell)) {
    static TLogOnce refused;
    refused.Log("\"OHandle.Free\" names no free cell of this process (%p); dropped",
                static_cast<void*>(cell));
    return;
  }
  OHandleObject::SFreeCell(cell);
}

void Nothing(OMessageBody*) {}

OMessageId gFlushIds[] = {
    OMessageId("ODeleteQueue.OObject.Flush"), OMessageId("ODeleteQueue.OBuffer.Flush"),
    OMessageId("ODeleteQueue.OAllocatable.Flush"), OMessageId("ODeleteQueue.OObject2.Flush")};

[[maybe_unused]] const bool gDeclared = [] {
  for (OMessageId& id : gFlushIds)
    ORegisterThreadMessage(id.Name(), &HandleFlush, {{"Queue", OMessageRegistry::KPointer}});
  ORegisterThreadMessage("OHandle.Free", &HandleFreeCell, {{"Handle", OMessageRegistry::KHandle}});
  for (const char* name : {"RootUnit.UpdateStructureStatistics", "RootUnit.EngineStatistics",
                           "MidiJitter.LogAudioBufferTime", "RootUnit.NotifyPlaying",
                           "AudioTimeAllocationStatistics.LogAllocationStatistics",
                           "TransportEngineStateChanged", "SongUnit.PendingJumpNotify"})
    OMessageRegistry::SBindHandler(name, &Nothing);
  return true;
}();

} // namespace

bool OSendDeleteQueueFlush(ODeleteQueue& queue) {
  OSendThreadMessage message(gFlushIds[static_cast<int32_t>(queue.Kind())], GetCurrentThreadKind(),
                             queue.OwnerKind(), 1);
  if (!message.IsReal())
    return false;
  message.Body()->WritePointer(&queue);
  message.Send();
  return true;
}

} // namespace kestrix
