// Handle memory in private mode: block sizes, handles, heap creation and release, a long random
// run, deferred frees from another thread, bad handles and heaps whose words another process
// damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"
#include "tests/engine/enginetest.h"
#include "tests/support/recordinglog.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

using HandleMemory = test::PrivateEngineWithoutQueuesTest;

uint32_t Allocate(uint32_t bytes) {
  uint32_t handle = 0;
  EXPECT_TRUE(OHandleMemory::SAllocate(handle, bytes));
  return handle;
}

TEST_F(HandleMemory, RequestsTakeBlocksOfTheirSizeClass) {
  const struct {
    uint32_t request;
    uint32_t block;
  } cases[] = {{1, 32}, {28, 32}, {29, 64}, {1020, 1024}, {1021, 1056}, {2050, 2112}};
  for (const auto& c : cases) {
    const uint32_t handle = Allocate(c.request);
    EXPECT_EQ(OHandleMemory::SBlockSize(handle), c.block) << c.request;
    OHandleMemory::SFree(handle, static_cast<int32_t>(c.request));
  }
}

// The area alone, without the engine memory's audio pools in the first slots.
class HandleMemoryInTheAreaAlone : public testing::Test {
protected:
  void SetUp() override {
    test::PrepareArea();
    ASSERT_NE(OEngineArea::SInit(0, false, false), nullptr);
  }
  void TearDown() override {
    OEngineArea::SExit();
    EXPECT_TRUE(test::AreaObjects().empty());
  }
};

TEST_F(HandleMemoryInTheAreaAlone, TheFirstHandleOfAHeapInSlot3Is0x3000F6) {
  for (int32_t i = 0; i < 3; ++i)
    ASSERT_EQ(OEngineArea::SAllocateSegment(0x10000), i);
  const uint32_t handle = Allocate(16);
  EXPECT_EQ(handle, 0x3000F6u);
  std::memset(OHandleMemory::SResolve(handle), 0x11, 16);
  EXPECT_EQ(static_cast<char*>(OHandleMemory::SResolve(handle)),
            static_cast<char*>(OEngineArea::SSegmentPointer(3)) + 0xF60);
  OHandleMemory::SFree(handle, 16);
}

TEST_F(HandleMemory, KeepsOneEmptyHeapAndReleasesTheSecond) {
  const uint32_t first = Allocate(0xC00000);
  const uint32_t second = Allocate(0xC00000);
  ASSERT_NE(first >> 20, second >> 20);
  EXPECT_EQ(OHandleMemory::SHeapCount(), 2);
  OHandleMemory::SFree(second, 0xC00000);
  EXPECT_EQ(OHandleMemory::SHeapCount(), 2);
  EXPECT_EQ(OHandleMemory::SEmptyHeapCount(), 1);
  OHandleMemory::SFree(first, 0xC00000);
  EXPECT_EQ(OHandleMemory::SHeapCount(), 1);
  EXPECT_EQ(OHandleMemory::SEmptyHeapCount(), 1);
  EXPECT_EQ(OEngineArea::SSegmentPointer(first >> 20), nullptr);
  // The heap that stays serves again without a new segment.
  const uint32_t again = Allocate(0xC00000);
  EXPECT_EQ(again >> 20, second >> 20);
  EXPECT_EQ(OHandleMemory::SEmptyHeapCount(), 0);
  OHandleMemory::SFree(again, 0xC00000);
}

