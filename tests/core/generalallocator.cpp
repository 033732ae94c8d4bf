// The general allocator and the out-of-memory stop: the handler runs once with the message, the
// process ends with exit code 1, also when the address space really runs out (a child under
// RLIMIT_AS).
#include "core/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a failed allocation returns null, as the C library's does, instead
// of ending the process inside the sanitizer: the out-of-memory path is what these tests check.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace kestrix {
namespace {

void PrintMessage(TOutOfMemoryMessage message) {
  char text[64];
  uint32_t n = 0;
  // Stops one short of the buffer to leave room for the terminator. The units are narrowed one by
  // one, which is enough for the plain ASCII messages used here, and no memory is allocated for
  // the text.
  for (; n < message.length && n < sizeof(text) - 1; ++n) {
    text[n] = static_cast<char>(message.text[n]);
  }
  text[n] = 0;
  std::fprintf(stderr, "handler: %s (%u)\n", text, message.length);
}

void PrintAndRunOutAgain(TOutOfMemoryMessage message) {
  PrintMessage(message);
  // Enters the out-of-memory stop a second time from inside its own handler.
  AbortOutOfMemory();
}

// The bytes of address space the process has mapped now.
uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  // The first number in statm is the total program size in pages, so it is multiplied by the page
  // size to get bytes.
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(GeneralAllocator, AllocatesAlignedBlocksAndIgnoresNull) {
  // Size 0 is included: it too must give a real block that can be freed.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{1000}, size_t{1} << 20}) {
    void* const block = AllocateMemory(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    FreeMemory(block);
  }
  FreeMemory(nullptr);
  void* const heap = MallocOrDie(100);
  ASSERT_NE(heap, nullptr);
  // Memory from MallocOrDie belongs to the C library's heap and goes back through free, not
  // FreeMemory.
  free(heap);
}

TEST(GeneralAllocator, FurtherEntryPointsKeepTheirContracts) {
  auto* block = static_cast<uint8_t*>(AllocateZeroedMemory(10, 100));
  EXPECT_EQ(std::count(block, block + 1000, 0), 1000);
  EXPECT_GE(GetUsableSize(block), 1000u);
  block[0] = 7;
  block = static_cast<uint8_t*>(ReallocateMemory(block, 100000));
  EXPECT_EQ(block[0], 7);
  // Reallocating to size 0 frees the block and returns null, so there is nothing left to free
  // here.
  EXPECT_EQ(ReallocateMemory(block, 0), nullptr);
  EXPECT_EQ(GetUsableSize(nullptr), 0u);

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One check of 256 serves all three, because a page-aligned address is a multiple of 256 as
  // well.
  for (void* aligned : {AllocateAlignedMemory(256, 10), AllocatePageAlignedMemory(10),
                        AllocatePageRoundedMemory(page + 1)}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    FreeMemory(aligned);
  }
  // A single byte is rounded up to a whole page, so the usable size is at least one page.
  void* const rounded = AllocatePageRoundedMemory(1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rounded) % page, 0u);
  EXPECT_GE(GetUsableSize(rounded), page);
  FreeMemory(rounded);

  // With null for the array, the allocator creates the pointer array itself. It is a block of its
  // own, freed at the end after the elements.
  void** const zeroed = AllocateIndependentZeroed(3, 40, nullptr);
  const size_t sizes[] = {1, 70, 5000};
  void* given[3];
  // When the caller supplies the array, that same array is filled and returned, so it needs no
  // freeing.
  EXPECT_EQ(AllocateIndependent(3, sizes, given), given);
  for (int i = 0; i < 3; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(zeroed[i]);
    EXPECT_EQ(std::count(bytes, bytes + 40, 0), 40);
    EXPECT_GE(GetUsableSize(given[i]), sizes[i]);
    FreeMemory(zeroed[i]);
    FreeMemory(given[i]);
  }
  FreeMemory(zeroed);
}

TEST(GeneralAllocator, OptionsTakeTheThresholdsAndAPowerOfTwoGranularity) {
  const int32_t page = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
  const struct {
    int32_t option;
    int32_t value;
    int32_t taken;
  } cases[] = {
      {-1, 2 << 20, 1},  {-3, 256 << 10, 1}, {-2, page, 1}, {-2, 4 * page, 1},
      {-2, page / 2, 0}, {-2, 3 * page, 0},  {-2, -1, 0},   {0, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetMemoryOption(c.option, c.value), c.taken) << c.option << " " << c.value;
}

using GeneralAllocatorDeathTest = testing::Test;

// Half of the address range can never be granted, so the request fails at once without using up
// real memory. The 13 is the length of "Out of memory".
TEST_F(GeneralAllocatorDeathTest, AFailedAllocationCallsTheHandlerOnceAndExitsWithOne) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintMessage);
        AllocateMemory(SIZE_MAX / 2);
      },
      testing::ExitedWithCode(1), "handler: Out of memory \\(13\\)\n");
}

