// Compound blocks: blocks of every size keep their bytes and alignment, blocks move freely
// between threads, also through threads that end and thread-local objects that go after the
// thread's arrays, and empty slabs wait as spares, those beyond their number giving their pages
// back once they have waited.
#include "documents/compoundblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

struct TBlock {
  uint8_t* address;
  size_t size;
  uint8_t fill;
};

TBlock Make(size_t size, uint8_t fill) {
  auto* const address = static_cast<uint8_t*>(CompoundBlockAllocate(size));
  std::memset(address, fill, size);
  return {address, size, fill};
}

bool Holds(const TBlock& block) {
  return std::all_of(block.address, block.address + block.size,
                     [&](uint8_t byte) { return byte == block.fill; });
}

void FreeAll(std::vector<TBlock>& blocks) {
  for (const TBlock& block : blocks) {
    CompoundBlockFree(block.address, block.size);
  }
  blocks.clear();
}

TEST(CompoundBlocks, BlocksOfEverySizeAreAlignedDistinctAndKeepTheirBytesThroughReuse) {
  std::mt19937 random(7);
  std::vector<TBlock> blocks;
  for (int32_t round = 0; round < 3; ++round) {
    // Sizes below, across and above the pooled range; 300 blocks each cross several batches.
    for (size_t size : {1, 48, 63, 64, 65, 96, 100, 200, 255, 256, 257, 1000}) {
      for (int32_t i = 0; i < 300; ++i) {
        blocks.push_back(Make(size, static_cast<uint8_t>(blocks.size() * 31 + round)));
        if (size >= 64) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().address) % 16, 0u) << size;
        }
      }
    }
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
    // Free half in a scrambled order, so that the next round takes blocks back from the slabs.
    std::shuffle(blocks.begin(), blocks.end(), random);
    std::vector<TBlock> freed(blocks.begin(), blocks.begin() + blocks.size() / 2);
    blocks.erase(blocks.begin(), blocks.begin() + blocks.size() / 2);
    FreeAll(freed);
  }
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
  FreeAll(blocks);
  CompoundBlockFree(nullptr, 96);
}

// Frees and allocates from its destructor, which runs after the thread's arrays were handed back
// when the thread first used the blocks after this object was made.
struct TLateUser {
  std::vector<TBlock>* blocks = nullptr;
  ~TLateUser() {
    if (blocks == nullptr) {
      return;
    }
    FreeAll(*blocks);
    TBlock late = Make(96, 0x5A);
    EXPECT_TRUE(Holds(late));
    CompoundBlockFree(late.address, late.size);
  }
};
thread_local TLateUser tLateUser;

TEST(CompoundBlocks, BlocksMoveBetweenThreadsAndOutliveTheThreadsThatMadeOrFreedThem) {
  constexpr int32_t kThreads = 4;
  constexpr int32_t kBlocks = 2000;
  std::vector<std::vector<TBlock>> made(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int32_t i = 0; i < kBlocks; ++i) {
        made[t].push_back(Make(64 + static_cast<size_t>(i % 13) * 16, static_cast<uint8_t>(t + i)));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  threads.clear();
  // Each thread frees what another made: one only frees, one frees from its late destructor.
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TBlock>& blocks = made[(t + 1) % kThreads];
      EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
      if (t == 0) {
        tLateUser.blocks = &blocks;
        CompoundBlockFree(CompoundBlockAllocate(80), 80);
        return;
      }
      if (t == 1) {
        FreeAll(blocks);
        return;
      }
      std::vector<TBlock> own;
      for (int32_t i = 0; i < kBlocks; ++i) {
        own.push_back(Make(96, static_cast<uint8_t>(i)));
      }
      EXPECT_TRUE(std::all_of(own.begin(), own.end(), Holds));
      FreeAll(own);
      FreeAll(blocks);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<TBlock> again;
  for (int32_t i = 0; i < kThreads * kBlocks; ++i) {
    again.push_back(Make(64 + static_cast<size_t>(i % 13) * 16, static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(std::all_of(again.begin(), again.end(), Holds));
  FreeAll(again);
}

// Allocates blocks of the size for the number of slabs on a thread of its own (whose arrays go
// back when it ends), then frees them; returns the slab count while they were held.
int32_t HoldAndFree(size_t size, int32_t slabs) {
  int32_t during = 0;
  std::thread([&] {
    const int32_t perSlab = static_cast<int32_t>((KCompoundBlockSlabBytes - 64) / size);
    std::vector<TBlock> blocks;
    for (int32_t i = 0; i < slabs * perSlab; ++i) {
      blocks.push_back(Make(size, static_cast<uint8_t>(i)));
    }
    during = GetCompoundBlockSlabCount();
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
    FreeAll(blocks);
  }).join();
  return during;
}

TEST(CompoundBlocks, SparesBeyondTheirNumberGiveTheirPagesBackOnceTheyHaveWaited) {
  // Blocks of 256 bytes, a class that no other test uses, for 40 slabs more than the spares hold.
  const int32_t slabs = KCompoundBlockSpareSlabs + 40;
  const int32_t during = HoldAndFree(256, slabs);
  // A document let go and another read soon after: every slab waits as a spare and serves again.
  const int32_t freed = GetCompoundBlockSlabCount();
  const int32_t again = HoldAndFree(240, slabs);
  // Once the spares have waited, the next slab that becomes spare gives the oldest 40 back.
  std::this_thread::sleep_for(std::chrono::milliseconds(KCompoundBlockSpareDelayMs + 100));
  HoldAndFree(224, 1);
  const int32_t trimmed = GetCompoundBlockSlabCount();
  // The slabs that gave their pages back serve again.
  const int32_t reused = HoldAndFree(208, slabs);
  // The address sanitizer's tree pools nothing.
  if (during == 0) {
    return;
  }
  EXPECT_EQ(freed, during);
  EXPECT_EQ(again, during);
  EXPECT_EQ(trimmed, during - 40);
  EXPECT_GE(reused, during - 1);
  EXPECT_LE(reused, during + 1);
}

} // namespace
} // namespace kestrix
