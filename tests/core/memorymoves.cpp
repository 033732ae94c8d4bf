/*
 * Checks the raw memory helpers on small buffers: overlapping moves in both directions, fill and
 * compare, and page touching from unaligned starts.
 */
#include "core/memorymoves.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/systeminfo.h"

namespace kestrix {
namespace {

TEST(MemoryMoves, MemoryHelpersMoveOverlappingRangesAndTouchEveryPage) {
  std::string forward = "0123456789";
  // The source comes first and the destination second, so bytes 0 to 5 land at offsets 2 to 7.
  MemMove(forward.data(), forward.data() + 2, 6);
  EXPECT_EQ(forward, "0101234589");
  std::string backward = "0123456789";
  MemMove(backward.data() + 2, backward.data(), 6);
  EXPECT_EQ(backward, "2345676789");
  char buffer[4];
  MemSet(buffer, 0xAB, 4);
  EXPECT_EQ(MemCompare(buffer, "\xAB\xAB\xAB\xAB", 4), 0);
  MemZero(buffer, 4);
  EXPECT_LT(MemCompare(buffer, "\x00\x00\x00\x01", 4), 0);

  const size_t page = GetPageSize();
  std::vector<char> pages(4 * page);
  TouchPages(pages.data() + page / 2, 2 * page);
  TouchPages(pages.data() + pages.size() - 1, 1);
  TouchPages(nullptr, 0);
}

} // namespace
} // namespace kestrix