TEST_F(HandleMemory, ARandomRunKeepsBlocksAlignedApartAndIntactAndCoalescesAtTheEnd) {
  struct TLive {
    uint32_t handle;
    uint32_t bytes;
    uint32_t tag;
  };
  std::mt19937 random(51);
  std::vector<TLive> live;
  // Per slot, the payload ranges in use: start offset -> end offset.
  std::map<uint32_t, std::map<uint32_t, uint32_t>> ranges;
  auto stamp = [](const TLive& block) {
    auto* const payload = static_cast<uint8_t*>(OHandleMemory::SResolve(block.handle));
    std::memcpy(payload, &block.tag, 4);
    std::memcpy(payload + block.bytes - 4, &block.tag, 4);
  };
  auto intact = [](const TLive& block) {
    auto* const payload = static_cast<uint8_t*>(OHandleMemory::SResolve(block.handle));
    return std::memcmp(payload, &block.tag, 4) == 0 &&
           std::memcmp(payload + block.bytes - 4, &block.tag, 4) == 0;
  };
  for (uint32_t step = 0; step < 100000; ++step) {
    if (!live.empty() && (random() % 2 == 0 || live.size() > 3000)) {
      const size_t index = random() % live.size();
      const TLive block = live[index];
      ASSERT_TRUE(intact(block)) << step;
      ranges[block.handle >> 20].erase((block.handle & 0xFFFFF) * 16);
      OHandleMemory::SFree(block.handle, static_cast<int32_t>(block.bytes));
      live[index] = live.back();
      live.pop_back();
      continue;
    }
    // Sizes spread over 1 byte to 1 MiB on a logarithmic scale.
    const uint32_t bytes = std::max<uint32_t>(
        8, static_cast<uint32_t>(std::exp2(std::uniform_real_distribution<double>(0, 20)(random))));
    const TLive block{Allocate(bytes), bytes, step};
    ASSERT_NE(block.handle, 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(OHandleMemory::SResolve(block.handle)) % 16, 0u);
    const uint32_t start = (block.handle & 0xFFFFF) * 16;
    auto& slotRanges = ranges[block.handle >> 20];
    const auto after = slotRanges.lower_bound(start);
    ASSERT_TRUE(after == slotRanges.end() || after->first >= start + bytes) << step;
    ASSERT_TRUE(after == slotRanges.begin() || std::prev(after)->second <= start) << step;
    slotRanges[start] = start + bytes;
    stamp(block);
    live.push_back(block);
  }
  for (const TLive& block : live) {
    ASSERT_TRUE(intact(block));
    OHandleMemory::SFree(block.handle, static_cast<int32_t>(block.bytes));
  }
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0);
  EXPECT_EQ(OHandleMemory::SHeapCount(), 1);
  // One free block spans the heap: the largest request of its class fits at its start.
  const uint32_t whole = Allocate(0xFC0000 - 4);
  EXPECT_EQ(whole & 0xFFFFF, OHandleMemory::KFirstPayload / 16);
  EXPECT_EQ(OHandleMemory::SHeapCount(), 1);
  OHandleMemory::SFree(whole, 0xFC0000 - 4);
}

TEST_F(HandleMemory, FreesOffTheOwnerThreadWaitForThePollAndKeepTheirOrder) {
  uint32_t blocks[3];
  uint32_t spacers[3];
  for (int32_t i = 0; i < 3; ++i) {
    blocks[i] = Allocate(100);
    spacers[i] = Allocate(100);
  }
  test::RunOnThreadOfKind(KAudio, [&] {
    for (const uint32_t handle : blocks)
      OHandleMemory::SFree(handle, 100);
  });
  for (const uint32_t handle : blocks)
    EXPECT_NE(OHandleMemory::SBlockSize(handle), 0u);
  OEngineArea::SPoll();
  for (const uint32_t handle : blocks)
    EXPECT_EQ(OHandleMemory::SBlockSize(handle), 0u);
  // The newest free block is the last one freed.
  EXPECT_EQ(Allocate(100), blocks[2]);
  OHandleMemory::SFree(blocks[2], 100);
  for (const uint32_t handle : spacers)
    OHandleMemory::SFree(handle, 100);
}

TEST_F(HandleMemory, AThreadWithoutAKindFreesThroughTheOwnerWhileTheOwnerAddsHeaps) {
  std::vector<uint32_t> freed;
  for (int32_t i = 0; i < 200; ++i)
    freed.push_back(Allocate(1000));
  std::thread helper([&freed] {
    for (const uint32_t handle : freed)
      OHandleMemory::SFree(handle, 1000);
  });
  // Meanwhile the owner makes heaps (new segments of this process) and fills them.
  std::vector<uint32_t> held;
  for (int32_t i = 0; i < 12; ++i)
    held.push_back(Allocate(0x600000));
  helper.join();
  for (const uint32_t handle : freed)
    EXPECT_NE(OHandleMemory::SBlockSize(handle), 0u) << "freed before the owner's poll";
  bool guiThreadOwns = true;
  test::RunOnThreadOfKind(KGui, [&] { guiThreadOwns = OHandleMemory::SIsMemoryOwnerThread(); });
  EXPECT_FALSE(guiThreadOwns) << "this thread said so first";
  OEngineArea::SPoll();
  for (const uint32_t handle : freed)
    EXPECT_EQ(OHandleMemory::SBlockSize(handle), 0u);
  for (const uint32_t handle : held)
    OHandleMemory::SFree(handle, 0x600000);
}

