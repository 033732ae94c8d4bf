// The engine root shared by two processes: the GUI side of the creating process makes the engine,
// and the test program started again as the attached process (KESTRIX_ENGINE_WORKER set) takes
// it on its working side. Object-table entries carry what one process tells the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/audio/audiomemory.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/queue.h"
#include "engine/processors/processorholder.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

// The entries through which the engine publishes itself and the working side confirms it.
constexpr int32_t KEngineEntry = 0;
constexpr int32_t KEngineConfirmed = 1;
constexpr int32_t KChildStarted = 12;
constexpr int32_t KChildWorked = 13;
constexpr int32_t KParentReleased = 14;

struct TWorkerProcessor : OProcessor {
  char payload[200] = {};
};

// A holder of the selector places its processor in this process's pool of that selector.
bool PlacesInOwnPool(OEngine& engine, int32_t selector) {
  TSharedMemoryPool& pool = OEngineMemory::SRootPool(selector);
  const int64_t before = pool.UsedBytes();
  auto* const holder =
      new OProcessorHolder(OHandleObject::SNewCell(), sizeof(TWorkerProcessor), selector);
  TWorkerProcessor* const processor = holder->Place<TWorkerProcessor>();
  const bool placed = processor &&
                      pool.UsedBytes() == before + TSharedMemoryPool::SBlockSize(processor) &&
                      engine.PoolStatistics(selector).used == pool.UsedBytes();
  holder->Release();
  return placed && pool.UsedBytes() == before;
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_WORKER"))
    return false;
  test::AttachOrFinish();
  OEngineArea::SSetObject(KChildStarted, test::Flag());
  OEngine* engine = nullptr;
  {
    const TThreadKindScope idle(KAudioIdle);
    if (!test::PollUntil([] { return OEngineArea::SGetObject(KEngineEntry) != nullptr; }))
      test::FinishChild(false, "published");
    engine = OEngine::SGetOrCreate();
    if (!engine || engine != OEngineArea::SGetObject(KEngineEntry))
      test::FinishChild(false, "engine");
    if (OEngine::SCurrent() != engine)
      test::FinishChild(false, "current");
    if (engine->MaxAudioThreads() < 0 || engine->WorkerCount() != engine->MaxAudioThreads())
      test::FinishChild(false, "threads");
    if (!PlacesInOwnPool(*engine, 1) || !PlacesInOwnPool(*engine, 0))
      test::FinishChild(false, "pools");
  }
  OEngineArea::SSetObject(KChildWorked, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentReleased) != nullptr; }))
    test::FinishChild(false, "released");
  // The engine belongs to the other process: letting go of it here releases nothing.
  OEngine::SRelease();
  if (OEngine::SCurrent())
    test::FinishChild(false, "let go");
  OEngineMemory::SStop();
  test::FinishChild(true, "worked");
}();

// The attached process of one round of attaching and leaving: takes and gives back engine
// objects, audio blocks and handle memory, as a program that opens and closes does.
const bool gRoundChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_ROUND"))
    return false;
  test::AttachOrFinish();
  std::vector<void*> objects;
  for (int32_t i = 0; i < 50; ++i)
    objects.push_back(OObject::SPool()->Allocate(1000));
  std::vector<void*> blocks;
  for (int32_t i = 0; i < 40; ++i)
    blocks.push_back(OAudioMemoryAllocator::SAllocateBlock());
  uint32_t handle = 0;
  const bool handled = OHandleMemory::SAllocate(handle, 5000);
  for (void* object : objects)
    TSharedMemoryPool::SMarkFree(object);
  for (void* block : blocks)
    OAudioMemoryAllocator::SFreeBlock(block);
  OHandleMemory::SFree(handle, 5000);
  OEngineMemory::SStop();
  test::FinishChild(handled && blocks.back() && objects.back(), "round");
}();

// The attached process that is killed: takes and gives back audio blocks (some stay in its
// thread's cache), takes an engine object and a block of handle memory, says so, and waits to be
// killed.
const bool gKilledChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_KILLED"))
    return false;
  test::AttachOrFinish();
  std::vector<void*> blocks;
  for (int32_t i = 0; i < 40; ++i)
    blocks.push_back(OAudioMemoryAllocator::SAllocateBlock());
  for (void* block : blocks)
    OAudioMemoryAllocator::SFreeBlock(block);
  OObject::SPool()->Allocate(1000);
  uint32_t handle = 0;
  if (!OHandleMemory::SAllocate(handle, 5000))
    test::FinishChild(false, "handle");
  OEngineArea::SSetObject(KChildStarted, test::Flag());
  for (;;)
    pause();
}();

