// The senders: a message reserved in its queue through the pool, written by the caller and
// committed by Send, and the wait of a synchronous send.
#include "engine/messages/queues/senders.h"

#include "core/processhooks.h"
#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/queuepool.h"

namespace kestrix {

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t flags)
    : OSendThreadMessage(id, sender, receiver, -1, false, flags) {}

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t queueIndex, int32_t flags)
    : OSendThreadMessage(id, sender, receiver, queueIndex, false, flags) {}

OSendThreadMessage::OSendThreadMessage(OMessageId& id, int32_t sender, int32_t receiver,
                                       int32_t queueIndex, bool retry, int32_t flags)
    : mSender(sender), mReceiver(receiver), mQueueIndex(queueIndex), mFlags(flags) {
  Reserve(id, retry);
}

OSendThreadMessage::OSendThreadMessage(const OMessageBody& body, int32_t sender, int32_t receiver,
                                       int32_t flags)
    : mSender(sender), mReceiver(receiver), mQueueIndex(-1), mFlags(flags) {
  OMessageId id(OMessageRegistry::STypeName(body.type));
  Reserve(id, false);
  if (IsReal())
    mBody->CopyDataFrom(body);
}

bool OSendThreadMessage::TryReserve(OMessageId& id, int32_t queueIndex) {
  mQueueIndex = queueIndex;
  mPool = OQueuePool::SGet();
  mHold = OQueuePoolHold(mPool);
  mBody = mHold ? mPool->Reserve(id, mSender, mReceiver, mQueueIndex) : nullptr;
  if (!mBody)
    mHold.Release();
  return mBody != nullptr;
}

void OSendThreadMessage::Reserve(OMessageId& id, bool retry) {
  const int32_t requested = mQueueIndex;
  const bool reservedAtOnce = TryReserve(id, requested);
  const uint64_t use = OQueuePool::SUseGeneration();
  // Between tries the thread holds no pool, and asks for it afresh at the next: a wait ends when
  // the pool it began in is no longer used here.
  if (!reservedAtOnce && retry && mPool && id.Resolve() >= 0 && !OQueuePool::SWaitFor([&] {
        return TryReserve(id, requested) || OQueuePool::SUseGeneration() != use || id.Resolve() < 0;
      })) {
    static TLogOnce gaveUp;
    gaveUp.Log("Queue pool: no room for a message from kind %d to kind %d within %d ms; dropped",
               mSender, mReceiver, OQueuePool::SWaitTimeoutMs());
  }
  if (!mBody)
    mBody = OMessageBody::SScratch(id.Resolve());
}

OSendThreadMessage::~OSendThreadMessage() {
  if (IsReal())
    mPool->Discard(mQueueIndex, mBody);
}

void OSendThreadMessage::Send() {
  if (!IsReal())
    return;
  mBody->cursor = 0;
  mPool->Commit(mQueueIndex, mBody);
  mBody = nullptr;
  if (mFlags == 1 && mSender == mReceiver)
    mPool->RunAll(mQueueIndex);
  mHold.Release();
}

void OSendThreadMessageSync::Send() {
  OSendThreadMessage::Send();
  if (mSender != mReceiver)
    OWaitForThreadMessages(mSender, mReceiver, mQueueIndex);
}

void OWaitForThreadMessages(int32_t sender, int32_t receiver, int32_t queueIndex) {
  if (receiver == KAudio)
    SyncWithAudioThread(sender, queueIndex, 1);
  else if (receiver == KAudioIdle)
    SyncWithIdleThread();
}

void OWaitForThreadMessages(int32_t sender, int32_t receiver) {
  OWaitForThreadMessages(sender, receiver, -1);
}

} // namespace kestrix