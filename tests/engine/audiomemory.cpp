// The audio blocks: layout at start, the lock-free free list with pools added while other threads
// take and free blocks, the threads' caches (given back when needed, when a thread ends and at
// stop, also to the other process of a shared area), growth decisions and the option that sizes
// the audio memory. The two-process test starts this program again as the attached process
// (KESTRIX_AUDIO_BLOCKS_CHILD set), which lays the record out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/debugkeys.h"
#include "core/options.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "engine/messages/audio/audiomemory.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "tests/engine/enginetest.h"
#include "tests/support/allocationcount.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

constexpr int32_t KBlocksPerPool = OAudioMemoryAllocator::KBlocksPerPool;
constexpr int32_t KStride =
    OAudioMemoryAllocator::KBlockSize + OAudioMemoryAllocator::KBlockHeaderSize;
constexpr auto KWait = std::chrono::seconds(20);
// Object-table entries the two processes tell each other through.
constexpr int32_t KChildLaidOut = 20;
constexpr int32_t KParentStopped = 21;
constexpr int32_t KChildTookAll = 22;
constexpr int32_t KHandedBlock = 23;
constexpr int32_t KParentDone = 24;
constexpr int32_t KParentFreed = 25;

// Up to n blocks (fewer when the free list runs dry).
std::vector<void*> Take(size_t n) {
  std::vector<void*> blocks;
  while (blocks.size() < n) {
    void* const block = OAudioMemoryAllocator::SAllocateBlock();
    if (!block)
      break;
    blocks.push_back(block);
  }
  return blocks;
}

std::vector<void*> TakeAll() {
  return Take(OAudioMemoryRecord::KMaximumBlocks);
}

void FreeAll(const std::vector<void*>& blocks) {
  for (void* block : blocks)
    OAudioMemoryAllocator::SFreeBlock(block);
}

void* Flag() {
  return reinterpret_cast<void*>(uintptr_t{1});
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

// The attached process: lays the record out with one pool and, once the creator has stopped,
// must find every block free. Ends the process with 0 when it does.
const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_AUDIO_BLOCKS_CHILD"))
    return false;
  TOptionRegistry::SSetOption(TOption("AudioMemorySize", "1"));
  test::AttachOrFinish();
  OEngineArea::SSetObject(KChildLaidOut, Flag());
  bool ok = test::PollUntil([] { return OEngineArea::SGetObject(KParentStopped) != nullptr; });
  const std::vector<void*> blocks = TakeAll();
  std::printf("took %zu blocks\n", blocks.size());
  ok = ok && blocks.size() == size_t{KBlocksPerPool};
  FreeAll(blocks);
  OEngineArea::SSetObject(KChildTookAll, Flag());
  OEngineMemory::SStop();
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}();

// The attached process of the hand-over test: takes a block, hands it to the creator and, once
// the creator has freed it, must take every block of its one pool.
void HandOverABlock() {
  void* const block = OAudioMemoryAllocator::SAllocateBlock();
  if (!block)
    test::FinishChild(false, "no block");
  OEngineArea::SSetObject(KHandedBlock, block);
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KHandedBlock) == nullptr; }))
    test::FinishChild(false, "not freed");
  const std::vector<void*> blocks = TakeAll();
  std::printf("took %zu blocks\n", blocks.size());
  if (blocks.size() != size_t{KBlocksPerPool})
    test::FinishChild(false, "the handed block is missing");
  FreeAll(blocks);
}

// The attached process that leaves while the creator goes on: serves the area until the creator
// is done, then stops.
void ServeUntilTheCreatorIsDone() {
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentDone) != nullptr; }))
    test::FinishChild(false, "the creator never finished");
}

// The process that attaches after another one left the creator a record of one pool with one
// block held: takes the other 126, and once the creator has freed its block, that one too.
void TakeWhatTheCreatorLeaves() {
  std::vector<void*> blocks = TakeAll();
  std::printf("took %zu blocks\n", blocks.size());
  if (blocks.size() != size_t{KBlocksPerPool - 1})
    test::FinishChild(false, "not the blocks of the record kept");
  OEngineArea::SSetObject(KChildTookAll, Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentFreed) != nullptr; }))
    test::FinishChild(false, "not freed");
  for (void* block : TakeAll())
    blocks.push_back(block);
  if (blocks.size() != size_t{KBlocksPerPool} ||
      std::set<void*>(blocks.begin(), blocks.end()).size() != blocks.size())
    test::FinishChild(false, "the freed block is missing or came twice");
  FreeAll(blocks);
}

// The attached process that makes segment 0 (the header and the audio-memory record) smaller
// (to KESTRIX_AUDIO_TRUNCATE_TO bytes) once the creator holds and caches blocks, and ends without
// leaving the area it damaged.
void TruncateSegmentZero() {
  ServeUntilTheCreatorIsDone();
  const int fd = shm_open(test::AreaSegmentPosixName(0).c_str(), O_RDWR, 0);
  if (fd < 0 || ftruncate(fd, std::atoll(std::getenv("KESTRIX_AUDIO_TRUNCATE_TO"))) != 0)
    test::FinishChild(false, "truncate");
  close(fd);
  test::FinishChild(true, "truncated");
}

