// Byte-order conversion of values and arrays (vector and scalar paths) and swapping in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byteorder.h"

namespace kestrix {
namespace {

// Works on bytes in memory instead of number literals, so the expected result doesn't depend on
// the byte order of the machine. Orders 0, 2 and -1 must leave the bytes alone.
TEST(ByteOrder, SwapsOnlyForOrderOne) {
  const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
  for (const int32_t order : {0, 1, 2, -1}) {
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    ConvertByteOrder32(&value, order);
    uint8_t out[4];
    std::memcpy(out, &value, 4);
    if (order == 1) {
      EXPECT_EQ(out[0], 0x44);
      EXPECT_EQ(out[1], 0x33);
      EXPECT_EQ(out[2], 0x22);
      EXPECT_EQ(out[3], 0x11);
    } else {
      EXPECT_EQ(std::memcmp(out, bytes, 4), 0) << "order " << order;
    }
  }
}

TEST(ByteOrder, SignedAndUnsignedOverloadsAgree) {
  uint16_t u16 = 0x1234;
  int16_t s16 = 0x1234;
  ConvertByteOrder16(&u16, 1);
  ConvertByteOrder16(&s16, 1);
  EXPECT_EQ(u16, 0x3412);
  EXPECT_EQ(static_cast<uint16_t>(s16), 0x3412);

  // The low byte 0x80 becomes the top byte, so the swapped value is negative as a signed number.
  // It is compared as unsigned to match the literal.
  int32_t s32 = 0x01020380;
  ConvertByteOrder32(&s32, 1);
  EXPECT_EQ(static_cast<uint32_t>(s32), 0x80030201u);

  uint64_t u64 = 0x0102030405060708ull;
  int64_t s64 = 0x0102030405060708ll;
  ConvertByteOrder64(&u64, 1);
  ConvertByteOrder64(&s64, 1);
  EXPECT_EQ(u64, 0x0807060504030201ull);
  EXPECT_EQ(static_cast<uint64_t>(s64), 0x0807060504030201ull);
  // Order 0 leaves the value as the swap above made it, and doesn't swap it back.
  ConvertByteOrder64(&u64, 0);
  EXPECT_EQ(u64, 0x0807060504030201ull);
}

TEST(ConvertByteOrderArray, SwapsEveryValueOfLongAndShortArrays) {
  // The counts lie on and around multiples of 8 and 16, so that both whole vector blocks and the
  // values left over at the end are covered. With 0 there is nothing to convert.
  for (const int32_t count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100}) {
    std::vector<uint16_t> values16(count);
    std::vector<uint32_t> values32(count);
    for (int32_t i = 0; i < count; ++i) {
      // The high part is i + 1 and the low part i, so the two differ and a value that was not
      // swapped shows up. For i = 1 the values are 0x0201 and 0x02000001.
      values16[i] = static_cast<uint16_t>(0x0100 * (i + 1) + i);
      values32[i] = 0x01000000u * static_cast<uint32_t>(i + 1) + static_cast<uint32_t>(i);
    }
    const auto original16 = values16;
    const auto original32 = values32;
    ConvertByteOrderArray16(values16.data(), count, 1);
    ConvertByteOrderArray32(values32.data(), count, 1);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(values16[i], __builtin_bswap16(original16[i])) << count << " values, at " << i;
      ASSERT_EQ(values32[i], __builtin_bswap32(original32[i])) << count << " values, at " << i;
    }
    // Orders other than 1 must change nothing, so the arrays still hold the swapped values from
    // the first conversion.
    ConvertByteOrderArray16(values16.data(), count, 0);
    ConvertByteOrderArray32(values32.data(), count, 2);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(values16[i], __builtin_bswap16(original16[i]));
      ASSERT_EQ(values32[i], __builtin_bswap32(original32[i]));
    }
  }
}

TEST(ConvertByteOrderArray, WorksOnUnalignedSignedValues) {
  // The buffer is aligned to 16 bytes and the values start 2 bytes in. That fits an int16_t but is
  // certain to miss a 16-byte boundary. The 17 values fill the rest exactly.
  alignas(16) uint8_t storage[2 + 17 * 2] = {};
  for (size_t i = 0; i < sizeof storage; ++i)
    storage[i] = static_cast<uint8_t>(i);
  auto* values = reinterpret_cast<int16_t*>(storage + 2);
  ConvertByteOrderArray16(values, 17, 1);
  for (int i = 0; i < 17; ++i) {
    // Each byte was filled with its own index, so the swap shows as exchanged neighbours: for i =
    // 0, bytes 2 and 3 now hold 3 and 2.
    EXPECT_EQ(storage[2 + 2 * i], static_cast<uint8_t>(3 + 2 * i));
    EXPECT_EQ(storage[3 + 2 * i], static_cast<uint8_t>(2 + 2 * i));
  }
}

TEST(SwapBytes, SwapsInPlaceAndReturnsTheLowWord) {
  uint16_t v16 = 0xABCD;
  EXPECT_EQ(SwapBytes16(&v16), 0xCDABu);
  EXPECT_EQ(v16, 0xCDAB);
  uint32_t v32 = 0x11223344;
  EXPECT_EQ(SwapBytes32(&v32), 0x44332211u);
  EXPECT_EQ(v32, 0x44332211u);
  uint64_t v64 = 0x1122334455667788ull;
  // The result has just 32 bits. The variable gets the full 0x8877665544332211, while the call
  // returns its low half, 0x44332211.
  EXPECT_EQ(SwapBytes64(&v64), 0x44332211u);
  EXPECT_EQ(v64, 0x8877665544332211ull);
}

} // namespace
} // namespace kestrix