// The attached process killed at a random moment of its work: three threads take and give back
// audio blocks (more at a time than a thread's cache keeps, so that they take from and give back to
// the shared lists all the time) and engine objects, until it is killed.
const bool gChurnedChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_CHURNED"))
    return false;
  test::AttachOrFinish();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      std::mt19937 random(static_cast<uint32_t>(getpid()) * 3 + t);
      std::vector<void*> blocks;
      std::vector<void*> objects;
      for (;;) {
        const uint32_t n = 1 + random() % 40;
        for (uint32_t i = 0; i < n; ++i) {
          if (void* const block = OAudioMemoryAllocator::SAllocateBlock())
            blocks.push_back(block);
          objects.push_back(OObject::SPool()->Allocate(64 + random() % 2000));
        }
        std::shuffle(blocks.begin(), blocks.end(), random);
        for (void* const block : blocks)
          OAudioMemoryAllocator::SFreeBlock(block);
        for (void* const object : objects)
          TSharedMemoryPool::SMarkFree(object);
        blocks.clear();
        objects.clear();
      }
    });
  }
  OEngineArea::SSetObject(KChildStarted, test::Flag());
  for (;;)
    pause();
}();

// The sizes of the blocks the batched process takes: from 2048 to 4064 bytes, each size taken in
// batches of 15 blocks.
constexpr int32_t KBatchedBytes = 2000;
constexpr int32_t KBatchedSizes = 64;
constexpr int64_t KLargestBatchedBlock = (KBatchedBytes + (KBatchedSizes - 1) * 32 + 63) & ~31;

// The attached process killed in the middle of its engine-object requests: its thread's cache and
// the lists are given back after every request, so that nearly every request takes a batch of
// blocks from the pool, and it holds one block at most at any moment.
const bool gBatchedChildRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_BATCHED"))
    return false;
  test::AttachOrFinish();
  OEngineArea::SSetObject(KChildStarted, test::Flag());
  TSharedMemoryPool& pool = *OObject::SPool();
  for (uint32_t i = 0;; ++i) {
    TSharedMemoryPool::SMarkFree(pool.Allocate(KBatchedBytes + i % KBatchedSizes * 32));
    pool.GiveBackCachedBlocks();
  }
}();

// The creator that is killed under its attached process: creates the area with the whole engine
// memory, says so, and takes (and so confirms) the queue pool the attached process publishes
// until it is killed.
const bool gKilledCreatorRan = [] {
  if (!std::getenv("KESTRIX_ENGINE_KILLED_CREATOR"))
    return false;
  test::PrepareArea();
  if (!OEngineMemory::SStart(true, false) || !OEngineArea::SIsShared())
    test::FinishChild(false, "create");
  std::printf("ready\n");
  std::fflush(stdout);
  test::PollUntil(
      [] {
        OQueuePool::SGet();
        return false;
      },
      60000);
  test::FinishChild(false, "not killed");
}();

// Takes and gives back an engine object, an audio block and a block of handle memory; whether
// each came.
bool TakeAndGiveBack() {
  void* const object = OObject::SPool()->Allocate(1000);
  void* const block = OAudioMemoryAllocator::SAllocateBlock();
  uint32_t handle = 0;
  const bool handled = OHandleMemory::SAllocate(handle, 5000);
  if (object)
    TSharedMemoryPool::SMarkFree(object);
  if (block)
    OAudioMemoryAllocator::SFreeBlock(block);
  OHandleMemory::SFree(handle, 5000);
  return object && block && handled;
}

// The slots of the area's slot table in use, the bytes of the area's objects in /dev/shm and the
// bytes of the segments mapped here, once the creator has unmapped what the last process gave
// back.
struct TAreaUse {
  int32_t slots = 0;
  int64_t bytes = 0;
  int64_t mapped = 0;
};

// The /dev/shm bytes that the engine objects held by `kills` killed processes may take: 1000
// bytes each and its block's header, on pages of their own, and a few pages more where their run
// crosses a page.
int64_t HeldByKilled(int32_t kills) {
  return int64_t{kills} * 1056 + 4 * 4096;
}

