// The controller's time measurement and join rules on simulated links, without the wall clock: one
// controller runs its own code on its network thread through a simulated clock (`ISyncClock`, whose
// timers the simulation runs at their simulated times) and a simulated network that delays, drops,
// reorders and answers its time requests as a table of peers would (a founder, true members, liars,
// colluders, slow, silent and stopped peers). Each case says how soon the node must join and how
// close to the founder's network time it must stay from the join on; a failure prints what was
// measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sync/syncnetworkcontroller.h"
#include "tests/engine/sync/simulatedway.h"

namespace kestrix {
namespace {

using simulatedway::HeavyTail;
using simulatedway::Normal;
using simulatedway::TWay;
using simulatedway::Uniform;

constexpr uint32_t KInterface = 0x0a000001;
constexpr int64_t KSecond = 1000000;
constexpr int64_t KPeriod = int64_t{KDefaultTtl} * KSecond / KDefaultTtlRatio;
const TNodeId KFoundersSession = {0, 0, 1, 0, 0, 0, 0, 1};
// The node's clock when the simulation starts: it started an hour before.
constexpr int64_t KNodeClockStart = 3600 * KSecond;

// A simulated peer, of the founder's session unless it says otherwise.
struct TFakePeer {
  uint8_t id = 0;     // its node id's last byte, and its address's
  int64_t offset = 0; // its network time minus the simulation's time
  int64_t lie = 0;    // added to the network time of its replies
  bool liesEveryOtherBurst = false;
  int64_t claimed = 0;             // the uncertainty its replies claim
  bool silent = false;             // answers nothing
  int64_t late = 0;                // how long it takes to answer
  std::optional<TNodeId> session;  // none: the founder's
  int32_t sharesEndpointWith = -1; // the peer at whose endpoint it answers, or -1
  int64_t stoppedAt = -1;          // its process stops here (simulation time)...
  int64_t stoppedFor = 0;          // ...for this long: it announces nothing and answers later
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
  int64_t medianError;            // from the join on (but for the 10 s after a step)
  int64_t maxError;               // from `settledAfter` on
  int64_t settledAfter = 0;
  int64_t runFor = 90 * KSecond;
  // The node founded the session the peers are members of (their time is its clock's at the
  // start); "joined" then means that it knows them.
  bool nodeFounds = false;
  // How many peers the node must find silent: those that never answer, and no other.
  int64_t silentPeers = 0;
};

// What the run measured.
struct TOutcome {
  std::optional<int64_t> joinedAt;
  int64_t medianError = 0;
  int64_t maxError = 0;
  int64_t disagreeing = 0;
  int64_t held = 0;
  int64_t silent = 0;
  double farthestRate = 1; // the rate furthest from 1 the node took
  bool follows = false;
  int32_t fewestPeers = INT32_MAX; // after the join
  std::string bursts;              // to each peer
  std::string Describe() const {
    return "joined at " + (joinedAt ? std::to_string(*joinedAt) + " us" : std::string("never")) +
           ", median error " + std::to_string(medianError) + " us, largest " +
           std::to_string(maxError) + " us, rate " + std::to_string(farthestRate) + ", " +
           std::to_string(disagreeing) + " disagreeing members, " + std::to_string(silent) +
           " silent peers, at least " + std::to_string(fewestPeers) + " peers, " +
           std::to_string(held) + " held samples, bursts to peers" + bursts;
  }
};

// The simulated network and clock of one controller; everything runs on its network thread.
class TSimulation final : public ISyncClock {
public:
  explicit TSimulation(const TCase& c) : mCase(c), mRandom(7) {}

  int64_t Now() const override { return mNodeClock.load(std::memory_order_relaxed); }

  void Arm(ESyncTimer timer, int64_t after, THandler handler) override {
    TTimer& armed = mTimers[static_cast<size_t>(timer)];
    armed.due = mNow + std::max<int64_t>(after, 0);
    armed.handler = std::move(handler);
  }

  void Cancel(ESyncTimer timer) override { mTimers[static_cast<size_t>(timer)].handler = nullptr; }

  TSyncNetworkController::TOptions Options() {
    TSyncNetworkController::TOptions options;
    options.interfaces = std::vector<TIpv4Address>{};
    options.clock = this;
    options.sendTimeRequest = [this](uint32_t, const TIpv4Endpoint& target, int64_t hostTime) {
      return Request(target, hostTime);
    };
    return options;
  }

