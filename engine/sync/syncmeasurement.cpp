// The tempo-sync controller's measurement of the network time and its join rule: probes of the
// peers of smaller sessions, bursts of time requests to a session's member and their replies, the
// pass-over of silent or disagreeing peers, the checks of a session's members and of its founder's
// time, the following of the drift between clocks, and the re-measurement.
#include "engine/sync/syncmeasurement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/log.h"

namespace kestrix {
namespace {

// The id's bytes as hexadecimal text.
std::string HexText(const TNodeId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

// How many responders the peers that pass the test name: the ids that name one responder are one.
template <typename TTest>
int32_t CountResponders(const std::vector<TPeer>& peers, const TTest& passes) {
  int32_t count = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!passes(peers[i]))
      continue;
    const auto sameResponder = [&](const TPeer& other) {
      return passes(other) && other.address == peers[i].address && other.port == peers[i].port;
    };
    if (std::none_of(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(i), sameResponder))
      ++count;
  }
  return count;
}

} // namespace

TSyncMeasurement::TSyncMeasurement(ISyncMeasurementOwner& owner, ISyncClock& clock,
                                   TSyncCounters& counters, const TSettings& settings)
    : mOwner(owner), mClock(clock), mCounters(counters),
      mFoundedSessionId(settings.foundedSessionId), mSessionId(settings.foundedSessionId),
      mPeriod(settings.period), mRemeasure(settings.remeasure) {}

void TSyncMeasurement::Start() {
  ScheduleHousekeeping();
}

void TSyncMeasurement::ScheduleHousekeeping() {
  mClock.Arm(ESyncTimer::Housekeeping, std::max<int64_t>(mPeriod / 2000, 10) * 1000, [this] {
    ScheduleHousekeeping();
    Housekeep();
    mOwner.Housekept();
  });
}

void TSyncMeasurement::Housekeep() {
  const int64_t now = Now();
  // Housekeeping runs every half period; a gap of more than two periods means this node did not
  // run (a stopped process, a machine asleep, a clock stepped forward) and heard nothing, so the
  // peers' time to live is moved on by it rather than every peer dropped at once.
  const int64_t gap = now - mLastHousekeeping;
  if (mLastHousekeeping != 0 && gap > 2 * mPeriod)
    mPeers.Postpone(gap - mPeriod / 2);
  mLastHousekeeping = now;
  if (mPeers.Expire(now))
    mOwner.SessionsChanged();
  for (TPeer& peer : mPeers.MutablePeers())
    ProbeIfWanted(peer, now);
  MeasureFirstSession();
  Remeasure();
  FollowDrift(false);
}

void TSyncMeasurement::OnAnnouncement(const TPeer& peer, int64_t now) {
  // A change of an id that never answered and neither is nor was of the node's session alters
  // no known session, so a crowd of such ids costs no pass over the table.
  const TPeer* before = mPeers.Find(peer.nodeId);
  const bool wasKnown = before && (before->answered || before->sessionId == mSessionId);
  const bool changed = mPeers.Update(peer, mSessionId);
  TPeer* stored = mPeers.Find(peer.nodeId);
  if (changed && (wasKnown || peer.sessionId == mSessionId || (stored && stored->answered)))
    mOwner.SessionsChanged();
  if (!stored)
    return;
  ProbeIfWanted(*stored, now);
  // Only what changed, or a peer that answered, can change what the join rule picks.
  if (peer.sessionId != mSessionId && (changed || stored->answered))
    MeasureFirstSession();
}

bool TSyncMeasurement::JoinSession(const TNodeId& sessionId,
                                   const TNetworkTimeTransform& transform) {
  if (mPeers.FirstSession(mSessionId, Now()) != sessionId ||
      !mOwner.JoinSession(sessionId, transform))
    return false;
  mSessionId = sessionId;
  mFollowing.store(FollowsMembers(), std::memory_order_relaxed);
  mOwner.SessionsChanged();
  return true;
}

// The join rule with the liveness rule. Every node picks the smallest session id among its own
// and those announced by peers that answered a time request and are not passed over, and measures
// that session through its latest-heard such peer. Whether a peer answers is found by a probe,
// one time request sent to every peer of a smaller session at once when it is first heard (and
// again when its pass-over ends), so that ids that never answer cost no wait; a peer is passed
// over while a probe or a burst of time requests to it went unanswered (or could not be sent, or
// its replies disagreed) not long ago: a period after the first silent try, then twice as long
// after each further one in a row, up to KMaxPassOver, after which it is probed again; an answered
// probe makes it a candidate again, and only a burst whose replies agree ends its silence. A silent
// peer is counted once. The rule depends only on the ids and on which peers answer, so every set of
// nodes that reach each other picks the same session within a few periods, whatever peers they
// cannot reach announce, and a session also announced by a reachable node is measured through that
// one. The measuring rule that goes with it (a burst's replies must agree; a sample that moves
// beyond its uncertainty waits for a second burst) is told in the header.
void TSyncMeasurement::MeasureFirstSession() {
  const int64_t now = Now();
  const TNodeId first = mPeers.FirstSession(mSessionId, now);
  if (first == mSessionId)
    return;
  if (const TPeer* peer = mPeers.LatestAnsweringOfSession(first, now))
    StartMeasurement(*peer, false);
}

