// The network-time estimate from samples over time: the drift between two clocks is found and
// bounded, bad samples do not move it, and samples too close together give the offset alone.
// Samples are made from a known line with a fixed pseudo-random noise, so every case is exact to
// repeat.
#include "engine/sync/networktimeestimator.h"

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

// Network time = host x rate + offset, sampled every `spacing` microseconds from `start`, each
// with up to +-`noise` microseconds of error and a round trip of 100 us.
class TClockModel {
public:
  TClockModel(double rate, int64_t offset, int64_t noise)
      : mRate(rate), mOffset(offset), mNoise(noise) {}

  TNetworkTimeEstimator::TSample SampleAt(int64_t host) {
    mState = mState * 6364136223846793005ull + 1442695040888963407ull;
    const auto jitter =
        mNoise == 0 ? 0 : static_cast<int64_t>(mState >> 33) % (2 * mNoise + 1) - mNoise;
    return {host, NetworkAt(host) + jitter, 100};
  }
  int64_t NetworkAt(int64_t host) const {
    return std::llround(static_cast<double>(host) * mRate) + mOffset;
  }

private:
  double mRate;
  int64_t mOffset;
  int64_t mNoise;
  uint64_t mState = 1;
};

constexpr int64_t KStart = 3600000000; // an hour after the host clock's start
constexpr int64_t KSpacing = 5000000;

// How far (microseconds) the estimate is from the model at host time `at`.
int64_t ErrorAt(const TNetworkTimeEstimator& estimator, const TClockModel& model, int64_t at) {
  return estimator.Transform().HostToNetwork(at) - model.NetworkAt(at);
}

TEST(TNetworkTimeEstimator, FindsTheDriftBetweenTwoClocksWithinAPartPerMillion) {
  for (const double drift : {-300e-6, -40e-6, 0.0, 25e-6, 450e-6}) {
    TClockModel model(1.0 + drift, -123456789, 50);
    TNetworkTimeEstimator estimator;
    int64_t host = KStart;
    for (int i = 0; i < 40; ++i, host += KSpacing)
      estimator.Add(model.SampleAt(host));
    EXPECT_EQ(estimator.Size(), TNetworkTimeEstimator::KCapacity);
    EXPECT_NEAR(estimator.Transform().slope, 1.0 + drift, 1e-6) << drift;
    // Where the next sample would be taken, and 30 s later still.
    EXPECT_LE(std::abs(ErrorAt(estimator, model, host)), 60) << drift;
    EXPECT_LE(std::abs(ErrorAt(estimator, model, host + 30000000)), 100) << drift;
  }
}

TEST(TNetworkTimeEstimator, OutliersInRoundTripOrInOffsetDoNotMoveTheEstimate) {
  TClockModel model(1.0 + 80e-6, 5000000, 30);
  TNetworkTimeEstimator estimator;
  int64_t host = KStart;
  for (int i = 0; i < 32; ++i, host += KSpacing) {
    TNetworkTimeEstimator::TSample sample = model.SampleAt(host);
    if (i % 5 < 2) {
      // Bursts that met a busy network (two in five): long round trips, errors up to half of them.
      sample.roundTrip = 20000 + 1000 * i;
      sample.network += 9000 + 100 * i;
    } else if (i % 5 == 2 && i < 24) {
      // A reply that took a lopsided path: a short round trip but 3 ms off.
      sample.network -= 3000;
    }
    estimator.Add(sample);
  }
  EXPECT_NEAR(estimator.Transform().slope, 1.0 + 80e-6, 5e-6);
  EXPECT_LE(std::abs(ErrorAt(estimator, model, host)), 300);
}

TEST(TNetworkTimeEstimator, DriftBeyondAnyWorkingClockIsClampedAndCloseSamplesGiveTheOffsetAlone) {
  TClockModel wild(1.0 + 2000e-6, 0, 0);
  TNetworkTimeEstimator clamped;
  for (int64_t host = KStart; host < KStart + 20 * KSpacing; host += KSpacing)
    clamped.Add(wild.SampleAt(host));
  EXPECT_DOUBLE_EQ(clamped.Transform().slope, 1.0 + TNetworkTimeEstimator::KMaxDrift);

  // Samples within KMinSlopeSpan: slope 1 and the median offset; one sample is exactly its own.
  TClockModel drifting(1.0 + 100e-6, 777, 0);
  TNetworkTimeEstimator close;
  EXPECT_EQ(close.Transform(), TNetworkTimeTransform{});
  const TNetworkTimeEstimator::TSample first = drifting.SampleAt(KStart);
  close.Add(first);
  EXPECT_EQ(close.Transform(), (TNetworkTimeTransform{1.0, first.network - first.host}));
  const TNetworkTimeEstimator::TSample second = drifting.SampleAt(KStart + 4000000);
  const TNetworkTimeEstimator::TSample third = drifting.SampleAt(KStart + 8000000);
  close.Add(third);
  close.Add(second);
  EXPECT_EQ(close.Transform(), (TNetworkTimeTransform{1.0, second.network - second.host}));

  close.Clear();
  EXPECT_EQ(close.Size(), 0u);
  EXPECT_EQ(close.Transform(), TNetworkTimeTransform{});
}

