// `OTivoraSyncController`: the engine-side half of the network tempo sync. It owns a
// `TSyncNetworkController`, is attached to the reference domain's scheduler and is driven by the
// engine root once per buffer (UpdateForBuffer, on the audio thread). Alone, the engine leads: the
// session timeline follows the engine's beat and tempo every buffer. With peers, the engine
// follows the session: it adjusts its tempo factor to catch up within about 100 ms (at most every
// 100 ms, and in the first buffer after the session's or its own tempo changed, so that a tempo
// change is followed at once instead of running on at the old tempo), jumps when the gap is too
// large, and defers start and stop requests to the session's phase.
//
//   OTivoraSyncController* sync = SendCreateSyncController();   // GUI thread; made on KAudioIdle
//   SendSetSyncController(*engine, sync);                        // installed and switched on
//   sync->Release();                                             // the engine keeps its own
//
// The network side starts when sync is first switched on; switching it off stops the
// broadcasters, so nothing is announced while sync is off. Beats are doubles at the engine and
// micro-beats (1 beat = 1,000,000) on timelines; times are host microseconds of CLOCK_MONOTONIC
// (the clock of the engine's output-latency getter).
//
// Thread-safety: UpdateForBuffer, SetSyncOn, AttachScheduler, AlignBeatToPhase and the transport
// hooks it installs run on the audio thread, which never waits for the network thread (a try-lock
// and a preallocated ring) and allocates nothing per buffer. BeatAndPhaseNow may wait (any thread).
// IsOn and ForceBeatTime: any thread. Lifetime: an engine heap object with a reference count
// (OHandleObject); the engine holds one reference while the controller is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/callback.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/messages/heap/object.h"
#include "engine/sync/syncnetworkcontroller.h"
#include "engine/time/asynconeshotlist.h"

namespace kestrix {

class OScheduler;

// Phase arithmetic on micro-beats, q the quantum in micro-beats (0: no quantum).
// x's phase in 0..q-1 (0 when q is 0).
int64_t PositivePhase(int64_t x, int64_t q);
// The first beat at or after x with the target's phase (x when q is 0).
int64_t NextBeatWithPhase(int64_t x, int64_t target, int64_t q);
// The beat nearest x with the target's phase; ties go to the later beat.
int64_t NearestBeatWithPhase(int64_t x, int64_t target, int64_t q);
// Moves the timeline so that every time shows s micro-beats more.
void ShiftTimeline(TTimeline& timeline, int64_t s);

// One operation's view of the host timeline: as read, whether peers are present, and the working
// copy the operation changes (times in host microseconds, quanta in beats unless said).
struct TSyncTimelineState {
  TSyncTimelineState(const TTimeline& timeline, bool peersPresent)
      : read(timeline), peers(peersPresent), working(timeline) {}

  // The session's beat at t, placed on the quantum's phase of the working timeline.
  double QuantizedBeatAt(int64_t t, double quantum) const;
  // The host time of micro-beat b (q in micro-beats); inverts QuantizedBeatAt.
  int64_t TimeOfQuantizedBeat(int64_t b, int64_t q) const;
  // The session's phase at t, 0 <= phase < quantum.
  double QuantumPhaseAt(int64_t t, double quantum) const;
  // Changes the tempo (clamped into 20..999, not-a-number giving 20) keeping the beat at t.
  void SetTempoAt(double tempo, int64_t t);
  // Makes QuantizedBeatAt(t) the beat, keeping the session's phase.
  void PlaceBeatAtTime(double beat, int64_t t, double quantum);
  // With peers, places the beat where the session next reaches its phase; alone, at t.
  void PlaceBeatAtNextPhase(double beat, int64_t t, double quantum);
  // Hands the working timeline to the network side when it changed.
  void Commit(TSyncNetworkController& network);

  TTimeline read;
  bool peers;
  TTimeline working;
};

class OTivoraSyncController final : public OHandleObject, public IEngineSyncController {
public:
  // Called with the session's tempo when the engine should take it.
  using TTempoCallback = TCallback<void(float tempo)>;
  // The largest float: no tempo published yet.
  static constexpr double KNoTempo = 3.4028234663852886e38;
  // Tempo adjustments are at least this far apart, and not this soon after a forced beat.
  static constexpr double KAdjustmentSpacing = 100000;
  static constexpr double KForcedBeatQuiet = 1000000;
  // The catch-up span is the whole number of buffers that lasts at least this long.
  static constexpr double KCatchUpSpan = 100000;
  // Catch-up tempos outside this range jump (or stop) instead.
  static constexpr float KMinCatchUpTempo = 10;
  static constexpr float KMaxCatchUpTempo = 999;

