// The engine's transport: the audio-side operations on the domain manager, the transport hooks,
// the stop and triple-stop callbacks with the stop-press count, quantised and in-phase beat-time
// jumps, and the thread messages that carry the commands to the audio thread.
#include "engine/transport.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "core/clock.h"
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/time/launchquantization.h"

namespace kestrix {
namespace {

std::atomic<OEngine::TStopCallback> gStopCallbacks[KStopCallbackSlots];
std::atomic<OEngine::TStopCallback> gTripleStopCallbacks[KTripleStopCallbackSlots];
// The stop presses: the count and the time of the last one (the audio thread's).
std::atomic<int32_t> gStopPresses{0};
std::atomic<int64_t> gLastPressMs{0};
std::atomic<bool> gPressTimed{false};

template <size_t N>
int32_t AddToFirstEmptySlot(std::atomic<OEngine::TStopCallback> (&slots)[N],
                            OEngine::TStopCallback callback) {
  for (size_t i = 0; i < N; ++i) {
    OEngine::TStopCallback empty = nullptr;
    if (slots[i].compare_exchange_strong(empty, callback))
      return static_cast<int32_t>(i);
  }
  return -1;
}

template <size_t N> void RunSlots(std::atomic<OEngine::TStopCallback> (&slots)[N]) {
  for (auto& slot : slots) {
    if (const OEngine::TStopCallback callback = slot.load())
      callback();
  }
}

// Calls the hook with the arguments when it is installed; false when it is not.

bool HasSyncTimeline(const OEngine& engine) {
  const IEngineSyncController* const controller = engine.SyncController();
  return controller && controller->IsOn() && controller->HasTimeline();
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
  return RoundToBeatGrid(QuantizeFrom(x, GridOrigin(signature), BarLengthOf(signature), kind));
}

bool SameSignature(const OTimeSignatureRecord& a, const OTimeSignatureRecord& b) {
  return a.numerator == b.numerator && a.denominator == b.denominator &&
         GridOrigin(a) == GridOrigin(b);
}

} // namespace

// --- Hooks and callbacks -----------------------------------------------------------------------

void OEngine::SetTransportHooks(OTransportHooks::TPlayingHook stop,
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

int32_t OEngine::SAddStopCallback(TStopCallback callback) {
  return AddToFirstEmptySlot(gStopCallbacks, callback);
}

int32_t OEngine::SAddTripleStopCallback(TStopCallback callback) {
  return AddToFirstEmptySlot(gTripleStopCallbacks, callback);
}

void OEngine::SRunStopCallbacks() {
  RunSlots(gStopCallbacks);
}

void OEngine::SRunTripleStopCallbacks() {
  RunSlots(gTripleStopCallbacks);
}

int32_t OEngine::SStopPressCount() {
  return gStopPresses.load();
}

// --- Audio-side operations ---------------------------------------------------------------------

void OEngine::ApplyTempo(float base, float effective) {
  if (!OTransportHooks::SGet().tempo.CallIfInstalled(effective))
    mManager->SetTempo(base, effective);
}

void OEngine::ApplyTimeSignature(const OTimeSignatureRecord& signature) {
  if (!OTransportHooks::SGet().timeSignature.CallIfInstalled(signature.numerator,
                                                             signature.denominator))
    mManager->SetTimeSignature(signature);
}

void OEngine::ApplyPlaying(bool playing, bool press, bool quantised) {
  const OTransportHooks& hooks = OTransportHooks::SGet();
  if (!mOffline.IsAcknowledged() &&
      (playing ? hooks.start : hooks.stop).CallIfInstalled(playing, press, quantised))
    return;
  if (playing)
    StartTransport(quantised);
  else
    StopTransport(press, quantised);
}

void OEngine::StopTransport(bool press, bool quantised) {
  if (mQuantisation)
    mQuantisation->NotifyTransportChange(false, press, quantised);
  mManager->SetPlaying(false);
  if (!press) {
    gStopPresses.store(0);
    SRunStopCallbacks();
    return;
  }
  const int64_t now = GetTimeNowMs();
  const bool fresh = gPressTimed.load() && now - gLastPressMs.load() > KStopPressWindowMs;
  const int32_t count = fresh ? 1 : gStopPresses.load() + 1;
  gLastPressMs.store(now);
  gPressTimed.store(true);
  if (count >= KStopPressesForTriple) {
    gStopPresses.store(0);
    SRunTripleStopCallbacks();
    return;
  }
  gStopPresses.store(count);
  SRunStopCallbacks();
}

void OEngine::StartTransport(bool quantised) {
  if (quantised && mQuantisation && mQuantisation->TakeOverQuantisedStart(*this, &HasSyncTimeline))
    return;
  if (mQuantisation)
    mQuantisation->NotifyTransportChange(true, false, quantised);
  mManager->SetPlaying(true);
  gStopPresses.store(0);
}

void OEngine::ScheduleBeatTimeJump(double beat, bool quantised, int32_t index,
                                   const OTimeSignatureRecord& signature, bool applyQuantisation) {
  double target = RoundToBeatGrid(beat);
  mManager->CancelBeatTimeJump();
  const OTimeSignatureRecord current = mManager->GetTimeSignature();
  const OTimeSignatureRecord& placed =
      OTimeSignature(signature.numerator, signature.denominator).IsValid() ? signature : current;
  const double quantum =
      QuantizationBeats(OTimeSignature(placed.numerator, placed.denominator), index);
  const bool playing = mManager->IsPlaying();
  const double now = mManager->CurrentBeatTime();
  if (!quantised) {
    if (quantum > 0 && playing)
      target = RoundToBeatGrid(QuantizeFrom(target, now, quantum, KQuantizeNearest));
  } else if (playing && quantum > 0) {
    // In phase with the running bars (or the session), and nothing else.
    double point = 0;
    if (HasSyncTimeline(*this)) {
      point = mSyncController->AlignBeatToPhase(now, target,
                                                BarStart(placed, target, KQuantizeDown), quantum);
    } else if (SameSignature(placed, current)) {
      point = target - Quantize(target - now, quantum, KQuantizeDown);
    } else {
      const double toBar = BarStart(placed, target, KQuantizeUp) - target;
      const double currentBar = BarLengthOf(current);
      point = BarStart(current, now, KQuantizeUp);
      if (toBar < currentBar)
        point -= toBar;
      if (point < now)
        point += currentBar;
    }
    mManager->ScheduleBeatTimeJump(point, target, quantum);
    return;
  } else if (applyQuantisation) {
    const double jumpQuantum = quantum > 0 ? quantum : DBL_MAX;
    mManager->ScheduleBeatTimeJump(std::max(now, target) + KStoppedJumpDistance, target,
                                   jumpQuantum);
  }
  SetBeatTimeThroughHook(target);
}

void OEngine::SetBeatTimeDirect(double beat) {
  mManager->SetBeatTimeDirect(beat);
}

void OEngine::SetBeatTimeThroughHook(double beat) {
  if (!mOffline.IsAcknowledged() && OTransportHooks::SGet().beatTimeJump.CallIfInstalled(beat))
    return;
  SetBeatTimeDirect(beat);
}

void OEngine::StopScheduledJumps() {
  mManager->StopScheduledJumps();
}

void OEngine::ApplyStartBeatTime(double beat) {
  mManager->SetStartBeatTime(beat);
}

void OEngine::ApplyLoopOn(bool on) {
  if (!mOffline.IsAcknowledged() && OTransportHooks::SGet().loop.CallIfInstalled(
                                        on, mManager->LoopStart(), mManager->LoopLength()))
    return;
  mManager->SetLoopOn(on);
}

void OEngine::ApplyLoopStart(double start) {
  if (!OTransportHooks::SGet().loop.CallIfInstalled(mManager->IsLoopOn(), start,
                                                    mManager->LoopLength()))
    mManager->SetLoopStart(start);
}

void OEngine::ApplyLoopLength(double length) {
  if (!OTransportHooks::SGet().loop.CallIfInstalled(mManager->IsLoopOn(), mManager->LoopStart(),
                                                    length))
    mManager->SetLoopLength(length);
}

void OEngine::ApplyLoopStartAndLength(double start, double length) {
  if (!OTransportHooks::SGet().loop.CallIfInstalled(mManager->IsLoopOn(), start, length))
    mManager->SetLoopStartAndLength(start, length);
}

void OEngine::ApplyPlaySelection(bool playing, double start, double end) {
  mManager->SetPlaySelection(start, end);
  SetBeatTimeThroughHook(start);
  ApplyLoopOn(false);
  ApplyPlaying(playing, false, true);
}

void OEngine::ApplySessionOverdub(uint8_t value) {
  mManager->SetSessionOverdub(value);
}

void OEngine::ApplyArrangementOverdub(uint8_t value) {
  mManager->SetArrangementOverdub(value);
}

double OEngine::QuantumInBeats() const {
  const int32_t index = mQuantisation ? mQuantisation->GetQuantisationIndex() : 0;
  const OTimeSignatureRecord signature = mManager->GetTimeSignature();
  return QuantizationBeats(OTimeSignature(signature.numerator, signature.denominator), index);
}

// --- Messages ----------------------------------------------------------------------------------

namespace {

// A command's signature (its numerator, denominator and origin).
template <class Message> OTimeSignatureRecord SignatureOf(const Message& message) {
  OTimeSignatureRecord signature;
  signature.numerator = message.numerator;
  signature.denominator = message.denominator;
  signature.origin = message.origin;
  return signature;
}

// Calls `apply` with the command's engine when it names this process's engine.
template <class Message, class Apply> void Handle(const Message& message, Apply apply) {
  if (message.engine)
    apply(*message.engine, message);
}

void HandleSetTempo(const OSetTempoCommand& command) {
  Handle(command, [](OEngine& engine, const OSetTempoCommand& message) {
    engine.ApplyTempo(message.baseTempo, message.effectiveTempo);
  });
}

void HandleSetTimeSignature(const OSetTimeSignatureCommand& command) {
  Handle(command, [](OEngine& engine, const OSetTimeSignatureCommand& message) {
    OTimeSignatureRecord signature = SignatureOf(message);
    signature.barCount = message.barCount;
    engine.ApplyTimeSignature(signature);
  });
}

void HandleSetPlaying(const OSetPlayingCommand& command) {
  Handle(command, [](OEngine& engine, const OSetPlayingCommand& message) {
    engine.ApplyPlaying(message.playing, message.stopPress, message.quantised);
  });
}

void HandleScheduleJump(const OEngineScheduleBeatTimeJump& command) {
  Handle(command, [](OEngine& engine, const OEngineScheduleBeatTimeJump& message) {
    engine.ScheduleBeatTimeJump(message.beat, message.quantised != 0, message.quantisationIndex,
                                SignatureOf(message), message.applyQuantisation);
  });
}

void Nothing(OMessageBody*) {}

void HandleSetStartBeatTime(const OSetStartBeatTimeCommand& command) {
  Handle(command, [](OEngine& engine, const OSetStartBeatTimeCommand& message) {
    engine.ApplyStartBeatTime(message.startBeatTime);
  });
}

void HandleSetLoopOn(const OSetLoopOnCommand& command) {
  Handle(command,
         [](OEngine& engine, const OSetLoopOnCommand& message) { engine.ApplyLoopOn(message.on); });
}

void HandleSetLoopStart(const OSetLoopStartCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopStartCommand& message) {
    engine.ApplyLoopStart(message.start);
  });
}

void HandleSetLoopLength(const OSetLoopLengthCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopLengthCommand& message) {
    engine.ApplyLoopLength(message.length);
  });
}

