// The controller's time measurement and join rules on simulated links, without the wall clock: one
// controller whose host clock is a fake one runs on its network thread, driven by a simulated
// network that delays, jitters, drops and answers its time requests as a table of peers would
// (a founder, true members, liars, half-liars, slow and silent peers), and plays the part of its
// timers (the burst's spacing and reply window, the probes' windows, housekeeping) in simulated
// time. Each case says how soon the node must join and how close to the founder's network time it
// must stay; a failure prints what was measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sync/syncnetworkcontroller.h"

namespace kestrix {

namespace {

// The node's host clock in microseconds: the simulation's time plus the node's clock shift.
std::atomic<int64_t> gNodeClock{0};

int64_t NodeCounter() {
  return gNodeClock.load(std::memory_order_relaxed);
}

constexpr uint32_t KInterface = 0x0a000001;
constexpr int64_t KSecond = 1000000;
const TNodeId KFoundersSession = {0, 0, 1, 0, 0, 0, 0, 1};
// The node's clock when the simulation starts: it started an hour before.
constexpr int64_t KNodeClockStart = 3600 * KSecond;

// One way of a link: a fixed delay, up to +-jitter of uniform noise, a share of datagrams lost.
struct TWay {
  int64_t delay = 100;
  int64_t jitter = 0;
  double loss = 0;
};

// A simulated peer, of the founder's session unless it says otherwise.
struct TFakePeer {
  uint8_t id = 0;     // its node id's last byte, and its address's
  int64_t offset = 0; // its network time minus the simulation's time
  int64_t lie = 0;    // added to the network time of its replies
  bool liesEveryOtherBurst = false;
  bool silent = false;             // answers nothing
  std::optional<TNodeId> session;  // none: the founder's
  int32_t sharesEndpointWith = -1; // the peer at whose endpoint it answers, or -1
  TWay way;                        // both ways, unless the case's link says otherwise
};

// A step of the node's clock, or (`stopped`) a stop of its process: for `by` microseconds nothing
// of it runs while its clock goes on, as under SIGSTOP or a debugger.
struct TClockStep {
  int64_t at = 0; // simulation time
  int64_t by = 0; // added to the node's clock
  bool stopped = false;
};

struct TCase {
  const char* name;
  TWay link;                      // every peer's, both ways
  std::vector<TFakePeer> peers;   // heard in this order
  std::optional<TClockStep> step; // of the node's own clock
  int64_t joinWithin;             // simulation time
  int64_t settledAfter;           // errors counted from here (and from 10 s after the step)
  int64_t medianError;
  int64_t maxError;
  int64_t runFor = 90 * KSecond;
  // The node founded the session the peers are members of (their time is its clock's at the
  // start); "joined" then means that it knows them.
  bool nodeFounds = false;
};

// What the run measured.
struct TOutcome {
  std::optional<int64_t> joinedAt;
  int64_t medianError = 0;
  int64_t maxError = 0;
  int64_t disagreeing = 0;
  int64_t held = 0;
  int32_t fewestPeers = INT32_MAX; // after the join
  std::string bursts;              // to each peer
  std::string Describe() const {
    return "joined at " + (joinedAt ? std::to_string(*joinedAt) + " us" : std::string("never")) +
           ", median error " + std::to_string(medianError) + " us, largest " +
           std::to_string(maxError) + " us, " + std::to_string(disagreeing) +
           " disagreeing members, at least " + std::to_string(fewestPeers) + " peers, " +
           std::to_string(held) + " held samples, bursts to peers" + bursts;
  }
};

} // namespace

// The simulated network and the timers of one controller, on its network thread.
struct TSyncNetworkControllerProbe {
  struct TReply {
    int64_t at; // simulation time of arrival
    discovery::TTimeMessage message;
  };

  TSyncNetworkControllerProbe(TSyncNetworkController& sync, const TCase& c)
      : mSync(sync), mCase(c), mRandom(7) {}

