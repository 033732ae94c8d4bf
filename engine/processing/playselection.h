// `TPlaySelection`: a domain's play selection: play from a start beat to an end beat, then stop
// the transport and give the loop its earlier state back. Set, it is armed; it plays once the
// song stands at its start beat while the transport plays without the loop, and its stop event
// (`OPlaySelectionStopEvent`, in the domain's scheduler) ends it at the end beat.
//
//   domain->Selection().SetPlaySelection(8, 16);   // audio thread
//   domain->Selection().StopSelection(TPlaySelection::KStopSyncSwitched);
//
// Thread-safety: the audio thread. Lifetime: a member of the domain, which it reaches through
// `IPlaySelectionDomain`; it holds its stop event from MakeStopEvent to ReleaseStopEvent.
#pragma once

#include <cstdint>

#include "engine/time/events.h"

namespace kestrix {

class OScheduler;
class TPlaySelection;

// What a play selection needs of its domain.
class IPlaySelectionDomain {
public:
  // The domain's scheduler; null once the domain dropped it.
  virtual OScheduler* SelectionScheduler() const = 0;
  // Whether the domain is the reference domain, the one that calls the transport hooks.
  virtual bool IsReferenceDomain() const = 0;
  // The domain's loop, through its scheduler's change procedure, mirrored to its manager.
  virtual void SetLoop(bool on, double start, double length) = 0;
  // The domain stopped the transport itself: its manager hears of it.
  virtual void NotifyStopped() = 0;

protected:
  ~IPlaySelectionDomain() = default;
};

// Ends a playing play selection when its end beat is reached.
class OPlaySelectionStopEvent : public OBeatEvent {
public:
  static constexpr int32_t KPriority = 2;

  explicit OPlaySelectionStopEvent(TPlaySelection* selection);
  void Fire() override;

private:
  TPlaySelection* mSelection;
};

class TPlaySelection {
public:
  // Why a play selection stopped.
  enum EStopReason : int32_t {
    KStopLoopSwitched = 0,
    KStopPlain = 1,
    KStopEndReached = 2,
    KStopSyncSwitched = 3,
    KStopNone = 4,
  };

  explicit TPlaySelection(IPlaySelectionDomain& domain) : mDomain(domain) {}
  TPlaySelection(const TPlaySelection&) = delete;
  TPlaySelection& operator=(const TPlaySelection&) = delete;

  // Arms the selection at the song's beat now; with start before end, the stop event waits at
  // end.
  void SetPlaySelection(double start, double end);
  // Stops with the reason: plainly (the loop comes back), else through the stop hook when one is
  // installed (the reference domain calls it), else by stopping the transport.
  void StopSelection(int32_t reason);
  // A playing selection stops with the reason; else, for a loop switch or a plain jump, an armed
  // one checks its start.
  void OnTransportJump(int32_t reason);
  bool IsArmed() const { return mArmed; }
  bool IsPlaying() const { return mPlaying; }
  int32_t StopReason() const { return mStopReason; }

  // What the domain tells it. The start check: an armed selection plays when the song stands at
  // its start beat, playing without the loop.
  void CheckStart();
  // A playing selection ends: the loop comes back.
  void EndPlaying();
  // The beat time jumped: a playing selection ends, an armed one checks its start.
  void AfterBeatTimeJump();
  // Makes the stop event, replacing the one before; takes it out of its scheduler; releases it.
  void MakeStopEvent();
  void RemoveStopEvent();
  void ReleaseStopEvent();

private:
  void RestoreLoop();

  IPlaySelectionDomain& mDomain;
  bool mArmed = false;
  bool mPlaying = false;
  bool mLoopOnBefore = false;
  double mStartBeat = 0;
  double mBeatTimeWhenSet = 0;
  int32_t mStopReason = KStopNone;
  OPlaySelectionStopEvent* mStopEvent = nullptr;
};

} // namespace kestrix
