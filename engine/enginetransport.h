// `TEngineTransport`: the engine root's transport on the audio side: tempo and time signature,
// start and stop (counting the stop presses towards a triple stop), quantised and in-phase
// beat-time jumps, the loop, the play selection and the overdub flags, applied to the engine's
// domain manager; and the process-wide transport hooks and stop callbacks. The handlers of the
// transport messages (transport.h) call it; a hook takes its command over where it is installed.
//
//   engine->Transport().ApplyPlaying(false, true, false);   // audio thread: a stop press
//   TEngineTransport::SAddStopCallback(&OnStop);            // any thread, process-wide
//
// Start, stop, beat-time jump and loop on go through their hooks only while the engine is online
// (offline mode not acknowledged); time signature, tempo and the loop values whenever a hook is
// installed. Three stop presses, each within 3500 ms of the one before, run the triple-stop
// callbacks instead of the stop callbacks; presses are timed with the core's millisecond clock
// (its replaceable time source).
//
// Thread-safety: the operations on the audio thread; hooks and callbacks are process-wide and may
// be installed from any thread. Lifetime: a member of the engine root, which it works on.
#pragma once

#include <cstdint>

#include "engine/engineinterfaces.h"
#include "engine/engineoffline.h"
#include "engine/processing/enginedomain.h"
#include "engine/processing/transporthooks.h"
#include "engine/time/timesignature.h"

namespace kestrix {

// The stop presses that follow each other within this time count towards a triple stop.
inline constexpr int64_t KStopPressWindowMs = 3500;
inline constexpr int32_t KStopPressesForTriple = 3;
inline constexpr int32_t KStopCallbackSlots = 2;
inline constexpr int32_t KTripleStopCallbackSlots = 3;
// A stopped engine's quantised jump is scheduled this many beats beyond the later of the current
// and the target beat.
inline constexpr double KStoppedJumpDistance = 10000;

class TEngineTransport {
public:
  using TStopCallback = void (*)();

  // The engine root's parts the transport works on; they outlive it.
  struct TParts {
    // Given to the launch-quantisation source.
    OEngine& engine;
    OEngineDomainManager& manager;
    const TEngineOffline& offline;
    // The engine's slots, which change while the transport lasts.
    ILaunchQuantisationSource* const& quantisation;
    IEngineSyncController* const& syncController;
    // Whether a sync controller that is on and has a timeline is installed in the engine.
    ILaunchQuantisationSource::TSyncTimelinePredicate hasSyncTimeline;
  };

  explicit TEngineTransport(const TParts& parts) : mParts(parts) {}
  TEngineTransport(const TEngineTransport&) = delete;
  TEngineTransport& operator=(const TEngineTransport&) = delete;

  // The six hooks, stored together; an empty callback, or one with a null context, removes one.
  static void SSetHooks(OTransportHooks::TPlayingHook stop, OTransportHooks::TPlayingHook start,
                        OTransportHooks::TBeatHook beatTimeJump,
                        OTransportHooks::TSignatureHook timeSignature,
                        OTransportHooks::TTempoHook tempo, OTransportHooks::TLoopHook loop);
  // The slot index, or -1 when every slot is taken (nothing is stored then).
  static int32_t SAddStopCallback(TStopCallback callback);
  static int32_t SAddTripleStopCallback(TStopCallback callback);
  static void SRunStopCallbacks();
  static void SRunTripleStopCallbacks();
  static int32_t SStopPressCount();

  void ApplyTempo(float base, float effective);
  void ApplyTimeSignature(const OTimeSignatureRecord& signature);
  void ApplyPlaying(bool playing, bool press, bool quantised);
  // The engine's own stop and start, never through a hook.
  void StopTransport(bool press, bool quantised);
  void StartTransport(bool quantised);
  void ScheduleBeatTimeJump(double beat, bool quantised, int32_t index,
                            const OTimeSignatureRecord& signature, bool applyQuantisation);
  // Every domain's beat time, past the beat-time hook.
  void SetBeatTimeDirect(double beat);
  // Through the beat-time hook when installed and online, else directly.
  void SetBeatTimeThroughHook(double beat);
  void StopScheduledJumps();
  void ApplyStartBeatTime(double beat);
  void ApplyLoopOn(bool on);
  void ApplyLoopStart(double start);
  void ApplyLoopLength(double length);
  void ApplyLoopStartAndLength(double start, double length);
  void ApplyPlaySelection(bool playing, double start, double end);
  void ApplySessionOverdub(uint8_t value);
  void ApplyArrangementOverdub(uint8_t value);
  // The launch quantisation's length in beats under the reference domain's signature.
  double QuantumInBeats() const;

private:
  OEngineDomainManager& Manager() const { return mParts.manager; }
  bool IsOnline() const { return !mParts.offline.IsAcknowledged(); }
  ILaunchQuantisationSource* Quantisation() const { return mParts.quantisation; }
  bool HasSyncTimeline() const { return mParts.hasSyncTimeline(mParts.engine); }

  TParts mParts;
};

} // namespace kestrix
