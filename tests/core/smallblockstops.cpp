// The small-block pool's corruption stops: a free inside a block, with a wrong size, outside the
// chunks or into a reused region, and a head chunk without free blocks, end the process with the
// stop message. Death tests run in a re-executed child.
#include "core/allocation.h"

#include "core/memory.h"
#include "tests/core/smallblockpooltest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrix {
namespace {

using test::Allocate;
using test::Free;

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

using SmallBlockStopsDeathTest = testing::Test;

// Frees inside a block (a byte past its start; for a tier of 208 bytes a step of its 16-byte
// alignment) and with a wrong size (another byte size, another tier, a tier's block freed as a
// small one).
TEST_F(SmallBlockStopsDeathTest, FreeingInsideABlockOrWithAWrongSizeStops) {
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
TEST_F(SmallBlockStopsDeathTest, BadFreesIntoTheRegionFreedIntoLastStop) {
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

TEST_F(SmallBlockStopsDeathTest, FreeingAPointerOutsideTheChunksStops) {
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

TEST_F(SmallBlockStopsDeathTest, AHeadChunkWithoutFreeBlocksStops) {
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
TEST_F(SmallBlockStopsDeathTest, AFreeIntoARegionReusedByAnotherSizeStops) {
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

TEST_F(SmallBlockStopsDeathTest, WithoutAHandlerTheStopStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto* const block = static_cast<uint8_t*>(SmallBlockAllocate(24));
        SmallBlockFree(block + 3, 24);
      },
      testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace kestrix