TEST_F(HandleMemory, AnAllocationOffTheOwnerThreadIsRefusedAndLogged) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const uint32_t owned = Allocate(100);
  const uint64_t dropped = TLogOnce::SDroppedCount();
  uint32_t handle = 1;
  std::thread([&handle] { EXPECT_FALSE(OHandleMemory::SAllocate(handle, 100)); }).join();
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(!log.MessagesOn("Internal Error").empty() || TLogOnce::SDroppedCount() > dropped);
  OHandleMemory::SFree(owned, 100);
}

TEST_F(HandleMemory, BadHandlesAndBadListLinksAreDroppedAndLoggedOnce) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const uint32_t a = Allocate(64);
  const uint32_t b = Allocate(64);
  const uint32_t slot = a >> 20;
  const uint32_t bad[] = {0xFFF00F6, slot << 20 | 0xF7, slot << 20 | 0x10, slot << 20 | 0xFFFFF,
                          b + 2};
  for (const uint32_t handle : bad)
    OHandleMemory::SFree(handle, 64);
  OHandleMemory::SFree(b, 64);
  OHandleMemory::SFree(b, 64);
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 1);
  // A list whose second link points at garbage frees the first block only.
  uint32_t* const head = OEngineArea::SOwnDeferredFreeList();
  auto* const node = static_cast<uint32_t*>(OHandleMemory::SResolve(a));
  node[0] = 0x12345678;
  node[1] = 64;
  *head = a;
  OHandleMemory::SDrainDeferredFrees(head);
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0);
  EXPECT_EQ(*head, 0u);
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("0x0fff00f6 is not mapped here"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("is no block in use"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("0x12345678"), std::string::npos) << lines[2];
}

// The last header place of a heap holds a real block (a 56-byte remainder up to the end block),
// and the place after it none. A handle of that next place, from a caller or from a deferred-free
// list the other process wrote, is no block in use: it is refused, never read in this process's
// record of the heap past its end (the record's word past the last place reads as a block in use,
// so that a bound off by one shows in what the caller gets back in every build).
TEST_F(HandleMemory, AHandlePastTheHeapsLastBlockPlaceIsRefusedOnEveryRoad) {
  OHandleMemory::SGiveBackCachedBlocks();
  // Blocks that tile a fresh heap up to a last block at its last header place.
  std::vector<uint32_t> requests;
  for (uint32_t block = 0x800000; block >= 0x1000; block /= 2)
    requests.push_back(block - 4);
  requests.push_back(92);
  requests.push_back(28);
  std::vector<uint32_t> blocks;
  for (const uint32_t request : requests)
    blocks.push_back(Allocate(request));
  const uint32_t slot = blocks[0] >> 20;
  ASSERT_EQ(blocks[0], slot << 20 | OHandleMemory::KFirstPayload / 16);
  const uint32_t last = blocks.back();
  ASSERT_EQ(last, slot << 20 | 0xFFFFC);
  ASSERT_EQ(OHandleMemory::SBlockSize(last), 56u);
  const int64_t used = OHandleMemory::SUsedBlockCount();
  const uint32_t pastLast = slot << 20 | 0xFFFFE;
  const uint32_t endBlock = slot << 20 | 0xFFFFF;
  uint32_t* const head = OEngineArea::SOwnDeferredFreeList();
  for (const uint32_t bad : {pastLast, endBlock}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(OHandleMemory::SBlockSize(bad), 0u);
    OHandleMemory::SFree(bad, 16);
    *head = bad;
    OHandleMemory::SDrainDeferredFrees(head);
    EXPECT_EQ(OHandleMemory::SUsedBlockCount(), used);
    EXPECT_EQ(OHandleMemory::SBlockSize(last), 56u);
  }
  // A list whose block at the last place links on past it frees that block only.
  auto* const node = static_cast<uint32_t*>(OHandleMemory::SResolve(last));
  node[0] = pastLast;
  node[1] = 28;
  *head = last;
  OHandleMemory::SDrainDeferredFrees(head);
  EXPECT_EQ(OHandleMemory::SBlockSize(last), 0u);
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), used - 1);
  blocks.pop_back();
  for (size_t i = 0; i < blocks.size(); ++i)
    OHandleMemory::SFree(blocks[i], static_cast<int32_t>(requests[i]));
  EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0);
  // The heap joined every block again: it serves a block of nearly all of it.
  OHandleMemory::SGiveBackCachedBlocks();
  const uint32_t whole = Allocate(0xF00000 - 4);
  EXPECT_EQ(whole >> 20, slot);
  OHandleMemory::SFree(whole, 0xF00000 - 4);
}

