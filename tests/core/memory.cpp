// The general allocator and the out-of-memory stop: the handler runs once with the message, the
// process ends with exit code 1, also when the address space really runs out (a child under
// RLIMIT_AS).
#include "core/memory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
  for (; n < message.length && n < sizeof(text) - 1; ++n) {
    text[n] = static_cast<char>(message.text[n]);
  }
  text[n] = 0;
  std::fprintf(stderr, "handler: %s (%u)\n", text, message.length);
}

void PrintAndRunOutAgain(TOutOfMemoryMessage message) {
  PrintMessage(message);
  AbortOutOfMemory();
}

// The bytes of address space the process has mapped now.
uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(GeneralAllocator, AllocatesAlignedBlocksAndIgnoresNull) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{1000}, size_t{1} << 20}) {
    void* const block = AllocateMemory(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    FreeMemory(block);
  }
  FreeMemory(nullptr);
  void* const heap = MallocOrDie(100);
  ASSERT_NE(heap, nullptr);
  free(heap);
}

using GeneralAllocatorDeathTest = testing::Test;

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
  limit.rlim_cur = MappedBytes() + (uint64_t{64} << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    _exit(3);
  }
  for (int32_t i = 0; i < 100000; ++i) {
    static_cast<volatile char*>(AllocateMemory(1 << 20))[0] = 1;
  }
  _exit(4);
}

TEST_F(GeneralAllocatorDeathTest, RunningOutOfAddressSpaceEndsTheProcessWithOne) {
  EXPECT_EXIT(ExhaustAddressSpace(), testing::ExitedWithCode(1),
              "handler: Out of memory \\(13\\)\n");
}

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

TEST_F(GeneralAllocatorDeathTest, WithoutAHandlerTheProcessEndsWithOne) {
  EXPECT_EXIT(AbortOutOfMemory(), testing::ExitedWithCode(1), "^$");
}

void PrintHook() {
  std::fprintf(stderr, "hook ran\n");
}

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

} // namespace
} // namespace kestrix
