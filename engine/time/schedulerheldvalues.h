// `TSchedulerHeldValues`: the tempo, time signature and float value asked of a scheduler while it
// tells its events of a time change; the scheduler applies them once the outermost pass ends.
//
//   held.HoldTempo(120);                          // during a pass: the last one asked wins
//   float tempo;
//   if (held.TakeTempo(tempo)) SetTempo(tempo);   // after the pass
//
// FLT_MAX stands for "no tempo" and "no value", a record with an invalid numerator and
// denominator, origin DBL_MAX and no bars for "no signature": holding one of them holds nothing.
//
// Thread-safety: one thread at a time (the scheduler's). Lifetime: a member of the scheduler; it
// holds nothing else.
#pragma once

#include "engine/time/timesignature.h"

namespace kestrix {

class TSchedulerHeldValues {
public:
  TSchedulerHeldValues();
  TSchedulerHeldValues(const TSchedulerHeldValues&) = delete;
  TSchedulerHeldValues& operator=(const TSchedulerHeldValues&) = delete;

  void HoldTempo(float tempo) { mTempo = tempo; }
  void HoldSignature(const OTimeSignatureRecord& signature) { mSignature = signature; }
  void HoldFloat(float value) { mFloat = value; }
  // Whether one is held; it is handed over and forgotten.
  [[nodiscard]] bool TakeTempo(float& tempo);
  [[nodiscard]] bool TakeSignature(OTimeSignatureRecord& signature);
  [[nodiscard]] bool TakeFloat(float& value);

private:
  float mTempo;
  float mFloat;
  OTimeSignatureRecord mSignature;
};

} // namespace kestrix