  // Takes the network side; writes itself into the cell (count 1, the creator's reference).
  OTivoraSyncController(OHandle* cell, std::unique_ptr<TSyncNetworkController> network);
  ~OTivoraSyncController() override;

  // The per-buffer update; see the header comment.
  void UpdateForBuffer(OEngine& engine, int32_t frames, double hostMicroseconds) override;
  // Switches sync on or off; the same value again does nothing.
  void SetSyncOn(OEngine& engine, bool on);
  void SetOn(OEngine& engine, bool on) override { SetSyncOn(engine, on); }
  bool IsOn() const override { return mOn.load(); }
  // True once the network side holds a session timeline (sync was switched on).
  bool HasTimeline() const override { return mStarted.load(); }
  // The next buffer places the engine's beat on the session.
  void ForceBeatTime() override { mForcePending.store(true); }
  double AlignBeatToPhase(double beat, double phase, double offset, double quantum) override;
  void SetParameters(const uint8_t (&record)[16]) override;
  void RetainController() override { AddRef(); }
  void ReleaseController() override { Release(); }
  // Unlinks the listener nodes from the scheduler they are in and links them into the new one's
  // two listener lists (none: stays detached).
  void AttachScheduler(OScheduler* scheduler);
  void AttachTo(OScheduler* scheduler) override { AttachScheduler(scheduler); }
  // The engine's transport hooks while sync is on with peers: a start request waits for the
  // session's phase unless the scheduler already plays; a stop request waits for the next buffer.
  void OnStartRequested();
  void OnStopRequested();

  // The session's phase now as a fraction of the quantum (waits for the host mutex).
  double BeatAndPhaseNow(double quantum) const;
  void SetTempoCallback(const TTempoCallback& callback) { mTempoCallback = callback; }
  void PublishTempo(double tempo);
  TSyncNetworkController& Network() const { return *mNetwork; }
  bool IsStartPending() const { return mStartPending; }
  double LastPublishedTempo() const { return mLastPublished; }

private:
  // What the per-buffer update reads of the scheduler.
  struct TBuffer {
    double host;
    double duration;
    double beat;
    float tempo;
  };

  void InstallTransportHooks();
  void SwitchOn(OEngine& engine);
  void SwitchOff(OEngine& engine);
  void AdjustToSession(OEngine& engine, TSyncTimelineState& state, const TBuffer& buffer);
  // The session follows the engine's tempo (alone).
  void LeadTempo(TSyncTimelineState& state, const TBuffer& buffer);
  TSyncTimelineState StateForAudio();
  static void SOnStartRequested(void* controller, bool playing, bool press, bool quantised);
  static void SOnStopRequested(void* controller, bool playing, bool press, bool quantised);

  std::unique_ptr<TSyncNetworkController> mNetwork;
  std::atomic<bool> mOn{false};
  std::atomic<bool> mStarted{false};
  std::atomic<bool> mForcePending{false};
  bool mStopPending = false;
  bool mStartPending = false;
  bool mLastChange = false;
  double mLastAdjustment;
  double mLastForcedBeat;
  // The session's and the scheduler's tempo the last adjustment was made for.
  double mAdjustedSessionTempo = 0;
  float mAdjustedEngineTempo = 0;
  // The scheduler's listener lists run around every rendering pass; the controller reads the
  // scheduler in its per-buffer update instead, so its entries, whose callbacks are empty, only
  // keep it in the lists.
  TAsyncOneShotEntry mListener1;
  TAsyncOneShotEntry mListener2;
  double mLastPublished = KNoTempo;
  double mQuantum = 0;
  TTempoCallback mTempoCallback;
  OScheduler* mScheduler = nullptr;
  uint8_t mParameters[16] = {};
};

// GUI thread: makes a controller on the audio-idle thread in a fresh cell and waits for it; the
// controller with the caller's reference, or null when it could not be made.
OTivoraSyncController* SendCreateSyncController();
// GUI thread: installs the controller in the engine (null removes it) and waits for the audio
// thread.
void SendSetSyncController(OEngine& engine, OTivoraSyncController* controller);
// GUI thread: switches the installed controller on or off.
void SendSetSyncOn(OEngine& engine, bool on);
// Any thread: the next buffer places the engine's beat on the session.
void SendSyncForceBeatTime(OEngine& engine);

// Makes a controller on the idle thread in the cell it names (a live cell of this process that
// holds nothing yet).
struct OTivoraSyncControllerCreate {
  static constexpr const char* KName = "OTivoraSyncController.Create";
  OLive<OHandle, OLiveObjects::EKind::KHandleCell> cell{};
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("HandleSlot", &OTivoraSyncControllerCreate::cell));
  }
};

} // namespace kestrix
