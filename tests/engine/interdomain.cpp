// Inter-domain event queues in private mode: the hand-over at the sender's sample position with
// the sender's beat, payload cuts, an empty allocator, the writers' announced rates and the
// allocator's sizing, and two domains on two calculation workers exchanging events.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/audiocalcworkers.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/enginedomain.h"
#include "engine/processors/calllists.h"
#include "engine/processors/interdomaineventqueue.h"
#include "engine/processors/interdomainprocessors.h"
#include "engine/processors/processorholder.h"
#include "engine/time/scheduler.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"

namespace kestrix {
namespace {

// What a reader saw of one event.
struct TReceived {
  // Holds all KPayloadBytes of the event, not just the length that was sent, so a test can check
  // the zero padding too.
  std::vector<uint8_t> payload;
  // The beat passed to Receive, kept apart from schedulerBeat, which is what the reader's own
  // scheduler reported during the same call.
  double beat;
  double schedulerBeat;
  int64_t position;
};

// A reader that records each hand-over, with what its domain's scheduler said meanwhile.
class TRecordingReader : public OInterDomainConnectionReaderProcessor {
public:
  // Reads a full KPayloadBytes from the pointer, so the caller must supply that many bytes even
  // when the sender gave fewer.
  void Receive(const uint8_t* payload, double beat) override {
    received.push_back({std::vector<uint8_t>(payload, payload + TInterDomainEvent::KPayloadBytes),
                        beat, scheduler->CurrentBeatTime(), DomainSamplePosition(scheduler)});
    // Throws after recording, so a failed hand-over still counts in `received` and a repeated one
    // shows up as a second entry.
    if (throwing)
      throw std::runtime_error("receiver failed");
  }
  // Not owned. Connect sets it before the processors are activated, because Receive uses it
  // without a null check.
  OScheduler* scheduler = nullptr;
  bool throwing = false;
  std::vector<TReceived> received;
};

// The payload of the exchange: a sequence number and the sender's sample position.
struct TNumbered {
  // Starts at 0 and rises by one per accepted send. The struct travels as raw bytes, so it must
  // stay trivially copyable and fit in the payload, or its tail would be cut.
  int32_t sequence;
  int64_t position;
};

// A reader that checks the exchange's order and that nothing comes before its time.
class TCountingReader : public OInterDomainConnectionReaderProcessor {
public:
  void Receive(const uint8_t* payload, double) override {
    // Copied out rather than cast, since a byte pointer promises no alignment for the 64-bit
    // position.
    TNumbered numbered;
    std::memcpy(&numbered, payload, sizeof numbered);
    // `count` doubles as the next expected number. If number 5 is lost, 6 meets a count of 5, then
    // 7 meets 6, so one loss or duplicate marks every later event as out of order.
    outOfOrder += numbered.sequence != count ? 1 : 0;
    // An event at exactly the reader's position is on time; only a sender position still ahead of
    // the reader counts as early.
    early += numbered.position > DomainSamplePosition(scheduler) ? 1 : 0;
    ++count;
  }
  OScheduler* scheduler = nullptr;
  // The counters are plain integers without atomics, so the test reads them between cycles and
  // after the workers have stopped.
  int32_t count = 0;
  int32_t outOfOrder = 0;
  int32_t early = 0;
};

// A per-sample chain whose every step sends the next number through the writer, up to a total.
class TSendingChain final : public OHandleObject, public IDomainAudioChain {
public:
  // Stores the pointers without taking ownership; the writer and scheduler must stay alive while
  // the chain is stepped.
  TSendingChain(OHandle* cell, OInterDomainConnectionWriterProcessor* writer, OScheduler* scheduler,
                int32_t total)
      : OHandleObject(cell), mWriter(writer), mScheduler(scheduler), mTotal(total) {}
  // Stays true after the last number has gone out; from then on each step returns at once.
  bool HasActiveMember() const override { return true; }
  // Sends at most one event per sample. The number advances only when Send returns true, so a
  // refused send is tried again at the next step with the same number and a fresh position. An
  // event dropped for want of an element also returns true, so it leaves a gap that the reader
  // reports as out of order.
  void StepOneSample() override {
    if (mSent == mTotal)
      return;
    const TNumbered numbered{mSent, DomainSamplePosition(mScheduler)};
    if (mWriter->Send(&numbered, sizeof numbered))
      ++mSent;
  }

private:
  OInterDomainConnectionWriterProcessor* mWriter;
  OScheduler* mScheduler;
  int32_t mTotal;
  // The next sequence number, and so also how many sends were accepted.
  int32_t mSent = 0;
};

// One direction of a connection: the queue, its processor and list in the target domain, the
// writer in the source domain and the reader it sends to.
template <class Reader> struct TConnection {
  // All the pointers here are borrowed. The fixture releases the queue and list through
  // mObjectsToRelease, and the processor, writer and reader through their holders.
  OInterDomainEventQueue* queue = nullptr;
  OInterDomainEventQueueProcessor* processor = nullptr;
  OHandleObject* list = nullptr;
  OInterDomainConnectionWriterProcessor* writer = nullptr;
  Reader* reader = nullptr;
};

// Owns everything a test builds, so a test can leave early on a failed ASSERT and TearDown still
// releases what was made.
class InterDomain : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    // Must come before the first NewProcessor call, whose Place depends on the engine.
    ASSERT_NE(OEngine::SCreate(false), nullptr) << "processor holders place through the engine";
    // The cell exists first, the create message fills it, and only then can the handle be resolved
    // to the manager.
    mManagerCell = OHandleObject::SNewCell();
    test::DeliverMessage(OEventBufferingManagerCreate{.manager = mManagerCell});
    mManager = OEventBufferingManager::SFromHandle(mManagerCell);
    ASSERT_NE(mManager, nullptr);
  }
  // The order matters. Holders go first, because a destroyed writer withdraws its announced rate
  // from the manager, which must still exist. Queues, lists and chains follow, then the manager,
  // and the domains and engine come last.
  void TearDown() override {
    for (OProcessorHolder* holder : mHolders)
      holder->Release();
    for (OHandleObject* object : mObjectsToRelease)
      object->Release();
    mManager->Release();
    // Delivers pings that are still waiting while the engine and the domains are there to handle
    // them.
    SettlePings();
    mObjects.Release();
    OEngine::SRelease();
    test::PrivateEngineTest::TearDown();
  }