void TSyncMeasurement::ProbeIfWanted(TPeer& peer, int64_t now) {
  // A member of the node's own session is probed too: the peer table keeps one that answers, and
  // gives up one found silent, so that ids claiming the session keep no other peer out.
  if (peer.sessionId > mSessionId || peer.answered || peer.probing || peer.PassedOverAt(now))
    return;
  // One responder answers for every id that names it: while one of them is passed over, so are
  // the others, and while one is probed, the others wait for its answer.
  if (const TPeer* silent = mPeers.PassedOverAtEndpoint(peer.address, peer.port, now)) {
    peer.silence.silentBursts = silent->silence.silentBursts;
    peer.silence.passedOverUntil = silent->silence.passedOverUntil;
    if (silent->silence.logged)
      LogSilence(peer, false);
    return;
  }
  if (mPeers.ProbingAtEndpoint(peer.address, peer.port))
    return;
  if (!mOwner.SendTimeRequest(peer.interfaceAddress, {{peer.address}, peer.port}, now)) {
    PassOver(peer, 0, false);
    return;
  }
  peer.probing = true;
  peer.probedAt = now;
  if (!mWatchingProbes || now + ReplyWindow() < mProbesDueAt)
    WatchProbes(now);
}

int64_t TSyncMeasurement::ReplyWindow() const {
  return std::clamp(2 * mRecentRoundTrip + KReplyWindowMargin, KMeasureTimeoutMs * 1000,
                    KMaxReplyWindow);
}

void TSyncMeasurement::NoteRoundTrip(int64_t roundTrip) {
  mRecentRoundTrip = std::max(roundTrip, mRecentRoundTrip - mRecentRoundTrip / 8);
}

bool TSyncMeasurement::ProbeExpired(const TPeer& peer, int64_t now) const {
  // A host clock that stepped back since the probe left makes its wait meaningless: it ends.
  const int64_t waited = now - peer.probedAt;
  return waited < 0 || waited >= ReplyWindow();
}

void TSyncMeasurement::WatchProbes(int64_t now) {
  // Each probe gets its whole window: the timer runs to the first probe's end, not a window from
  // whenever it was last set.
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const TPeer& peer : mPeers.Peers()) {
    if (peer.probing)
      due = std::min(due, SaturatedAdd(peer.probedAt, ReplyWindow()));
  }
  mWatchingProbes = due != std::numeric_limits<int64_t>::max();
  if (!mWatchingProbes)
    return;
  mProbesDueAt = due;
  mClock.Arm(ESyncTimer::Probes, due - now, [this] { ExpireProbes(); });
}

void TSyncMeasurement::ExpireProbes() {
  const int64_t now = Now();
  for (TPeer& peer : mPeers.MutablePeers()) {
    if (!peer.probing || !ProbeExpired(peer, now))
      continue;
    peer.probing = false;
    PassOver(peer, 1, false);
  }
  WatchProbes(now);
}

bool TSyncMeasurement::TakeProbeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) {
  TPeer* peer = mPeers.Find(reply.nodeId);
  if (!peer || peer->answered || peer->probedAt == 0 || reply.hostTime != peer->probedAt ||
      reply.sessionId != peer->sessionId)
    return false;
  NoteRoundTrip(receivedAt - reply.hostTime);
  // A reply after the window is slow, not silent: the pass-over its wait began ends, and the
  // windows from now on follow the round trip it showed. Answering one request makes the peer a
  // candidate again, but only a burst whose replies agree ends its silence: a peer that answers
  // probes and fails every burst is tried less and less often, so that a crowd of such peers
  // cannot keep the measurement busy for good.
  if (!peer->probing)
    peer->silence.passedOverUntil = 0;
  peer->silence.unansweredSince = 0;
  peer->silence.unanswered = 0;
  peer->probing = false;
  peer->probedAt = 0; // a copy of this reply counts for nothing
  peer->answered = true;
  peer->answeredAt = receivedAt;
  mOwner.SessionsChanged();
  MeasureFirstSession();
  return true;
}

void TSyncMeasurement::PassOver(TPeer& peer, int32_t sent, bool disagreed) {
  const int64_t period = mPeriod;
  const int64_t hold = std::min(period << std::min(peer.silence.silentBursts, 20), KMaxPassOver);
  const bool failedBefore = peer.silence.silentBursts != 0;
  ++peer.silence.silentBursts;
  mCounters.silentTries.fetch_add(1, std::memory_order_relaxed);
  peer.silence.passedOverUntil = SaturatedAdd(Now(), hold);
  peer.answered = false;
  peer.probing = false;
  // A try's silence may be a round trip longer than its window (a late reply then lengthens the
  // windows after it), and a true member's replies may disagree with each other once when its own
  // time moved within a burst: a peer is logged when no request could be sent to it, when a
  // majority of its session's members disagreed with it, when its replies disagreed again with no
  // burst that agreed since its last failed try (an answered probe ends no such row), or when
  // nothing that agrees came back from it for the longest reply window since the first try that
  // went unanswered.
  const int64_t now = Now();
  if (peer.silence.unansweredSince == 0)
    peer.silence.unansweredSince = SaturatedSubtract(now, ReplyWindow());
  peer.silence.unanswered += sent;
  if (sent == 0 || (disagreed && failedBefore) ||
      now - peer.silence.unansweredSince >= KMaxReplyWindow)
    LogSilence(peer, disagreed);
}