// Words of a heap as the other process sees them: the heap header's bitmaps and list heads, and a
// block header's previous offset, size, and list links.
constexpr size_t KFirstLevelWord = 12;
constexpr size_t KSecondLevelWords = 16;
constexpr size_t KHeadWords = 0x50;
constexpr size_t KHeadCount = 15 * 32;

struct TBlockHeader {
  int32_t previousOffset;
  uint32_t sizeAndFlags;
  uint64_t back;
  uint64_t forward;
};

TBlockHeader& HeaderOf(uint32_t handle) {
  return *reinterpret_cast<TBlockHeader*>(static_cast<char*>(OHandleMemory::SResolve(handle)) - 8);
}

// The offset of a block's header in its segment.
uint32_t HeaderOffsetOf(uint32_t handle) {
  return (handle & 0xFFFFF) * 16 - 8;
}

// The header place right after a heap's last one (where a block would be too small to fit).
constexpr uint32_t KPastLastHeader = 0xFFFFD8;

// A heap whose first block `a` and second block `b` (128 bytes each) are in use and whose third
// block is the free rest; the damage touches it, then `b` is freed or a block allocated.
struct THeapDamage {
  const char* what;
  void (*damage)(char* heap, uint32_t a, uint32_t b);
  bool seenOnFree;
};

const THeapDamage gHeapDamages[] = {
    {"list heads outside the segment",
     [](char* heap, uint32_t, uint32_t) {
       for (size_t i = 0; i < KHeadCount; ++i)
         reinterpret_cast<uint64_t*>(heap + KHeadWords)[i] = 0x7FFF00001000;
     },
     false},
    {"level bits over empty lists",
     [](char* heap, uint32_t, uint32_t) { std::memset(heap + KFirstLevelWord, 0xFF, 4 + 15 * 4); },
     false},
    {"a free size word that leaves the heap",
     [](char*, uint32_t, uint32_t b) {
       reinterpret_cast<TBlockHeader*>(reinterpret_cast<char*>(&HeaderOf(b)) + 128)->sizeAndFlags =
           0x7FFFFFE0 | 2;
     },
     false},
    {"a forward link into a block in use",
     [](char*, uint32_t a, uint32_t b) {
       reinterpret_cast<TBlockHeader*>(reinterpret_cast<char*>(&HeaderOf(b)) + 128)->forward =
           reinterpret_cast<uint64_t>(&HeaderOf(a));
     },
     false},
    {"a forward link onto the header place past the heap's last one",
     [](char* heap, uint32_t, uint32_t b) {
       reinterpret_cast<TBlockHeader*>(reinterpret_cast<char*>(&HeaderOf(b)) + 128)->forward =
           reinterpret_cast<uint64_t>(heap + KPastLastHeader);
     },
     false},
    {"a previous offset onto the header place past the heap's last one",
     [](char*, uint32_t, uint32_t b) {
       HeaderOf(b).sizeAndFlags &= ~2u;
       HeaderOf(b).previousOffset = static_cast<int32_t>(KPastLastHeader - HeaderOffsetOf(b));
     },
     true},
    {"a size in use that leaves the heap",
     [](char*, uint32_t, uint32_t b) { HeaderOf(b).sizeAndFlags = 0x1000000 | 3; }, true},
    {"a previous offset outside the segment",
     [](char*, uint32_t, uint32_t b) {
       HeaderOf(b).sizeAndFlags &= ~2u;
       HeaderOf(b).previousOffset = -0x2000000;
     },
     true},
    {"a previous offset onto a block in use",
     [](char*, uint32_t, uint32_t b) {
       HeaderOf(b).sizeAndFlags &= ~2u;
       HeaderOf(b).previousOffset = -128;
     },
     true},
    {"the head of the freed block's list onto a block in use",
     [](char* heap, uint32_t a, uint32_t b) {
       // The rest behind `b` reads in use, so that `b` is listed alone, at the head of the list
       // of 128-byte blocks (level 0, list 4).
       reinterpret_cast<TBlockHeader*>(reinterpret_cast<char*>(&HeaderOf(b)) + 128)->sizeAndFlags |=
           1;
       reinterpret_cast<uint64_t*>(heap + KHeadWords)[128 / 32] =
           reinterpret_cast<uint64_t>(&HeaderOf(a));
     },
     true},
};

