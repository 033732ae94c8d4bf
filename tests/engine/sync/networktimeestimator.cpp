// The network-time estimate from bursts of time requests over time: the drift between two clocks
// is found where the samples show it and never taken where they do not, jittery and lossy links
// leave the estimate within a fraction of their jitter, replies held up do not move it, and a burst
// that moved beyond both uncertainties is not explained. Bursts are made through simulated links
// with a fixed pseudo-random seed, so every case is exact to repeat.
#include "engine/sync/networktimeestimator.h"
#include "tests/engine/sync/simulatedway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

using simulatedway::TWay;

constexpr int64_t KStart = 3600000000; // an hour after the host clock's start
constexpr int64_t KSecond = 1000000;

// A peer whose network time is host x rate + offset, measured through a link in bursts of 8
// requests 5 ms apart as the controller sends them.
class TPeerModel {
public:
  TPeerModel(double rate, int64_t offset, TWay way, uint32_t seed = 1)
      : mRate(rate), mOffset(offset), mWay(way), mRandom(seed) {}

  int64_t NetworkAt(int64_t host) const {
    return std::llround(static_cast<double>(host) * mRate) + mOffset;
  }

  TTimeBurst BurstAt(int64_t host, int64_t heldUp = 0) {
    TTimeBurst burst;
    for (int64_t request = 0; request < 8; ++request) {
      const int64_t sent = host + request * 5000;
      const int64_t there = sent + Delay() + heldUp;
      const int64_t back = there + Delay();
      if (Lost() || Lost())
        continue;
      burst.Add(sent, NetworkAt(there), back);
    }
    return burst;
  }

private:
  int64_t Delay() { return simulatedway::Delay(mWay, mRandom); }
  bool Lost() { return simulatedway::Lost(mWay, mRandom); }

  double mRate;
  int64_t mOffset;
  TWay mWay;
  std::mt19937_64 mRandom;
};

// How far (microseconds) the estimate is from the peer at host time `at`.
int64_t ErrorAt(const TNetworkTimeEstimator& estimator, const TPeerModel& peer, int64_t at) {
  return estimator.Transform().HostToNetwork(at) - peer.NetworkAt(at);
}

TEST(TNetworkTimeEstimator, FindsTheDriftBetweenTwoClocksAndTakesNoneWhereThereIsNone) {
  for (const double drift : {-300e-6, -40e-6, 0.0, 25e-6, 450e-6}) {
    TPeerModel peer(1.0 + drift, -123456789, {});
    TNetworkTimeEstimator estimator;
    int64_t host = KStart;
    for (int i = 0; i < 40; ++i, host += 5 * KSecond)
      estimator.Add(peer.BurstAt(host));
    EXPECT_EQ(estimator.Size(), 40u);
    if (drift == 0) {
      EXPECT_EQ(estimator.Transform().slope, 1.0);
    }
    EXPECT_NEAR(estimator.Transform().slope, 1.0 + drift, 1e-6) << drift;
    // Where the next burst would be taken, and 30 s later still.
    EXPECT_LE(std::abs(ErrorAt(estimator, peer, host)), 30) << drift;
    EXPECT_LE(std::abs(ErrorAt(estimator, peer, host + 30 * KSecond)), 60) << drift;
  }
}