void TSyncMeasurement::LogSilence(TPeer& peer, bool disagreed) {
  if (peer.silence.logged)
    return;
  peer.silence.logged = true;
  const int64_t silent = mCounters.silentPeers.fetch_add(1, std::memory_order_relaxed) + 1;
  if (silent > KSilentPeersLogged && (silent & (silent - 1)) != 0)
    return;
  const std::string what =
      disagreed
          ? "answered time requests with times that disagree by more than their round trips "
            "allow"
          : "answered none of the time requests sent to it for " +
                std::to_string(SaturatedSubtract(Now(), peer.silence.unansweredSince) / 1000) +
                " ms (" + std::to_string(peer.silence.unanswered) + " sent)";
  TLogBase::LogF(ALogBase::SCurrentLog(), KRefusedInputChannel,
                 "Tempo sync: node %s at %s:%u %s; its session %s is passed over while it stays "
                 "silent (%lld silent peers)",
                 HexText(peer.nodeId).c_str(), TIpv4Address{peer.address}.ToString().c_str(),
                 static_cast<unsigned>(peer.port), what.c_str(), HexText(peer.sessionId).c_str(),
                 static_cast<long long>(silent));
}

void TSyncMeasurement::StartMeasurement(const TPeer& peer, bool check) {
  if (mBurst.active)
    return;
  mBurst = {};
  mBurst.active = true;
  mBurst.sessionId = peer.sessionId;
  mBurst.peerNodeId = peer.nodeId;
  mBurst.interfaceAddress = peer.interfaceAddress;
  mBurst.responder = {{peer.address}, peer.port};
  mBurst.check = check;
  mLastMeasurement = Now();
  SendTimeSample();
}

void TSyncMeasurement::SendTimeSample() {
  const int64_t now = Now();
  if (!mOwner.SendTimeRequest(mBurst.interfaceAddress, mBurst.responder, now)) {
    FinishMeasurement();
    return;
  }
  mBurst.sentAt[static_cast<size_t>(mBurst.sent)] = now;
  const bool last = ++mBurst.sent == KTimeSamples;
  mClock.Arm(ESyncTimer::Burst, last ? ReplyWindow() : KSampleSpacingMs * 1000, [this, last] {
    if (last)
      FinishMeasurement();
    else
      SendTimeSample();
  });
}

void TSyncMeasurement::OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) {
  // Compared before subtracting: the echoed time is the peer's to write.
  if (reply.hostTime > receivedAt || reply.hostTime < receivedAt - KMaxReplyWindow)
    return;
  if (TakeBurstReply(reply, receivedAt) || TakeProbeReply(reply, receivedAt))
    return;
  // A reply to a try whose wait had ended, or to a burst since replaced: the peer is slow, not
  // silent, and the windows from now on follow the round trip it showed.
  TPeer* peer = mPeers.Find(reply.nodeId);
  if (!peer || peer->sessionId != reply.sessionId)
    return;
  NoteRoundTrip(receivedAt - reply.hostTime);
  peer->silence.unansweredSince = 0;
  peer->silence.unanswered = 0;
}

bool TSyncMeasurement::TakeBurstReply(const discovery::TTimeMessage& reply, int64_t receivedAt) {
  if (reply.nodeId != mBurst.peerNodeId || reply.sessionId != mBurst.sessionId || mBurst.sent == 0)
    return false;
  // Each request is answered once, with the host time it left at echoed.
  for (int32_t i = 0; i < mBurst.sent; ++i) {
    const auto at = static_cast<size_t>(i);
    if (mBurst.replied[at] || mBurst.sentAt[at] != reply.hostTime)
      continue;
    mBurst.replied[at] = true;
    NoteRoundTrip(receivedAt - reply.hostTime);
    if (!mBurst.active) {
      TakeLateBurstReply();
      return true;
    }
    mBurst.replies.Add(reply.hostTime, reply.networkTime, receivedAt, reply.uncertainty);
    mBurst.source = reply.source;
    if (mBurst.replies.Replies() == KTimeSamples)
      FinishMeasurement();
    return true;
  }
  return mBurst.active;
}

void TSyncMeasurement::TakeLateBurstReply() {
  // A burst none of whose replies came within its window passed its peer over; a reply after it
  // shows the peer slow, not silent, and the next window is long enough for it.
  if (mBurst.replies.Replies() != 0)
    return;
  TPeer* peer = mPeers.Find(mBurst.peerNodeId);
  if (peer && peer->address == mBurst.responder.address.value &&
      peer->port == mBurst.responder.port) {
    peer->silence.passedOverUntil = 0;
    peer->silence.unansweredSince = 0;
    peer->silence.unanswered = 0;
  }
}

