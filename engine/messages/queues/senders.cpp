// The senders: a message reserved in its queue through the pool, written by the caller and
// committed by Send, and the wait of a synchronous send.
#include "engine/messages/queues/senders.h"

#include <atomic>

#include "core/log.h"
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

namespace {

// A queue that took nothing for a whole wait of a retrying send: the use of the pool it lies in (0
// while it is not stalled, see OQueuePool::SUseGeneration) and the messages dropped since the stall
// began (0 again once the stall ended).
struct TStall {
  std::atomic<uint64_t> use{0};
  std::atomic<int64_t> dropped{0};
};
TStall gStalls[LOQueuePool::KQueueCount];

TStall* StallOf(int32_t queueIndex) {
  return queueIndex >= 0 && queueIndex < LOQueuePool::KQueueCount ? &gStalls[queueIndex] : nullptr;
}

bool IsStalled(uint64_t use, int32_t queueIndex) {
  const TStall* const stall = StallOf(queueIndex);
  return stall && stall->use.load() == use;
}

void LogStall(const char* what, int32_t sender, int32_t receiver, int64_t dropped) {
  LogToInstalledSinkF("Logging",
                      "Queue pool: the queue from kind 0x%x to kind 0x%x %s; %lld messages "
                      "dropped in this stall",
                      static_cast<unsigned>(sender), static_cast<unsigned>(receiver), what,
                      static_cast<long long>(dropped));
}

// Counts a message dropped by a retrying send, at a power of ten said in the log.
void CountDrop(TStall& stall, int32_t sender, int32_t receiver) {
  const int64_t dropped = stall.dropped.fetch_add(1) + 1;
  int64_t power = 10;
  while (power < dropped)
    power *= 10;
  if (dropped == power)
    LogStall("still takes nothing", sender, receiver, dropped);
}

// The wait of a retrying send into the queue gave up: later sends fail at once.
void BeginStall(uint64_t use, int32_t queueIndex, int32_t sender, int32_t receiver) {
  TStall* const stall = StallOf(queueIndex);
  if (!stall)
    return;
  uint64_t before = stall->use.load();
  if (before != use && stall->use.compare_exchange_strong(before, use)) {
    stall->dropped.fetch_add(1);
    LogToInstalledSinkF("Logging",
                        "Queue pool: no room for a message from kind 0x%x to kind 0x%x within "
                        "%d ms; dropped, and later sends to that queue fail at once until it takes "
                        "again",
                        static_cast<unsigned>(sender), static_cast<unsigned>(receiver),
                        OQueuePool::SWaitTimeoutMs());
    return;
  }
  CountDrop(*stall, sender, receiver);
}

// A message was reserved in the queue: a stall of it ends, said with the messages it cost.
void EndStall(uint64_t use, int32_t queueIndex, int32_t sender, int32_t receiver) {
  TStall* const stall = StallOf(queueIndex);
  if (!stall || stall->use.load() != use)
    return;
  uint64_t stalled = use;
  if (stall->use.compare_exchange_strong(stalled, 0))
    LogStall("takes again", sender, receiver, stall->dropped.exchange(0));
}

} // namespace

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
  const bool waits = !reservedAtOnce && retry && mPool && id.Resolve() >= 0;
  if (waits && IsStalled(use, mQueueIndex)) {
    CountDrop(*StallOf(mQueueIndex), mSender, mReceiver);
  } else if (waits) {
    // Between tries the thread holds no pool, and asks for it afresh at the next: a wait ends
    // when the pool it began in is no longer used here.
    const bool reserved = OQueuePool::SWaitFor([&] {
      return TryReserve(id, requested) || OQueuePool::SUseGeneration() != use || id.Resolve() < 0;
    });
    if (!reserved)
      BeginStall(use, mQueueIndex, mSender, mReceiver);
  }
  if (mBody)
    EndStall(use, mQueueIndex, mSender, mReceiver);
  else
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