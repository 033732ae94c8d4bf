// The tempo-sync controller's measurement of the network time and its join rule: probes of the
// peers of smaller sessions, bursts of time requests to a session's member and their replies, the
// pass-over of silent or disagreeing peers, the checks of a session's members and of its founder's
// time, the following of the drift between clocks, and the re-measurement.
#include "engine/sync/syncmeasurement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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

} // namespace

TSyncMeasurement::TSyncMeasurement(ISyncMeasurementOwner& owner, ISyncClock& clock,
                                   TSyncCounters& counters, const TSettings& settings)
    : mOwner(owner), mClock(clock), mCounters(counters), mNodeId(settings.nodeId),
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
      LogSilence(peer, 0, false);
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
  peer->probing = false;
  peer->probedAt = 0; // a copy of this reply counts for nothing
  peer->answered = true;
  mOwner.SessionsChanged();
  MeasureFirstSession();
  return true;
}

void TSyncMeasurement::PassOver(TPeer& peer, int32_t sent, bool disagreed) {
  const int64_t period = mPeriod;
  const int64_t hold = std::min(period << std::min(peer.silence.silentBursts, 20), KMaxPassOver);
  ++peer.silence.silentBursts;
  mCounters.silentTries.fetch_add(1, std::memory_order_relaxed);
  peer.silence.passedOverUntil = SaturatedAdd(Now(), hold);
  peer.answered = false;
  peer.probing = false;
  // A try's silence may be a round trip longer than its window (a late reply then lengthens the
  // windows after it): a peer is logged as silent when it answered with times that disagree, when
  // no request could be sent to it, or when nothing came back for the longest reply window since
  // the first try that went unanswered.
  const int64_t now = Now();
  if (peer.silence.unansweredSince == 0)
    peer.silence.unansweredSince = SaturatedSubtract(now, ReplyWindow());
  if (disagreed || sent == 0 || now - peer.silence.unansweredSince >= KMaxReplyWindow)
    LogSilence(peer, sent, disagreed);
}

void TSyncMeasurement::LogSilence(TPeer& peer, int32_t sent, bool disagreed) {
  if (peer.silence.logged)
    return;
  peer.silence.logged = true;
  const int64_t silent = mCounters.silentPeers.fetch_add(1, std::memory_order_relaxed) + 1;
  if (silent > KSilentPeersLogged && (silent & (silent - 1)) != 0)
    return;
  const std::string what =
      disagreed ? "answered time requests with times that disagree by more than their round trips "
                  "allow"
                : "answered none of the time requests for it (" + std::to_string(sent) + " sent)";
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
  if (!TakeBurstReply(reply, receivedAt))
    TakeProbeReply(reply, receivedAt);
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
    peer->silence.silentBursts = 0;
    peer->silence.passedOverUntil = 0;
    peer->silence.unansweredSince = 0;
    peer->claimed = burst.Claimed();
  }
  const TMemberSample taken{mBurst.peerNodeId, mBurst.responder, burst, burst.Sample()};
  if (mBurst.sessionId == mSessionId) {
    TakeSample(taken, mBurst.check);
    return;
  }
  CheckJoin(taken);
}

const TPeer* TSyncMeasurement::UncheckedMember(const TNodeId& sessionId, int64_t now) const {
  const TPeer* found = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    // Only a member that answered its probe: a crowd of silent ids claiming the session would
    // otherwise hold the join up a reply window each.
    if (peer.sessionId != sessionId || !peer.answered || peer.PassedOverAt(now) ||
        (found && found->heardAt >= peer.heardAt))
      continue;
    // The ids that name one responder are one member.
    const auto checked = mJoinCheck.members.begin() + mJoinCheck.count;
    if (std::none_of(mJoinCheck.members.begin(), checked, [&](const TMemberSample& member) {
          return member.responder.address.value == peer.address &&
                 member.responder.port == peer.port;
        }))
      found = &peer;
  }
  return found;
}