void TSyncMeasurement::FinishMeasurement() {
  if (!mBurst.active)
    return;
  mBurst.active = false;
  mClock.Cancel(ESyncTimer::Burst);
  TPeer* peer = mPeers.Find(mBurst.peerNodeId);
  if (peer &&
      (peer->address != mBurst.responder.address.value || peer->port != mBurst.responder.port))
    peer = nullptr;
  const TTimeBurst& burst = mBurst.replies;
  if (burst.Replies() == 0 || !burst.Consistent()) {
    if (burst.Replies() != 0)
      mCounters.refusedBursts.fetch_add(1, std::memory_order_relaxed);
    if (peer)
      PassOver(*peer, mBurst.sent, burst.Replies() != 0);
    MeasureFirstSession();
    return;
  }
  if (peer) {
    peer->answered = true;
    peer->answeredAt = Now();
    peer->silence.silentBursts = 0;
    peer->silence.passedOverUntil = 0;
    peer->silence.unansweredSince = 0;
    peer->silence.unanswered = 0;
    peer->claimed = burst.Claimed();
  }
  const TMemberSample taken{mBurst.peerNodeId, mBurst.responder, burst, burst.Sample(),
                            mBurst.source};
  if (mBurst.sessionId == mSessionId) {
    TakeSample(taken, mBurst.check);
    return;
  }
  CheckJoin(taken);
}

bool TSyncMeasurement::IsMember(const TPeer& peer, const TNodeId& sessionId, int64_t now) {
  return peer.sessionId == sessionId && peer.answered && !peer.PassedOverAt(now);
}

int32_t TSyncMeasurement::MemberCount(const TNodeId& sessionId, int64_t now) const {
  // Every member that answered not long ago counts, also while a lost datagram has it passed over,
  // so that a true member's silence for a while makes no majority of liars; the ids that name one
  // responder are one member.
  const auto counts = [&](const TPeer& peer) {
    const int64_t since = now - peer.answeredAt;
    return peer.sessionId == sessionId && peer.answeredAt != 0 && since >= 0 &&
           since <= KMemberKept;
  };
  return CountResponders(mPeers.Peers(), counts);
}

int32_t TSyncMeasurement::UnknownCount(const TNodeId& sessionId, int64_t now) const {
  // A peer of the session that has not answered, not yet tried twice: a probe under way, or one
  // lost once. The ids that name one responder are one.
  const auto unknown = [&](const TPeer& peer) {
    const int64_t since = now - peer.answeredAt;
    return peer.sessionId == sessionId && peer.silence.silentBursts < 2 &&
           !(peer.answeredAt != 0 && since >= 0 && since <= KMemberKept);
  };
  return CountResponders(mPeers.Peers(), unknown);
}

void TSyncMeasurement::TBallots::Put(const TMemberSample& taken) {
  const auto end = members.begin() + count;
  const auto same = std::find_if(members.begin(), end, [&](const TMemberSample& member) {
    return member.responder == taken.responder;
  });
  if (same != end)
    *same = taken;
  else if (static_cast<size_t>(count) < members.size())
    members[static_cast<size_t>(count++)] = taken;
}

bool TSyncMeasurement::TBallots::Holds(const TIpv4Endpoint& responder) const {
  return std::any_of(members.begin(), members.begin() + count,
                     [&](const TMemberSample& member) { return member.responder == responder; });
}

const TPeer* TSyncMeasurement::UnmeasuredMember(const TBallots& ballots,
                                                const TIpv4Endpoint& besides, int64_t now) const {
  if (static_cast<size_t>(ballots.count) == ballots.members.size())
    return nullptr;
  const TPeer* found = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    // Only a member that answered its probe: a crowd of silent ids claiming the session would
    // otherwise hold the decision up a reply window each.
    const TIpv4Endpoint responder{{peer.address}, peer.port};
    if (!IsMember(peer, ballots.sessionId, now) || responder == besides ||
        ballots.Holds(responder) || (found && found->heardAt >= peer.heardAt))
      continue;
    found = &peer;
  }
  return found;
}

TSyncMeasurement::TGroup TSyncMeasurement::LargestGroup(const TBallots& ballots) {
  // The one member that claims to be the session's founder (its replies claim no uncertainty);
  // none when two do, for then one of them lies.
  int32_t founder = -1;
  for (int32_t i = 0; i < ballots.count; ++i) {
    if (!ballots.members[static_cast<size_t>(i)].ClaimsToFound())
      continue;
    founder = founder == -1 ? i : -2;
  }
  TGroup largest;
  for (int32_t i = 0; i < ballots.count; ++i) {
    TGroup group;
    for (int32_t j = 0; j < ballots.count; ++j) {
      if (!TNetworkTimeEstimator::Agree(ballots.members[static_cast<size_t>(i)].sample,
                                        ballots.members[static_cast<size_t>(j)].sample))
        continue;
      group.members |= uint32_t{1} << j;
      ++group.size;
      group.founders = group.founders || j == founder;
    }
    group.size -= Echoes(ballots, group.members);
    // Among groups of one size, the founder's, else the first member measured's.
    if (group.size > largest.size ||
        (group.size == largest.size && group.founders && !largest.founders))
      largest = group;
  }
  return largest;
}

