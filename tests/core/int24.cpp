/*
 * Checks the conversion between an int32_t and three bytes, lowest byte first, with bit 23 as the
 * sign, and that packing leaves the fourth byte alone.
 */
#include "core/int24.h"

#include <cstring>
#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(Int24, PacksAndUnpacksSignedLittleEndianValues) {
  const struct {
    uint8_t bytes[3];
    int32_t value;
  } cases[] = {
      {{0xFF, 0xFF, 0x7F}, 8388607}, {{0x00, 0x00, 0x80}, -8388608}, {{0x00, 0x00, 0x00}, 0},
      {{0xFE, 0xFF, 0xFF}, -2},      {{0x56, 0x34, 0x12}, 0x123456},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(Unpack24(entry.bytes), entry.value);
    uint8_t packed[4] = {0, 0, 0, 0xAA};
    Pack24(packed, entry.value);
    EXPECT_EQ(std::memcmp(packed, entry.bytes, 3), 0) << entry.value;
    EXPECT_EQ(packed[3], 0xAA) << "only three bytes are written";
  }
  // The top byte is dropped: 0x7F123456 is stored as 56 34 12 and reads back as 0x123456.
  uint8_t packed[3];
  Pack24(packed, 0x7F123456);
  EXPECT_EQ(Unpack24(packed), 0x123456);
}

} // namespace
} // namespace kestrix
