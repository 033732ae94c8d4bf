// `TNetworkTimeEstimator`: the transform from this node's host time to its session's network time,
// estimated from the replies of the bursts of time requests of the last minutes
// (`TTimeBurst`): each reply says the peer's network time at the host time halfway through its
// round trip, off by half the difference of its two ways' delays.
//
//   TNetworkTimeEstimator estimator;
//   estimator.Add(burst);                               // every few seconds
//   const TNetworkTimeTransform transform = estimator.Transform();
//
// It keeps the latest KCapacity bursts in place and fits medians to them (a rate by Theil-Sen, an
// offset along it, both pinned by the ranges the replies allow for certain); how and why is told
// in engine/sync/design.md ("The estimator's fit"). Clear forgets every burst.
//
// Thread-safety: one thread at a time (the network thread). Copyable; allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

// One reply, or a burst's summary: a network time, the host time it stands for, and a round trip
// half of which bounds its error.
struct TTimeSample {
  int64_t host = 0;      // host microseconds, halfway through the round trip
  int64_t network = 0;   // the peer's network time in its reply
  int64_t roundTrip = 0; // microseconds
};

// The replies to one burst of time requests: the sample they give, and whether they agree. Each
// reply puts the session's offset (network minus host time) between its network time minus the
// host time it came back and its network time minus the host time its request left, widened by
// what the responder claims its own network time may be off its session's
// (`discovery::TTimeMessage::uncertainty`, within which a member's time also moves as it measures);
// true replies share one offset, so their ranges overlap, up to the rounding and the drift of the
// clocks over the burst. Replies that share none say nothing of the time (a responder that answers
// made-up times, or one whose clock jumped) and the burst counts as unanswered. The sample is the
// middle of the range all replies allow: it bounds where the session's time lies, so that two
// members agree when their claims and these ranges allow it.
//
//   TTimeBurst burst;
//   burst.Add(sentAt, reply.networkTime, receivedAt, reply.uncertainty);   // each reply
//   if (burst.Replies() > 0 && burst.Consistent()) estimator.Add(burst);
//
// A plain value; one thread at a time.
class TTimeBurst {
public:
  // The replies a burst keeps; more are counted in the range alone.
  static constexpr size_t KMaxReplies = 8;

  // A reply to the request sent at host time `sentAt`, answered with `network`, back at
  // `receivedAt` (not before `sentAt`), its responder claiming to be within `claimed` of its
  // session's time.
  void Add(int64_t sentAt, int64_t network, int64_t receivedAt, int64_t claimed = 0);
  int32_t Replies() const { return mReplies; }
  // The shortest round trip of a reply; the largest int64_t without replies.
  int64_t BestRoundTrip() const { return mBest.roundTrip; }
  // The largest uncertainty a reply claimed.
  int64_t Claimed() const { return mClaimed; }
  // True when the replies share an offset; true without replies.
  bool Consistent() const;
  // The burst's summary: at the host time of the fastest reply, the offset in the middle of the
  // range every reply allows with its claim, and that range's width as the round trip (half of it
  // bounds the error); the round trip is the largest int64_t without replies.
  TTimeSample Sample() const;
  // The replies kept, in the order they came.
  const TTimeSample* begin() const { return mKept.data(); }
  const TTimeSample* end() const { return mKept.data() + mKeptCount; }

private:
  std::array<TTimeSample, KMaxReplies> mKept{};
  size_t mKeptCount = 0;
  TTimeSample mBest{0, 0, std::numeric_limits<int64_t>::max()};
  int64_t mLowestOffset = std::numeric_limits<int64_t>::min();
  int64_t mHighestOffset = std::numeric_limits<int64_t>::max();
  int64_t mFirstSent = std::numeric_limits<int64_t>::max();
  int64_t mLastReceived = std::numeric_limits<int64_t>::min();
  int64_t mClaimed = 0;
  int32_t mReplies = 0;
};

class TNetworkTimeEstimator {
public:
  using TSample = TTimeSample;

  // The bursts kept: at one burst every second, the last two minutes; every 5 s, ten.
  static constexpr size_t KCapacity = 128;
  // Bursts closer together than this give no rate: their errors would outweigh the drift. A rate
  // takes at least KMinSlopes such pairs.
  static constexpr int64_t KMinSlopeSpan = 10000000;
  static constexpr size_t KMinSlopes = 8;
  // The largest rate difference taken from the samples (500 parts per million).
  static constexpr double KMaxDrift = 500e-6;
  // A rate is taken only when it lies further from 1 than this many of its errors.
  static constexpr double KRateSignificance = 5;
  // How many of its errors the offset's uncertainty spans.
  static constexpr double KErrorMargin = 3;
  // A reply counts when its round trip is at most twice the median one and this.
  static constexpr int64_t KRoundTripSlack = 100;
  // What rounding to whole microseconds on either side adds to any comparison of offsets.
  static constexpr int64_t KRoundingSlack = 50;

  // Keeps the burst's replies, in place of the oldest burst when KCapacity are kept, and fits
  // the estimate again. A burst without replies changes nothing.
  void Add(const TTimeBurst& burst);
  // Forgets every burst (another session's network time is another line).
  void Clear() { *this = {}; }
  // The transform the bursts give; the identity without bursts.
  TNetworkTimeTransform Transform() const { return mTransform; }
  // The offset's error (one deviation, microseconds) and the rate's bound (its KRateSignificance
  // errors, or KMaxDrift while the bursts do not span enough); 0 and KMaxDrift without bursts.
  double OffsetError() const { return mOffsetError; }
  double RateBound() const { return mRateBound; }
  // The shortest round trip of the replies kept; the largest int64_t without replies.
  int64_t BestRoundTrip() const;
  // How far the transform may be off at host time `host` (see the header comment); the largest
  // int64_t without bursts.
  int64_t Uncertainty(int64_t host) const;
  // True when the sample lies within its half round trip and Uncertainty of the transform; true
  // without bursts.
  bool Explains(const TSample& sample) const;
  // True when two samples give one offset within their half round trips and the drift between
  // them.
  static bool Agree(const TSample& a, const TSample& b);
  // The bursts kept.
  size_t Size() const { return mCount; }

private:
  struct TKeptBurst {
    std::array<TTimeSample, TTimeBurst::KMaxReplies> replies{};
    size_t count = 0;
    int64_t claimed = 0;
  };
  void Fit();

  std::array<TKeptBurst, KCapacity> mBursts{};
  size_t mCount = 0;
  size_t mNext = 0;
  TNetworkTimeTransform mTransform;
  double mOffsetError = 0;
  double mRateBound = KMaxDrift;
  int64_t mCenter = 0; // the host time the rate's bound counts from
};

} // namespace kestrix