void HandleSetLoopStartAndLength(const OSetLoopStartAndLengthCommand& command) {
  Handle(command, [](OEngine& engine, const OSetLoopStartAndLengthCommand& message) {
    engine.ApplyLoopStartAndLength(message.start, message.length);
  });
}

void HandleSetPlaySelection(const OSetPlaySelectionCommand& command) {
  Handle(command, [](OEngine& engine, const OSetPlaySelectionCommand& message) {
    engine.ApplyPlaySelection(message.playing, message.start, message.end);
  });
}

void HandleSetSessionOverdub(const OEngineSetSessionOverdub& command) {
  Handle(command, [](OEngine& engine, const OEngineSetSessionOverdub& message) {
    engine.ApplySessionOverdub(message.value);
  });
}

void HandleSetArrangementOverdub(const OEngineSetArrangementOverdub& command) {
  Handle(command, [](OEngine& engine, const OEngineSetArrangementOverdub& message) {
    engine.ApplyArrangementOverdub(message.value);
  });
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OSetTempoCommand, &HandleSetTempo>();
  ODeclareMessage<OSetTimeSignatureCommand, &HandleSetTimeSignature>();
  ODeclareMessage<OSetPlayingCommand, &HandleSetPlaying>();
  ODeclareMessage<OEngineScheduleBeatTimeJump, &HandleScheduleJump>();
  ODeclareMessage<OEngineRelativeBeatTimeJump>(&Nothing);
  ODeclareMessage<OEngineStopScrubbing>(&Nothing);
  ODeclareMessage<OSetStartBeatTimeCommand, &HandleSetStartBeatTime>();
  ODeclareMessage<OSetLoopOnCommand, &HandleSetLoopOn>();
  ODeclareMessage<OSetLoopStartCommand, &HandleSetLoopStart>();
  ODeclareMessage<OSetLoopLengthCommand, &HandleSetLoopLength>();
  ODeclareMessage<OSetLoopStartAndLengthCommand, &HandleSetLoopStartAndLength>();
  ODeclareMessage<OSetPlaySelectionCommand, &HandleSetPlaySelection>();
  ODeclareMessage<OEngineSetSessionOverdub, &HandleSetSessionOverdub>();
  ODeclareMessage<OEngineSetArrangementOverdub, &HandleSetArrangementOverdub>();
  return true;
}();

