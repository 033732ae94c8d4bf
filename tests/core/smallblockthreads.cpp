// The small-block pool used from several threads: blocks freed by other threads come back to their
// owner, an ended thread's heap and chunks pass to the threads after it, the thread that makes a
// chunk brings its pages in, and eight threads allocate and free at once.
#include "core/allocation.h"

#include "platform/system.h"
#include "tests/core/smallblockpooltest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

using test::Allocate;
using test::Free;
using test::UsedBlocks;

TEST(SmallBlockThreads, BlocksFreedByAnotherThreadComeBackToTheirOwner) {
  for (const size_t size : {45, 184}) {
    const int32_t before = UsedBlocks(size);
    std::vector<void*> blocks;
    for (int32_t i = 0; i < 200; ++i) {
      blocks.push_back(Allocate(size));
    }
    EXPECT_EQ(UsedBlocks(size), before + 200) << size;
    std::thread([&blocks, size] {
      for (void* block : blocks) {
        Free(block, size);
      }
    }).join();
    EXPECT_EQ(UsedBlocks(size), before) << size;
  }
}

// Four threads free the blocks of one owner while it goes on allocating and so takes back the
// blocks freed so far, also while frees into the same chunks are under way: every block comes
// back once, and none is handed out again while it is still in use.
TEST(SmallBlockThreads, BlocksFreedByManyThreadsWhileTheirOwnerAllocatesComeBackOnce) {
  constexpr int32_t kFreers = 4;
  constexpr uint32_t kBlocks = 40000;
  constexpr uint32_t kBatch = 32;
  for (const size_t size : {24, 120}) {
    const int32_t before = UsedBlocks(size);
    struct TMailbox {
      std::mutex lock;
      std::vector<uint32_t*> blocks;
      bool closed = false;
    };
    TMailbox mailboxes[kFreers];
    std::atomic<int32_t> reused{0};
    const auto free = [&](TMailbox& mailbox) {
      for (bool closed = false; !closed;) {
        std::vector<uint32_t*> taken;
        {
          const std::lock_guard<std::mutex> scope(mailbox.lock);
          taken.swap(mailbox.blocks);
          closed = mailbox.closed;
        }
        for (uint32_t* block : taken) {
          // The owner wrote the block's number into it and never wrote it again.
          reused += block[0] != block[1] ? 1 : 0;
          Free(block, size);
        }
        std::this_thread::yield();
      }
    };
    std::vector<std::thread> freers;
    for (TMailbox& mailbox : mailboxes) {
      freers.emplace_back(free, std::ref(mailbox));
    }
    std::vector<uint32_t*> batch;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      auto* const block = static_cast<uint32_t*>(Allocate(size));
      block[0] = i;
      block[1] = i;
      batch.push_back(block);
      if (batch.size() < kBatch) {
        continue;
      }
      TMailbox& mailbox = mailboxes[i / kBatch % kFreers];
      const std::lock_guard<std::mutex> scope(mailbox.lock);
      mailbox.blocks.insert(mailbox.blocks.end(), batch.begin(), batch.end());
      batch.clear();
    }
    for (TMailbox& mailbox : mailboxes) {
      const std::lock_guard<std::mutex> scope(mailbox.lock);
      mailbox.closed = true;
    }
    for (std::thread& freer : freers) {
      freer.join();
    }
    EXPECT_EQ(reused.load(), 0) << size;
    EXPECT_EQ(UsedBlocks(size), before) << size;
  }
}

TEST(SmallBlockThreads, AThreadThatEndsLeavesItsLiveBlocksToTheThreadsAfterIt) {
  constexpr size_t kSize = 47;
  constexpr int32_t kCount = 300;
  std::vector<uint8_t*> blocks;
  int32_t before = 0;
  std::thread([&] {
    before = UsedBlocks(kSize);
    for (int32_t i = 0; i < kCount; ++i) {
      blocks.push_back(static_cast<uint8_t*>(SmallBlockAllocate(kSize)));
      std::memset(blocks.back(), i, kSize);
    }
  }).join();
  // The blocks outlive their thread: they keep their contents, and any thread may free them.
  for (int32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(blocks[i][kSize - 1], static_cast<uint8_t>(i));
    if (i % 2 == 0) {
      SmallBlockFree(blocks[i], kSize);
    }
  }
  // The next thread that needs a heap adopts the ended one, with the blocks freed meanwhile.
  std::thread([&] {
    const TSmallBlockPoolState adopted = GetSmallBlockPoolState(kSize);
    EXPECT_EQ(adopted.chunkCount, (kCount + adopted.blocksPerChunk - 1) / adopted.blocksPerChunk);
    EXPECT_EQ(UsedBlocks(kSize), before + kCount / 2);
    for (int32_t i = 1; i < kCount; i += 2) {
      SmallBlockFree(blocks[i], kSize);
    }
    EXPECT_EQ(UsedBlocks(kSize), before);
    EXPECT_EQ(GetSmallBlockPoolState(kSize).emptyChunkCount, adopted.chunkCount);
  }).join();
}

