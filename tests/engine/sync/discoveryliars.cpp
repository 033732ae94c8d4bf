// The measurement on real sockets against members whose time is wrong or late, inside network
// namespaces the tests make themselves: a node behind a slow link joins on the founder's time, and
// a member that answers 30 ms off, a founder that answers with random times and a crowd of founders
// that answer probes but no burst move no node's time and hold no join up.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sync/receivingtest.h"

namespace kestrix {
namespace {

using namespace receivingtest;

// Founders of the smallest sessions on the link, all at one address, each with a responder socket
// of its own that answers every time request at once with its id and session but with a random
// time up to 3 s off: a single request (a probe) finds each of them answering, and the replies of a
// burst disagree by far more than their round trips. Founder n has node id 11 0 0 0 0 0 n n+1 and
// session 0 0 0 0 0 0 n n+1; each announces once every 100 ms.
class TLyingFounders {
public:
  TLyingFounders(const std::string& address, uint8_t count) : mSender(address) {
    for (uint8_t n = 0; n < count; ++n) {
      TLiar& liar = mLiars.emplace_back(address);
      liar.node = {0x11, 0, 0, 0, 0, 0, n, static_cast<uint8_t>(n + 1)};
      liar.session = {0, 0, 0, 0, 0, 0, n, static_cast<uint8_t>(n + 1)};
      liar.announcement = Announcement(liar.node, liar.session, 1, liar.responder.LocalEndpoint());
    }
    mThread = std::thread([this] { Run(); });
  }
  ~TLyingFounders() {
    mStop = true;
    mThread.join();
  }
  int64_t Answered() const { return mAnswered; }

private:
  struct TLiar {
    explicit TLiar(const std::string& address) : responder(address) {}
    TTestUdpSocket responder;
    TNodeId node{};
    TNodeId session{};
    std::vector<uint8_t> announcement;
    int64_t nextAnnouncement = 0;
  };

  void Run() {
    while (!mStop) {
      bool heard = false;
      for (TLiar& liar : mLiars) {
        if (MonotonicMicroseconds() >= liar.nextAnnouncement) {
          mSender.Send(liar.announcement);
          liar.nextAnnouncement = MonotonicMicroseconds() + 100000;
        }
        heard = Answer(liar) || heard;
      }
      if (!heard)
        std::this_thread::sleep_for(1ms);
    }
  }

  // Answers the request waiting on the liar's socket; false when none waits.
  bool Answer(TLiar& liar) {
    uint8_t bytes[discovery::KMaxMessageSize];
    TIpv4Endpoint from;
    const std::optional<size_t> size = liar.responder.Receive(bytes, from);
    if (!size)
      return false;
    std::optional<discovery::TTimeMessage> request = discovery::ReadTimeMessage({bytes, *size});
    if (!request || request->type != discovery::KTimeRequest)
      return true;
    mState = mState * 6364136223846793005ull + 1442695040888963407ull;
    const discovery::TTimeMessage reply = discovery::TimeReply(
        *request, liar.node, liar.session,
        request->hostTime + static_cast<int64_t>(mState >> 33) % 6000001 - 3000000, {});
    const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
    liar.responder.Send({bytes, static_cast<size_t>(end - bytes)}, from);
    ++mAnswered;
    return true;
  }

  TGroupSender mSender;
  std::deque<TLiar> mLiars;
  uint64_t mState = 1;
  std::atomic<int64_t> mAnswered{0};
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// A node of a session that announces it and answers time requests with the test's monotonic
// clock as its network time, plus `lie`, and with `claim` (none: a founder's), behind a link of
// `oneWay` each way: its responder reads the time a one-way delay after a request came and sends
// the reply a one-way delay later still (a user-space delaying hub in front of a responder).
class TFakeMember {
public:
  TFakeMember(const std::string& address, const TNodeId& node, const TNodeId& session,
              int64_t oneWay, int64_t lie = 0, const TTimeline& timeline = {},
              const discovery::TTimeClaim& claim = {})
      : mSender(address), mResponder(address), mNode(node), mSession(session), mOneWay(oneWay),
        mLie(lie), mClaim(claim) {
    TAnnouncedState state;
    state.nodeId = node;
    state.sessionId = session;
    state.timeline = timeline;
    state.endpoint = mResponder.LocalEndpoint();
    uint8_t bytes[discovery::KMaxMessageSize];
    const uint8_t* end = discovery::WriteStateMessage(
        node, 1, discovery::KStateAnnouncement, discovery::MakeAnnouncementPayload(state), bytes);
    mAnnouncement.assign(static_cast<const uint8_t*>(bytes), end);
    mThread = std::thread([this] { Run(); });
  }
  ~TFakeMember() {
    mStop = true;
    mThread.join();
  }

private:
  struct TPending {
    int64_t stampAt;
    int64_t sendAt = 0; // a one-way delay after the stamp, once stamped
    TIpv4Endpoint from;
    discovery::TTimeMessage reply;
  };