  TOutcome Run(TSyncNetworkController& sync) {
    mSync = &sync;
    IDiscoveryReceiver& receiver = sync;
    int64_t nextAnnouncement = 0, nextLook = 0;
    std::vector<int64_t> errors;
    TOutcome outcome;
    while (mNow < mCase.runFor) {
      const auto reply =
          std::min_element(mReplies.begin(), mReplies.end(),
                           [](const TReply& a, const TReply& b) { return a.at < b.at; });
      const int64_t replyAt = reply == mReplies.end() ? INT64_MAX : reply->at;
      const int64_t stepAt = mCase.step && !mStepped ? mCase.step->at : INT64_MAX;
      const auto timer = std::min_element(mTimers.begin(), mTimers.end(), [](auto& a, auto& b) {
        return (a.handler ? a.due : INT64_MAX) < (b.handler ? b.due : INT64_MAX);
      });
      const int64_t timerAt = timer->handler ? timer->due : INT64_MAX;
      const int64_t next = std::min({nextAnnouncement, nextLook, replyAt, stepAt, timerAt});
      SetNow(next);
      if (next == stepAt) {
        mStepped = true;
        if (mCase.step->stopped)
          Resume(next + mCase.step->by, nextAnnouncement, nextLook);
        else
          mShift += mCase.step->by;
        SetNow(mNow);
      } else if (next == replyAt) {
        const discovery::TTimeMessage message = reply->message;
        mReplies.erase(reply);
        receiver.OnTimeReply(message, Now());
      } else if (next == timerAt) {
        const THandler handler = std::move(timer->handler);
        timer->handler = nullptr;
        handler();
      } else if (next == nextAnnouncement) {
        AnnounceNext(receiver);
        nextAnnouncement += KPeriod / static_cast<int64_t>(mCase.peers.size());
      } else {
        nextLook += 100000;
        Look(outcome, errors);
      }
    }
    std::sort(errors.begin(), errors.end());
    if (!errors.empty())
      outcome.medianError = errors[errors.size() / 2];
    outcome.disagreeing = sync.Counters().disagreeingMembers.load();
    outcome.held = sync.Counters().heldSamples.load();
    outcome.silent = sync.Counters().silentPeers.load();
    outcome.follows = sync.FollowingMembers();
    for (const auto& [id, bursts] : mBursts)
      outcome.bursts += " " + std::to_string(id) + ":" + std::to_string(bursts.count);
    return outcome;
  }

private:
  struct TReply {
    int64_t at; // simulation time of arrival
    discovery::TTimeMessage message;
  };
  struct TTimer {
    int64_t due = 0;
    THandler handler;
  };
  struct TBursts {
    int64_t lastRequestAt = INT64_MIN / 2;
    int32_t count = 0;
  };

  // True members share the founder's network time; the first peer that tells no lie is one. A
  // node that founded the session among liars alone keeps its own clock.
  int64_t NetworkTimeOfFounder(int64_t now) const {
    for (const TFakePeer& peer : mCase.peers) {
      if (peer.lie == 0)
        return now + peer.offset;
    }
    return now + KNodeClockStart;
  }
  TNodeId Session() const { return mCase.nodeFounds ? mSync->SessionId() : KFoundersSession; }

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

  int64_t Delay(const TWay& way) { return simulatedway::Delay(way, mRandom); }
  bool Lost(const TWay& way) { return simulatedway::Lost(way, mRandom); }

  static bool StoppedAt(const TFakePeer& peer, int64_t at) {
    return peer.stoppedAt >= 0 && at >= peer.stoppedAt && at < peer.stoppedAt + peer.stoppedFor;
  }

  bool Request(const TIpv4Endpoint& target, int64_t hostTime) {
    const TFakePeer* peer = PeerAt(target);
    if (!peer || peer->silent || Lost(mCase.link) || Lost(mCase.link))
      return true;
    int64_t there = mNow + Delay(mCase.link) + peer->late;
    // A stopped peer reads what queued when it runs again.
    if (StoppedAt(*peer, there))
      there = peer->stoppedAt + peer->stoppedFor;
    // A request more than 200 ms after the one before starts a burst.
    TBursts& bursts = mBursts[peer->id];
    if (mNow - bursts.lastRequestAt > KSecond / 5)
      ++bursts.count;
    bursts.lastRequestAt = mNow;
    const bool lying = !peer->liesEveryOtherBurst || bursts.count % 2 == 0;
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.nodeId = NodeIdOf(*peer);
    reply.sessionId = peer->session.value_or(Session());
    reply.hostTime = hostTime;
    reply.networkTime = there + peer->offset + (lying ? peer->lie : 0);
    reply.uncertainty = peer->claimed;
    mReplies.push_back({there + Delay(mCase.link), reply});
    return true;
  }

