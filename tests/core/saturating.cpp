// Saturating arithmetic: sums, differences, narrowing and rounding at and beyond the ends of their
// types, against the exact results where those fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/saturating.h"

namespace kestrix {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// The rows sit on both sides of the limit: -1 - kMin64 is exactly kMax64 and fits, while 0 -
// kMin64 is one more and is held. Likewise -2 - kMax64 falls one below kMin64.
TEST(Saturating, SumsAndDifferencesHoldAtTheEndsOfTheirType) {
  const struct {
    int64_t a;
    int64_t b;
    int64_t sum;
    int64_t difference;
  } cases[] = {
      {5, 7, 12, -2},
      {kMax64, 1, kMax64, kMax64 - 1},
      {kMax64, kMax64, kMax64, 0},
      {kMin64, -1, kMin64, kMin64 + 1},
      {kMin64, 1, kMin64 + 1, kMin64},
      {0, kMin64, kMin64, kMax64},
      {-1, kMin64, kMin64, kMax64},
      {-2, kMax64, kMax64 - 2, kMin64},
      {kMax64, kMin64, -1, kMax64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatedAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatedSubtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  // The first argument's type decides: 32-bit counts hold at the ends of 32 bits.
  EXPECT_EQ(SaturatedAdd(kMax32 - 3, 10), kMax32);
  // The exact sum lies seven below the end of 32 bits.
  EXPECT_EQ(SaturatedAdd(kMin32 + 3, -10), kMin32);
  EXPECT_EQ(SaturatedSubtract(int32_t{0}, kMin32), kMax32);
  // Signed overflow is not allowed in a constant expression, so this compiles only if the function
  // finds the limit without overflowing.
  static_assert(SaturatedAdd(kMax64, int64_t{1}) == kMax64);
}

// One past the end tells holding from wrapping: kMax32 + 1 cut to 32 bits would be kMin32.
TEST(Saturating, NarrowingHoldsAtTheEndsOfTheSmallerType) {
  const struct {
    int64_t value;
    int32_t narrowed;
  } cases[] = {
      {0, 0},           {-5, -5},         {kMax32, kMax32}, {int64_t{kMax32} + 1, kMax32},
      {kMax64, kMax32}, {kMin32, kMin32}, {kMin64, kMin32}, {int64_t{kMin32} - 1, kMin32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SaturatedCast<int32_t>(c.value), c.narrowed) << c.value;
  // Between signed and unsigned types.
  EXPECT_EQ(SaturatedCast<uint32_t>(int64_t{-1}), 0u);
  // The top bit alone would turn negative if the value were first read as signed.
  EXPECT_EQ(SaturatedCast<int32_t>(uint64_t{1} << 63), kMax32);
  EXPECT_EQ(SaturatedCast<int64_t>(std::numeric_limits<uint64_t>::max()), kMax64);
}

// 9223372036854774784 is 2^63 - 1024, the largest double below 2^63. kMax64 has no exact double,
// so 2^63 is already out of range, while -2^63 fits exactly. NaN gives 0.
TEST(Saturating, RoundingTakesHalvesAwayFromZeroAndHoldsAtTheInt64Ends) {
  const struct {
    double x;
    int64_t rounded;
  } cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.4, 2},
      {-2.6, -3},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kMax64},
      {-9223372036854775808.0, kMin64},
      {1e300, kMax64},
      {-1e300, kMin64},
      {std::numeric_limits<double>::infinity(), kMax64},
      {-std::numeric_limits<double>::infinity(), kMin64},
      {std::nan(""), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SaturatedRound(c.x), c.rounded) << c.x;
}

} // namespace
} // namespace kestrix
