// Audio-time allocators and the audio buffer allocator: element sizes and chunks, growth from the
// demand seen, the refill ring, taking and freeing without allocating on an audio thread, the
// audio buffer operations and the pools' capacity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/audio/audiobufferallocator.h"
#include "engine/messages/audio/audiobuffers.h"
#include "engine/messages/audio/audiotimeallocator.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "tests/engine/enginetest.h"
#include "tests/support/allocationcount.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using AudioTimeAllocator = test::PrivateEngineTest;

// Its 40 bytes are not a multiple of 16, so the stored size must differ from sizeof: 40 is rounded
// up to 48.
struct TElement40 {
  char bytes[40];
};

// A chunk is 2 MiB: 0x200000 / 48 is 43690.67, so 43690 whole elements fit. The element count goes
// up in whole chunks, while the target keeps the 100 asked for.
TEST_F(AudioTimeAllocator, ElementsOf40BytesAreStoredAs48InChunksOf43690) {
  auto* allocator = new OAudioTimeAllocator<TElement40>("Forty", 100);
  EXPECT_EQ(allocator->ElementSize(), 48);
  EXPECT_EQ(allocator->ElementsPerChunk(), 43690);
  EXPECT_EQ(allocator->ElementCount(), 43690) << "one whole chunk for 100";
  EXPECT_EQ(allocator->TargetCount(), 100);
  EXPECT_EQ(std::u16string(allocator->Name()), u"Forty");

  allocator->SetGrowthEnabled(false);
  std::set<TElement40*> taken;
  // The null that ends this loop is itself a request that failed, hence the one miss expected
  // below.
  while (TElement40* element = allocator->Allocate()) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(element) % 16, 0u);
    taken.insert(element);
  }
  // A set drops duplicates, so this size also proves that no element was handed out twice.
  EXPECT_EQ(taken.size(), 43690u);
  EXPECT_EQ(allocator->InUse(), 43690);
  EXPECT_EQ(allocator->Misses(), 1);
  for (TElement40* element : taken)
    allocator->Free(element);
  EXPECT_EQ(allocator->InUse(), 0);
  allocator->Release();
}

// The target is the demand plus half of it in integer division, and the elements are then made in
// whole chunks. The demand is the most in use plus the misses since the last growth. At 0x100000
// bytes an element, a 2 MiB chunk holds two.
TEST_F(AudioTimeAllocator, GrowthAimsAtOneAndAHalfTimesTheDemand) {
  auto* allocator = new OUntypedAudioTimeAllocator<0x100000>("Large", 0);
  EXPECT_EQ(allocator->ElementsPerChunk(), 2);
  EXPECT_EQ(allocator->ElementCount(), 0);
  // Switching growth off does not stop a direct call of Grow, which is how this test grows the
  // pool step by step.
  allocator->SetGrowthEnabled(false);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(allocator->Allocate(), nullptr) << "an empty list gives null";
  EXPECT_EQ(allocator->Misses(), 3);

  // Demand 3 (no element in use, 3 misses): the target becomes 4, made as two chunks.
  test::RunOnThreadOfKind(KAudioIdle, [&] { allocator->Grow(); });
  // 3 + 3 / 2 is 4 in integers, which is exactly two chunks of two.
  EXPECT_EQ(allocator->TargetCount(), 4);
  EXPECT_EQ(allocator->ElementCount(), 4);
  EXPECT_EQ(allocator->Misses(), 0);
  // Grow starts the count of misses anew but keeps the total, which goes on over the allocator's
  // life.
  EXPECT_EQ(allocator->TotalMisses(), 3);
  EXPECT_TRUE(allocator->HasPendingRefill());
  EXPECT_EQ(allocator->Allocate(), nullptr) << "made elements wait for the audio thread";

  // HandleAudioPing gives back one reference. Without this extra one it would drop the creator's,
  // and the allocator would be gone before the lines below use it.
  allocator->AddRef(); // the reference an audio ping carries
  test::RunOnThreadOfKind(KAudio, [&] { allocator->HandleAudioPing(); });
  EXPECT_FALSE(allocator->HasPendingRefill());
  std::vector<void*> elements;
  for (int i = 0; i < 4; ++i)
    elements.push_back(allocator->Allocate());
  EXPECT_EQ(std::set<void*>(elements.begin(), elements.end()).size(), 4u);
  // The size check alone would pass with three elements and one null, so null is ruled out
  // separately.
  EXPECT_EQ(std::set<void*>(elements.begin(), elements.end()).count(nullptr), 0u);
  EXPECT_EQ(allocator->MostInUse(), 4);
  // An empty chain, null at both ends with a count of 0, must be accepted and leave the counts
  // below as they are.
  allocator->FreeChain(nullptr, nullptr, 0);
  for (void* element : elements)
    allocator->Free(element);

  // 4 most in use and the one miss before the refill arrived: 5 + 5 / 2, made in whole chunks.
  test::RunOnThreadOfKind(KAudioIdle, [&] { allocator->Grow(); });
  // 5 + 5 / 2 is 7, and 7 elements need four chunks of two. Two chunks exist already, so two more
  // are made and the count becomes 8.
  EXPECT_EQ(allocator->TargetCount(), 7);
  EXPECT_EQ(allocator->ElementCount(), 8);
  EXPECT_EQ(allocator->LargestInUse(), 4);
  // ElementCount is already 8 here, so the largest count does not follow a growth at once.
  EXPECT_EQ(allocator->LargestElementCount(), 4);
  allocator->Release();
}

