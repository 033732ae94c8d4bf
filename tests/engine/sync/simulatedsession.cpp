// Sessions of several true nodes, each running the measurement's own code (`TSyncMeasurement`)
// in a simulated world (support/simulatedworld.h), with and without liars: fake peers that copy
// the session and answer its time 30 ms off, alone or colluding, heard first or last, truthful
// first, claiming a founder's uncertainty (none) or a member's or the largest. The bound the
// measurement's header states is tested from both sides: up to it no true node moves by more than
// a millisecond in any of the seeds, and one colluder more than it may move one. Without liars,
// no true peer is taken for silent or disagreeing on any link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sync/syncmeasurement.h"
#include "tests/engine/sync/simulatedway.h"
#include "tests/engine/sync/support/simulatedworld.h"

namespace kestrix {
namespace {

using simulatedway::Normal;
using simulatedway::TWay;
using simulatedway::Uniform;
using namespace simulation;

// How far the liars' time is off the session's, and how far a true node may move.
constexpr int64_t KLie = 30000;
constexpr int64_t KMoved = 1000;
// What a member claims of its time, as a true member on a quiet link does, and a founder's claim.
constexpr int64_t KMembersClaim = 200;
constexpr int64_t KFoundersClaim = 0;
// When the session's true nodes have all joined.
constexpr int64_t KJoined = 15 * KSecond;

// A session of n true nodes on the link: the founder and n - 1 members joining a second apart.
TWorld Session(int n, const TWay& link = Uniform(50, 20), uint64_t seed = 1) {
  TWorld world;
  world.link = link;
  world.seed = seed;
  world.runFor = 60 * KSecond;
  world.nodes.push_back(Founding(1));
  for (int m = 1; m < n; ++m)
    world.nodes.push_back(Joining(static_cast<uint8_t>(1 + m), m * KSecond));
  return world;
}

// k colluders that announce the founder's session from `from` on and answer its time KLie off
// (off by `lie` from `liesFrom` on, when given), claiming `claimed`.
void AddColluders(TWorld& world, int k, int64_t from, int64_t claimed, int64_t lie = KLie,
                  int64_t liesFrom = 0) {
  for (int i = 0; i < k; ++i) {
    TFakePeer liar;
    liar.id = static_cast<uint8_t>(100 + i);
    liar.offset = KNodeClockStart;
    liar.lie = lie;
    liar.liesFrom = liesFrom;
    liar.startAt = from;
    liar.claimed = claimed;
    world.peers.push_back(liar);
  }
}

// The true node that moved furthest from the founder's time after `from`, by how much.
int64_t FurthestMoved(const TWorldOutcome& outcome) {
  int64_t furthest = 0;
  for (const TNodeOutcome& node : outcome.nodes)
    furthest = std::max(furthest, node.maxError);
  return furthest;
}

std::string NameOf(int n, int k, int64_t claimed, uint64_t seed) {
  return std::to_string(k) + " colluders claiming " + std::to_string(claimed) + " us among " +
         std::to_string(n) + " true nodes, seed " + std::to_string(seed);
}

// Colluders that come into a session whose n true nodes joined: for every k up to n - 1, whether
// they claim a member's uncertainty or a founder's, no true node moves and the founder keeps its
// own clock.
TEST(SimulatedSession, ColludersUpToOneFewerThanTheTrueNodesMoveNoTrueNode) {
  for (int n = 2; n <= 5; ++n) {
    for (int k = 1; k <= n - 1; ++k) {
      for (const int64_t claimed : {KMembersClaim, KFoundersClaim}) {
        for (uint64_t seed = 1; seed <= 2; ++seed) {
          TWorld world = Session(n, Uniform(50, 20), seed);
          AddColluders(world, k, KJoined, claimed);
          world.settledAfter = KJoined;
          const TWorldOutcome outcome = RunWorld(world);
          const std::string what = NameOf(n, k, claimed, seed) + ":" + outcome.Describe();
          EXPECT_LE(FurthestMoved(outcome), KMoved) << what;
          EXPECT_FALSE(outcome.nodes.front().follows) << what;
        }
      }
    }
  }
}

// One colluder more than the bound may move a true node: the founder alone follows two, and n
// colluders outvote the n - 1 other true nodes of a member.
TEST(SimulatedSession, OneColluderMoreThanTheBoundMayMoveATrueNode) {
  for (int n = 1; n <= 4; ++n) {
    const int k = std::max(n, 2);
    TWorld world = Session(n);
    AddColluders(world, k, KJoined, KMembersClaim);
    const TWorldOutcome outcome = RunWorld(world);
    int64_t furthest = 0;
    for (const TNodeOutcome& node : outcome.nodes)
      furthest = std::max(furthest, node.finalError);
    EXPECT_GE(furthest, KLie - KMoved)
        << NameOf(n, k, KMembersClaim, 1) << ":" << outcome.Describe();
  }
}

// A node joins a session of n - 1 true nodes (its founder and n - 2 members) after k colluders
// that came into it, up to the n - 2 that session withstands, and that the node hears first.
// Whether they claim a member's uncertainty or the founder's, the node keeps the founder's time,
// but for a lone colluder claiming to found beside a founder alone: the node cannot tell which
// of the two founders tells the session's time. Two beside a founder alone may move it too.
TEST(SimulatedSession, ANodeJoiningAfterTheColludersKeepsTheFoundersTimeUpToTheBound) {
  const struct {
    int n;
    int k;
    int64_t claimed;
    TWay link;
    bool mayMove;
  } cases[] = {
      {2, 1, KMembersClaim, Uniform(50, 20), false},
      {3, 1, KFoundersClaim, Uniform(50, 20), false},
      {4, 2, KFoundersClaim, Uniform(50, 20), false},
      // A tenth of the datagrams lost: many bursts wait out their reply window, so that the
      // join's wait may be over when the node has measured only the colluders it heard first.
      {4, 2, KFoundersClaim, Uniform(50, 20, 0.1), false},
      {2, 1, KFoundersClaim, Uniform(50, 20), true},
      {2, 2, KMembersClaim, Uniform(50, 20), true},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      TWorld world = Session(c.n - 1, c.link, seed);
      AddColluders(world, c.k, KJoined / 2, c.claimed);
      world.nodes.push_back(Joining(9, KJoined));
      world.settledAfter = KJoined;
      const TWorldOutcome outcome = RunWorld(world);
      const std::string what =
          "a joining node, " + NameOf(c.n, c.k, c.claimed, seed) + ":" + outcome.Describe();
      const TNodeOutcome& joiner = outcome.nodes.back();
      EXPECT_TRUE(joiner.joinedAt) << what;
      if (c.mayMove) {
        // The liar is heard first, so the node measures it first and, unable to tell which of the
        // two founders tells the session's time, joins on it.
        EXPECT_GE(joiner.finalError, KLie - KMoved) << what;
        break;
      }
      EXPECT_LE(FurthestMoved(outcome), KMoved) << what;
    }
  }
}

// A liar that answers the session's time truly for a while and then 30 ms off, beside the founder
// and a member, and liars that claim the largest uncertainty a reply may claim (their lie beyond
// it, or within it): no true node moves.
TEST(SimulatedSession, ALiarThatTellsTheTruthFirstAndLiarsClaimingTheLargestUncertaintyMoveNoNode) {
  const struct {
    const char* name;
    int k;
    int64_t claimed;
    int64_t lie;
    int64_t liesFrom;
  } cases[] = {
      {"truthful for 25 s", 1, KMembersClaim, KLie, 25 * KSecond},
      {"the largest claim, 30 ms off", 2, discovery::KMaxClaimedUncertainty, KLie, 0},
      {"the largest claim, 15 ms off", 2, discovery::KMaxClaimedUncertainty, KLie / 2, 0},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      TWorld world = Session(3, Uniform(50, 20), seed);
      AddColluders(world, c.k, KJoined / 2, c.claimed, c.lie, c.liesFrom);
      const TWorldOutcome outcome = RunWorld(world);
      EXPECT_LE(FurthestMoved(outcome), KMoved)
          << c.name << ", seed " << seed << ":" << outcome.Describe();
    }
  }
}