TAreaUse AreaUse() {
  OEngineArea::SPoll();
  TAreaUse use;
  for (const OEngineSlot& slot : OEngineArea::SHeader()->slots)
    use.slots += std::atomic_ref<const int32_t>(slot.inUse).load() != 0 ? 1 : 0;
  for (uint32_t slot = 0; slot < OEngineArea::KSegmentCount; ++slot)
    use.mapped += OEngineArea::SSegmentSize(slot);
  for (const std::string& name : test::AreaObjects()) {
    struct stat status {};
    if (stat(("/dev/shm" + name).c_str(), &status) == 0)
      use.bytes += int64_t{status.st_blocks} * 512;
  }
  return use;
}

// One attached process from its start to its end, its queue pool taken and let go by the
// creator's own code as its GUI side uses the pool; its exit code (-1 when it never came or never
// left).
int RunAttachAndLeaveRound() {
  test::ChildProcess child;
  if (!test::StartChildWithRole(child, "KESTRIX_ENGINE_ROUND"))
    return -1;
  const bool came = test::PollUntil([] { return OQueuePool::SGet() != nullptr; });
  const bool left =
      came && test::PollUntil([] { return test::UseQueuePool() && test::AttachedFlag() == 0; });
  const int code = child.Wait();
  if (code != 0 || !came || !left)
    ADD_FAILURE() << "came " << came << ", left " << left << ": " << child.ReadAll();
  return came && left ? code : -1;
}

TEST(EngineProcesses, AProcessThatAttachesAndLeavesAgainAndAgainLeavesTheAreaFlat) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  ASSERT_TRUE(test::CreateAreaForChildren());
  for (int32_t round = 0; round < 3; ++round)
    ASSERT_EQ(RunAttachAndLeaveRound(), 0) << round;
  const TAreaUse settled = AreaUse();
  for (int32_t round = 3; round < 35; ++round)
    ASSERT_EQ(RunAttachAndLeaveRound(), 0) << round;
  const TAreaUse after = AreaUse();
  EXPECT_EQ(after.slots, settled.slots);
  EXPECT_LE(after.bytes, settled.bytes);
  test::EndAreaForChildren();
}

// One attached process from its start until it is killed with SIGKILL and noticed (the attached
// flag cleared); false (said) when it never came or was never noticed. With `cachedBlocks`, its
// thread's cache is seen to hold audio blocks before it is killed. A process of `role` other than
// the default is killed `delayMs` after it said it started.
bool RunKilledRound(bool cachedBlocks, const char* role = "KESTRIX_ENGINE_KILLED",
                    int32_t delayMs = 0) {
  test::ChildProcess killed;
  if (!test::StartChildWithRole(killed, role))
    return false;
  const bool came = test::PollUntil(
      [] { return test::UseQueuePool() && OEngineArea::SGetObject(KChildStarted) != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  if (came && cachedBlocks) {
    EXPECT_GT(std::atomic_ref<const int32_t>(record.usedBlocks).load(), 0)
        << "blocks in the attached process's cache";
  }
  killed.Kill(SIGKILL);
  killed.Wait();
  const bool noticed = came && test::PollUntil([] { return test::AttachedFlag() == 0; });
  OEngineArea::SSetObject(KChildStarted, nullptr);
  if (!noticed)
    ADD_FAILURE() << "came " << came << ", noticed " << noticed << ": " << killed.ReadAll();
  return noticed;
}

TEST(EngineProcesses, AttachedProcessesKilledAgainAndAgainLeaveTheAreaFlat) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  ASSERT_TRUE(test::CreateAreaForChildren());
  for (int32_t round = 0; round < 3; ++round)
    ASSERT_TRUE(RunKilledRound(false)) << round;
  const TAreaUse settled = AreaUse();
  constexpr int32_t KRounds = 100;
  for (int32_t round = 3; round < KRounds; ++round)
    ASSERT_TRUE(RunKilledRound(false)) << round;
  // The segments and the address space they take here stay as they were, and so do the bytes in
  // /dev/shm but for the engine object of 1000 bytes that each killed process took and held (its
  // queue pool, handle heaps and audio blocks were given back): one that holds nothing costs not
  // a byte.
  const TAreaUse after = AreaUse();
  EXPECT_EQ(after.slots, settled.slots);
  EXPECT_EQ(after.mapped, settled.mapped);
  EXPECT_LE(after.bytes, settled.bytes + HeldByKilled(KRounds - 3));
  test::EndAreaForChildren();
}

// The creator's open descriptors and the bytes of its address space (VmSize), from /proc.
int32_t OpenDescriptors() {
  int32_t count = 0;
  if (DIR* const folder = opendir("/proc/self/fd")) {
    while (readdir(folder))
      ++count;
    closedir(folder);
  }
  return count;
}

int64_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoll(line.substr(7)) * 1024;
  }
  return 0;
}

