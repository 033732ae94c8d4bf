// The handlers that the engine's users provide for messages the engine sends: the flushes of the
// four delete queues (run on each queue's owner kind: clear the flush-pending flag, then destroy
// every entry) and "OHandle.Free" (frees an OHandle cell on the audio-idle thread). The messages
// the engine only reports (statistics, notifications) get the handler that does nothing
// (OIgnoreMessage) where they are declared.
//
//   queue.Add(entry);          // sends "ODeleteQueue.OObject.Flush" when none is on its way
//
// The types are declared at static initialisation (registered at each area start), when the flush
// sender is also installed as the delete queues' (ODeleteQueue::SSetFlushSender); a flush body
// carries the queue's address, which is accepted only when it is one of this process's queues.
//
// Thread-safety: each handler runs on the receiving thread of its queue.
#pragma once

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/declaredmessage.h"

namespace kestrix {

// The flush messages' names, by delete-queue kind.
inline constexpr const char* KDeleteQueueFlushNames[] = {
    "ODeleteQueue.OObject.Flush", "ODeleteQueue.OBuffer.Flush", "ODeleteQueue.OAllocatable.Flush",
    "ODeleteQueue.OObject2.Flush"};

// Flushes the delete queue of that kind that it names, on the queue's owner thread kind.
template <ODeleteQueue::EKind Kind> struct ODeleteQueueFlush {
  static constexpr const char* KName = KDeleteQueueFlushNames[static_cast<int32_t>(Kind)];
  OLive<ODeleteQueue, OLiveObjects::EKind::KDeleteQueue> queue{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Queue", &ODeleteQueueFlush::queue));
  }
};

// Frees an OHandle cell of this process that holds no object (on the audio-idle thread).
struct OHandleFree {
  static constexpr const char* KName = "OHandle.Free";
  OHandle* cell = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Handle", &OHandleFree::cell));
  }
};

// Sends the queue's flush message from the calling thread's kind to the queue's owner (flags 1);
// false when no message could be reserved.
[[nodiscard]] bool OSendDeleteQueueFlush(ODeleteQueue& queue);

} // namespace kestrix
