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
// members disagree with each other, which it counts.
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
#include "engine/sync/networktimeestimator.h"
#include "engine/sync/peertable.h"
#include "engine/sync/syncclock.h"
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

class TSyncNetworkController final : public IDiscoveryReceiver {
public:
  // Time requests sent to measure a session's network time, spaced so that one delay of either
  // side does not spoil them all, and how long to wait for replies after the last.
  static constexpr int32_t KTimeSamples = 8;
  static constexpr int64_t KSampleSpacingMs = 5;
  // The shortest wait for the replies to a probe, or after the last request of a burst. The wait
  // follows the round trips the node measured: twice the recent longest and KReplyWindowMargin,
  // up to KMaxReplyWindow (microseconds), which also bounds the round trip of any reply taken.
  static constexpr int64_t KMeasureTimeoutMs = 200;
  static constexpr int64_t KReplyWindowMargin = 50000;
  static constexpr int64_t KMaxReplyWindow = 4000000;
  // How many members of a session a node measures before it joins when they disagree, and how
  // often (every so many bursts) a joined node checks another member against its estimate.
  static constexpr int32_t KJoinChecks = 3;
  static constexpr int32_t KCheckEvery = 2;
  // A founder checks its members against its own clock; a member whose burst puts the clock
  // further off than its half width and this (microseconds), far beyond what the members' own
  // measurement errs by and far below a clock's step, votes that the clock stepped (design.md).
  static constexpr int64_t KFounderStepSlack = 5000;
  // How far (microseconds) the applied transform may fall behind the estimated line.
  static constexpr int64_t KDriftStep = 20;
  // While the estimate's uncertainty (TNetworkTimeEstimator::Uncertainty), or half the shortest
  // round trip of its replies, is above KPreciseUncertainty (microseconds), the node measures
  // again a period after a burst, then twice as long after each further such burst up to
  // KImpreciseSpacing, instead of every re-measure period: one burst held up at the join would
  // otherwise keep two engines apart until the next, a jittery link needs many bursts for its
  // medians, and a new estimate the bursts that span enough to give the rate.
  static constexpr int64_t KPreciseUncertainty = 500;
  static constexpr int64_t KImpreciseSpacing = 1000000;
  // A founder keeps the votes of this many members of its session (see design.md), each for
  // KFounderVoteAge microseconds.
  static constexpr size_t KFounderVotes = 8;
  static constexpr int64_t KFounderVoteAge = 60000000;
  // The longest a silent peer is passed over before it is tried again (microseconds).
  static constexpr int64_t KMaxPassOver = 60000000;
  // How many silent peers are logged one by one; after them a line goes out whenever the count
  // reaches a power of two, so that a stream of fresh ids fills neither memory nor the log.
  static constexpr int64_t KSilentPeersLogged = 16;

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
  int64_t MeasuredRoundTrip() const { return mMeasuredRoundTrip.load(std::memory_order_relaxed); }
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
  double ClockRate() const { return mClockRate.load(std::memory_order_relaxed); }
  // Any thread: how many peers were passed over for leaving time requests unanswered (or
  // answering them with times that disagree), each counted once (the first KSilentPeersLogged
  // logged one by one).
  int64_t SilentPeers() const { return mSilentPeers.load(std::memory_order_relaxed); }
  // Any thread: how many tries of a peer found it silent, every one counted.
  int64_t SilentTries() const { return mSilentTries.load(std::memory_order_relaxed); }
  // Any thread: how many session timelines were refused: by ApplySessionState (IsSessionTimeline)
  // and, where they arrived, for a timeline the node could not carry (CanCarryTimeline).
  int64_t RefusedTimelines() const { return mRefusedTimelines.load(std::memory_order_relaxed); }
  // Any thread: how many changes of the audio side were refused because the session timeline
  // derived from them would be.
  int64_t RefusedChanges() const { return mRefusedChanges.load(std::memory_order_relaxed); }
  // Any thread: how many bursts of time requests were refused because their replies disagree.
  int64_t RefusedBursts() const { return mRefusedBursts.load(std::memory_order_relaxed); }
  // Any thread: how many samples moved further from the estimate than their uncertainty allows
  // and waited for a second burst.
  int64_t HeldSamples() const { return mHeldSamples.load(std::memory_order_relaxed); }
  // Any thread: how many times a member of a session was passed over because its time disagreed
  // with another member's beyond their round trips.
  int64_t DisagreeingMembers() const { return mDisagreeingMembers.load(std::memory_order_relaxed); }
  // Any thread: true while the node's network time is its members' (it joined a session, or
  // founded one and follows its members), false while it is its own host time.
  bool FollowingMembers() const { return mFollowing.load(std::memory_order_relaxed); }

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
  // How many audio-side changes were dropped because the ring was full.
  int64_t DroppedChanges() const { return mDroppedChanges.load(std::memory_order_relaxed); }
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

