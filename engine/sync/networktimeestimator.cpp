// The median estimate of the network-time transform over a window of bursts, in arrays on the
// stack: the replies of ordinary round trips, each burst's median offset for the rate, and every
// reply's offset along that rate for the offset.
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

// The median's error of `count` values spread as these are around `center`: 1.4826 times their
// median absolute deviation is one deviation of a normal spread, and a median of n values errs by
// 1.2533 deviations over the root of n. The spread is at least `floor`. Reorders the values.
template <size_t N>
double MedianError(std::array<double, N>& values, size_t count, double center, double floor) {
  for (size_t i = 0; i < count; ++i)
    values[i] = std::fabs(values[i] - center);
  const double spread = std::max(1.4826 * Median(values, count), floor);
  return 1.2533 * spread / std::sqrt(static_cast<double>(count));
}

// The drift two working clocks build up over `span` microseconds.
int64_t DriftOver(int64_t span) {
  return SaturatedRound(std::fabs(static_cast<double>(span)) * TNetworkTimeEstimator::KMaxDrift);
}

// The sample's network time minus its host time.
int64_t OffsetOf(const TTimeSample& sample) {
  return SaturatedSubtract(sample.network, sample.host);
}

} // namespace

void TNetworkTimeEstimator::Add(const TTimeBurst& burst) {
  if (burst.Replies() == 0)
    return;
  TKeptBurst& kept = mBursts[mNext];
  kept.count = static_cast<size_t>(std::copy(burst.begin(), burst.end(), kept.replies.begin()) -
                                   kept.replies.begin());
  kept.claimed = burst.Claimed();
  mNext = (mNext + 1) % KCapacity;
  mCount = std::min(mCount + 1, KCapacity);
  Fit();
}

void TNetworkTimeEstimator::Fit() {
  constexpr size_t kReplies = KCapacity * TTimeBurst::KMaxReplies;
  // The round trips of every reply, and the ordinary ones' limit.
  std::array<int64_t, kReplies> trips;
  size_t replies = 0;
  for (size_t b = 0; b < mCount; ++b) {
    for (size_t r = 0; r < mBursts[b].count; ++r)
      trips[replies++] = mBursts[b].replies[r].roundTrip;
  }
  const int64_t limit = SaturatedAdd(SaturatedRound(2 * Median(trips, replies)), KRoundTripSlack);

  // Each burst's median offset and host time, oldest first; the host times are taken relative to
  // the latest burst's first reply, so that doubles hold them exactly.
  const TKeptBurst& latest = mBursts[(mNext + KCapacity - 1) % KCapacity];
  const int64_t reference = latest.replies[0].host;
  std::array<double, KCapacity> burstHost;
  std::array<double, KCapacity> burstOffset;
  std::array<double, kReplies> replyHost;
  std::array<double, kReplies> replyOffset;
  std::array<double, kReplies> replyWidth; // half the range the reply allows, with its claim
  size_t bursts = 0;
  size_t kept = 0;
  for (size_t i = 0; i < mCount; ++i) {
    const TKeptBurst& burst = mBursts[(mNext + KCapacity - mCount + i) % KCapacity];
    std::array<double, TTimeBurst::KMaxReplies> hosts;
    std::array<double, TTimeBurst::KMaxReplies> offsets;
    size_t count = 0;
    for (size_t r = 0; r < burst.count; ++r) {
      const TTimeSample& reply = burst.replies[r];
      if (reply.roundTrip > limit)
        continue;
      hosts[count] = static_cast<double>(SaturatedSubtract(reply.host, reference));
      offsets[count] = static_cast<double>(OffsetOf(reply));
      replyWidth[kept] = static_cast<double>(reply.roundTrip) / 2 +
                         static_cast<double>(burst.claimed + KRoundingSlack);
      replyHost[kept] = hosts[count];
      replyOffset[kept++] = offsets[count++];
    }
    if (count == 0)
      continue;
    burstHost[bursts] = Median(hosts, count);
    burstOffset[bursts++] = Median(offsets, count);
  }

  // How far one burst's median offset strays: the replies' spread over the root of a burst's
  // replies (at least the rounding's).
  std::array<double, kReplies> spread = replyOffset;
  const double replyMedian = Median(spread, kept);
  const double burstError =
      MedianError(spread, kept, replyMedian, static_cast<double>(KRoundingSlack)) *
      std::sqrt(static_cast<double>(bursts));

  // The rate: the median slope between bursts half the window apart.
  std::array<double, KCapacity> slopes;
  size_t pairs = 0;
  double spanSum = 0;
  const size_t half = bursts / 2;
  for (size_t i = 0; half > 0 && i + half < bursts; ++i) {
    const double span = burstHost[i + half] - burstHost[i];
    if (std::fabs(span) < static_cast<double>(KMinSlopeSpan))
      continue;
    spanSum += std::fabs(span);
    slopes[pairs++] = (burstOffset[i + half] - burstOffset[i]) / span;
  }
  double drift = 0;
  mRateBound = KMaxDrift;
  if (pairs >= KMinSlopes) {
    std::array<double, KCapacity> sorted = slopes;
    const double raw = Median(sorted, pairs);
    // A slope's spread is at least what two bursts' errors make of it over their span.
    const double slopeFloor = std::sqrt(2.0) * burstError / (spanSum / static_cast<double>(pairs));
    const double error = MedianError(slopes, pairs, raw, slopeFloor);
    if (std::fabs(raw) > KRateSignificance * error)
      drift = std::clamp(raw, -KMaxDrift, KMaxDrift);
    mRateBound = std::min(KMaxDrift, KRateSignificance * error + std::fabs(raw - drift));
  }

  // The offset at the reference along that rate, the overlap of the ranges the replies allow,
  // and the middle of the replies' host times.
  double hostSum = 0;
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < kept; ++i) {
    replyOffset[i] -= drift * replyHost[i];
    hostSum += replyHost[i];
    const double width = replyWidth[i] + mRateBound * std::fabs(replyHost[i]);
    lowest = std::max(lowest, replyOffset[i] - width);
    highest = std::min(highest, replyOffset[i] + width);
  }
  std::array<double, kReplies> sorted = replyOffset;
  double offset = Median(sorted, kept);
  mOffsetError = MedianError(replyOffset, kept, offset, static_cast<double>(KRoundingSlack));
  // Ranges that share no offset mean a reply lied or a clock moved beyond the rate's bound: the
  // median alone then stands.
  // Within the overlap the session's offset lies for certain, so the estimate is off by no more
  // than its distance to the overlap's further end; a median the overlap had to move says no more
  // than that.
  if (lowest <= highest) {
    const double inside = std::clamp(offset, lowest, highest);
    const double reach = std::max(inside - lowest, highest - inside) / KErrorMargin;
    mOffsetError = inside == offset ? std::min(mOffsetError, reach) : reach;
    offset = inside;
  }
  mCenter = SaturatedAdd(reference, SaturatedRound(hostSum / static_cast<double>(kept)));
  // network = host + offset + drift x (host - reference)
  mTransform = {1.0 + drift, SaturatedRound(offset - drift * static_cast<double>(reference))};
}

