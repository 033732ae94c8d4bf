// `TSchedulerTempoOverride`: the tempo asked of a scheduler (OScheduler::SetTempo), which stands
// over the tempo pair its domain passes on, and the factor that the tempo is played at: the
// effective tempo is the override times the factor, limited to 5..999.
//
//   tempo.SetFactor(1.5f);
//   if (tempo.Set(120)) ...           // a new override; tempo.Effective() is 180
//
// Thread-safety: the scheduler's thread. Lifetime: a member of the scheduler; a scheduler that
// takes another's time takes a copy of its override too.
#pragma once

#include <cfloat>

namespace kestrix {

class TSchedulerTempoOverride {
public:
  float Factor() const { return mFactor; }
  // The override; FLT_MAX while none is set.
  float Override() const { return mOverride; }
  bool IsSet() const { return mOverride != FLT_MAX; }
  // Takes the override; whether it changed.
  bool Set(float tempo) {
    const bool changed = mOverride != tempo;
    mOverride = tempo;
    return changed;
  }
  void SetFactor(float factor) { mFactor = factor; }
  // The override times the factor, limited to 5..999 (NaN gives 5).
  float Effective() const {
    const float tempo = mOverride * mFactor;
    if (!(tempo >= 5))
      return 5;
    return tempo > 999 ? 999 : tempo;
  }

private:
  float mFactor = 1;
  float mOverride = FLT_MAX;
};

} // namespace kestrix