// A synchronous command from the calling thread to the audio thread.
template <class Message> void SendSync(const Message& message) {
  OSendMessageSync(message, GetCurrentThreadKind(), KAudio, 0);
}

// A command from the GUI thread to the audio thread, not waited for.
template <class Message> void SendFromGui(const Message& message) {
  OSendMessage(message, KGui, KAudio, 0);
}

} // namespace

void SendSetTempo(OEngine& engine, float base, float effective) {
  SendSync(OSetTempoCommand{.engine = &engine, .baseTempo = base, .effectiveTempo = effective});
}

void SendSetTimeSignature(OEngine& engine, const OTimeSignatureRecord& signature) {
  SendSync(OSetTimeSignatureCommand{.engine = &engine,
                                    .numerator = signature.numerator,
                                    .denominator = signature.denominator,
                                    .origin = signature.origin,
                                    .barCount = signature.barCount});
}

void SendSetSignatureNumerator(OEngine& engine, int32_t numerator) {
  OTimeSignatureRecord signature = engine.DomainManager().GetTimeSignature();
  signature.numerator = numerator;
  SendSetTimeSignature(engine, signature);
}

void SendSetSignatureDenominator(OEngine& engine, int32_t denominator) {
  OTimeSignatureRecord signature = engine.DomainManager().GetTimeSignature();
  signature.denominator = denominator;
  SendSetTimeSignature(engine, signature);
}