// The attached processes of the tests below: with no record laid out, each lays it out with one
// pool.
const bool gPeerChildRan = [] {
  const struct {
    const char* variable;
    void (*run)();
  } roles[] = {{"KESTRIX_AUDIO_HAND_OVER_CHILD", &HandOverABlock},
               {"KESTRIX_AUDIO_LEAVING_CHILD", &ServeUntilTheCreatorIsDone},
               {"KESTRIX_AUDIO_ATTACHING_AGAIN_CHILD", &TakeWhatTheCreatorLeaves},
               {"KESTRIX_AUDIO_TRUNCATING_CHILD", &TruncateSegmentZero}};
  void (*run)() = nullptr;
  for (const auto& role : roles)
    run = std::getenv(role.variable) ? role.run : run;
  if (!run)
    return false;
  TOptionRegistry::SSetOption(TOption("AudioMemorySize", "1"));
  test::AttachOrFinish();
  OEngineArea::SSetObject(KChildLaidOut, Flag());
  run();
  OEngineMemory::SStop();
  test::FinishChild(true, "stopped");
}();

// Starts the attached process that lays the record out and leaves once this side is done, and
// waits for its layout.
testing::AssertionResult StartLeavingChild(test::ChildProcess& child) {
  if (testing::AssertionResult started =
          test::StartAttachedChild(child, "KESTRIX_AUDIO_LEAVING_CHILD");
      !started)
    return started;
  if (!test::PollUntil(
          [] { return test::UseQueuePool() && OEngineArea::SGetObject(KChildLaidOut) != nullptr; }))
    return testing::AssertionFailure() << child.ReadAll();
  return testing::AssertionSuccess();
}

// The engine memory in private mode with "AudioMemorySize" set for the test.
class AudioMemory : public testing::Test {
protected:
  void Start(const char* audioMemorySize) {
    TOptionRegistry::SSaveOptions();
    mSaved = true;
    if (audioMemorySize)
      TOptionRegistry::SSetOption(TOption("AudioMemorySize", audioMemorySize));
    test::PrepareArea();
    ASSERT_TRUE(OEngineMemory::SStart(false, false));
    mStarted = true;
  }
  void TearDown() override {
    if (mStarted)
      OEngineMemory::SStop();
    if (mSaved)
      TOptionRegistry::SRestoreOptions();
    EXPECT_TRUE(test::AreaObjects().empty());
  }

  bool mSaved = false;
  bool mStarted = false;
};

TEST_F(AudioMemory, StartLaysOutSevenPoolsOf127BlocksAtTheirStride) {
  Start(nullptr);
  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  EXPECT_EQ(static_cast<void*>(OAudioMemoryAllocator::SRecord()),
            OEngineMemory::SAudioMemoryRecord());
  EXPECT_EQ(record.poolCount, 7);
  EXPECT_EQ(record.blocksPerPool, 127);
  EXPECT_EQ(record.blockSize, 0x8000);
  EXPECT_EQ(record.poolBytes, 127 * KStride);

  const std::vector<void*> blocks = TakeAll();
  ASSERT_EQ(blocks.size(), 7u * KBlocksPerPool);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (int32_t pool = 0; pool < 7; ++pool) {
    char* const memory = static_cast<char*>(record.pools[pool]);
    for (int32_t i = 0; i < KBlocksPerPool; ++i) {
      char* const block = memory + int64_t{i} * KStride;
      EXPECT_EQ(reinterpret_cast<int32_t*>(block)[1], pool * KBlocksPerPool + i);
      EXPECT_EQ(record.blocks[pool * KBlocksPerPool + i], block);
    }
  }
  const TAudioMemoryStatistics full = OAudioMemoryAllocator::SStatistics();
  EXPECT_EQ(full.usedBlocks, 889);
  EXPECT_EQ(full.totalBytes, 889 * int64_t{0x8000});
  EXPECT_EQ(full.freeBytes, 0);

  // The most used blocks (889 of 889) ask for 1.5 times the pools.
  EXPECT_EQ(OAudioMemoryAllocator::SPoolsToAdd(), 4);
  FreeAll(blocks);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 0);
  EXPECT_EQ(TakeAll().size(), 889u) << "every freed block comes back";
}

TEST_F(AudioMemory, TheOptionGivesOneToFortyEightPools) {
  const struct {
    int32_t value;
    int32_t pools;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {7, 7}, {48, 48}, {49, 48}, {100, 48}};
  for (const auto& c : cases)
    EXPECT_EQ(OAudioMemoryAllocator::SPoolCountForOption(c.value), c.pools) << c.value;

  Start("100");
  EXPECT_EQ(OAudioMemoryAllocator::SRecord()->poolCount, 48);
  OEngineMemory::SStop();
  TOptionRegistry::SSetOption(TOption("AudioMemorySize", "0"));
  ASSERT_TRUE(OEngineMemory::SStart(false, false));
  EXPECT_EQ(OAudioMemoryAllocator::SRecord()->poolCount, 1);
  EXPECT_EQ(TakeAll().size(), 127u);
}

