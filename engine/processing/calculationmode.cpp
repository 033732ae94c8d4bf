// The two-way trial of calculation modes.
#include "engine/processing/calculationmode.h"

namespace kestrix {

// Add drives the trial: it books a cost and an amount under the current choice, advances the
// progress, and lets Step change phase once the progress reaches that phase's length. The choice
// outlives Reset, so a new trial begins with the last winner.
TCalculationModeChooser::TCalculationModeChooser(int32_t firstChoice, int32_t trialLength,
                                                 int32_t useLength)
    : mChoice(firstChoice == 1 ? 1 : 0), mTrialLength(trialLength), mUseLength(useLength) {}

void TCalculationModeChooser::Reset() {
  mPhase = KMeasuringCurrent;
  mProgress = 0;
  mTotalCost[0] = mTotalCost[1] = 0;
  mTotalAmount[0] = mTotalAmount[1] = 0;
}

void TCalculationModeChooser::SetLengths(int32_t trialLength, int32_t useLength) {
  mTrialLength = trialLength;
  mUseLength = useLength;
  Reset();
}

void TCalculationModeChooser::Add(double cost, int32_t amount) {
  mTotalCost[mChoice] += cost;
  mTotalAmount[mChoice] += amount;
  mProgress += amount;
  Step();
}

double TCalculationModeChooser::MeanCost(int32_t choice) const {
  return mTotalAmount[choice] != 0 ? mTotalCost[choice] / mTotalAmount[choice] : 0.0;
}

void TCalculationModeChooser::Step() {
  switch (mPhase) {
  case KMeasuringCurrent:
    if (mProgress < mTrialLength)
      return;
    mChoice = 1 - mChoice;
    mPhase = KMeasuringOther;
    mProgress = 0;
    return;
  case KMeasuringOther:
    if (mProgress < mTrialLength)
      return;
    mPhase = KUsingWinner;
    mProgress = 0;
    // Means decide, not totals, because the last Add of a trial can overshoot its length: a cost
    // of 30 over 120 gives 0.25 and beats 28 over 100, which gives 0.28.
    mChoice = MeanCost(1) <= MeanCost(0) ? 1 : 0;
    return;
  default:
    if (mProgress < mUseLength)
      return;
    Reset();
    return;
  }
}

} // namespace kestrix