  // Announces the next peer: each announces once a period, at a phase of its own, unless stopped.
  void AnnounceNext(IDiscoveryReceiver& receiver) {
    const TFakePeer& peer = mCase.peers[mAnnounced++ % mCase.peers.size()];
    if (StoppedAt(peer, mNow))
      return;
    discovery::TReceivedState state;
    state.nodeId = NodeIdOf(peer);
    state.ttl = KDefaultTtl;
    state.payload.microsPerBeat = 500000;
    state.payload.timeOrigin = 1000 * KSecond;
    state.payload.sessionId = peer.session.value_or(Session());
    const TIpv4Endpoint endpoint = Endpoint(peer);
    state.payload.address = endpoint.address.value;
    state.payload.port = endpoint.port;
    receiver.OnAnnouncement(state, KInterface);
  }

  // The node's process runs again at `at`: its timers that came due meanwhile run now, the peers'
  // announcements of the meantime are lost (the next comes a millisecond later), and the replies
  // in flight are read now.
  void Resume(int64_t at, int64_t& announcement, int64_t& look) {
    SetNow(at);
    announcement = std::max(announcement, at + 1000);
    look = std::max(look, at);
    for (TTimer& timer : mTimers)
      timer.due = std::max(timer.due, at);
    for (TReply& reply : mReplies)
      reply.at = std::max(reply.at, at);
  }

  void Look(TOutcome& outcome, std::vector<int64_t>& errors) {
    const bool joined =
        mCase.nodeFounds ? mSync->PeerCount() > 0 : mSync->CurrentSessionId() == KFoundersSession;
    if (!outcome.joinedAt && joined)
      outcome.joinedAt = mNow;
    if (!outcome.joinedAt)
      return;
    outcome.fewestPeers = std::min(outcome.fewestPeers, mSync->PeerCount());
    if (std::fabs(mSync->ClockRate() - 1) > std::fabs(outcome.farthestRate - 1))
      outcome.farthestRate = mSync->ClockRate();
    if (mCase.step && mNow >= mCase.step->at && mNow < mCase.step->at + 10 * KSecond)
      return;
    const int64_t error =
        std::abs(mSync->NetworkTimeTransform().HostToNetwork(Now()) - NetworkTimeOfFounder(mNow));
    errors.push_back(error);
    if (mNow >= mCase.settledAfter)
      outcome.maxError = std::max(outcome.maxError, error);
  }

  void SetNow(int64_t now) {
    mNow = now;
    mNodeClock.store(mNow + mShift, std::memory_order_relaxed);
  }

