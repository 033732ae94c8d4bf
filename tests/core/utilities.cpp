// Small utilities: the Park-Miller generator against the standard library's minstd_rand,
// byte-order conversion of values and arrays (vector and scalar paths) and CRC-16 check values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/crc.h"
#include "core/random.h"

namespace kestrix {
namespace {

TEST(RandomNumber, FollowsTheMinimalStandardSequenceFromAGivenState) {
  // From state 1 the first value is the multiplier itself. The second is 48271 * 48271 =
  // 2330089441, less the modulus 2147483647, which gives 182605794.
  SetRandomState(1);
  EXPECT_EQ(RandomNumber(), 48271);
  EXPECT_EQ(RandomNumber(), 182605794);
  // The state is the last number returned, so saving it is enough to continue the sequence.
  EXPECT_EQ(GetRandomState(), 182605794);
}

TEST(RandomNumber, EqualsMinstdRandOverTenThousandSteps) {
  SetRandomState(1);
  std::minstd_rand reference(1);
  int32_t value = 0;
  for (int i = 0; i < 10000; ++i) {
    value = RandomInt();
    ASSERT_EQ(static_cast<uint32_t>(value), reference()) << "step " << i + 1;
  }
  // The C++ standard names this as the 10000th value of minstd_rand, which guards against an error
  // shared with the reference.
  EXPECT_EQ(value, 399268537);
}

TEST(RandomNumber, StaysInRangeFromTheEdgesOfTheState) {
  // 1 and 2147483646 are the ends of the valid states. 44488 is the largest state whose product
  // stays below the modulus: 44488 * 48271 = 2147480248, while 44489 would pass it.
  for (const int32_t state : {1, 2147483646, 44488, 44487}) {
    SetRandomState(state);
    for (int i = 0; i < 1000; ++i) {
      const int32_t value = RandomNumber();
      ASSERT_GE(value, 1);
      ASSERT_LE(value, 2147483646);
    }
  }
}

TEST(RandomNumber, SeedsItselfOnFirstUse) {
  // State 0 stands for "not seeded": as a real state it would yield 0 forever, since 0 times the
  // multiplier stays 0.
  SetRandomState(0);
  const int32_t seed = GetRandomState();
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 2147483646);
  // Asking again must not draw a new seed.
  EXPECT_EQ(GetRandomState(), seed);
  // Back to 0, so that this time the draw itself has to do the seeding and not the query.
  SetRandomState(0);
  const int32_t first = RandomNumber();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 2147483646);
}

TEST(RandomUnit, IsAboveZeroAndAtMostOne) {
  SetRandomState(2147483646);
  for (int i = 0; i < 10000; ++i) {
    const float value = RandomUnit();
    ASSERT_GT(value, 0.0f);
    // One is included because a float can't hold 2147483646 / 2147483647, which rounds to 1.0.
    ASSERT_LE(value, 1.0f);
  }
  SetRandomState(1);
  // The next number after state 1 is 48271, so the unit value is that number divided by the
  // modulus, about 0.0000225.
  EXPECT_FLOAT_EQ(RandomUnit(), 48271.0f / 2147483647.0f);
}

TEST(ConvertByteOrder, SwapsOnlyForOrderOne) {
  const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
  // The order is not a plain true or false: 2 and -1 must leave the value alone, just as 0 does.
  for (const int32_t order : {0, 1, 2, -1}) {
    uint32_t value;
    // Copying bytes in and out checks the layout in memory, so the test doesn't depend on the byte
    // order of the machine.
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

TEST(ConvertByteOrder, SignedAndUnsignedOverloadsAgree) {
  uint16_t u16 = 0x1234;
  int16_t s16 = 0x1234;
  ConvertByteOrder16(&u16, 1);
  ConvertByteOrder16(&s16, 1);
  EXPECT_EQ(u16, 0x3412);
  EXPECT_EQ(static_cast<uint16_t>(s16), 0x3412);

  // The low byte 0x80 moves to the top and makes the result negative, so a sign extension during
  // the swap would show. The comparison goes through the unsigned type.
  int32_t s32 = 0x01020380;
  ConvertByteOrder32(&s32, 1);
  EXPECT_EQ(static_cast<uint32_t>(s32), 0x80030201u);

  uint64_t u64 = 0x0102030405060708ull;
  int64_t s64 = 0x0102030405060708ll;
  ConvertByteOrder64(&u64, 1);
  ConvertByteOrder64(&s64, 1);
  EXPECT_EQ(u64, 0x0807060504030201ull);
  EXPECT_EQ(static_cast<uint64_t>(s64), 0x0807060504030201ull);
  // Order 0 must not swap the value back.
  ConvertByteOrder64(&u64, 0);
  EXPECT_EQ(u64, 0x0807060504030201ull);
}

TEST(ConvertByteOrderArray, SwapsEveryValueOfLongAndShortArrays) {
  // Lengths on both sides of 8 and 16 reach whole groups as well as leftovers, and 0 covers an
  // empty array, whose data pointer may be null.
  for (const int32_t count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100}) {
    std::vector<uint16_t> values16(count);
    std::vector<uint32_t> values32(count);
    for (int32_t i = 0; i < count; ++i) {
      // Every value differs from its neighbours and from its own swapped form, so skipped or
      // misplaced values show. For i = 3 it is 0x0403, which becomes 0x0304.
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
    // Neither 0 nor 2 asks for a swap, so the arrays must still hold the values swapped once.
    ConvertByteOrderArray16(values16.data(), count, 0);
    ConvertByteOrderArray32(values32.data(), count, 2);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(values16[i], __builtin_bswap16(original16[i]));
      ASSERT_EQ(values32[i], __builtin_bswap32(original32[i]));
    }
  }
}

TEST(ConvertByteOrderArray, WorksOnUnalignedSignedValues) {
  // Starting 2 bytes into storage aligned to 16 suits int16_t but not an aligned 16-byte access.
  // The 17 values make two groups of eight and one left over.
  alignas(16) uint8_t storage[2 + 17 * 2] = {};
  // Each byte holds its own index, so the bytes 2 and 3 of the first value must read 3 and 2
  // afterwards.
  for (size_t i = 0; i < sizeof storage; ++i)
    storage[i] = static_cast<uint8_t>(i);
  auto* values = reinterpret_cast<int16_t*>(storage + 2);
  ConvertByteOrderArray16(values, 17, 1);
  for (int i = 0; i < 17; ++i) {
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
  // The return value has room for the low 32 bits alone; the full result is in the variable.
  EXPECT_EQ(SwapBytes64(&v64), 0x44332211u);
  EXPECT_EQ(v64, 0x8877665544332211ull);
}

TEST(Crc16, GivesThePublishedCheckValues) {
  // The explicit length lets a string hold a zero byte. Both the empty input and that zero byte
  // give 0, so the calculation starts from 0 and leading zero bytes don't change it.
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
  for (const auto& c : cases)
    EXPECT_EQ(Crc16(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes;
}

TEST(Crc16, UpdateContinuesAcrossChunks) {
  const char* text = "123456789";
  int32_t value = 0;
  // `value` carries the state between calls: "1234" and then "56789" must give the same 0xFEE8 as
  // the whole text in one go.
  UpdateCrc16(text, 4, &value);
  UpdateCrc16(text + 4, 5, &value);
  EXPECT_EQ(value, 0xFEE8);
  // An empty chunk leaves the state as it was.
  UpdateCrc16(text, 0, &value);
  EXPECT_EQ(value, 0xFEE8);
}

} // namespace
} // namespace kestrix