TEST(AudioMemoryGrowth, PoolsAreAddedPastSevenTenthsOfTheBlocksUsed) {
  const struct {
    int32_t pools;
    int32_t mostUsed;
    int32_t toAdd;
  } cases[] = {
      {7, 623, 4},   // 623 / 889 > 0.7: 7 * 1.5 = 10.5, rounded up to 11
      {7, 622, 0},   // 622 / 889 is just below 0.7
      {1, 127, 1},   // 1.5 rounds up to 2
      {2, 254, 1},   // 3
      {40, 5000, 8}, // 60 capped at 48 pools
      {48, 6096, 0}, // no slot left
      {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OAudioMemoryAllocator::SPoolsToAdd(c.pools, KBlocksPerPool, c.mostUsed), c.toAdd)
        << c.pools << " pools, " << c.mostUsed << " used";
  // Small blocks per pool: the 0xFFFE block numbers cap the pools first.
  EXPECT_EQ(OAudioMemoryAllocator::SPoolsToAdd(30, 2000, 60000), 2);
}

TEST_F(AudioMemory, ThreadsTakeAndFreeWhileTheAudioThreadAddsPools) {
  Start("1");
  constexpr int32_t KAddedPools = 12;
  constexpr int32_t KThreads = 4;
  std::vector<std::atomic<int32_t>> holders(OAudioMemoryRecord::KMaximumBlocks);
  std::atomic<bool> adding{true};
  std::atomic<int32_t> twice{0};
  auto blockIndex = [](void* data) {
    return reinterpret_cast<int32_t*>(static_cast<char*>(data) - 8)[1];
  };

  std::vector<std::thread> threads;
  for (int32_t t = 0; t < KThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> held;
      for (int32_t round = 0; adding.load() || round < 200; ++round) {
        for (int32_t k = 0; k < 40; ++k) {
          void* const block = OAudioMemoryAllocator::SAllocateBlock();
          if (!block)
            break;
          if (holders[blockIndex(block)].exchange(t + 1) != 0)
            twice.fetch_add(1);
          static_cast<int32_t*>(block)[0] = t;
          held.push_back(block);
        }
        for (void* block : held) {
          if (static_cast<int32_t*>(block)[0] != t)
            twice.fetch_add(1);
          holders[blockIndex(block)].store(0);
          OAudioMemoryAllocator::SFreeBlock(block);
        }
        held.clear();
      }
    });
  }
  std::vector<void*> pools;
  for (int32_t i = 0; i < KAddedPools; ++i)
    pools.push_back(OAudioMemoryAllocator::SReservePool());
  test::RunOnThreadOfKind(KAudio, [&] {
    for (void* pool : pools) {
      OAudioMemoryAllocator::SAddPool(pool);
      std::this_thread::yield();
    }
  });
  adding.store(false);
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(twice.load(), 0) << "a block was handed out twice";
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 0);
  const std::vector<void*> all = TakeAll();
  EXPECT_EQ(all.size(), size_t{(1 + KAddedPools) * KBlocksPerPool}) << "a free was lost";
  EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size());
}

TEST_F(AudioMemory,
       CachedBlocksCountUsedInTheRecordAndComeBackWhenTheListRunsDryOrTheirThreadEnds) {
  Start("1");
  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  std::promise<void> cached;
  std::promise<void> go;
  std::thread holder([&] {
    FreeAll(Take(20));
    cached.set_value();
    go.get_future().wait_for(KWait);
    FreeAll(Take(20));
  });
  ASSERT_EQ(cached.get_future().wait_for(KWait), std::future_status::ready);
  const TAudioMemoryStatistics held = OAudioMemoryAllocator::SStatistics();
  EXPECT_GT(held.cachedBlocks, 0);
  EXPECT_LE(held.cachedBlocks, 16);
  EXPECT_EQ(held.usedBlocks, 0);
  EXPECT_EQ(held.freeBytes, held.totalBytes);
  EXPECT_EQ(record.usedBlocks, held.cachedBlocks) << "the other process cannot take them";

  // The free list runs dry: the waiting thread's cache is given back to this thread's takes.
  const std::vector<void*> all = TakeAll();
  EXPECT_EQ(all.size(), size_t{KBlocksPerPool});
  FreeAll(all);
  const int32_t mine = OAudioMemoryAllocator::SStatistics().cachedBlocks;
  go.set_value();
  holder.join();
  // The holder cached blocks again and gave them back when it ended.
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().cachedBlocks, mine);
  EXPECT_EQ(record.usedBlocks, mine);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 0);
}