// A long session's second process, which leaves cleanly and crashes by turns, against a creator
// that does only what the engine does (it uses the pool its GUI side is offered and polls): every
// clean leave gives its queue pool, regions and segments back, so /dev/shm, the creator's
// descriptors and its address space stay as they were after the first rounds.
TEST(EngineProcesses, CleanLeavesAndKillsByTurnsLeaveShmDescriptorsAndAddressSpaceFlat) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  ASSERT_TRUE(test::CreateAreaForChildren());
  for (int32_t round = 0; round < 2; ++round) {
    ASSERT_EQ(RunAttachAndLeaveRound(), 0) << round;
    ASSERT_TRUE(RunKilledRound(false)) << round;
  }
  ASSERT_EQ(RunAttachAndLeaveRound(), 0);
  const TAreaUse settled = AreaUse();
  const size_t objects = test::AreaObjects().size();
  const int32_t descriptors = OpenDescriptors();
  const int64_t addressSpace = AddressSpaceBytes();
  constexpr int32_t KRounds = 12;
  for (int32_t round = 0; round < KRounds; ++round) {
    ASSERT_TRUE(RunKilledRound(false)) << round;
    ASSERT_EQ(RunAttachAndLeaveRound(), 0) << round;
  }
  const TAreaUse after = AreaUse();
  EXPECT_EQ(after.slots, settled.slots);
  EXPECT_EQ(after.mapped, settled.mapped);
  EXPECT_EQ(test::AreaObjects().size(), objects);
  // The engine object of 1000 bytes each killed process took and held stays.
  EXPECT_LE(after.bytes, settled.bytes + HeldByKilled(KRounds));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // A clean leave used to keep a 16 MiB heap mapped here; the allocator's own growth is far less.
  EXPECT_LT(AddressSpaceBytes(), addressSpace + OHandleMemory::KHeapSize);
  test::EndAreaForChildren();
}

// The audio blocks the creator can take: all it can have at once (given back afterwards).
int32_t TakeableAudioBlocks() {
  std::vector<void*> blocks;
  while (void* const block = OAudioMemoryAllocator::SAllocateBlock())
    blocks.push_back(block);
  for (void* const block : blocks)
    OAudioMemoryAllocator::SFreeBlock(block);
  return static_cast<int32_t>(blocks.size());
}

// The kills of a test that kills at random moments: KESTRIX_KILL_ROUNDS, else `byDefault`.
int32_t KillRounds(int32_t byDefault) {
  const char* const rounds = std::getenv("KESTRIX_KILL_ROUNDS");
  return rounds ? std::atoi(rounds) : byDefault;
}

// Attached processes killed at random moments while their threads take and give back audio blocks
// (kills mid-take, mid-give-back, with blocks held and cached): each kill costs the creator no
// block once it took back what the process had, and the used count reads true again. More rounds
// with KESTRIX_KILL_ROUNDS.
TEST(EngineProcesses, KillsAtRandomMomentsOfAllocationCostTheCreatorNoAudioBlock) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  const int32_t kills = KillRounds(8);
  ASSERT_TRUE(test::CreateAreaForChildren());
  ASSERT_EQ(RunAttachAndLeaveRound(), 0);
  const int32_t takeable = TakeableAudioBlocks();
  ASSERT_GT(takeable, 0);
  std::mt19937 random(static_cast<uint32_t>(getpid()));
  for (int32_t kill = 0; kill < kills; ++kill) {
    const auto delayMs = static_cast<int32_t>(random() % 40);
    ASSERT_TRUE(RunKilledRound(false, "KESTRIX_ENGINE_CHURNED", delayMs)) << kill;
    ASSERT_EQ(TakeableAudioBlocks(), takeable)
        << "after kill " << kill << ", " << delayMs << " ms in";
    EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 0) << kill;
  }
  test::EndAreaForChildren();
}