  // The holder provides the storage and owns the processor. It is registered before Place runs, so
  // TearDown releases it even if the constructor throws.
  template <class T> T* NewProcessor() {
    auto* const holder = new OProcessorHolder(OHandleObject::SNewCell(), sizeof(T), 1);
    mHolders.push_back(holder);
    return holder->Place<T>();
  }
  // Releases the holder of the processor, which destroys it.
  void ReleaseProcessor(const OProcessor* processor) {
    for (auto it = mHolders.begin(); it != mHolders.end(); ++it) {
      if ((*it)->Processor() == processor) {
        (*it)->Release();
        // Erased so that TearDown does not release the holder a second time. The erase invalidates
        // the iterator, hence the immediate return.
        mHolders.erase(it);
        return;
      }
    }
  }
  // Messages name a processor by its holder's cell, which this finds by a linear search. The
  // result is null for a processor not made by NewProcessor or already released.
  OHandle* CellOf(const OProcessor* processor) const {
    for (OProcessorHolder* holder : mHolders) {
      if (holder->Processor() == processor)
        return holder->Cell();
    }
    return nullptr;
  }
  // Takes over the caller's reference: TearDown releases the object, so a test must not release it
  // as well.
  template <class T> T* Keep(T* object) {
    mObjectsToRelease.push_back(object);
    return object;
  }