// After Clear the samples before count for nothing, however many were kept and wherever the
// write position stood: the next samples alone make the transform.
TEST(TNetworkTimeEstimator, AfterClearTheNextSamplesAloneMakeTheTransform) {
  for (const int kept : {1, 5, 32, 45}) {
    TClockModel before(1.0 + 100e-6, 0, 0);
    TNetworkTimeEstimator estimator;
    int64_t host = KStart;
    for (int i = 0; i < kept; ++i, host += KSpacing)
      estimator.Add(before.SampleAt(host));
    estimator.Clear();
    // The clock stepped 5.3 s: the session's time is where these samples put it.
    TClockModel after(1.0, -5300000, 0);
    for (int i = 0; i < 3; ++i, host += KSpacing) {
      estimator.Add(after.SampleAt(host));
      EXPECT_EQ(estimator.Size(), static_cast<size_t>(i + 1)) << kept;
      EXPECT_EQ(estimator.Transform(), (TNetworkTimeTransform{1.0, -5300000}))
          << kept << " kept, " << i + 1 << " added";
      EXPECT_EQ(estimator.BestRoundTrip(), 100) << kept;
    }
  }
}

TEST(TNetworkTimeEstimator, TheBestRoundTripIsTheShortestOfTheSamplesKept) {
  TClockModel model(1.0, 0, 0);
  TNetworkTimeEstimator estimator;
  EXPECT_EQ(estimator.BestRoundTrip(), std::numeric_limits<int64_t>::max());
  int64_t host = KStart;
  for (const int64_t roundTrip : {20000, 300, 5000}) {
    TNetworkTimeEstimator::TSample sample = model.SampleAt(host += KSpacing);
    sample.roundTrip = roundTrip;
    estimator.Add(sample);
  }
  EXPECT_EQ(estimator.BestRoundTrip(), 300);
  // Once the sample of 300 us has given way to later ones, it no longer counts.
  for (size_t i = 0; i < TNetworkTimeEstimator::KCapacity; ++i) {
    TNetworkTimeEstimator::TSample sample = model.SampleAt(host += KSpacing);
    sample.roundTrip = 900;
    estimator.Add(sample);
  }
  EXPECT_EQ(estimator.BestRoundTrip(), 900);
}

// Samples at the ends of int64 (which the controller never adds) give a transform held at those
// ends, never an overflow; the sample of the best round trip always counts, even a negative one.
TEST(TNetworkTimeEstimator, SamplesAtTheEndsOfTheRangeGiveATransformWithoutOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    std::vector<TNetworkTimeEstimator::TSample> samples;
    TNetworkTimeTransform expected;
  } cases[] = {
      {{{kMax, kMin, 0}}, {1.0, kMin}},
      {{{kMin, kMax, kMax}}, {1.0, kMax}},
      {{{kMin, kMin, 0}, {kMax, kMax, 0}}, {1.0, 0}},
      {{{kMin, kMax, 0}, {kMax, kMin, 0}}, {1.0 - TNetworkTimeEstimator::KMaxDrift, 0}},
      {{{0, 5, -2000}}, {1.0, 5}},
  };
  for (const auto& c : cases) {
    TNetworkTimeEstimator estimator;
    for (const TNetworkTimeEstimator::TSample& sample : c.samples)
      estimator.Add(sample);
    EXPECT_EQ(estimator.Transform(), c.expected) << c.samples.front().host;
  }
}

