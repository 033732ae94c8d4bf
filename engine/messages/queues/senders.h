// The senders: a message reserved in the queue of (sender, receiver, queue index) through the
// queue pool, written by the caller and committed by Send; `OSendMessage` does so for a declared
// message (declaredmessage.h). When nothing can be reserved the body is the calling thread's
// scratch body and Send does nothing: the message is dropped after the pool reported the overflow,
// and the sender says what follows from that. `OSendCommand` is for a command that nothing sends
// again: its loss is also logged once per type.
//
//   if (!OSendMessage(OSetLoopStartCommand{.engine = &engine, .start = 16}, KGui, KAudio, 0))
//     ...the loop start stays as it was...
//
// A sender asks for the pool at every try and holds the pool it reserved in until the message is
// sent or discarded (OQueuePoolHold), so that the pool is not let go of under it.
//
// Thread-safety: a sender belongs to one thread.
#pragma once

#include <cstdint>

#include "engine/memory/internalerror.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queuepool.h"

namespace kestrix {

// A message reserved in the queue of (sender, receiver, queue index) and sent by Send.
class OSendThreadMessage : public OMessageAllocator {
public:
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t flags);
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t queueIndex,
                     int32_t flags);
  // With `retry`, asks the pool again and again until a message is reserved, for as long as the
  // queue waits wait (OQueuePool::SWaitFor); a receiver that takes nothing for that long costs the
  // message, not the sending thread, and the queue counts as stalled: later sends to it fail at
  // once, until one finds room again (it took again) and waits afresh. Each stall is logged when
  // it starts and when it ends, with the messages dropped meanwhile (and at every power of ten of
  // them while it lasts).
  OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver, int32_t queueIndex,
                     bool retry, int32_t flags);
  // A message of the body's type (the kind pair's queue) with a copy of its data.
  OSendThreadMessage(const OMessageBody& body, int32_t sender, int32_t receiver, int32_t flags);
  // A message that was reserved and never sent is discarded, so that it holds nothing back.
  ~OSendThreadMessage() override;

  // Commits the message (nothing for the scratch body); with flags 1 and equal kinds the queue is
  // run at once.
  virtual void Send();
  // Whether a message was reserved (the body is not the scratch body).
  bool IsReal() const { return mBody && !mBody->IsScratch(); }
  int32_t QueueIndex() const { return mQueueIndex; }

protected:
  int32_t mSender;
  int32_t mReceiver;
  int32_t mQueueIndex;
  int32_t mFlags;

private:
  void Reserve(OMessageId& id, bool retry);
  // One try in the pool this process uses now; whether a message was reserved.
  bool TryReserve(OMessageId& id, int32_t queueIndex);

  OQueuePool* mPool = nullptr;
  OQueuePoolHold mHold;
};

// A message whose Send also waits until the audio or audio-idle receiver has handled its queue;
// other receivers are not waited for.
class OSendThreadMessageSync : public OSendThreadMessage {
public:
  using OSendThreadMessage::OSendThreadMessage;
  void Send() override;
};

// The wait of a synchronous send, alone.
void OWaitForThreadMessages(int32_t sender, int32_t receiver, int32_t queueIndex);
void OWaitForThreadMessages(int32_t sender, int32_t receiver);

// Reserves the message in the queue of (sender, receiver, queue index), writes it and sends it;
// false when nothing could be reserved and the message was dropped.
template <class TSender = OSendThreadMessage, OMessageDeclaration M>
[[nodiscard]] bool OSendMessage(const M& message, int32_t sender, int32_t receiver,
                                int32_t queueIndex, int32_t flags) {
  TSender send(OMessageIdOf<M>(), sender, receiver, queueIndex, flags);
  OWriteMessage(*send.Body(), message);
  const bool real = send.IsReal();
  send.Send();
  return real;
}
template <class TSender = OSendThreadMessage, OMessageDeclaration M>
[[nodiscard]] bool OSendMessage(const M& message, int32_t sender, int32_t receiver, int32_t flags) {
  return OSendMessage<TSender>(message, sender, receiver, -1, flags);
}

// The same, and then waits until the audio or audio-idle receiver has handled its queue.
template <OMessageDeclaration M>
[[nodiscard]] bool OSendMessageSync(const M& message, int32_t sender, int32_t receiver,
                                    int32_t flags) {
  return OSendMessage<OSendThreadMessageSync>(message, sender, receiver, -1, flags);
}
template <OMessageDeclaration M>
[[nodiscard]] bool OSendMessageSync(const M& message, int32_t sender, int32_t receiver,
                                    int32_t queueIndex, int32_t flags) {
  return OSendMessage<OSendThreadMessageSync>(message, sender, receiver, queueIndex, flags);
}

// Sends a command that nothing sends again (a GUI thread's request to the audio or audio-idle
// thread, after the pool's flow control): when it is dropped, a line on "Internal Error" names
// its type, once per type, beside the pool's overflow report, which names only the queue. Not for
// the audio thread, which must not write the log.
template <class TSender = OSendThreadMessage, OMessageDeclaration M>
void OSendCommand(const M& message, int32_t sender, int32_t receiver, int32_t flags) {
  if (OSendMessage<TSender>(message, sender, receiver, -1, flags))
    return;
  static TLogOnce lost;
  lost.Log("The command %s from thread kind 0x%x to 0x%x was dropped: its queue stayed full",
           M::KName, static_cast<unsigned>(sender), static_cast<unsigned>(receiver));
}

} // namespace kestrix