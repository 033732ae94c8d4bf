// `TSyncNetworkController`: the network side of the tempo sync. It keeps the session's shared
// timeline (network time), the engine's view of it (host time) and the node's identity, turns the
// audio side's changes into new session timelines and has `TDiscoveryService` announce them.
//
// Threads: the audio-side calls (HostTimelineForAudio, CommitHostTimeline, SetHostTimeline) from
// one engine thread at a time, never waiting; HostTimeline, PeerCount and the counters from any
// thread; everything else on the network thread that the controller owns (its TDiscoveryIoService),
// which the destructor stops. Ownership: the controller owns its I/O service, its watches and its
// discovery service; no audio-side call may run during or after the destructor. How it measures the
// network time, joins sessions and tells liars is told in engine/sync/design.md.
//
// What a node believes of time it cannot check: a founder's own clock is a vote, so a founder with
// a single member keeps its own clock (the member, which measures it, is the one that moves), and
// it follows its members only when more of them agree that its clock stepped than agree with it,
// its own vote counted. A node that hears only liars cannot tell that they lie: a responder that
// lies by one constant offset looks like a true one whose clock reads so; it can tell only that
// members disagree with each other, which it counts. How many liars a session withstands is
// stated in syncmeasurement.h.
//
//   TSyncNetworkController sync([](double tempo) { Publish(tempo); });
//   sync.Start();                                        // the first announcement goes out
//   TTimeline read = sync.HostTimelineForAudio();        // audio thread, every buffer
//   TTimeline working = read;
//   working.tempo = 128;
//   sync.CommitHostTimeline(read, working);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/sync/discoveryservice.h"
#include "engine/sync/syncmeasurement.h"
#include "platform/wakecounter.h"

namespace kestrix {

// One known session: its id, its timeline in network time and how many known peers announce it.
// The sessions known are the node's own and those of the peers that answered its time requests.
struct TSessionRecord {
  TNodeId sessionId{};
  TTimeline timeline;
  int32_t peers = 0;
  int64_t latestHeardAt = 0; // host time its latest-heard peer was heard
};

// True when a peer's session timeline should replace the node's own (see the header comment).
bool IsLaterTimeline(const TTimeline& candidate, const TTimeline& current);

// The session timeline after the host timeline `host` replaced the engine's view at host time
// `hostTime`: the session as it was when the host timeline's beat 0 is the session's beat 0 at an
// equal tempo, else a timeline at the host's tempo that reaches beat 0 at the host's time origin
// and never moves the session's beat origin backwards.
TTimeline DeriveTimeline(const TTimeline& session, const TTimeline& host, int64_t hostTime,
                         const TNetworkTimeTransform& transform);
// The host timeline that continues `oldHost` from host time `hostTime` at the session's tempo,
// with its time origin at the host time of the session's beat 0.
TTimeline ContinueHostTimeline(const TTimeline& oldHost, const TTimeline& session, int64_t hostTime,
                               const TNetworkTimeTransform& transform);

// The span CanCarryTimeline looks at around the present: a session timeline adopted now still
// carries a tempo change a day later.
inline constexpr int64_t KCarryLeadMicroseconds = 1000000;
inline constexpr int64_t KCarryHorizonMicroseconds = int64_t{24} * 3600 * 1000000;

// True when the node could carry the session timeline: it is a session timeline, and a change to
// the slowest or the fastest session tempo made on it at any network time from
// KCarryLeadMicroseconds before `networkNow` to KCarryHorizonMicroseconds after derives a session
// timeline too.
bool CanCarryTimeline(const TTimeline& session, int64_t networkNow);

// How long the audio side sees exactly its own last change before it follows the session again;
// once the network thread runs, it does so in any case until that thread has taken the change
// into the session, so that a network thread held up for longer never hands the audio side a
// session from before its change.
inline constexpr int64_t KAudioChangeHoldMicroseconds = 1000000;

// How a controller announces and reads its host clock.
struct TSyncNetworkOptions {
  // Reads the host clock's counter.
  using THostCounter = int64_t (*)();
  // Sends a time request from the interface of an IPv4 address (host order) to a responder,
  // stamped with the host time; false when it could not be sent.
  using TTimeRequestSender =
      std::function<bool(uint32_t interfaceAddress, const TIpv4Endpoint& target, int64_t hostTime)>;