  // A queue from the source scheduler's domain to the target domain, made by its message.
  OInterDomainEventQueue* NewQueue(OScheduler* source, OEngineDomain* target) {
    // The cell names no queue until the message has been delivered, so SFromHandle has to come
    // after it.
    OHandle* const cell = OHandleObject::SNewCell();
    test::DeliverMessage(OInterDomainEventQueueCreate{
        .queue = cell, .manager = mManagerCell, .source = source, .target = target});
    return Keep(OInterDomainEventQueue::SFromHandle(cell));
  }

  // The whole connection from `source` to `target`, wired by the messages a structure sends.
  template <class Reader>
  TConnection<Reader> Connect(OEngineDomain* source, OEngineDomain* target) {
    TConnection<Reader> c;
    c.queue = NewQueue(source->Scheduler(), target);
    c.processor = NewProcessor<OInterDomainEventQueueProcessor>();
    c.writer = NewProcessor<OInterDomainConnectionWriterProcessor>();
    c.reader = NewProcessor<Reader>();
    // Set before the writer is wired to the reader, so no event can arrive while the pointer is
    // still null.
    c.reader->scheduler = target->Scheduler();
    // The processor gets the target's scheduler, since its wake-up event waits in the target's
    // time, not in the sender's.
    test::DeliverMessage(
        OInterDomainEventQueueProcessorActivateChains{.processor = CellOf(c.processor),
                                                      .queue = c.queue->Cell(),
                                                      .scheduler = target->Scheduler()});
    test::DeliverMessage(OInterDomainConnectionWriterProcessorActivateChains{
        .processor = CellOf(c.writer), .queue = c.queue->Cell(), .reader = CellOf(c.reader)});
    OHandle* const listCell = OHandleObject::SNewCell();
    test::DeliverMessage(OInterDomainEventQueueProcessorListCreate{.list = listCell});
    test::DeliverMessage(OInterDomainEventQueueProcessorListAddEntry{
        .list = listCell, .processor = CellOf(c.processor)});
    c.list = Keep(OHandleObject::SReadLive(listCell));
    // Passes no audio chain. A test that adds one calls UpdateStructure again and hands over this
    // list once more together with the chain.
    UpdateStructure(target, nullptr, c.list);
    return c;
  }

  // A null chain or list becomes a null handle in the message, so callers may leave out either
  // one.
  static void UpdateStructure(OEngineDomain* domain, OHandleObject* audioChain,
                              OHandleObject* incoming) {
    test::DeliverMessage(OEngineDomainUpdateStructure{
        .domain = domain,
        .maxRate = 48000,
        .audioBufferChain = nullptr,
        .audioChain = audioChain ? audioChain->Cell() : nullptr,
        .newTempo = nullptr,
        .incomingEventProcessors = incoming ? incoming->Cell() : nullptr});
  }

  // A null queue with rate 0 withdraws what the writer had announced before.
  void PrepareRate(OInterDomainConnectionWriterProcessor* writer, OInterDomainEventQueue* queue,
                   float rate) {
    test::DeliverMessage(OInterDomainConnectionWriterProcessorPrepareMaxEventRate{
        .processor = CellOf(writer),
        .queue = queue ? queue->Cell() : nullptr,
        .maxEventRate = rate});
  }

  // Hands the allocator's pings to the threads they are for, as the engine's threads would.
  static void SettlePings() {
    // Handling a ping for one thread kind may post one for the other. Such a ping is met later in
    // the same round or in the next, and three rounds leave room for that back and forth.
    for (int round = 0; round < 3; ++round) {
      for (const int32_t kind : {KAudio, KAudioIdle}) {
        const TThreadKindScope scope(kind);
        OQueuePool::SGet()->RunReceiver(kind);
      }
    }
  }

  // Sends as the audio thread does.
  static bool SendOnAudioThread(OInterDomainConnectionWriterProcessor* writer, const void* payload,
                                int32_t length) {
    // Send refuses thread kinds that are not audio, so the test thread takes on KAudio for the
    // length of the call.
    const TThreadKindScope audio(KAudio);
    return writer->Send(payload, length);
  }

