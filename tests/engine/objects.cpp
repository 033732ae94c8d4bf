// The engine object pool, engine heap memory with its page map, and the engine objects' release
// rules by thread kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/handlers.h"
#include "engine/messages/heap/engineheap.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/livepointer.h"
#include "tests/engine/enginetest.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using Objects = test::PrivateEngineWithoutQueuesTest;

// Counts destructions; lives in the engine object pool.
struct TPoolObject : OObject {
  explicit TPoolObject(int* destroyed) : destroyed(destroyed) {}
  ~TPoolObject() override { ++*destroyed; }
  int* destroyed;
};

// Counts destructions; lives in engine heap memory.
struct THeapObject : OObject2 {
  explicit THeapObject(int* destroyed) : destroyed(destroyed) {}
  ~THeapObject() override { ++*destroyed; }
  int* destroyed;
};

struct TArrayElement : OAllocatable {
  int64_t value = 7;
};

TEST_F(Objects, PoolRequestsTake32ByteGranularBlocks) {
  TSharedMemoryPool& pool = *OObject::SPool();
  // Blocks this thread freed while the engine started are not handed out again first.
  pool.GiveBackCachedBlocks();
  const struct {
    size_t request;
    int64_t block;
  } cases[] = {{1, 64}, {32, 64}, {33, 96}, {100, 160}};
  std::vector<void*> payloads;
  for (const auto& c : cases) {
    void* const payload = pool.Allocate(c.request);
    EXPECT_EQ(TSharedMemoryPool::SBlockSize(payload), c.block) << c.request;
    EXPECT_EQ(TSharedMemoryPool::SState(payload).load(), 1);
    payloads.push_back(payload);
  }
  EXPECT_EQ(static_cast<char*>(payloads[1]), static_cast<char*>(payloads[0]) + 64);
  EXPECT_EQ(pool.RegionCount(), 1);
  EXPECT_EQ(pool.UsedBytes(), 64 + 64 + 96 + 160);
  EXPECT_EQ(pool.LargestPayload(), ((0x1000000 - 40) & ~31) - 32);
  for (void* payload : payloads)
    pool.Free(payload);
  EXPECT_EQ(pool.UsedBytes(), 0);
}

TEST_F(Objects, ThePoolReusesFreedBlocksAndJoinsFreeNeighbours) {
  TSharedMemoryPool& pool = *OObject::SPool();
  std::mt19937 random(103);
  std::vector<std::pair<char*, size_t>> live;
  for (int32_t step = 0; step < 20000; ++step) {
    if (!live.empty() && random() % 2 == 0) {
      const size_t index = random() % live.size();
      ASSERT_EQ(live[index].first[0], static_cast<char>(live[index].second));
      pool.Free(live[index].first);
      live[index] = live.back();
      live.pop_back();
      continue;
    }
    const size_t bytes = 1 + random() % 4000;
    char* const payload = static_cast<char*>(pool.Allocate(bytes));
    payload[0] = static_cast<char>(bytes);
    live.emplace_back(payload, bytes);
  }
  for (const auto& [payload, bytes] : live)
    pool.Free(payload);
  EXPECT_EQ(pool.RegionCount(), 1);
  // Everything joins again into one block that takes the largest payload.
  void* const whole = pool.Allocate(static_cast<size_t>(pool.LargestPayload()));
  EXPECT_EQ(pool.RegionCount(), 1);
  pool.Free(whole);
}

// Words of the engine object pool and of its regions as the other process sees them.
constexpr size_t KPoolTailWord = 8;
constexpr size_t KPoolCurrentWord = 16;
constexpr size_t KPoolKeepHotWord = 24;
constexpr int64_t KRegionEnd = (0x1000000 - 40) & ~31;
constexpr uint64_t KNoRegion = 0x7FFF00000000;

// Damage to the pool whose current region holds the block of `payload` (160 bytes) followed by
// the free rest; then a block of `request` bytes is allocated, or the keep-hot walk runs. The
// pool's ring and cursors are this process's own: the record's words and the regions' links are
// written for the other process and never read back, so their damage is not even seen; damaged
// size words are refused, and the region with them.
struct TPoolDamage {
  const char* what;
  void (*damage)(char* pool, char* region, char* payload);
  bool largest;
  bool keepHot;
  bool refused;
};

