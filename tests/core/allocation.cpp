// The small-block pool and class-level allocation: chunk accounting, the available ring, the
// release of empty chunks, the corruption stops and use from several threads; and the pool's
// tiers of 64 to 256 bytes for small objects.
//
// Accounting is per thread: each thread allocates from a heap of its own. The tests that follow
// chunks from their creation use odd sizes that no other test and no string buffer (always of even
// size) touches, so that they see fresh sub-pools; the others count the blocks in use before and
// after. Death tests run in a re-executed child.
#include "core/allocation.h"

#include "core/memory.h"
#include "core/poolregions.h"
#include "platform/clock.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

// Prints the stop message, so that a death test can match it.
void PrintMessage(TOutOfMemoryMessage message) {
  char text[600];
  uint32_t n = 0;
  for (; n < message.length && n < sizeof(text) - 1; ++n) {
    text[n] = message.text[n] < 0x80 ? static_cast<char>(message.text[n]) : '?';
  }
  text[n] = 0;
  std::fprintf(stderr, "stopped: %s\n", text);
}

// Blocks of the calling thread's sub-pool of the size handed out and not given back.
int32_t UsedBlocks(size_t size) {
  const TSmallBlockPoolState state = GetSmallBlockPoolState(size);
  EXPECT_TRUE(state.freeMapsMatchCounts) << "size " << size;
  return state.chunkCount * state.blocksPerChunk - state.freeBlockCount;
}

// A block of the pool: of the sub-pool of its byte size below 64, of its tier from 64 on.
void* Allocate(size_t size) {
  return size < size_t(kSmallBlockLimit) ? SmallBlockAllocate(size) : SmallObjectAllocate(size);
}

void Free(void* block, size_t size) {
  if (size < size_t(kSmallBlockLimit)) {
    SmallBlockFree(block, size);
    return;
  }
  SmallObjectFree(block, size);
}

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

