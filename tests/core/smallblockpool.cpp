// The small-block pool's chunks and class-level allocation: chunk accounting, the available ring,
// the release of empty chunks, blocks freed in any order, and the sizes that class allocation sends
// to the pool.
#include "core/allocation.h"

#include "tests/core/smallblockpooltest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace kestrix {
namespace {

using test::Allocate;
using test::Free;
using test::UsedBlocks;

TEST(SmallBlockPool, BlocksPerChunkDependOnTheSize) {
  const struct {
    size_t size;
    int32_t blocks;
  } cases[] = {{63, 65},
               {1, 255},
               {16, 255},
               {32, 128},
               {17, 240},
               // Tiers: 64 bytes, 65 to 80 (blocks of 80), ..., 241 to 256.
               {64, 64},
               {65, 51},
               {80, 51},
               {256, 16},
               {250, 16}};
  for (const auto& c : cases) {
    const int32_t before = UsedBlocks(c.size);
    void* const block = Allocate(c.size);
    EXPECT_EQ(GetSmallBlockPoolState(c.size).blocksPerChunk, c.blocks) << c.size;
    EXPECT_EQ(UsedBlocks(c.size), before + 1) << c.size;
    Free(block, c.size);
    EXPECT_EQ(UsedBlocks(c.size), before) << c.size;
  }
  EXPECT_EQ(GetSmallBlockLimit(), 64);
}

TEST(SmallBlockPool, AFullChunkLeavesTheRingAndRejoinsItAfterTheHead) {
  constexpr size_t kSize = 41;
  std::vector<void*> blocks;
  blocks.push_back(SmallBlockAllocate(kSize));
  const int32_t perChunk = GetSmallBlockPoolState(kSize).blocksPerChunk;
  ASSERT_EQ(perChunk, 99);
  while (blocks.size() < static_cast<size_t>(perChunk)) {
    blocks.push_back(SmallBlockAllocate(kSize));
  }
  TSmallBlockPoolState state = GetSmallBlockPoolState(kSize);
  EXPECT_EQ(state.chunkCount, 1);
  EXPECT_TRUE(state.availableRing.empty()) << "a full chunk is not in the ring";

  while (blocks.size() < 3 * static_cast<size_t>(perChunk)) {
    blocks.push_back(SmallBlockAllocate(kSize));
  }
  const void* const a = FindSmallBlockChunk(blocks[0], kSize);
  const void* const b = FindSmallBlockChunk(blocks[perChunk], kSize);
  const void* const c = FindSmallBlockChunk(blocks[2 * perChunk], kSize);
  state = GetSmallBlockPoolState(kSize);
  EXPECT_EQ(state.chunkCount, 3);
  EXPECT_TRUE(state.availableRing.empty());

  SmallBlockFree(blocks[5], kSize);
  SmallBlockFree(blocks[perChunk + 5], kSize);
  SmallBlockFree(blocks[2 * perChunk + 5], kSize);
  state = GetSmallBlockPoolState(kSize);
  EXPECT_EQ(state.availableRing, (std::vector<const void*>{a, c, b}))
      << "each chunk that gets a free block joins right after the head";
  EXPECT_EQ(state.freeBlockCount, 3);

  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % perChunk != 5) {
      SmallBlockFree(blocks[i], kSize);
    }
  }
  state = GetSmallBlockPoolState(kSize);
  EXPECT_EQ(state.emptyChunkCount, 3);
  EXPECT_EQ(state.freeBlockCount, 3 * perChunk);
}

// The blocks of a chunk all name its header, which lies apart from them, with the headers of the
// region's other chunks; a pointer that is no block of the size names none.
TEST(SmallBlockPool, ChunkHeadersLieApartFromTheirBlocks) {
  for (const size_t size : {size_t{1}, size_t{27}, size_t{63}, size_t{64}, size_t{249}}) {
    std::vector<uint8_t*> blocks;
    blocks.push_back(static_cast<uint8_t*>(Allocate(size)));
    const auto perChunk = static_cast<size_t>(GetSmallBlockPoolState(size).blocksPerChunk);
    while (blocks.size() < 2 * perChunk) {
      blocks.push_back(static_cast<uint8_t*>(Allocate(size)));
    }
    std::set<const void*> headers;
    for (uint8_t* block : blocks) {
      const auto* const header = static_cast<const uint8_t*>(FindSmallBlockChunk(block, size));
      ASSERT_NE(header, nullptr) << size;
      headers.insert(header);
      EXPECT_TRUE(header + 64 <= *std::min_element(blocks.begin(), blocks.end()) ||
                  header >= *std::max_element(blocks.begin(), blocks.end()) + size)
          << "a header among the blocks of size " << size;
    }
    EXPECT_GE(headers.size(), 2u) << size;
    EXPECT_LE(headers.size(), 3u) << size;
    static uint8_t elsewhere[256];
    EXPECT_EQ(FindSmallBlockChunk(elsewhere, size), nullptr);
    EXPECT_EQ(FindSmallBlockChunk(blocks[0] + 1, size), nullptr);
    EXPECT_EQ(FindSmallBlockChunk(blocks[0], 300), nullptr);
    for (uint8_t* block : blocks) {
      Free(block, size);
    }
  }
}