void SetWord(char* at, uint64_t value) {
  std::memcpy(at, &value, 8);
}

const TPoolDamage gPoolDamages[] = {
    {"a free size word that leaves the region",
     [](char*, char*, char* payload) { SetWord(payload + 160 - 32 + 16, 0x7FFFFFFFFFFFFFE0); },
     false, false, true},
    {"a free size word of no multiple of 32",
     [](char*, char*, char* payload) { SetWord(payload + 160 - 32 + 16, 40); }, false, false, true},
    {"a current region that is no region",
     [](char* pool, char*, char*) { SetWord(pool + KPoolCurrentWord, KNoRegion); }, false, false,
     false},
    {"a ring link that is no region",
     [](char*, char* region, char*) { SetWord(region + KRegionEnd + 32, KNoRegion); }, true, false,
     false},
    {"a tail that is no region",
     [](char* pool, char* region, char*) {
       // The region alone in the ring: the request needs a new one, linked in behind the tail.
       SetWord(region + KRegionEnd + 32, reinterpret_cast<uint64_t>(region));
       SetWord(pool + KPoolTailWord, KNoRegion);
     },
     true, false, false},
    {"a keep-hot region that is no region",
     [](char* pool, char*, char*) { SetWord(pool + KPoolKeepHotWord, KNoRegion); }, false, true,
     false},
};

TEST_F(Objects, DamagedPoolWordsAreRefusedOrNeverReadAndTheBlocksInUseKept) {
  TSharedMemoryPool& pool = *OObject::SPool();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const uint64_t droppedBefore = TLogOnce::SDroppedCount();
  for (const TPoolDamage& c : gPoolDamages) {
    // The blocks freed in the last round are searched again, not handed out from the cache.
    pool.GiveBackCachedBlocks();
    auto* const payload = static_cast<char*>(pool.Allocate(100));
    std::memset(payload, 0x5A, 100);
    char* region = nullptr;
    std::memcpy(&region, reinterpret_cast<char*>(&pool) + KPoolCurrentWord, 8);
    ASSERT_TRUE(payload > region && payload < region + KRegionEnd) << c.what;
    c.damage(reinterpret_cast<char*>(&pool), region, payload);
    if (c.keepHot) {
      pool.KeepHot();
    } else {
      const size_t request = c.largest ? static_cast<size_t>(pool.LargestPayload()) : size_t{100};
      auto* const block = static_cast<char*>(pool.Allocate(request));
      // A refused region serves no more; an unread word changes nothing.
      const bool elsewhere = block < region || block >= region + KRegionEnd;
      EXPECT_TRUE(elsewhere || !c.refused) << c.what;
      EXPECT_TRUE(elsewhere || block == payload + 160) << c.what;
      std::memset(block, 0x11, request);
      pool.Free(block);
    }
    EXPECT_TRUE(std::all_of(payload, payload + 100, [](char x) { return x == 0x5A; })) << c.what;
    pool.Free(payload);
  }
  // A line on the first refusal; the other is counted.
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("Engine object pool: the region"), std::string::npos) << lines[0];
  EXPECT_EQ(TLogOnce::SDroppedCount() - droppedBefore, 1u);
  // The pool goes on serving.
  void* const after = pool.Allocate(100);
  pool.Free(after);
}

// What the other process can write into the engine object pool never takes a block this process
// holds: blocks it holds whose state words read free are not handed out again (a whole region's
// request would have joined them), and a record whose region slots are all taken costs nothing.
// Each is logged once.
TEST_F(Objects, BlocksThisProcessHoldsStayItsOwnWhateverTheOtherProcessWrites) {
  TSharedMemoryPool& pool = *OObject::SPool();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  std::vector<char*> held;
  for (int32_t i = 0; i < 8; ++i) {
    held.push_back(static_cast<char*>(pool.Allocate(100)));
    std::memset(held.back(), 0x5A, 100);
    TSharedMemoryPool::SState(held.back()).store(TSharedMemoryPool::KFreeState);
  }
  char* const slots = reinterpret_cast<char*>(&pool) + 40;
  for (uint64_t i = 0; i < TSharedMemoryPool::KRegionSlots; ++i)
    SetWord(slots + 8 * i, KNoRegion + i * 0x1000000);
  const auto largest = static_cast<size_t>(pool.LargestPayload());
  auto* const whole = static_cast<char*>(pool.Allocate(largest));
  std::memset(whole, 0x11, largest);
  auto* const small = static_cast<char*>(pool.Allocate(100));
  std::memset(small, 0x22, 100);
  for (char* const payload : held)
    EXPECT_TRUE(std::all_of(payload, payload + 100, [](char x) { return x == 0x5A; }));
  EXPECT_EQ(pool.RegionCount(), 2);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("the other process wrote its state word"), std::string::npos);
  EXPECT_NE(lines[1].find("every region slot of the area is taken"), std::string::npos);
  for (char* const payload : held)
    pool.Free(payload);
  pool.Free(whole);
  pool.Free(small);
  EXPECT_EQ(pool.UsedBytes(), 0);
}