TEST(SmallBlockPool, SmallObjectsOfEverySizeAreAlignedDistinctAndKeepTheirBytesThroughReuse) {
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

TEST(SmallBlockPool, SmallObjectsMoveBetweenThreadsAndOutliveTheThreadsThatMadeOrFreedThem) {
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

TEST(SmallBlockPool, BlocksFreedByAnotherThreadComeBackToTheirOwner) {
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
TEST(SmallBlockPool, BlocksFreedByManyThreadsWhileTheirOwnerAllocatesComeBackOnce) {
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

TEST(SmallBlockPool, AThreadThatEndsLeavesItsLiveBlocksToTheThreadsAfterIt) {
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
TEST(SmallBlockPool, AnEndedThreadLeavesOneEmptyChunkToTheNextThread) {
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
TEST(SmallBlockPool, AnEndedThreadGivesBackTheChunksThatOtherThreadsEmptied) {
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
TEST(SmallBlockPool, BlocksFreedElsewhereBeforeTheirThreadEndsServeTheThreadAfterIt) {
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
TEST(SmallBlockPool, TheThreadThatMakesAChunkBringsThePagesOfItsBlocksIn) {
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

// The pool's regions: 64 KiB, aligned to their size.
constexpr uintptr_t kRegionBytes = 64 * 1024;

uintptr_t RegionOf(const void* block) {
  return reinterpret_cast<uintptr_t>(block) & ~(kRegionBytes - 1);
}

// The pages of the region that are in memory.
int64_t ResidentPagesOf(uintptr_t region) {
  std::vector<unsigned char> resident(kRegionBytes / platform::PageSize());
  if (mincore(reinterpret_cast<void*>(region), kRegionBytes, resident.data()) != 0) {
    return -1;
  }
  return std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
}

// A size's first region takes its pages as its chunks are made, so that a size used for a few
// blocks holds the pages of those alone; once the size has filled a region, each further region
// it takes gets all its pages at once, which costs less than a page fault per page.
TEST(SmallBlockPool, ASizeThatFilledARegionGetsThePagesOfItsNextRegionAtOnce) {
  // A size no other test uses, on a thread of its own: its sub-pool starts empty.
  constexpr size_t kSize = 35;
  const auto regionPages = static_cast<int64_t>(kRegionBytes / platform::PageSize());
  // A spare region (one that held chunks before) has its pages already.
  const bool spareRegions = GetSmallBlockPoolRegions().spare > 0;
  std::thread([&] {
    std::vector<void*> blocks;
    std::set<uintptr_t> regions;
    while (regions.size() < 3) {
      blocks.push_back(SmallBlockAllocate(kSize));
      const uintptr_t region = RegionOf(blocks.back());
      if (!regions.insert(region).second) {
        continue;
      }
      const int64_t resident = ResidentPagesOf(region);
      if (regions.size() > 1) {
        EXPECT_EQ(resident, regionPages) << "region " << regions.size();
      } else if (!spareRegions) {
        EXPECT_LT(resident, regionPages / 2) << "the first region holds its first chunk's pages";
      }
    }
    for (void* block : blocks) {
      SmallBlockFree(block, kSize);
    }
    EXPECT_EQ(UsedBlocks(kSize), 0);
  }).join();
}

// The regions of a large set of blocks freed at once stay with the pool while their peak is
// recent, so that building the set again costs no system call and no page fault; once the peak
// is two to four seconds old, the next region taken gives the pages of the surplus back, all at
// once.
TEST(SmallBlockPool, MemoryOfAFreedSetIsGivenBackLater) {
  constexpr size_t kSize = 57;
  // About 200 regions of 64 KiB, 14 chunks of 71 blocks each.
  constexpr size_t kBlocks = 200000;
  constexpr int32_t kMinSpare = 64;
  std::vector<void*> blocks(kBlocks);
  for (void*& block : blocks) {
    block = SmallBlockAllocate(kSize);
    std::memset(block, 1, kSize);
  }
  const TSmallBlockPoolRegions built = GetSmallBlockPoolRegions();
  const uint64_t residentBuilt = platform::ReadProcessMemory().resident;
  for (void* block : blocks) {
    SmallBlockFree(block, kSize);
  }
  const TSmallBlockPoolRegions freed = GetSmallBlockPoolRegions();
  EXPECT_GE(freed.spare, built.spare + 190) << "the regions of the set wait for its next build";
  EXPECT_EQ(freed.givenBack, built.givenBack);

  platform::SleepMilliseconds(4100);
  // A size not used before takes a region.
  void* const block = SmallBlockAllocate(59);
  const TSmallBlockPoolRegions later = GetSmallBlockPoolRegions();
  const uint64_t residentLater = platform::ReadProcessMemory().resident;
  SmallBlockFree(block, 59);
  EXPECT_EQ(later.spare, kMinSpare);
  EXPECT_EQ(later.givenBack - freed.givenBack, freed.spare - 1 - kMinSpare);
  // Each region keeps one page of 4 KiB.
  const uint64_t givenBackBytes =
      static_cast<uint64_t>(later.givenBack - freed.givenBack) * 60 * 1024;
  EXPECT_GE(residentBuilt, residentLater + givenBackBytes / 2)
      << residentBuilt << " bytes in memory with the set, " << residentLater << " after";
}

using SmallBlockPoolDeathTest = testing::Test;

// Frees inside a block (a byte past its start; for a tier of 208 bytes a step of its 16-byte
// alignment) and with a wrong size (another byte size, another tier, a tier's block freed as a
// small one).
TEST_F(SmallBlockPoolDeathTest, FreeingInsideABlockOrWithAWrongSizeStops) {
  const struct {
    size_t allocated;
    ptrdiff_t offset;
    size_t freed;
    const char* message;
  } cases[] = {
      {24, 1, 24, "Misaligned deallocation"},
      {200, 1, 200, "Misaligned deallocation"},
      {200, 16, 200, "Misaligned deallocation"},
      {24, 0, 25, "Size mismatch upon deallocation"},
      {100, 0, 200, "Size mismatch upon deallocation"},
      {72, 0, 43, "Size mismatch upon deallocation"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetOutOfMemoryHandler(PrintMessage);
          auto* const block = static_cast<uint8_t*>(Allocate(c.allocated));
          Free(block + c.offset, c.freed);
        },
        testing::ExitedWithCode(1), std::string("stopped: Memory corrupt: ") + c.message + "\n")
        << c.allocated << " + " << c.offset << " freed as " << c.freed;
  }
}

// A free into the region the thread freed into last is checked without the region map: a pointer
// there that is no block still stops, with the same message as anywhere else.
TEST_F(SmallBlockPoolDeathTest, BadFreesIntoTheRegionFreedIntoLastStop) {
  constexpr size_t kSize = 44;
  // 93 blocks of 44 bytes rounded up to whole cache lines: where the next chunk's blocks start.
  constexpr ptrdiff_t kSlotBytes = 4096;
  const struct {
    ptrdiff_t offset;
    const char* message;
  } cases[] = {
      {1, "Misaligned deallocation"},
      // In the row of chunk headers in front of the region's first blocks.
      {-8, "Invalid deallocation"},
      {-128, "Invalid deallocation"},
      // Past the last block of the chunk, and in the next slot, which holds no chunk.
      {kSlotBytes - 4, "Invalid deallocation"},
      {kSlotBytes, "Invalid deallocation"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetOutOfMemoryHandler(PrintMessage);
          auto* const first = static_cast<uint8_t*>(SmallBlockAllocate(kSize));
          SmallBlockFree(SmallBlockAllocate(kSize), kSize);
          SmallBlockFree(first + c.offset, kSize);
        },
        testing::ExitedWithCode(1), std::string("stopped: Memory corrupt: ") + c.message + "\n")
        << c.offset;
  }
}

TEST_F(SmallBlockPoolDeathTest, FreeingAPointerOutsideTheChunksStops) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintMessage);
        void* const block = SmallBlockAllocate(24);
        static uint8_t elsewhere[24];
        SmallBlockFree(block, 24);
        SmallBlockFree(elsewhere, 24);
      },
      testing::ExitedWithCode(1), "stopped: Memory corrupt: Invalid deallocation\n");
}

TEST_F(SmallBlockPoolDeathTest, AHeadChunkWithoutFreeBlocksStops) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintMessage);
        void* const block = SmallBlockAllocate(24);
        // The header starts with the free count: claim it is full.
        const void* const chunk = FindSmallBlockChunk(block, 24);
        static_cast<uint8_t*>(const_cast<void*>(chunk))[0] = 0;
        SmallBlockAllocate(24);
      },
      testing::ExitedWithCode(1), "stopped: Memory corrupt: Heap corrupt on allocation \\(1\\)\n");
}