// Limits the address space to 64 MiB above what is mapped now (the sanitizer's reservations
// included) and allocates until it runs out.
void ExhaustAddressSpace() {
  SetOutOfMemoryHandler(PrintMessage);
  rlimit limit{};
  // The limit is relative to what is mapped already, so the room left does not depend on how large
  // the process has grown.
  limit.rlim_cur = MappedBytes() + (uint64_t{64} << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    // Codes 3 and 4 differ from the expected 1, so neither a refused limit nor a loop that never
    // ran out can pass for the out-of-memory stop.
    _exit(3);
  }
  // With 64 MiB of room and 1 MiB per block, memory runs out after some sixty rounds, long before
  // the loop ends.
  for (int32_t i = 0; i < 100000; ++i) {
    // The volatile write uses each block, so the compiler cannot leave the allocation out.
    static_cast<volatile char*>(AllocateMemory(1 << 20))[0] = 1;
  }
  _exit(4);
}

TEST_F(GeneralAllocatorDeathTest, RunningOutOfAddressSpaceEndsTheProcessWithOne) {
  EXPECT_EXIT(ExhaustAddressSpace(), testing::ExitedWithCode(1),
              "handler: Out of memory \\(13\\)\n");
}

// The handler calls the stop again. The anchored pattern allows its line just once, so the second
// entry must end the process without calling the handler anew.
TEST_F(GeneralAllocatorDeathTest, RunningOutAgainInsideTheHandlerEndsAtOnce) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintAndRunOutAgain);
        AbortOutOfMemory();
      },
      testing::ExitedWithCode(1), "^handler: Out of memory \\(13\\)\n$");
}

TEST_F(GeneralAllocatorDeathTest, FatalOutOfMemoryPassesItsMessage) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintMessage);
        FatalOutOfMemory({u"No room", 7});
      },
      testing::ExitedWithCode(1), "^handler: No room \\(7\\)\n$");
}

// The pattern matches an empty error stream: with no handler set, the stop is mute.
TEST_F(GeneralAllocatorDeathTest, WithoutAHandlerTheProcessEndsWithOne) {
  EXPECT_EXIT(AbortOutOfMemory(), testing::ExitedWithCode(1), "^$");
}

void PrintHook() {
  std::fprintf(stderr, "hook ran\n");
}

// Each statement runs in a child of its own, so the hook set in the first is not present in the
// second, which prints nothing. The last two end the process directly with their codes.
TEST_F(GeneralAllocatorDeathTest, TheExitHookRunsBeforeTermination) {
  EXPECT_EXIT(
      {
        SetBeforeTerminateHook(PrintHook);
        CallExitHookAndTerminate();
      },
      testing::ExitedWithCode(1), "^hook ran\n$");
  EXPECT_EXIT(CallExitHookAndTerminate(), testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(TerminateProcessWithCode(7), testing::ExitedWithCode(7), "^$");
  EXPECT_EXIT(TerminateWithFailure(), testing::ExitedWithCode(1), "^$");
}

TEST_F(GeneralAllocatorDeathTest, StatisticsPrintThreeLines) {
  // Printing returns normally, so the child ends itself with 0 to give the death test an exit to
  // check.
  EXPECT_EXIT(
      {
        PrintMemoryStatistics();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^max system bytes = +[0-9]+\nsystem bytes     = +[0-9]+\nin use bytes     = +[0-9]+\n$");
}

// The floor is 2 to the power of 32. After the decommit the block must still be readable and both
// ends must read zero again, not the 1 and 2 written before. The address given to mmap is only a
// hint without MAP_FIXED, so the kernel places the mapping elsewhere once the low range is
// reserved. The child turns all these checks into its exit code, 0 for success.
TEST_F(GeneralAllocatorDeathTest, HighMemoryLiesAboveFourGibibytesAndKeepsTheLowPartFree) {
  // Run in a child: the reservation of the low address space lasts for the whole process.
  EXPECT_EXIT(
      {
        constexpr uintptr_t kFloor = uintptr_t{1} << 32;
        constexpr size_t kSize = 3 * 4096;
        auto* const block = static_cast<uint8_t*>(AllocateHighMemoryOrDie(kSize));
        block[0] = 1;
        block[kSize - 1] = 2;
        DecommitMemory(block, kSize);
        // A mapping asked for at a low address that was free now lands above the floor.
        void* const low = mmap(reinterpret_cast<void*>(0x20000000), 4096, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const bool high = reinterpret_cast<uintptr_t>(block) >= kFloor &&
                          reinterpret_cast<uintptr_t>(low) >= kFloor;
        std::_Exit(high && block[0] == 0 && block[kSize - 1] == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kestrix