// The bytes of the blocks that read in use in the engine-object regions that killed processes
// left to the next process of their side, walked by the blocks' size and state words; -1 (said)
// when a size word leaves its region.
int64_t InUseInLeftRegions() {
  const int32_t regionSize = OEngineArea::SRoundToGranule(TSharedMemoryPool::KEngineRegionSize);
  int64_t used = 0;
  for (uint32_t i = 0; i < OEngineArea::KSegmentCount; ++i) {
    const OEngineSlot& slot = OEngineArea::SHeader()->slots[i];
    char* const base = static_cast<char*>(OEngineArea::SSegmentPointer(i));
    if (!base || std::atomic_ref<const int32_t>(slot.leftBy).load() == 0 ||
        std::atomic_ref<const int32_t>(slot.size).load() != regionSize)
      continue;
    for (char* block = base;;) {
      void* const payload = block + TSharedMemoryPool::KHeaderSize;
      const int64_t size = TSharedMemoryPool::SBlockSize(payload);
      if (size == TSharedMemoryPool::KEndMarker)
        break;
      if (size < TSharedMemoryPool::KHeaderSize || block + size > base + regionSize) {
        ADD_FAILURE() << "a size word leaves the region at " << static_cast<void*>(block);
        return -1;
      }
      if (TSharedMemoryPool::SState(payload).load() != TSharedMemoryPool::KFreeState)
        used += size;
      block += size;
    }
  }
  return used;
}

// Attached processes killed at random moments of their engine-object requests, most of which take
// a batch of blocks from the pool: the blocks of a batch meant for the process's cache never read
// in use, so each kill leaves the regions it hands on with what every process leaves behind and
// the one block it held at most. Without the batches' blocks kept as they are taken, a kill
// between the take and the keep left 14 blocks in use for good. More rounds with
// KESTRIX_KILL_ROUNDS.
TEST(EngineProcesses, KillsInTheMiddleOfPoolBatchesLeaveNoBlockInUse) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  const int32_t kills = KillRounds(8);
  ASSERT_TRUE(test::CreateAreaForChildren());
  ASSERT_TRUE(RunKilledRound(false, "KESTRIX_ENGINE_BATCHED", 5));
  std::mt19937 random(static_cast<uint32_t>(getpid()));
  std::vector<int64_t> costs;
  int64_t before = InUseInLeftRegions();
  for (int32_t kill = 0; kill < kills; ++kill) {
    const auto delayMs = static_cast<int32_t>(5 + random() % 25);
    ASSERT_TRUE(RunKilledRound(false, "KESTRIX_ENGINE_BATCHED", delayMs)) << kill;
    const int64_t after = InUseInLeftRegions();
    costs.push_back(after - before);
    before = after;
  }
  // What every process leaves is the least a kill cost; no kill costs more than a block past it.
  const int64_t least = *std::min_element(costs.begin(), costs.end());
  for (size_t kill = 0; kill < costs.size(); ++kill)
    EXPECT_LE(costs[kill], least + KLargestBatchedBlock) << "kill " << kill;
  test::EndAreaForChildren();
}

// Whether the attached process (stopped) is in the middle of a move that only its line of the
// audio-memory record tells of: a block it names is on no list and carries no taken mark (taken
// off the free list a moment ago, or linked for a give-back not yet on the list).
bool MidMoveOnlyItsLineTells(const OAudioMemoryRecord& r) {
  const auto load = [](const auto& word) { return std::atomic_ref(word).load(); };
  const int32_t count =
      std::clamp(load(r.poolCount), 0, 48) * OAudioMemoryAllocator::KBlocksPerPool;
  std::vector<bool> listed(static_cast<size_t>(count));
  const auto follow = [&](uint32_t next) {
    for (int32_t steps = 0; next < static_cast<uint32_t>(count) && steps < count && !listed[next];
         ++steps) {
      listed[next] = true;
      next = static_cast<uint32_t>(load(r.nextFree[next]));
    }
  };
  follow(static_cast<uint32_t>(load(r.freeHead)));
  follow(load(r.returnedHead[0]));
  follow(load(r.returnedHead[1]));
  for (const OAudioInFlight& line : r.inFlight[0]) {
    const int32_t named = std::min<int32_t>(load(line.count), OAudioInFlight::KCapacity);
    for (int32_t i = 0; i < named; ++i) {
      const uint16_t block = load(line.blocks[i]);
      if (block < count && !listed[block] && load(r.nextFree[block]) >= 0)
        return true;
    }
  }
  return false;
}

