/*
 * Checks the random byte source and the UUID text made from it, by looking at the bytes and
 * characters directly and by letting Python parse one result.
 */
#include "platform/random.h"

#include "tests/support/childprocess.h"
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace kestrix::platform {
namespace {

TEST(Random, FillsLargeBuffersCompletely) {
  std::vector<uint8_t> bytes(1 << 20, 0);
  ASSERT_EQ(FillRandomBytes(bytes.data(), bytes.size()), 0);
  // Every byte value appears in a megabyte of random data; a zero tail would show a short read.
  const std::set<uint8_t> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_FALSE(std::all_of(bytes.end() - 64, bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Random, UuidTextHasTheVersionFourLayout) {
  const std::string text = NewUuidText();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(text[i], '-') << text;
    else
      EXPECT_NE(std::string("0123456789abcdef").find(text[i]), std::string::npos) << text;
  }
  // Character 14 is the version digit; character 19 holds the variant, whose top bits 10 leave 8,
  // 9, a or b.
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  EXPECT_NE(NewUuidText(), text);
}

TEST(Random, PythonReadsTheUuidAsVersionFour) {
  const std::string text = NewUuidText();
  EXPECT_EQ(
      test::RunProgram({"/usr/bin/python3.11", "-c",
                        "import sys, uuid; assert uuid.UUID(sys.argv[1]).version == 4", text}),
      0)
      << text;
}

TEST(Random, UuidTextWritesBytesInOrder) {
  std::array<uint8_t, 16> bytes{};
  // Multiplying by 17 gives 0x00, 0x11 and so on up to 15 * 17 = 0xff, so each byte shows as a
  // doubled digit and swapped bytes would be visible in the text.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(UuidToText(bytes), "00112233-4455-6677-8899-aabbccddeeff");
}

} // namespace
} // namespace kestrix::platform