int32_t TSyncMeasurement::Echoes(const TBallots& ballots, uint32_t group) {
  const auto inGroup = [&](int32_t i) { return (group >> i & 1) != 0; };
  int32_t echoes = 0;
  for (int32_t i = 0; i < ballots.count; ++i) {
    const TMemberSample& member = ballots.members[static_cast<size_t>(i)];
    if (!inGroup(i) || member.source == member.peer)
      continue;
    for (int32_t j = 0; j < ballots.count; ++j) {
      const TMemberSample& source = ballots.members[static_cast<size_t>(j)];
      if (j != i && inGroup(j) && source.peer == member.source && !source.ClaimsToFound()) {
        ++echoes;
        break;
      }
    }
  }
  return echoes;
}

void TSyncMeasurement::CheckJoin(const TMemberSample& taken) {
  if (mJoin.count == 0 || mJoin.sessionId != mBurst.sessionId)
    mJoin = {mBurst.sessionId, {}, 0, mLastMeasurement};
  mJoin.Put(taken);
  const int64_t now = Now();
  const TGroup group = LargestGroup(mJoin);
  // The join waits until the node has measured the session for a period and heard from every
  // peer of it that has not answered, or tried it twice: every member announces once a period and
  // is probed when heard, so that a liar heard first is weighed against the others before the
  // node follows it, and a member whose probe was lost counts against a majority without it.
  const int32_t unknown = UnknownCount(mJoin.sessionId, now);
  const int32_t members = std::max(MemberCount(mJoin.sessionId, now), mJoin.count) + unknown;
  const bool waited = now - mJoin.startedAt >= mPeriod && unknown == 0;
  // A majority of the members makes the join; the members that disagree with it are passed over.
  if (waited && 2 * group.size > members) {
    JoinOn(group, true);
    return;
  }
  if (const TPeer* other = UnmeasuredMember(mJoin, {}, now)) {
    StartMeasurement(*other, false);
    return;
  }
  // Every member measured, and no majority: once every peer of the session answered or was found
  // silent, the founder's group when it is among the largest, else the first member's. The node
  // cannot tell which of two halves tells the session's time, and passes none over. The next
  // burst to the session comes with the next announcement or housekeeping.
  const auto unanswered = [&](const TPeer& peer) {
    return peer.sessionId == mJoin.sessionId && peer.answeredAt == 0 && !peer.silence.logged;
  };
  if (waited && std::none_of(mPeers.Peers().begin(), mPeers.Peers().end(), unanswered))
    JoinOn(group, false);
}

void TSyncMeasurement::JoinOn(const TGroup& group, bool passOverOthers) {
  TNetworkTimeEstimator joining;
  const TMemberSample* basis = nullptr;
  for (int32_t i = 0; i < mJoin.count; ++i) {
    const TMemberSample& member = mJoin.members[static_cast<size_t>(i)];
    if ((group.members >> i & 1) == 0) {
      if (passOverOthers)
        Disagreed(member);
      continue;
    }
    joining.Add(member.burst);
    if (!basis || (member.ClaimsToFound() && !basis->ClaimsToFound()))
      basis = &member;
  }
  const TNodeId sessionId = mJoin.sessionId;
  const TNodeId basisPeer = basis->peer;
  mJoin = {};
  // Stored first: whoever sees the new session sees the round trip it was joined on.
  mMeasuredRoundTrip.store(joining.BestRoundTrip(), std::memory_order_relaxed);
  if (!JoinSession(sessionId, joining.Transform()))
    return;
  mTimePeer = basisPeer;
  mSource = basisPeer;
  mJoinedUnchecked = group.size < 2;
  mEstimator = joining;
  mPoll = {};
  mImpreciseBursts = 0;
  CountImpreciseBursts();
  mClockRate.store(1.0, std::memory_order_relaxed);
}

void TSyncMeasurement::Disagreed(const TMemberSample& member) {
  TPeer* peer = mPeers.Find(member.peer);
  // A founder whose clock stepped disagrees with its members until it follows them (see
  // CheckFoundersTime): a member that claims to found the session is set aside, not passed over.
  if (member.ClaimsToFound()) {
    if (peer)
      peer->split = true;
    return;
  }
  mCounters.disagreeingMembers.fetch_add(1, std::memory_order_relaxed);
  if (peer)
    PassOver(*peer, 0, true);
}

bool TSyncMeasurement::FollowsMembers() const {
  return mSessionId != mFoundedSessionId || mFounderFollows;
}

