// The engine object pool taken from and given back to at once by four threads of one process, and
// by threads of both processes of a shared area (the test program started again as the attached
// process, KESTRIX_POOL_CHILD set). Every block holds its holder's tag mixed with its own address,
// checked whole before it is freed, so that a block handed to two holders, or written by another
// holder, is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/memory/area.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/queue.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

constexpr double KSeconds = 3.0;
constexpr int32_t KChildReady = 20;
constexpr int32_t KParentReady = 21;

// Takes and frees tagged blocks of 8 to 640 bytes for the given time, holding up to 64 at once;
// the number of blocks found not to hold their words when freed.
int64_t ChurnTaggedBlocks(uint64_t tag, uint32_t seed) {
  TSharedMemoryPool& pool = *OObject::SPool();
  std::mt19937 random(seed);
  std::vector<std::pair<uint64_t*, size_t>> live;
  int64_t damaged = 0;
  const auto word = [tag](const uint64_t* words) {
    return tag ^ reinterpret_cast<uint64_t>(words);
  };
  const auto free = [&](size_t index) {
    const auto [words, count] = live[index];
    damaged +=
        std::all_of(words, words + count, [&](uint64_t w) { return w == word(words); }) ? 0 : 1;
    pool.Free(words);
    live[index] = live.back();
    live.pop_back();
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(KSeconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int32_t step = 0; step < 64; ++step) {
      if (live.size() >= 64 || (!live.empty() && random() % 2 == 0)) {
        free(random() % live.size());
        continue;
      }
      const size_t count = 1 + random() % 80;
      auto* const words = static_cast<uint64_t*>(pool.Allocate(count * 8));
      std::fill(words, words + count, word(words));
      live.emplace_back(words, count);
    }
  }
  while (!live.empty())
    free(live.size() - 1);
  return damaged;
}

// Runs `threads` churns, each with a tag of its own, while the calling thread polls the area as
// an engine's thread does (the other process's segments are mapped meanwhile); the damaged
// blocks of all of them.
int64_t ChurnOnThreads(int32_t threads, uint64_t tagBase) {
  std::atomic<int64_t> damaged{0};
  std::atomic<int32_t> running{threads};
  std::vector<std::thread> churns;
  for (int32_t t = 0; t < threads; ++t) {
    churns.emplace_back([&, t] {
      damaged += ChurnTaggedBlocks(tagBase + static_cast<uint64_t>(t) * 0x0101010101010101,
                                   static_cast<uint32_t>(tagBase) + static_cast<uint32_t>(t));
      --running;
    });
  }
  while (running.load() > 0) {
    OEngineArea::SPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& churn : churns)
    churn.join();
  return damaged.load();
}

// A second process needs this one's code addresses (see CodeAddressesAreFixed).
[[maybe_unused]] const bool gCodeAddressesFixed = test::CodeAddressesAreFixed();

// The attached process: takes the queue pool up, says it is ready, churns with two threads once
// the creator is ready too, and leaves the area.
const bool gChildRan = [] {
  if (!std::getenv("KESTRIX_POOL_CHILD"))
    return false;
  test::AttachOrFinish();
  OQueuePool* const pool = OQueuePool::SGet();
  if (!pool || !test::PollUntil([pool] {
        return OEngineArea::SGetObject(KAreaEntryQueuePoolConfirmed) == pool;
      }))
    test::FinishChild(false, "pool");
  OEngineArea::SSetObject(KChildReady, test::Flag());
  if (!test::PollUntil([] { return OEngineArea::SGetObject(KParentReady) != nullptr; }))
    test::FinishChild(false, "creator ready");
  const int64_t damaged = ChurnOnThreads(2, 0xC0DE000000000000);
  OEngineMemory::SStop();
  test::FinishChild(damaged == 0, damaged == 0 ? "every block intact" : "blocks overwritten");
}();

using ObjectPool = test::PrivateEngineWithoutQueuesTest;

TEST_F(ObjectPool, FourThreadsTakeAndFreeTaggedBlocksAndNeverShareOne) {
  EXPECT_EQ(ChurnOnThreads(4, 0xA000000000000000), 0);
  EXPECT_EQ(OObject::SPool()->UsedBytes(), 0);
}

// A thread splits the tail off a block while another thread frees the block right behind it,
// the free started at every moment of the split in turn: the tail split off is always exactly the
// block's own, never a part of the neighbour being freed (whose bits the free clears meanwhile).
TEST_F(ObjectPool, AShrinkSplitsOffExactlyItsOwnTailWhileTheNextBlockIsFreed) {
  // Both blocks are larger than a thread keeps, so that each free goes back to the pool.
  constexpr int64_t KBlock = 16384;
  constexpr int64_t KKept = 9216;
  constexpr int32_t KRounds = 4000;
  TSharedMemoryPool& pool = *OObject::SPool();
  std::atomic<int32_t> round{-1};
  std::atomic<char*> next{nullptr};
  std::thread freer([&] {
    for (int32_t r = 0; r < KRounds; ++r) {
      while (round.load() != r)
        std::this_thread::yield();
      // Starts the free a little later each round, across the whole of the split.
      for (int32_t spin = 0; spin < (r % 200) * 8; ++spin)
        static_cast<void>(next.load(std::memory_order_relaxed));
      pool.Free(next.load());
      round.store(-1 - r);
    }
  });
  int32_t adjacent = 0;
  int32_t wrong = 0;
  for (int32_t r = 0; r < KRounds; ++r) {
    char* const block = static_cast<char*>(pool.Allocate(KBlock - 32));
    char* const neighbour = static_cast<char*>(pool.Allocate(KBlock - 32));
    next.store(neighbour);
    round.store(r);
    pool.ShrinkBlock(block, KKept);
    while (round.load() != -1 - r)
      std::this_thread::yield();
    if (neighbour == block + KBlock) {
      ++adjacent;
      wrong += TSharedMemoryPool::SBlockSize(block + KKept) != KBlock - KKept ? 1 : 0;
    }
    pool.Free(block);
  }
  freer.join();
  EXPECT_GT(adjacent, KRounds / 2);
  EXPECT_EQ(wrong, 0) << "tails that reached into the neighbour being freed";
  EXPECT_EQ(OObject::SPool()->UsedBytes(), 0);
}

TEST(EngineObjectPoolProcesses, BothProcessesTakeAndFreeTaggedBlocksAtOnceAndNeverShareOne) {
  if (!test::CodeAddressesAreFixed())
    GTEST_SKIP() << test::KRandomCodeAddresses;
  test::ChildProcess child;
  ASSERT_TRUE(test::StartAttachedChild(child, "KESTRIX_POOL_CHILD"));
  ASSERT_TRUE(test::PollUntil([] {
    static_cast<void>(OQueuePool::SGet());
    return OEngineArea::SGetObject(KChildReady) != nullptr;
  }));
  OEngineArea::SSetObject(KParentReady, test::Flag());
  EXPECT_EQ(ChurnOnThreads(2, 0xB000000000000000), 0);
  EXPECT_EQ(OObject::SPool()->UsedBytes(), 0);
  test::EndWithAttachedChild(child);
}

} // namespace
} // namespace kestrix