TEST(SmallBlockPool, FreeingSixEmptyChunksKeepsFive) {
  // A size of its own and a tier of its own.
  for (const size_t size : {51, 232}) {
    std::vector<void*> blocks;
    blocks.push_back(Allocate(size));
    const int32_t perChunk = GetSmallBlockPoolState(size).blocksPerChunk;
    while (blocks.size() < 6 * static_cast<size_t>(perChunk)) {
      blocks.push_back(Allocate(size));
    }
    EXPECT_EQ(GetSmallBlockPoolState(size).chunkCount, 6);
    for (void* block : blocks) {
      Free(block, size);
    }
    const TSmallBlockPoolState state = GetSmallBlockPoolState(size);
    EXPECT_EQ(state.chunkCount, 5) << size;
    EXPECT_EQ(state.emptyChunkCount, 5) << size;
    EXPECT_EQ(state.freeBlockCount, 5 * perChunk) << size;
    EXPECT_EQ(state.availableRing.size(), 5u) << size;

    void* const again = Allocate(size);
    EXPECT_EQ(GetSmallBlockPoolState(size).emptyChunkCount, 4) << "an empty chunk is reused";
    Free(again, size);
  }
}

// Chunks are given back in whatever order they empty; the table keeps every chunk that stays at
// its place, and the chunks kept and new ones serve the next blocks.
TEST(SmallBlockPool, ChunksEmptiedInAnyOrderLeaveTheTableWhole) {
  constexpr size_t kSize = 55;
  constexpr int32_t kChunks = 40;
  const int32_t perChunk = GetSmallBlockPoolState(kSize).blocksPerChunk;
  std::vector<void*> blocks(static_cast<size_t>(perChunk) * kChunks);
  const auto allocateAll = [&blocks, kChunks] {
    for (void*& block : blocks) {
      block = SmallBlockAllocate(kSize);
    }
    EXPECT_EQ(GetSmallBlockPoolState(kSize).chunkCount, kChunks);
  };
  const auto emptyChunk = [&blocks, perChunk](int32_t chunk) {
    for (int32_t i = 0; i < perChunk; ++i) {
      SmallBlockFree(blocks[static_cast<size_t>(chunk * perChunk + i)], kSize);
    }
  };
  allocateAll();
  // Every third chunk first, then the others from the last to the first.
  for (int32_t chunk = 0; chunk < kChunks; chunk += 3) {
    emptyChunk(chunk);
  }
  for (int32_t chunk = kChunks - 1; chunk >= 0; --chunk) {
    if (chunk % 3 != 0) {
      emptyChunk(chunk);
    }
  }
  const TSmallBlockPoolState state = GetSmallBlockPoolState(kSize);
  EXPECT_TRUE(state.freeMapsMatchCounts);
  EXPECT_EQ(state.chunkCount, 5);
  EXPECT_EQ(state.emptyChunkCount, 5);
  EXPECT_EQ(state.availableRing.size(), 5u);
  allocateAll();
  for (int32_t chunk = 0; chunk < kChunks; ++chunk) {
    emptyChunk(chunk);
  }
  EXPECT_EQ(UsedBlocks(kSize), 0);
}

// Blocks go back to their chunks in any order (in address order, in reverse, every other one
// first, from the middle out) and serve again, each once. One block of each chunk stays in use,
// so that no chunk empties and starts over.
TEST(SmallBlockPool, BlocksFreedInAnyOrderServeAgainEachOnce) {
  constexpr size_t kSize = 61;
  const auto perChunk = static_cast<size_t>(GetSmallBlockPoolState(kSize).blocksPerChunk);
  const size_t count = 3 * perChunk;
  const auto kept = [perChunk](size_t i) { return i % perChunk == perChunk / 2; };
  std::vector<size_t> forward;
  for (size_t i = 0; i < count; ++i) {
    forward.push_back(i);
  }
  const std::vector<size_t> reverse(forward.rbegin(), forward.rend());
  std::vector<size_t> alternate;
  for (size_t start : {0, 1}) {
    for (size_t i = start; i < count; i += 2) {
      alternate.push_back(i);
    }
  }
  std::vector<size_t> middleOut;
  for (size_t step = 0; step < count; ++step) {
    middleOut.push_back(step % 2 == 0 ? count / 2 + step / 2 : count / 2 - 1 - step / 2);
  }
  std::vector<void*> blocks(count);
  for (void*& block : blocks) {
    block = SmallBlockAllocate(kSize);
  }
  std::vector<void*> made = blocks;
  std::sort(made.begin(), made.end());
  for (const std::vector<size_t>& order : {forward, reverse, alternate, middleOut}) {
    for (size_t i : order) {
      if (!kept(i)) {
        SmallBlockFree(blocks[i], kSize);
      }
    }
    EXPECT_EQ(UsedBlocks(kSize), 3);
    EXPECT_EQ(GetSmallBlockPoolState(kSize).chunkCount, 3);
    for (size_t i = 0; i < count; ++i) {
      if (!kept(i)) {
        blocks[i] = SmallBlockAllocate(kSize);
      }
    }
    std::vector<void*> again = blocks;
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, made) << "every block serves again, and none twice";
  }
  for (void* block : blocks) {
    SmallBlockFree(block, kSize);
  }
}

