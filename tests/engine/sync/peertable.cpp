// The peer table: expiry by the announced ttl, the bound on its size under a flood of new node ids,
// the join rule, and which of two timelines of one session wins.
#include "engine/sync/peertable.h"

#include <gtest/gtest.h>

#include "engine/sync/syncnetworkcontroller.h"

namespace kestrix {
namespace {

TNodeId Id(uint32_t n) {
  return {0,
          0,
          0,
          0,
          static_cast<uint8_t>(n >> 24),
          static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// The session of the node that keeps the table.
const TNodeId kOwn = Id(1000000);

discovery::TReceivedState Announcement(uint32_t node, uint32_t session, uint8_t ttl) {
  discovery::TReceivedState state;
  state.nodeId = Id(node);
  state.ttl = ttl;
  state.payload.sessionId = Id(session);
  state.payload.microsPerBeat = 500000;
  state.payload.address = 0x0a000001;
  state.payload.port = 4000;
  return state;
}

TPeer Answered(TPeer peer) {
  peer.answered = true;
  return peer;
}

TEST(TPeerTable, APeerLastsItsAnnouncedTtlAndALaterAnnouncementRenewsIt) {
  TPeerTable peers;
  peers.Update(TPeer::From(Announcement(1, 100, 1), 7, 0), kOwn);
  peers.Update(TPeer::From(Announcement(2, 100, 5), 7, 0), kOwn);
  EXPECT_FALSE(peers.Expire(999999));
  EXPECT_TRUE(peers.Expire(1000000));
  EXPECT_EQ(peers.Find(Id(1)), nullptr);
  ASSERT_NE(peers.Find(Id(2)), nullptr);
  EXPECT_EQ(peers.Find(Id(2))->interfaceAddress, 7u);

  peers.Update(TPeer::From(Announcement(2, 200, 5), 9, 4000000), kOwn);
  EXPECT_EQ(peers.Size(), 1u);
  EXPECT_FALSE(peers.Expire(8999999));
  EXPECT_EQ(peers.CountInSession(Id(100)), 0);
  EXPECT_EQ(peers.CountInSession(Id(200)), 1);
  EXPECT_TRUE(peers.Expire(9000000));
  EXPECT_EQ(peers.Size(), 0u);
}

TEST(TPeerTable, AFloodOfNewNodeIdsEvictsTheOldestAndNeverGrowsPastTheCapacity) {
  TPeerTable peers(16);
  const size_t reserved = peers.Peers().capacity();
  for (uint32_t node = 1; node <= 20000; ++node)
    peers.Update(TPeer::From(Announcement(node, node, 5), 1, node), kOwn);
  EXPECT_EQ(peers.Size(), 16u);
  EXPECT_EQ(peers.Peers().capacity(), reserved);
  EXPECT_EQ(peers.Evictions(), 20000 - 16);
  EXPECT_EQ(peers.Find(Id(19984)), nullptr);
  for (uint32_t node = 19985; node <= 20000; ++node)
    EXPECT_NE(peers.Find(Id(node)), nullptr) << node;
}

TEST(TPeerTable, EveryNodeJoinsTheSessionWithTheSmallestId) {
  TPeerTable peers;
  EXPECT_EQ(peers.FirstSession(Id(50), 0), Id(50));
  peers.Update(Answered(TPeer::From(Announcement(1, 70, 5), 1, 10)), kOwn);
  EXPECT_EQ(peers.FirstSession(Id(50), 0), Id(50));
  peers.Update(TPeer::From(Announcement(2, 30, 5), 1, 20), kOwn);
  EXPECT_EQ(peers.FirstSession(Id(50), 0), Id(50)) << "node 2 has not answered yet";
  peers.Find(Id(2))->answered = true;
  peers.Update(TPeer::From(Announcement(3, 30, 5), 1, 30), kOwn);
  EXPECT_EQ(peers.FirstSession(Id(50), 0), Id(30));
  ASSERT_NE(peers.LatestOfSession(Id(30)), nullptr);
  EXPECT_EQ(peers.LatestOfSession(Id(30))->nodeId, Id(3));
  EXPECT_EQ(peers.LatestOfSession(Id(31)), nullptr);
}

// A peer passed over (its responder left time requests unanswered) neither decides the join rule
// nor is measured until its time is up; an announcement naming the same endpoint keeps that, one
// naming another endpoint ends it.
TEST(TPeerTable, APeerPassedOverIsLeftOutOfTheJoinRuleUntilItsTimeIsUp) {
  TPeerTable peers;
  peers.Update(Answered(TPeer::From(Announcement(1, 30, 5), 1, 10)), kOwn);
  peers.Update(Answered(TPeer::From(Announcement(2, 40, 5), 1, 20)), kOwn);
  peers.Update(Answered(TPeer::From(Announcement(3, 30, 5), 1, 30)), kOwn);
  peers.Find(Id(1))->silence.passedOverUntil = 1000;
  EXPECT_EQ(peers.FirstSession(Id(50), 999), Id(30)) << "node 3 still answers";
  EXPECT_EQ(peers.LatestAnsweringOfSession(Id(30), 999)->nodeId, Id(3));
  peers.Find(Id(3))->silence.passedOverUntil = 1000;
  EXPECT_EQ(peers.FirstSession(Id(50), 999), Id(40));
  EXPECT_EQ(peers.LatestAnsweringOfSession(Id(30), 999), nullptr);
  EXPECT_EQ(peers.LatestOfSession(Id(30))->nodeId, Id(3));
  EXPECT_EQ(peers.FirstSession(Id(50), 1000), Id(30)) << "tried again";

  peers.Update(TPeer::From(Announcement(1, 30, 5), 1, 40), kOwn);
  discovery::TReceivedState moved = Announcement(3, 30, 5);
  ++moved.payload.port;
  peers.Update(TPeer::From(moved, 1, 40), kOwn);
  EXPECT_TRUE(peers.Find(Id(1))->PassedOverAt(999));
  EXPECT_FALSE(peers.Find(Id(3))->PassedOverAt(999));
}

// A table full of ids that never answered: a new id replaces one of them, one passed over first,
// never a peer that answered nor a member of the node's own session until it is found silent; an
// id passed over is left out rather than replace one not yet tried; and a silent id's pass-over
// and logged silence come back with it after it was left out or its ttl ran out.
TEST(TPeerTable, IdsThatNeverAnsweredNeverPushOutAnAnsweringPeerOrTheOwnSession) {
  TPeerTable peers(4);
  peers.Update(Answered(TPeer::From(Announcement(1, 30, 5), 1, 10)), kOwn);
  peers.Update(TPeer::From(Announcement(2, 1000000, 5), 1, 20), kOwn);
  for (uint32_t node = 100; node < 1100; ++node)
    peers.Update(TPeer::From(Announcement(node, 20, 5), 1, 100 + node), kOwn);
  EXPECT_EQ(peers.Size(), 4u);
  EXPECT_NE(peers.Find(Id(1)), nullptr) << "answered";
  EXPECT_NE(peers.Find(Id(2)), nullptr) << "in the node's session";
  EXPECT_NE(peers.Find(Id(1098)), nullptr);
  EXPECT_NE(peers.Find(Id(1099)), nullptr);

  peers.Find(Id(1098))->silence = {1, 1000000000, 0, true};
  EXPECT_TRUE(peers.Update(TPeer::From(Announcement(2000, 20, 5), 1, 5000), kOwn));
  EXPECT_EQ(peers.Find(Id(1098)), nullptr) << "passed over, so replaced first";
  EXPECT_NE(peers.Find(Id(1099)), nullptr);
  EXPECT_FALSE(peers.Update(TPeer::From(Announcement(1098, 20, 5), 1, 6000), kOwn));
  EXPECT_EQ(peers.Find(Id(1098)), nullptr) << "passed over, so left out";
  EXPECT_EQ(peers.LeftOut(), 1);

  EXPECT_TRUE(peers.Expire(5100000));
  EXPECT_EQ(peers.Size(), 0u);
  EXPECT_TRUE(peers.Update(TPeer::From(Announcement(1098, 20, 5), 1, 6000000), kOwn));
  ASSERT_NE(peers.Find(Id(1098)), nullptr);
  EXPECT_TRUE(peers.Find(Id(1098))->PassedOverAt(6000000));
  EXPECT_TRUE(peers.Find(Id(1098))->silence.logged);
  EXPECT_EQ(peers.Find(Id(1098))->silence.silentBursts, 1);
  discovery::TReceivedState moved = Announcement(1098, 20, 5);
  ++moved.payload.port;
  peers.Update(TPeer::From(moved, 1, 6000001), kOwn);
  EXPECT_FALSE(peers.Find(Id(1098))->silence.Any()) << "another endpoint starts afresh";

  TPeerTable full(2);
  full.Update(Answered(TPeer::From(Announcement(1, 30, 5), 1, 10)), kOwn);
  full.Update(TPeer::From(Announcement(2, 1000000, 5), 1, 20), kOwn);
  EXPECT_FALSE(full.Update(TPeer::From(Announcement(3, 20, 5), 1, 30), kOwn));
  EXPECT_EQ(full.Find(Id(3)), nullptr);
  EXPECT_EQ(full.Evictions(), 0);
  // A member of the node's session found silent is given up like any other silent id.
  full.Find(Id(2))->silence = {1, 1000, 0, true};
  EXPECT_TRUE(full.Update(TPeer::From(Announcement(3, 20, 5), 1, 40), kOwn));
  EXPECT_EQ(full.Find(Id(2)), nullptr);
  EXPECT_NE(full.Find(Id(1)), nullptr) << "answered";
}

// A table full of peers that answered, as beside a crowd that answers late: a new node is left
// out while every peer announces an older session than the node's (the join rule may pick it),
// and takes the place of the youngest of those that announce a younger one (the join rule never
// moves there), whatever session the new node announces.
TEST(TPeerTable, APeerOfAYoungerSessionThanTheNodesGivesWayWhenEveryPeerAnswered) {
  TPeerTable full(3);
  for (uint32_t node = 1; node <= 3; ++node)
    full.Update(Answered(TPeer::From(Announcement(node, 10 * node, 5), 1, node)), kOwn);
  EXPECT_FALSE(full.Update(TPeer::From(Announcement(4, 2000000, 5), 1, 10), kOwn));
  EXPECT_EQ(full.Find(Id(4)), nullptr);

  // The node joined the session of 10: those of 20 and 30 are younger than its own now.
  const TNodeId joined = Id(10);
  EXPECT_TRUE(full.Update(TPeer::From(Announcement(4, 2000000, 5), 1, 20), joined));
  EXPECT_EQ(full.Find(Id(3)), nullptr) << "the youngest session gives way";
  EXPECT_NE(full.Find(Id(4)), nullptr);
  EXPECT_TRUE(full.Update(TPeer::From(Announcement(5, 15, 5), 1, 30), joined));
  EXPECT_EQ(full.Find(Id(4)), nullptr);
  EXPECT_NE(full.Find(Id(1)), nullptr) << "the node's own session is kept";
  EXPECT_NE(full.Find(Id(2)), nullptr);
  EXPECT_EQ(full.Evictions(), 2);
}

TEST(TPeerTable, ALargerBeatOriginWinsThenTheFasterTempoThenTheEarlierTime) {
  const TTimeline base{120, 5000000, 1000};
  const struct {
    TTimeline candidate;
    bool later;
  } cases[] = {
      {{120, 5000001, 0}, true},
      {{60, 4999999, 9999}, false},
      {{121, 5000000, 9999}, true},
      {{119, 5000000, 0}, false},
      {{120, 5000000, 999}, true},
      {{120, 5000000, 1000}, false},
      {{120.000001, 5000000, 1000}, false}, // the same micros per beat on the wire
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLaterTimeline(c.candidate, base), c.later)
        << c.candidate.tempo << " " << c.candidate.beatOrigin << " " << c.candidate.timeOrigin;
    if (c.later) {
      EXPECT_FALSE(IsLaterTimeline(base, c.candidate));
    }
  }
}

} // namespace
} // namespace kestrix