void TSyncMeasurement::CheckJoin(const TMemberSample& taken) {
  if (mJoinCheck.count == 0 || mJoinCheck.sessionId != mBurst.sessionId)
    mJoinCheck = {mBurst.sessionId, {}, 0, mLastMeasurement};
  auto* const end = mJoinCheck.members.begin() + mJoinCheck.count;
  auto* const same = std::find_if(mJoinCheck.members.begin(), end,
                                  [&](const TMemberSample& m) { return m.peer == taken.peer; });
  if (same != end)
    *same = taken;
  else
    mJoinCheck.members[static_cast<size_t>(mJoinCheck.count++)] = taken;

  const std::optional<std::pair<int32_t, int32_t>> agreeing = AgreeingMembers();
  if (!agreeing && mJoinCheck.count < KJoinChecks) {
    if (const TPeer* other = UncheckedMember(mJoinCheck.sessionId, Now())) {
      StartMeasurement(*other, false);
      return;
    }
  }
  // Without two members that agree, the join waits until the node has measured the session for a
  // period: every member announces once a period and is probed when heard, so that a liar heard
  // first is checked against the others before the node follows it. The next burst to the
  // session comes with the next announcement or housekeeping.
  const int64_t period = mPeriod;
  if (!agreeing && Now() - mJoinCheck.startedAt < period)
    return;
  // Two members that agree make the join; a member that disagrees with both is passed over.
  // Without two that agree the first member measured makes it: a node cannot tell which of two
  // members that disagree tells the session's time.
  TNetworkTimeEstimator joining;
  const int32_t first = agreeing ? agreeing->first : 0;
  for (int32_t i = 0; i < mJoinCheck.count; ++i) {
    const TMemberSample& member = mJoinCheck.members[static_cast<size_t>(i)];
    if (i == first || (agreeing && i == agreeing->second)) {
      joining.Add(member.burst);
      continue;
    }
    if (agreeing)
      PassOverDisagreeing(member.peer);
  }
  const TJoinCheck check = mJoinCheck;
  mJoinCheck = {};
  // Stored first: whoever sees the new session sees the round trip it was joined on.
  mMeasuredRoundTrip.store(joining.BestRoundTrip(), std::memory_order_relaxed);
  if (!JoinSession(check.sessionId, joining.Transform()))
    return;
  mTimePeer = check.members[static_cast<size_t>(first)].peer;
  mJoinedUnchecked = !agreeing;
  mEstimator = joining;
  mHeld.reset();
  mImpreciseBursts = 0;
  CountImpreciseBursts();
  mClockRate.store(1.0, std::memory_order_relaxed);
}

std::optional<std::pair<int32_t, int32_t>> TSyncMeasurement::AgreeingMembers() const {
  for (int32_t i = 0; i < mJoinCheck.count; ++i) {
    for (int32_t j = i + 1; j < mJoinCheck.count; ++j) {
      if (TNetworkTimeEstimator::Agree(mJoinCheck.members[static_cast<size_t>(i)].sample,
                                       mJoinCheck.members[static_cast<size_t>(j)].sample))
        return std::pair{i, j};
    }
  }
  return std::nullopt;
}

void TSyncMeasurement::PassOverDisagreeing(const TNodeId& nodeId) {
  mCounters.disagreeingMembers.fetch_add(1, std::memory_order_relaxed);
  if (TPeer* peer = mPeers.Find(nodeId))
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
  if (agrees) {
    mHeld.reset();
    return;
  }
  mHeld = taken;
  mCounters.heldSamples.fetch_add(1, std::memory_order_relaxed);
  // The members whose latest check agreed with this clock, and those whose latest check put it
  // where this one does; the founder's own clock is one more vote for itself.
  int32_t with = 1;
  int32_t against = 0;
  const TMemberSample* other = nullptr;
  for (const TFounderVote& vote : mVotes) {
    const TPeer* peer = mPeers.Find(vote.peer);
    if (vote.at == 0 || now - vote.at > KFounderVoteAge || now < vote.at || !peer ||
        peer->sessionId != mSessionId)
      continue;
    if (vote.agrees) {
      ++with;
      continue;
    }
    if (!TNetworkTimeEstimator::Agree(vote.taken.sample, sample))
      continue;
    ++against;
    if (vote.peer != taken.peer)
      other = &vote.taken;
  }
  // Two members at least, and more than agree with the clock: the clock stepped.
  if (other && against > with)
    FollowFrom(*other, taken);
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
  mHeld.reset();
  mTimePeer = second.peer;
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
  if (mEstimator.Explains(taken.sample)) {
    // The held burst's member disagrees with another that holds to the estimate.
    if (mHeld && mHeld->peer != taken.peer)
      PassOverDisagreeing(mHeld->peer);
    mHeld.reset();
    // A check of another member only checks.
    if (check)
      return;
    mEstimator.Add(taken.burst);
  } else if (!mHeld || !TNetworkTimeEstimator::Agree(mHeld->sample, taken.sample)) {
    mHeld = taken;
    mCounters.heldSamples.fetch_add(1, std::memory_order_relaxed);
    return;
  } else {
    // Confirmed: the session's time moved (or this node's clock stepped), and the bursts before
    // say nothing of it now.
    mEstimator.Clear();
    mEstimator.Add(mHeld->burst);
    mEstimator.Add(taken.burst);
    mHeld.reset();
  }
  mTimePeer = taken.peer;
  mMeasuredRoundTrip.store(taken.burst.BestRoundTrip(), std::memory_order_relaxed);
  CountImpreciseBursts();
  FollowDrift(true);
}

