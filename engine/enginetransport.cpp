// The engine's transport on the audio side: the operations on the domain manager, the transport
// hooks, the stop and triple-stop callbacks with the stop-press count, and quantised and in-phase
// beat-time jumps.
#include "engine/enginetransport.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "core/clock.h"
#include "engine/time/launchquantization.h"

namespace kestrix {
namespace {

// Carries transport commands to the domain manager, after offering most of them to a process-wide
// hook; a command that a hook takes changes nothing here. ApplyPlaying leads to StartTransport or
// StopTransport, which tell the launch-quantisation source before the manager's playing state
// changes. Stop presses are counted in the atomics below, shared by the whole process, and a start
// or a stop without a press clears the count. A beat-time jump is worked out from the manager's
// current position and signature, then either scheduled or set at once.
std::atomic<TEngineTransport::TStopCallback> gStopCallbacks[KStopCallbackSlots];
std::atomic<TEngineTransport::TStopCallback> gTripleStopCallbacks[KTripleStopCallbackSlots];
// The stop presses: the count and the time of the last one (the audio thread's).
std::atomic<int32_t> gStopPresses{0};
std::atomic<int64_t> gLastPressMs{0};
// Tells whether gLastPressMs holds a press yet; until then its initial 0 is not compared with the
// clock.
std::atomic<bool> gPressTimed{false};

template <size_t N>
int32_t AddToFirstEmptySlot(std::atomic<TEngineTransport::TStopCallback> (&slots)[N],
                            TEngineTransport::TStopCallback callback) {
  for (size_t i = 0; i < N; ++i) {
    // Set to null again for each slot, because a failed exchange writes the callback it found into
    // this variable, and the next slot would then be compared with that callback.
    TEngineTransport::TStopCallback empty = nullptr;
    if (slots[i].compare_exchange_strong(empty, callback))
      return static_cast<int32_t>(i);
  }
  return -1;
}

template <size_t N> void RunSlots(std::atomic<TEngineTransport::TStopCallback> (&slots)[N]) {
  for (auto& slot : slots) {
    // Loaded once, so that the pointer tested is the pointer called even if a slot is filled
    // meanwhile.
    if (const TEngineTransport::TStopCallback callback = slot.load())
      callback();
  }
}

// An origin that is no position (an unset marker or not finite) counts as beat 0.
double GridOrigin(const OTimeSignatureRecord& signature) {
  const double origin = signature.origin;
  return std::isfinite(origin) && origin < KBeatMarkerUnset ? origin : 0;
}

double BarLengthOf(const OTimeSignatureRecord& signature) {
  return OTimeSignature::SBarLength(signature.numerator, signature.denominator);
}

// The bar start of the signature at or before x (kind down) or at or after it (kind up).
double BarStart(const OTimeSignatureRecord& signature, double x, int32_t kind) {
  // With an origin of 1 and bars of 4 beats, 6 gives 5 for down and 9 for up.
  return RoundToBeatGrid(QuantizeFrom(x, GridOrigin(signature), BarLengthOf(signature), kind));
}

bool SameSignature(const OTimeSignatureRecord& a, const OTimeSignatureRecord& b) {
  // Origins are compared as GridOrigin reads them, so an unset origin and an origin of 0 count as
  // the same.
  return a.numerator == b.numerator && a.denominator == b.denominator &&
         GridOrigin(a) == GridOrigin(b);
}

} // namespace

// --- Hooks and callbacks -----------------------------------------------------------------------

void TEngineTransport::SSetHooks(OTransportHooks::TPlayingHook stop,
                                 OTransportHooks::TPlayingHook start,
                                 OTransportHooks::TBeatHook beatTimeJump,
                                 OTransportHooks::TSignatureHook timeSignature,
                                 OTransportHooks::TTempoHook tempo,
                                 OTransportHooks::TLoopHook loop) {
  OTransportHooks& hooks = OTransportHooks::SGet();
  hooks.stop.Set(stop);
  hooks.start.Set(start);
  hooks.beatTimeJump.Set(beatTimeJump);
  hooks.timeSignature.Set(timeSignature);
  hooks.tempo.Set(tempo);
  hooks.loop.Set(loop);
}

int32_t TEngineTransport::SAddStopCallback(TStopCallback callback) {
  return AddToFirstEmptySlot(gStopCallbacks, callback);
}

int32_t TEngineTransport::SAddTripleStopCallback(TStopCallback callback) {
  return AddToFirstEmptySlot(gTripleStopCallbacks, callback);
}

void TEngineTransport::SRunStopCallbacks() {
  RunSlots(gStopCallbacks);
}

void TEngineTransport::SRunTripleStopCallbacks() {
  RunSlots(gTripleStopCallbacks);
}

// The count goes back to 0 with a triple stop, a start or a stop without a press. The passing of
// the time window alone does not clear it; the next press finds that out.
int32_t TEngineTransport::SStopPressCount() {
  return gStopPresses.load();
}

// --- Audio-side operations ---------------------------------------------------------------------

void TEngineTransport::ApplyTempo(float base, float effective) {
  if (!OTransportHooks::SGet().tempo.CallIfInstalled(effective))
    Manager().SetTempo(base, effective);
}

void TEngineTransport::ApplyTimeSignature(const OTimeSignatureRecord& signature) {
  // The hook is given no origin; only the manager receives the whole record.
  if (!OTransportHooks::SGet().timeSignature.CallIfInstalled(signature.numerator,
                                                             signature.denominator))
    Manager().SetTimeSignature(signature);
}

void TEngineTransport::ApplyPlaying(bool playing, bool press, bool quantised) {
  const OTransportHooks& hooks = OTransportHooks::SGet();
  // The online test comes first, so an acknowledged offline engine never calls the hook. A stop
  // that the hook takes is not counted as a press here and runs no stop callbacks.
  if (IsOnline() && (playing ? hooks.start : hooks.stop).CallIfInstalled(playing, press, quantised))
    return;
  if (playing)
    StartTransport(quantised);
  else
    StopTransport(press, quantised);
}

void TEngineTransport::StopTransport(bool press, bool quantised) {
  if (Quantisation())
    Quantisation()->NotifyTransportChange(false, press, quantised);
  Manager().SetPlaying(false);
  if (!press) {
    gStopPresses.store(0);
    SRunStopCallbacks();
    return;
  }
  const int64_t now = GetTimeNowMs();
  // The window runs from the previous press, not the first: presses at 0, 3000 and 6000 ms count
  // 1, 2, 3 and make a triple stop. A gap of exactly 3500 ms still counts; 3501 ms starts again at
  // 1.
  const bool fresh = gPressTimed.load() && now - gLastPressMs.load() > KStopPressWindowMs;
  const int32_t count = fresh ? 1 : gStopPresses.load() + 1;
  gLastPressMs.store(now);
  gPressTimed.store(true);
  if (count >= KStopPressesForTriple) {
    // Cleared before the callbacks run, so they read a count of 0 and the next press counts as the
    // first.
    gStopPresses.store(0);
    SRunTripleStopCallbacks();
    return;
  }
  gStopPresses.store(count);
  SRunStopCallbacks();
}

void TEngineTransport::StartTransport(bool quantised) {
  // When the source takes the start over, nothing else happens here: the manager is not set
  // playing, the source gets no change notice and the press count stays.
  if (quantised && Quantisation() &&
      Quantisation()->TakeOverQuantisedStart(mParts.engine, mParts.hasSyncTimeline))
    return;
  if (Quantisation())
    Quantisation()->NotifyTransportChange(true, false, quantised);
  Manager().SetPlaying(true);
  gStopPresses.store(0);
}

void TEngineTransport::ScheduleBeatTimeJump(double beat, bool quantised, int32_t index,
                                            const OTimeSignatureRecord& signature,
                                            bool applyQuantisation) {
  double target = RoundToBeatGrid(beat);
  // A jump still waiting is dropped in every case, also when the new one is set at once.
  Manager().CancelBeatTimeJump();
  const OTimeSignatureRecord current = Manager().GetTimeSignature();
  // An invalid signature in the request falls back to the current one.
  const OTimeSignatureRecord& placed =
      OTimeSignature(signature.numerator, signature.denominator).IsValid() ? signature : current;
  const double quantum =
      QuantizationBeats(OTimeSignature(placed.numerator, placed.denominator), index);
  const bool playing = Manager().IsPlaying();
  const double now = Manager().CurrentBeatTime();
  if (!quantised) {
    // Moves the target to a whole number of quanta from now, so the immediate jump keeps the
    // phase: now 10.5, target 17 and quantum 4 give 18.5.
    if (quantum > 0 && playing)
      target = RoundToBeatGrid(QuantizeFrom(target, now, quantum, KQuantizeNearest));
  } else if (playing && quantum > 0) {
    // In phase with the running bars (or the session), and nothing else.
    double point = 0;
    if (HasSyncTimeline()) {
      point = mParts.syncController->AlignBeatToPhase(
          now, target, BarStart(placed, target, KQuantizeDown), quantum);
    } else if (SameSignature(placed, current)) {
      // The first point from now on that lies whole quanta away from the target: now 5, target 18
      // and quantum 4 give 18 - 12 = 6.
      point = target - Quantize(target - now, quantum, KQuantizeDown);
    } else {
      // Lines up the next bar start after the target with a bar start of the running signature.
      // With bars of 4 beats now and 3 in the new signature, both from 0, now 7 and target 10:
      // toBar is 2, the point 8 - 2 = 6 has passed, so it becomes 10.
      const double toBar = BarStart(placed, target, KQuantizeUp) - target;
      const double currentBar = BarLengthOf(current);
      point = BarStart(current, now, KQuantizeUp);
      // Only less than one current bar is taken off a point that is not before now, so adding a
      // single bar below is enough to bring it back.
      if (toBar < currentBar)
        point -= toBar;
      if (point < now)
        point += currentBar;
    }
    Manager().ScheduleBeatTimeJump(point, target, quantum);
    return;
  } else if (applyQuantisation) {
    // Reached when stopped, or when playing without a quantum; DBL_MAX then stands for the missing
    // quantum.
    const double jumpQuantum = quantum > 0 ? quantum : DBL_MAX;
    // Measured from the later beat, so the point also lies ahead once the position is set to the
    // target below: now 8 and target 32 give 10032.
    Manager().ScheduleBeatTimeJump(std::max(now, target) + KStoppedJumpDistance, target,
                                   jumpQuantum);
  }
  SetBeatTimeThroughHook(target);
}

void TEngineTransport::SetBeatTimeDirect(double beat) {
  Manager().SetBeatTimeDirect(beat);
}

void TEngineTransport::SetBeatTimeThroughHook(double beat) {
  if (IsOnline() && OTransportHooks::SGet().beatTimeJump.CallIfInstalled(beat))
    return;
  SetBeatTimeDirect(beat);
}

void TEngineTransport::StopScheduledJumps() {
  Manager().StopScheduledJumps();
}

void TEngineTransport::ApplyStartBeatTime(double beat) {
  Manager().SetStartBeatTime(beat);
}

void TEngineTransport::ApplyLoopOn(bool on) {
  if (IsOnline() && OTransportHooks::SGet().loop.CallIfInstalled(on, Manager().LoopStart(),
                                                                 Manager().LoopLength()))
    return;
  Manager().SetLoopOn(on);
}

void TEngineTransport::ApplyLoopStart(double start) {
  // The hook takes all three loop values, so the two that do not change are read from the manager.
  if (!OTransportHooks::SGet().loop.CallIfInstalled(Manager().IsLoopOn(), start,
                                                    Manager().LoopLength()))
    Manager().SetLoopStart(start);
}

void TEngineTransport::ApplyLoopLength(double length) {
  if (!OTransportHooks::SGet().loop.CallIfInstalled(Manager().IsLoopOn(), Manager().LoopStart(),
                                                    length))
    Manager().SetLoopLength(length);
}

void TEngineTransport::ApplyLoopStartAndLength(double start, double length) {
  if (!OTransportHooks::SGet().loop.CallIfInstalled(Manager().IsLoopOn(), start, length))
    Manager().SetLoopStartAndLength(start, length);
}

void TEngineTransport::ApplyPlaySelection(bool playing, double start, double end) {
  // The position and the loop are settled before playing changes, so a start begins at the
  // selection's start with the loop off. With playing false this is a stop without a press, which
  // clears the press count unless a hook takes it.
  Manager().SetPlaySelection(start, end);
  SetBeatTimeThroughHook(start);
  ApplyLoopOn(false);
  ApplyPlaying(playing, false, true);
}

void TEngineTransport::ApplySessionOverdub(uint8_t value) {
  Manager().SetSessionOverdub(value);
}

void TEngineTransport::ApplyArrangementOverdub(uint8_t value) {
  Manager().SetArrangementOverdub(value);
}

double TEngineTransport::QuantumInBeats() const {
  // Without a source, index 0 is used.
  const int32_t index = Quantisation() ? Quantisation()->GetQuantisationIndex() : 0;
  const OTimeSignatureRecord signature = Manager().GetTimeSignature();
  return QuantizationBeats(OTimeSignature(signature.numerator, signature.denominator), index);
}

} // namespace kestrix
