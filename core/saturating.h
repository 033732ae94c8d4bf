// Integer arithmetic held at the ends of its type's range instead of overflowing, for values that
// may come from outside (a peer's times, a file's stamps) or run long (counts): a + b, a - b, a
// value narrowed to a smaller type and a double rounded to a whole number. Plain functions; any
// thread.
//
//   SaturatedAdd(INT64_MAX, int64_t{1});     // INT64_MAX
//   SaturatedCast<int32_t>(int64_t{1} << 40); // INT32_MAX
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestrix {

// a + b, or T's largest or smallest value when the sum lies beyond it. T is a's type.
template <std::signed_integral T> constexpr T SaturatedAdd(T a, std::type_identity_t<T> b) {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum))
    return sum;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b, or T's largest or smallest value when the difference lies beyond it. T is a's type.
template <std::signed_integral T> constexpr T SaturatedSubtract(T a, std::type_identity_t<T> b) {
  T difference{};
  if (!__builtin_sub_overflow(a, b, &difference))
    return difference;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// The value as a T: T's largest or smallest value when it lies beyond them.
template <std::integral T, std::integral U> constexpr T SaturatedCast(U value) {
  if (std::cmp_greater(value, std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  if (std::cmp_less(value, std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  return static_cast<T>(value);
}

// x rounded to the nearest whole number, halves away from zero (llround), held at the ends of the
// int64 range; not-a-number gives 0.
inline int64_t SaturatedRound(double x) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(x))
    return 0;
  if (x >= kTwoTo63)
    return std::numeric_limits<int64_t>::max();
  if (x <= -kTwoTo63)
    return std::numeric_limits<int64_t>::min();
  return std::llround(x);
}

} // namespace kestrix
