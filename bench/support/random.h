// `TRandom`: the small, fast generator of the benchmarks (xorshift, 32 bits), so that drawing sizes
// and victims costs the same on both sides of a comparison and a seed gives the same draws on
// every run. One generator per thread; it is not shared.
//
//   TRandom random(7);
//   const size_t size = 16 + random.Below(4081);
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::bench {

class TRandom {
public:
  explicit TRandom(uint32_t seed) : mState(seed * 2654435761u + 1) {}
  // The next draw, any 32-bit value but 0.
  uint32_t Next() {
    mState ^= mState << 13;
    mState ^= mState >> 17;
    mState ^= mState << 5;
    return mState;
  }
  // A draw in [0, n); n is not 0.
  size_t Below(size_t n) { return Next() % n; }

private:
  uint32_t mState;
};

} // namespace kestrix::bench
