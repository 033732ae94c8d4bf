// The measurement's rules on simulated links, without the wall clock: one true node runs the
// measurement's own code (`TSyncMeasurement`) in a simulated world (support/simulatedworld.h) whose
// fake peers answer its time requests as a table says (a founder, true members, liars, colluders,
// slow, silent and stopped peers) over links that delay, drop and reorder. Each case says how soon
// the node must join and how close to the founder's network time it must stay from the join on; a
// failure prints what was measured.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/sync/simulatedway.h"
#include "tests/engine/sync/support/simulatedworld.h"

namespace kestrix {
namespace {

using simulatedway::HeavyTail;
using simulatedway::Normal;
using simulatedway::TWay;
using simulatedway::Uniform;
using namespace simulation;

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

// The case's world: the node under test and the fake peers.
TWorld WorldOf(const TCase& c) {
  TWorld world;
  world.link = c.link;
  world.nodes = {TTrueNode{255, c.nodeFounds, 0, KNodeClockStart, c.step}};
  world.peers = c.peers;
  world.runFor = c.runFor;
  world.settledAfter = c.settledAfter;
  return world;
}

// Runs the case and checks what every case asks: a join in time, errors within the bounds.
TNodeOutcome ExpectCase(const TCase& c) {
  const TWorldOutcome run = RunWorld(WorldOf(c));
  const TNodeOutcome& outcome = run.nodes.front();
  const std::string what = std::string(c.name) + ": " + run.Describe();
  EXPECT_TRUE(outcome.joinedAt && *outcome.joinedAt <= c.joinWithin) << what;
  EXPECT_LE(outcome.medianError, c.medianError) << what;
  EXPECT_LE(outcome.maxError, c.maxError) << what;
  return outcome;
}

TFakePeer Founder(int64_t offset = KFoundersOffset) {
  TFakePeer founder;
  founder.id = 1;
  founder.offset = offset;
  return founder;
}

// A member of the founder's session, claiming what a member on a quiet link claims of its time.
TFakePeer Member(uint8_t id, int64_t lie = 0, bool everyOther = false,
                 int64_t offset = KFoundersOffset) {
  TFakePeer member = Founder(offset);
  member.id = id;
  member.lie = lie;
  member.liesEveryOtherBurst = everyOther;
  member.claimed = 200;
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
    const TNodeOutcome outcome = ExpectCase(c);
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
  const TNodeOutcome outcome = ExpectCase(c);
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
    const TNodeOutcome outcome = ExpectCase(c);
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
    const TNodeOutcome outcome = ExpectCase(fromTheJoin);
    EXPECT_GE(outcome.disagreeing, 1) << c.name << ": " << outcome.Describe();
  }
}

// A founder keeps its own clock against one member, or two colluders beside a true member, that
// answer 30 ms off: its clock is a vote too, and a session's time moves only when more members
// agree that it stepped than agree with it, its own clock counted. Two colluders that are its only
// members it cannot tell from a step of its own clock: it follows them.
TEST(SimulatedLinks, AFounderKeepsItsClockAgainstAsManyColludersAsVoteForIt) {
  const TFakePeer liar = Member(2, 30000, false, KNodeClockStart);
  const TFakePeer colluder = Member(3, 30000, false, KNodeClockStart);
  const struct {
    TCase c;
    bool follows;
  } cases[] = {
      {FoundedByTheNode(OnAQuietLink("a lone member 30 ms off", {liar})), false},
      {FoundedByTheNode(OnAQuietLink("two colluders beside a true member",
                                     {Member(4, 0, false, KNodeClockStart), liar, colluder})),
       false},
      {FoundedByTheNode(OnAQuietLink("two colluders alone", {liar, colluder}, {}, 40000)), true},
  };
  for (const auto& [c, follows] : cases) {
    const TNodeOutcome outcome = follows ? RunWorld(WorldOf(c)).nodes.front() : ExpectCase(c);
    EXPECT_EQ(outcome.follows, follows) << c.name << ": " << outcome.Describe();
  }
}

// Every member is checked in turn, by a founder against its clock and by a member against its
// estimate (every KCheckEvery-th burst), so that a liar cannot hide behind the members checked
// first.
TEST(SimulatedLinks, FoundersAndMembersCheckEveryMemberInTurn) {
  const std::vector<TFakePeer> founders = {
      Member(2, 0, false, KNodeClockStart), Member(3, 0, false, KNodeClockStart),
      Member(4, 0, false, KNodeClockStart), Member(5, 0, false, KNodeClockStart)};
  const TCase cases[] = {
      FoundedByTheNode(OnAQuietLink("a founder", founders)),
      OnAQuietLink("a member", {Founder(), Member(2), Member(3), Member(4), Member(5)}),
  };
  for (const TCase& c : cases) {
    const TWorldOutcome run = RunWorld(WorldOf(c));
    for (const TFakePeer& peer : c.peers) {
      if (peer.id != 1) {
        EXPECT_GE(run.burstsTo.contains(peer.id) ? run.burstsTo.at(peer.id) : 0, 2)
            << c.name << ", member " << int(peer.id) << ":" << run.Describe();
      }
    }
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
  const TNodeOutcome outcome = ExpectCase(fromTheJoin);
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
    const TNodeOutcome outcome = ExpectCase(c);
    EXPECT_EQ(outcome.farthestRate, 1.0) << c.name << ": " << outcome.Describe();
  }
}

} // namespace
} // namespace kestrix
