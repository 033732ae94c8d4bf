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
//   ReportAgainst(state, "own", own, "fnmatch", peer);
//   // own_median_us, own_p99_us, own_worst_us, the same of fnmatch_, speed_vs_fnmatch (the
//   // medians' ratio) and speed_vs_fnmatch_total (the ratio of the total times)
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
    mTotal += value;
    mSorted = false;
  }
  bool Empty() const { return mValues.empty(); }
  // The sum of the values.
  double Total() const { return mTotal; }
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
  double mTotal = 0;
};

// The median of `numerator` over that of `denominator`: the peer's over the own side's is the own
// side's speed against the peer (above 1: faster); 0 when the denominator's median is 0.
inline double MedianRatio(const TSamples& numerator, const TSamples& denominator) {
  const double below = denominator.Median();
  return below > 0 ? numerator.Median() / below : 0;
}

// A row of a side against a peer: both sides' figures (Report), speed_vs_<peer>, the peer's median
// over the own side's (1 or more: the own side no slower at the median), the figure the row is
// judged by, and beside it speed_vs_<peer>_total, the ratio of the total times.
inline void ReportAgainst(benchmark::State& state, const std::string& ownName, const TSamples& own,
                          const std::string& peerName, const TSamples& peer,
                          TUnit unit = KMicroseconds,
                          benchmark::Counter::Flags kind = benchmark::Counter::kDefaults) {
  own.Report(state, ownName, unit, kind);
  peer.Report(state, peerName, unit, kind);
  state.counters["speed_vs_" + peerName] = benchmark::Counter(MedianRatio(peer, own), kind);
  const double ownTotal = own.Total();
  state.counters["speed_vs_" + peerName + "_total"] =
      benchmark::Counter(ownTotal > 0 ? peer.Total() / ownTotal : 0, kind);
}

} // namespace kestrix::bench
