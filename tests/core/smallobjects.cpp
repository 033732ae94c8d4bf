// The small-block pool's tiers of 64 to 256 bytes for small objects: every size aligned, distinct
// and keeping its bytes through reuse, and objects that move between threads and outlive them.
#include "core/allocation.h"

#include "tests/core/smallblockpooltest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

using test::UsedBlocks;

struct TFilledBlock {
  uint8_t* address;
  size_t size;
  uint8_t fill;
};

TFilledBlock MakeSmallObject(size_t size, uint8_t fill) {
  auto* const address = static_cast<uint8_t*>(SmallObjectAllocate(size));
  std::memset(address, fill, size);
  return {address, size, fill};
}

bool Holds(const TFilledBlock& block) {
  return std::all_of(block.address, block.address + block.size,
                     [&](uint8_t byte) { return byte == block.fill; });
}

void FreeSmallObjects(std::vector<TFilledBlock>& blocks) {
  for (const TFilledBlock& block : blocks) {
    SmallObjectFree(block.address, block.size);
  }
  blocks.clear();
}

TEST(SmallObjects, SmallObjectsOfEverySizeAreAlignedDistinctAndKeepTheirBytesThroughReuse) {
  std::mt19937 random(7);
  std::vector<TFilledBlock> blocks;
  for (int32_t round = 0; round < 3; ++round) {
    // Sizes below, across and above the tiers; 300 blocks each fill several chunks.
    for (size_t size : {1, 48, 63, 64, 65, 96, 100, 200, 255, 256, 257, 1000}) {
      const int32_t before = size <= 256 ? UsedBlocks(size) : 0;
      for (int32_t i = 0; i < 300; ++i) {
        blocks.push_back(MakeSmallObject(size, static_cast<uint8_t>(blocks.size() * 31 + round)));
        if (size >= 64) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().address) % 16, 0u) << size;
        }
      }
      if (size <= 256) {
        EXPECT_EQ(UsedBlocks(size), before + 300) << size << ": the pool serves it";
      }
    }
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
    // Free half in a scrambled order, so that the next round takes blocks back from the chunks.
    std::shuffle(blocks.begin(), blocks.end(), random);
    std::vector<TFilledBlock> freed(blocks.begin(), blocks.begin() + blocks.size() / 2);
    blocks.erase(blocks.begin(), blocks.begin() + blocks.size() / 2);
    FreeSmallObjects(freed);
  }
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
  FreeSmallObjects(blocks);
  SmallObjectFree(nullptr, 96);
  void* const empty = SmallObjectAllocate(0);
  SmallObjectFree(empty, 0);
}

// Frees and allocates from its destructor, which runs after the thread's other thread-local
// objects when the thread first used the pool after this object was made.
struct TLateUser {
  std::vector<TFilledBlock>* blocks = nullptr;
  ~TLateUser() {
    if (blocks == nullptr) {
      return;
    }
    FreeSmallObjects(*blocks);
    TFilledBlock late = MakeSmallObject(96, 0x5A);
    EXPECT_TRUE(Holds(late));
    SmallObjectFree(late.address, late.size);
  }
};
thread_local TLateUser tLateUser;

TEST(SmallObjects, SmallObjectsMoveBetweenThreadsAndOutliveTheThreadsThatMadeOrFreedThem) {
  constexpr int32_t kThreads = 4;
  constexpr int32_t kBlocks = 2000;
  const auto tierSize = [](int32_t i) { return 64 + static_cast<size_t>(i % 13) * 16; };
  std::vector<std::vector<TFilledBlock>> made(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int32_t i = 0; i < kBlocks; ++i) {
        made[t].push_back(MakeSmallObject(tierSize(i), static_cast<uint8_t>(t + i)));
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
      std::vector<TFilledBlock>& blocks = made[(t + 1) % kThreads];
      EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
      if (t == 0) {
        tLateUser.blocks = &blocks;
        SmallObjectFree(SmallObjectAllocate(80), 80);
        return;
      }
      if (t == 1) {
        FreeSmallObjects(blocks);
        return;
      }
      std::vector<TFilledBlock> own;
      for (int32_t i = 0; i < kBlocks; ++i) {
        own.push_back(MakeSmallObject(96, static_cast<uint8_t>(i)));
      }
      EXPECT_TRUE(std::all_of(own.begin(), own.end(), Holds));
      FreeSmallObjects(own);
      FreeSmallObjects(blocks);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<TFilledBlock> again;
  for (int32_t i = 0; i < kThreads * kBlocks; ++i) {
    again.push_back(MakeSmallObject(tierSize(i), static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(std::all_of(again.begin(), again.end(), Holds));
  FreeSmallObjects(again);
}

} // namespace
} // namespace kestrix
