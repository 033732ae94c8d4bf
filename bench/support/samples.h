// `TSamples`: the times one side of a paired benchmark took, one per turn, and the figures a paired
// row reports of each side: the median, the 99th percentile and the worst. A row judges by the
// ratio of the two medians (`MedianRatio`): a few slow turns of one side, which a busy machine
// gives either side, move the ratio of the total times and the worst, not the medians.
//
//   TSamples own, peer;
//   for (auto _ : state) {
//     const auto [ownSeconds, peerSeconds] = turns.Run(...);
//     own.Add(ownSeconds);
//     peer.Add(peerSeconds);
//   }
//   own.Report(state, "own", KMicroseconds);     // own_median_us, own_p99_us, own_worst_us
//   peer.Report(state, "fnmatch", KMicroseconds);
//   state.counters["speed_vs_fnmatch"] = MedianRatio(peer, own);
//
// One object per side and thread; it is not shared.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kestrix::bench {

// The unit a side's figures are reported in: the suffix of the counters' names and the factor
// from seconds.
struct TUnit {
  const char* suffix;
  double perSecond;
};
inline constexpr TUnit KMicroseconds{"us", 1e6};
inline constexpr TUnit KMilliseconds{"ms", 1e3};
inline constexpr TUnit KNanoseconds{"ns", 1e9};

class TSamples {
public:
  void Add(double value) {
    mValues.push_back(value);
    mSorted = false;
  }
  bool Empty() const { return mValues.empty(); }
  // The middle value (the mean of the two middle ones for an even count); 0 when empty.
  double Median() const {
    if (mValues.empty())
      return 0;
    Sort();
    const size_t middle = mValues.size() / 2;
    return mValues.size() % 2 == 1 ? mValues[middle] : (mValues[middle - 1] + mValues[middle]) / 2;
  }
  // The value that `share` of the values do not exceed (nearest rank); 0 when empty.
  double Percentile(double share) const {
    if (mValues.empty())
      return 0;
    Sort();
    const double rank = std::ceil(share * static_cast<double>(mValues.size()));
    const size_t index = static_cast<size_t>(std::max(rank, 1.0)) - 1;
    return mValues[std::min(index, mValues.size() - 1)];
  }
  double Worst() const { return Percentile(1.0); }
  // Adds the counters <side>_median_<unit>, <side>_p99_<unit> and <side>_worst_<unit>, in the
  // unit from seconds; `kind` as the counters of the row's others (kAvgThreads for a row on
  // several threads, each with its own samples).
  void Report(benchmark::State& state, const std::string& side, TUnit unit = KMicroseconds,
              benchmark::Counter::Flags kind = benchmark::Counter::kDefaults) const {
    if (mValues.empty())
      return;
    const std::string prefix = side + "_";
    const std::string suffix = std::string("_") + unit.suffix;
    state.counters[prefix + "median" + suffix] =
        benchmark::Counter(Median() * unit.perSecond, kind);
    state.counters[prefix + "p99" + suffix] =
        benchmark::Counter(Percentile(0.99) * unit.perSecond, kind);
    state.counters[prefix + "worst" + suffix] = benchmark::Counter(Worst() * unit.perSecond, kind);
  }

private:
  void Sort() const {
    if (!mSorted)
      std::sort(mValues.begin(), mValues.end());
    mSorted = true;
  }

  mutable std::vector<double> mValues;
  mutable bool mSorted = true;
};

// The median of `numerator` over that of `denominator`: the peer's over the own side's is the own
// side's speed against the peer (above 1: faster); 0 when the denominator's median is 0.
inline double MedianRatio(const TSamples& numerator, const TSamples& denominator) {
  const double below = denominator.Median();
  return below > 0 ? numerator.Median() / below : 0;
}

} // namespace kestrix::bench
