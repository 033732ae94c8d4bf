/*
 * Checks stack capture and the naming of captured addresses against functions of this test
 * program. CaptureStackAddresses fills a caller's array with raw addresses, and DescribeStack and
 * DescribeAddress turn addresses into symbol, module, file and line. The two capture helpers must
 * stay out of line, because the tests look for their frames by name.
 */
#include "platform/stacktrace.h"

#include <gtest/gtest.h>

namespace kestrix::platform {

// The line of the CaptureStackAddresses call, three below this constant. A line added or removed
// between the two breaks the comparison.
constexpr int kCaptureLine = __LINE__ + 3;
__attribute__((noinline)) std::vector<StackFrame> CaptureFromNamedFunction() {
  void* addresses[64];
  const int count = CaptureStackAddresses(addresses, 64, 0);
  return DescribeStack(addresses, count);
}

__attribute__((noinline)) void CaptureTwice(void** first, void** second, int capacity) {
  CaptureStackAddresses(first, capacity, 0);
  CaptureStackAddresses(second, capacity, 1);
  // Keeps the second call from becoming a tail call, which would take this frame off the stack.
  asm volatile("" ::: "memory");
}

namespace {

bool NamesFunction(const std::vector<StackFrame>& frames, const std::string& name) {
  for (const StackFrame& frame : frames) {
    if (frame.symbol.find(name) != std::string::npos)
      return true;
  }
  return false;
}

} // namespace

TEST(StackTrace, CapturedTraceNamesTheCallingFunctionsWithFileAndLine) {
  const std::vector<StackFrame> frames = CaptureFromNamedFunction();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().symbol, "kestrix::platform::CaptureFromNamedFunction()");
  EXPECT_GT(frames.front().offset, 0u);
  EXPECT_NE(frames.front().module.find("platform_stacktrace"), std::string::npos);
  const std::string file = frames.front().file;
  // Drops the folder in front, so /work/tests/platform/stacktrace.cpp compares as
  // tests/platform/stacktrace.cpp. Without a "/tests/" in the path, npos + 1 is 0 and the path is
  // kept whole.
  EXPECT_EQ(file.substr(file.rfind("/tests/") + 1), "tests/platform/stacktrace.cpp");
  EXPECT_EQ(frames.front().line, kCaptureLine);
  EXPECT_TRUE(NamesFunction(
      frames, "CapturedTraceNamesTheCallingFunctionsWithFileAndLine_Test::TestBody()"));
}

namespace {

TEST(StackTrace, SkippedFramesArePassedOver) {
  void* first[8] = {};
  void* second[8] = {};
  CaptureTwice(first, second, 8);
  EXPECT_EQ(DescribeStack(first, 1).front().symbol,
            "kestrix::platform::CaptureTwice(void**, void**, int)");
  // Skipping one frame shifts the trace by one. Entry 0 of the first trace lies in CaptureTwice
  // itself and has no partner.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(first[i + 1], second[i]) << i;
}

TEST(StackTrace, ANullFollowsAShortTraceAndAFullOneIsNotOverrun) {
  // Each slot starts as the vector's own address, which tells untouched slots from written ones:
  // one null follows the trace, and the slot after it keeps the old value.
  std::vector<void*> room(4096, &room);
  const int count = CaptureStackAddresses(room.data(), 4000, 0);
  ASSERT_GT(count, 2);
  ASSERT_LT(count, 4000);
  EXPECT_EQ(room[count], nullptr);
  EXPECT_EQ(room[count + 1], &room);

  // With capacity 2 both slots take addresses and no null is added; the third shows that nothing
  // is written past the capacity.
  void* full[3] = {&room, &room, &room};
  EXPECT_EQ(CaptureStackAddresses(full, 2, 0), 2);
  EXPECT_NE(full[1], nullptr);
  EXPECT_EQ(full[2], &room);
  EXPECT_EQ(CaptureStackAddresses(full, 0, 0), 0);
}

TEST(StackTrace, AddressOutsideAnyModuleIsUnnamed) {
  const StackFrame frame = DescribeAddress(reinterpret_cast<const void*>(0x10));
  EXPECT_TRUE(frame.symbol.empty());
  EXPECT_EQ(frame.offset, 0u);
  EXPECT_TRUE(frame.module.empty());
  EXPECT_TRUE(frame.file.empty());
  EXPECT_EQ(frame.line, 0);
}

TEST(StackTrace, MangledNamesAreDemangledAndOthersKept) {
  EXPECT_EQ(DemangleSymbol("_ZN7kestrix8platform14DemangleSymbolEPKc"),
            "kestrix::platform::DemangleSymbol(char const*)");
  EXPECT_EQ(DemangleSymbol("main"), "main");
  EXPECT_EQ(DemangleSymbol(""), "");
}

} // namespace
} // namespace kestrix::platform
