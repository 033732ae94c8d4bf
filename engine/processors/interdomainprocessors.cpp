// The inter-domain queue processor with its wake-up event, the writer processor, and their
// thread messages.
#include "engine/processors/interdomainprocessors.h"

#include <algorithm>
#include <cmath>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/enginedomain.h"
#include "engine/processors/processorholder.h"
#include "engine/time/scheduler.h"
#include "engine/time/structurewait.h"

namespace kestrix {
namespace {

// Puts the scheduler's beat time back when the hand-over ends, also by an exception.
class TBeatTimeStandInScope {
public:
  TBeatTimeStandInScope(OScheduler* scheduler, double beat)
      : mScheduler(scheduler), mPrevious(scheduler ? scheduler->BeatTimeStandIn() : 0) {
    if (mScheduler)
      mScheduler->SetBeatTimeStandIn(beat);
  }
  ~TBeatTimeStandInScope() {
    if (mScheduler)
      mScheduler->SetBeatTimeStandIn(mPrevious);
  }
  // A copy would put the previous value back a second time, possibly in the middle of another
  // hand-over.
  TBeatTimeStandInScope(const TBeatTimeStandInScope&) = delete;
  TBeatTimeStandInScope& operator=(const TBeatTimeStandInScope&) = delete;

private:
  OScheduler* mScheduler;
  double mPrevious;
};

} // namespace

void OInterDomainEventQueueEvent::Fire() {
  mProcessor->Drain();
}

// --- Queue processor ---------------------------------------------------------------------------

OInterDomainEventQueueProcessor::OInterDomainEventQueueProcessor()
    : mWakeUp(new OInterDomainEventQueueEvent(this)) {}

OInterDomainEventQueueProcessor::~OInterDomainEventQueueProcessor() {
  // The wake-up event holds a plain pointer to this processor, so it leaves its scheduler before
  // its reference goes. Left queued, it could fire into a destroyed processor.
  mWakeUp->Dequeue();
  mWakeUp->Release();
  ExchangeReference(mQueue, nullptr);
}

void OInterDomainEventQueueProcessor::Activate(OInterDomainEventQueue* queue,
                                               OScheduler* scheduler) {
  ExchangeReference(mQueue, queue);
  OScheduler* const old = mWakeUp->QueuedOn();
  mScheduler = scheduler;
  if (!old)
    return;
  // The time left is measured on the old scheduler while the event is still queued there, then
  // carried over as a delay, because two schedulers need not agree on their sample time. An event
  // set for 1500 on a scheduler now at 1100 is queued 400 samples ahead on the new one; an overdue
  // one gets 0.
  const int64_t remaining =
      static_cast<int64_t>(mWakeUp->SampleTime()) - old->CurrentTimeInfo().sampleTime;
  mWakeUp->Dequeue();
  QueueWakeUp(static_cast<int32_t>(std::clamp<int64_t>(remaining, 0, INT32_MAX)));
}

void OInterDomainEventQueueProcessor::Arm() {
  // A queued wake-up can stay as it is: when it fires, Drain walks the queue in order and queues
  // it again for the first event still ahead.
  if (mWakeUp->QueuedOn())
    return;
  if (const TInterDomainEvent* const event = SFirstEvent(mQueue))
    QueueWakeUp(DelayOf(*event));
}

void OInterDomainEventQueueProcessor::Drain() {
  // The first event is fetched anew on each pass, and the loop stops at the first one still ahead,
  // so a later event cannot overtake an earlier one. With events at 500 and 700 and the domain at
  // 500, the first is handed over and the wake-up is queued 200 samples ahead.
  while (const TInterDomainEvent* const event = SFirstEvent(mQueue)) {
    const int32_t delay = DelayOf(*event);
    if (delay > 0) {
      QueueWakeUp(delay);
      return;
    }
    HandOver(*event);
    // Popped only after the reader returns, because HandOver works on a reference to the queue's
    // first event. An event without a target is popped too, so it cannot block those behind it.
    SPopEvent(mQueue);
  }
}

int32_t OInterDomainEventQueueProcessor::DelayOf(const TInterDomainEvent& event) const {
  // Position 96000 seen from 95872 gives 128; seen from 96100 it gives -100, clamped to 0. A delay
  // cut to INT32_MAX only wakes the processor early: Drain measures again and queues the rest.
  const int64_t delay = event.samplePosition - DomainSamplePosition(mScheduler);
  return static_cast<int32_t>(std::clamp<int64_t>(delay, 0, INT32_MAX));
}

void OInterDomainEventQueueProcessor::QueueWakeUp(int32_t delay) {
  if (mScheduler)
    mWakeUp->QueueOn(mScheduler, delay);
  // Without a scheduler nothing is queued above, so the flag is taken from where the event really
  // is.
  mWakeUp->SetQueued(mWakeUp->QueuedOn() != nullptr);
}

void OInterDomainEventQueueProcessor::HandOver(const TInterDomainEvent& event) {
  auto* const reader = static_cast<OInterDomainConnectionReaderProcessor*>(event.target);
  if (!reader)
    return;
  const TBeatTimeStandInScope standIn(mScheduler, event.beat);
  reader->Receive(event.payload, event.beat);
}

// --- Writer ------------------------------------------------------------------------------------

OInterDomainConnectionWriterProcessor::~OInterDomainConnectionWriterProcessor() {
  SetMaxEventRate(nullptr, 0);
  ExchangeReference(mQueue, nullptr);
}

void OInterDomainConnectionWriterProcessor::Activate(
    OInterDomainEventQueue* queue, OInterDomainConnectionReaderProcessor* reader) {
  ExchangeReference(mQueue, queue);
  // The reader is a plain pointer without a reference of its own and is dropped together with the
  // queue.
  mReader = queue ? reader : nullptr;
}

bool OInterDomainConnectionWriterProcessor::Send(const void* payload, int32_t length) {
  if (!mQueue || !(IsCurrentThreadOfKind(KAudio) || IsCurrentThreadOfKind(KAudioCalc)))
    return false;
  OInterDomainEventQueueTraits::SAppendEvent(mQueue, mReader, payload, length);
  return true;
}

void OInterDomainConnectionWriterProcessor::SetMaxEventRate(OInterDomainEventQueue* queue,
                                                            double rate) {
  // The stored queue and rate are used, not the new arguments or mQueue, so exactly what was
  // announced is taken back. After 100 went to one queue, a call with 250 for another adds -100 to
  // the first and 250 to the second.
  if (mRateQueue) {
    OInterDomainEventQueueTraits::SAddToMaxEventRate(mRateQueue, -mRate);
    mRate = 0;
    ExchangeReference(mRateQueue, nullptr);
  }
  // The negated comparison also turns away NaN. An infinite rate is refused because subtracting it
  // again later would leave NaN in the sum.
  if (!queue || !(rate > 0) || !std::isfinite(rate))
    return;
  OInterDomainEventQueueTraits::SAddToMaxEventRate(queue, rate);
  mRate = rate;
  ExchangeReference(mRateQueue, queue);
}

// --- Messages ----------------------------------------------------------------------------------

namespace {

// The processor of class P that a handle names; null, logged once, when it names none.
template <class P, class M> P* ProcessorOf(const M&, const OHandle* cell) {
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(cell);
  P* const processor = holder ? dynamic_cast<P*>(holder->Processor()) : nullptr;
  if (!processor) {
    // The static belongs to one combination of processor and message type, so each message type
    // logs its own first failure.
    static TLogOnce none;
    none.Log("%s names no processor of its kind; dropped", M::KName);
  }
  return processor;
}

// The queue a handle names: true with null for an empty handle; false, logged once, when the
// handle names anything but a live queue.
template <class M> bool QueueOf(const M&, const OHandle* cell, OInterDomainEventQueue*& queue) {
  queue = cell ? OInterDomainEventQueue::SFromHandle(cell) : nullptr;
  if (queue || !cell)
    return true;
  static TLogOnce none;
  none.Log("%s names no inter-domain event queue; dropped", M::KName);
  return false;
}

void HandleQueueProcessorActivateChains(
    const OInterDomainEventQueueProcessorActivateChains& message, bool named) {
  auto* const processor = ProcessorOf<OInterDomainEventQueueProcessor>(message, message.processor);
  OInterDomainEventQueue* queue = nullptr;
  // Both handles are looked up before either result is tested, so a message with two bad handles
  // gets both log entries.
  const bool queueRead = QueueOf(message, message.queue, queue);
  if (processor && queueRead && named)
    processor->Activate(queue, message.scheduler);
}

void HandleWriterActivateChains(
    const OInterDomainConnectionWriterProcessorActivateChains& message) {
  auto* const writer =
      ProcessorOf<OInterDomainConnectionWriterProcessor>(message, message.processor);
  OInterDomainEventQueue* queue = nullptr;
  const bool queueRead = QueueOf(message, message.queue, queue);
  if (!writer || !queueRead)
    return;
  OProcessorHolder* const holder = OProcessorHolder::SFromHandle(message.reader);
  auto* const reader =
      holder ? dynamic_cast<OInterDomainConnectionReaderProcessor*>(holder->Processor()) : nullptr;
  // A missing reader matters only when there is a queue to send into; with an empty queue handle
  // the message goes through and detaches the writer.
  if (queue && !reader) {
    static TLogOnce none;
    none.Log("%s names no reader processor; dropped", message.KName);
    return;
  }
  writer->Activate(queue, reader);
}

void HandlePrepareMaxEventRate(
    const OInterDomainConnectionWriterProcessorPrepareMaxEventRate& message) {
  auto* const writer =
      ProcessorOf<OInterDomainConnectionWriterProcessor>(message, message.processor);
  OInterDomainEventQueue* queue = nullptr;
  const bool queueRead = QueueOf(message, message.queue, queue);
  if (writer && queueRead)
    writer->SetMaxEventRate(queue, message.maxEventRate);
}

// On the idle thread of an engine, a message waits for the start of the next structure update.
bool KeepUntilStructureBegins(const OMessageBody& body) {
  return KeptForStructureUpdate(body, OEngineDomain::SHost(),
                                &IEngineDomainHost::StructureBeginList);
}

// The initialiser runs for its side effect, registering the handlers during static initialisation;
// the value itself is not read. Only the writer's activation is given a function that can hold it
// back.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OInterDomainEventQueueProcessorActivateChains,
                  &HandleQueueProcessorActivateChains>();
  ODeclareMessage<OInterDomainConnectionWriterProcessorActivateChains, &HandleWriterActivateChains,
                  &KeepUntilStructureBegins>();
  ODeclareMessage<OInterDomainConnectionWriterProcessorPrepareMaxEventRate,
                  &HandlePrepareMaxEventRate>();
  return true;
}();

} // namespace
} // namespace kestrix