// A freed block waits for the next request of its size on the thread that freed it: it reads
// free, counts as unused, is handed out once however often it was freed, and no other thread
// takes it meanwhile.
TEST_F(Objects, AFreedBlockWaitsForItsThreadsNextRequestAndIsHandedOutOnce) {
  TSharedMemoryPool& pool = *OObject::SPool();
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const int64_t usedBefore = pool.UsedBytes();
  void* const first = pool.Allocate(100);
  pool.Free(first);
  EXPECT_EQ(TSharedMemoryPool::SState(first).load(), TSharedMemoryPool::KFreeState);
  EXPECT_EQ(pool.UsedBytes(), usedBefore);
  pool.Free(first);
  void* onThread = nullptr;
  std::thread([&] { onThread = pool.Allocate(100); }).join();
  EXPECT_NE(onThread, first);
  void* const again = pool.Allocate(100);
  void* const other = pool.Allocate(100);
  EXPECT_EQ(again, first);
  EXPECT_NE(other, first);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("this process does not hold it"), std::string::npos) << lines[0];
  for (void* const payload : {onThread, again, other})
    pool.Free(payload);
  EXPECT_EQ(pool.UsedBytes(), usedBefore);
}

// A block shrunk to a size a thread keeps waits, once freed, for the next request of its new
// size, as a block taken at that size does, whether it was of a kept size before or not.
TEST_F(Objects, AShrunkBlockWaitsForTheNextRequestOfItsNewSize) {
  TSharedMemoryPool& pool = *OObject::SPool();
  const int64_t usedBefore = pool.UsedBytes();
  const struct {
    size_t payload;
    int64_t shrunk;
  } cases[] = {{16000, 128}, {16000, 8192}, {4000, 64}, {4000, 1024}};
  for (const auto& c : cases) {
    void* const block = pool.Allocate(c.payload);
    pool.ShrinkBlock(block, c.shrunk);
    pool.Free(block);
    void* const again = pool.Allocate(static_cast<size_t>(c.shrunk) - 32);
    EXPECT_EQ(again, block) << c.payload << " shrunk to " << c.shrunk;
    pool.Free(again);
  }
  EXPECT_EQ(pool.UsedBytes(), usedBefore);
}

TEST_F(Objects, ARequestAboveTheLargestPayloadStopsTheProcess) {
  TSharedMemoryPool& pool = *OObject::SPool();
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(test::PrintOutOfMemoryMessage);
        pool.Allocate(static_cast<size_t>(pool.LargestPayload()) + 1);
      },
      testing::ExitedWithCode(1), "Shared memory pool size exceeded");
}