  // The addresses to announce on; none: the machine's up, multicast-capable IPv4 interfaces.
  std::optional<std::vector<TIpv4Address>> interfaces;
  uint8_t ttl = KDefaultTtl;
  uint8_t ttlRatio = KDefaultTtlRatio; // 0 is refused
  THostCounter counter = nullptr;      // none: the monotonic clock in nanoseconds
  double microsecondsPerTick = 0.001;
  // How often a node measures the network time of a session it joined again.
  int64_t remeasureMs = 5000;
  // None: through the discovery service's interfaces. A network of the caller's own (a simulated
  // link in tests) answers through the controller's IDiscoveryReceiver side.
  TTimeRequestSender sendTimeRequest;
  // None: the counter above and the network thread's own timers. A clock of the caller's (a
  // simulation's) is the caller's to keep until the controller is gone.
  ISyncClock* clock = nullptr;
  // None: drawn at random, the session id beginning with the founding wall-clock millisecond.
  // Fixed ids make a run that decides by the order of ids repeat (a simulation, a fuzz target).
  std::optional<TNodeId> nodeId;
  std::optional<TNodeId> sessionId;
};

// The network thread's watches of a controller and its own clock (engine/sync/syncwatches.h,
// which keeps asio private).
struct TSyncWatches;

class TSyncNetworkController final : public IDiscoveryReceiver, private ISyncMeasurementOwner {
public:
  using TTempoCallback = std::function<void(double tempo)>;
  using THostCounter = TSyncNetworkOptions::THostCounter;

  using TOptions = TSyncNetworkOptions;

  // Makes the ids and the starting timelines (tempo 120, beat 0 now); sends nothing. A ttl ratio
  // of 0 or a re-measure period not above 0 raises std::invalid_argument, ids that cannot be drawn
  // a std::system_error.
  explicit TSyncNetworkController(TTempoCallback tempoCallback, TOptions options = {});
  ~TSyncNetworkController();
  TSyncNetworkController(const TSyncNetworkController&) = delete;
  TSyncNetworkController& operator=(const TSyncNetworkController&) = delete;

  // Opens the interfaces, announces the current state and starts taking the audio side's
  // changes. Once; later calls do nothing.
  void Start();
  // On: starts the network side when it has not started, else opens the interfaces again, which
  // announce the current state. Off: closes the interfaces, so that their broadcasters stop; the
  // audio side's changes are still taken and announced once the interfaces are open again.
  void SetAnnouncing(bool on);

  // Any thread: runs the task on the network thread after those posted before it; for a caller
  // that plays the network itself (TOptions::sendTimeRequest) and feeds the controller's
  // IDiscoveryReceiver side from there.
  void RunOnNetworkThread(std::function<void()> task);

  const TNodeId& NodeId() const { return mNodeId; }
  // The session id the node founded.
  const TNodeId& SessionId() const { return mFoundedSessionId; }
  // The current host time in microseconds.
  int64_t HostTimeNow() const;
  // Nonzero while other nodes of the session are known.
  int32_t PeerCount() const { return mPeerCount.load(std::memory_order_relaxed); }
  // Any thread: how many received datagrams were refused.
  int64_t RefusedDatagrams() const { return mService->RefusedDatagrams(); }
  // Any thread: the node's current session id (it changes when the node joins another session).
  TNodeId CurrentSessionId() const;
  // Any thread: the shortest round trip (microseconds) of the last burst of time requests whose
  // sample the node joined on or took, 0 before any; half of it bounds that sample's error.
  int64_t MeasuredRoundTrip() const { return mMeasurement.MeasuredRoundTrip(); }
  // Any thread: the transform from host to network time (waits for the session mutex).
  TNetworkTimeTransform NetworkTimeTransform() const;
  // Any thread: the session timeline, in network time (waits for the session mutex).
  TTimeline SessionTimeline() const;
  // Any thread: calls `read` with the session timeline and the transform of one moment, under the
  // session mutex; the audio side keeps its cached host timeline while `read` runs.
  void ReadSession(const std::function<void(const TTimeline& session,
                                            const TNetworkTimeTransform& transform)>& read) const;
  // Any thread: network microseconds per host microsecond, as the samples of the session the node
  // joined give it; 1 for a node in its own session or before the samples span enough.
  double ClockRate() const { return mMeasurement.ClockRate(); }
  // Any thread: true while the node's network time is its members' (it joined a session, or
  // founded one and follows its members), false while it is its own host time.
  bool FollowingMembers() const { return mMeasurement.FollowsMembersNow(); }
  // Any thread: what the node refused and found of its peers.
  const TSyncCounters& Counters() const { return mCounters; }

  // Audio side: the cached host timeline; more than 1 s after the audio side's last change it is
  // first brought up to the session's timeline, when the session mutex is free.
  TTimeline HostTimelineForAudio();
  // Audio side: SetHostTimeline with the working timeline when it differs from the read one.
  void CommitHostTimeline(const TTimeline& read, TTimeline& working);
  // Audio side: clamps the tempo into 20..999 (not-a-number becomes 20) in `timeline` itself,
  // caches it and hands it with `hostTime` to the network thread.
  void SetHostTimeline(TTimeline& timeline, int64_t hostTime);
  // Any thread: the network thread's host timeline, read under the host mutex (may wait).
  TTimeline HostTimeline() const;
  // Audio side (or a thread that the audio side's last change happened before): whether the
  // network thread has taken every change the audio side queued.
  bool ChangesTaken() const {
    return mChangesTaken.load(std::memory_order_acquire) >= mChangesQueued;
  }