// An attached process killed in the middle of a move (stopped at random moments until one finds
// its blocks between the lists and its taken marks, then killed) costs the creator no block: what
// the process named on its line comes back.
TEST(EngineProcesses, AKillInTheMiddleOfAMoveCostsTheCreatorNoAudioBlock) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  ASSERT_TRUE(test::CreateAreaForChildren());
  ASSERT_EQ(RunAttachAndLeaveRound(), 0);
  const int32_t takeable = TakeableAudioBlocks();
  test::ChildProcess churned;
  ASSERT_TRUE(test::StartChildWithRole(churned, "KESTRIX_ENGINE_CHURNED"));
  ASSERT_TRUE(test::PollUntil(
      [] { return test::UseQueuePool() && OEngineArea::SGetObject(KChildStarted) != nullptr; }));
  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  std::mt19937 random(static_cast<uint32_t>(getpid()));
  int32_t looks = 0;
  bool caught = false;
  for (; looks < 20000 && !caught; ++looks) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    churned.Kill(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    caught = MidMoveOnlyItsLineTells(record);
    if (!caught)
      churned.Kill(SIGCONT);
  }
  churned.Kill(SIGKILL);
  churned.Wait();
  EXPECT_TRUE(test::PollUntil([] { return test::AttachedFlag() == 0; }));
  OEngineArea::SSetObject(KChildStarted, nullptr);
  EXPECT_TRUE(caught) << "no move caught in " << looks << " looks";
  EXPECT_EQ(TakeableAudioBlocks(), takeable);
  EXPECT_EQ(OAudioMemoryAllocator::SStatistics().usedBlocks, 0);
  test::EndAreaForChildren();
}

TEST(EngineProcesses, AKilledAttachedProcessIsNoticedAndTheNextOneAttaches) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  ASSERT_TRUE(test::CreateAreaForChildren());
  ASSERT_EQ(RunAttachAndLeaveRound(), 0);
  const TAreaUse settled = AreaUse();

  const OAudioMemoryRecord& record = *OAudioMemoryAllocator::SRecord();
  ASSERT_TRUE(RunKilledRound(true));
  EXPECT_EQ(std::atomic_ref<const int32_t>(record.usedBlocks).load(), 0);
  EXPECT_EQ(log.MessagesOn("Logging").size(), 1u);

  ASSERT_EQ(RunAttachAndLeaveRound(), 0);
  // Its object-pool region went to the next process, and its handle heap (whose layout only it
  // knew) was unmapped and its slot freed when it was noticed.
  EXPECT_EQ(AreaUse().slots, settled.slots);
  test::EndAreaForChildren();
}

TEST(EngineProcesses, AnAttachedProcessWhoseCreatorIsKilledWorksOnAloneAndLeavesNothing) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  test::ChildProcess creator;
  ASSERT_TRUE(test::AttachToCreatorChild(creator, "KESTRIX_ENGINE_KILLED_CREATOR"));
  EXPECT_TRUE(TakeAndGiveBack());
  creator.Kill(SIGKILL);
  creator.Wait();
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SPeerDetached(); }));
  // Its work goes on in memory of its own, and it leaves without waiting on the dead creator.
  EXPECT_TRUE(TakeAndGiveBack());
  EXPECT_NE(OQueuePool::SGet(), nullptr);
  OEngineMemory::SStop();
  unsetenv("KESTRIX_ENGINE_AREA");
  for (const std::string& line : log.MessagesOn("Logging"))
    EXPECT_EQ(line.find("gave up"), std::string::npos) << line;
  EXPECT_TRUE(test::AreaObjects().empty());
}

TEST(EngineProcesses, TheAttachedProcessWorksTheEngineThatTheCreatorsGuiSideMade) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_ENGINE_WORKER"));

  // The attached process lays the engine object pool out and makes the queue pool.
  ASSERT_TRUE(
      test::PollUntil([] { return OEngineArea::SGetObject(KAreaEntryQueuePool) != nullptr; }));
  ASSERT_NE(OQueuePool::SGet(), nullptr);
  ASSERT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildStarted) != nullptr; }));

  OEngine* const engine = OEngine::SGetOrCreate();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(OEngineArea::SGetObject(KEngineConfirmed), engine);
  EXPECT_TRUE(test::PollUntil([] { return OEngineArea::SGetObject(KChildWorked) != nullptr; }))
      << child.ReadAll();
  // The pool references are the working process's pools: not this process's memory.
  EXPECT_EQ(engine->AllocateFromPool(1, 100), nullptr);
  EXPECT_EQ(engine->PoolStatistics(0).capacity, 0);

  OEngine::SRelease();
  OEngineArea::SSetObject(KParentReleased, test::Flag());
  test::EndWithAttachedChild(child);
}

} // namespace
} // namespace kestrix
