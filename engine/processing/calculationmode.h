// `TCalculationModeChooser`: a two-way trial with which the engine root measures two ways of
// calculating and keeps using the cheaper one. It measures the current choice for a trial length,
// then the other for as long, then uses the one of lower mean cost (choice 1 on a tie) for the
// use length, and starts measuring again with the winner.
//
//   TCalculationModeChooser chooser(0, 100, 10000);
//   chooser.Add(cycleTime, frames);                 // after each calculation
//   if (chooser.IsChoice1()) CalculateInParallel(); else CalculateInSeries();
//
// `TMeanAccumulator` sums a cost and an amount and gives the mean cost per amount.
//
// Thread-safety: one thread at a time. Plain values: copyable.
#pragma once

#include <cstdint>

namespace kestrix {

class TCalculationModeChooser {
public:
  enum EPhase : int32_t { KMeasuringCurrent = 0, KMeasuringOther = 1, KUsingWinner = 2 };

  // Choice 0, both lengths 1.
  TCalculationModeChooser() = default;
  TCalculationModeChooser(int32_t firstChoice, int32_t trialLength, int32_t useLength);

  // Phase 0, progress 0, totals 0.
  void Reset();
  void SetLengths(int32_t trialLength, int32_t useLength);
  // Counts a cost x for an amount n against the current choice, then steps.
  void Add(double cost, int32_t amount);
  bool IsChoice1() const { return mChoice == 1; }
  int32_t Choice() const { return mChoice; }
  int32_t Phase() const { return mPhase; }

private:
  void Step();
  double MeanCost(int32_t choice) const;

  int32_t mChoice = 0;
  int32_t mPhase = KMeasuringCurrent;
  int32_t mTrialLength = 1;
  int32_t mUseLength = 1;
  int32_t mProgress = 0;
  double mTotalCost[2] = {0, 0};
  int32_t mTotalAmount[2] = {0, 0};
};

class TMeanAccumulator {
public:
  void Add(double x, int32_t n) {
    mTotal += x;
    mCount += n;
  }
  // The total over the count (a count of 0 gives 0).
  double Mean() const { return mCount != 0 ? mTotal / mCount : 0.0; }

private:
  double mTotal = 0;
  int32_t mCount = 0;
};

} // namespace kestrix