  // Messages address the manager through this cell; mManager is the same object resolved for
  // direct calls.
  OHandle* mManagerCell = nullptr;
  OEventBufferingManager* mManager = nullptr;
  std::vector<OProcessorHolder*> mHolders;
  std::vector<OHandleObject*> mObjectsToRelease;
  test::TDomainObjects mObjects;
};

TEST_F(InterDomain, AnEventIsHandedOverAtItsSourcePositionWithTheSendersBeat) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  // The two domains get different beats, 8 and 2, so that each value seen later tells whose beat
  // it is.
  source->Scheduler()->JumpToBeatTime(8);
  target->Scheduler()->JumpToBeatTime(2);
  const auto c = Connect<TRecordingReader>(source, target);
  // Leaves the source at 1000 and the target at 990, so an event sent now lies 10 samples ahead of
  // the target.
  source->Process(1000);
  target->Process(990);

  // 20 bytes longer than the payload can hold, and filled from 1 upwards so that none of its bytes
  // looks like zero padding.
  uint8_t payload[60];
  for (int i = 0; i < 60; ++i)
    payload[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(SendOnAudioThread(c.writer, payload, sizeof payload));
  // The position and beat are stamped when the event is sent, so what the source does afterwards
  // cannot change them.
  const TInterDomainEvent* const event = OInterDomainEventQueueTraits::SFirstEvent(c.queue);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->samplePosition, 1000);
  EXPECT_EQ(event->beat, 8);

  // The cycle's first step arms the processor: its wake-up event waits 10 samples.
  c.processor->Arm();
  OInterDomainEventQueueEvent* const wakeUp = c.processor->WakeUpEvent();
  ASSERT_EQ(wakeUp->QueuedOn(), target->Scheduler());
  EXPECT_TRUE(wakeUp->IsQueued());
  EXPECT_EQ(wakeUp->SampleTime() - target->Scheduler()->CurrentTimeInfo().sampleTime, 10);

  // A second event does not arm it again.
  source->Process(5);
  ASSERT_TRUE(SendOnAudioThread(c.writer, payload, 4));
  c.processor->Arm();
  // Still 10 and not 15: the wake-up stays with the first event at 1000, although the second lies
  // at 1005.
  EXPECT_EQ(wakeUp->SampleTime() - target->Scheduler()->CurrentTimeInfo().sampleTime, 10);

  // Runs the target from 990 to 1010, which covers both events. The second is handed over in the
  // same call, so the processor must go on to it after the first.
  target->Process(20);
  ASSERT_EQ(c.reader->received.size(), 2u);
  const TReceived& first = c.reader->received[0];
  EXPECT_EQ(first.position, 1000);
  EXPECT_EQ(first.beat, 8);
  EXPECT_EQ(first.schedulerBeat, 8) << "the sender's beat is visible during the call";
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 40), first.payload) << "cut to 40 bytes";
  const TReceived& second = c.reader->received[1];
  EXPECT_EQ(second.position, 1005);
  // Four bytes were sent, which leaves 36 of the 40 to be zero.
  EXPECT_EQ(std::vector<uint8_t>(second.payload.begin() + 4, second.payload.end()),
            std::vector<uint8_t>(36, 0))
      << "a short payload is padded with zeros";
  EXPECT_EQ(target->Scheduler()->CurrentBeatTime(), 2) << "and restored after it";
  EXPECT_EQ(OInterDomainEventQueueTraits::SFirstEvent(c.queue), nullptr);
  EXPECT_EQ(wakeUp->QueuedOn(), nullptr);
}

