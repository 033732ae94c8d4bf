// The tempo-sync controller: timeline arithmetic in micro-beats, the per-buffer follow and lead,
// switching sync on and off, and the messages that make and install a controller.
#include "engine/synccontroller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/clock.h"
#include "core/threadkind.h"
#include "engine/enginemessages.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/maths.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/time/scheduler.h"

namespace kestrix {
namespace {

// Beats become whole micro-beats before any phase is taken, so remainders are exact integers; the
// results turn back into doubles at the end.
constexpr double KMicroBeats = 1000000.0;
constexpr double KBeatsPerMicroBeat = 0.000001;

int64_t MicroBeats(double beats) {
  return std::llround(beats * KMicroBeats);
}

// Zero, negative and not-a-number quanta all give 0, which the phase functions take as no quantum.
int64_t QuantumInMicroBeats(double quantum) {
  return quantum > 0 ? MicroBeats(quantum) : 0;
}

} // namespace

// --- Phase arithmetic --------------------------------------------------------------------------

int64_t PositivePhase(int64_t x, int64_t q) {
  if (q <= 0)
    return 0;
  // C++'s remainder takes the sign of x, so a negative beat needs q added: x = -1 with q = 4
  // leaves -1, which becomes phase 3.
  const int64_t phase = x % q;
  return phase < 0 ? phase + q : phase;
}

int64_t NextBeatWithPhase(int64_t x, int64_t target, int64_t q) {
  if (q <= 0)
    return x;
  // The added q keeps the dividend positive. For x = 7, target 1 and q = 4, the phases are 3 and
  // 1, so x moves by (1 - 3 + 4) % 4 = 2 to 9; equal phases leave x where it is.
  return x + (PositivePhase(target, q) - PositivePhase(x, q) + q) % q;
}

int64_t NearestBeatWithPhase(int64_t x, int64_t target, int64_t q) {
  // Starting half a quantum early turns the forward search into a nearest search. For x = 6,
  // target 3 and q = 4 the search starts at 4 and finds 7. For x = 5 it starts at 3 and takes 3
  // itself, so with an even q an exact tie gives the earlier beat.
  const int64_t half = std::llround(static_cast<double>(q) * 0.000001 * 0.5 * KMicroBeats);
  return NextBeatWithPhase(x - half, target, q);
}

// Only the time origin moves, and the beat origin stays. With 500,000 microseconds per beat, a
// beat origin of 0 and s = 1,000,000, the time origin goes back by 500,000, one beat's length.
void ShiftTimeline(TTimeline& timeline, int64_t s) {
  const auto micros = static_cast<double>(timeline.MicrosPerBeat());
  const auto origin = static_cast<double>(timeline.beatOrigin);
  timeline.timeOrigin +=
      std::llround(-origin * KBeatsPerMicroBeat * micros) -
      std::llround((static_cast<double>(s) - origin) * KBeatsPerMicroBeat * micros);
}

// --- Timeline state ----------------------------------------------------------------------------

double TSyncTimelineState::QuantizedBeatAt(int64_t t, double quantum) const {
  const int64_t beat = working.BeatAt(t);
  const int64_t q = QuantumInMicroBeats(quantum);
  // The phase is counted from the beat origin, so the result lies within about half a quantum of
  // the raw beat. In whole beats, with origin 1, q = 4 and raw beat 6, the target is 5 (phase 1),
  // and the nearest such beat to 6 is 5. Without a quantum the raw beat comes back unchanged.
  return static_cast<double>(NearestBeatWithPhase(beat, beat - working.beatOrigin, q)) *
         KBeatsPerMicroBeat;
}

// Works back from the quantized beat to the raw one, then asks for its time. With origin 1, q = 4
// and b = 5: d = 4 and offset = 4, the mirrored search gives inverse = 3, and 1 + 4 + 4 - 3 = 6,
// the raw beat that QuantizedBeatAt shows as 5. With q = 0 the terms cancel to b itself.
int64_t TSyncTimelineState::TimeOfQuantizedBeat(int64_t b, int64_t q) const {
  const int64_t d = b - working.beatOrigin;
  const int64_t offset = d - PositivePhase(d, q);
  const int64_t inverse = NearestBeatWithPhase(q - PositivePhase(d, q), q - PositivePhase(b, q), q);
  return working.TimeAt(working.beatOrigin + offset + q - inverse);
}

double TSyncTimelineState::QuantumPhaseAt(int64_t t, double quantum) const {
  const int64_t q = QuantumInMicroBeats(quantum);
  if (q == 0)
    return 0;
  // Rounding to micro-beats comes before the remainder, so a beat a hair below a quantum boundary
  // gives phase 0 and not a value next to the whole quantum.
  const int64_t beat = MicroBeats(QuantizedBeatAt(t, quantum));
  return static_cast<double>(PositivePhase(beat, q)) * KBeatsPerMicroBeat;
}

// The negated comparison also catches not-a-number, which std::min would not.
void TSyncTimelineState::SetTempoAt(double tempo, int64_t t) {
  if (!(tempo >= KMinSessionTempo))
    tempo = KMinSessionTempo;
  tempo = std::min(tempo, KMaxSessionTempo);
  // The beats elapsed must be taken at the old tempo, before it is replaced. With time origin 0,
  // 500,000 microseconds per beat and t = 1,000,000 that is 2 beats; at a new 1,000,000 per beat
  // the origin becomes 1,000,000 - 2,000,000 = -1,000,000, and t still shows 2 beats.
  const int64_t beats = std::llround(static_cast<double>(t - working.timeOrigin) /
                                     static_cast<double>(working.MicrosPerBeat()) * KMicroBeats);
  working.tempo = tempo;
  working.timeOrigin = t + std::llround(-static_cast<double>(beats) * KBeatsPerMicroBeat *
                                        static_cast<double>(working.MicrosPerBeat()));
}

// Splits the move in two: the timeline shifts by the short way to the wanted phase, and the whole
// quanta left over go into the beat origin, which leaves phases alone. With now = 5, want = 14 and
// q = 4, the nearest beat of phase 2 is 6, so the shift is 1 and the origin gains 8.
void TSyncTimelineState::PlaceBeatAtTime(double beat, int64_t t, double quantum) {
  const int64_t q = QuantumInMicroBeats(quantum);
  const int64_t now = MicroBeats(QuantizedBeatAt(t, quantum));
  const int64_t want = MicroBeats(beat);
  const int64_t nearest = NearestBeatWithPhase(now, want, q);
  ShiftTimeline(working, nearest - now);
  working.beatOrigin += want - nearest;
}

void TSyncTimelineState::PlaceBeatAtNextPhase(double beat, int64_t t, double quantum) {
  if (peers) {
    const int64_t q = QuantumInMicroBeats(quantum);
    const int64_t next =
        NextBeatWithPhase(MicroBeats(QuantizedBeatAt(t, quantum)), MicroBeats(beat), q);
    // At this later time the session already has the wanted phase, so PlaceBeatAtTime has only
    // whole quanta to add to the origin and the timeline shared with the peers is not shifted,
    // rounding aside.
    t = TimeOfQuantizedBeat(next, q);
  }
  PlaceBeatAtTime(beat, t, quantum);
}

void TSyncTimelineState::Commit(TSyncNetworkController& network) {
  network.CommitHostTimeline(read, working);
  // UpdateForBuffer can commit one state several times, so each commit has to start from the
  // timeline the one before handed over.
  read = working;
}

// --- The controller ----------------------------------------------------------------------------

OTivoraSyncController::OTivoraSyncController(OHandle* cell,
                                             std::unique_ptr<TSyncNetworkController> network)
    : OHandleObject(cell), mNetwork(std::move(network)),
      mLastAdjustment(-std::numeric_limits<double>::infinity()),
      mLastForcedBeat(-std::numeric_limits<double>::infinity()) {}

// The listener entries are members of this object, so they must leave the scheduler's lists before
// it goes.
OTivoraSyncController::~OTivoraSyncController() {
  AttachScheduler(nullptr);
}

TSyncTimelineState OTivoraSyncController::StateForAudio() {
  const TTimeline timeline = mNetwork->HostTimelineForAudio();
  return {timeline, mNetwork->PeerCount() != 0};
}

// The old scheduler is still used here, so it must be alive when another one, or null, is
// attached. Unlinking first also lets the same scheduler be attached again without linking an
// entry twice.
void OTivoraSyncController::AttachScheduler(OScheduler* scheduler) {
  if (mScheduler) {
    mScheduler->Listeners().UnlinkListener1(&mListener1);
    mScheduler->Listeners().UnlinkListener2(&mListener2);
  }
  mScheduler = scheduler;
  if (!scheduler)
    return;
  scheduler->Listeners().AddListener1(&mListener1);
  scheduler->Listeners().AddListener2(&mListener2);
}

void OTivoraSyncController::SetParameters(const uint8_t (&record)[16]) {
  std::memcpy(mParameters, record, sizeof mParameters);
}

void OTivoraSyncController::PublishTempo(double tempo) {
  // Kept as the unrounded double, so that UpdateForBuffer compares the session's tempo with
  // exactly what was published.
  mLastPublished = tempo;
  mTempoCallback(static_cast<float>(tempo));
}

// The latest request wins: a start drops a waiting stop, and a stop drops a waiting start.
void OTivoraSyncController::OnStartRequested() {
  mStopPending = false;
  if (!mScheduler || !mScheduler->CurrentTimeInfo().playing)
    mStartPending = true;
}

void OTivoraSyncController::OnStopRequested() {
  mStopPending = true;
  mStartPending = false;
}

void OTivoraSyncController::SOnStartRequested(void* controller, bool, bool, bool) {
  static_cast<OTivoraSyncController*>(controller)->OnStartRequested();
}

void OTivoraSyncController::SOnStopRequested(void* controller, bool, bool, bool) {
  static_cast<OTivoraSyncController*>(controller)->OnStopRequested();
}

void OTivoraSyncController::InstallTransportHooks() {
  using THook = OTransportHooks::TPlayingHook;
  // Reads mOn, so SetSyncOn stores the flag before calling this. Without peers, empty hooks are
  // set and requests are not deferred here.
  const bool takeOver = mOn.load() && mNetwork->PeerCount() != 0;
  const THook stop{this, &SOnStopRequested};
  const THook start{this, &SOnStartRequested};
  TEngineTransport::SSetHooks(takeOver ? stop : THook(), takeOver ? start : THook(), {}, {}, {},
                              {});
}

void OTivoraSyncController::SetSyncOn(OEngine& engine, bool on) {
  if (on == mOn.load())
    return;
  mOn.store(on);
  mQuantum = engine.Transport().QuantumInBeats();
  InstallTransportHooks();
  if (on)
    SwitchOn(engine);
  else
    SwitchOff(engine);
  // After the commit, so that the first announcement carries it.
  mNetwork->SetAnnouncing(on);
}

void OTivoraSyncController::SwitchOn(OEngine& engine) {
  mStarted.store(true);
  TSyncTimelineState state = StateForAudio();
  if (state.peers) {
    // The engine takes the session's tempo.
    if (!mTempoCallback.DoesNothing())
      PublishTempo(state.working.tempo);
    else
      mLastPublished = KNoTempo;
    // KNoTempo is far from any session tempo, so once a callback is set, a later buffer whose
    // tempo differs from the session's publishes it.
    return;
  }
  // The session takes the engine's tempo.
  const double tempo =
      mScheduler ? mScheduler->CurrentTempo() : engine.DomainManager().CurrentTempo();
  // Noted as published, so that UpdateForBuffer does not hand the engine its own tempo back.
  mLastPublished = tempo;
  state.SetTempoAt(tempo, mNetwork->HostTimeNow());
  state.Commit(*mNetwork);
}

void OTivoraSyncController::SwitchOff(OEngine& engine) {
  engine.SetTempoFactor(1);
  // With sync off UpdateForBuffer returns early, so a stop still waiting has to be carried out
  // here or it would be lost.
  if (mStopPending)
    engine.Transport().StopTransport(false, false);
  mStopPending = false;
  mStartPending = false;
}

void OTivoraSyncController::LeadTempo(TSyncTimelineState& state, const TBuffer& buffer) {
  if (std::fabs(buffer.tempo - state.working.tempo) <= 0.0001)
    return;
  state.SetTempoAt(buffer.tempo, std::llround(buffer.host));
  mLastPublished = buffer.tempo;
  state.Commit(*mNetwork);
}

void OTivoraSyncController::UpdateForBuffer(OEngine& engine, int32_t frames,
                                            double hostMicroseconds) {
  if (!mScheduler || !mOn.load())
    return;
  const OTimeInfo& info = mScheduler->CurrentTimeInfo();
  // Copied before any start or stop below, so the last part of the update acts on the state the
  // buffer began with.
  const bool playing = info.playing != 0;
  const int32_t rate = info.sampleRate;
  // Peers come and go between buffers, so the hooks are chosen afresh here, even when the checks
  // below end the update.
  InstallTransportHooks();
  // Without a rate or a host time (a getter that answers no number) there is nothing to place.
  if (rate <= 0 || !std::isfinite(hostMicroseconds))
    return;
  const double duration = static_cast<double>(frames) / rate * 1000000.0;
  const TBuffer buffer{hostMicroseconds, duration, info.songBeatTime, mScheduler->CurrentTempo()};
  const int64_t host = std::llround(hostMicroseconds);
  TSyncTimelineState state = StateForAudio();
  if (!state.peers)
    LeadTempo(state, buffer);

  const double sessionTempo = state.working.tempo;
  // Publishes only a session tempo that has moved since the last publication. If the engine alone
  // changes tempo, its value stays, and AdjustToSession makes up the difference through the
  // factor.
  if (static_cast<double>(buffer.tempo) != sessionTempo &&
      std::fabs(sessionTempo - mLastPublished) > 0.0001 && !mTempoCallback.DoesNothing())
    PublishTempo(sessionTempo);

  // The exchange takes the request exactly once; one that arrives later waits for the next buffer.
  if (mForcePending.exchange(false)) {
    mQuantum = engine.Transport().QuantumInBeats();
    engine.SetTempoFactor(1);
    mLastForcedBeat = hostMicroseconds;
    state.PlaceBeatAtTime(buffer.beat, host, mQuantum);
    state.Commit(*mNetwork);
  }
  if (mStopPending) {
    mStopPending = false;
    engine.Transport().StopTransport(false, false);
  }
  if (mStartPending) {
    mQuantum = engine.Transport().QuantumInBeats();
    state.PlaceBeatAtNextPhase(buffer.beat, host, mQuantum);
    state.Commit(*mNetwork);
    // The start happens in the buffer whose end passes the placed beat. Until then the request
    // stays pending, and each buffer places the beat again.
    if (state.QuantizedBeatAt(std::llround(hostMicroseconds + duration), mQuantum) > buffer.beat) {
      mStartPending = false;
      engine.Transport().StartTransport(false);
    }
  }
  if (playing) {
    if (state.peers) {
      const bool tempoChanged =
          sessionTempo != mAdjustedSessionTempo || buffer.tempo != mAdjustedEngineTempo;
      // Both last times begin at minus infinity, so neither wait holds back the first adjustment.
      if ((tempoChanged || hostMicroseconds - mLastAdjustment > KAdjustmentSpacing) &&
          hostMicroseconds - mLastForcedBeat > KForcedBeatQuiet) {
        AdjustToSession(engine, state, buffer);
        mLastAdjustment = hostMicroseconds;
        mAdjustedSessionTempo = sessionTempo;
        mAdjustedEngineTempo = buffer.tempo;
      }
      // Returns before the reset at the end, which would undo the catch-up factor.
      return;
    }
    mQuantum = engine.Transport().QuantumInBeats();
    state.PlaceBeatAtTime(buffer.beat, host, mQuantum);
    state.Commit(*mNetwork);
  }
  engine.SetTempoFactor(1);
}

void OTivoraSyncController::AdjustToSession(OEngine& engine, TSyncTimelineState& state,
                                            const TBuffer& buffer) {
  // A buffer without samples has no duration to spread a catch-up over.
  if (!(buffer.duration > 0))
    return;
  // Buffers of 30,000 microseconds give ceil(3.33) = 4 buffers, a span of 120,000.
  const double span = std::ceil(KCatchUpSpan / buffer.duration) * buffer.duration;
  const double ahead = state.QuantizedBeatAt(std::llround(buffer.host + span), mQuantum);
  // The tempo that brings the engine to the session's beat at the end of the span. From beat 8 to
  // 8.25 in 120,000 microseconds it is 0.25 * 60,000,000 / 120,000 = 125; at an engine tempo of
  // 120 the factor is about 1.042.
  const auto tempo = static_cast<float>((ahead - buffer.beat) * 60000000.0 / span);
  const float factor = tempo / buffer.tempo;
  const bool changed = std::fabs(factor - engine.TempoFactor().PassedOn()) > 0.001f;
  if (tempo >= KMinCatchUpTempo && tempo <= KMaxCatchUpTempo) {
    // The second test passes one last small correction after a run of changes; after that,
    // differences up to 0.001 are ignored.
    if (changed || changed != mLastChange)
      engine.SetTempoFactor(factor);
    mLastChange = changed;
    return;
  }
  // Too far to close by tempo: jump to the session's beat, or wait for it to reach beat 0.
  const double now = state.QuantizedBeatAt(std::llround(buffer.host), mQuantum);
  if (now >= 0) {
    engine.DomainManager().SetBeatTime(now);
    engine.SetTempoFactor(1);
    return;
  }
  engine.Transport().StopTransport(false, false);
  engine.DomainManager().SetBeatTime(0);
  engine.SetTempoFactor(1);
  // Set after the stop, because a stop request clears it. UpdateForBuffer then starts the
  // transport when the session reaches the phase of beat 0.
  mStartPending = true;
}

// Moves the beat forward by less than a quantum. If the session's phase at that beat is 3, the
// wanted phase 1, the offset 0 and the quantum 4, then -2 wraps to 2 and beat 8 becomes 10. The
// beat's time is found with mQuantum, the phase with the quantum passed in.
double OTivoraSyncController::AlignBeatToPhase(double beat, double phase, double offset,
                                               double quantum) {
  const TSyncTimelineState state = StateForAudio();
  const int64_t t = state.TimeOfQuantizedBeat(MicroBeats(beat), QuantumInMicroBeats(mQuantum));
  const double now = state.QuantumPhaseAt(t, quantum);
  return beat + PositiveFmod(phase - offset - now, quantum);
}

double OTivoraSyncController::BeatAndPhaseNow(double quantum) const {
  if (!(quantum > 0))
    return 0;
  const TSyncTimelineState state(mNetwork->HostTimeline(), mNetwork->PeerCount() != 0);
  return state.QuantumPhaseAt(mNetwork->HostTimeNow(), quantum) / quantum;
}

// --- Messages ----------------------------------------------------------------------------------

namespace {

// The network side with the host clock: the monotonic clock in nanoseconds.
std::unique_ptr<TSyncNetworkController> MakeNetworkSide() {
  TSyncNetworkController::TOptions options;
  options.microsecondsPerTick = KMicrosecondsPerTick;
  return std::make_unique<TSyncNetworkController>(nullptr, options);
}

// Makes a controller in a live cell of this process that holds nothing yet; anything else, and a
// network side that cannot be made, is logged once and leaves the cell empty.
void HandleCreate(const OTivoraSyncControllerCreate& message) {
  OHandle* const cell = message.cell;
  if (!cell)
    return;
  if (!OHandleObject::SIsUnboundCell(cell)) {
    static TLogOnce bound;
    bound.Log("\"OTivoraSyncController.Create\" names a cell that holds an object (%p); dropped",
              static_cast<void*>(cell));
    return;
  }
  try {
    // The pointer is not kept: the constructor writes the object into the cell, where
    // SendCreateSyncController reads it.
    new OTivoraSyncController(cell, MakeNetworkSide());
  } catch (const std::exception& failure) {
    static TLogOnce failed;
    failed.Log("The tempo-sync controller could not be made: %s", failure.what());
  }
}

// Initialising this global registers the handler; its value is not used.
[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OTivoraSyncControllerCreate, &HandleCreate>();
  return true;
}();

} // namespace

OTivoraSyncController* SendCreateSyncController() {
  OHandle* const cell = OHandleObject::SNewCell();
  if (!cell)
    return nullptr;
  // A request that finds its queue full makes no controller: nothing to wait for.
  if (!OSendMessage(OTivoraSyncControllerCreate{.cell = cell}, KGui, KAudioIdle, 0)) {
    // No handler will see this cell, so it is still the caller's to free.
    OHandleObject::SFreeCell(cell);
    return nullptr;
  }
  OWaitForThreadMessages(KGui, KAudioIdle);
  auto* const controller = dynamic_cast<OTivoraSyncController*>(OHandleObject::SReadLive(cell));
  // Only a cell that is still empty may be freed; one that holds an object belongs to that object.
  if (!controller && OHandleObject::SIsUnboundCell(cell))
    OHandleObject::SFreeCell(cell);
  return controller;
}

void SendSetSyncController(OEngine& engine, OTivoraSyncController* controller) {
  OSendCommand(
      OEngineSetTivoraSyncController{.engine = &engine,
                                     .controllerCell = controller ? controller->Cell() : nullptr},
      KGui, KAudio, 0);
  OWaitForThreadMessages(KGui, KAudio);
}

void SendSetSyncOn(OEngine& engine, bool on) {
  // Does not wait, so IsOn may still give the old value when this returns.
  OSendCommand(OEngineSetTivoraSyncOn{.engine = &engine, .on = on}, KGui, KAudio, 0);
}

void SendSyncForceBeatTime(OEngine& engine) {
  // Any thread, the audio thread too, so a request lost to a full queue is not logged (the pool
  // reported the overflow): the beat stays where it is until the next request.
  static_cast<void>(OSendMessage(OEngineTivoraSyncForceBeatTime{.engine = &engine},
                                 GetCurrentThreadKind(), KAudio, 0));
}

} // namespace kestrix