// Allocates the blocks of `chunks` chunks of the size on the calling thread.
std::vector<void*> FillChunks(size_t size, int32_t chunks) {
  std::vector<void*> blocks(
      static_cast<size_t>(chunks * GetSmallBlockPoolState(size).blocksPerChunk));
  for (void*& block : blocks) {
    block = SmallBlockAllocate(size);
  }
  return blocks;
}

// The heap of an ended thread keeps one of its empty chunks per size, so the thread that adopts
// it allocates without making a chunk; it gives the other empty chunks back.
TEST(SmallBlockThreads, AnEndedThreadLeavesOneEmptyChunkToTheNextThread) {
  constexpr size_t kSize = 49;
  std::thread([] {
    const std::vector<void*> blocks = FillChunks(kSize, 3);
    for (void* block : blocks) {
      SmallBlockFree(block, kSize);
    }
    EXPECT_EQ(GetSmallBlockPoolState(kSize).emptyChunkCount, 3);
  }).join();
  std::thread([] {
    const TSmallBlockPoolState adopted = GetSmallBlockPoolState(kSize);
    EXPECT_EQ(adopted.chunkCount, 1);
    EXPECT_EQ(adopted.emptyChunkCount, 1);
    void* const block = SmallBlockAllocate(kSize);
    const TSmallBlockPoolState used = GetSmallBlockPoolState(kSize);
    EXPECT_EQ(used.chunkCount, 1) << "the kept chunk serves the block";
    EXPECT_EQ(used.emptyChunkCount, 0);
    SmallBlockFree(block, kSize);
  }).join();
}

// Blocks that another thread freed into several chunks of a running thread are taken back when
// that thread ends, and its chunks emptied so are given back but one, as if it had freed them.
TEST(SmallBlockThreads, AnEndedThreadGivesBackTheChunksThatOtherThreadsEmptied) {
  constexpr size_t kSize = 45;
  std::thread([] {
    const std::vector<void*> blocks = FillChunks(kSize, 3);
    std::thread([&blocks] {
      for (void* block : blocks) {
        SmallBlockFree(block, kSize);
      }
    }).join();
  }).join();
  std::thread([] {
    const TSmallBlockPoolState adopted = GetSmallBlockPoolState(kSize);
    EXPECT_EQ(adopted.chunkCount, 1);
    EXPECT_EQ(adopted.emptyChunkCount, 1);
  }).join();
}

// Blocks that another thread freed into a running thread's only chunk of a size (full, so out of
// the ring) are not lost when that thread ends: the thread that adopts its heap gets them back
// once it runs out of blocks of the size, without a new chunk.
TEST(SmallBlockThreads, BlocksFreedElsewhereBeforeTheirThreadEndsServeTheThreadAfterIt) {
  constexpr size_t kSize = 53;
  std::vector<void*> freed;
  std::thread([&freed] {
    const int32_t perChunk = GetSmallBlockPoolState(kSize).blocksPerChunk;
    for (int32_t i = 0; i < perChunk; ++i) {
      freed.push_back(SmallBlockAllocate(kSize));
    }
    std::thread([&freed] {
      for (void* block : freed) {
        SmallBlockFree(block, kSize);
      }
    }).join();
  }).join();
  std::vector<void*> again(freed.size());
  std::thread([&again] {
    for (void*& block : again) {
      block = SmallBlockAllocate(kSize);
    }
    EXPECT_EQ(GetSmallBlockPoolState(kSize).chunkCount, 1);
    for (void* block : again) {
      SmallBlockFree(block, kSize);
    }
    EXPECT_EQ(UsedBlocks(kSize), 0);
  }).join();
  std::sort(freed.begin(), freed.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, freed) << "the blocks freed elsewhere serve the adopting thread";
}

