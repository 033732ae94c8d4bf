// The processors at the two ends of an inter-domain event queue
// (engine/processors/interdomaineventqueue.h).
//
// In the source domain an `OInterDomainConnectionWriterProcessor` sends payloads into its queue
// for a reader processor of the target domain. In the target domain an
// `OInterDomainEventQueueProcessor` reads the queue: the domain's inter-domain list arms it at the
// start of a cycle in which events arrived, and its wake-up event, a sample event on the target
// scheduler, hands each event over when the target domain reaches the event's sample position.
// While the reader's receive operation runs, the target scheduler reports the sender's beat time.
//
//   writer->Send(payload, 40);                       // source domain, audio or calc thread
//   ...                                              // target domain, next cycle:
//   list->StartCycle();                              // Arm: wake-up event at the event's time
//   reader->Receive(payload, senderBeat);            // from the wake-up event
//
// An event whose position the target domain has passed already (the domains calculate at once,
// and the target was ahead) is handed over as soon as the queue processor looks at it, so that
// no event waits on a time that will not come again and the order of the queue is kept.
//
// Thread-safety: a writer sends on the source domain's thread, a queue processor and its readers
// run on the target domain's thread; the messages run on the engine's structure threads between
// cycles (the writer's ActivateChains waits for the next structure update when it arrives on the
// audio-idle thread). Lifetime: processors live in their holders' blocks; each keeps a reference
// on its queue, the queue processor also on its wake-up event.
#pragma once

#include <cstdint>

#include "engine/processors/interdomaineventqueue.h"
#include "engine/processors/processor.h"
#include "engine/processors/processorholder.h"
#include "engine/time/events.h"

namespace kestrix {

class OInterDomainEventQueueProcessor;
class OScheduler;

// The wake-up event of a queue processor: firing it drains the queue.
class OInterDomainEventQueueEvent : public OProcessorSampleEvent {
public:
  explicit OInterDomainEventQueueEvent(OInterDomainEventQueueProcessor* processor)
      : mProcessor(processor) {}
  void Fire() override;

private:
  OInterDomainEventQueueProcessor* mProcessor;
};

// The receiving end in the target domain: a subclass takes the payloads in its receive
// operation.
class OInterDomainConnectionReaderProcessor : public OProcessor {
public:
  // One event's 40 payload bytes and the beat time of the sender when it sent them.
  virtual void Receive(const uint8_t* payload, double beat) = 0;
};

class OInterDomainEventQueueProcessor : public OProcessor, public OInterDomainEventQueueTraits {
public:
  OInterDomainEventQueueProcessor();
  ~OInterDomainEventQueueProcessor() override;

  // Takes the queue (null: none; the previous one is released) and moves the wake-up event to
  // the scheduler, queued there with the delay it had left when it was queued.
  void Activate(OInterDomainEventQueue* queue, OScheduler* scheduler);
  // Start of a cycle with new events: unless the wake-up event is queued, queues it for the first
  // waiting event (at once when its position has been passed).
  void Arm();
  // Hands over every event whose position has come, in order; queues the wake-up event for the
  // first that is still ahead.
  void Drain();

  OInterDomainEventQueue* Queue() const { return mQueue; }
  OScheduler* Scheduler() const { return mScheduler; }
  OInterDomainEventQueueEvent* WakeUpEvent() const { return mWakeUp; }

private:
  // The first event's position less the target domain's (0 for an event that is due or late).
  int32_t DelayOf(const TInterDomainEvent& event) const;
  void QueueWakeUp(int32_t delay);
  void HandOver(const TInterDomainEvent& event);

  OInterDomainEventQueueEvent* mWakeUp;
  OInterDomainEventQueue* mQueue = nullptr;
  OScheduler* mScheduler = nullptr;
};

class OInterDomainConnectionWriterProcessor : public OProcessor {
public:
  OInterDomainConnectionWriterProcessor() = default;
  // Withdraws the announced rate and releases the queue.
  ~OInterDomainConnectionWriterProcessor() override;

  // Keeps the queue (referenced; null releases it) and the reader as the events' target.
  void Activate(OInterDomainEventQueue* queue, OInterDomainConnectionReaderProcessor* reader);
  // Sends min(length, 40) payload bytes to the reader; false without a queue or when the calling
  // thread is neither an audio nor an audio calculation thread.
  bool Send(const void* payload, int32_t length);
  // Withdraws an earlier announcement from the manager of the queue it went to; then, with a
  // queue and a rate above 0, announces the rate to that queue's manager (the queue is kept
  // referenced until the rate is withdrawn).
  void SetMaxEventRate(OInterDomainEventQueue* queue, double rate);

  OInterDomainEventQueue* Queue() const { return mQueue; }
  OInterDomainConnectionReaderProcessor* Reader() const { return mReader; }
  double AnnouncedRate() const { return mRate; }

private:
  OInterDomainEventQueue* mQueue = nullptr;
  OInterDomainConnectionReaderProcessor* mReader = nullptr;
  OInterDomainEventQueue* mRateQueue = nullptr;
  double mRate = 0;
};

// The messages that activate the processors' chains and prepare a writer's maximum event rate.
// The queue processor's second handle names its inter-domain queue (the field keeps its
// registered name).
struct OInterDomainEventQueueProcessorActivateChains {
  static constexpr const char* KName = "OInterDomainEventQueueProcessor.ActivateChains";
  OHandle* processor = nullptr;
  OHandle* queue = nullptr;
  OLiveScheduler scheduler{};
  static constexpr auto SFields() {
    using M = OInterDomainEventQueueProcessorActivateChains;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("EventBufferingManagerHandle", &M::queue),
                      OMessageMember("SchedulerPtr", &M::scheduler));
  }
};

struct OInterDomainConnectionWriterProcessorActivateChains {
  static constexpr const char* KName = "OInterDomainConnectionWriterProcessor.ActivateChains";
  OHandle* processor = nullptr;
  OHandle* queue = nullptr;
  OHandle* reader = nullptr;
  static constexpr auto SFields() {
    using M = OInterDomainConnectionWriterProcessorActivateChains;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("InterDomainEventQueueHandle", &M::queue),
                      OMessageMember("ReaderProcessorHandle", &M::reader));
  }
};

struct OInterDomainConnectionWriterProcessorPrepareMaxEventRate {
  static constexpr const char* KName = "OInterDomainConnectionWriterProcessor.PrepareMaxEventRate";
  OHandle* processor = nullptr;
  OHandle* queue = nullptr;
  float maxEventRate = 0;
  static constexpr auto SFields() {
    using M = OInterDomainConnectionWriterProcessorPrepareMaxEventRate;
    return std::tuple(OMessageMember("ProcessorHandle", &M::processor),
                      OMessageMember("InterDomainEventQueueHandle", &M::queue),
                      OMessageMember("MaxEventRate", &M::maxEventRate));
  }
};

} // namespace kestrix
