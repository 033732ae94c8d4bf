// The small interfaces through which the engine root reaches what keeps time beside it: the
// tempo-sync controller it drives, a clock outside the engine that follows or leads it, and the
// source of the launch quantisation. Each may be absent; the engine and its transport hold them
// by pointer.
//
// Thread-safety: as the engine root calls them, on the audio thread unless said. Lifetime: their
// owners keep them alive while they are installed in the engine.
#pragma once

#include <cstdint>

namespace kestrix {

class OEngine;
class OScheduler;

// The tempo-sync controller as the engine root drives it.
class IEngineSyncController {
public:
  // The per-buffer update: `hostMicroseconds` is the buffer's host time.
  virtual void UpdateForBuffer(OEngine& engine, int32_t length, double hostMicroseconds) = 0;
  // Attaches to the scheduler's listener groups; null detaches from both.
  virtual void AttachTo(OScheduler* scheduler) = 0;
  virtual void SetOn(OEngine& engine, bool on) = 0;
  virtual bool IsOn() const = 0;
  virtual bool HasTimeline() const = 0;
  virtual void ForceBeatTime() = 0;
  // The first beat at or after `beat` at which the session's phase within `quantum` is
  // `phase` - `offset`.
  virtual double AlignBeatToPhase(double beat, double phase, double offset, double quantum) = 0;
  virtual void SetParameters(const uint8_t (&record)[16]) = 0;
  virtual void RetainController() = 0;
  virtual void ReleaseController() = 0;

protected:
  ~IEngineSyncController() = default;
};

// A clock outside the engine that follows or leads it.
class IEngineExternalClock {
public:
  virtual void OfflineEnded() = 0;
  virtual void CycleStarted(OEngine& engine) = 0;
  virtual void FirstDomainJumped(OEngine& engine) = 0;

protected:
  ~IEngineExternalClock() = default;
};

// The source of the launch quantisation, told of transport and sync changes.
class ILaunchQuantisationSource {
public:
  // Whether a sync controller that is on and has a timeline is installed in the engine.
  using TSyncTimelinePredicate = bool (*)(const OEngine& engine);
  // True when the source takes a quantised start over (nothing else then happens).
  virtual bool TakeOverQuantisedStart(OEngine& engine, TSyncTimelinePredicate hasSyncTimeline) = 0;
  virtual void NotifyTransportChange(bool a, bool b, bool c) = 0;
  virtual int32_t GetQuantisationIndex() = 0;

protected:
  ~ILaunchQuantisationSource() = default;
};

} // namespace kestrix