TEST_F(HandleMemory, ADamagedHeapIsRefusedKeepsItsBlocksAndTheOtherHeapsServe) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const uint64_t droppedBefore = TLogOnce::SDroppedCount();
  int32_t refusals = 0;
  for (const THeapDamage& c : gHeapDamages) {
    // The blocks freed in the last round go back to their heap, not out again from the cache.
    OHandleMemory::SGiveBackCachedBlocks();
    const uint32_t a = Allocate(100);
    const uint32_t b = Allocate(100);
    const uint32_t slot = a >> 20;
    ASSERT_EQ(b >> 20, slot) << c.what;
    std::memset(OHandleMemory::SResolve(a), 0x5A, 100);
    c.damage(static_cast<char*>(OEngineArea::SSegmentPointer(slot)), a, b);
    // The freed block reaches its heap's words at once, not after the cache kept it a while.
    if (c.seenOnFree) {
      OHandleMemory::SFree(b, 100);
      OHandleMemory::SGiveBackCachedBlocks();
    }
    // The damaged heap serves no more: every block comes from another one.
    std::vector<uint32_t> more;
    for (int32_t i = 0; i < 20; ++i) {
      more.push_back(Allocate(100 + 300 * i));
      EXPECT_NE(more.back() >> 20, slot) << c.what;
    }
    for (size_t i = 0; i < more.size(); ++i)
      OHandleMemory::SFree(more[i], static_cast<int32_t>(100 + 300 * i));
    const auto* const payload = static_cast<const uint8_t*>(OHandleMemory::SResolve(a));
    EXPECT_TRUE(std::all_of(payload, payload + 100, [](uint8_t x) { return x == 0x5A; })) << c.what;
    // Its blocks still free once each; the last one takes the damaged heap's segment with it.
    OHandleMemory::SFree(a, 100);
    if (!c.seenOnFree)
      OHandleMemory::SFree(b, 100);
    EXPECT_EQ(OHandleMemory::SBlockSize(a), 0u) << c.what;
    EXPECT_EQ(OEngineArea::SSegmentPointer(slot), nullptr) << c.what;
    EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0) << c.what;
    EXPECT_EQ(OHandleMemory::SHeapCount(), 1) << c.what;
    ++refusals;
  }
  // One line for the first damaged heap; the others are counted.
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("is damaged"), std::string::npos) << lines[0];
  EXPECT_EQ(TLogOnce::SDroppedCount() - droppedBefore, static_cast<uint64_t>(refusals - 1));
}