void TSyncMeasurement::CheckFoundersTime(const TMemberSample& taken) {
  const TTimeSample& sample = taken.sample;
  const int64_t now = Now();
  const int64_t apart =
      SaturatedSubtract(sample.network, mOwner.AppliedTransform().HostToNetwork(sample.host));
  const int64_t allowed = SaturatedAdd(sample.roundTrip / 2, KFounderStepSlack);
  const bool agrees = apart >= -allowed && apart <= allowed;
  RecordVote({taken.peer, now, agrees, taken});
  mDoubted = !agrees;
  if (agrees)
    return;
  mCounters.heldSamples.fetch_add(1, std::memory_order_relaxed);
  // The members whose latest check agreed with this clock, and those whose latest check put it
  // where this one does; the founder's own clock is one more vote for itself.
  int32_t with = 1;
  int32_t voted = 0;
  std::array<const TFounderVote*, KFounderVotes> against{};
  size_t count = 0;
  for (const TFounderVote& vote : mVotes) {
    const TPeer* peer = mPeers.Find(vote.peer);
    if (vote.at == 0 || now - vote.at > KFounderVoteAge || now < vote.at || !peer ||
        peer->sessionId != mSessionId)
      continue;
    ++voted;
    if (vote.agrees)
      ++with;
    else if (TNetworkTimeEstimator::Agree(vote.taken.sample, sample))
      against[count++] = &vote;
  }
  // A member whose time rests on another of those is that one's echo, not a vote of its own: a
  // true member a liar misled counts for nothing.
  std::array<const TMemberSample*, KFounderVotes> independent{};
  int32_t votes = 0;
  for (size_t i = 0; i < count; ++i) {
    const TNodeId& source = against[i]->taken.source;
    const bool echo = std::any_of(
        against.begin(), against.begin() + static_cast<std::ptrdiff_t>(count),
        [&](const TFounderVote* other) { return other != against[i] && other->peer == source; });
    if (!echo)
      independent[static_cast<size_t>(votes++)] = &against[i]->taken;
  }
  // Once every member was checked: two members at least, and more than agree with the clock,
  // say that the clock stepped.
  if (voted >= MemberCount(mSessionId, now) && votes >= 2 && votes > with)
    FollowFrom(*independent[0], *independent[1]);
}

void TSyncMeasurement::RecordVote(const TFounderVote& vote) {
  auto* slot = std::find_if(mVotes.begin(), mVotes.end(),
                            [&](const TFounderVote& each) { return each.peer == vote.peer; });
  if (slot == mVotes.end())
    slot =
        std::min_element(mVotes.begin(), mVotes.end(),
                         [](const TFounderVote& a, const TFounderVote& b) { return a.at < b.at; });
  *slot = vote;
}

void TSyncMeasurement::FollowFrom(const TMemberSample& first, const TMemberSample& second) {
  mFounderFollows = true;
  mFollowing.store(true, std::memory_order_relaxed);
  mEstimator.Clear();
  mEstimator.Add(first.burst);
  mEstimator.Add(second.burst);
  mPoll = {};
  mTimePeer = second.peer;
  mSource = second.peer;
  mMeasuredRoundTrip.store(second.burst.BestRoundTrip(), std::memory_order_relaxed);
  mImpreciseBursts = 0;
  CountImpreciseBursts();
  FollowDrift(true);
}

void TSyncMeasurement::TakeSample(const TMemberSample& taken, bool check) {
  if (!FollowsMembers()) {
    CheckFoundersTime(taken);
    return;
  }
  if (mPoll.active) {
    Vote(taken);
    return;
  }
  if (!mEstimator.Explains(taken.sample)) {
    StartPoll(taken);
    return;
  }
  if (TPeer* peer = mPeers.Find(taken.peer))
    peer->split = false;
  // A check of another member only checks.
  if (check)
    return;
  mEstimator.Add(taken.burst);
  mTimePeer = taken.peer;
  // An estimate fed by the founder's replies rests on the founder.
  if (taken.ClaimsToFound())
    mSource = taken.peer;
  mMeasuredRoundTrip.store(taken.burst.BestRoundTrip(), std::memory_order_relaxed);
  CountImpreciseBursts();
  FollowDrift(true);
}

void TSyncMeasurement::StartPoll(const TMemberSample& taken) {
  mPoll = {};
  mPoll.active = true;
  mPoll.held = taken;
  mPoll.ballots.sessionId = mSessionId;
  mPoll.ballots.startedAt = Now();
  mCounters.heldSamples.fetch_add(1, std::memory_order_relaxed);
}

TSyncMeasurement::ESide TSyncMeasurement::SideOf(const TTimeSample& sample) const {
  const bool withHeld = TNetworkTimeEstimator::Agree(mPoll.held.sample, sample);
  const bool withEstimate = mEstimator.Explains(sample);
  if (withHeld == withEstimate)
    return ESide::None;
  return withHeld ? ESide::Held : ESide::Kept;
}

void TSyncMeasurement::Vote(const TMemberSample& taken) {
  const ESide side = SideOf(taken.sample);
  if (taken.responder != mPoll.held.responder) {
    mPoll.ballots.Put(taken);
    Decide(false);
    return;
  }
  // The held member again: its first burst was a fluke when this one holds to the estimate, and
  // is remembered for a while.
  if (side == ESide::Kept) {
    if (TPeer* peer = mPeers.Find(taken.peer))
      peer->disagreedAt = Now();
    mPoll = {};
    return;
  }
  mPoll.heldAgain = mPoll.heldAgain || side == ESide::Held;
  Decide(false);
}

