// CRC-16 check values, whole and across chunks.
#include <gtest/gtest.h>

#include <string>

#include "core/crc.h"

namespace kestrix {
namespace {

TEST(Crc16, GivesThePublishedCheckValues) {
  const struct {
    std::string bytes;
    uint16_t crc;
  } cases[] = {
      {"123456789", 0xFEE8},
      {"abc", 0xCADB},
      {"", 0x0000},
      {std::string("\0", 1), 0x0000},
      {std::string("\xff", 1), 0x0202},
  };
  // The length is passed explicitly, so a zero byte counts as data and doesn't end the input.
  for (const auto& c : cases)
    EXPECT_EQ(Crc16(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes;
}

TEST(Crc16, UpdateContinuesAcrossChunks) {
  const char* text = "123456789";
  // The running value starts at 0 and carries the state between calls, so 4 and then 5 bytes give
  // the same result as all nine at once. An empty chunk leaves it unchanged.
  int32_t value = 0;
  UpdateCrc16(text, 4, &value);
  UpdateCrc16(text + 4, 5, &value);
  EXPECT_EQ(value, 0xFEE8);
  UpdateCrc16(text, 0, &value);
  EXPECT_EQ(value, 0xFEE8);
}

} // namespace
} // namespace kestrix