  // What the node measures of a session before it joins it.
  struct TTimeMeasurement {
    bool active = false;
    TNodeId sessionId{};
    TNodeId peerNodeId{};
    uint32_t interfaceAddress = 0;
    TIpv4Endpoint responder;
    bool check = false; // a check of another member of the node's session
    int32_t sent = 0;
    std::array<int64_t, KTimeSamples> sentAt{}; // host times the requests left
    std::array<bool, KTimeSamples> replied{};
    TTimeBurst burst;
  };

  // What one burst to one member of a session gave: its replies and their summary.
  struct TMemberSample {
    TNodeId peer{};
    TIpv4Endpoint responder;
    TTimeBurst burst;
    TTimeSample sample;
  };

  // What a founder's last check of one member said (see CheckFoundersTime).
  struct TFounderVote {
    TNodeId peer{};
    int64_t at = 0; // host time of the check
    bool agrees = false;
    TMemberSample taken;
  };

  // The members of a session measured before the node joins it.
  struct TJoinCheck {
    TNodeId sessionId{};
    std::array<TMemberSample, KJoinChecks> members{};
    int32_t count = 0;
    int64_t startedAt = 0; // host time its first burst started
  };

  void WatchChanges();
  void DrainChanges();
  bool SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target, int64_t hostTime);
  void OnAnnouncement(const discovery::TReceivedState& state, uint32_t interfaceAddress) override;
  void OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) override;
  int64_t TimeUncertainty() const override;
  // The join rule with the liveness rule: measures the session the rule picks, when it is not the
  // node's own and no burst is under way.
  void MeasureFirstSession();
  void StartMeasurement(const TPeer& peer, bool check);
  void SendTimeSample();
  // Takes a reply to the burst under way; false when it is none.
  bool TakeBurstReply(const discovery::TTimeMessage& reply, int64_t receivedAt);
  void FinishMeasurement();
  // Sends a probe to the peer when it announces a smaller session or the node's own, never
  // answered and is neither passed over nor probed already.
  void ProbeIfWanted(TPeer& peer, int64_t now);
  // A reply to the last burst after its window: the peer was slow, not silent.
  void TakeLateBurstReply();
  // Takes a reply to a probe, also one after its window; false when it is none.
  bool TakeProbeReply(const discovery::TTimeMessage& reply, int64_t receivedAt);
  // How long a probe, or a burst after its last request, waits for replies (see KMeasureTimeoutMs).
  int64_t ReplyWindow() const;
  // Keeps the round trip of a reply among the recent ones the reply window follows.
  void NoteRoundTrip(int64_t roundTrip);
  bool ProbeExpired(const TPeer& peer, int64_t now) const;
  // Passes over the peers whose probe went unanswered for its reply window.
  void ExpireProbes();
  // Sets the probe timer to the end of the first probe's window.
  void WatchProbes(int64_t now);
  // The member of the session heard last that answered and whose responder the join check has
  // not measured, or null.
  const TPeer* UncheckedMember(const TNodeId& sessionId, int64_t now) const;
  // Takes a burst to a member of a session the node is joining: measures another member when the
  // check wants one, else joins (see the header comment).
  void CheckJoin(const TMemberSample& taken);
  // Two members of the join check whose samples agree, or none.
  std::optional<std::pair<int32_t, int32_t>> AgreeingMembers() const;
  // Passes over a member whose time disagreed with another's, counted.
  void PassOverDisagreeing(const TNodeId& nodeId);
  // Passes over a peer that did not answer `sent` time requests (or answered them with times that
  // disagree) for a while; counted once per peer.
  void PassOver(TPeer& peer, int32_t sent, bool disagreed);
  // Counts the peer's silence once and logs it as KSilentPeersLogged says.
  void LogSilence(TPeer& peer, int32_t sent, bool disagreed);
  // Adds a sample of the session the node joined, unless it waits for a second burst (see the
  // header comment).
  void TakeSample(const TMemberSample& taken, bool check);
  // True when the node's network time is its members' (it joined the session, or founded it and
  // its clock stepped), false while it is its own host time.
  bool FollowsMembers() const;
  // Takes a founder's check of a member against its own clock (see KFounderStepSlack).
  void CheckFoundersTime(const TMemberSample& taken);
  // Records a founder's vote, in place of the member's last one or the oldest.
  void RecordVote(const TFounderVote& vote);
  // Starts the estimate afresh from the member's bursts and follows it.
  void FollowFrom(const TMemberSample& first, const TMemberSample& second);
  // The member of the node's session that answered to measure for the estimate: the one whose
  // replies claim the smallest uncertainty, the current one among equals; or null.
  const TPeer* PreferredTimePeer(int64_t now) const;
  // True (counted and logged) when the timeline is no session timeline.
  bool RefuseTimeline(const TTimeline& timeline);
  // True (counted and logged) when the node could not carry the timeline at `networkNow`.
  bool RefuseUncarried(const TTimeline& timeline, int64_t networkNow);
  // Joins the session when the join rule still picks it; false when not.
  bool JoinSession(const TNodeId& sessionId, const TNetworkTimeTransform& transform);
  // Starts a burst of time requests to a peer of the session the node joined, when it is time.
  void Remeasure();
  // The member of the node's session that answered to check against the estimate next, or null.
  const TPeer* NextMemberToCheck(int64_t now) const;
  // The member of the node's session that answered to confirm or drop a held sample, or null.
  const TPeer* ConfirmingMember(int64_t now) const;
  // How long after a burst the next one is due (see KPreciseUncertainty).
  int64_t RemeasureSpacing() const;
  // Counts the bursts in a row after which the estimate is still imprecise.
  void CountImpreciseBursts();
  // Applies the estimated line's tangent now when the applied transform strayed KDriftStep from it
  // (or always, `renew`).
  void FollowDrift(bool renew);
  void UpdateSessions();
  void Housekeep();
  void ScheduleHousekeeping();
  std::vector<TIpv4Address> WantedInterfaces() const;

  TTempoCallback mTempoCallback;
  TOptions::TTimeRequestSender mSendTimeRequest;
  TNodeId mNodeId{};
  TNodeId mFoundedSessionId{};
  TNodeId mSessionId{}; // network thread; read elsewhere under the session mutex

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
  TPeerTable mPeers;
  TTimeMeasurement mMeasurement;
  std::atomic<int64_t> mMeasuredRoundTrip{0};
  TNetworkTimeEstimator mEstimator; // samples of the current session
  std::atomic<double> mClockRate{1.0};
  int64_t mRemeasureMicroseconds;
  int64_t mLastMeasurement = 0; // host time the last burst started
  int64_t mLastHousekeeping = 0;
  TNodeId mTimePeer{};    // the member whose samples make the estimate
  TNodeId mCheckedPeer{}; // the member checked last
  int32_t mBurstsSinceCheck = 0;
  bool mJoinedUnchecked = false; // joined on one member no other has checked yet
  int32_t mImpreciseBursts = 0;  // bursts in a row after which the estimate stayed imprecise
  TJoinCheck mJoinCheck;
  bool mFounderFollows = false;        // a founder whose clock stepped follows its members' time
  std::atomic<bool> mFollowing{false}; // FollowsMembers, for any thread
  std::array<TFounderVote, KFounderVotes> mVotes{};
  // A burst that moved beyond the estimate's uncertainty, waiting for a second burst.
  std::optional<TMemberSample> mHeld;
  // The recent longest round trip of a reply (see NoteRoundTrip), and the end of the first
  // probe's window while the probe timer runs.
  int64_t mRecentRoundTrip = 0;
  int64_t mProbesDueAt = 0;
  bool mWatchingProbes = false;
  std::atomic<int64_t> mSilentPeers{0};
  std::atomic<int64_t> mSilentTries{0};
  std::atomic<int64_t> mRefusedTimelines{0};
  std::atomic<int64_t> mRefusedChanges{0};
  std::atomic<int64_t> mRefusedBursts{0};
  std::atomic<int64_t> mHeldSamples{0};
  std::atomic<int64_t> mDisagreeingMembers{0};

  TChangeRing mChanges;
  std::atomic<int64_t> mDroppedChanges{0};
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
};

} // namespace kestrix