  const TCase& mCase;
  TSyncNetworkController* mSync = nullptr;
  std::mt19937_64 mRandom;
  std::vector<TReply> mReplies;
  std::array<TTimer, KSyncTimers> mTimers;
  int64_t mNow = 0;
  int64_t mShift = KNodeClockStart;
  std::atomic<int64_t> mNodeClock{KNodeClockStart};
  bool mStepped = false;
  std::map<uint8_t, TBursts> mBursts; // by peer id
  size_t mAnnounced = 0;
};

TOutcome RunCase(const TCase& c) {
  TSimulation simulation(c);
  TSyncNetworkController sync(nullptr, simulation.Options());
  sync.Start();
  std::promise<TOutcome> outcome;
  sync.RunOnNetworkThread([&] { outcome.set_value(simulation.Run(sync)); });
  return outcome.get_future().get();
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

TFakePeer Stopped(TFakePeer peer, int64_t at, int64_t for_) {
  peer.stoppedAt = at;
  peer.stoppedFor = for_;
  return peer;
}

// The peers on a quiet link: the node joins within 2 s and stays within `maxError` from 2 s on
// (but for the 10 s after a step of its clock), 30 us at the median.
TCase OnAQuietLink(const char* name, std::vector<TFakePeer> peers,
                   std::optional<TClockStep> step = {}, int64_t maxError = 100) {
  return {name, Uniform(50, 20), std::move(peers), step, 2 * KSecond, 30, maxError, 2 * KSecond};
}

// The peers on a link of normal(20 ms, 10 ms) delays each way: the node joins within 3 s, stays
// within 1 ms at the median from the join on and within 4 ms after 30 s.
TCase OnAJitteryLink(const char* name, std::vector<TFakePeer> peers,
                     std::optional<TClockStep> step = {}) {
  return {name, Normal(20000, 10000), std::move(peers), step, 3 * KSecond, 1000,
          4000, 30 * KSecond};
}

TCase FoundSilent(TCase c, int64_t silentPeers) {
  c.silentPeers = silentPeers;
  return c;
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

// A crowd of ids at many addresses that answer truly but `late`, in sessions younger than the
// founder's and older than the node's.
std::vector<TFakePeer> WithLateCrowd(std::vector<TFakePeer> peers, int count, int64_t late) {
  for (int i = 0; i < count; ++i) {
    TFakePeer slow = Founder();
    slow.id = static_cast<uint8_t>(100 + i);
    slow.late = late;
    slow.session = TNodeId{0, 0, 1, 0, 0, 0, static_cast<uint8_t>(i + 1), 1};
    peers.push_back(slow);
  }
  return peers;
}

TEST(SimulatedLinks, NodesJoinAndKeepTheFoundersTimeOnEveryLink) {
  const TCase cases[] = {
      OnAQuietLink("quiet", {Founder()}),
      {"uniform 20 +- 10 ms",
       Uniform(20000, 10000),
       {Founder()},
       {},
       3 * KSecond,
       1000,
       3000,
       30 * KSecond},
      OnAJitteryLink("normal 20 ms, 10 ms", {Founder(), Member(2)}),
      {"normal 20 ms, 10 ms, 5% lost",
       Normal(20000, 10000, 0.05),
       {Founder(), Member(2)},
       {},
       3 * KSecond,
       3000,
       6000,
       30 * KSecond},
      {"heavy tail over 2 ms",
       HeavyTail(2000, 3000),
       {Founder(), Member(2)},
       {},
       3 * KSecond,
       1000,
       4000,
       30 * KSecond},
      {"240 ms round trips",
       Uniform(120000, 2000),
       {Founder()},
       {},
       5 * KSecond,
       1000,
       2000,
       10 * KSecond},
      {"1 s round trips",
       Uniform(500000, 5000),
       {Founder()},
       {},
       10 * KSecond,
       3000,
       5000,
       20 * KSecond},
      FoundSilent(
          OnAQuietLink("forty silent ids at forty addresses", WithSilentCrowd({Founder()}, 40)),
          40),
      FoundSilent(OnAQuietLink("forty silent ids claiming the founder's session",
                               WithSilentCrowd({Founder(), Member(2)}, 40, true)),
                  40),
      {"150 ids at 150 addresses answering 600 ms late",
       Uniform(50, 20),
       WithLateCrowd({Founder(), Member(2)}, 150, 600000),
       {},
       10 * KSecond,
       30,
       100,
       10 * KSecond},
  };
  for (const TCase& c : cases) {
    const TOutcome outcome = ExpectCase(c);
    // Every clock runs at one rate: the node never takes another.
    EXPECT_EQ(outcome.farthestRate, 1.0) << c.name << ": " << outcome.Describe();
    // A true peer is never taken for silent, however long its round trip.
    EXPECT_EQ(outcome.silent, c.silentPeers) << c.name << ": " << outcome.Describe();
  }
}

// Ten minutes on a jittery link: the estimate does not wander and the rate stays 1.
TEST(SimulatedLinks, TenMinutesOnAJitteryLinkNeitherDriftNorBendTheRate) {
  TCase c = OnAJitteryLink("ten minutes, normal 20 ms, 10 ms", {Founder(), Member(2)});
  c.runFor = 600 * KSecond;
  c.settledAfter = 60 * KSecond;
  c.maxError = 2000;
  const TOutcome outcome = ExpectCase(c);
  EXPECT_EQ(outcome.farthestRate, 1.0) << outcome.Describe();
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
      OnAJitteryLink("forward 2 s, normal 20 ms, 10 ms", {Founder(), Member(2)},
                     TClockStep{40 * KSecond, 2000000}),
      OnAQuietLink("process stopped 10 s", {Founder(), Member(2)},
                   TClockStep{30 * KSecond, 10 * KSecond, true}),
      FoundedByTheNode(
          OnAQuietLink("the founder back 5.3 s, two members",
                       {Founder(KNodeClockStart), Member(2, 0, false, KNodeClockStart)},
                       TClockStep{30 * KSecond, -5300000}, 200)),
      FoundedByTheNode(
          OnAJitteryLink("the founder forward 3 s, normal 20 ms, 10 ms, two members",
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
// over, from the join on.
TEST(SimulatedLinks, ALiarAmongTrueMembersIsPassedOverAndMovesNoNode) {
  const TCase cases[] = {
      OnAQuietLink("liar heard first", {Member(3, 30000), Founder(), Member(2)}),
      OnAQuietLink("liar heard last", {Founder(), Member(2), Member(3, 30000)}),
      OnAQuietLink("liar every other burst", {Founder(), Member(2), Member(3, 30000, true)}),
      OnAJitteryLink("liar, normal 20 ms, 10 ms", {Founder(), Member(2), Member(3, 30000)}),
  };
  for (const TCase& c : cases) {
    TCase fromTheJoin = c;
    fromTheJoin.settledAfter = 0;
    fromTheJoin.maxError = c.link.kind == TWay::Uniform ? 200 : 12000;
    const TOutcome outcome = ExpectCase(fromTheJoin);
    EXPECT_GE(outcome.disagreeing, 1) << c.name << ": " << outcome.Describe();
  }
}

// A founder keeps its own clock against one member, or two colluders beside a true member, that
// answer 30 ms off: its clock is a vote too, and a session's time moves only when more members
// agree that it stepped than agree with it.
TEST(SimulatedLinks, AFounderKeepsItsClockAgainstALoneLiarAndAgainstColludersOutnumbered) {
  const TFakePeer liar = Member(2, 30000, false, KNodeClockStart);
  const TFakePeer colluder = Member(3, 30000, false, KNodeClockStart);
  const TCase cases[] = {
      FoundedByTheNode(OnAQuietLink("a lone member 30 ms off", {liar})),
      FoundedByTheNode(OnAQuietLink(
          "two colluders beside a true member",
          {Founder(KNodeClockStart), Member(4, 0, false, KNodeClockStart), liar, colluder})),
  };
  for (const TCase& c : cases) {
    const TOutcome outcome = ExpectCase(c);
    EXPECT_FALSE(outcome.follows) << c.name << ": " << outcome.Describe();
  }
}

// A true member whose own time is 2.9 ms off the founder's, as a member on a jittery link may be,
// and that says so in its replies, agrees with the founder: it is neither passed over nor counted.
TEST(SimulatedLinks, AMemberOffByWhatItClaimsIsNoLiar) {
  TFakePeer member = Member(2, 2900);
  member.claimed = 3000;
  TFakePeer third = Member(3, -2900);
  third.claimed = 3000;
  const TCase c =
      OnAQuietLink("members 2.9 ms off either way", {third, member, Founder()}, {}, 6000);
  TCase fromTheJoin = c;
  fromTheJoin.medianError = 3000;
  const TOutcome outcome = ExpectCase(fromTheJoin);
  EXPECT_EQ(outcome.disagreeing, 0) << outcome.Describe();
}

// The founder, or a member, stops for 30 s (a laptop asleep) and runs again: the node keeps the
// time through the others meanwhile without taking another rate, and is on the founder's time
// after.
TEST(SimulatedLinks, AFoundersAbsenceBendsNoRate) {
  const TCase cases[] = {
      OnAQuietLink("the founder stopped 30 s",
                   {Stopped(Founder(), 20 * KSecond, 30 * KSecond), Member(2)}),
      OnAQuietLink("a member stopped 30 s",
                   {Founder(), Stopped(Member(2), 20 * KSecond, 30 * KSecond), Member(3)}),
      OnAJitteryLink("the founder stopped 30 s, normal 20 ms, 10 ms",
                     {Stopped(Founder(), 40 * KSecond, 30 * KSecond), Member(2)}),
  };
  for (const TCase& c : cases) {
    const TOutcome outcome = ExpectCase(c);
    EXPECT_EQ(outcome.farthestRate, 1.0) << c.name << ": " << outcome.Describe();
  }
}

} // namespace
} // namespace kestrix
