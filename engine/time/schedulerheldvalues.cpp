// The values a scheduler holds during a notification pass.
#include "engine/time/schedulerheldvalues.h"

#include <cfloat>

#include "engine/memory/maths.h"

namespace kestrix {
namespace {

constexpr float KNothing = FLT_MAX;

OTimeSignatureRecord UnsetSignature() {
  OTimeSignatureRecord record;
  record.numerator = KInvalidInt32;
  record.denominator = KInvalidInt32;
  record.origin = DBL_MAX;
  record.barCount = 0;
  return record;
}

// Hands the held value over and forgets it, unless it is `nothing`.
template <class T> bool Take(T& held, T& value, const T& nothing) {
  if (held == nothing)
    return false;
  value = held;
  held = nothing;
  return true;
}

} // namespace

TSchedulerHeldValues::TSchedulerHeldValues()
    : mTempo(KNothing), mFloat(KNothing), mSignature(UnsetSignature()) {}

bool TSchedulerHeldValues::TakeTempo(float& tempo) {
  return Take(mTempo, tempo, KNothing);
}

bool TSchedulerHeldValues::TakeSignature(OTimeSignatureRecord& signature) {
  return Take(mSignature, signature, UnsetSignature());
}

bool TSchedulerHeldValues::TakeFloat(float& value) {
  return Take(mFloat, value, KNothing);
}

} // namespace kestrix