TEST(TNetworkTimeEstimator, DriftBeyondAnyWorkingClockIsClampedAndCloseBurstsGiveTheOffsetAlone) {
  TPeerModel wild(1.0 + 2000e-6, 0, {});
  TNetworkTimeEstimator clamped;
  for (int64_t host = KStart; host < KStart + 40 * 5 * KSecond; host += 5 * KSecond)
    clamped.Add(wild.BurstAt(host));
  EXPECT_DOUBLE_EQ(clamped.Transform().slope, 1.0 + TNetworkTimeEstimator::KMaxDrift);

  // Bursts closer than KMinSlopeSpan: slope 1, whatever the drift, and the rate's bound stays the
  // largest drift; the latest burst's narrow range keeps the present close.
  TPeerModel drifting(1.0 + 100e-6, 777, {});
  TNetworkTimeEstimator close;
  EXPECT_EQ(close.Transform(), TNetworkTimeTransform{});
  for (int64_t host = KStart; host < KStart + 8 * KSecond; host += KSecond)
    close.Add(drifting.BurstAt(host));
  EXPECT_EQ(close.Transform().slope, 1.0);
  EXPECT_EQ(close.RateBound(), TNetworkTimeEstimator::KMaxDrift);
  EXPECT_LE(std::abs(ErrorAt(close, drifting, KStart + 7 * KSecond)), 100);

  close.Clear();
  EXPECT_EQ(close.Size(), 0u);
  EXPECT_EQ(close.Transform(), TNetworkTimeTransform{});
}

// After Clear the bursts before count for nothing, however many were kept and wherever the write
// position stood: the next bursts alone make the transform.
TEST(TNetworkTimeEstimator, AfterClearTheNextBurstsAloneMakeTheTransform) {
  for (const int kept : {1, 5, 128, 150}) {
    TPeerModel before(1.0 + 100e-6, 0, {});
    TNetworkTimeEstimator estimator;
    int64_t host = KStart;
    for (int i = 0; i < kept; ++i, host += KSecond)
      estimator.Add(before.BurstAt(host));
    estimator.Clear();
    // The clock stepped 5.3 s: the session's time is where these bursts put it.
    TPeerModel after(1.0, -5300000, {TWay::Uniform, 50, 0});
    for (int i = 0; i < 3; ++i, host += KSecond) {
      estimator.Add(after.BurstAt(host));
      EXPECT_EQ(estimator.Size(), static_cast<size_t>(i + 1)) << kept;
      EXPECT_EQ(estimator.Transform(), (TNetworkTimeTransform{1.0, -5300000}))
          << kept << " kept, " << i + 1 << " added";
      EXPECT_EQ(estimator.BestRoundTrip(), 100) << kept;
    }
  }
}

// Replies held up on the way (a responder stopped a while, a burst of traffic) do not move the
// estimate: their round trips are far above the others', and they are left out.
TEST(TNetworkTimeEstimator, RepliesHeldUpDoNotMoveTheEstimate) {
  TPeerModel peer(1.0, 5000000, {TWay::Normal, 2000, 500});
  TNetworkTimeEstimator estimator;
  int64_t host = KStart;
  for (int i = 0; i < 60; ++i, host += KSecond)
    estimator.Add(peer.BurstAt(host, i % 4 == 0 ? 400000 : 0));
  EXPECT_EQ(estimator.Transform().slope, 1.0);
  EXPECT_LE(std::abs(ErrorAt(estimator, peer, host)), 100);
}

// A link between a node and its time peer, one way each, and the peer's clock running at `rate` of
// the node's.
struct TLink {
  const char* name;
  TWay way;
  double rate;
  // What the estimate must keep over the bursts after the first minute: the median of its error
  // against the peer's true time, and how far its slope may stray.
  int64_t medianError;
  double slopeError;
};

// Bursts every second for five minutes through the link; the error of the transform 100 ms after
// each burst from the first minute on, sorted; whether the slope ever left 1.
std::vector<int64_t> ErrorsOverLink(const TLink& link, uint32_t seed, double& slope,
                                    bool& rateTaken) {
  TPeerModel peer(link.rate, 987654321, link.way, seed);
  TNetworkTimeEstimator estimator;
  std::vector<int64_t> errors;
  rateTaken = false;
  for (int64_t burstAt = KStart; burstAt < KStart + 300 * KSecond; burstAt += KSecond) {
    const TTimeBurst burst = peer.BurstAt(burstAt);
    EXPECT_TRUE(burst.Consistent()) << link.name;
    estimator.Add(burst);
    rateTaken = rateTaken || estimator.Transform().slope != 1.0;
    if (burstAt - KStart >= 60 * KSecond)
      errors.push_back(std::abs(ErrorAt(estimator, peer, burstAt + 100000)));
  }
  std::sort(errors.begin(), errors.end());
  slope = estimator.Transform().slope;
  return errors;
}