TEST_F(AudioMemory, MoreThreadsThanCacheSlotsShareTheFreeListAndEndedThreadsFreeTheirSlots) {
  Start("5");
  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  constexpr int32_t KThreads = 70;
  auto wave = [&] {
    std::atomic<int32_t> arrived{0};
    std::promise<void> leave;
    std::shared_future<void> left = leave.get_future().share();
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < KThreads; ++t) {
      threads.emplace_back([&] {
        FreeAll(Take(1));
        arrived.fetch_add(1);
        left.wait_for(KWait);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + KWait;
    while (arrived.load() < KThreads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    const int32_t cached = OAudioMemoryAllocator::SStatistics().cachedBlocks;
    leave.set_value();
    for (std::thread& thread : threads)
      thread.join();
    return cached;
  };
  const int32_t first = wave();
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 64 * 8) << "at most 64 threads keep caches";
  EXPECT_EQ(record.usedBlocks, 0);
  EXPECT_EQ(wave(), first) << "the ended threads' slots are claimed again";
  EXPECT_EQ(record.usedBlocks, 0);
  EXPECT_EQ(TakeAll().size(), size_t{5 * KBlocksPerPool});
}

TEST_F(AudioMemory, BlocksCachedBeforeAStopAreNeverHandedOutAfterTheNextStart) {
  Start("2");
  // A thread that lives on through the stop and the next start, its cache filled before them.
  std::promise<void> cached;
  std::promise<void> restarted;
  std::vector<void*> taken;
  std::thread holder([&] {
    FreeAll(Take(20));
    cached.set_value();
    restarted.get_future().wait_for(KWait);
    taken = Take(3);
    FreeAll(taken);
  });
  const bool holderCached = cached.get_future().wait_for(KWait) == std::future_status::ready;
  FreeAll(Take(20));
  const int32_t cachedBeforeStop = OAudioMemoryAllocator::SStatistics().cachedBlocks;
  OEngineMemory::SStop();
  TOptionRegistry::SSetOption(TOption("AudioMemorySize", "1"));
  const bool started = OEngineMemory::SStart(false, false);
  const int32_t cachedAfterStart = OAudioMemoryAllocator::SStatistics().cachedBlocks;
  restarted.set_value();
  holder.join();
  ASSERT_TRUE(holderCached && started);
  EXPECT_GT(cachedBeforeStop, 16) << "both threads keep blocks";
  EXPECT_EQ(cachedAfterStart, 0);
  EXPECT_EQ(taken.size(), 3u);

  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  const std::vector<void*> all = TakeAll();
  EXPECT_EQ(all.size(), size_t{KBlocksPerPool});
  EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size());
  const char* const pool = static_cast<const char*>(record.pools[0]);
  const auto inPool = [&](void* block) {
    return static_cast<char*>(block) > pool && static_cast<char*>(block) < pool + record.poolBytes;
  };
  for (void* block : taken)
    EXPECT_TRUE(inPool(block)) << "taken by the thread that lived on";
  for (void* block : all)
    EXPECT_TRUE(inPool(block));
  FreeAll(all);
}

TEST(AudioMemoryProcesses, TheCreatorGivesItsCachedBlocksBackToTheRecordWhenItStops) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  ASSERT_TRUE(test::CreateAreaForChildren());
  test::ChildProcess child;
  ASSERT_TRUE(test::StartChildWithRole(child, "KESTRIX_AUDIO_BLOCKS_CHILD"));
  // The attached process's start and stop wait for this side to take and let go of its queue pool.
  ASSERT_TRUE(test::PollUntil([&] {
    test::UseQueuePool();
    return OEngineArea::SGetObject(KChildLaidOut) != nullptr;
  }));

  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  EXPECT_EQ(record.poolCount, 1);
  test::RunOnThreadOfKind(0, [] { FreeAll(Take(20)); });
  FreeAll(Take(20));
  const int32_t cached = OAudioMemoryAllocator::SStatistics().cachedBlocks;
  EXPECT_GT(cached, 0);
  EXPECT_EQ(record.usedBlocks, cached) << "this thread's cache, out of the other process's reach";
  OAudioMemoryAllocator::SStop();
  EXPECT_EQ(record.usedBlocks, 0);
  OEngineArea::SSetObject(KParentStopped, Flag());

  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildTookAll) != nullptr; }));
  EXPECT_TRUE(test::PollUntil([&] {
    test::UseQueuePool();
    return test::AttachedFlag() == 0;
  }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  test::EndAreaForChildren();
}

TEST(AudioMemoryProcesses, ABlockTheOtherProcessTookGoesBackToTheSharedListWhenFreedHere) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_AUDIO_HAND_OVER_CHILD"));
  ASSERT_TRUE(test::PollUntil([] {
    return test::UseQueuePool() && OEngineArea::SGetObject(KHandedBlock) != nullptr;
  })) << child.ReadAll();

  // This process has taken no block of that pool: the free still finds the block's place.
  OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  const int32_t used = std::atomic_ref<int32_t>(record.usedBlocks).load();
  void* const block = OEngineArea::SGetObject(KHandedBlock);
  // On a thread that then ends, so that the block leaves its cache for the shared list.
  test::RunOnThreadOfKind(0, [block] { OAudioMemoryAllocator::SFreeBlock(block); });
  EXPECT_EQ(std::atomic_ref<int32_t>(record.usedBlocks).load(), used - 1);
  EXPECT_TRUE(log.MessagesOn("Internal Error").empty());
  OEngineArea::SSetObject(KHandedBlock, nullptr);

  test::EndWithAttachedChild(child);
}