TEST_F(InterDomain, AnArmedWakeUpEventMovesToTheNewSchedulerWithItsRemainingDelay) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  const auto c = Connect<TRecordingReader>(source, target);
  // The target stays at 0, so the wake-up event has 30 samples to wait.
  source->Process(30);
  const uint8_t payload[1] = {1};
  ASSERT_TRUE(SendOnAudioThread(c.writer, payload, 1));
  c.processor->Arm();
  OInterDomainEventQueueEvent* const wakeUp = c.processor->WakeUpEvent();
  ASSERT_EQ(wakeUp->QueuedOn(), target->Scheduler());

  // A third domain at position 0. The move has to keep the delay relative to the scheduler's own
  // time, which gives 30 again.
  OScheduler* const other = mObjects.NewDomain(false)->Scheduler();
  test::DeliverMessage(OInterDomainEventQueueProcessorActivateChains{
      .processor = CellOf(c.processor), .queue = c.queue->Cell(), .scheduler = other});
  EXPECT_EQ(c.processor->Scheduler(), other);
  ASSERT_EQ(wakeUp->QueuedOn(), other);
  EXPECT_EQ(wakeUp->SampleTime() - other->CurrentTimeInfo().sampleTime, 30);
  // The event must have left the old scheduler, as it can be queued on one scheduler at a time.
  EXPECT_NE(target->Scheduler()->FirstSampleEvent(), wakeUp);

  // A handle that names no queue is refused and changes nothing.
  test::DeliverMessage(OInterDomainEventQueueProcessorActivateChains{
      .processor = CellOf(c.processor), .queue = mManagerCell, .scheduler = target->Scheduler()});
  EXPECT_EQ(c.processor->Queue(), c.queue);
  EXPECT_EQ(c.processor->Scheduler(), other);
}

TEST_F(InterDomain, AThrowingReceiverLeavesTheBeatAndTheEventAsTheyWere) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  source->Scheduler()->JumpToBeatTime(8);
  target->Scheduler()->JumpToBeatTime(2);
  const auto c = Connect<TRecordingReader>(source, target);
  const uint8_t payload[1] = {7};
  // Both domains stand at position 0, so the event is already due and Drain can hand it over
  // without a Process call.
  ASSERT_TRUE(SendOnAudioThread(c.writer, payload, 1));

  c.reader->throwing = true;
  EXPECT_THROW(c.processor->Drain(), std::runtime_error);
  ASSERT_EQ(c.reader->received.size(), 1u);
  EXPECT_EQ(c.reader->received[0].schedulerBeat, 8);
  // The beat is switched to the sender's 8 for the call and must be put back to 2 on the exception
  // path too.
  EXPECT_EQ(target->Scheduler()->CurrentBeatTime(), 2);
  EXPECT_NE(OInterDomainEventQueueTraits::SFirstEvent(c.queue), nullptr);

  c.reader->throwing = false;
  // The event left the queue only after a successful call, so this second Drain hands over the
  // same one. A receiver that throws therefore sees its event twice.
  c.processor->Drain();
  ASSERT_EQ(c.reader->received.size(), 2u);
  EXPECT_EQ(c.reader->received[1].payload[0], 7);
  EXPECT_EQ(OInterDomainEventQueueTraits::SFirstEvent(c.queue), nullptr);
}

TEST_F(InterDomain, AnEventTheTargetHasPassedIsHandedOverAtOnce) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  const auto c = Connect<TRecordingReader>(source, target);
  source->Process(100);
  // The target is 200 samples past the source's position when the event is sent.
  target->Process(300);
  const uint8_t payload[1] = {1};
  ASSERT_TRUE(SendOnAudioThread(c.writer, payload, 1));
  target->Process(64);
  ASSERT_EQ(c.reader->received.size(), 1u);
  // The late event arrives at 300, where the cycle from 300 to 364 begins; the target's time does
  // not go back to 100.
  EXPECT_EQ(c.reader->received[0].position, 300) << "at the start of the next cycle";
}

