// TBasicPoint<T> and TBasicRect<T>: plain point and rectangle values, the point and rectangle
// base types of documents (with T = int32_t: two and four 32-bit values).
//
//   TBasicPoint<int32_t> origin{10, 20};            // x, y
//   TBasicRect<int32_t> frame{0, 0, 100, 200};      // top, left, bottom, right
//
// Plain aggregates: copied by value, compared member by member; any thread.
#pragma once

#include <cstdint>

namespace kestrix {

template <class T> struct TBasicPoint {
  T x{};
  T y{};

  friend bool operator==(const TBasicPoint&, const TBasicPoint&) = default;
};

template <class T> struct TBasicRect {
  T top{};
  T left{};
  T bottom{};
  T right{};

  friend bool operator==(const TBasicRect&, const TBasicRect&) = default;
};

static_assert(sizeof(TBasicPoint<int32_t>) == 8, "a stored point is two int32");
static_assert(sizeof(TBasicRect<int32_t>) == 16, "a stored rectangle is four int32");

} // namespace kestrix