TEST(TNetworkTimeEstimator, KeepsTheLatestSamplesSoThatAChangedRateIsFollowed) {
  TClockModel before(1.0 + 200e-6, 0, 20);
  TNetworkTimeEstimator estimator;
  int64_t host = KStart;
  for (int i = 0; i < 32; ++i, host += KSpacing)
    estimator.Add(before.SampleAt(host));
  // The network clock was set right and runs at the host's rate from here on.
  const int64_t offset = before.NetworkAt(host) - host;
  TClockModel after(1.0, offset, 20);
  for (int i = 0; i < 32; ++i, host += KSpacing)
    estimator.Add(after.SampleAt(host));
  EXPECT_NEAR(estimator.Transform().slope, 1.0, 1e-6);
  EXPECT_LE(std::abs(ErrorAt(estimator, after, host)), 40);
}

// One time reply of a burst: when the request went out, the network time it carried back, and when
// it came back (host microseconds); the bursts below are of a peer 5 s ahead.
struct TReply {
  int64_t sent, network, received;
};
constexpr int64_t kOffset = 5000000;

// The replies of one burst: true replies (offset 5 s, with up to a round trip's wait on either
// side) agree, and so do the replies of a responder that lies by one constant offset, which no
// burst can tell from a true one; replies with random times, or one whose time is off by more
// than its round trip, do not.
TEST(TTimeBurst, RepliesThatShareNoOffsetWithinTheirRoundTripsAreRefused) {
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
      {"none", {}, true, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    TTimeBurst burst;
    for (const TReply& reply : c.replies)
      burst.Add(reply.sent, reply.network, reply.received);
    EXPECT_EQ(burst.Consistent(), c.consistent) << c.name;
    EXPECT_EQ(burst.Best().roundTrip, c.bestRoundTrip) << c.name;
    EXPECT_EQ(burst.Replies(), static_cast<int32_t>(c.replies.size())) << c.name;
  }
}

// A burst's sample is the middle of the offsets every reply allows: the low end from the reply
// that came back fastest, the high end from the request that went out fastest, so it is closer
// than any one reply and its width (its round trip) no longer than the best reply's.
TEST(TTimeBurst, TheSampleIsTheMiddleOfWhatEveryReplyAllows) {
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
    const TNetworkTimeEstimator::TSample sample = burst.Sample();
    EXPECT_EQ(sample.host, burst.Best().host) << c.name;
    EXPECT_EQ(sample.network - sample.host, c.offset) << c.name;
    EXPECT_EQ(sample.roundTrip, c.width) << c.name;
  }
}

// A new sample is explained by the estimate when it lies within the two uncertainties (its half
// round trip, the samples' half round trips with the slack, and the drift since the latest);
// two samples agree within their half round trips and the drift between them.
TEST(TNetworkTimeEstimator, ASampleThatMovesBeyondBothUncertaintiesIsNotExplained) {
  TClockModel model(1.0, 7000000, 0);
  TNetworkTimeEstimator estimator;
  EXPECT_TRUE(estimator.Explains({KStart, 0, 100})) << "nothing to compare with";
  for (int64_t i = 0; i < 4; ++i)
    estimator.Add(model.SampleAt(KStart + i * KSpacing));
  const int64_t latest = KStart + 3 * KSpacing;
  // The estimate's own uncertainty: half the best round trip and half the slack (the error of any
  // sample counted), the rounding, and 500 parts per million of the time since the latest sample.
  EXPECT_EQ(estimator.Uncertainty(latest), 50 + 500 + 50);
  EXPECT_EQ(estimator.Uncertainty(latest + 2000000), 50 + 500 + 50 + 1000);
  const struct {
    int64_t after;     // since the latest sample
    int64_t off;       // from the model
    int64_t roundTrip; // of the new sample
    bool explained;
  } cases[] = {
      {KSpacing, 0, 100, true},
      {KSpacing, 600 + 2500 + 50, 100, true},
      {KSpacing, 600 + 2500 + 51, 100, false},
      {KSpacing, -(600 + 2500 + 51), 100, false},
      {KSpacing, 600 + 2500 + 1000, 2100, true},
      {0, 3000000, 100, false},
  };
  for (const auto& c : cases) {
    const int64_t host = latest + c.after;
    EXPECT_EQ(estimator.Explains({host, model.NetworkAt(host) + c.off, c.roundTrip}), c.explained)
        << c.after << " " << c.off << " " << c.roundTrip;
  }
  // Samples too close to give the slope: the line may be off by the drift from the furthest.
  TNetworkTimeEstimator close;
  close.Add(model.SampleAt(KStart));
  close.Add(model.SampleAt(KStart + 1000000));
  EXPECT_EQ(close.Uncertainty(KStart + 2000000), 50 + 500 + 50 + 1000);
  const TNetworkTimeEstimator::TSample moved{KStart, 9000000 + KStart, 400};
  EXPECT_TRUE(
      TNetworkTimeEstimator::Agree(moved, {KStart + 1000000, 9000000 + KStart + 1000750, 400}));
  EXPECT_FALSE(
      TNetworkTimeEstimator::Agree(moved, {KStart + 1000000, 9000000 + KStart + 1000951, 400}));
  EXPECT_FALSE(TNetworkTimeEstimator::Agree(moved, {KStart, 7000000 + KStart, 400}));
}

