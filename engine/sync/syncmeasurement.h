// `TSyncMeasurement`: what a tempo-sync node measures of its peers' time and what it believes of
// it. It owns the peer table, the probes of peers and their silence, the bursts of time requests,
// the check of a session's members before a join, a founder's votes, the held sample, the
// estimate of the network time and the member it rests on (the time peer). It decides which
// session to join and which transform to follow, and has its owner (the controller, or a
// simulation) do so. How it decides is told in engine/sync/design.md. It decides by majority:
// of a session of n true nodes, k colluders that answer one false time move no true node, nor a
// node that joins after hearing them first, for every k up to n - 1 (one beside a founder alone;
// for a joining node, none that claims to found beside a founder alone). One more may.
//
// Threads: one thread at a time (the network thread); MeasuredRoundTrip, ClockRate,
// FollowsMembersNow and the counters from any thread. Ownership: the owner, the clock and the
// counters are the caller's and outlive it; it arms the clock's timers and runs their handlers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/sync/discoveryprotocol.h"
#include "engine/sync/failurelog.h"
#include "engine/sync/networktimeestimator.h"
#include "engine/sync/peertable.h"
#include "engine/sync/syncclock.h"

namespace kestrix {

// The tempo sync's counts of what it refused and what it found of its peers: written on the
// network thread, read from any thread.
struct TSyncCounters {
  // Peers passed over for leaving time requests unanswered (or answering them with times that
  // disagree), each counted once, and every try that found one silent.
  std::atomic<int64_t> silentPeers{0};
  std::atomic<int64_t> silentTries{0};
  // Bursts of time requests refused because their replies disagree.
  std::atomic<int64_t> refusedBursts{0};
  // Samples that moved further from the estimate than their uncertainty allows and waited for
  // more bursts.
  std::atomic<int64_t> heldSamples{0};
  // Members of a session passed over because their time disagreed with other members'.
  std::atomic<int64_t> disagreeingMembers{0};
  // Session timelines refused, where they arrived or when they were to be applied.
  std::atomic<int64_t> refusedTimelines{0};
  // Changes of the audio side refused because the session timeline derived from them would be,
  // and those dropped because the hand-over ring was full.
  std::atomic<int64_t> refusedChanges{0};
  std::atomic<int64_t> droppedChanges{0};
};

// What a `TSyncMeasurement` has its owner do, and what it reads of it; called on the measurement's
// thread.
class ISyncMeasurementOwner {
public:
  // Sends a time request from the interface of an IPv4 address (host order) to a responder,
  // stamped with the host time; false when it could not be sent.
  virtual bool SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target,
                               int64_t hostTime) = 0;
  // The transform from host to network time the node applies now.
  virtual TNetworkTimeTransform AppliedTransform() const = 0;
  // Joins the session (the timeline of its latest-heard peer) with the transform; false when the
  // owner refuses it.
  virtual bool JoinSession(const TNodeId& sessionId, const TNetworkTimeTransform& transform) = 0;
  // Applies the transform to the node's session.
  virtual void FollowTransform(const TNetworkTimeTransform& transform) = 0;
  // The peers that count in the known sessions changed.
  virtual void SessionsChanged() = 0;
  // A round of housekeeping ended (every half period).
  virtual void Housekept() = 0;

protected:
  ~ISyncMeasurementOwner() = default;
};