  void Run() {
    int64_t nextAnnouncement = 0;
    while (!mStop) {
      const int64_t now = MonotonicMicroseconds();
      if (now >= nextAnnouncement) {
        mSender.Send(mAnnouncement);
        nextAnnouncement = now + 100000;
      }
      Receive(now);
      Reply(now);
      std::this_thread::sleep_for(200us);
    }
  }

  void Receive(int64_t now) {
    uint8_t bytes[discovery::KMaxMessageSize];
    TIpv4Endpoint from;
    const std::optional<size_t> size = mResponder.Receive(bytes, from);
    if (!size)
      return;
    const std::optional<discovery::TTimeMessage> request =
        discovery::ReadTimeMessage({bytes, *size});
    if (!request || request->type != discovery::KTimeRequest)
      return;
    mPending.push_back(
        {now + mOneWay, 0, from, discovery::TimeReply(*request, mNode, mSession, 0, mClaim)});
  }

  // Stamps the requests that came a one-way delay ago, and sends the stamped ones a one-way delay
  // after their stamp: a thread that wakes late stamps late and sends as much later, so that its
  // lateness lengthens the round trip, as a queue would, instead of shifting the stamp within it.
  void Reply(int64_t now) {
    for (TPending& pending : mPending) {
      if (pending.sendAt == 0 && now >= pending.stampAt) {
        pending.reply.networkTime = now + mLie;
        pending.sendAt = now + mOneWay;
      }
    }
    std::erase_if(mPending, [&](const TPending& pending) {
      if (pending.sendAt == 0 || now < pending.sendAt)
        return false;
      uint8_t bytes[discovery::KMaxMessageSize];
      const uint8_t* end = discovery::WriteTimeMessage(pending.reply, bytes);
      mResponder.Send({bytes, static_cast<size_t>(end - bytes)}, pending.from);
      return true;
    });
  }

  TGroupSender mSender;
  TTestUdpSocket mResponder;
  TNodeId mNode;
  TNodeId mSession;
  int64_t mOneWay;
  int64_t mLie;
  discovery::TTimeClaim mClaim;
  std::vector<uint8_t> mAnnouncement;
  std::vector<TPending> mPending;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// The smoke test of a join over a slow link (the simulated links test how soon, at many delays): a
// late answer is slow, not silent, and the node joins on 240 ms round trips, on the founder's time.
// The bounds are generous for a machine that runs the whole suite at once, whose threads wake late.
TEST(DiscoveryLiars, ANodeBehindASlowLinkJoinsOnTheFoundersTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    const TNodeId session = {0, 0, 0, 0, 0, 0, 0, 7};
    TFakeMember founder("127.0.0.1", {0x55, 0, 0, 0, 0, 0, 0, 7}, session, 120000);
    TSyncNetworkController node(nullptr, OptionsFor("127.0.0.1", 1, 10));
    node.Start();
    ExpectEventually([&] { return node.CurrentSessionId() == session; },
                     "the join over 240 ms round trips");
    CHILD_EXPECT(node.Counters().silentPeers.load() == 0);
    // The founder's network time is the monotonic clock, as is the node's host clock. A stamp
    // late by as much as the round trip's excess over 240 ms is not told from a true one.
    const int64_t apart =
        node.NetworkTimeTransform().HostToNetwork(node.HostTimeNow()) - MonotonicMicroseconds();
    const int64_t allowed = 5000 + std::max<int64_t>(node.MeasuredRoundTrip() - 240000, 0);
    if (std::abs(apart) > allowed)
      test::FailInChild(__FILE__, __LINE__,
                        "network time off the founder's by " + std::to_string(apart) +
                            " us, more than " + std::to_string(allowed) +
                            " us, after a round trip of " +
                            std::to_string(node.MeasuredRoundTrip()) + " us");
  });
}

// The smoke test of a liar among true members (the simulated session tests liars heard first and
// last, colluders and half-liars): of two members of the founder's session heard before the second
// node starts, each claiming what a member claims, one answers true and one 30 ms off. The second
// checks them against each other and the founder, passes the liar over and keeps the founder's
// time, and so does the founder.
TEST(DiscoveryLiars, AMemberThatAnswers30MsOffIsPassedOverAndMovesNoNode) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::EnterNetworkNamespace(spaces[0]);
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(spaces[2]);
    // The founder's network time is its host time, the monotonic clock.
    const discovery::TTimeClaim membersClaim{200, first->NodeId()};
    TFakeMember liar("169.254.77.3", {0x33, 0, 0, 0, 0, 0, 0, 3}, first->SessionId(), 0, 30000,
                     first->HostTimeline(), membersClaim);
    TFakeMember member("169.254.77.3", {0x44, 0, 0, 0, 0, 0, 0, 4}, first->SessionId(), 0, 0,
                       first->HostTimeline(), membersClaim);
    std::this_thread::sleep_for(300ms);
    test::EnterNetworkNamespace(spaces[1]);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.remeasureMs = 500;
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    second->Start();
    test::EnterNetworkNamespace(spaces[0]);
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");
    ExpectEventually([&] { return second->Counters().disagreeingMembers.load() >= 1; },
                     "the liar passed over (" +
                         std::to_string(second->Counters().heldSamples.load()) + " samples held, " +
                         std::to_string(SteadyTimeApart(*first, *second)) + " us off the founder)");
    int64_t furthest = 0;
    int64_t allowed = 0;
    for (int i = 0; i < 50; ++i) {
      furthest = std::max(furthest, std::abs(SteadyTimeApart(*first, *second)));
      furthest = std::max(furthest, std::abs(first->NetworkTimeTransform().intercept));
      allowed = std::max(allowed, 1000 + second->MeasuredRoundTrip() / 2);
      std::this_thread::sleep_for(20ms);
    }
    if (furthest > allowed)
      test::FailInChild(__FILE__, __LINE__,
                        "the second's network time off the founder's by " +
                            std::to_string(furthest) + " us, more than " + std::to_string(allowed) +
                            " us");
  });
}