TEST(AudioMemoryProcesses, TheCreatorKeepsItsBlocksAndPoolsWhenTheAttachedProcessLeaves) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess child;
  ASSERT_TRUE(StartLeavingChild(child));

  // Blocks of the attached process's pool, then of a pool this process adds.
  OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  std::vector<void*> held = Take(100);
  ASSERT_EQ(held.size(), 100u);
  OAudioMemoryAllocator::SAddPool(OAudioMemoryAllocator::SReservePool());
  ASSERT_EQ(record.poolCount, 2);
  for (void* block : Take(100))
    held.push_back(block);
  ASSERT_EQ(held.size(), 200u);
  for (size_t i = 0; i < held.size(); ++i)
    std::memset(held[i], static_cast<int>(i), OAudioMemoryAllocator::KBlockSize);

  OEngineArea::SSetObject(KParentDone, Flag());
  EXPECT_TRUE(test::PollUntil([] { return test::UseQueuePool() && !OEngineArea::SPeerPresent(); }));
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();

  // Both pools stay in the record and mapped here, the blocks held as they were.
  ASSERT_EQ(record.poolCount, 2);
  for (size_t i = 0; i < held.size(); ++i) {
    const auto* const bytes = static_cast<const unsigned char*>(held[i]);
    EXPECT_EQ(bytes[0], static_cast<unsigned char>(i));
    EXPECT_EQ(bytes[OAudioMemoryAllocator::KBlockSize - 1], static_cast<unsigned char>(i));
  }
  FreeAll(held);
  const std::vector<void*> all = TakeAll();
  EXPECT_EQ(all.size(), 2u * KBlocksPerPool);
  FreeAll(all);
  test::EndAreaForChildren();
}

TEST(AudioMemoryProcesses, AProcessAttachingAgainGoesOnWithTheRecordTheCreatorKept) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess first;
  ASSERT_TRUE(StartLeavingChild(first));
  // On a thread that then ends, so that this process caches no block.
  void* held = nullptr;
  test::RunOnThreadOfKind(0, [&held] { held = OAudioMemoryAllocator::SAllocateBlock(); });
  ASSERT_NE(held, nullptr);
  OEngineArea::SSetObject(KParentDone, Flag());
  ASSERT_TRUE(test::PollUntil([] { return test::UseQueuePool() && !OEngineArea::SPeerPresent(); }));
  ASSERT_EQ(first.Wait(), 0) << first.ReadAll();

  OEngineArea::SSetObject(KChildLaidOut, nullptr);
  OEngineArea::SSetObject(KParentDone, nullptr);
  test::ChildProcess second;
  ASSERT_TRUE(test::StartChildWithRole(second, "KESTRIX_AUDIO_ATTACHING_AGAIN_CHILD"));
  ASSERT_TRUE(test::PollUntil([] {
    return test::UseQueuePool() && OEngineArea::SGetObject(KChildTookAll) != nullptr;
  })) << second.ReadAll();
  test::RunOnThreadOfKind(0, [held] { OAudioMemoryAllocator::SFreeBlock(held); });
  OEngineArea::SSetObject(KParentFreed, Flag());
  test::EndWithAttachedChild(second);
}

struct TTruncation {
  // The size the attached process gives segment 0.
  const char* bytes;
  // Whether a second thread takes and frees blocks meanwhile (it meets the lost pages first).
  bool audioThread;
};

class AudioMemoryTruncatedArea : public testing::TestWithParam<TTruncation> {};

