// Compound blocks: blocks of every size keep their bytes and alignment, blocks move freely
// between threads, also through threads that end and thread-local objects that go after the
// thread's arrays, and empty slabs wait as spares up to their limit, the rest giving their pages
// back.
#include "documents/compoundblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(CompoundBlocks, EmptySlabsWaitAsSparesUpToTheirLimitAndTheRestGiveTheirPagesBack) {
  // Blocks of 256 bytes, a class that no other test uses, for 40 slabs more than the spares hold.
  constexpr size_t kSize = 256;
  constexpr int32_t kPerSlab = static_cast<int32_t>((KCompoundBlockSlabBytes - 64) / kSize);
  const int32_t slabs = KCompoundBlockSpareSlabs + 40;
  const int32_t before = GetCompoundBlockSlabCount();
  int32_t during = 0;
  int32_t reused = 0;
  // On a thread of its own, whose arrays go back when it ends.
  std::thread([&] {
    std::vector<TBlock> blocks;
    for (int32_t i = 0; i < slabs * kPerSlab; ++i) {
      blocks.push_back(Make(kSize, static_cast<uint8_t>(i)));
    }
    during = GetCompoundBlockSlabCount();
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
    FreeAll(blocks);
  }).join();
  const int32_t after = GetCompoundBlockSlabCount();
  // The spares, then the slabs that gave their pages back, serve as many blocks of another class.
  std::thread([&] {
    std::vector<TBlock> blocks;
    const int32_t perSlab = static_cast<int32_t>((KCompoundBlockSlabBytes - 64) / 240);
    for (int32_t i = 0; i < slabs * perSlab; ++i) {
      blocks.push_back(Make(240, static_cast<uint8_t>(i)));
    }
    reused = GetCompoundBlockSlabCount();
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), Holds));
    FreeAll(blocks);
  }).join();
  // The address sanitizer's tree pools nothing.
  if (during == 0) {
    return;
  }
  // Spare slabs of earlier tests served the first blocks; the spares filled up, the rest gave
  // their pages back.
  EXPECT_GE(during, before + slabs - KCompoundBlockSpareSlabs);
  EXPECT_GE(during - after, slabs - KCompoundBlockSpareSlabs);
  EXPECT_LE(during - after, slabs - KCompoundBlockSpareSlabs + 1);
  EXPECT_GE(reused, during - 1);
  EXPECT_LE(reused, during + 1);
}

} // namespace
} // namespace kestrix
