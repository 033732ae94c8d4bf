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
#include "engine/messages/message.h"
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
  if (!IsOfflineAcknowledged() &&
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
  if (!IsOfflineAcknowledged() && OTransportHooks::SGet().beatTimeJump.CallIfInstalled(beat))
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
  if (!IsOfflineAcknowledged() && OTransportHooks::SGet().loop.CallIfInstalled(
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

OMessageId gSetTempo("OSetTempoCommand");
OMessageId gSetTimeSignature("OSetTimeSignatureCommand");
OMessageId gSetPlaying("OSetPlayingCommand");
OMessageId gScheduleJump("OEngine.ScheduleBeatTimeJump");
OMessageId gRelativeJump("OEngine.RelativeBeatTimeJump");
OMessageId gStopScrubbing("OEngine.StopScrubbing");
OMessageId gSetStartBeatTime("OSetStartBeatTimeCommand");
OMessageId gSetLoopOn("OSetLoopOnCommand");
OMessageId gSetLoopStart("OSetLoopStartCommand");
OMessageId gSetLoopLength("OSetLoopLengthCommand");
OMessageId gSetLoopStartAndLength("OSetLoopStartAndLengthCommand");
OMessageId gSetPlaySelection("OSetPlaySelectionCommand");
OMessageId gSetSessionOverdub("OEngine.SetSessionOverdub");
OMessageId gSetArrangementOverdub("OEngine.SetArrangementOverdub");

OTimeSignatureRecord ReadSignature(OMessageBody* body) {
  OTimeSignatureRecord signature;
  signature.numerator = body->ReadInt32();
  signature.denominator = body->ReadInt32();
  signature.origin = body->ReadDouble();
  return signature;
}

void HandleSetTempo(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const float base = body->ReadFloat();
  const float effective = body->ReadFloat();
  if (engine)
    engine->ApplyTempo(base, effective);
}

void HandleSetTimeSignature(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  OTimeSignatureRecord signature = ReadSignature(body);
  signature.barCount = body->ReadInt32();
  if (engine)
    engine->ApplyTimeSignature(signature);
}

void HandleSetPlaying(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const bool playing = body->ReadBool();
  const bool press = body->ReadBool();
  const bool quantised = body->ReadBool();
  if (engine)
    engine->ApplyPlaying(playing, press, quantised);
}

void HandleScheduleJump(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const double beat = body->ReadDouble();
  const bool quantised = body->ReadInt32() != 0;
  const int32_t index = body->ReadInt32();
  const OTimeSignatureRecord signature = ReadSignature(body);
  const bool apply = body->ReadBool();
  if (engine)
    engine->ScheduleBeatTimeJump(beat, quantised, index, signature, apply);
}

void Nothing(OMessageBody*) {}

void HandleSetStartBeatTime(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const float beat = body->ReadFloat();
  if (engine)
    engine->ApplyStartBeatTime(beat);
}

void HandleSetLoopOn(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const bool on = body->ReadBool();
  if (engine)
    engine->ApplyLoopOn(on);
}

void HandleSetLoopStart(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const double start = body->ReadDouble();
  if (engine)
    engine->ApplyLoopStart(start);
}

void HandleSetLoopLength(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const double length = body->ReadDouble();
  if (engine)
    engine->ApplyLoopLength(length);
}

void HandleSetLoopStartAndLength(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const double start = body->ReadDouble();
  const double length = body->ReadDouble();
  if (engine)
    engine->ApplyLoopStartAndLength(start, length);
}

void HandleSetPlaySelection(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const bool playing = body->ReadBool();
  const double start = body->ReadDouble();
  const double end = body->ReadDouble();
  if (engine)
    engine->ApplyPlaySelection(playing, start, end);
}

void HandleSetSessionOverdub(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const uint8_t value = body->ReadInt8();
  if (engine)
    engine->ApplySessionOverdub(value);
}

void HandleSetArrangementOverdub(OMessageBody* body) {
  OEngine* const engine = EngineNamedBy(body);
  const uint8_t value = body->ReadInt8();
  if (engine)
    engine->ApplyArrangementOverdub(value);
}

[[maybe_unused]] const bool gDeclared = [] {
  using R = OMessageRegistry;
  ORegisterThreadMessage(
      gSetTempo.Name(), &HandleSetTempo,
      {{"Engine", R::KPointer}, {"BaseTempo", R::KFloat}, {"EffectiveTempo", R::KFloat}});
  ORegisterThreadMessage(gSetTimeSignature.Name(), &HandleSetTimeSignature,
                         {{"Engine", R::KPointer},
                          {"Numerator", R::KInt32},
                          {"Denominator", R::KInt32},
                          {"Origin", R::KDouble},
                          {"BarCount", R::KInt32}});
  ORegisterThreadMessage(gSetPlaying.Name(), &HandleSetPlaying,
                         {{"Engine", R::KPointer},
                          {"Playing", R::KInt8},
                          {"StopPress", R::KInt8},
                          {"Quantised", R::KInt8}});
  ORegisterThreadMessage(gScheduleJump.Name(), &HandleScheduleJump,
                         {{"Engine", R::KPointer},
                          {"Beat", R::KDouble},
                          {"Quantised", R::KInt32},
                          {"QuantisationIndex", R::KInt32},
                          {"Numerator", R::KInt32},
                          {"Denominator", R::KInt32},
                          {"Origin", R::KDouble},
                          {"ApplyQuantisation", R::KInt8}});
  ORegisterThreadMessage(gRelativeJump.Name(), &Nothing,
                         {{"Engine", R::KPointer}, {"Beats", R::KDouble}});
  ORegisterThreadMessage(gStopScrubbing.Name(), &Nothing, {{"Engine", R::KPointer}});
  ORegisterThreadMessage(gSetStartBeatTime.Name(), &HandleSetStartBeatTime,
                         {{"Engine", R::KPointer}, {"StartBeatTime", R::KFloat}});
  ORegisterThreadMessage(gSetLoopOn.Name(), &HandleSetLoopOn,
                         {{"Engine", R::KPointer}, {"On", R::KInt8}});
  ORegisterThreadMessage(gSetLoopStart.Name(), &HandleSetLoopStart,
                         {{"Engine", R::KPointer}, {"Start", R::KDouble}});
  ORegisterThreadMessage(gSetLoopLength.Name(), &HandleSetLoopLength,
                         {{"Engine", R::KPointer}, {"Length", R::KDouble}});
  ORegisterThreadMessage(gSetLoopStartAndLength.Name(), &HandleSetLoopStartAndLength,
                         {{"Engine", R::KPointer}, {"Start", R::KDouble}, {"Length", R::KDouble}});
  ORegisterThreadMessage(
      gSetPlaySelection.Name(), &HandleSetPlaySelection,
      {{"Engine", R::KPointer}, {"Playing", R::KInt8}, {"Start", R::KDouble}, {"End", R::KDouble}});
  ORegisterThreadMessage(gSetSessionOverdub.Name(), &HandleSetSessionOverdub,
                         {{"Engine", R::KPointer}, {"Value", R::KInt8}});
  ORegisterThreadMessage(gSetArrangementOverdub.Name(), &HandleSetArrangementOverdub,
                         {{"Engine", R::KPointer}, {"Value", R::KInt8}});
  return true;
}();

// A synchronous message from the calling thread to the audio thread, written by `write`.
template <class W> void SendSync(OMessageId& id, OEngine& engine, W write) {
  OSendThreadMessageSync message(id, GetCurrentThreadKind(), KAudio, 0);
  write(message.Body()->WritePointer(&engine));
  message.Send();
}

// A message from the GUI thread to the audio thread, not waited for.
template <class W> void SendFromGui(OMessageId& id, OEngine& engine, W write) {
  OSendThreadMessage message(id, KGui, KAudio, 0);
  write(message.Body()->WritePointer(&engine));
  message.Send();
}

} // namespace

void SendSetTempo(OEngine& engine, float base, float effective) {
  SendSync(gSetTempo, engine,
           [&](OMessageBody& body) { body.WriteFloat(base).WriteFloat(effective); });
}

void SendSetTimeSignature(OEngine& engine, const OTimeSignatureRecord& signature) {
  SendSync(gSetTimeSignature, engine, [&](OMessageBody& body) {
    body.WriteInt32(signature.numerator)
        .WriteInt32(signature.denominator)
        .WriteDouble(signature.origin)
        .WriteInt32(signature.barCount);
  });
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
  SendSync(gSetPlaying, engine, [&](OMessageBody& body) {
    body.WriteBool(playing).WriteBool(press).WriteBool(quantised);
  });
}

void SendScheduleBeatTimeJump(OEngine& engine, double beat, bool quantised, int32_t index,
                              const OTimeSignatureRecord& signature, bool applyQuantisation) {
  SendSync(gScheduleJump, engine, [&](OMessageBody& body) {
    body.WriteDouble(beat)
        .WriteInt32(quantised ? 1 : 0)
        .WriteInt32(index)
        .WriteInt32(signature.numerator)
        .WriteInt32(signature.denominator)
        .WriteDouble(signature.origin)
        .WriteBool(applyQuantisation);
  });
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
  SendSync(gSetLoopOn, engine, [&](OMessageBody& body) { body.WriteBool(on); });
}

void SendSetLoopStart(OEngine& engine, double start) {
  SendSync(gSetLoopStart, engine, [&](OMessageBody& body) { body.WriteDouble(start); });
}

void SendSetLoopLength(OEngine& engine, double length) {
  SendSync(gSetLoopLength, engine, [&](OMessageBody& body) { body.WriteDouble(length); });
}

void SendSetLoopStartAndLength(OEngine& engine, double start, double length) {
  SendSync(gSetLoopStartAndLength, engine,
           [&](OMessageBody& body) { body.WriteDouble(start).WriteDouble(length); });
}

void SendRelativeBeatTimeJump(OEngine& engine, double beats) {
  SendFromGui(gRelativeJump, engine, [&](OMessageBody& body) { body.WriteDouble(beats); });
}

void SendStopScrubbing(OEngine& engine) {
  SendFromGui(gStopScrubbing, engine, [](OMessageBody&) {});
}

void SendSetStartBeatTime(OEngine& engine, float beat) {
  SendFromGui(gSetStartBeatTime, engine, [&](OMessageBody& body) { body.WriteFloat(beat); });
}

void SendSetPlaySelection(OEngine& engine, bool playing, double start, double end) {
  if (engine.IsExternSyncOn())
    return;
  SendFromGui(gSetPlaySelection, engine, [&](OMessageBody& body) {
    body.WriteBool(playing).WriteDouble(start).WriteDouble(end);
  });
}

void SendSetSessionOverdub(OEngine& engine, uint8_t value) {
  SendFromGui(gSetSessionOverdub, engine, [&](OMessageBody& body) { body.WriteInt8(value); });
}

void SendSetArrangementOverdub(OEngine& engine, uint8_t value) {
  SendFromGui(gSetArrangementOverdub, engine, [&](OMessageBody& body) { body.WriteInt8(value); });
}

} // namespace kestrix