// Runs the calling thread's queues as the given kind.
void RunQueues(int32_t kind) {
  // The scope needs a name: an unnamed temporary would end at the semicolon, and the queues would
  // then run without the kind set.
  const TThreadKindScope scope(kind);
  OQueuePool::SGet()->RunReceiver(kind);
}

// The path of a refill: a miss on the audio thread sends a ping to the audio-idle thread, which
// makes the elements and sends a ping back, and the audio thread then takes them into the free
// list. Each ping holds a reference while it is under way.
TEST_F(AudioTimeAllocator, AMissReachesTheAudioThreadAsARefillThroughTwoPings) {
  OQueuePool* const pool = OQueuePool::SGet();
  ASSERT_NE(pool, nullptr);
  auto* allocator = new OUntypedAudioTimeAllocator<64>("Refilled", 0);
  bool firstWasNull = false;
  test::RunOnThreadOfKind(KAudio, [&] { firstWasNull = allocator->Allocate() == nullptr; });
  EXPECT_TRUE(firstWasNull) << "the refill is on its way, the request gets null";
  EXPECT_TRUE(allocator->IsIdlePingPending());
  EXPECT_EQ(allocator->ReferenceCount(), 2) << "the ping holds a reference";
  EXPECT_FALSE(pool->QueueIdle(pool->ChooseQueue(KAudio, KAudioIdle, -1)))
      << "the idle ping waits in the audio thread's queue to the audio-idle thread";

  // Both ends must run their queues for the round trip to finish, so the audio-idle side polls on
  // its own thread while the audio side polls below.
  std::atomic<bool> done{false};
  std::thread idle([&] {
    while (!done.load()) {
      RunQueues(KAudioIdle);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  void* element = nullptr;
  test::RunOnThreadOfKind(KAudio, [&] {
    // The deadline turns a lost ping into a failed check below instead of a test that never ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!element && std::chrono::steady_clock::now() < deadline) {
      // The queues run before the request, because handling the returning ping is what puts the
      // made elements within reach.
      OQueuePool::SGet()->RunReceiver(KAudio);
      // A miss here must not send a further ping, or the pending flags and the reference count
      // checked below would not have settled.
      element = allocator->AllocateWithoutPing();
      if (!element)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The idle thread is stopped and joined before the first ASSERT. A failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the process.
  done.store(true);
  idle.join();
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(allocator->ElementCount(), allocator->ElementsPerChunk());
  EXPECT_FALSE(allocator->IsIdlePingPending());
  EXPECT_FALSE(allocator->IsAudioPingPending());
  EXPECT_EQ(allocator->ReferenceCount(), 1) << "both pings gave their reference back";

  // The queue to the audio-idle thread is full: a ping that cannot be sent takes nothing, and
  // the next miss asks again.
  allocator->Free(element);
  // Empties the free list so that the next Allocate is a miss.
  while (allocator->AllocatePlain()) {
  }
  test::RunOnThreadOfKind(KAudio, [&] {
    int32_t queue = -1;
    // ReserveDummy leaves in queue the one it reserved from, which Commit needs. It is set back to
    // -1 each time so that the next call chooses again, until no queue to the audio-idle thread
    // has room.
    while (OMessageBody* dummy = pool->ReserveDummy(KAudio, KAudioIdle, queue)) {
      pool->Commit(queue, dummy);
      queue = -1;
    }
    EXPECT_EQ(allocator->Allocate(), nullptr);
  });
  // If the flag stayed set after the failed send, later misses would take a ping to be under way
  // and never ask again.
  EXPECT_FALSE(allocator->IsIdlePingPending());
  EXPECT_EQ(allocator->ReferenceCount(), 1);
  // Clears out the dummies so that the ping of the next miss finds room.
  RunQueues(KAudioIdle);
  test::RunOnThreadOfKind(KAudio, [&] { EXPECT_EQ(allocator->Allocate(), nullptr); });
  EXPECT_TRUE(allocator->IsIdlePingPending());
  // The order matters: the audio-idle side grows the pool and sends the second ping, which the
  // audio side then handles. The other way round, that ping would still be waiting with its
  // reference and the count would be 2.
  RunQueues(KAudioIdle);
  RunQueues(KAudio);
  EXPECT_EQ(allocator->ReferenceCount(), 1);
  allocator->SetGrowthEnabled(false);
  allocator->Release();
}

TEST_F(AudioTimeAllocator, PingsThatNameNoWaitingAllocatorAreDropped) {
  auto* allocator = new OUntypedAudioTimeAllocator<64>("Idle", 0);
  int32_t notAnAllocator = 0;
  // Three kinds of address: memory that is no allocator at all, a live allocator that waits for no
  // ping, and null. A handler must check the address before using it as an allocator, since the
  // integer has none of its members.
  const void* const addresses[] = {&notAnAllocator, allocator, nullptr};
  using TIdle = OAudioTimeAllocatorPing<true>;
  using TAudio = OAudioTimeAllocatorPing<false>;
  for (const void* address : addresses) {
    // Both kinds of ping go to both receivers, so the handlers also meet pings sent to the wrong
    // thread.
    for (int32_t receiver : {KAudio, KAudioIdle}) {
      ASSERT_TRUE(OSendMessage(TIdle{.allocator = decltype(TIdle::allocator)::SAt(address)}, KGui,
                               receiver, 0));
      ASSERT_TRUE(OSendMessage(TAudio{.allocator = decltype(TAudio::allocator)::SAt(address)}, KGui,
                               receiver, 0));
    }
  }
  RunQueues(KAudio);
  RunQueues(KAudioIdle);
  EXPECT_EQ(allocator->ReferenceCount(), 1) << "no reference was dropped for a ping never sent";
  EXPECT_EQ(allocator->ElementCount(), 0);
  allocator->SetGrowthEnabled(false);
  allocator->Release();
}

TEST_F(AudioTimeAllocator, ADestroyedAllocatorReportsItsLargestCountsToTheGuiThread) {
  OQueuePool* const pool = OQueuePool::SGet();
  // The reports are read straight from this ring, without running the GUI thread's receiver. The
  // quiet allocator comes first, so the ring must still be empty when the second one is released.
  ORingQueue* const toGui = pool->Ring(pool->ChooseQueue(KAudioIdle, KGui, -1));
  auto* quiet = new OUntypedAudioTimeAllocator<64>("Quiet", 1);
  quiet->SetGrowthEnabled(false);
  quiet->Release();
  ORingMessage report;
  EXPECT_FALSE(toGui->Take(report)) << "no report without growth";

  // Two chunks of two elements for 3; all 4 taken and one miss.
  auto* allocator =
      new OUntypedAudioTimeAllocator<0x100000>("An allocator with a name of 36 units", 3);
  // Growth is off while the pool is drained so that the miss starts no refill. It must be on again
  // before Release, because an allocator without growth sends no report.
  allocator->SetGrowthEnabled(false);
  std::vector<void*> taken;
  while (void* element = allocator->Allocate())
    taken.push_back(element);
  for (void* element : taken)
    allocator->Free(element);
  allocator->SetGrowthEnabled(true);
  allocator->Release();

  ASSERT_TRUE(toGui->Take(report));
  EXPECT_STREQ(OMessageRegistry::STypeName(report.Body()->type),
               "AudioTimeAllocationStatistics.LogAllocationStatistics");
  OAudioTimeAllocationStatisticsLogAllocationStatistics statistics;
  EXPECT_TRUE(OReadMessage(*report.Body(), statistics));
  const auto& units = statistics.name.units;
  // Of the 36 units of the name 33 arrive. Where there is no zero unit the search stops at the end
  // of the array, so a name that fills it is read correctly too.
  EXPECT_EQ(std::u16string(units.begin(), std::find(units.begin(), units.end(), u'\0')),
            u"An allocator with a name of 36 un");
  EXPECT_EQ(statistics.largestElementCount, 4);
  EXPECT_EQ(statistics.largestInUse, 4);
  EXPECT_EQ(statistics.totalMisses, 1);
}

// Waits up to 20 s for the flag.
bool WaitFor(const std::atomic<bool>& flag) {
  // A steady clock keeps the limit right when the system time is changed. The flag is looked at
  // before the time, so one that is already set succeeds at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

// The 32 elements are one chunk. The worker's batch leaves 16 in the shared list; after taking 10
// and freeing 8 its cache holds 6 + 8 = 14. Its last two frees make that 16, which go back when
// the thread ends.
TEST_F(AudioTimeAllocator, AThreadsCachedElementsAreFreeAndGoBackWhenItEnds) {
  auto* allocator = new OUntypedAudioTimeAllocator<0x10000>("Cached", 32);
  allocator->SetGrowthEnabled(false);
  ASSERT_EQ(allocator->ElementCount(), 32);
  // The two flags pass the turn: the worker sets the first when its cache is in the state to be
  // checked, and this thread sets the second when it has looked.
  std::atomic<bool> holding{false};
  std::atomic<bool> checked{false};
  std::thread worker([&] {
    std::vector<void*> taken;
    // One batch of 16 comes into the thread's cache; 10 are taken, 8 of them given back.
    for (int i = 0; i < 10; ++i)
      taken.push_back(allocator->Allocate());
    for (int i = 0; i < 8; ++i)
      allocator->Free(taken[static_cast<size_t>(i)]);
    holding.store(true);
    if (WaitFor(checked)) {
      allocator->Free(taken[8]);
      allocator->Free(taken[9]);
    }
  });
  ASSERT_TRUE(WaitFor(holding));
  EXPECT_EQ(allocator->InUse(), 2) << "cached elements are not in use";
  std::vector<void*> here;
  while (void* element = allocator->AllocatePlain())
    here.push_back(element);
  EXPECT_EQ(here.size(), 16u) << "the other thread's cache is its own";
  checked.store(true);
  // The join must come before the second drain, since the cache goes back only as the thread ends.
  worker.join();
  while (void* element = allocator->AllocatePlain())
    here.push_back(element);
  EXPECT_EQ(here.size(), 32u) << "the ended thread's cache went back";
  EXPECT_EQ(std::set<void*>(here.begin(), here.end()).size(), 32u);
  EXPECT_EQ(allocator->InUse(), 32);
  allocator->Release();
}

TEST_F(AudioTimeAllocator, ManyElementsTakenAtOnceCountAsSingleTakesWithOrWithoutACache) {
  // A thread that caches elements of 8 other allocators has no cache slot left for a ninth: it
  // takes straight from the shared list.
  for (const int32_t others : {0, 8}) {
    SCOPED_TRACE(others);
    std::vector<OAudioTimeAllocatorBase*> busy;
    for (int32_t i = 0; i < others; ++i)
      busy.push_back(new OUntypedAudioTimeAllocator<0x10000>("Busy", 32));
    auto* allocator = new OUntypedAudioTimeAllocator<0x10000>("Many", 32);
    allocator->SetGrowthEnabled(false);
    // A new thread in each round starts with no cache slot in use, so the number of other
    // allocators alone decides whether the ninth gets one.
    std::thread worker([&] {
      // One element taken from each busy allocator fills a cache slot of this thread. They are
      // held until the checks are over.
      std::vector<void*> held;
      for (OAudioTimeAllocatorBase* other : busy)
        held.push_back(other->AllocatePlain());
      // The zeroed array matters: only 32 of the 40 slots get an element, and the loop over all of
      // them below relies on the rest being null.
      void* taken[40] = {};
      // A request for none returns 0 and adds no miss, or the count below would not be exactly 6.
      EXPECT_EQ(allocator->AllocateMany(taken, 0), 0);
      EXPECT_EQ(allocator->AllocateMany(taken, 8), 8);
      // 8 of the 32 are already taken, so 24 are left for the 30 asked for, and the 6 that are
      // short become the misses.
      EXPECT_EQ(allocator->AllocateMany(taken + 8, 30), 24) << "the free list ran dry";
      EXPECT_EQ(allocator->Misses(), 6) << "each element short is a miss";
      EXPECT_EQ(allocator->InUse(), 32);
      EXPECT_EQ(allocator->MostInUse(), 32);
      EXPECT_EQ(std::set<void*>(taken, taken + 32).size(), 32u);
      // A free element keeps its link to the next one in its first bytes. Elements taken many at a
      // time come off as a chain, so each link must be cut before the element is handed out.
      for (void* element : taken)
        EXPECT_EQ(element ? *static_cast<void**>(element) : nullptr, nullptr) << "link cleared";
      for (int32_t i = 0; i < 32; ++i)
        allocator->Free(taken[i]);
      EXPECT_EQ(allocator->InUse(), 0);
      for (size_t i = 0; i < held.size(); ++i)
        busy[i]->Free(held[i]);
    });
    // The worker has ended, and its caches have gone back, before the allocators are released.
    worker.join();
    allocator->Release();
    for (OAudioTimeAllocatorBase* other : busy) {
      other->SetGrowthEnabled(false);
      other->Release();
    }
  }
}

TEST_F(AudioTimeAllocator, AnAudioThreadTakesAndFreesElementsWithoutAllocating) {
  if (!test::CanCountAllocations())
    GTEST_SKIP() << "allocations can be counted only in a sanitizer build";
  auto* allocator = new OUntypedAudioTimeAllocator<72>("Events", 256);
  allocator->SetGrowthEnabled(false);
  // The start value of -1 fails the check if the lambda never gets to its end.
  int64_t allocations = -1;
  test::RunOnThreadOfKind(KAudio, [&] {
    // A plain array, because a vector would allocate inside the stretch being counted. 200
    // elements are fewer than the 256 asked for, so no round runs dry.
    void* elements[200];
    // The count belongs to the calling thread, so both readings must be taken on the audio thread
    // itself.
    const int64_t before = test::ThreadAllocationCount();
    for (int round = 0; round < 100; ++round) {
      for (void*& element : elements)
        element = allocator->Allocate();
      for (void* element : elements)
        allocator->Free(element);
    }
    allocations = test::ThreadAllocationCount() - before;
  });
  EXPECT_EQ(allocations, 0);
  allocator->Release();
}

// The audio buffer allocator of a test as the current one.
class AudioBuffers : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    mAllocator = new OAudioBufferAllocator(OHandleObject::SNewCell(), 64, 16, 4);
    // With growth off the pools keep their size, so a pool that a test runs dry stays dry.
    mAllocator->FloatPool().SetGrowthEnabled(false);
    mAllocator->DoublePool().SetGrowthEnabled(false);
    OAudioBufferAllocator::SSetCurrent(mAllocator);
  }
  void TearDown() override {
    EXPECT_EQ(mAllocator->FloatPool().InUse(), 0) << "every channel went back";
    EXPECT_EQ(mAllocator->DoublePool().InUse(), 0);
    // The current allocator is cleared before the release so that no buffer call can reach a
    // destroyed one. The base class tears the engine down last, as the allocator was made on top
    // of it.
    OAudioBufferAllocator::SSetCurrent(nullptr);
    mAllocator->Release();
    test::PrivateEngineTest::TearDown();
  }

  static void Fill(TAudioBuffer* buffer, float base) {
    TAudioBuffer* channel = buffer;
    // The channels form a ring without a null end, so the count in the first channel has to stop
    // the walk. Sample values are base + 10 * channel + frame: with base 1, channel 1 and frame 5
    // that is 16.
    for (int c = 0; c < buffer->channelCount; ++c, channel = channel->next) {
      for (int i = 0; i < buffer->frameCount; ++i)
        (&channel->samples[0])[i] = base + 10.0f * static_cast<float>(c) + static_cast<float>(i);
    }
  }
  static float Sample(TAudioBuffer* buffer, int channel, int frame) {
    TAudioBuffer* c = buffer;
    for (int k = 0; k < channel; ++k)
      c = c->next;
    // The frame is not checked against frameCount, which lets the tests read the padding behind
    // the last frame.
    return (&c->samples[0])[frame];
  }

  // Takes every element of the float pool but `leave`.
  std::vector<void*> DrainFloatPool(int32_t leave) {
    // The caller must pass the result to GiveBack before the test ends, or the check in TearDown
    // finds the elements still in use.
    std::vector<void*> taken;
    while (void* element = mAllocator->FloatPool().AllocateWithoutPing())
      taken.push_back(element);
    // Stops early when fewer than leave elements were taken.
    for (int32_t i = 0; i < leave && !taken.empty(); ++i) {
      mAllocator->FloatPool().Free(taken.back());
      taken.pop_back();
    }
    return taken;
  }
  void GiveBack(const std::vector<void*>& taken) {
    for (void* element : taken)
      mAllocator->FloatPool().Free(element);
  }

  OAudioBufferAllocator* mAllocator = nullptr;
};

TEST_F(AudioBuffers, ElementSizesAndChannelRings) {
  // 61 frames are counted as 64. That makes 300 bytes, which the pool rounds up to the 304
  // expected below.
  EXPECT_EQ(OAudioBufferAllocator::SFloatElementSize(61), 64 * 4 + 44);
  EXPECT_EQ(OAudioBufferAllocator::SDoubleElementSize(64), 64 * 8 + 40);
  EXPECT_EQ(mAllocator->FloatPool().ElementSize(), 304);
  EXPECT_EQ(std::u16string(mAllocator->FloatPool().Name()), u"AudioBuffer");

  TAudioBuffer* const buffer = MakeAudioBuffer(3, 61);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->referenceCount, 1);
  EXPECT_EQ(buffer->channelCount, 3);
  EXPECT_EQ(buffer->frameCount, 61);
  EXPECT_EQ(buffer->next->next->next, buffer) << "three channels in a ring";
  for (int i = 61; i < 64; ++i)
    EXPECT_EQ(Sample(buffer, 2, i), 0.0f) << "padding is zeroed";
  // Each channel is one element of the pool.
  EXPECT_EQ(mAllocator->FloatPool().InUse(), 3);
  EXPECT_EQ(MakeAudioBuffer(1, 65), nullptr) << "more frames than the allocator's";
  EXPECT_EQ(MakeAudioBuffer(0, 16), nullptr);
  ReleaseAudioBuffer(buffer);
}

TEST_F(AudioBuffers, MonoAndStereoMixToStereoWithTheMonoInBothChannels) {
  TAudioBuffer* const mono = MakeAudioBuffer(1, 8);
  TAudioBuffer* const stereo = MakeAudioBuffer(2, 8);
  ASSERT_TRUE(mono && stereo);
  Fill(mono, 0.5f);
  Fill(stereo, 100.0f);
  // MixAudioBuffers takes one reference from each input. With two, the stereo buffer outlives the
  // mix and can be looked at afterwards, while the mono one is freed by it.
  stereo->referenceCount = 2; // another holder keeps it

  TAudioBuffer* const inputs[] = {mono, stereo};
  TAudioBuffer* const sum = MixAudioBuffers(inputs, 2, 8);
  ASSERT_NE(sum, SilentAudioBuffer());
  EXPECT_EQ(sum->channelCount, 2);
  for (int i = 0; i < 8; ++i) {
    // For frame 3 the left channel is 3.5 + 103 = 106.5 and the right one 3.5 + 113 = 116.5.
    // Floats hold these values exactly, so they can be compared with equality.
    EXPECT_EQ(Sample(sum, 0, i), (0.5f + i) + (100.0f + i));
    EXPECT_EQ(Sample(sum, 1, i), (0.5f + i) + (110.0f + i));
  }
  EXPECT_EQ(stereo->referenceCount, 1) << "each input loses one reference";
  EXPECT_EQ(mAllocator->DoublePool().InUse(), 0) << "the double sum went back";
  // Two channels of the kept stereo input and two of the sum.
  EXPECT_EQ(mAllocator->FloatPool().InUse(), 4) << "the mono input was freed";
  ReleaseAudioBuffer(stereo);
  ReleaseAudioBuffer(sum);

  TAudioBuffer* const one = MakeAudioBuffer(1, 4);
  Fill(one, 2.0f);
  // The mix uses up the only reference to its input, so one must not be released or read after
  // this call.
  TAudioBuffer* const alone = MixAudioBuffers(&one, 1, 4);
  EXPECT_EQ(alone->channelCount, 1);
  EXPECT_EQ(Sample(alone, 0, 3), 5.0f);
  ReleaseAudioBuffer(alone);
}

TEST_F(AudioBuffers, EmptyListsAndDryPoolsGiveTheSilentBuffer) {
  TAudioBuffer* const silent = SilentAudioBuffer();
  EXPECT_EQ(silent->next, silent);
  // With a count of 0 the list is not read, so it may be null.
  EXPECT_EQ(MixAudioBuffers(nullptr, 0, 64), silent);
  // The silent buffer has at least 2048 frames of zeros, far more than the 64 of this allocator.
  EXPECT_EQ(Sample(silent, 0, 2047), 0.0f);

  // Three elements left: a 2-channel input takes two, the 2-channel sum finds one.
  std::vector<void*> taken = DrainFloatPool(3);
  TAudioBuffer* const input = MakeAudioBuffer(2, 16);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(MakeAudioBuffer(2, 16), nullptr) << "one channel is not enough";
  EXPECT_EQ(mAllocator->FloatPool().InUse(), static_cast<int32_t>(taken.size()) + 2)
      << "the channel taken went back";
  // The input is used up even when the mix fails, so the caller has nothing to release in either
  // case.
  EXPECT_EQ(MixAudioBuffers(&input, 1, 16), silent);
  EXPECT_EQ(mAllocator->FloatPool().InUse(), static_cast<int32_t>(taken.size()))
      << "the input and the channels taken went back";
  EXPECT_EQ(mAllocator->DoublePool().InUse(), 0);
  GiveBack(taken);

  OAudioBufferAllocator::SSetCurrent(nullptr);
  EXPECT_EQ(MakeAudioBuffer(1, 16), nullptr) << "no allocator";
  OAudioBufferAllocator::SSetCurrent(mAllocator);
}

TEST_F(AudioBuffers, ResizeGivesBackOrTakesChannels) {
  TAudioBuffer* buffer = MakeAudioBuffer(4, 32);
  ASSERT_NE(buffer, nullptr);
  Fill(buffer, 1.0f);
  buffer = ResizeAudioBuffer(buffer, 2, 30);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->channelCount, 2);
  EXPECT_EQ(buffer->frameCount, 30);
  EXPECT_EQ(buffer->next->next, buffer);
  // Channel 1 was filled with 1 + 10 + frame, so frame 5 holds 16.
  EXPECT_EQ(Sample(buffer, 1, 5), 16.0f) << "kept channels keep their samples";
  // Fill had put 41 into this frame, so the zero shows that the resize itself cleared it.
  EXPECT_EQ(Sample(buffer, 1, 30), 0.0f) << "the new padding is zeroed";
  EXPECT_EQ(mAllocator->FloatPool().InUse(), 2);

  buffer = ResizeAudioBuffer(buffer, 5, 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->channelCount, 5);
  EXPECT_EQ(buffer->next->next->next->next->next, buffer);
  EXPECT_EQ(mAllocator->FloatPool().InUse(), 5);

  std::vector<void*> taken = DrainFloatPool(2);
  // Three more channels are needed and two are free. On failure the old buffer is released as
  // well, so the pointer passed in must not be used again.
  EXPECT_EQ(ResizeAudioBuffer(buffer, 8, 64), nullptr) << "the pool ran dry";
  EXPECT_EQ(mAllocator->FloatPool().InUse(), static_cast<int32_t>(taken.size()))
      << "the whole buffer went back";
  GiveBack(taken);
}

TEST_F(AudioBuffers, ConvertingADoubleBufferGivesItsChannelsBack) {
  TAudioBuffer64* const wide = MakeAudioBuffer64(2, 4);
  ASSERT_NE(wide, nullptr);
  (&wide->samples[0])[3] = 0.25;
  (&wide->next->samples[0])[0] = -1.5;
  // The conversion takes over the double buffer, so wide is not released here. 0.25 and -1.5 have
  // exact float values, which allows comparing with equality.
  TAudioBuffer* const narrow = ConvertAudioBuffer(wide, 4);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(Sample(narrow, 0, 3), 0.25f);
  EXPECT_EQ(Sample(narrow, 1, 0), -1.5f);
  EXPECT_EQ(mAllocator->DoublePool().InUse(), 0);
  ReleaseAudioBuffer(narrow);
}

TEST_F(AudioBuffers, ABatchMakesBuffersInOrderAndGivesBackWhatItDidNotMake) {
  // Every element holds garbage; three of them are free.
  std::vector<void*> taken = DrainFloatPool(0);
  // The fill needs the elements to be taken, as it would destroy the links of free ones. With
  // every byte set to 0x7F, padding that was not cleared cannot read as 0.
  for (void* element : taken)
    std::memset(element, 0x7F, static_cast<size_t>(mAllocator->FloatPool().ElementSize()));
  for (int32_t i = 0; i < 3; ++i) {
    mAllocator->FloatPool().Free(taken.back());
    taken.pop_back();
  }
  // Counts only what is in use beyond the drained elements. It reads taken anew at each call, so
  // it stays right as the vector changes.
  const auto inUse = [&] {
    return mAllocator->FloatPool().InUse() - static_cast<int32_t>(taken.size());
  };
  {
    // A batch takes its channels when it is made, and a pool that runs short gives it fewer
    // instead of none.
    TAudioBufferBatch batch(4, 61);
    EXPECT_EQ(inUse(), 3) << "three of the four channels asked for could be had";
    TAudioBuffer* const stereo = batch.Make(2, 3);
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(stereo->referenceCount, 3);
    EXPECT_EQ(stereo->channelCount, 2);
    EXPECT_EQ(stereo->frameCount, 61);
    EXPECT_EQ(stereo->next->next, stereo);
    for (int32_t i = 61; i < 64; ++i)
      EXPECT_TRUE(Sample(stereo, 0, i) == 0.0f && Sample(stereo, 1, i) == 0.0f) << i;
    // A Make that fails leaves the remaining channel in the batch, and the mono buffer below is
    // made from it.
    EXPECT_EQ(batch.Make(2, 1), nullptr) << "one channel left is not enough";
    TAudioBuffer* const mono = batch.Make(1, 1);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->next, mono);
    EXPECT_EQ(batch.Make(1, 1), nullptr);
    ReleaseAudioBuffer(mono);
    // The buffer was made with three references, so its channels go back only at the third
    // release.
    for (int32_t r = 0; r < 3; ++r)
      ReleaseAudioBuffer(stereo);
    EXPECT_EQ(inUse(), 0);
  }
  // Declared outside the block because a buffer made from a batch outlives it; the batch gives
  // back only the channels it still holds.
  TAudioBuffer* kept = nullptr;
  {
    TAudioBufferBatch batch(2, 16);
    EXPECT_EQ(inUse(), 2);
    kept = batch.Make(1, 1);
    EXPECT_NE(kept, nullptr);
  }
  EXPECT_EQ(inUse(), 1) << "the channel not made into a buffer went back";
  ReleaseAudioBuffer(kept);
  // More frames than the allocator's 64, and no channels at all: both give an empty batch that can
  // make nothing.
  for (const auto& c : {std::pair{1, 65}, std::pair{0, 16}}) {
    TAudioBufferBatch batch(c.first, c.second);
    EXPECT_EQ(inUse(), 0) << "nothing taken for " << c.first << " channels of " << c.second;
    EXPECT_EQ(batch.Make(1, 1), nullptr);
  }
  GiveBack(taken);
}

TEST_F(AudioBuffers, CapacityCheckCountsWhole2MiBUnits) {
  // 16 float elements of 304 bytes were asked for: one chunk of 6898; 4 doubles of 560: 3744.
  const int32_t floatUnit = 0x200000 / 304;
  const int32_t doubleUnit = 0x200000 / 560;
  EXPECT_EQ(mAllocator->FloatPool().ElementCount(), floatUnit);
  EXPECT_EQ(mAllocator->DoublePool().ElementCount(), doubleUnit);
  // In these cases spare is true when at least one pool has a whole unit more than its count
  // needs. Counts are rounded up to units: 1 float needs the whole unit of 6898, so nothing is
  // spare, and 6899 need two units where there is one.
  const struct {
    int32_t floats;
    int32_t doubles;
    bool spare;
  } cases[] = {
      {floatUnit, doubleUnit, false}, // the counts fill the units exactly
      {floatUnit + 1, doubleUnit + 1, false},
      {0, doubleUnit, true}, // no float unit needed of one
      {floatUnit, 0, true},
      {1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mAllocator->CheckBufferPoolCapacity(c.floats, c.doubles), c.spare)
        << c.floats << " " << c.doubles;
}

} // namespace
} // namespace kestrix