// The founder of the smallest session on the link answers every time request with a random time.
// Its bursts are refused (their replies disagree by far more than their round trips), and the two
// nodes that reach each other join one session of their own: neither's network time moves by more
// than the reading and half a round trip.
TEST(DiscoveryLiars, AFounderThatAnswersWithRandomTimesMovesNoNodesTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    test::EnterNetworkNamespace(spaces[2]);
    std::optional<TLyingFounders> liar(std::in_place, "169.254.77.3", 1);

    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 10);
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");

    // Every node's offset from its start: the founder's network time is its host time.
    const int64_t start = SteadyTimeApart(*first, *second);
    int64_t furthest = 0;
    int64_t allowed = 0;
    const int64_t until = MonotonicMicroseconds() + 3000000;
    while (MonotonicMicroseconds() < until) {
      CHILD_EXPECT(first->CurrentSessionId() == first->SessionId());
      CHILD_EXPECT(second->CurrentSessionId() == first->SessionId());
      furthest = std::max(furthest, std::abs(SteadyTimeApart(*first, *second) - start));
      furthest = std::max(furthest, std::abs(first->NetworkTimeTransform().intercept));
      // A new sample may move the second's time within half its round trip (and the reading).
      allowed = std::max(allowed, 1000 + second->MeasuredRoundTrip() / 2);
      std::this_thread::sleep_for(20ms);
    }
    const int64_t answered = liar->Answered();
    liar.reset();
    if (furthest > allowed)
      test::FailInChild(__FILE__, __LINE__,
                        "a node's time moved by " + std::to_string(furthest) + " us, more than " +
                            std::to_string(allowed) + " us");
    CHILD_EXPECT(answered > 0);
    CHILD_EXPECT(first->Counters().refusedBursts.load() + second->Counters().refusedBursts.load() >=
                 1);
    CHILD_EXPECT(CountLogged(log, "times that disagree") >= 1);
  });
}

// Eight such founders, each of its own session at its own responder endpoint: every one answers
// its probe but no burst agrees. Tried one after the other, they would keep the measurement busy
// for good if an answered probe made each of them a fresh peer again; as it is, each is passed
// over twice as long after each refused burst, so the two nodes that reach each other still join
// and stay.
TEST(DiscoveryLiars, ACrowdOfFoundersThatAnswerProbesButNoBurstHoldsNoJoinUp) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::EnterNetworkNamespace(spaces[2]);
    const TLyingFounders liars("169.254.77.3", 8);
    std::this_thread::sleep_for(300ms);
    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 10);

    ExpectTogether(*first, *second);
    CHILD_EXPECT(liars.Answered() > 0);
    for (const TSyncNetworkController* node : {first.get(), second.get()})
      CHILD_EXPECT(node->Counters().silentPeers.load() <= 8);
  });
}

} // namespace
} // namespace kestrix