  static TSyncNetworkController::TOptions
  Options(std::function<TSyncNetworkControllerProbe*()> at) {
    TSyncNetworkController::TOptions options;
    options.interfaces = std::vector<TIpv4Address>{};
    options.counter = &NodeCounter;
    options.microsecondsPerTick = 1.0;
    options.sendTimeRequest = [at](uint32_t, const TIpv4Endpoint& target, int64_t hostTime) {
      TSyncNetworkControllerProbe* network = at();
      return network && network->Request(target, hostTime);
    };
    return options;
  }

  // True members share the founder's network time; the first peer that tells no lie is one.
  int64_t NetworkTimeOfFounder(int64_t now) const {
    for (const TFakePeer& peer : mCase.peers) {
      if (peer.lie == 0)
        return now + peer.offset;
    }
    return now;
  }
  int64_t NodeHost() const { return mNow + mShift; }
  TNodeId Session() const { return mCase.nodeFounds ? mSync.mFoundedSessionId : KFoundersSession; }

  const TFakePeer* PeerAt(const TIpv4Endpoint& target) const {
    for (const TFakePeer& peer : mCase.peers) {
      if (Endpoint(peer) == target)
        return peer.sharesEndpointWith < 0 ? &peer : &mCase.peers[peer.sharesEndpointWith];
    }
    return nullptr;
  }

  TIpv4Endpoint Endpoint(const TFakePeer& peer) const {
    const TFakePeer& at = peer.sharesEndpointWith < 0 ? peer : mCase.peers[peer.sharesEndpointWith];
    return {{0x0a000100u + at.id}, static_cast<uint16_t>(20000 + at.id)};
  }

  static TNodeId NodeIdOf(const TFakePeer& peer) { return {0xaa, 0, 0, 0, 0, 0, 0, peer.id}; }

  int64_t Delay(const TWay& way) {
    std::uniform_int_distribution<int64_t> noise(-way.jitter, way.jitter);
    return way.delay + noise(mRandom);
  }

  bool Lost(const TWay& way) {
    return std::uniform_real_distribution<double>(0, 1)(mRandom) < way.loss;
  }

  bool Request(const TIpv4Endpoint& target, int64_t hostTime) {
    const TFakePeer* peer = PeerAt(target);
    if (!peer || peer->silent)
      return true;
    const TWay& way = mCase.link.delay != 0 ? mCase.link : peer->way;
    if (Lost(way) || Lost(way))
      return true;
    const int64_t there = mNow + Delay(way);
    // A request more than a second after the one before starts a burst.
    TBursts& bursts = mBursts[peer->id];
    if (mNow - bursts.lastRequestAt > KSecond)
      ++bursts.count;
    bursts.lastRequestAt = mNow;
    const bool lying = !peer->liesEveryOtherBurst || bursts.count % 2 == 0;
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.nodeId = NodeIdOf(*peer);
    reply.sessionId = peer->session.value_or(Session());
    reply.hostTime = hostTime;
    reply.networkTime = there + peer->offset + (lying ? peer->lie : 0);
    mReplies.push_back({there + Delay(way), reply});
    return true;
  }

  // Announces the next peer: each announces once a period, at a phase of its own.
  void AnnounceNext() {
    const TFakePeer& peer = mCase.peers[mAnnounced++ % mCase.peers.size()];
    {
      discovery::TReceivedState state;
      state.nodeId = NodeIdOf(peer);
      state.ttl = KDefaultTtl;
      state.payload.microsPerBeat = 500000;
      state.payload.timeOrigin = 1000 * KSecond;
      state.payload.sessionId = peer.session.value_or(Session());
      const TIpv4Endpoint endpoint = Endpoint(peer);
      state.payload.address = endpoint.address.value;
      state.payload.port = endpoint.port;
      mSync.OnAnnouncement(state, KInterface);
    }
  }

  // The node's process runs again at `at`: its timers that came due meanwhile run now, the peers'
  // announcements of the meantime are lost (the next comes a millisecond later), and the replies
  // in flight are read now.
  void Resume(int64_t at, int64_t& announcement, int64_t& housekeeping, int64_t& look) {
    SetNow(at);
    announcement = std::max(announcement, at + 1000);
    for (int64_t* due : {&housekeeping, &look, &mBurstDue, &mProbesDue})
      *due = std::max(*due, at);
    for (TReply& reply : mReplies)
      reply.at = std::max(reply.at, at);
  }

