// The Theil-Sen estimate of the network-time transform over a fixed window of samples, in arrays
// on the stack.
#include "engine/sync/networktimeestimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix {

namespace {

// The median of the first `count` values, which it reorders; the mean of the two middle ones for
// an even count, 0 for none.
template <typename T, size_t N> double Median(std::array<T, N>& values, size_t count) {
  if (count == 0)
    return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(values.begin(), middle, values.begin() + static_cast<std::ptrdiff_t>(count));
  const auto upper = static_cast<double>(*middle);
  if (count % 2 == 1)
    return upper;
  const auto lower = static_cast<double>(*std::max_element(values.begin(), middle));
  return (lower + upper) / 2;
}

} // namespace

void TNetworkTimeEstimator::Add(const TSample& sample) {
  mSamples[mNext] = sample;
  mNext = (mNext + 1) % KCapacity;
  mCount = std::min(mCount + 1, KCapacity);
}

double TNetworkTimeEstimator::Slope(const std::array<TSample, KCapacity>& usable, size_t count) {
  std::array<double, KCapacity*(KCapacity - 1) / 2> slopes;
  size_t pairs = 0;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      const int64_t span = SaturatedSubtract(usable[j].host, usable[i].host);
      if (span > -KMinSlopeSpan && span < KMinSlopeSpan)
        continue;
      slopes[pairs++] =
          static_cast<double>(SaturatedSubtract(usable[j].network, usable[i].network)) /
          static_cast<double>(span);
    }
  }
  if (pairs == 0)
    return 1.0;
  return std::clamp(Median(slopes, pairs), 1.0 - KMaxDrift, 1.0 + KMaxDrift);
}

int64_t TNetworkTimeEstimator::BestRoundTrip() const {
  int64_t best = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < mCount; ++i)
    best = std::min(best, mSamples[i].roundTrip);
  return best;
}

TNetworkTimeTransform TNetworkTimeEstimator::Transform() const {
  if (mCount == 0)
    return {};
  const int64_t best = BestRoundTrip();
  std::array<TSample, KCapacity> usable;
  size_t count = 0;
  for (size_t i = 0; i < mCount; ++i) {
    if (SaturatedSubtract(mSamples[i].roundTrip, best) <= SaturatedAdd(best, KRoundTripSlack))
      usable[count++] = mSamples[i];
  }
  const double slope = Slope(usable, count);
  std::array<int64_t, KCapacity> intercepts;
  for (size_t i = 0; i < count; ++i)
    intercepts[i] = SaturatedSubtract(usable[i].network,
                                      SaturatedRound(static_cast<double>(usable[i].host) * slope));
  return {slope, SaturatedRound(Median(intercepts, count))};
}

} // namespace kestrix
