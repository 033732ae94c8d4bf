// `TNetworkTimeEstimator`: the transform from this node's host time to its session's network time,
// estimated from time samples gathered over minutes, as NTP disciplines a clock. Each sample is
// what one burst of time requests gave (`TTimeBurst::Sample`): the network time a peer answered,
// the host time it stands for, and a round trip half of which bounds its error.
//
//   TNetworkTimeEstimator estimator;
//   estimator.Add(burst.Sample());                      // every few seconds
//   const TNetworkTimeTransform transform = estimator.Transform();
//
// Only the samples with the shortest round trips count (as NTP's clock filter keeps the replies of
// least delay): those within KRoundTripSlack of the best one kept. On a jittery link most samples
// are off by several milliseconds and the few of least delay by far less.
//
// Two machines' clocks run at slightly different rates (tens of parts per million are common, a
// millisecond apart within a minute), so the slope is estimated as well as the offset: the median
// of the slopes between every two counted samples far enough apart that their errors move the
// slope by at most KMaxRateError (Theil-Sen: a minority of bad samples does not move it), and
// never less than KMinSlopeSpan apart, clamped to 1 +- KMaxDrift, as no working clock strays
// further; without such a pair the slope is 1. A sample's error, as far as the slope goes, is half
// the delay it met beyond the best round trip (a lopsided link moves all samples alike), so a
// jittery link gives the rate of its least-delayed samples rather than one made of its errors. The
// intercept is the median of what the counted samples say with that slope (one sample: its offset).
// The estimator keeps the latest KCapacity samples in place; Clear forgets them all, so that the
// next samples alone make the transform.
//
// A new sample is explained by the estimate when it lies from the line by no more than the two
// uncertainties together: its own half round trip, and the half round trip of the samples the line
// is made of plus the drift two working clocks can build up since the latest of them (since the
// furthest of them while they do not span enough to give the slope).
//
// Thread-safety: one thread at a time (the network thread). Copyable; allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/sync/discoveryprotocol.h"

namespace kestrix {

class TNetworkTimeEstimator {
public:
  struct TSample {
    int64_t host = 0;      // host microseconds, halfway through the round trip
    int64_t network = 0;   // the peer's network time in its reply
    int64_t roundTrip = 0; // microseconds
  };

  // The samples kept: at one burst every 5 s, the last 160 s.
  static constexpr size_t KCapacity = 32;
  // Samples closer together than this give no slope: their errors would outweigh the drift.
  static constexpr int64_t KMinSlopeSpan = 10000000;
  // The largest rate difference taken from the samples (500 parts per million).
  static constexpr double KMaxDrift = 500e-6;
  // A sample counts when its round trip is at most this much above the best one's.
  static constexpr int64_t KRoundTripSlack = 1000;
  // The largest error of the rate two samples give: their half round trips over the time between
  // them.
  static constexpr double KMaxRateError = 50e-6;
  // What rounding to whole microseconds on either side adds to any comparison of offsets.
  static constexpr int64_t KRoundingSlack = 50;

  // Keeps the sample, in place of the oldest when KCapacity are kept.
  void Add(const TSample& sample);
  // Forgets every sample (another session's network time is another line).
  void Clear() {
    mCount = 0;
    mNext = 0;
  }
  // The transform the samples give; the identity without samples.
  TNetworkTimeTransform Transform() const;
  // The shortest round trip of the samples kept; the largest int64_t without samples.
  int64_t BestRoundTrip() const;
  // How far the transform may be off at host time `host` (see the header comment); the largest
  // int64_t without samples.
  int64_t Uncertainty(int64_t host) const;
  // True when the sample lies within its half round trip and Uncertainty of the transform; true
  // without samples.
  bool Explains(const TSample& sample) const;
  // True when two samples give one offset within their half round trips and the drift between
  // them.
  static bool Agree(const TSample& a, const TSample& b);
  size_t Size() const { return mCount; }

private:
  // True when the sample counts beside the best round trip kept.
  static bool Counts(const TSample& sample, int64_t best);
  // The slope of the counted samples: 1 when no two are far enough apart (see the header comment).
  static double Slope(const std::array<TSample, KCapacity>& usable, size_t count, int64_t best);

  std::array<TSample, KCapacity> mSamples{};
  size_t mCount = 0;
  size_t mNext = 0;
};

// The replies to one burst of time requests: the sample they give, and whether they agree. Each
// reply puts the responder's offset (network minus host time) between its network time minus the
// host time it came back and its network time minus the host time its request left; true replies
// share one offset, so their ranges overlap, up to the rounding and the drift of the clocks over
// the burst. Replies that share none say nothing of the time (a responder that answers made-up
// times, or one whose clock jumped) and the burst counts as unanswered. The sample is the middle
// of the range all replies allow: its low end comes from the reply that came back fastest, its
// high end from the request that went out fastest, so on a link whose delays vary the burst is
// far closer to the true offset than any one reply (whose error is half its own round trip).
//
//   TTimeBurst burst;
//   burst.Add(sentAt, reply.networkTime, receivedAt);   // each reply
//   if (burst.Replies() > 0 && burst.Consistent()) estimator.Add(burst.Sample());
//
// A plain value; one thread at a time.
class TTimeBurst {
public:
  using TSample = TNetworkTimeEstimator::TSample;

  // A reply to the request sent at host time `sentAt`, answered with `network`, back at
  // `receivedAt` (not before `sentAt`).
  void Add(int64_t sentAt, int64_t network, int64_t receivedAt);
  int32_t Replies() const { return mReplies; }
  // True when the replies share an offset; true without replies.
  bool Consistent() const;
  // The reply of the shortest round trip; its round trip is the largest int64_t without replies.
  const TSample& Best() const { return mBest; }
  // The burst's sample: at the host time of the best reply, the offset in the middle of the range
  // every reply allows, and that range's width as the round trip (half of it bounds the error);
  // the best reply without replies.
  TSample Sample() const;

private:
  TSample mBest{0, 0, std::numeric_limits<int64_t>::max()};
  int64_t mLowestOffset = std::numeric_limits<int64_t>::min();
  int64_t mHighestOffset = std::numeric_limits<int64_t>::max();
  int64_t mFirstSent = std::numeric_limits<int64_t>::max();
  int64_t mLastReceived = std::numeric_limits<int64_t>::min();
  int32_t mReplies = 0;
};

} // namespace kestrix