// A liar that copied the founder's session before the founder started misleads a member that met
// it alone (no node can tell a liar it alone hears). When the founder comes, that member's checks
// of it disagree, but its time rests on the liar: it is the liar's echo, no vote of its own, so the
// founder keeps its clock; and a member that joins later counts the misled one for nothing either,
// keeping the founder's time.
TEST(SimulatedSession, AMemberALiarMisledIsItsEchoAndNoVoteOfItsOwn) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    TWorld world;
    world.seed = seed;
    world.runFor = 60 * KSecond;
    world.nodes = {Founding(1, 5 * KSecond), Joining(2), Joining(3, 20 * KSecond)};
    AddColluders(world, 1, 0, KMembersClaim);
    world.settledAfter = 25 * KSecond;
    const TWorldOutcome outcome = RunWorld(world);
    const std::string what = "seed " + std::to_string(seed) + ":" + outcome.Describe();
    EXPECT_FALSE(outcome.nodes[0].follows) << what;
    EXPECT_LE(outcome.nodes[0].maxError, KMoved) << what;
    EXPECT_LE(outcome.nodes[2].maxError, KMoved) << what;
  }
}

// Without liars, on every link the other tests use, and when a member's or the founder's clock
// steps or its process stops: the members keep the founder's time (how closely on one link the
// simulated links test; here within 2 ms at the median over a minute, 3 ms on the link of 100 +-
// 80 ms that reorders) and no true node takes a true peer for silent or disagreeing.
TEST(SimulatedSession, NoTruePeerIsTakenForSilentOrDisagreeingOnAnyLink) {
  struct TLinkCase {
    const char* name;
    TWay link;
    int64_t median;
  };
  const TLinkCase links[] = {
      {"quiet", Uniform(50, 20), 100},
      {"uniform 20 +- 10 ms", Uniform(20000, 10000), 2000},
      {"normal 20 ms, 10 ms", Normal(20000, 10000), 2000},
      {"normal 20 ms, 10 ms, 5% lost", Normal(20000, 10000, 0.05), 2000},
      {"heavy tail over 2 ms", simulatedway::HeavyTail(2000, 3000), 2000},
      {"1 s round trips", Uniform(500000, 5000), 2000},
      {"normal 100 ms, 80 ms", Normal(100000, 80000), 3000},
  };
  for (const TLinkCase& c : links) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      const TWorldOutcome outcome = RunWorld(Session(3, c.link, seed));
      for (const TNodeOutcome& node : outcome.nodes) {
        EXPECT_LE(node.medianError, c.median)
            << c.name << ", seed " << seed << ":" << outcome.Describe();
        EXPECT_EQ(node.silent + node.disagreeing, 0)
            << c.name << ", seed " << seed << ":" << outcome.Describe();
      }
    }
  }
  const struct {
    const char* name;
    size_t node;
    TClockStep step;
  } steps[] = {
      {"a member's clock back 5.3 s", 1, {30 * KSecond, -5300000, false}},
      {"a member's clock forward 2 s", 2, {30 * KSecond, 2000000, false}},
      {"the founder's clock back 5.3 s", 0, {30 * KSecond, -5300000, false}},
      {"the founder stopped 10 s", 0, {30 * KSecond, 10 * KSecond, true}},
      {"a member stopped 10 s", 2, {30 * KSecond, 10 * KSecond, true}},
  };
  for (const auto& c : steps) {
    for (const int n : {3, 4}) {
      TWorld world = Session(n);
      world.nodes[c.node].step = c.step;
      const TWorldOutcome outcome = RunWorld(world);
      for (const TNodeOutcome& node : outcome.nodes)
        EXPECT_EQ(node.silent + node.disagreeing, 0)
            << c.name << ", " << n << " nodes:" << outcome.Describe();
    }
  }
}

} // namespace
} // namespace kestrix