  // The controller's timers, as asio runs them: each set relative to when it was set.
  void NoteTimers() {
    const auto& m = mSync.mMeasurement;
    const std::pair<int64_t, int32_t> burst{m.active ? m.sentAt[0] : -1, m.sent};
    if (burst != mBurstKey) {
      mBurstKey = burst;
      mBurstDue = m.active ? mNow + (m.sent < TSyncNetworkController::KTimeSamples
                                         ? TSyncNetworkController::KSampleSpacingMs * 1000
                                         : mSync.ReplyWindow())
                           : INT64_MAX;
    }
    const std::pair<bool, int64_t> probes{mSync.mWatchingProbes, mSync.mProbesDueAt};
    if (probes != mProbesKey) {
      mProbesKey = probes;
      mProbesDue =
          probes.first ? mNow + std::max<int64_t>(mSync.mProbesDueAt - NodeHost(), 0) : INT64_MAX;
    }
  }

  void SetNow(int64_t now) {
    mNow = now;
    gNodeClock = NodeHost();
  }

  TOutcome Run() {
    constexpr int64_t kPeriod = int64_t{KDefaultTtl} * KSecond / KDefaultTtlRatio;
    int64_t nextAnnouncement = 0, nextHousekeeping = kPeriod / 2, nextLook = 0;
    std::vector<int64_t> errors;
    TOutcome outcome;
    while (mNow < mCase.runFor) {
      const auto reply =
          std::min_element(mReplies.begin(), mReplies.end(),
                           [](const TReply& a, const TReply& b) { return a.at < b.at; });
      const int64_t replyAt = reply == mReplies.end() ? INT64_MAX : reply->at;
      const int64_t stepAt = mCase.step && !mStepped ? mCase.step->at : INT64_MAX;
      const int64_t next = std::min(
          {nextAnnouncement, nextHousekeeping, nextLook, replyAt, stepAt, mBurstDue, mProbesDue});
      SetNow(next);
      if (next == stepAt) {
        mStepped = true;
        if (mCase.step->stopped)
          Resume(next + mCase.step->by, nextAnnouncement, nextHousekeeping, nextLook);
        else
          mShift += mCase.step->by;
        SetNow(mNow);
      } else if (next == replyAt) {
        const discovery::TTimeMessage message = reply->message;
        mReplies.erase(reply);
        mSync.OnTimeReply(message, NodeHost());
      } else if (next == mBurstDue) {
        mBurstKey = {};
        if (mSync.mMeasurement.sent < TSyncNetworkController::KTimeSamples)
          mSync.SendTimeSample();
        else
          mSync.FinishMeasurement();
      } else if (next == mProbesDue) {
        mProbesKey = {};
        mSync.ExpireProbes();
      } else if (next == nextAnnouncement) {
        AnnounceNext();
        nextAnnouncement += kPeriod / static_cast<int64_t>(mCase.peers.size());
      } else if (next == nextHousekeeping) {
        mSync.Housekeep();
        nextHousekeeping += kPeriod / 2;
      } else {
        nextLook += 100000;
        if (!outcome.joinedAt &&
            (mCase.nodeFounds ? mSync.PeerCount() > 0 : mSync.mSessionId == KFoundersSession))
          outcome.joinedAt = mNow;
        if (outcome.joinedAt)
          outcome.fewestPeers = std::min(outcome.fewestPeers, mSync.PeerCount());
        const bool settled =
            mNow >= mCase.settledAfter &&
            (!mCase.step || mNow >= mCase.step->at + 10 * KSecond || mNow < mCase.step->at);
        if (settled)
          errors.push_back(
              std::abs(mSync.mTransform.HostToNetwork(NodeHost()) - NetworkTimeOfFounder(mNow)));
      }
      NoteTimers();
    }
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
      outcome.medianError = errors[errors.size() / 2];
      outcome.maxError = errors.back();
    }
    outcome.disagreeing = mSync.DisagreeingMembers();
    outcome.held = mSync.HeldSamples();
    for (const auto& [id, bursts] : mBursts)
      outcome.bursts += " " + std::to_string(id) + ":" + std::to_string(bursts.count);
    return outcome;
  }