// A region whose chunks were all given back serves the next region of another size; a block of
// the old size freed again into it is refused, not taken as a block of the new size.
TEST_F(SmallBlockPoolDeathTest, AFreeIntoARegionReusedByAnotherSizeStops) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintMessage);
        std::vector<void*> old(3000);
        for (void*& block : old) {
          block = SmallBlockAllocate(40);
        }
        for (void* block : old) {
          SmallBlockFree(block, 40);
        }
        std::vector<uint8_t*> fresh(3000);
        for (size_t i = 0; i < fresh.size(); ++i) {
          fresh[i] = static_cast<uint8_t*>(SmallBlockAllocate(20));
          std::memset(fresh[i], static_cast<int>(i), 20);
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
          if (fresh[i][19] != static_cast<uint8_t>(i)) {
            std::fprintf(stderr, "block %zu overwritten\n", i);
            std::exit(2);
          }
        }
        SmallBlockFree(old.back(), 40);
      },
      testing::ExitedWithCode(1), "stopped: Memory corrupt: Invalid deallocation\n");
}

TEST_F(SmallBlockPoolDeathTest, WithoutAHandlerTheStopStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto* const block = static_cast<uint8_t*>(SmallBlockAllocate(24));
        SmallBlockFree(block + 3, 24);
      },
      testing::ExitedWithCode(1), "");
}

// Eight threads allocate, fill, check and free blocks of every size and tier; a quarter of the
// blocks is handed to another thread and freed there. Once every block is back, each thread finds
// the blocks of its own chunks all free again, with free lists that match the counts.
TEST(SmallBlockPool, EightThreadsAllocateAndFreeAtOnce) {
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