TEST_F(InterDomain, SendsOnlyFromAudioThreadsThroughAQueueAndDropsWithoutAnElement) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  const auto c = Connect<TRecordingReader>(source, target);
  const uint8_t payload[1] = {1};
  const struct {
    int32_t kind;
    bool sent;
  } cases[] = {{KAudio, true}, {KAudioCalc, true}, {KGui, false}, {KAudioIdle, false}};
  // Both domains are at position 0, so the two accepted events are due at once and the Drain below
  // delivers exactly those.
  for (const auto& test : cases) {
    const TThreadKindScope kind(test.kind);
    EXPECT_EQ(c.writer->Send(payload, 1), test.sent) << std::hex << test.kind;
  }
  c.processor->Drain();
  EXPECT_EQ(c.reader->received.size(), 2u);

  // With every element taken the event is dropped.
  OEventBufferingAllocator* const allocator = mManager->Allocator();
  // With growth off, Allocate runs out and returns null, which ends the loop below.
  allocator->SetGrowthEnabled(false);
  std::vector<void*> taken;
  while (void* element = allocator->Allocate())
    taken.push_back(element);
  // True means that the thread and the queue were in order, not that the event was stored: the
  // queue is still empty afterwards.
  EXPECT_TRUE(SendOnAudioThread(c.writer, payload, 1));
  EXPECT_EQ(OInterDomainEventQueueTraits::SFirstEvent(c.queue), nullptr);
  // The elements go back before TearDown releases the manager that the allocator belongs to.
  for (void* element : taken)
    allocator->Free(element);

  // A writer without a queue sends nothing.
  test::DeliverMessage(OInterDomainConnectionWriterProcessorActivateChains{
      .processor = CellOf(c.writer), .queue = nullptr, .reader = nullptr});
  EXPECT_EQ(c.writer->Queue(), nullptr);
  EXPECT_FALSE(SendOnAudioThread(c.writer, payload, 1));
}