void TSyncMeasurement::Decide(bool everyoneAsked) {
  TSides sides{};
  int32_t kept = 0;
  for (int32_t i = 0; i < mPoll.ballots.count; ++i) {
    const ESide side = SideOf(mPoll.ballots.members[static_cast<size_t>(i)].sample);
    sides[static_cast<size_t>(i)] = side;
    kept += side == ESide::Kept ? 1 : 0;
  }
  const int32_t members = std::max(MemberCount(mSessionId, Now()), 1 + mPoll.ballots.count);
  const int32_t held = HeldVotes(sides, kept == 0 && 1 + mPoll.ballots.count >= members);
  const TPoll poll = mPoll;
  const bool twice = DisagreedTwice();
  // A majority of the session's members says the session's time moved (or this node's clock
  // stepped); a single member says so only when it is the only one, and said so twice. The
  // members that held to the estimate disagree with that majority.
  if (2 * held > members && (held >= 2 || poll.heldAgain)) {
    mPoll = {};
    PassOverSide(poll, sides, ESide::Kept);
    FollowPoll(poll, sides);
    return;
  }
  // A majority holds to the estimate, and the held member disagreed twice: it is passed over, and
  // so is every member that agreed with it.
  if (2 * kept > members && twice) {
    mPoll = {};
    PassOverSide(poll, sides, ESide::Held);
    Disagreed(poll.held);
    return;
  }
  if (!everyoneAsked)
    return;
  // No majority either way: the node keeps its estimate and takes none of those that disagree
  // with it as its time peer, but passes none over.
  mPoll = {};
  for (int32_t i = 0; i < poll.ballots.count; ++i) {
    if (sides[static_cast<size_t>(i)] != ESide::Held)
      continue;
    if (TPeer* peer = mPeers.Find(poll.ballots.members[static_cast<size_t>(i)].peer))
      peer->split = true;
  }
  if (TPeer* peer = mPeers.Find(poll.held.peer))
    peer->split = true;
}

int32_t TSyncMeasurement::HeldVotes(const TSides& sides, bool everyMember) const {
  // A member whose time rests on another member that agrees with the held sample is that one's
  // echo, not a vote of its own: a true member a liar misled counts for nothing. Where every
  // member was asked and none holds to the estimate, this node's own clock moved, and each counts.
  const auto onHeldSide = [&](const TNodeId& node) {
    if (node == mPoll.held.peer)
      return true;
    for (int32_t i = 0; i < mPoll.ballots.count; ++i) {
      if (sides[static_cast<size_t>(i)] == ESide::Held &&
          mPoll.ballots.members[static_cast<size_t>(i)].peer == node)
        return true;
    }
    return false;
  };
  const auto votes = [&](const TMemberSample& member) {
    return everyMember || member.source == member.peer || !onHeldSide(member.source);
  };
  int32_t held = votes(mPoll.held) ? 1 : 0;
  for (int32_t i = 0; i < mPoll.ballots.count; ++i) {
    if (sides[static_cast<size_t>(i)] == ESide::Held &&
        votes(mPoll.ballots.members[static_cast<size_t>(i)]))
      ++held;
  }
  return held;
}

bool TSyncMeasurement::DisagreedTwice() const {
  const TPeer* peer = mPeers.Find(mPoll.held.peer);
  const int64_t since = peer && peer->disagreedAt != 0 ? Now() - peer->disagreedAt : -1;
  return mPoll.heldAgain || (since >= 0 && since <= KDisagreementKept);
}

void TSyncMeasurement::PassOverSide(const TPoll& poll, const TSides& sides, ESide side) {
  for (int32_t i = 0; i < poll.ballots.count; ++i) {
    if (sides[static_cast<size_t>(i)] == side)
      Disagreed(poll.ballots.members[static_cast<size_t>(i)]);
  }
}

void TSyncMeasurement::FollowPoll(const TPoll& poll, const TSides& sides) {
  // The session's time moved, and the bursts before say nothing of it now.
  mEstimator.Clear();
  mEstimator.Add(poll.held.burst);
  const TMemberSample* basis = &poll.held;
  for (int32_t i = 0; i < poll.ballots.count; ++i) {
    const TMemberSample& member = poll.ballots.members[static_cast<size_t>(i)];
    if (sides[static_cast<size_t>(i)] != ESide::Held)
      continue;
    mEstimator.Add(member.burst);
    if (member.ClaimsToFound() && !basis->ClaimsToFound())
      basis = &member;
  }
  mTimePeer = basis->peer;
  mSource = basis->peer;
  mMeasuredRoundTrip.store(basis->burst.BestRoundTrip(), std::memory_order_relaxed);
  CountImpreciseBursts();
  FollowDrift(true);
}

void TSyncMeasurement::CountImpreciseBursts() {
  const bool precise = mEstimator.Uncertainty(Now()) <= KPreciseUncertainty &&
                       mEstimator.BestRoundTrip() / 2 <= KPreciseUncertainty;
  mImpreciseBursts = precise ? 0 : mImpreciseBursts + 1;
}

