// One way of a simulated link, for the tests that drive time requests through links: a delay
// drawn as its kind says, and a share of datagrams lost. Delays drawn independently for every
// datagram reorder them.
//
//   std::mt19937_64 random(7);
//   const TWay busy = Normal(20000, 10000, 0.05);
//   if (!Lost(busy, random)) arrival = now + Delay(busy, random);
//
// Plain values and functions; the caller owns the random engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace kestrix::simulatedway {

struct TWay {
  enum EKind { Uniform, Normal, HeavyTail };
  EKind kind = Uniform;
  int64_t delay = 50;  // the mean (Uniform, Normal) or the least delay (HeavyTail)
  int64_t spread = 20; // +-spread (Uniform), the deviation (Normal), the tail's scale (HeavyTail)
  double loss = 0;
};

inline TWay Uniform(int64_t delay, int64_t spread, double loss = 0) {
  return {TWay::Uniform, delay, spread, loss};
}
// Normal delays clamped at 0, as queues on a busy access point look.
inline TWay Normal(int64_t mean, int64_t deviation, double loss = 0) {
  return {TWay::Normal, mean, deviation, loss};
}
// A least delay and a Pareto tail of index 1.5 over it (cut at 2 s): most datagrams near the
// least, a few held many times the scale.
inline TWay HeavyTail(int64_t least, int64_t scale) {
  return {TWay::HeavyTail, least, scale, 0};
}

inline int64_t Delay(const TWay& way, std::mt19937_64& random) {
  switch (way.kind) {
  case TWay::Normal: {
    std::normal_distribution<double> queue(static_cast<double>(way.delay),
                                           static_cast<double>(way.spread));
    return std::max<int64_t>(std::llround(queue(random)), 0);
  }
  case TWay::HeavyTail: {
    const double uniform = std::uniform_real_distribution<double>(1e-9, 1)(random);
    const double tail = static_cast<double>(way.spread) * (std::pow(uniform, -1 / 1.5) - 1);
    return way.delay + std::llround(std::min(tail, 2e6));
  }
  case TWay::Uniform:
    break;
  }
  return way.delay + std::uniform_int_distribution<int64_t>(-way.spread, way.spread)(random);
}

inline bool Lost(const TWay& way, std::mt19937_64& random) {
  return std::uniform_real_distribution<double>(0, 1)(random) < way.loss;
}

} // namespace kestrix::simulatedway