// The attached process truncates segment 0, where the audio-memory record lies, while this process
// holds blocks of the pool that process laid out and keeps others in its cache (and a second thread
// takes and frees blocks as the audio thread does), then ends. Cut to nothing, the poll meets the
// lost pages; cut to its first page, where the attached flag lies, the poll finds an attached
// process that ended and reads its slots from lost pages. Either way this process lets the other
// one go, keeps the blocks it holds with what they hold, and goes on with a record and pools of its
// own memory (said in one line), never handing out a block of the other process's pool again nor
// one block twice.
TEST_P(AudioMemoryTruncatedArea, TheCreatorGoesOnWithBlocksOfItsOwn) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess child;
  setenv("KESTRIX_AUDIO_TRUNCATE_TO", GetParam().bytes, 1);
  const testing::AssertionResult started =
      test::StartAttachedChild(child, "KESTRIX_AUDIO_TRUNCATING_CHILD");
  unsetenv("KESTRIX_AUDIO_TRUNCATE_TO");
  ASSERT_TRUE(started);
  ASSERT_TRUE(test::PollUntil([] {
    return test::UseQueuePool() && OEngineArea::SGetObject(KChildLaidOut) != nullptr;
  })) << child.ReadAll();
  const auto* const peerPool = static_cast<const char*>(OAudioMemoryAllocator::SRecord()->pools[0]);
  std::vector<void*> held = Take(40);
  ASSERT_EQ(held.size(), 40u);
  FreeAll(std::vector<void*>(held.begin() + 20, held.end()));
  held.resize(20);
  for (size_t i = 0; i < held.size(); ++i)
    std::memset(held[i], static_cast<int>(i + 1), OAudioMemoryAllocator::KBlockSize);
  std::atomic<bool> stop{false};
  std::atomic<int32_t> overwritten{0};
  std::thread audio([&] {
    std::vector<void*> taken;
    const auto freeOldest = [&] {
      const auto* const bytes = static_cast<const unsigned char*>(taken.front());
      overwritten += std::all_of(bytes, bytes + OAudioMemoryAllocator::KBlockSize,
                                 [](unsigned char x) { return x == 0xA5; })
                         ? 0
                         : 1;
      OAudioMemoryAllocator::SFreeBlock(taken.front());
      taken.erase(taken.begin());
    };
    while (GetParam().audioThread && !stop.load()) {
      if (void* const block = OAudioMemoryAllocator::SAllocateBlock()) {
        std::memset(block, 0xA5, OAudioMemoryAllocator::KBlockSize);
        taken.push_back(block);
      }
      if (taken.size() > 12)
        freeOldest();
    }
    while (!taken.empty())
      freeOldest();
  });

  OEngineArea::SSetObject(KParentDone, Flag());
  EXPECT_EQ(child.Wait(), 0) << child.ReadAll();
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SPeerDetached(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  audio.join();
  EXPECT_EQ(overwritten.load(), 0) << "blocks handed out twice";

  for (size_t i = 0; i < held.size(); ++i) {
    const auto* const bytes = static_cast<const unsigned char*>(held[i]);
    EXPECT_EQ(bytes[0], i + 1);
    EXPECT_EQ(bytes[OAudioMemoryAllocator::KBlockSize - 1], i + 1);
  }
  FreeAll(held);
  const std::vector<void*> all = TakeAll();
  const TAudioMemoryStatistics statistics = OAudioMemoryAllocator::SStatistics();
  EXPECT_GT(all.size(), 0u) << "no audio memory left";
  EXPECT_EQ(int64_t{OAudioMemoryAllocator::KBlockSize} * static_cast<int64_t>(all.size()),
            statistics.totalBytes);
  EXPECT_EQ(statistics.usedBytes, statistics.totalBytes);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [peerPool](void* block) {
                            const auto* const bytes = static_cast<const char*>(block);
                            return bytes >= peerPool && bytes < peerPool + KBlocksPerPool * KStride;
                          }),
            0)
      << "blocks of the other process's pool handed out again";
  FreeAll(all);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBytes, 0);
  const std::vector<std::string> lines = log.Events();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Audio memory: the other process was let go") !=
                                   std::string::npos;
                          }),
            1)
      << testing::PrintToString(lines);

  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  // The other process ended without leaving: the segments only it held are stale now.
  platform::RemoveStaleSharedMemory(test::EngineAreaName() + " ");
  EXPECT_TRUE(test::AreaObjects().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, AudioMemoryTruncatedArea,
                         testing::Values(TTruncation{"0", true}, TTruncation{"4096", false}),
                         [](const testing::TestParamInfo<TTruncation>& info) {
                           return "To" + std::string(info.param.bytes) + "Bytes";
                         });

TEST_F(AudioMemory, TheGuiSideSendsNewPoolsThatTheAudioThreadLinksInOrder) {
  Start("4");
  if (OAudioMemoryAllocator::SIsUnderMemoryPressure())
    GTEST_SKIP() << "the race-checking build reserves most of the address space";
  OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  std::vector<void*> blocks;
  for (int32_t i = 0; i < 400; ++i)
    blocks.push_back(OAudioMemoryAllocator::SAllocateBlock());
  ASSERT_EQ(OAudioMemoryAllocator::SPoolsToAdd(), 2) << "400 of 508 used: 6 pools wanted";

  OAudioMemoryAllocator::SAddPoolsWhenNeeded();
  EXPECT_EQ(record.addPoolRequests, 2);
  EXPECT_EQ(record.poolCount, 4) << "the pools wait for the audio thread";
  ASSERT_NE(record.pools[4], nullptr);
  ASSERT_NE(record.pools[5], nullptr);
  OAudioMemoryAllocator::SAddPoolsWhenNeeded();
  EXPECT_EQ(record.pools[6], nullptr) << "nothing more while requests are in flight";

  // Messages that name a pool out of turn or no pool at all are dropped.
  int32_t notAPool[4] = {};
  for (void* address : {record.pools[5], static_cast<void*>(notAPool), static_cast<void*>(nullptr)})
    ASSERT_TRUE(OSendMessage(OAudioMemoryAllocatorAddPool{.memory = address}, KGui, KAudio, 0));
  test::RunOnThreadOfKind(KAudio, [] { OQueuePool::SGet()->RunReceiver(KAudio); });
  EXPECT_EQ(record.poolCount, 6);
  EXPECT_EQ(record.addPoolRequests, 0);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 400);
  const std::vector<void*> rest = TakeAll();
  EXPECT_EQ(rest.size(), size_t{6 * KBlocksPerPool - 400});
  FreeAll(rest);
  FreeAll(blocks);
}

TEST_F(AudioMemory, ForeignAddressesAreDroppedAndAnEmptyListGivesNull) {
  Start("1");
  std::vector<void*> blocks = TakeAll();
  ASSERT_EQ(blocks.size(), 127u);
  EXPECT_EQ(OAudioMemoryAllocator::SAllocateBlock(), nullptr);

  // A block whose header names a real block number, and one with a number out of range.
  alignas(8) int32_t fake[4] = {0, 5, 0, 0};
  alignas(8) int32_t outOfRange[4] = {0, 70000, 0, 0};
  OAudioMemoryAllocator::SFreeBlock(&fake[2]);
  OAudioMemoryAllocator::SFreeBlock(&outOfRange[2]);
  OAudioMemoryAllocator::SFreeBlock(nullptr);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 127);
  EXPECT_EQ(OAudioMemoryAllocator::SAllocateBlock(), nullptr);
  FreeAll(blocks);
}