class TSyncMeasurement {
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
  // How many members of a session a node weighs at most before a join or in a poll, and how often
  // (every so many bursts) a joined node checks another member against its estimate.
  static constexpr size_t KBallots = 16;
  static constexpr int32_t KCheckEvery = 2;
  // A founder checks its members against its own clock; a member whose burst puts the clock
  // further off than its half width and this (microseconds), far beyond what the members' own
  // measurement errs by and far below a clock's step, votes that the clock stepped.
  static constexpr int64_t KFounderStepSlack = 5000;
  // How far (microseconds) the applied transform may fall behind the estimated line.
  static constexpr int64_t KDriftStep = 20;
  // While the estimate's uncertainty, or half the shortest round trip of its replies, is above
  // KPreciseUncertainty (microseconds), the node measures again a period after a burst, then twice
  // as long after each further such burst up to KImpreciseSpacing, instead of every re-measure
  // period.
  static constexpr int64_t KPreciseUncertainty = 500;
  static constexpr int64_t KImpreciseSpacing = 1000000;
  // A founder keeps the votes of this many members of its session, each for KFounderVoteAge
  // microseconds.
  static constexpr size_t KFounderVotes = 8;
  static constexpr int64_t KFounderVoteAge = 60000000;
  // How long (microseconds) a member whose one burst disagreed with the estimate, and whose next
  // agreed, is remembered: disagreeing again within it, it is passed over when a majority holds to
  // the estimate, so that a liar every other burst is found out as one that lies always is.
  static constexpr int64_t KDisagreementKept = 60000000;
  // How long (microseconds) a member that answered counts among its session's members in a
  // majority, also while passed over for silence.
  static constexpr int64_t KMemberKept = 60000000;
  // The longest a silent peer is passed over before it is tried again (microseconds).
  static constexpr int64_t KMaxPassOver = 60000000;
  // How many silent peers are logged one by one; after them a line goes out whenever the count
  // reaches a power of two, so that a stream of fresh ids fills neither memory nor the log.
  static constexpr int64_t KSilentPeersLogged = 16;

  struct TSettings {
    TNodeId foundedSessionId{};
    int64_t period = 0;    // microseconds between a peer's announcements
    int64_t remeasure = 0; // microseconds between the bursts of a precise estimate
  };

  TSyncMeasurement(ISyncMeasurementOwner& owner, ISyncClock& clock, TSyncCounters& counters,
                   const TSettings& settings);
  TSyncMeasurement(const TSyncMeasurement&) = delete;
  TSyncMeasurement& operator=(const TSyncMeasurement&) = delete;

  // Starts the housekeeping, every half period.
  void Start();
  // An announcement of another node, heard at `now`, its timeline checked by the owner.
  void OnAnnouncement(const TPeer& peer, int64_t now);
  // A reply to one of the node's time requests, received at host time `receivedAt`.
  void OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt);
  // What the node's replies claim of its network time: how far it may be off its session's, and
  // the member whose replies it rests on (none for a founder that keeps its own clock).
  discovery::TTimeClaim Claim() const;

  const TPeerTable& Peers() const { return mPeers; }
  // The node's session now, and the one it founded.
  const TNodeId& Session() const { return mSessionId; }
  const TNodeId& FoundedSession() const { return mFoundedSessionId; }
  // True when the node's network time is its members' (it joined the session, or founded it and
  // its clock stepped), false while it is its own host time.
  bool FollowsMembers() const;
  // Any thread: FollowsMembers as of the last change.
  bool FollowsMembersNow() const { return mFollowing.load(std::memory_order_relaxed); }
  // Any thread: the shortest round trip (microseconds) of the last burst whose sample the node
  // joined on or took, 0 before any.
  int64_t MeasuredRoundTrip() const { return mMeasuredRoundTrip.load(std::memory_order_relaxed); }
  // Any thread: network microseconds per host microsecond, as the samples of the session the node
  // joined give it; 1 for a node in its own session or before the samples span enough.
  double ClockRate() const { return mClockRate.load(std::memory_order_relaxed); }

