// `TDomainChains`: what a domain takes from the structure ("OEngineDomain.UpdateStructure"): its
// per-buffer chain, its per-sample chain, the call list told of a tempo change before it happens
// and the processors that take events from other domains, each an engine object that it holds a
// reference on and reaches through its interface (any may be absent); and the mark that events
// from another domain arrived, which starts the incoming processors' next cycle.
//
//   domain->Chains().Set(bufferChain, audioChain, newTempo, incoming);   // audio thread
//   domain->Chains().MarkIncoming();                                     // any thread
//
// Thread-safety: MarkIncoming from any thread; everything else on the thread that renders the
// domain. Lifetime: a member of the domain; it gives its references back when it goes.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class OHandleObject;

// The per-sample chain of a domain: its one-sample step runs once per sample.
class IDomainAudioChain {
public:
  virtual bool HasActiveMember() const = 0;
  virtual void StepOneSample() = 0;

protected:
  ~IDomainAudioChain() = default;
};

// The per-buffer chain of a domain.
class IDomainBufferChain {
public:
  virtual void Render(int32_t samples) = 0;

protected:
  ~IDomainBufferChain() = default;
};

// The call list told of a tempo change before it happens.
class IDomainNewTempo {
public:
  virtual void TempoChanging(float oldBase, float newBase, float oldEffective,
                             float newEffective) = 0;

protected:
  ~IDomainNewTempo() = default;
};

// The processors that take events from other domains; told when a cycle starts after a change.
class IDomainEventProcessors {
public:
  virtual void StartCycle() = 0;

protected:
  ~IDomainEventProcessors() = default;
};

class TDomainChains {
public:
  TDomainChains() = default;
  ~TDomainChains() { Set(nullptr, nullptr, nullptr, nullptr); }
  TDomainChains(const TDomainChains&) = delete;
  TDomainChains& operator=(const TDomainChains&) = delete;

  // Takes the objects of the structure (referenced; null for none) and gives back the ones held.
  // New incoming processors mark the next cycle.
  void Set(OHandleObject* bufferChain, OHandleObject* audioChain, OHandleObject* newTempo,
           OHandleObject* incomingProcessors);
  IDomainBufferChain* BufferChain() const { return mBufferChain; }
  IDomainAudioChain* AudioChain() const { return mAudioChain; }
  IDomainNewTempo* NewTempo() const { return mNewTempo; }

  // Marks that events from another domain arrived (any thread): the next cycle tells the
  // incoming event processors to start it.
  void MarkIncoming() { mIncomingDirty.store(true, std::memory_order_release); }
  // At the start of a cycle: tells the incoming event processors to start it when events arrived
  // since the last cycle. The mark is cleared before they look, so that an event another domain
  // adds meanwhile marks the next cycle.
  void StartIncomingCycle();

private:
  OHandleObject* mBufferChainObject = nullptr;
  IDomainBufferChain* mBufferChain = nullptr;
  OHandleObject* mAudioChainObject = nullptr;
  IDomainAudioChain* mAudioChain = nullptr;
  OHandleObject* mNewTempoObject = nullptr;
  IDomainNewTempo* mNewTempo = nullptr;
  OHandleObject* mIncomingObject = nullptr;
  IDomainEventProcessors* mIncoming = nullptr;
  std::atomic<bool> mIncomingDirty{false};
};

} // namespace kestrix