TEST_F(Objects, ObjectsAndBuffersAreReleasedByThreadKind) {
  int destroyed = 0;
  auto* const onGui = new TPoolObject(&destroyed);
  EXPECT_EQ(onGui->ReferenceCount(), 1);
  onGui->AddRef();
  OObject::SReleaseByKind(onGui, KGui, true);
  EXPECT_EQ(destroyed, 0);
  OObject::SReleaseByKind(onGui, KGui, true);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(TSharedMemoryPool::SState(onGui).load(), TSharedMemoryPool::KFreeState);

  auto* const onAudio = new TPoolObject(&destroyed);
  test::RunOnThreadOfKind(KAudio, [&] { OObject::SReleaseByKind(onAudio, KAudio, true); });
  EXPECT_EQ(destroyed, 1);
  ODeleteQueue::SObjectQueue().Flush();
  EXPECT_EQ(destroyed, 2);

  void* const buffer = OBuffer::SAllocate(100);
  EXPECT_EQ(std::memcmp(static_cast<char*>(buffer) + 100, "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(OBuffer::SReferenceCount(buffer), 1);
  void* const block = static_cast<char*>(buffer) - 8;
  test::RunOnThreadOfKind(KFile, [&] { OBuffer::SRelease(buffer); });
  EXPECT_NE(TSharedMemoryPool::SState(block).load(), TSharedMemoryPool::KFreeState);
  ODeleteQueue::SBufferQueue().Flush();
  EXPECT_EQ(TSharedMemoryPool::SState(block).load(), TSharedMemoryPool::KFreeState);

  void* const onGuiBuffer = OBuffer::SAllocate(10);
  test::RunOnThreadOfKind(KGui, [&] { OBuffer::SRelease(onGuiBuffer); });
  EXPECT_EQ(TSharedMemoryPool::SState(static_cast<char*>(onGuiBuffer) - 8).load(),
            TSharedMemoryPool::KFreeState);
}

// A flush message flushes a delete queue only when it names one of the process's queues; any
// other address, a queue this process never made among them, is refused.
TEST_F(Objects, AFlushMessageFlushesOnlyADeleteQueueOfThisProcess) {
  ODeleteQueue& queue = ODeleteQueue::SObjectQueue();
  ODeleteQueue stranger(ODeleteQueue::EKind::KObject, KGui);
  const uint64_t refusedBefore = RefusedLivePointers();
  const struct {
    const char* name;
    const void* named;
    bool flushed;
  } cases[] = {
      {"a queue this process never made", &stranger, false},
      {"an address inside the queue", reinterpret_cast<const char*>(&queue) + 8, false},
      {"none", nullptr, false},
      {"the process's queue", &queue, true},
  };
  for (const auto& c : cases) {
    int destroyed = 0;
    auto* const object = new TPoolObject(&destroyed);
    test::RunOnThreadOfKind(KAudio, [&] { OObject::SReleaseByKind(object, KAudio, true); });
    using TFlush = ODeleteQueueFlush<ODeleteQueue::EKind::KObject>;
    test::DeliverMessage(TFlush{.queue = decltype(TFlush::queue)::SAt(c.named)});
    EXPECT_EQ(destroyed == 1, c.flushed) << c.name;
    queue.Flush();
  }
  EXPECT_EQ(RefusedLivePointers() - refusedBefore, 2u);
}

int gFlushesAsked = 0;

bool CountFlushRequest(ODeleteQueue&) {
  ++gFlushesAsked;
  return true;
}

// The queue asks for a flush through whatever sender the layer above installed: never while none
// is (its entries wait), then once until it is flushed.
TEST_F(Objects, ADeleteQueueAsksForItsFlushThroughTheInstalledSenderOnceUntilFlushed) {
  ODeleteQueue queue(ODeleteQueue::EKind::KBuffer, KGui);
  void* buffers[3];
  for (void*& buffer : buffers)
    buffer = OBuffer::SAllocate(10);
  // A buffer's entry is the word in front of its object, which lies in front of its data.
  const auto entryOf = [](void* data) { return static_cast<char*>(data) - 16; };
  ODeleteQueue::SSetFlushSender(nullptr);
  queue.Add(entryOf(buffers[0]));
  EXPECT_FALSE(queue.FlushPending());
  ODeleteQueue::SSetFlushSender(&CountFlushRequest);
  queue.Add(entryOf(buffers[1]));
  queue.Add(entryOf(buffers[2]));
  EXPECT_TRUE(queue.FlushPending());
  EXPECT_EQ(gFlushesAsked, 1);
  queue.Flush();
  ODeleteQueue::SSetFlushSender(&OSendDeleteQueueFlush);
  EXPECT_FALSE(queue.FlushPending());
  for (void* buffer : buffers)
    EXPECT_EQ(TSharedMemoryPool::SState(static_cast<char*>(buffer) - 8).load(),
              TSharedMemoryPool::KFreeState);
}

TEST_F(Objects, ABufferGivesBackTheTailItDoesNotNeed) {
  void* const buffer = OBuffer::SAllocate(1000);
  void* const block = static_cast<char*>(buffer) - 8;
  EXPECT_EQ(TSharedMemoryPool::SBlockSize(block), 1056);
  OBuffer::SShrink(buffer, 990);
  EXPECT_EQ(TSharedMemoryPool::SBlockSize(block), 1056);
  OBuffer::SShrink(buffer, 100);
  EXPECT_EQ(TSharedMemoryPool::SBlockSize(block), 160);
  EXPECT_EQ(TSharedMemoryPool::SState(static_cast<char*>(block) + 160).load(),
            TSharedMemoryPool::KFreeState);
  EXPECT_EQ(OBuffer::SMaximumSize(), OObject::SPool()->LargestPayload() - 16);
  OBuffer::SRelease(buffer);
}

TEST_F(Objects, HeapObjectsAndArraysAreReleasedByThreadKind) {
  int destroyed = 0;
  auto* const onGui = new THeapObject(&destroyed);
  onGui->Release();
  EXPECT_EQ(destroyed, 1);
  for (const int32_t audioKind : {KAudio, KAudioCalc | KAudio | 3}) {
    auto* const object = new THeapObject(&destroyed);
    object->AddRef();
    test::RunOnThreadOfKind(audioKind, [&] {
      object->Release();
      object->Release();
    });
    EXPECT_EQ(destroyed, 1);
    ODeleteQueue::SObject2Queue().Flush();
    EXPECT_EQ(destroyed, 2);
    destroyed = 1;
  }

  auto* const array = new TArrayElement[5];
  EXPECT_EQ(reinterpret_cast<const size_t*>(array)[-1], 5 * sizeof(TArrayElement) + 8);
  // The queued array is read through its address, which the compiler does not take for a use
  // of the deleted pointer.
  const auto queued = reinterpret_cast<uintptr_t>(array);
  delete[] array;
  EXPECT_EQ(reinterpret_cast<const TArrayElement*>(queued)[1].value, 7)
      << "queued, not freed, off the KAudioIdle thread";
  ODeleteQueue::SAllocatableQueue().Flush();
  test::RunOnThreadOfKind(KAudioIdle, [] {
    auto* const freedAtOnce = new TArrayElement[1];
    delete[] freedAtOnce;
  });
}

TEST_F(Objects, AHandleObjectLivesInItsCell) {
  OHandle* const cell = OHandleObject::SNewCell();
  auto* const object = new OHandleObject(cell);
  EXPECT_EQ(OHandleObject::SRead(cell), object);
  cell->object = nullptr;
  object->Rebind();
  EXPECT_EQ(OHandleObject::SRead(cell), object);
  EXPECT_EQ(object->ReferenceCount(), 2);
  object->Release();
  object->Release();
}

TEST(LiveObjects, AnAddressIsFoundOnlyUnderItsKindWhileItIsRegistered) {
  using EKind = OLiveObjects::EKind;
  // As many as the queue pool's cell ring holds and more, all found.
  std::vector<uint64_t> objects(20000);
  for (uint64_t& object : objects)
    ASSERT_TRUE(OLiveObjects::SAdd(EKind::KHandleCell, &object));
  for (uint64_t& object : objects) {
    ASSERT_TRUE(OLiveObjects::SContains(EKind::KHandleCell, &object));
    ASSERT_FALSE(OLiveObjects::SContains(EKind::KScheduler, &object));
  }
  EXPECT_FALSE(OLiveObjects::SContains(EKind::KHandleCell, nullptr));
  EXPECT_FALSE(OLiveObjects::SAdd(EKind::KCalcPlan, reinterpret_cast<char*>(&objects[0]) + 4))
      << "an unaligned address has no room for its kind";
  for (size_t i = 0; i < objects.size(); i += 2)
    OLiveObjects::SRemove(EKind::KHandleCell, &objects[i]);
  for (size_t i = 0; i < objects.size(); ++i)
    ASSERT_EQ(OLiveObjects::SContains(EKind::KHandleCell, &objects[i]), i % 2 == 1) << i;
  for (size_t i = 1; i < objects.size(); i += 2)
    OLiveObjects::SRemove(EKind::KHandleCell, &objects[i]);

  // Threads add and remove their own objects while reading the others' lock-free.
  std::vector<uint64_t> shared(4 * 64);
  std::atomic<int32_t> missing{0};
  std::vector<std::thread> threads;
  for (int32_t thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      uint64_t* const own = &shared[static_cast<size_t>(thread) * 64];
      for (int32_t round = 0; round < 200; ++round) {
        for (int32_t i = 0; i < 64; ++i)
          missing += OLiveObjects::SAdd(EKind::KScheduler, own + i) ? 0 : 1;
        for (int32_t i = 0; i < 64; ++i)
          missing += OLiveObjects::SContains(EKind::KScheduler, own + i) ? 0 : 1;
        static_cast<void>(
            OLiveObjects::SContains(EKind::KScheduler, &shared[(thread + 1) % 4 * 64]));
        for (int32_t i = 0; i < 64; ++i)
          OLiveObjects::SRemove(EKind::KScheduler, own + i);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(missing, 0);
  for (uint64_t& object : shared)
    EXPECT_FALSE(OLiveObjects::SContains(EKind::KScheduler, &object));
}

TEST(LiveObjects, EveryKindIsItsOwnAtNeighbouringAddresses) {
  using EKind = OLiveObjects::EKind;
  constexpr uint32_t KKinds = static_cast<uint32_t>(EKind::KDeleteQueue);
  alignas(16) uint64_t words[4] = {};
  for (uint32_t kind = 1; kind <= KKinds; ++kind) {
    for (uint64_t& word : words) {
      ASSERT_TRUE(OLiveObjects::SAdd(static_cast<EKind>(kind), &word));
      for (uint32_t other = 1; other <= KKinds; ++other) {
        for (uint64_t& probe : words)
          ASSERT_EQ(OLiveObjects::SContains(static_cast<EKind>(other), &probe),
                    other == kind && &probe == &word)
              << kind << " " << other;
      }
      OLiveObjects::SRemove(static_cast<EKind>(kind), &word);
    }
  }
  EXPECT_FALSE(OLiveObjects::SAdd(EKind::KScheduler, reinterpret_cast<void*>(uintptr_t{1} << 56)))
      << "an address above the kind's byte";
}

TEST_F(Objects, PagesAreCountedWhileKeptHotAndAnUncountedFreeStopsTheProcess) {
  SetEngineKeepMemoryHot(true);
  const int64_t before = EnginePageMapSize();
  void* const small = EngineNew(40);
  void* const large = EngineNew(3 * 4096);
  void* const aligned = EngineNewAligned(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0u);
  EXPECT_GE(EnginePageCount(small), 1);
  EXPECT_GE(EnginePageMapSize(), before + 3);
  EngineKeepHotWalk();
  EngineDelete(small, 40);
  EngineDelete(large, 3 * 4096);
  EngineDeleteAligned(aligned);
  EXPECT_EQ(EnginePageMapSize(), before);
  void* const block = EnginePoolBlockNew(200);
  EXPECT_EQ(EngineLocalPool().UsedBytes(), 256);
  EnginePoolBlockDelete(block);
  EXPECT_EQ(EngineLocalPool().UsedBytes(), 0);
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(test::PrintOutOfMemoryMessage);
        EngineDelete(EngineNewPlain(100), 100);
      },
      testing::ExitedWithCode(1), "Memory corrupt: Invalid deallocation \\[OAllocatable\\]");
  SetEngineKeepMemoryHot(false);
}

TEST_F(Objects, EightThreadsAllocateAndFreeAtOnce) {
  SetEngineKeepMemoryHot(true);
  const int64_t before = EnginePageMapSize();
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::mt19937 random(static_cast<uint32_t>(t));
      std::vector<std::pair<void*, size_t>> blocks;
      for (int32_t i = 0; i < 5000; ++i) {
        const size_t bytes = 1 + random() % 2000;
        blocks.emplace_back(EngineNew(bytes), bytes);
        std::memset(blocks.back().first, t, bytes);
        if (random() % 3 == 0) {
          const size_t index = random() % blocks.size();
          EngineDelete(blocks[index].first, blocks[index].second);
          blocks[index] = blocks.back();
          blocks.pop_back();
        }
      }
      for (const auto& [block, bytes] : blocks)
        EngineDelete(block, bytes);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(EnginePageMapSize(), before);
  SetEngineKeepMemoryHot(false);
}

} // namespace
} // namespace kestrix