// Links as real studios have them: a quiet wire, a busy wireless link whose queues make normal
// delays (clamped at 0) with and without loss, a link of a least delay and a heavy tail, and clocks
// apart. The medians of many replies say where the peer's time is; a rate is taken only beyond its
// own error, so where the clocks are one no jitter makes one.
TEST(TNetworkTimeEstimator, OnJitteryLinksTheEstimateStaysWithinAFractionOfTheJitter) {
  const TLink links[] = {
      {"quiet", {}, 1.0, 5, 0},
      {"quiet, clocks 60 ppm apart", {}, 1.0 + 60e-6, 5, 1e-6},
      {"normal 20 ms, 10 ms", {TWay::Normal, 20000, 10000}, 1.0, 300, 0},
      {"normal 20 ms, 10 ms, 5% lost", {TWay::Normal, 20000, 10000, 0.05}, 1.0, 300, 0},
      {"uniform 20 +- 10 ms", {TWay::Uniform, 20000, 10000}, 1.0, 300, 0},
      {"heavy tail over 2 ms", {TWay::HeavyTail, 2000, 3000}, 1.0, 100, 0},
      {"normal 20 ms, 10 ms, clocks 100 ppm apart",
       {TWay::Normal, 20000, 10000},
       1.0 + 100e-6,
       600,
       30e-6},
  };
  for (const TLink& link : links) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      double slope = 0;
      bool rateTaken = false;
      const std::vector<int64_t> errors = ErrorsOverLink(link, seed, slope, rateTaken);
      const int64_t median = errors[errors.size() / 2];
      EXPECT_LE(median, link.medianError)
          << link.name << " seed " << seed << ": median error " << median << " us";
      EXPECT_NEAR(slope, link.rate, link.slopeError)
          << link.name << " seed " << seed << ": slope " << slope;
      if (link.rate == 1.0) {
        EXPECT_FALSE(rateTaken) << link.name << " seed " << seed;
      }
    }
  }
}

// Bursts at the ends of int64 (which the controller never adds) give a transform without an
// overflow.
TEST(TNetworkTimeEstimator, BurstsAtTheEndsOfTheRangeGiveATransformWithoutOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<std::vector<TTimeSample>> cases = {
      {{kMax, kMin, kMax}}, {{kMin, kMax, kMax}}, {{kMin, kMin, 0}, {kMax, kMax, 0}}, {{0, 5, 0}}};
  for (const auto& replies : cases) {
    TNetworkTimeEstimator estimator;
    for (const TTimeSample& reply : replies) {
      TTimeBurst burst;
      burst.Add(reply.host, reply.network, SaturatedAdd(reply.host, reply.roundTrip));
      estimator.Add(burst);
    }
    EXPECT_GE(estimator.Transform().slope, 1.0 - TNetworkTimeEstimator::KMaxDrift);
    EXPECT_LE(estimator.Transform().slope, 1.0 + TNetworkTimeEstimator::KMaxDrift);
    EXPECT_GE(estimator.Uncertainty(0), 0);
  }
}

// One time reply of a burst: when the request went out, the network time it carried back, when
// it came back (host microseconds), and what its responder claimed of its time; the bursts below
// are of a peer 5 s ahead.
struct TReply {
  int64_t sent, network, received;
  int64_t claimed = 0;
};
constexpr int64_t kOffset = 5000000;