// A link between a node and its time peer, one way each: a fixed delay with up to +-jitter of
// uniform noise, a share of datagrams lost, and the peer's clock running at `rate` of the node's.
struct TLink {
  const char* name;
  int64_t delay;
  int64_t jitter;
  double loss;
  double rate;
  // What the estimate must keep, over the bursts after the first minute: the median and the
  // 90th percentile of its error against the peer's true time, and how far its slope may stray.
  int64_t medianError;
  int64_t p90Error;
  double slopeError;
};

// Bursts of 8 requests 5 ms apart every 5 s through the link, as the controller sends them, taken
// through TTimeBurst into the estimator; the error of the transform at each burst, sorted.
std::vector<int64_t> ErrorsOverLink(const TLink& link, uint32_t seed, double& slope) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> noise(-link.jitter, link.jitter);
  std::uniform_real_distribution<double> lost(0, 1);
  constexpr int64_t kOffset = 987654321;
  const auto peerTime = [&](int64_t host) {
    return std::llround(static_cast<double>(host) * link.rate) + kOffset;
  };
  TNetworkTimeEstimator estimator;
  std::vector<int64_t> errors;
  for (int64_t burstAt = KStart; burstAt < KStart + 300 * 1000000; burstAt += KSpacing) {
    TTimeBurst burst;
    for (int64_t request = 0; request < 8; ++request) {
      const int64_t sent = burstAt + request * 5000;
      const int64_t there = sent + link.delay + noise(random);
      const int64_t back = there + link.delay + noise(random);
      if (lost(random) < link.loss || lost(random) < link.loss)
        continue;
      burst.Add(sent, peerTime(there), back);
    }
    if (burst.Replies() == 0)
      continue;
    EXPECT_TRUE(burst.Consistent()) << link.name;
    estimator.Add(burst.Sample());
    if (burstAt - KStart < 60 * 1000000)
      continue;
    const int64_t at = burstAt + 100000;
    errors.push_back(std::abs(estimator.Transform().HostToNetwork(at) - peerTime(at)));
  }
  std::sort(errors.begin(), errors.end());
  slope = estimator.Transform().slope;
  return errors;
}

// Links as real studios have them: a quiet wire, a jittery wireless link with and without loss, a
// slow steady one, and clocks a little apart. The few replies of least delay say where the peer's
// time is; a rate is taken only from samples far enough apart for their errors, so a jittery link
// never drives it towards the clamp.
TEST(TNetworkTimeEstimator, OnJitteryAndSlowLinksTheEstimateStaysWithinAFractionOfTheJitter) {
  const TLink links[] = {
      {"quiet", 50, 20, 0.0, 1.0, 5, 10, 1e-6},
      {"quiet, clocks 60 ppm apart", 50, 20, 0.0, 1.0 + 60e-6, 5, 10, 1e-6},
      {"20 +- 10 ms", 20000, 10000, 0.0, 1.0, 500, 1200, 10e-6},
      {"20 +- 10 ms, 5% lost", 20000, 10000, 0.05, 1.0, 500, 1200, 10e-6},
      {"20 +- 10 ms, clocks 20 ppm apart", 20000, 10000, 0.0, 1.0 + 20e-6, 500, 1200, 10e-6},
      {"120 ms steady", 120000, 200, 0.0, 1.0, 20, 40, 1e-6},
  };
  for (const TLink& link : links) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      double slope = 0;
      const std::vector<int64_t> errors = ErrorsOverLink(link, seed, slope);
      ASSERT_FALSE(errors.empty()) << link.name;
      const int64_t median = errors[errors.size() / 2];
      const int64_t p90 = errors[errors.size() * 9 / 10];
      EXPECT_LE(median, link.medianError)
          << link.name << " seed " << seed << ": median error " << median << " us";
      EXPECT_LE(p90, link.p90Error)
          << link.name << " seed " << seed << ": 90th percentile " << p90 << " us";
      EXPECT_NEAR(slope, link.rate, link.slopeError)
          << link.name << " seed " << seed << ": slope " << slope;
    }
  }
}

} // namespace
} // namespace kestrix
