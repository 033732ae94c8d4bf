// The Theil-Sen estimate of the network-time transform over a fixed window of samples, in arrays
// on the stack, from the samples of the shortest round trips.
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

bool TNetworkTimeEstimator::Counts(const TSample& sample, int64_t best) {
  return SaturatedSubtract(sample.roundTrip, best) <= KRoundTripSlack;
}

namespace {

// How far the slope two samples give may be off. A link's own lopsidedness shifts every sample
// alike and moves no slope; what differs between samples is the delay each met beyond the least
// the link has, half of which (with the rounding) bounds how far it moved that sample, over the
// time between them.
double PairRateError(const TNetworkTimeEstimator::TSample& a,
                     const TNetworkTimeEstimator::TSample& b, int64_t best, int64_t span) {
  const double excess = static_cast<double>(SaturatedSubtract(a.roundTrip, best)) +
                        static_cast<double>(SaturatedSubtract(b.roundTrip, best));
  return (excess / 2 + 2 * TNetworkTimeEstimator::KRoundingSlack) /
         std::fabs(static_cast<double>(span));
}

} // namespace

double TNetworkTimeEstimator::Slope(const std::array<TSample, KCapacity>& usable, size_t count,
                                    int64_t best) {
  std::array<double, KCapacity*(KCapacity - 1) / 2> slopes;
  size_t pairs = 0;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      const int64_t span = SaturatedSubtract(usable[j].host, usable[i].host);
      if (span > -KMinSlopeSpan && span < KMinSlopeSpan)
        continue;
      if (PairRateError(usable[i], usable[j], best, span) > KMaxRateError)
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

namespace {

// The drift two working clocks build up over `span` microseconds.
int64_t DriftOver(int64_t span) {
  return SaturatedRound(std::fabs(static_cast<double>(span)) * TNetworkTimeEstimator::KMaxDrift);
}

// The sample's network time minus its host time, and the half round trip that bounds its error.
int64_t OffsetOf(const TNetworkTimeEstimator::TSample& sample) {
  return SaturatedSubtract(sample.network, sample.host);
}

} // namespace

int64_t TNetworkTimeEstimator::Uncertainty(int64_t host) const {
  if (mCount == 0)
    return std::numeric_limits<int64_t>::max();
  const int64_t best = BestRoundTrip();
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < mCount; ++i) {
    if (!Counts(mSamples[i], best))
      continue;
    first = std::min(first, mSamples[i].host);
    last = std::max(last, mSamples[i].host);
  }
  // Once the samples give the slope, the line strays only by the drift since the latest sample;
  // before, its slope of 1 may be off by the whole drift from the furthest one.
  const TSample& latest = mSamples[(mNext + KCapacity - 1) % KCapacity];
  const int64_t drift = SaturatedSubtract(last, first) >= KMinSlopeSpan
                            ? DriftOver(SaturatedSubtract(host, latest.host))
                            : std::max(DriftOver(SaturatedSubtract(host, first)),
                                       DriftOver(SaturatedSubtract(host, last)));
  return SaturatedAdd(SaturatedAdd(best / 2, KRoundTripSlack / 2 + KRoundingSlack), drift);
}

bool TNetworkTimeEstimator::Explains(const TSample& sample) const {
  if (mCount == 0)
    return true;
  const int64_t apart = SaturatedSubtract(sample.network, Transform().HostToNetwork(sample.host));
  const int64_t allowed = SaturatedAdd(sample.roundTrip / 2, Uncertainty(sample.host));
  return apart >= -allowed && apart <= allowed;
}

bool TNetworkTimeEstimator::Agree(const TSample& a, const TSample& b) {
  const int64_t apart = SaturatedSubtract(OffsetOf(a), OffsetOf(b));
  const int64_t allowed =
      SaturatedAdd(SaturatedAdd(a.roundTrip / 2, b.roundTrip / 2),
                   SaturatedAdd(DriftOver(SaturatedSubtract(a.host, b.host)), KRoundingSlack));
  return apart >= -allowed && apart <= allowed;
}

TNetworkTimeTransform TNetworkTimeEstimator::Transform() const {
  if (mCount == 0)
    return {};
  const int64_t best = BestRoundTrip();
  std::array<TSample, KCapacity> usable;
  size_t count = 0;
  for (size_t i = 0; i < mCount; ++i) {
    if (Counts(mSamples[i], best))
      usable[count++] = mSamples[i];
  }
  const double slope = Slope(usable, count, best);
  std::array<int64_t, KCapacity> intercepts;
  for (size_t i = 0; i < count; ++i)
    intercepts[i] = SaturatedSubtract(usable[i].network,
                                      SaturatedRound(static_cast<double>(usable[i].host) * slope));
  return {slope, SaturatedRound(Median(intercepts, count))};
}

void TTimeBurst::Add(int64_t sentAt, int64_t network, int64_t receivedAt) {
  const int64_t roundTrip = SaturatedSubtract(receivedAt, sentAt);
  if (roundTrip < mBest.roundTrip)
    mBest = {SaturatedAdd(sentAt, roundTrip / 2), network, roundTrip};
  mLowestOffset = std::max(mLowestOffset, SaturatedSubtract(network, receivedAt));
  mHighestOffset = std::min(mHighestOffset, SaturatedSubtract(network, sentAt));
  mFirstSent = std::min(mFirstSent, sentAt);
  mLastReceived = std::max(mLastReceived, receivedAt);
  ++mReplies;
}

TTimeBurst::TSample TTimeBurst::Sample() const {
  if (mReplies == 0)
    return mBest;
  // Within the drift Consistent allows, the two ends may cross: the range is then one point.
  const int64_t width = std::max<int64_t>(SaturatedSubtract(mHighestOffset, mLowestOffset), 0);
  const int64_t middle =
      SaturatedAdd(mLowestOffset, SaturatedSubtract(mHighestOffset, mLowestOffset) / 2);
  return {mBest.host, SaturatedAdd(mBest.host, middle), width};
}

bool TTimeBurst::Consistent() const {
  if (mReplies == 0)
    return true;
  const int64_t allowed = SaturatedAdd(DriftOver(SaturatedSubtract(mLastReceived, mFirstSent)),
                                       TNetworkTimeEstimator::KRoundingSlack);
  return SaturatedSubtract(mLowestOffset, mHighestOffset) <= allowed;
}

} // namespace kestrix