// A size word the other process changed so that the block being freed, or the free block after
// it, covers a block in use (within its list's size class): the free is refused, the heap taken
// out of service, and the block in use is never handed out again nor written.
TEST_F(HandleMemory, AFreeWhoseSizeWordCoversABlockInUseIsRefused) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  const uint64_t droppedBefore = TLogOnce::SDroppedCount();
  const struct {
    const char* what;
    // Four blocks one after the other; block 2 is freed first when `freeTwo`, then the size word
    // of block `damaged` grows by `grow` bytes over block `kept`, and block 1 is freed.
    uint32_t requests[4];
    bool freeTwo;
    int32_t damaged;
    uint32_t grow;
    int32_t kept;
  } cases[] = {
      {"the freed block grown over the next block in use", {100, 100, 100, 100}, false, 1, 128, 2},
      {"the free block after it grown over the block in use behind that",
       {100, 100, 4092, 28},
       true,
       2,
       32,
       3},
  };
  for (const auto& c : cases) {
    // The blocks come one after the other from the heap's free rest, not from the cache.
    OHandleMemory::SGiveBackCachedBlocks();
    uint32_t blocks[4];
    for (int32_t i = 0; i < 4; ++i)
      blocks[i] = Allocate(c.requests[i]);
    const uint32_t slot = blocks[0] >> 20;
    const uint32_t kept = blocks[c.kept];
    const uint32_t keptBytes = c.requests[c.kept];
    std::memset(OHandleMemory::SResolve(kept), 0x5A, keptBytes);
    if (c.freeTwo)
      OHandleMemory::SFree(blocks[2], static_cast<int32_t>(c.requests[2]));
    OHandleMemory::SGiveBackCachedBlocks();
    HeaderOf(blocks[c.damaged]).sizeAndFlags += c.grow;
    OHandleMemory::SFree(blocks[1], static_cast<int32_t>(c.requests[1]));
    OHandleMemory::SGiveBackCachedBlocks();
    // Blocks of the same sizes again: none lies over the kept block, which stays whole.
    std::vector<std::pair<uint32_t, uint32_t>> more;
    for (int32_t round = 0; round < 2; ++round) {
      for (int32_t i = 1; i < 4; ++i) {
        more.emplace_back(Allocate(c.requests[i]), c.requests[i]);
        const uint32_t start = (more.back().first & 0xFFFFF) * 16;
        const uint32_t keptStart = (kept & 0xFFFFF) * 16;
        EXPECT_TRUE(more.back().first >> 20 != slot || start + c.requests[i] <= keptStart ||
                    start >= keptStart + keptBytes)
            << c.what;
      }
    }
    for (const auto& [handle, bytes] : more)
      OHandleMemory::SFree(handle, static_cast<int32_t>(bytes));
    const auto* const payload = static_cast<const uint8_t*>(OHandleMemory::SResolve(kept));
    EXPECT_TRUE(std::all_of(payload, payload + keptBytes, [](uint8_t x) { return x == 0x5A; }))
        << c.what;
    EXPECT_EQ(OHandleMemory::SBlockSize(blocks[1]), 0u) << c.what;
    for (int32_t i = 0; i < 4; ++i) {
      if (i != 1 && !(c.freeTwo && i == 2))
        OHandleMemory::SFree(blocks[i], static_cast<int32_t>(c.requests[i]));
    }
    EXPECT_EQ(OHandleMemory::SUsedBlockCount(), 0) << c.what;
    EXPECT_EQ(OHandleMemory::SHeapCount(), 1) << c.what;
  }
  // Each refusal logged once per process, or counted.
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  for (const std::string& line : lines)
    EXPECT_NE(line.find("is damaged"), std::string::npos) << line;
  EXPECT_EQ(lines.size() + (TLogOnce::SDroppedCount() - droppedBefore), std::size(cases));
}

// A range is resolved only when all of it lies inside its segment as this process mapped it.
TEST_F(HandleMemory, ARangeIsResolvedOnlyInsideItsSegment) {
  const uint32_t handle = Allocate(100);
  const uint32_t slot = handle >> 20;
  const uint32_t last = slot << 20 | (OHandleMemory::KHeapSize / 16 - 1);
  const struct {
    const char* what;
    uint32_t handle;
    uint32_t bytes;
    bool resolved;
  } cases[] = {
      {"a block in use", handle, 100, true},
      {"the segment's last 16 bytes", last, 16, true},
      {"one byte past the segment's end", last, 17, false},
      {"a size that leaves the segment from its start", slot << 20, 0x1000001, false},
      {"the largest size", handle, 0xFFFFFFFF, false},
      {"a slot mapped nowhere", 0xFFF00000 | (handle & 0xFFFFF), 16, false},
  };
  for (const auto& c : cases) {
    void* const resolved = OHandleMemory::SResolveRange(c.handle, c.bytes);
    EXPECT_EQ(resolved != nullptr, c.resolved) << c.what;
    EXPECT_TRUE(!c.resolved || resolved == OHandleMemory::SResolve(c.handle)) << c.what;
  }
  OHandleMemory::SFree(handle, 100);
}

TEST_F(HandleMemory, PrintsTheTextAtAHandle) {
  const uint32_t handle = Allocate(16);
  std::strcpy(static_cast<char*>(OHandleMemory::SResolve(handle)), "engine");
  std::ostringstream stream;
  OHandleMemory::SPrintString(handle, stream);
  EXPECT_EQ(stream.str(), "engine");
  OHandleMemory::SFree(handle, 16);
}

} // namespace
} // namespace kestrix