// The replies of one burst: true replies (offset 5 s, with up to a round trip's wait on either
// side) agree, and so do the replies of a responder that lies by one constant offset, which no
// burst can tell from a true one, and those of a member whose own time moved within what it
// claims between them; replies with random times, or one whose time is off by more than its
// round trip and claim, do not.
TEST(TNetworkTimeEstimator, RepliesThatShareNoOffsetWithinTheirRoundTripsAreRefused) {
  const struct {
    const char* name;
    std::vector<TReply> replies;
    bool consistent;
    int64_t bestRoundTrip;
  } cases[] = {
      {"true",
       {{1000, kOffset + 1190, 1200},
        {6000, kOffset + 6010, 6300},
        {11000, kOffset + 11050, 11100}},
       true,
       100},
      {"off by a constant",
       {{1000, 3 * kOffset + 1100, 1200}, {6000, 3 * kOffset + 6150, 6300}},
       true,
       200},
      {"random",
       {{1000, 2 * kOffset + 1100, 1200}, {6000, kOffset / 3 + 6150, 6300}, {11000, -7, 11100}},
       false,
       100},
      {"one a millisecond off",
       {{1000, kOffset + 1100, 1200}, {6000, kOffset + 6150 + 1000, 6300}},
       false,
       200},
      {"a millisecond apart, claiming half a millisecond each",
       {{1000, kOffset + 1100, 1200, 500}, {6000, kOffset + 6150 + 1000, 6300, 500}},
       true,
       200},
      {"a millisecond apart, claiming 300 us each",
       {{1000, kOffset + 1100, 1200, 300}, {6000, kOffset + 6150 + 1000, 6300, 300}},
       false,
       200},
      {"none", {}, true, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    TTimeBurst burst;
    for (const TReply& reply : c.replies)
      burst.Add(reply.sent, reply.network, reply.received, reply.claimed);
    EXPECT_EQ(burst.Consistent(), c.consistent) << c.name;
    EXPECT_EQ(burst.BestRoundTrip(), c.bestRoundTrip) << c.name;
    EXPECT_EQ(burst.Replies(), static_cast<int32_t>(c.replies.size())) << c.name;
  }
}

// Where the median of the replies lies at one end of the offsets every reply allows, the session's
// offset may lie at the other: the estimate's uncertainty spans the whole way there, so that a true
// sample from that end is explained. Two replies allow [-1, +99] ms and one [-99, +1] ms: the
// median, +49 ms, is brought to +1 ms, and a true offset may be -1 ms.
TEST(TNetworkTimeEstimator, TheUncertaintyReachesTheFurtherEndOfWhatTheRepliesAllow) {
  TTimeBurst burst;
  burst.Add(0, kOffset + 99000, 100000);
  burst.Add(5000, kOffset + 104000, 105000);
  burst.Add(10000, kOffset + 11000, 110000);
  ASSERT_TRUE(burst.Consistent());
  TNetworkTimeEstimator estimator;
  estimator.Add(burst);
  const int64_t host = 60000;
  EXPECT_NEAR(static_cast<double>(estimator.Transform().HostToNetwork(host) - host - kOffset), 1000,
              100);
  EXPECT_TRUE(estimator.Explains({host, host + kOffset - 1000, 0}));
  EXPECT_FALSE(estimator.Explains({host, host + kOffset - 1500, 0}));
}

// A burst's sample is the middle of the offsets every reply allows: the low end from the reply
// that came back fastest, the high end from the request that went out fastest, so it is closer
// than any one reply and its width (its round trip) no longer than the best reply's.
TEST(TNetworkTimeEstimator, TheSampleIsTheMiddleOfWhatEveryReplyAllows) {
  const struct {
    const char* name;
    std::vector<TReply> replies;
    int64_t offset; // of the sample
    int64_t width;  // its round trip
  } cases[] = {
      // Out 190, back 10; out 10, back 290; out 50, back 50: the range is [-10, +10].
      {"three",
       {{1000, kOffset + 1190, 1200},
        {6000, kOffset + 6010, 6300},
        {11000, kOffset + 11050, 11100}},
       kOffset,
       20},
      {"one", {{1000, kOffset + 1030, 1100}}, kOffset - 20, 100},
      // Ends that cross within the drift the burst allows make one point.
      // [-60, +40] and [+50, +60], 100 ms apart: 10 us apart, within 500 ppm of 100 ms.
      {"crossing", {{0, kOffset + 40, 100}, {100000, kOffset + 100060, 100010}}, kOffset + 45, 0},
  };
  for (const auto& c : cases) {
    TTimeBurst burst;
    for (const TReply& reply : c.replies)
      burst.Add(reply.sent, reply.network, reply.received);
    ASSERT_TRUE(burst.Consistent()) << c.name;
    const TTimeSample sample = burst.Sample();
    EXPECT_EQ(sample.network - sample.host, c.offset) << c.name;
    EXPECT_EQ(sample.roundTrip, c.width) << c.name;
  }
}

// A new burst is explained by the estimate when its sample lies within the two uncertainties
// (its half width, the estimate's errors and the rate's bound since the middle of the window);
// two samples agree within their half widths and the drift between them; a responder's claim
// widens its burst's sample.
TEST(TNetworkTimeEstimator, ABurstThatMovesBeyondBothUncertaintiesIsNotExplained) {
  TPeerModel peer(1.0, 7000000, {TWay::Uniform, 50, 0});
  TNetworkTimeEstimator estimator;
  EXPECT_TRUE(estimator.Explains({KStart, 0, 100})) << "nothing to compare with";
  EXPECT_EQ(estimator.Uncertainty(KStart), std::numeric_limits<int64_t>::max());
  for (int64_t i = 0; i < 4; ++i)
    estimator.Add(peer.BurstAt(KStart + i * KSecond));
  const int64_t middle = KStart + 1500000 + 17500; // of the replies' host times
  // Every reply exact: the offset's error is the rounding's floor over the root of the 32
  // replies, three times that and the rounding, and 500 ppm of the time from the middle.
  const int64_t own = estimator.Uncertainty(middle);
  EXPECT_EQ(own, 50 + std::llround(3 * 1.2533 * 50 / std::sqrt(32.0)));
  EXPECT_EQ(estimator.Uncertainty(middle + 2 * KSecond), own + 1000);
  const int64_t at = middle + 2 * KSecond;
  const struct {
    int64_t off;       // from the peer's time
    int64_t roundTrip; // of the new sample
    bool explained;
  } cases[] = {
      {0, 100, true},
      {own + 1000 + 50, 100, true},
      {own + 1000 + 51, 100, false},
      {-(own + 1051), 100, false},
      {own + 2000, 2100, true},
      {3000000, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimator.Explains({at, peer.NetworkAt(at) + c.off, c.roundTrip}), c.explained)
        << c.off << " " << c.roundTrip;
  }
  const TTimeSample moved{KStart, 9000000 + KStart, 400};
  EXPECT_TRUE(
      TNetworkTimeEstimator::Agree(moved, {KStart + 1000000, 9000000 + KStart + 1000750, 400}));
  EXPECT_FALSE(
      TNetworkTimeEstimator::Agree(moved, {KStart + 1000000, 9000000 + KStart + 1000951, 400}));
  EXPECT_FALSE(TNetworkTimeEstimator::Agree(moved, {KStart, 7000000 + KStart, 400}));

  // A member 2.9 ms off that claims 3 ms agrees with a founder; the same without its claim does
  // not.
  TTimeBurst founder, claiming, unclaimed;
  founder.Add(KStart, KStart + 100, KStart + 200);
  claiming.Add(KStart, KStart + 100 + 2900, KStart + 200, 3000);
  unclaimed.Add(KStart, KStart + 100 + 2900, KStart + 200);
  EXPECT_TRUE(TNetworkTimeEstimator::Agree(founder.Sample(), claiming.Sample()));
  EXPECT_FALSE(TNetworkTimeEstimator::Agree(founder.Sample(), unclaimed.Sample()));
}

} // namespace
} // namespace kestrix