  // Network thread: stores the host timeline and applies the session timeline derived from it;
  // when that one would be refused, refuses the change (counted and logged) and stores nothing.
  void SetTimelineTask(const TTimeline& hostTimeline, int64_t hostTime);
  // Network thread: stores the timeline in the current session's records and applies it.
  void SetSessionTimeline(const TTimeline& timeline);
  // Network thread: stores a changed session timeline and transform, continues the host timeline,
  // announces the state and calls the tempo callback when the tempo changed. A timeline that is
  // no session timeline (IsSessionTimeline) is refused, counted and logged, and changes nothing.
  void ApplySessionState(const TTimeline& timeline, const TNetworkTimeTransform& transform);

private:
  // A bounded multi-producer ring of changes, preallocated; one consumer.
  class TChangeRing {
  public:
    struct TChange {
      TTimeline timeline;
      int64_t hostTime = 0;
    };
    TChangeRing();
    // False when the ring is full.
    bool TryPush(const TChange& change);
    // False when the ring is empty.
    bool TryPop(TChange& change);

  private:
    static constexpr size_t KCapacity = 256;
    struct alignas(64) TCell {
      std::atomic<size_t> sequence{0};
      TChange change;
    };
    std::array<TCell, KCapacity> mCells;
    alignas(64) std::atomic<size_t> mPushPosition{0};
    alignas(64) std::atomic<size_t> mPopPosition{0};
  };

  void WatchChanges();
  void DrainChanges();
  void OnAnnouncement(const discovery::TReceivedState& state, uint32_t interfaceAddress) override;
  void OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) override;
  discovery::TTimeClaim TimeClaim() const override { return mMeasurement.Claim(); }
  // The measurement's side: sends through the options' sender or the discovery service, joins
  // the session the measurement picked with the timeline of its latest-heard peer (refused when
  // the node could not carry it), follows a transform with the session timeline it holds, and
  // reads the machine's interfaces again after each housekeeping.
  bool SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target,
                       int64_t hostTime) override;
  TNetworkTimeTransform AppliedTransform() const override { return mTransform; }
  bool JoinSession(const TNodeId& sessionId, const TNetworkTimeTransform& transform) override;
  void FollowTransform(const TNetworkTimeTransform& transform) override;
  void SessionsChanged() override { UpdateSessions(); }
  void Housekept() override;
  // True (counted and logged) when the timeline is no session timeline.
  bool RefuseTimeline(const TTimeline& timeline);
  // True (counted and logged) when the node could not carry the timeline at `networkNow`.
  bool RefuseUncarried(const TTimeline& timeline, int64_t networkNow);
  void UpdateSessions();
  std::vector<TIpv4Address> WantedInterfaces() const;

  TTempoCallback mTempoCallback;
  TOptions::TTimeRequestSender mSendTimeRequest;
  TNodeId mNodeId{};
  TNodeId mFoundedSessionId{};
  // The session id as other threads read it, under the session mutex; the network thread reads
  // the measurement's.
  TNodeId mSessionId{};

  mutable std::mutex mSessionMutex;
  TNetworkTimeTransform mTransform;
  TTimeline mSessionTimeline;

  mutable std::mutex mHostMutex;
  TTimeline mHostTimeline;

  TTimeline mAudioTimeline;
  int64_t mAudioChangeTime = 0;
  // The audio side's changes queued for the network thread, and those it took into the session.
  int64_t mChangesQueued = 0;
  std::atomic<int64_t> mChangesTaken{0};

  std::atomic<int32_t> mPeerCount{0};
  std::vector<TSessionRecord> mSessions;
  TSessionRecord mCurrentSession;
  TChangeRing mChanges;
  bool mReportedDrops = false; // network thread only
  platform::WakeCounter mWake;
  std::vector<TIpv4Address> mInterfaceAddresses;
  bool mFollowMachine;      // no fixed list: the machine's interfaces, read again and again
  bool mAnnouncing = false; // network thread
  uint8_t mTtl;
  uint8_t mTtlRatio;
  // Set by Start; the audio side reads it to know that the network thread takes its changes.
  std::atomic<bool> mStarted{false};
  TFailureLog mFailures; // network thread only
  // What other nodes sent that the node refused (network thread only).
  TFailureLog mRefusedInput{KRefusedInputChannel};

  TDiscoveryIoService mIo;
  // The network thread's watch of the wake counter and its timers, made on its context.
  std::unique_ptr<TSyncWatches> mWatches;
  ISyncClock* mClock; // the watches, or the options' clock
  std::unique_ptr<TDiscoveryService> mService;
  TSyncCounters mCounters;
  TSyncMeasurement mMeasurement;
};

} // namespace kestrix