TEST(SmallBlockPool, BlocksDoNotOverlapAndKeepTheirContents) {
  constexpr size_t kSize = 23;
  std::vector<uint8_t*> blocks;
  for (int32_t i = 0; i < 1000; ++i) {
    auto* const block = static_cast<uint8_t*>(SmallBlockAllocate(kSize));
    std::memset(block, i & 0xFF, kSize);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); i += 2) {
    SmallBlockFree(blocks[i], kSize);
  }
  for (size_t i = 1; i < blocks.size(); i += 2) {
    for (size_t k = 0; k < kSize; ++k) {
      ASSERT_EQ(blocks[i][k], i & 0xFF);
    }
    SmallBlockFree(blocks[i], kSize);
  }
  const TSmallBlockPoolState state = GetSmallBlockPoolState(kSize);
  EXPECT_EQ(state.freeBlockCount, state.chunkCount * state.blocksPerChunk);
  EXPECT_LE(state.chunkCount, 5);
}

TEST(SmallBlockPool, ClassAllocationSendsSmallSizesToThePool) {
  const int32_t used37 = UsedBlocks(37);
  void* const small = ClassAllocate(37);
  EXPECT_EQ(UsedBlocks(37), used37 + 1);
  void* const large = ClassAllocate(64);
  ClassFree(small, 37);
  ClassFree(large, 64);
  EXPECT_EQ(UsedBlocks(37), used37);

  // An array of 10 bytes takes 18 with its size in front; one of 56 takes 64 (general allocator).
  const int32_t used18 = UsedBlocks(18);
  const int32_t used56 = UsedBlocks(56);
  void* const array = ClassAllocateArray(10);
  EXPECT_EQ(UsedBlocks(18), used18 + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % 8, 0u);
  ClassFreeArray(array);
  EXPECT_EQ(UsedBlocks(18), used18);
  void* const bigArray = ClassAllocateArray(56);
  EXPECT_EQ(UsedBlocks(56), used56);
  ClassFreeArray(bigArray);
  ClassFreeArray(nullptr);
  SmallBlockFree(nullptr, 9);
}

struct TPoint : AAllocatable {
  int64_t x = 1;
  int64_t y = 2;
  int64_t z = 3;
};

TEST(SmallBlockPool, AllocatableClassesUseTheirExactSize) {
  const auto used = [] { return UsedBlocks(sizeof(TPoint)); };
  const int32_t before = used();
  auto* const point = new TPoint;
  EXPECT_EQ(used(), before + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(point) % alignof(TPoint), 0u);
  EXPECT_EQ(point->z, 3);
  delete point;
  EXPECT_EQ(used(), before);

  auto* const points = new TPoint[2];
  EXPECT_EQ(points[1].y, 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(points) % alignof(TPoint), 0u);
  delete[] points;

  alignas(TPoint) unsigned char place[sizeof(TPoint)];
  auto* const placed = new (place) TPoint;
  EXPECT_EQ(placed->x, 1);
  placed->~TPoint();
}

TEST(SmallBlockPool, AnArrayOfFourGibibytesIsFreedWithItsWholeSize) {
  // The stored total must not be cut to 32 bits: 4 GiB + 8 would read back as 8 and the block be
  // given to the pool, which stops on a block it never made. A block of the general allocator
  // whose 8-byte header says 4 GiB + 8 shows it without committing 4 GiB.
  void* const array = ClassAllocateArray(size_t(GetSmallBlockLimit()));
  const uint64_t total = (uint64_t{1} << 32) + 8;
  std::memcpy(static_cast<uint8_t*>(array) - sizeof total, &total, sizeof total);
  ClassFreeArray(array);
}

TEST(SmallBlockPool, ZeroBytesGetABlockOfOne) {
  void* const block = SmallBlockAllocate(0);
  ASSERT_NE(block, nullptr);
  SmallBlockFree(block, 0);
  void* const object = ClassAllocate(0);
  ASSERT_NE(object, nullptr);
  ClassFree(object, 0);
}

} // namespace
} // namespace kestrix