void SendSetPlaying(OEngine& engine, bool playing, bool press, bool quantised) {
  SendSync(OSetPlayingCommand{
      .engine = &engine, .playing = playing, .stopPress = press, .quantised = quantised});
}

void SendScheduleBeatTimeJump(OEngine& engine, double beat, bool quantised, int32_t index,
                              const OTimeSignatureRecord& signature, bool applyQuantisation) {
  SendSync(OEngineScheduleBeatTimeJump{.engine = &engine,
                                       .beat = beat,
                                       .quantised = quantised ? 1 : 0,
                                       .quantisationIndex = index,
                                       .numerator = signature.numerator,
                                       .denominator = signature.denominator,
                                       .origin = signature.origin,
                                       .applyQuantisation = applyQuantisation});
}

void SendBeatTimeJump(OEngine& engine, double beat) {
  OTimeSignatureRecord unset;
  unset.numerator = KInvalidInt32;
  unset.denominator = KInvalidInt32;
  unset.origin = DBL_MAX;
  unset.barCount = 0;
  SendScheduleBeatTimeJump(engine, beat, false, 0, unset, false);
}

void SendSetLoopOn(OEngine& engine, bool on) {
  SendSync(OSetLoopOnCommand{.engine = &engine, .on = on});
}

void SendSetLoopStart(OEngine& engine, double start) {
  SendSync(OSetLoopStartCommand{.engine = &engine, .start = start});
}

void SendSetLoopLength(OEngine& engine, double length) {
  SendSync(OSetLoopLengthCommand{.engine = &engine, .length = length});
}

void SendSetLoopStartAndLength(OEngine& engine, double start, double length) {
  SendSync(OSetLoopStartAndLengthCommand{.engine = &engine, .start = start, .length = length});
}

void SendRelativeBeatTimeJump(OEngine& engine, double beats) {
  SendFromGui(OEngineRelativeBeatTimeJump{.engine = &engine, .beats = beats});
}

void SendStopScrubbing(OEngine& engine) {
  SendFromGui(OEngineStopScrubbing{.engine = &engine});
}

void SendSetStartBeatTime(OEngine& engine, float beat) {
  SendFromGui(OSetStartBeatTimeCommand{.engine = &engine, .startBeatTime = beat});
}

void SendSetPlaySelection(OEngine& engine, bool playing, double start, double end) {
  if (engine.IsExternSyncOn())
    return;
  SendFromGui(
      OSetPlaySelectionCommand{.engine = &engine, .playing = playing, .start = start, .end = end});
}

void SendSetSessionOverdub(OEngine& engine, uint8_t value) {
  SendFromGui(OEngineSetSessionOverdub{.engine = &engine, .value = value});
}

void SendSetArrangementOverdub(OEngine& engine, uint8_t value) {
  SendFromGui(OEngineSetArrangementOverdub{.engine = &engine, .value = value});
}

} // namespace kestrix