int64_t TSyncMeasurement::RemeasureSpacing() const {
  if (mDoubted)
    return mPeriod;
  if (mImpreciseBursts == 0)
    return mRemeasure;
  const int64_t spacing =
      std::min(mPeriod << std::min(mImpreciseBursts - 1, 20), std::max(KImpreciseSpacing, mPeriod));
  return std::min(spacing, mRemeasure);
}

void TSyncMeasurement::FollowDrift(bool renew) {
  if (mEstimator.Size() == 0 || !FollowsMembers())
    return;
  const TNetworkTimeTransform line = mEstimator.Transform();
  const int64_t now = Now();
  const TNetworkTimeTransform tangent{1.0, line.HostToNetwork(now) - now};
  mClockRate.store(line.slope, std::memory_order_relaxed);
  if (renew || std::abs(tangent.intercept - mOwner.AppliedTransform().intercept) >= KDriftStep)
    mOwner.FollowTransform(tangent);
}

discovery::TTimeClaim TSyncMeasurement::Claim() const {
  if (!FollowsMembers())
    return {};
  // What the estimate may be off, and what the member it rests on claimed of its own time.
  const TPeer* timePeer = mPeers.Find(mTimePeer);
  return {std::min(SaturatedAdd(mEstimator.Uncertainty(Now()), timePeer ? timePeer->claimed : 0),
                   discovery::KMaxClaimedUncertainty),
          mSource};
}

const TPeer* TSyncMeasurement::PreferredTimePeer(int64_t now) const {
  const TPeer* chosen = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    if (!IsMember(peer, mSessionId, now) || peer.split)
      continue;
    const auto rank = [this](const TPeer& p) {
      return std::pair(p.claimed, p.nodeId != mTimePeer);
    };
    if (!chosen || rank(peer) < rank(*chosen))
      chosen = &peer;
  }
  return chosen;
}

const TPeer* TSyncMeasurement::NextMemberToCheck(int64_t now) const {
  // In node-id order after the one checked last, so that every member is checked in turn.
  const TPeer* next = nullptr;
  const TPeer* first = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    if (!IsMember(peer, mSessionId, now) || peer.nodeId == mTimePeer)
      continue;
    if (!first || peer.nodeId < first->nodeId)
      first = &peer;
    if (peer.nodeId > mCheckedPeer && (!next || peer.nodeId < next->nodeId))
      next = &peer;
  }
  return next ? next : first;
}

const TPeer* TSyncMeasurement::NextToPoll(int64_t now) const {
  // Every other member once, but the held member again first when a majority holds to the
  // estimate, so that a member is passed over only when it disagreed twice; then the held one.
  const TPeer* held = mPeers.Find(mPoll.held.peer);
  if (held &&
      (!IsMember(*held, mSessionId, now) || held->address != mPoll.held.responder.address.value ||
       held->port != mPoll.held.responder.port))
    held = nullptr;
  const TPeer* other = UnmeasuredMember(mPoll.ballots, mPoll.held.responder, now);
  if (DisagreedTwice() || !held)
    return other;
  int32_t kept = 0;
  for (int32_t i = 0; i < mPoll.ballots.count; ++i)
    kept += SideOf(mPoll.ballots.members[static_cast<size_t>(i)].sample) == ESide::Kept ? 1 : 0;
  const int32_t members = std::max(MemberCount(mSessionId, now), 1 + mPoll.ballots.count);
  return other && 2 * kept <= members ? other : held;
}

void TSyncMeasurement::Remeasure() {
  const int64_t now = Now();
  // A host clock that stepped back since the last burst makes it due at once.
  const int64_t since = now - mLastMeasurement;
  if (mBurst.active || (!FollowsMembers() && mPeers.CountInSession(mSessionId) == 0))
    return;
  if (mPoll.active) {
    // A poll measures one member a period.
    if (since >= 0 && since < mPeriod)
      return;
    if (const TPeer* next = NextToPoll(now))
      StartMeasurement(*next, false);
    else
      Decide(true);
    return;
  }
  // An estimate that rests on one member no other has checked is checked as soon as another is
  // known.
  const bool uncheckedJoin = mJoinedUnchecked && NextMemberToCheck(now);
  if (!uncheckedJoin && since >= 0 && since < RemeasureSpacing())
    return;
  // Every KCheckEvery-th burst checks another member against the estimate, and every burst of a
  // founder checks its members against its clock, each member in turn.
  const bool check = uncheckedJoin || !FollowsMembers() || ++mBurstsSinceCheck >= KCheckEvery;
  const TPeer* peer = check ? NextMemberToCheck(now) : nullptr;
  if (check) {
    mJoinedUnchecked = false;
    mBurstsSinceCheck = 0;
    if (peer)
      mCheckedPeer = peer->nodeId;
  }
  if (peer) {
    StartMeasurement(*peer, check);
    return;
  }
  peer = PreferredTimePeer(now);
  if (!peer)
    peer = mPeers.LatestTriedOfSession(mSessionId, now, {});
  if (peer)
    StartMeasurement(*peer, false);
}

} // namespace kestrix