  // Runs the body on the controller's network thread and waits for it.
  template <typename TBody> static void OnNetworkThread(TSyncNetworkController& sync, TBody body) {
    std::promise<void> done;
    sync.mIo.Post([&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  }

  TSyncNetworkController& mSync;
  const TCase& mCase;
  std::mt19937_64 mRandom;
  std::vector<TReply> mReplies;
  int64_t mNow = 0;
  int64_t mShift = KNodeClockStart;
  bool mStepped = false;
  struct TBursts {
    int64_t lastRequestAt = INT64_MIN / 2;
    int32_t count = 0;
  };
  std::map<uint8_t, TBursts> mBursts; // by peer id
  size_t mAnnounced = 0;
  std::pair<int64_t, int32_t> mBurstKey{-1, 0};
  int64_t mBurstDue = INT64_MAX;
  std::pair<bool, int64_t> mProbesKey{false, 0};
  int64_t mProbesDue = INT64_MAX;
};

namespace {

std::atomic<TSyncNetworkControllerProbe*> gNetwork{nullptr};

TOutcome RunCase(const TCase& c) {
  gNodeClock = KNodeClockStart;
  TSyncNetworkController sync(nullptr,
                              TSyncNetworkControllerProbe::Options([] { return gNetwork.load(); }));
  TOutcome outcome;
  TSyncNetworkControllerProbe::OnNetworkThread(sync, [&] {
    TSyncNetworkControllerProbe network(sync, c);
    gNetwork = &network;
    outcome = network.Run();
    gNetwork = nullptr;
  });
  return outcome;
}

// Runs the case and checks what every case asks: a join in time, errors within the bounds.
TOutcome ExpectCase(const TCase& c) {
  const TOutcome outcome = RunCase(c);
  const std::string what = std::string(c.name) + ": " + outcome.Describe();
  EXPECT_TRUE(outcome.joinedAt && *outcome.joinedAt <= c.joinWithin) << what;
  EXPECT_LE(outcome.medianError, c.medianError) << what;
  EXPECT_LE(outcome.maxError, c.maxError) << what;
  return outcome;
}

TFakePeer Founder(int64_t offset = 123456789) {
  TFakePeer founder;
  founder.id = 1;
  founder.offset = offset;
  return founder;
}

TFakePeer Member(uint8_t id, int64_t lie = 0, bool everyOther = false, int64_t offset = 123456789) {
  TFakePeer member = Founder(offset);
  member.id = id;
  member.lie = lie;
  member.liesEveryOtherBurst = everyOther;
  return member;
}

// The peers on a quiet link: the node joins within 2 s and stays within `maxError` from then on
// (but for the 10 s after a step of its clock).
TCase OnAQuietLink(const char* name, std::vector<TFakePeer> peers,
                   std::optional<TClockStep> step = {}, int64_t maxError = 100) {
  return {name, {50, 20, 0}, std::move(peers), step, 2 * KSecond, 2 * KSecond, 30, maxError};
}

// The peers on a link of 20 +- 10 ms each way: the node joins within 3 s, and after 30 s stays
// within 1 ms (median) and 4 ms.
TCase OnAJitteryLink(const char* name, std::vector<TFakePeer> peers,
                     std::optional<TClockStep> step = {}) {
  return {name, {20000, 10000, 0}, std::move(peers), step, 3 * KSecond, 30 * KSecond, 1000, 4000};
}

TCase FoundedByTheNode(TCase c) {
  c.nodeFounds = true;
  return c;
}

// A crowd of ids at many addresses that never answer: in older sessions of their own, or
// (`claimFounders`) claiming the founder's.
std::vector<TFakePeer> WithSilentCrowd(std::vector<TFakePeer> peers, int count,
                                       bool claimFounders = false) {
  for (int i = 0; i < count; ++i) {
    TFakePeer silent;
    silent.id = static_cast<uint8_t>(100 + i);
    silent.silent = true;
    if (!claimFounders)
      silent.session = TNodeId{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
    peers.push_back(silent);
  }
  return peers;
}

TEST(SimulatedLinks, NodesJoinAndKeepTheFoundersTimeOnEveryLink) {
  const TCase cases[] = {
      OnAQuietLink("quiet", {Founder()}),
      {"20 +- 10 ms", {20000, 10000, 0}, {Founder()}, {}, 3 * KSecond, 30 * KSecond, 500, 3000},
      {"20 +- 10 ms, 5% lost",
       {20000, 10000, 0.05},
       {Founder()},
       {},
       3 * KSecond,
       30 * KSecond,
       1000,
       4000},
      {"240 ms round trips",
       {120000, 2000, 0},
       {Founder()},
       {},
       5 * KSecond,
       10 * KSecond,
       1000,
       2000},
      {"1 s round trips",
       {500000, 5000, 0},
       {Founder()},
       {},
       10 * KSecond,
       20 * KSecond,
       3000,
       5000},
      OnAQuietLink("forty silent ids at forty addresses", WithSilentCrowd({Founder()}, 40)),
      OnAQuietLink("forty silent ids claiming the founder's session",
                   WithSilentCrowd({Founder(), Member(2)}, 40, true)),
  };
  for (const TCase& c : cases)
    ExpectCase(c);
}

// The node's own clock steps (back, as after a resume where the monotonic clock stood still, or
// forward) or its process stops while it is in the session: within 10 s it is back on the
// founder's time, and it keeps its peers throughout.
TEST(SimulatedLinks, ANodeWhoseClockStepsIsBackInPhaseWithinTenSeconds) {
  const TCase cases[] = {
      OnAQuietLink("back 5.3 s, founder alone", {Founder()}, TClockStep{30 * KSecond, -5300000},
                   200),
      OnAQuietLink("back 5.3 s, two members", {Founder(), Member(2)},
                   TClockStep{30 * KSecond, -5300000}, 200),
      OnAJitteryLink("forward 2 s, 20 +- 10 ms", {Founder(), Member(2)},
                     TClockStep{40 * KSecond, 2000000}),
      OnAQuietLink("process stopped 10 s", {Founder(), Member(2)},
                   TClockStep{30 * KSecond, 10 * KSecond, true}),
      FoundedByTheNode(
          OnAQuietLink("the founder back 5.3 s, two members",
                       {Founder(KNodeClockStart), Member(2, 0, false, KNodeClockStart)},
                       TClockStep{30 * KSecond, -5300000}, 200)),
      FoundedByTheNode(
          OnAJitteryLink("the founder forward 3 s, 20 +- 10 ms, two members",
                         {Founder(KNodeClockStart), Member(2, 0, false, KNodeClockStart)},
                         TClockStep{30 * KSecond, 3000000})),
  };
  for (const TCase& c : cases) {
    const TOutcome outcome = ExpectCase(c);
    EXPECT_GE(outcome.held, c.step->stopped ? 0 : 1) << c.name << ": " << outcome.Describe();
    // The node never takes itself for alone, so its engine never leads the session.
    EXPECT_GE(outcome.fewestPeers, 1) << c.name << ": " << outcome.Describe();
  }
}

// A member that answers 30 ms off, always or every other burst, beside the founder and a true
// member: the node checks members against each other, keeps the founder's time and passes the liar
// over.
TEST(SimulatedLinks, ALiarAmongTrueMembersIsPassedOverAndMovesNoNode) {
  const TCase cases[] = {
      OnAQuietLink("liar heard first", {Member(3, 30000), Founder(), Member(2)}),
      OnAQuietLink("liar heard last", {Founder(), Member(2), Member(3, 30000)}),
      OnAQuietLink("liar every other burst", {Founder(), Member(2), Member(3, 30000, true)}),
      OnAJitteryLink("liar, 20 +- 10 ms", {Founder(), Member(2), Member(3, 30000)}),
  };
  for (const TCase& c : cases) {
    const TOutcome outcome = ExpectCase(c);
    EXPECT_GE(outcome.disagreeing, 1) << c.name << ": " << outcome.Describe();
  }
}

} // namespace
} // namespace kestrix