void TSyncMeasurement::CountImpreciseBursts() {
  const bool precise = mEstimator.Uncertainty(Now()) <= KPreciseUncertainty &&
                       mEstimator.BestRoundTrip() / 2 <= KPreciseUncertainty;
  mImpreciseBursts = precise ? 0 : mImpreciseBursts + 1;
}

int64_t TSyncMeasurement::RemeasureSpacing() const {
  const int64_t period = mPeriod;
  if (mHeld)
    return period;
  if (mImpreciseBursts == 0)
    return mRemeasure;
  const int64_t spacing =
      std::min(period << std::min(mImpreciseBursts - 1, 20), std::max(KImpreciseSpacing, period));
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

int64_t TSyncMeasurement::TimeUncertainty() const {
  if (!FollowsMembers())
    return 0;
  // What the estimate may be off, and what the member it rests on claimed of its own time.
  const TPeer* source = mPeers.Find(mTimePeer);
  return std::min(SaturatedAdd(mEstimator.Uncertainty(Now()), source ? source->claimed : 0),
                  discovery::KMaxClaimedUncertainty);
}

const TPeer* TSyncMeasurement::PreferredTimePeer(int64_t now) const {
  const TPeer* chosen = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    if (peer.sessionId != mSessionId || !peer.answered || peer.PassedOverAt(now))
      continue;
    const auto rank = [this](const TPeer& p) {
      return std::pair(p.claimed, p.nodeId != mTimePeer);
    };
    if (!chosen || rank(peer) < rank(*chosen))
      chosen = &peer;
  }
  return chosen;
}

const TPeer* TSyncMeasurement::ConfirmingMember(int64_t now) const {
  // A third opinion first: neither the held sample's member nor the one the estimate rests on.
  const TPeer* other = nullptr;
  const TPeer* third = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    if (peer.sessionId != mSessionId || !peer.answered || (mHeld && peer.nodeId == mHeld->peer) ||
        peer.PassedOverAt(now))
      continue;
    if (!other || peer.heardAt > other->heardAt)
      other = &peer;
    if (peer.nodeId != mTimePeer && (!third || peer.heardAt > third->heardAt))
      third = &peer;
  }
  return third ? third : other;
}

const TPeer* TSyncMeasurement::NextMemberToCheck(int64_t now) const {
  // In node-id order after the one checked last, so that every member is checked in turn.
  const TPeer* next = nullptr;
  const TPeer* first = nullptr;
  for (const TPeer& peer : mPeers.Peers()) {
    if (peer.sessionId != mSessionId || !peer.answered || peer.nodeId == mTimePeer ||
        peer.PassedOverAt(now))
      continue;
    if (!first || peer.nodeId < first->nodeId)
      first = &peer;
    if (peer.nodeId > mCheckedPeer && (!next || peer.nodeId < next->nodeId))
      next = &peer;
  }
  return next ? next : first;
}

void TSyncMeasurement::Remeasure() {
  const int64_t now = Now();
  // A host clock that stepped back since the last burst makes it due at once.
  const int64_t since = now - mLastMeasurement;
  if (mBurst.active || (!FollowsMembers() && mPeers.CountInSession(mSessionId) == 0))
    return;
  // An estimate that rests on one member no other has checked is checked as soon as another is
  // known.
  const bool uncheckedJoin = mJoinedUnchecked && !mHeld && NextMemberToCheck(now);
  if (!uncheckedJoin && since >= 0 && since < RemeasureSpacing())
    return;
  // A held sample is confirmed through another member of the session when there is one, and
  // every KCheckEvery-th burst checks another member against the estimate (every burst of a
  // founder checks its members against its clock).
  const bool check =
      uncheckedJoin || !FollowsMembers() || (!mHeld && ++mBurstsSinceCheck >= KCheckEvery);
  const TPeer* peer = mHeld ? ConfirmingMember(now) : check ? NextMemberToCheck(now) : nullptr;
  if (check) {
    mJoinedUnchecked = false;
    mBurstsSinceCheck = 0;
    // A burst that confirms a held one leaves the turn of the checks where it was, so that every
    // member is checked in turn.
    if (peer && !mHeld)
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