int64_t TNetworkTimeEstimator::BestRoundTrip() const {
  int64_t best = std::numeric_limits<int64_t>::max();
  for (size_t b = 0; b < mCount; ++b) {
    for (size_t r = 0; r < mBursts[b].count; ++r)
      best = std::min(best, mBursts[b].replies[r].roundTrip);
  }
  return best;
}

int64_t TNetworkTimeEstimator::Uncertainty(int64_t host) const {
  if (mCount == 0)
    return std::numeric_limits<int64_t>::max();
  const double drift =
      mRateBound * std::fabs(static_cast<double>(SaturatedSubtract(host, mCenter)));
  return SaturatedAdd(KRoundingSlack, SaturatedRound(KErrorMargin * mOffsetError + drift));
}

bool TNetworkTimeEstimator::Explains(const TSample& sample) const {
  if (mCount == 0)
    return true;
  const int64_t apart = SaturatedSubtract(sample.network, mTransform.HostToNetwork(sample.host));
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

void TTimeBurst::Add(int64_t sentAt, int64_t network, int64_t receivedAt, int64_t claimed) {
  const int64_t roundTrip = SaturatedSubtract(receivedAt, sentAt);
  const TTimeSample reply{SaturatedAdd(sentAt, roundTrip / 2), network, roundTrip};
  if (roundTrip < mBest.roundTrip)
    mBest = reply;
  if (mKeptCount < KMaxReplies)
    mKept[mKeptCount++] = reply;
  // The responder's own time may be off its session's by its claim, and may move within it between
  // two replies (its estimate moves as it measures): each reply's range is widened by it.
  mLowestOffset =
      std::max(mLowestOffset, SaturatedSubtract(SaturatedSubtract(network, receivedAt), claimed));
  mHighestOffset =
      std::min(mHighestOffset, SaturatedAdd(SaturatedSubtract(network, sentAt), claimed));
  mFirstSent = std::min(mFirstSent, sentAt);
  mLastReceived = std::max(mLastReceived, receivedAt);
  mClaimed = std::max(mClaimed, claimed);
  ++mReplies;
}

TTimeSample TTimeBurst::Sample() const {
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
