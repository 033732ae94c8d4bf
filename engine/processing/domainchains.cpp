// A domain's chains from the structure: taking them and starting the incoming processors' cycle.
#include "engine/processing/domainchains.h"

#include "engine/messages/heap/object.h"

namespace kestrix {

// Holds the four structure objects and their interfaces as pairs. Set swaps both halves; an object
// of another type is still held, but its interface is null and it counts as absent.
void TDomainChains::Set(OHandleObject* bufferChain, OHandleObject* audioChain,
                        OHandleObject* newTempo, OHandleObject* incomingProcessors) {
  ExchangeReference(mBufferChainObject, bufferChain);
  mBufferChain = dynamic_cast<IDomainBufferChain*>(bufferChain);
  ExchangeReference(mAudioChainObject, audioChain);
  mAudioChain = dynamic_cast<IDomainAudioChain*>(audioChain);
  ExchangeReference(mNewTempoObject, newTempo);
  mNewTempo = dynamic_cast<IDomainNewTempo*>(newTempo);
  // Compared before the exchange below replaces the held object; passing the same one again keeps
  // a pending mark.
  if (incomingProcessors != mIncomingObject)
    mIncomingDirty.store(incomingProcessors != nullptr);
  ExchangeReference(mIncomingObject, incomingProcessors);
  mIncoming = dynamic_cast<IDomainEventProcessors*>(incomingProcessors);
}

void TDomainChains::StartIncomingCycle() {
  if (mIncomingDirty.exchange(false, std::memory_order_acquire) && mIncoming)
    mIncoming->StartCycle();
}

} // namespace kestrix
