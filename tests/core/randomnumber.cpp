// The Park-Miller generator against the standard library's minstd_rand, and its unit interval.
#include <gtest/gtest.h>

#include <random>

#include "core/random.h"

namespace kestrix {
namespace {

// Each step multiplies the state by 48271 modulo 2147483647: 1 gives 48271, whose square
// 2330089441 less 2147483647 gives 182605794. The number returned is also the new state.
TEST(RandomNumber, FollowsTheMinimalStandardSequenceFromAGivenState) {
  SetRandomState(1);
  EXPECT_EQ(RandomNumber(), 48271);
  EXPECT_EQ(RandomNumber(), 182605794);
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
  // The C++ standard names this value as the 10000th from a default-seeded minstd_rand.
  EXPECT_EQ(value, 399268537);
}

TEST(RandomNumber, StaysInRangeFromTheEdgesOfTheState) {
  // 44488 is 2147483647 / 48271 rounded down, the last state whose product stays below the
  // modulus.
  for (const int32_t state : {1, 2147483646, 44488, 44487}) {
    SetRandomState(state);
    for (int i = 0; i < 1000; ++i) {
      const int32_t value = RandomNumber();
      ASSERT_GE(value, 1);
      ASSERT_LE(value, 2147483646);
    }
  }
}

// State 0 means unseeded, and reading the state seeds it as well as drawing does.
TEST(RandomNumber, SeedsItselfOnFirstUse) {
  SetRandomState(0);
  const int32_t seed = GetRandomState();
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 2147483646);
  EXPECT_EQ(GetRandomState(), seed);
  SetRandomState(0);
  const int32_t first = RandomNumber();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 2147483646);
}

// The largest numbers lie closer to the divisor than a float can tell apart, so 1.0 itself is
// allowed.
TEST(RandomUnit, IsAboveZeroAndAtMostOne) {
  SetRandomState(2147483646);
  for (int i = 0; i < 10000; ++i) {
    const float value = RandomUnit();
    ASSERT_GT(value, 0.0f);
    ASSERT_LE(value, 1.0f);
  }
  SetRandomState(1);
  EXPECT_FLOAT_EQ(RandomUnit(), 48271.0f / 2147483647.0f);
}

} // namespace
} // namespace kestrix
