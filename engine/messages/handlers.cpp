// Handlers of the engine's users: delete-queue flushes and "OHandle.Free".
#include "engine/messages/handlers.h"

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {
namespace {

template <ODeleteQueue::EKind Kind> void HandleFlush(const ODeleteQueueFlush<Kind>& message) {
  if (message.queue)
    message.queue->Flush();
}

// Frees a live cell of this process that holds no object; any other address is logged once and
// dropped (the object in a cell frees it when destroyed, so freeing it here would free it twice).
void HandleFreeCell(const OHandleFree& message) {
  if (!OHandleObject::SIsUnboundCell(message.cell)) {
    static TLogOnce refused;
    refused.Log("\"OHandle.Free\" names no free cell of this process (%p); dropped",
                static_cast<void*>(message.cell));
    return;
  }
  OHandleObject::SFreeCell(message.cell);
}

template <ODeleteQueue::EKind Kind> void DeclareFlush() {
  ODeclareMessage<ODeleteQueueFlush<Kind>, &HandleFlush<Kind>>();
}

[[maybe_unused]] const bool gDeclared = [] {
  using K = ODeleteQueue::EKind;
  DeclareFlush<K::KObject>();
  DeclareFlush<K::KBuffer>();
  DeclareFlush<K::KAllocatable>();
  DeclareFlush<K::KObject2>();
  ODeclareMessage<OHandleFree, &HandleFreeCell>();
  ODeleteQueue::SSetFlushSender(&OSendDeleteQueueFlush);
  return true;
}();

template <ODeleteQueue::EKind Kind> [[nodiscard]] bool SendFlush(ODeleteQueue& queue) {
  return OSendMessage(ODeleteQueueFlush<Kind>{.queue = &queue}, GetCurrentThreadKind(),
                      queue.OwnerKind(), 1);
}

} // namespace

bool OSendDeleteQueueFlush(ODeleteQueue& queue) {
  using K = ODeleteQueue::EKind;
  switch (queue.Kind()) {
  case K::KObject:
    return SendFlush<K::KObject>(queue);
  case K::KBuffer:
    return SendFlush<K::KBuffer>(queue);
  case K::KAllocatable:
    return SendFlush<K::KAllocatable>(queue);
  case K::KObject2:
    return SendFlush<K::KObject2>(queue);
  }
  return false;
}

} // namespace kestrix