private:
  // The burst of time requests under way, to one member of a session.
  struct TBurst {
    bool active = false;
    TNodeId sessionId{};
    TNodeId peerNodeId{};
    uint32_t interfaceAddress = 0;
    TIpv4Endpoint responder;
    bool check = false; // a check of another member of the node's session
    int32_t sent = 0;
    std::array<int64_t, KTimeSamples> sentAt{}; // host times the requests left
    std::array<bool, KTimeSamples> replied{};
    TTimeBurst replies;
    TNodeId source{}; // what the replies say their time rests on
  };

  // What one burst to one member of a session gave: its replies, their summary and the node its
  // replies said their time rests on (the member itself for a founder).
  struct TMemberSample {
    TNodeId peer{};
    TIpv4Endpoint responder;
    TTimeBurst burst;
    TTimeSample sample;
    TNodeId source{};

    // True when its replies claim no uncertainty, as the session's founder's do.
    bool ClaimsToFound() const { return burst.Claimed() == 0; }
  };

  // What a founder's last check of one member said (see CheckFoundersTime).
  struct TFounderVote {
    TNodeId peer{};
    int64_t at = 0; // host time of the check
    bool agrees = false;
    TMemberSample taken;
  };

  // The latest sample of each member of a session (one per responder) weighed in one decision:
  // before a join, or in a poll.
  struct TBallots {
    TNodeId sessionId{};
    std::array<TMemberSample, KBallots> members{};
    int32_t count = 0;
    int64_t startedAt = 0; // host time its first burst started

    // Replaces the sample of the member's responder, or adds it while there is room.
    void Put(const TMemberSample& taken);
    bool Holds(const TIpv4Endpoint& responder) const;
  };

  // Ballots that agree with one of them: a bit for each, their votes (their number but for the
  // echoes among them), and whether the one member that claims to be the founder is among them.
  struct TGroup {
    uint32_t members = 0;
    int32_t size = 0;
    bool founders = false;
  };

  // Where a member's sample stands in a poll: with the held sample and not the estimate, with the
  // estimate and not the held sample, or neither (it agrees with both or with none).
  enum class ESide : uint8_t { None, Held, Kept };
  using TSides = std::array<ESide, KBallots>;

  // A joined node's poll of its session's members about a sample that disagreed with its estimate
  // (see Decide).
  struct TPoll {
    bool active = false;
    TMemberSample held;
    bool heldAgain = false; // the held member's second burst agreed with its first
    TBallots ballots;       // the other members
  };

  int64_t Now() const { return mClock.Now(); }
  void Housekeep();
  void ScheduleHousekeeping();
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
  // How long a probe, or a burst after its last request, waits for replies.
  int64_t ReplyWindow() const;
  // Keeps the round trip of a reply among the recent ones the reply window follows.
  void NoteRoundTrip(int64_t roundTrip);
  bool ProbeExpired(const TPeer& peer, int64_t now) const;
  // Passes over the peers whose probe went unanswered for its reply window.
  void ExpireProbes();
  // Sets the probe timer to the end of the first probe's window.
  void WatchProbes(int64_t now);
  // True when the peer is a member of the session that answered and is not passed over.
  static bool IsMember(const TPeer& peer, const TNodeId& sessionId, int64_t now);
  // How many members the session has that answered within KMemberKept (the ids that name one
  // responder are one member).
  int32_t MemberCount(const TNodeId& sessionId, int64_t now) const;
  // How many peers of the session have not answered and were not yet tried twice (the ids that
  // name one responder are one).
  int32_t UnknownCount(const TNodeId& sessionId, int64_t now) const;
  // The member of the ballots' session heard last whose responder has no ballot and is not
  // `besides`, or null (also when the ballots are full).
  const TPeer* UnmeasuredMember(const TBallots& ballots, const TIpv4Endpoint& besides,
                                int64_t now) const;
  // The largest group of ballots that agree with one of them; among equals the founder's, else
  // the first measured's.
  static TGroup LargestGroup(const TBallots& ballots);
  // How many of the group's members rest their time on another of them that does not claim to
  // found the session (as every true member rests on the founder): echoes, no votes.
  static int32_t Echoes(const TBallots& ballots, uint32_t group);
  // Takes a burst to a member of a session the node is joining: joins when a majority of its
  // members agree, measures another member while one is left, and else joins on the founder's
  // group or the first member's.
  void CheckJoin(const TMemberSample& taken);
  // Joins on the group's samples; passes over the members outside it when it is a majority.
  void JoinOn(const TGroup& group, bool passOverOthers);
  // A member whose time disagreed with a majority's: passed over and counted, or set aside when it
  // claims to be the founder.
  void Disagreed(const TMemberSample& member);
  // Passes over a peer that did not answer `sent` time requests (or answered them with times that
  // disagree) for a while; counted once per peer.
  void PassOver(TPeer& peer, int32_t sent, bool disagreed);
  // Counts the peer's silence once and logs it as KSilentPeersLogged says.
  void LogSilence(TPeer& peer, bool disagreed);
  // Adds a sample of the session the node joined to the estimate, or, when the estimate does not
  // explain it, starts a poll of the members about it.
  void TakeSample(const TMemberSample& taken, bool check);
  void StartPoll(const TMemberSample& taken);
  ESide SideOf(const TTimeSample& sample) const;
  // Takes a member's burst in the poll and decides when it can.
  void Vote(const TMemberSample& taken);
  // Follows the held sample when a majority of the session's members agree with it, passes over
  // the members that agree with it when a majority holds to the estimate, and else (once every
  // member was asked) keeps the estimate and sets those members aside as time peers.
  void Decide(bool everyoneAsked);
  void PassOverSide(const TPoll& poll, const TSides& sides, ESide side);
  // Starts the estimate afresh from the poll's held side and follows it.
  void FollowPoll(const TPoll& poll, const TSides& sides);
  // How many members vote for the held sample: those on its side, but for echoes of another of
  // them while some member holds to the estimate.
  int32_t HeldVotes(const TSides& sides, bool everyMember) const;
  // True when the poll's held member disagreed with the estimate twice: in the poll, or in an
  // earlier one within KDisagreementKept.
  bool DisagreedTwice() const;
  // The member the poll measures next, or null when every one was asked.
  const TPeer* NextToPoll(int64_t now) const;
  // Takes a founder's check of a member against its own clock (see KFounderStepSlack).
  void CheckFoundersTime(const TMemberSample& taken);
  // Records a founder's vote, in place of the member's last one or the oldest.
  void RecordVote(const TFounderVote& vote);
  // Starts the estimate afresh from the member's bursts and follows it.
  void FollowFrom(const TMemberSample& first, const TMemberSample& second);
  // The member of the node's session that answered to measure for the estimate: the one whose
  // replies claim the smallest uncertainty, the current one among equals; or null.
  const TPeer* PreferredTimePeer(int64_t now) const;
  // Joins the session when the join rule still picks it; false when not.
  bool JoinSession(const TNodeId& sessionId, const TNetworkTimeTransform& transform);
  // Starts a burst of time requests to a peer of the session the node joined, when it is time.
  void Remeasure();
  // The member of the node's session that answered to check against the estimate next, or null.
  const TPeer* NextMemberToCheck(int64_t now) const;
  // How long after a burst the next one is due (see KPreciseUncertainty).
  int64_t RemeasureSpacing() const;
  // Counts the bursts in a row after which the estimate is still imprecise.
  void CountImpreciseBursts();
  // Applies the estimated line's tangent now when the applied transform strayed KDriftStep from it
  // (or always, `renew`).
  void FollowDrift(bool renew);

  ISyncMeasurementOwner& mOwner;
  ISyncClock& mClock;
  TSyncCounters& mCounters;
  TNodeId mFoundedSessionId;
  TNodeId mSessionId;
  int64_t mPeriod;
  int64_t mRemeasure;

  TPeerTable mPeers;
  TBurst mBurst;
  std::atomic<int64_t> mMeasuredRoundTrip{0};
  TNetworkTimeEstimator mEstimator; // samples of the current session
  std::atomic<double> mClockRate{1.0};
  int64_t mLastMeasurement = 0; // host time the last burst started
  int64_t mLastHousekeeping = 0;
  TNodeId mTimePeer{};    // the member whose samples make the estimate
  TNodeId mSource{};      // the member the estimate rests on (see Claim)
  TNodeId mCheckedPeer{}; // the member checked last
  int32_t mBurstsSinceCheck = 0;
  bool mJoinedUnchecked = false;       // joined on one member no other has checked yet
  int32_t mImpreciseBursts = 0;        // bursts in a row after which the estimate stayed imprecise
  TBallots mJoin;                      // the members of the session the node is joining
  bool mFounderFollows = false;        // a founder whose clock stepped follows its members' time
  bool mDoubted = false;               // a founder's last check of a member disagreed
  std::atomic<bool> mFollowing{false}; // FollowsMembers, for any thread
  std::array<TFounderVote, KFounderVotes> mVotes{};
  TPoll mPoll;
  // The recent longest round trip of a reply (see NoteRoundTrip), and the end of the first
  // probe's window while the probe timer runs.
  int64_t mRecentRoundTrip = 0;
  int64_t mProbesDueAt = 0;
  bool mWatchingProbes = false;
};

} // namespace kestrix