// Words of the record the other process can write, damaged after a start with one pool.
struct TRecordDamage {
  const char* what;
  void (*damage)(OAudioMemoryRecord& record);
};

uint32_t HeadIndex(const OAudioMemoryRecord& record) {
  return static_cast<uint32_t>(record.freeHead);
}

const TRecordDamage gRecordDamages[] = {
    {"a pool count beyond the pool slots, the head beyond the blocks laid out",
     [](OAudioMemoryRecord& record) {
       record.poolCount = 0x7FFFFFFF;
       record.freeHead = (record.freeHead & ~uint64_t{0xFFFFFFFF}) | 6000;
     }},
    {"a pool count beyond the pool slots, the head among blocks past the last pool slot",
     [](OAudioMemoryRecord& record) {
       record.poolCount = 0x7FFFFFFF;
       const auto past = static_cast<uint64_t>(OAudioMemoryRecord::KPoolSlots *
                                               OAudioMemoryAllocator::KBlocksPerPool);
       record.freeHead = (record.freeHead & ~uint64_t{0xFFFFFFFF}) | (past + 50);
     }},
    {"a block address outside the segments",
     [](OAudioMemoryRecord& record) {
       record.blocks[HeadIndex(record)] = reinterpret_cast<void*>(0x7FFF00001000);
     }},
    {"a block address inside another block",
     [](OAudioMemoryRecord& record) {
       record.blocks[HeadIndex(record)] = static_cast<char*>(record.blocks[5]) + 64;
     }},
    {"a pool address outside the segments",
     [](OAudioMemoryRecord& record) { record.pools[0] = reinterpret_cast<void*>(0x7FFF00001000); }},
};

TEST_F(AudioMemory, DamagedRecordWordsAreNeverHandedOutOrFollowed) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  for (const TRecordDamage& c : gRecordDamages) {
    Start("1");
    const size_t linesBefore = log.MessagesOn("Internal Error").size();
    const uint64_t droppedBefore = TLogOnce::SDroppedCount();
    OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
    void* const pool = record.pools[0];
    c.damage(record);
    // Whatever is handed out is a whole block of the pool, and is written as callers do; a bad
    // block taken off the list with good ones keeps no good one from the callers.
    const std::vector<void*> blocks = Take(200);
    EXPECT_LE(blocks.size(), 127u) << c.what;
    for (void* const block : blocks) {
      EXPECT_TRUE(block > pool && block < static_cast<char*>(pool) + 127 * KStride) << c.what;
      std::memset(block, 0x5A, OAudioMemoryAllocator::KBlockSize);
    }
    FreeAll(blocks);
    OAudioMemoryAllocator::SKeepHot();
    // The refusal is logged, or counted once a line of its place was written.
    EXPECT_TRUE(log.MessagesOn("Internal Error").size() > linesBefore ||
                TLogOnce::SDroppedCount() > droppedBefore)
        << c.what;
    record.pools[0] = pool;
    OEngineMemory::SStop();
    mStarted = false;
    TOptionRegistry::SRestoreOptions();
    mSaved = false;
  }
  for (const std::string& line : log.MessagesOn("Internal Error"))
    EXPECT_NE(line.find("Audio memory"), std::string::npos) << line;
}

// The number of a block from its header.
int32_t BlockNumber(void* block) {
  return static_cast<int32_t*>(block)[-1];
}

// Puts a block on the free list as the other process can, through the record's words.
void PushAsAnotherProcess(OAudioMemoryRecord& record, int32_t number) {
  std::atomic_ref<uint64_t> head(record.freeHead);
  const uint64_t old = head.load();
  record.nextFree[number] = static_cast<int32_t>(static_cast<uint32_t>(old));
  head.store(((old >> 32) + 1) << 32 | static_cast<uint32_t>(number));
}

// Whether a refusal was logged on "Internal Error" (or counted, once its place had logged).
struct TRefusalSeen {
  test::TRecordingLog& log;
  size_t lines = log.MessagesOn("Internal Error").size();
  uint64_t dropped = TLogOnce::SDroppedCount();
  bool operator()() const {
    return log.MessagesOn("Internal Error").size() > lines || TLogOnce::SDroppedCount() > dropped;
  }
};

// Ways of freeing a block a second time.
struct TSecondFree {
  const char* what;
  void (*freeTwice)(void* block);
};

const TSecondFree gSecondFrees[] = {
    {"while it waits in the freeing thread's cache",
     [](void* block) {
       OAudioMemoryAllocator::SFreeBlock(block);
       OAudioMemoryAllocator::SFreeBlock(block);
     }},
    {"on another thread while it waits in the first one's cache",
     [](void* block) {
       OAudioMemoryAllocator::SFreeBlock(block);
       test::RunOnThreadOfKind(0, [block] { OAudioMemoryAllocator::SFreeBlock(block); });
     }},
    {"after its thread ended and gave it back to the free list",
     [](void* block) {
       test::RunOnThreadOfKind(0, [block] { OAudioMemoryAllocator::SFreeBlock(block); });
       OAudioMemoryAllocator::SFreeBlock(block);
     }},
};