TEST_F(InterDomain, AnnouncedRatesAddUpAndSizeTheAllocator) {
  OEngineDomain* const source = mObjects.NewDomain(false);
  OEngineDomain* const target = mObjects.NewDomain(false);
  OInterDomainEventQueue* const queue = NewQueue(source->Scheduler(), target);
  auto* const first = NewProcessor<OInterDomainConnectionWriterProcessor>();
  auto* const second = NewProcessor<OInterDomainConnectionWriterProcessor>();
  // The rates used here are exact in binary, so the sums can be compared with EXPECT_EQ.
  PrepareRate(first, queue, 0.5f);
  PrepareRate(second, queue, 0.25f);
  EXPECT_EQ(mManager->TotalMaxEventRate(), 0.75);
  // 0.75 events per sample over 512 samples makes 384 elements.
  EXPECT_EQ(mManager->RequiredElementCount(512), 384);

  OEventBufferingAllocator* const allocator = mManager->Allocator();
  EXPECT_EQ(std::u16string(allocator->Name()), u"EventBuffering");
  EXPECT_EQ(allocator->TargetCount(), OEventBufferingManager::KInitialElements);
  test::DeliverMessage(
      OEventBufferingManagerUpdateAllocator{.manager = mManagerCell, .bufferSize = 512});
  EXPECT_EQ(allocator->TargetCount(), OEventBufferingManager::KInitialElements)
      << "384 elements are there already";

  // Takes back the 0.5 of the first writer and leaves the 0.25 of the second.
  PrepareRate(first, nullptr, 0);
  EXPECT_EQ(mManager->TotalMaxEventRate(), 0.25);
  EXPECT_EQ(first->AnnouncedRate(), 0);

  // A rate beyond the first chunk's elements grows the allocator on the audio-idle thread.
  test::DeliverMessage(
      OEventBufferingManagerAdjustMaxEventRate{.manager = mManagerCell, .delta = 99.75});
  EXPECT_EQ(mManager->TotalMaxEventRate(), 100);
  const int32_t elements = allocator->ElementCount();
  {
    // The update runs as the audio-idle thread, where the allocator may add a chunk directly.
    const TThreadKindScope idle(KAudioIdle);
    test::DeliverMessage(
        OEventBufferingManagerUpdateAllocator{.manager = mManagerCell, .bufferSize = 512});
  }
  // The total is now 0.25 + 99.75 = 100 per sample, and 100 * 512 = 51200. The target jumps there
  // at once, but the call adds a single chunk; the rest stays pending until the pings are handled.
  EXPECT_EQ(allocator->TargetCount(), 51200);
  EXPECT_EQ(allocator->ElementCount(), elements + allocator->ElementsPerChunk());
  EXPECT_TRUE(allocator->HasPendingRefill());
  SettlePings();
  EXPECT_FALSE(allocator->HasPendingRefill());

  // A writer that goes withdraws its announcement; a rate that is no number changes nothing.
  ReleaseProcessor(second);
  // Destroying the second writer subtracts its 0.25 from 100.
  EXPECT_EQ(mManager->TotalMaxEventRate(), 99.75);
  // Once added, a NaN would turn the total into NaN for good, as no later change could bring it
  // back to a number.
  test::DeliverMessage(OEventBufferingManagerAdjustMaxEventRate{
      .manager = mManagerCell, .delta = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(mManager->TotalMaxEventRate(), 99.75);
}

TEST_F(InterDomain, TwoDomainsOnTwoWorkersExchangeEveryEventInOrder) {
  // At one event per sample, 100000 events need at least 391 cycles of 256 samples.
  constexpr int32_t KEvents = 100000;
  constexpr int32_t KCycle = 256;
  OEngineDomain* const a = mObjects.NewDomain(false);
  OEngineDomain* const b = mObjects.NewDomain(false);
  const auto toB = Connect<TCountingReader>(a, b);
  const auto toA = Connect<TCountingReader>(b, a);
  auto* const chainA =
      Keep(new TSendingChain(OHandleObject::SNewCell(), toB.writer, a->Scheduler(), KEvents));
  auto* const chainB =
      Keep(new TSendingChain(OHandleObject::SNewCell(), toA.writer, b->Scheduler(), KEvents));
  // Each domain gets both its sending chain and its incoming list in one message: `a` sends
  // through toB.writer and receives through toA.list.
  UpdateStructure(a, chainA, toA.list);
  UpdateStructure(b, chainB, toB.list);

  // Neither domain waits for the other: start -> {a, b} -> end.
  auto* const plan = new OCalcPlan(OHandleObject::SNewCell(), 2);
  // The second argument matches the number of AddNext calls that start at this index: two for the
  // start, one for each domain, none for the end.
  plan->AddDomain(0, 2, nullptr);
  plan->AddDomain(1, 1, a);
  plan->AddDomain(2, 1, b);
  plan->AddDomain(3, 0, nullptr);
  plan->DomainsComplete();
  // No edge joins 1 and 2, so both workers may run the domains at the same time and the queues are
  // written and read concurrently.
  for (const auto& [from, to] : {std::pair{0, 1}, {0, 2}, {1, 3}, {2, 3}})
    plan->AddNext(from, to);
  plan->EndCreate();
  auto* const manager = new OEngineDomainManager;
  manager->SetCalcPlan(plan, 1);
  ASSERT_TRUE(OAudioCalcWorkers::SStart(2));
  {
    const TThreadKindScope audio(KAudio);
    // Ends when both readers have every event, or after 2 * 100000 / 256 = 781 cycles, so a lost
    // event fails the checks below instead of looping forever.
    for (int32_t cycle = 0; cycle < 2 * KEvents / KCycle &&
                            (toA.reader->count < KEvents || toB.reader->count < KEvents);
         ++cycle) {
      manager->Process(2, cycle * KCycle, KCycle, false);
      // Delivers the pings meant for the audio thread, which the test thread stands in for between
      // cycles.
      OQueuePool::SGet()->RunReceiver(KAudio);
    }
  }
  // The workers stop before the plan is taken from the manager and released, so none of them can
  // still be using it.
  OAudioCalcWorkers::SStop();
  manager->SetCalcPlan(nullptr, 0);
  manager->Release();
  plan->Release();

  for (const TCountingReader* reader : {toA.reader, toB.reader}) {
    // Also fails when the loop ran into its cycle limit before every event had arrived.
    EXPECT_EQ(reader->count, KEvents);
    EXPECT_EQ(reader->outOfOrder, 0);
    EXPECT_EQ(reader->early, 0) << "no event comes before its sender's position";
  }
}

} // namespace
} // namespace kestrix
