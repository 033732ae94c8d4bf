// Launch quantisation lengths: the beats that a quantisation index means under a time signature
// (the engine's launch quantisation and the tempo sync's quantum).
//
//   QuantizationBeats(OTimeSignature(6, 8), 2);   // 4 bars of 3 beats: 12
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include "engine/time/timesignature.h"

namespace kestrix {

// RoundToBeatGrid(numerator / denominator x 4).
double BarLengthInBeats(const OTimeSignature& signature);
// 8, 4, 2 and 1 bars for the indices 1..4; 2, 4/3, 1, 2/3, 1/2, 1/3, 1/4, 1/6 and 1/8 beats for
// 5..13; 0 (no quantisation) for any other index.
double QuantizationBeats(const OTimeSignature& signature, int32_t index);

} // namespace kestrix
