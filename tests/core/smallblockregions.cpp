// The small-block pool's regions: when a size's regions take their pages, and when the memory of a
// set of blocks freed at once is given back.
#include "core/allocation.h"

#include "core/poolregions.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "tests/core/smallblockpooltest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

using test::UsedBlocks;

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
TEST(SmallBlockRegions, ASizeThatFilledARegionGetsThePagesOfItsNextRegionAtOnce) {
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
TEST(SmallBlockRegions, MemoryOfAFreedSetIsGivenBackLater) {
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

} // namespace
} // namespace kestrix
