// The scheduler's own rules shared by its files: "no tempo", the int32 clamp of sample times and
// the samples per beat of a time info.
//
// Thread-safety: pure functions. Private to the scheduler's files.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "engine/time/timesignature.h"

namespace kestrix::schedulerrules {

inline constexpr float KNoTempo = FLT_MAX;

inline int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Samples per beat and beats per sample, when the rate and tempo give them.
inline void ComputeSamplesPerBeat(OTimeInfo& info) {
  if (info.sampleRate <= 0 || !(info.effectiveTempo > 0))
    return;
  info.samplesPerBeat = info.sampleRate * 60.0 / info.effectiveTempo;
  info.beatsPerSample = 1 / info.samplesPerBeat;
}

} // namespace kestrix::schedulerrules
