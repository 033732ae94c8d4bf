// `TEngineTempoFactor`: the factor by which a clock outside the engine scales the tempo, as it was
// last set (any thread) and as the domains were last given it (the audio thread).
//
//   factor.Store(1.02f);                                 // any thread
//   const float f = factor.Stored();                     // audio thread, each cycle
//   if (f != factor.PassedOn()) { manager.SetTempoFactor(f); factor.SetPassedOn(f); }
//
// Thread-safety: Store and Stored on any thread; PassedOn and SetPassedOn on the audio thread (or
// the thread that holds the engine while the audio thread does not run). Lifetime: a member of the
// engine root; it holds nothing else.
#pragma once

#include <atomic>

namespace kestrix {

class TEngineTempoFactor {
public:
  TEngineTempoFactor() = default;
  TEngineTempoFactor(const TEngineTempoFactor&) = delete;
  TEngineTempoFactor& operator=(const TEngineTempoFactor&) = delete;

  void Store(float factor) { mStored.store(factor); }
  float Stored() const { return mStored.load(); }
  float PassedOn() const { return mPassedOn; }
  void SetPassedOn(float factor) { mPassedOn = factor; }

private:
  std::atomic<float> mStored{1};
  float mPassedOn = 1;
};

} // namespace kestrix