// Blocks are handed out without a write into them, yet the thread that makes a chunk brings the
// pages of its blocks into memory: a thread that frees blocks it did not allocate writes into
// each, and would otherwise take the page faults of pages it never asked for, falling behind the
// thread that allocates them.
TEST(SmallBlockThreads, TheThreadThatMakesAChunkBringsThePagesOfItsBlocksIn) {
  // A tier no other test uses, about 300 regions: far more than the pool keeps as spares.
  constexpr size_t kSize = 232;
  constexpr size_t kBlocks = 80000;
  std::vector<void*> blocks(kBlocks);
  const uint64_t residentBefore = platform::ReadProcessMemory().resident;
  std::thread([&blocks] {
    for (void*& block : blocks) {
      block = SmallObjectAllocate(kSize);
    }
  }).join();
  const uint64_t residentBuilt = platform::ReadProcessMemory().resident;
  EXPECT_GE(residentBuilt, residentBefore + kBlocks * kSize / 2)
      << residentBefore << " bytes in memory before, " << residentBuilt << " with the blocks";
  std::thread([&blocks] {
    for (void* block : blocks) {
      SmallObjectFree(block, kSize);
    }
  }).join();
  std::thread([] { EXPECT_EQ(UsedBlocks(kSize), 0); }).join();
}

// Eight threads allocate, fill, check and free blocks of every size and tier; a quarter of the
// blocks is handed to another thread and freed there. Once every block is back, each thread finds
// the blocks of its own chunks all free again, with free lists that match the counts.
TEST(SmallBlockThreads, EightThreadsAllocateAndFreeAtOnce) {
  constexpr int32_t kThreads = 8;
  struct TBlock {
    uint8_t* data;
    uint16_t size;
    uint8_t fill;
  };
  std::mutex handOverLock;
  std::vector<TBlock> handOver;
  std::atomic<int32_t> failures{0};
  std::barrier<> allFreed(kThreads);
  std::barrier<> handOverFreed(kThreads);
  // One size of each sub-pool: the byte sizes, then the largest size of each tier.
  std::vector<size_t> sizes;
  for (size_t size = 1; size <= size_t(kLargestSmallObject); size += size < 64 ? 1 : 16) {
    sizes.push_back(size);
  }

  const auto check = [&failures](const TBlock& block) {
    for (size_t k = 0; k < block.size; ++k) {
      if (block.data[k] != block.fill) {
        ++failures;
        return;
      }
    }
  };
  const auto takeHandedOver = [&] {
    const std::lock_guard<std::mutex> scope(handOverLock);
    if (handOver.empty()) {
      return TBlock{};
    }
    const TBlock block = handOver.back();
    handOver.pop_back();
    return block;
  };
  const auto run = [&](int32_t t) {
    // Blocks that live for the whole process (the empty-string singleton, for one) stay in use.
    std::vector<int32_t> usedBefore(kLargestSmallObject + 1);
    for (const size_t size : sizes) {
      usedBefore[size] = UsedBlocks(size);
    }
    std::mt19937 random(t);
    std::vector<TBlock> live;
    for (int32_t i = 0; i < 40000; ++i) {
      const auto size = static_cast<uint16_t>(1 + random() % kLargestSmallObject);
      const auto fill = static_cast<uint8_t>(random());
      auto* const data = static_cast<uint8_t*>(Allocate(size));
      // Every block is as aligned as an object of its size can need, up to 16 bytes.
      if (reinterpret_cast<uintptr_t>(data) % std::min<size_t>(16, size & -size) != 0) {
        ++failures;
      }
      std::memset(data, fill, size);
      live.push_back({data, size, fill});
      if (live.size() < 300 && random() % 3 != 0) {
        continue;
      }
      const size_t victim = random() % live.size();
      const TBlock block = live[victim];
      live[victim] = live.back();
      live.pop_back();
      check(block);
      if (random() % 4 == 0) {
        const std::lock_guard<std::mutex> scope(handOverLock);
        handOver.push_back(block);
        continue;
      }
      Free(block.data, block.size);
      if (const TBlock foreign = takeHandedOver(); foreign.data != nullptr) {
        check(foreign);
        Free(foreign.data, foreign.size);
      }
    }
    for (const TBlock& block : live) {
      check(block);
      Free(block.data, block.size);
    }
    allFreed.arrive_and_wait();
    for (TBlock foreign = takeHandedOver(); foreign.data != nullptr; foreign = takeHandedOver()) {
      check(foreign);
      Free(foreign.data, foreign.size);
    }
    handOverFreed.arrive_and_wait();
    for (const size_t size : sizes) {
      const TSmallBlockPoolState state = GetSmallBlockPoolState(size);
      EXPECT_TRUE(state.freeMapsMatchCounts) << "size " << size;
      EXPECT_EQ(state.chunkCount * state.blocksPerChunk - state.freeBlockCount, usedBefore[size])
          << "size " << size << ": every block came back to its owner";
      EXPECT_LE(state.emptyChunkCount, 5) << size;
    }
  };
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back(run, t);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0) << "a block was misaligned or handed out twice";
}

} // namespace
} // namespace kestrix
