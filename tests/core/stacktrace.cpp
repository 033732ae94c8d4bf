/*
 * Captures the running stack through two wrapper functions that are kept out of line, then checks
 * the raw addresses, the formatted lines and the text printed to a trace file.
 * CaptureThroughTwoFrames calls CaptureHere, which calls CaptureStackTrace, so the innermost
 * frames are known in advance. PrintedTrace opens a trace file, prints, closes it and reads the
 * text back, in that order. The last tests cover capacity, addresses without a symbol and the
 * shortening of source paths.
 */
#include "core/stacktrace.h"

#include <gtest/gtest.h>

#include <string>

#include "core/trace.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Functions of the test program itself with internal linkage: the dynamic symbol tables do not
// hold them, so naming them needs the program's full symbol table.
constexpr int kCaptureLine = __LINE__ + 2;
__attribute__((noinline)) int32_t CaptureHere(void** addresses, int32_t capacity, int32_t skip) {
  const int32_t count = CaptureStackTrace(addresses, capacity, skip);
  // A statement after the call keeps it from becoming a tail call, which would drop this frame
  // from the trace. The call must also stay two lines below kCaptureLine's definition.
  asm volatile("" ::: "memory");
  return count;
}

__attribute__((noinline)) int32_t CaptureThroughTwoFrames(void** addresses, int32_t capacity,
                                                          int32_t skip) {
  const int32_t count = CaptureHere(addresses, capacity, skip);
  asm volatile("" ::: "memory");
  return count;
}

// The trace lines PrintStackTrace writes for the addresses.
std::string PrintedTrace(void* const* addresses, int32_t count) {
  const test::TempFolder folder;
  const std::string path = folder / "trace.txt";
  EXPECT_TRUE(OpenTraceFile(path.c_str(), true));
  PrintStackTrace("Trace", addresses, count);
  CloseTraceFile();
  return test::ReadFile(path);
}

TEST(TStackTrace, PrintedTraceNamesTheTestFunctionAndItsCallees) {
  void* addresses[64];
  const int32_t count = CaptureThroughTwoFrames(addresses, 64, 0);
  // At least four frames: both wrappers, TestBody and its caller.
  ASSERT_GT(count, 3);
  const std::string trace = PrintedTrace(addresses, count);
  EXPECT_EQ(trace.rfind("Trace:    +", 0), 0u) << trace;
  EXPECT_NE(trace.find("  kestrix::(anonymous namespace)::CaptureHere(void**, int, int)"),
            std::string::npos)
      << trace;
  const size_t outer = trace.find("(anonymous namespace)::CaptureThroughTwoFrames");
  const size_t test =
      trace.find("TStackTrace_PrintedTraceNamesTheTestFunctionAndItsCallees_Test::TestBody()");
  ASSERT_NE(outer, std::string::npos) << trace;
  ASSERT_NE(test, std::string::npos) << trace;
  // Inner frames are printed before outer ones.
  EXPECT_LT(outer, test);
  const std::string place =
      "(tests/core/stacktrace.cpp, line " + std::to_string(kCaptureLine) + ")";
  EXPECT_NE(trace.find("CaptureHere(void**, int, int)  " + place), std::string::npos) << trace;
}

TEST(TStackTrace, SkippedFramesArePassedOverAndTheCallersFrameComesFirst) {
  void* direct[8] = {};
  void* skipped[8] = {};
  CaptureThroughTwoFrames(direct, 8, 0);
  CaptureThroughTwoFrames(skipped, 8, 1);
  const std::vector<std::string> first = FormatStackTrace(direct, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("CaptureHere("), std::string::npos) << first[0];
  EXPECT_NE(FormatStackTrace(skipped, 1)[0].find("CaptureThroughTwoFrames("), std::string::npos);
}

TEST(TStackTrace, CapacityBoundsTheCaptureAndANullEndsAShortOne) {
  void* room[5] = {&room, &room, &room, &room, &room};
  EXPECT_EQ(CaptureHere(room, 4, 0), 4);
  // The capture fills four slots and leaves the fifth, which still holds its marker.
  EXPECT_EQ(room[4], &room);
  EXPECT_EQ(CaptureHere(room, 0, 0), 0);

  // Prefilled with a non-null pointer, so the null found at large[count] was written by the
  // capture.
  std::vector<void*> large(2048, &large);
  const int32_t count = CaptureHere(large.data(), 2000, 0);
  ASSERT_LT(count, 2000);
  EXPECT_EQ(large[count], nullptr);
  // Formatting stops at that null although 2000 addresses are announced.
  EXPECT_EQ(FormatStackTrace(large.data(), 2000).size(), static_cast<size_t>(count));
}

TEST(TStackTrace, AddressWithoutASymbolPrintsQuestionMarksAtOffsetZero) {
  std::vector<char> heap(64);
  // Eight bytes into the block, yet the offset prints as zero because there is no symbol to
  // measure from.
  void* addresses[] = {heap.data() + 8};
  EXPECT_EQ(FormatStackTrace(addresses, 1), std::vector<std::string>{"   +00000  ???"});
}

TEST(TStackTrace, PathsKeepTheirLastThreeParts) {
  const struct {
    const char* path;
    const char* shortened;
  } cases[] = {
      {"/home/dev/src/core/io/file.cpp", "core/io/file.cpp"},
      {"a/b/c/d/e.cpp", "c/d/e.cpp"},
      {"/usr/lib/libz.so", "usr/lib/libz.so"},
      {"lib/x86_64/libc.so.6", "lib/x86_64/libc.so.6"},
      {"a/b.cpp", "a/b.cpp"},
      {"b.cpp", "b.cpp"},
      {"", ""},
  };
  // An absolute path of exactly three parts still loses its leading slash, while shorter relative
  // paths stay as they are.
  for (const auto& c : cases)
    EXPECT_EQ(ShortenTracePath(c.path), c.shortened) << c.path;
}

} // namespace
} // namespace kestrix