TEST_F(AudioMemory, ASecondFreeIsRefusedAndLoggedAndEveryBlockIsHandedOutOnce) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  for (const TSecondFree& c : gSecondFrees) {
    Start("1");
    const TRefusalSeen refused{log};
    void* block = nullptr;
    test::RunOnThreadOfKind(0, [&block] { block = OAudioMemoryAllocator::SAllocateBlock(); });
    ASSERT_NE(block, nullptr);
    c.freeTwice(block);
    EXPECT_TRUE(refused()) << c.what;
    const std::vector<void*> all = TakeAll();
    EXPECT_EQ(all.size(), 127u) << c.what;
    EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size()) << c.what;
    FreeAll(all);
    OEngineMemory::SStop();
    mStarted = false;
    TOptionRegistry::SRestoreOptions();
    mSaved = false;
  }
}

TEST_F(AudioMemory, BlocksThisProcessHoldsOrKeepsArePushedBackInVainByAnotherProcess) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  Start("1");
  const TRefusalSeen refused{log};
  // Twenty held, ten of them freed into this thread's cache (kept with the rest of its batches).
  std::vector<void*> held = Take(20);
  ASSERT_EQ(held.size(), 20u);
  std::vector<void*> kept(held.begin() + 10, held.end());
  held.resize(10);
  FreeAll(kept);
  OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  for (void* block : held)
    PushAsAnotherProcess(record, BlockNumber(block));
  for (void* block : kept)
    PushAsAnotherProcess(record, BlockNumber(block));

  // Another thread takes everything on the list, this one its kept blocks again.
  std::vector<void*> elsewhere;
  test::RunOnThreadOfKind(0, [&elsewhere] { elsewhere = TakeAll(); });
  const std::vector<void*> again = Take(kept.size());
  std::set<void*> all(held.begin(), held.end());
  all.insert(elsewhere.begin(), elsewhere.end());
  all.insert(again.begin(), again.end());
  EXPECT_EQ(all.size(), held.size() + elsewhere.size() + again.size())
      << "a block handed out twice";
  EXPECT_TRUE(refused());
  FreeAll(held);
  FreeAll(elsewhere);
  FreeAll(again);
  const std::vector<void*> every = TakeAll();
  EXPECT_EQ(every.size(), 127u);
  FreeAll(every);
}

TEST_F(AudioMemory, TheFreeListTagCountsOnPastSixteenBitsAndKeepsTheList) {
  Start("1");
  OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  record.freeHead |= uint64_t{0xFFFF} << 32;
  FreeAll(TakeAll());
  EXPECT_GT(record.freeHead >> 32, 0xFFFFu) << "a 16-bit tag would have wrapped to 0";
  std::vector<void*> blocks = TakeAll();
  EXPECT_EQ(blocks.size(), 127u);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  FreeAll(blocks);
}

TEST_F(AudioMemory, AnAudioThreadTakesAndFreesBlocksWithoutAllocating) {
  if (!test::CanCountAllocations())
    GTEST_SKIP() << "allocations can be counted only in a sanitizer build";
  Start(nullptr);
  int64_t allocations = -1;
  int64_t control = -1;
  test::RunOnThreadOfKind(KAudio, [&] {
    const int64_t start = test::ThreadAllocationCount();
    void* volatile probe = std::malloc(64);
    std::free(probe);
    control = test::ThreadAllocationCount() - start;
    void* blocks[64];
    const int64_t before = test::ThreadAllocationCount();
    for (int round = 0; round < 100; ++round) {
      for (void*& block : blocks)
        block = OAudioMemoryAllocator::SAllocateBlock();
      for (void* block : blocks)
        OAudioMemoryAllocator::SFreeBlock(block);
    }
    allocations = test::ThreadAllocationCount() - before;
  });
  EXPECT_EQ(control, 1) << "a malloc on the thread is counted";
  EXPECT_EQ(allocations, 0);
}

TEST_F(AudioMemory, KeepHotWalksThePoolsAndTheTraceWritesTheCounts) {
  Start("2");
  OAudioMemoryAllocator::SKeepHot();
  EXPECT_EQ(OAudioMemoryAllocator::SRecord()->keepHotCursor, 1);
  OAudioMemoryAllocator::SKeepHot();
  EXPECT_EQ(OAudioMemoryAllocator::SRecord()->keepHotCursor, 0);

  void* const block = OAudioMemoryAllocator::SAllocateBlock();
  test::TempFolder folder;
  const std::string path = folder / "trace.txt";
  ASSERT_TRUE(OpenTraceFile(path.c_str(), true));
  OAudioMemoryAllocator::STrace();
  EnableDebugKey("Trace::OAudioMemoryAlgorithm", false);
  OAudioMemoryAllocator::STrace();
  DisableAllDebugKeys();
  CloseTraceFile();
  OAudioMemoryAllocator::SFreeBlock(block);
  std::ifstream file(path);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(text, "OAudioMemoryAlgorithm: NumBlocks=254 UsedBlocks=1 MaxBlocks=1\n");
}

} // namespace
} // namespace kestrix
