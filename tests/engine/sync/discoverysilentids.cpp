// The join rule on real sockets among ids that never answer, inside network namespaces the tests
// make themselves: a stream of fresh silent ids is counted in a bounded number of log lines, nodes
// that reach each other join one session beside an oldest one they cannot reach or a crowd of
// silent ids or a crowd that answers late at many addresses, and an announced timeline at the end
// of the range leaves the session free to change its tempo. Times are judged in announcement
// periods.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sync/receivingtest.h"

namespace kestrix {
namespace {

using namespace receivingtest;

// Devices on the link, at one address, that announce sessions once a period each (spread over the
// period), naming as their responder a port there where nothing answers: device n has node id
// de ad n n 0 0 0 1 and announces the session `sessionOf(n)`.
class TSilentDevices {
public:
  TSilentDevices(const std::string& address, uint32_t count, uint8_t ttl,
                 std::chrono::microseconds period,
                 const std::function<TNodeId(uint32_t)>& sessionOf)
      : mSender(address) {
    for (uint32_t n = 0; n < count; ++n) {
      const TNodeId node = {0xde, 0xad, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0,
                            0,    1};
      mAnnouncements.push_back(
          Announcement(node, sessionOf(n), ttl, {*TIpv4Address::Parse(address), 9}));
    }
    mThread = std::thread([this, period] {
      const auto spacing = period / mAnnouncements.size();
      while (!mStop) {
        for (const std::vector<uint8_t>& announcement : mAnnouncements) {
          mSender.Send(announcement);
          std::this_thread::sleep_for(spacing);
        }
      }
    });
  }
  ~TSilentDevices() {
    mStop = true;
    mThread.join();
  }

private:
  TGroupSender mSender;
  std::vector<std::vector<uint8_t>> mAnnouncements;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// How many lines a node logs for the silent peers it counted: the first KSilentPeersLogged, then
// one at every power of two.
size_t SilenceLines(int64_t silentPeers) {
  size_t lines = 0;
  for (int64_t n = 1; n <= silentPeers; ++n) {
    if (n <= TSyncMeasurement::KSilentPeersLogged || (n & (n - 1)) == 0)
      ++lines;
  }
  return lines;
}

// A stream of fresh ids in a smaller session, all naming one responder endpoint that never
// answers: every one is found silent and counted, but the log gets the first few and then a line
// at every power of two of the count, so that ids without end fill neither memory nor the log.
TEST(DiscoverySilentIds, AStreamOfFreshSilentIdsIsCountedInABoundedNumberOfLogLines) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    TSyncNetworkController node(nullptr, OptionsFor("127.0.0.1", 1, 10));
    node.Start();
    TGroupSender sender("127.0.0.1");
    const TNodeId smaller = {0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<uint8_t> each = Announcement({0xee, 0, 0, 0, 0, 0, 0, 0}, smaller, 5);
    ExpectEventually(
        [&] {
          sender.Send(each);
          return node.Counters().silentPeers.load() == 1;
        },
        "the endpoint found silent");
    // The datagram is changed in place: ids 1 to 20,000.
    for (uint32_t n = 1; n <= 20000; ++n) {
      for (int i = 0; i < 4; ++i)
        each[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
      sender.Send(each);
      if (n % 64 == 0)
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    const int64_t silent = node.Counters().silentPeers.load();
    CHILD_EXPECT(silent > 200);
    const size_t logged = CountLogged(log, "answered none of the time requests");
    if (logged != SilenceLines(silent) || logged > 64)
      test::FailInChild(__FILE__, __LINE__,
                        std::to_string(logged) + " lines for " + std::to_string(silent) +
                            " silent peers");
    // Outside input, not a fault of this node: on a channel of its own.
    size_t onInputChannel = 0;
    for (const std::string& message : log.MessagesOn(KRefusedInputChannel))
      onInputChannel += message.find("answered none of the time requests") != std::string::npos;
    CHILD_EXPECT_EQ(onInputChannel, logged);
  });
}

// How the oldest of three nodes on one link cannot be reached: its address and whether it is a
// node (else a device).
struct TUnreachableOldest {
  const char* name;
  const char* address;
  bool node;
};

void PrintTo(const TUnreachableOldest& oldest, std::ostream* out) {
  *out << oldest.name;
}

class UnreachableOldest : public testing::TestWithParam<TUnreachableOldest> {};

// Three nodes on one link; the oldest, whose session id is the smallest, cannot be reached by the
// other two: a node on another subnet of the link, to which no request can even be sent, or a
// device whose responder never answers. The first of the other two starts and tries the oldest;
// the second joins its session within three announcement periods of its start, and the two stay
// there while the oldest goes on announcing and is tried again a period, then two, after each
// silent try, which each of them logs once: at once where no request can be sent, else once the
// oldest stayed silent for the longest reply window.
TEST_P(UnreachableOldest, NodesThatReachEachOtherJoinOneSessionWithinThreePeriodsAndStay) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  constexpr int64_t kPeriod = 500000; // ttl 5 s, ratio 10
  const TUnreachableOldest& c = GetParam();
  test::ExpectInChildProcess([&] {
    const std::vector<int> spaces = test::MakeNamespacesOnOneLink(
        {"169.254.77.1/24", "169.254.77.2/24", std::string(c.address) + "/24"});
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    test::EnterNetworkNamespace(spaces[2]);
    std::unique_ptr<TSyncNetworkController> oldest;
    std::optional<TSilentDevices> device;
    if (c.node) {
      oldest = std::make_unique<TSyncNetworkController>(nullptr, OptionsFor(c.address, 5, 10));
      oldest->Start();
    } else {
      device.emplace(c.address, 1, 5, 100ms,
                     [](uint32_t) { return TNodeId{0, 0, 0, 0, 0, 0, 0, 1}; });
    }
    std::this_thread::sleep_for(5ms);
    test::EnterNetworkNamespace(spaces[0]);
    auto first =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 5, 10));
    first->Start();
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kPeriod));
    test::EnterNetworkNamespace(spaces[1]);
    auto second =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.2", 5, 10));
    second->Start();
    test::EnterNetworkNamespace(spaces[0]);

    auto together = [&] {
      return second->CurrentSessionId() == first->SessionId() &&
             first->CurrentSessionId() == first->SessionId() && first->PeerCount() == 1 &&
             second->PeerCount() == 1;
    };
    ExpectEventually(together, "the two in one session");
    // The oldest is tried again a period, then two and four periods after each silent try.
    const int64_t until = MonotonicMicroseconds() + 10 * kPeriod;
    while (MonotonicMicroseconds() < until) {
      CHILD_EXPECT(together());
      std::this_thread::sleep_for(20ms);
    }
    CHILD_EXPECT_EQ(first->Counters().silentPeers.load(), 1);
    CHILD_EXPECT_EQ(second->Counters().silentPeers.load(), 1);
    CHILD_EXPECT(first->Counters().silentTries.load() >= 3);
    CHILD_EXPECT(second->Counters().silentTries.load() >= 2);
    CHILD_EXPECT_EQ(CountLogged(log, "answered none of the time requests"), 2u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    DiscoverySilentIds, UnreachableOldest,
    testing::Values(TUnreachableOldest{"ANodeOnAnotherSubnet", "10.99.0.3", true},
                    TUnreachableOldest{"ADeviceThatNeverAnswers", "169.254.77.3", false}),
    [](const testing::TestParamInfo<TUnreachableOldest>& info) {
      return std::string(info.param.name);
    });

// A crowd of silent ids at one address beside two nodes that reach each other: how many, and
// whether their sessions are smaller than the nodes' (so that the join rule would pick them,
// four ids to a session) or larger.
struct TSilentCrowd {
  const char* name;
  uint32_t count;
  bool smaller;
};

void PrintTo(const TSilentCrowd& crowd, std::ostream* out) {
  *out << crowd.name;
}

class SilentCrowd : public testing::TestWithParam<TSilentCrowd> {};

// The ids announce every 250 ms (ttl 1 s, ratio 4), more of them than the peer table holds in the
// larger crowds. The two nodes join one session (the simulated links judge how soon) and stay
// there, each counting the other as its one peer throughout: the silent ids neither hold the join
// up nor push the answering peer out of the table. Each silent id found silent is logged once.
TEST_P(SilentCrowd, TwoNodesThatReachEachOtherJoinAndStay) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  const TSilentCrowd& c = GetParam();
  test::ExpectInChildProcess([&] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    test::EnterNetworkNamespace(spaces[2]);
    const bool smaller = c.smaller;
    TSilentDevices crowd("169.254.77.3", c.count, 1, 250ms, [smaller](uint32_t n) {
      const auto group = static_cast<uint8_t>(n / 4);
      return smaller ? TNodeId{0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 10), group, 1}
                     : TNodeId{0xff, 0xff, 0, 0, 0, static_cast<uint8_t>(n >> 10), group, 1};
    });
    std::this_thread::sleep_for(300ms);
    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 5, 10);

    ExpectTogether(*first, *second);
    for (const TSyncNetworkController* node : {first.get(), second.get()}) {
      CHILD_EXPECT(node->Counters().silentPeers.load() <= int64_t{c.count});
      if (!c.smaller)
        CHILD_EXPECT_EQ(node->Counters().silentPeers.load(), 0);
    }
    CHILD_EXPECT_EQ(CountLogged(log, "answered none of the time requests"),
                    SilenceLines(first->Counters().silentPeers.load()) +
                        SilenceLines(second->Counters().silentPeers.load()));
  });
}

INSTANTIATE_TEST_SUITE_P(DiscoverySilentIds, SilentCrowd,
                         testing::Values(TSilentCrowd{"TenInSmallerSessions", 10, true},
                                         TSilentCrowd{"FortyInSmallerSessions", 40, true},
                                         TSilentCrowd{"TwoHundredInSmallerSessions", 200, true},
                                         TSilentCrowd{"AThousandInSmallerSessions", 1000, true},
                                         TSilentCrowd{"AThousandInALargerSession", 1000, false}),
                         [](const testing::TestParamInfo<TSilentCrowd>& info) {
                           return std::string(info.param.name);
                         });

// Two hundred ids at one address that never answer announce the younger node's own session before
// the older node starts, more of them than the peer table holds. A claim of the node's session
// protects no entry until its responder answers, so the crowd neither keeps the older node out of
// the younger one's table nor holds the join up: the two join and stay.
TEST(DiscoverySilentIds, ACrowdOfSilentIdsClaimingTheNodesOwnSessionKeepsNoPeerOut) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::EnterNetworkNamespace(spaces[0]);
    const auto first =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 1, 10));
    std::this_thread::sleep_for(5ms);
    test::EnterNetworkNamespace(spaces[1]);
    const auto second =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.2", 1, 10));
    second->Start();
    test::EnterNetworkNamespace(spaces[2]);
    const TNodeId claimed = second->SessionId();
    TSilentDevices crowd("169.254.77.3", 200, 1, 250ms, [claimed](uint32_t) { return claimed; });
    std::this_thread::sleep_for(600ms);
    first->Start();
    test::EnterNetworkNamespace(spaces[0]);
    ExpectTogether(*first, *second);
  });
}

// Two joined nodes; a third id announces their session for a while with timelines inside the
// reader's range on which the next tempo change would leave it (beat origin 2^53, time origin
// -2^53). Both refuse them where they arrive, and a tempo change made on either afterwards
// reaches both and their tempo callbacks.
TEST(DiscoverySilentIds, AnAnnouncedTimelineAtTheEndOfTheRangeLeavesTheSessionFreeToChangeTempo) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    std::atomic<double> firstTempo{0};
    std::atomic<double> secondTempo{0};
    const auto [first, second] = StartTwoNodes(
        firstSpace, secondSpace, 1, 10, [&](double tempo) { firstTempo = tempo; },
        [&](double tempo) { secondTempo = tempo; });
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");

    TGroupSender sender("169.254.77.1");
    const TNodeId poisoner = {7, 7, 7, 7, 7, 7, 7, 7};
    const int64_t networkNow = first->HostTimeNow();
    const std::vector<std::vector<uint8_t>> poisoned = {
        AnnouncementWithTimeline(poisoner, first->SessionId(), 1, 500000, KMaxTimelineOrigin,
                                 networkNow),
        AnnouncementWithTimeline(poisoner, first->SessionId(), 1, 500000, 1000000,
                                 -KMaxTimelineOrigin),
    };
    const int64_t until = MonotonicMicroseconds() + 1500000;
    while (MonotonicMicroseconds() < until) {
      for (const std::vector<uint8_t>& bytes : poisoned)
        sender.Send(bytes);
      std::this_thread::sleep_for(100ms);
    }
    CHILD_EXPECT(first->Counters().refusedTimelines.load() >= 2);
    CHILD_EXPECT(second->Counters().refusedTimelines.load() >= 2);

    TTimeline working{140, 0, second->HostTimeNow()};
    second->SetHostTimeline(working, second->HostTimeNow());
    ExpectEventually(
        [&] {
          // The tempo travels as whole microseconds per beat.
          const auto near = [](double tempo) { return std::fabs(tempo - 140) < 0.001; };
          return near(first->HostTimeline().tempo) && near(second->HostTimeline().tempo) &&
                 near(firstTempo) && near(secondTempo);
        },
        "the tempo change reaching both");
    CHILD_EXPECT_EQ(first->Counters().refusedChanges.load(), 0);
    CHILD_EXPECT_EQ(second->Counters().refusedChanges.load(), 0);
  });
}

// Ids at addresses of their own on the link, each in an older session of its own, that announce
// once a period each and answer time requests truly (their network time is the machine's
// monotonic clock) but `late` after each arrives. Node n is at 169.254.80.0 + n + 1, with node id
// 1a 7e n n 0 0 0 1.
class TLateCrowd {
public:
  TLateCrowd(const std::string& device, uint32_t count, std::chrono::microseconds late)
      : mSender("169.254.77.3"), mLate(late.count()) {
    for (uint32_t n = 0; n < count; ++n) {
      const uint32_t address = 0xa9fe5000u + n + 1; // 169.254.80.1 on
      const std::string text = TIpv4Address{address}.ToString();
      test::Ip({"addr", "add", text + "/16", "dev", device});
      auto socket = std::make_unique<TTestUdpSocket>(text);
      const TNodeId node = {0x1a, 0x7e, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0,
                            0,    1};
      const TNodeId session = {0, 0, 0, 0, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                               1};
      mAnnouncements.push_back(Announcement(node, session, 1, socket->LocalEndpoint()));
      mMembers.push_back({node, session, std::move(socket)});
    }
    mThread = std::thread([this] { Run(); });
  }
  ~TLateCrowd() {
    mStop = true;
    mThread.join();
  }

private:
  struct TMember {
    TNodeId node;
    TNodeId session;
    std::unique_ptr<TTestUdpSocket> socket;
  };
  struct TPending {
    int64_t at;
    size_t member;
    TIpv4Endpoint to;
    int64_t hostTime;
  };

  void Run() {
    std::vector<pollfd> polled;
    for (const TMember& member : mMembers)
      polled.push_back({member.socket->Descriptor(), POLLIN, 0});
    const int64_t spacing = 250000 / static_cast<int64_t>(mAnnouncements.size());
    int64_t nextAnnouncement = 0;
    size_t announced = 0;
    while (!mStop) {
      const int64_t now = MonotonicMicroseconds();
      while (now >= nextAnnouncement) {
        mSender.Send(mAnnouncements[announced++ % mAnnouncements.size()]);
        nextAnnouncement = (nextAnnouncement == 0 ? now : nextAnnouncement) + spacing;
      }
      if (poll(polled.data(), polled.size(), 1) > 0)
        Receive(polled, now);
      Answer(MonotonicMicroseconds());
    }
  }

  void Receive(std::vector<pollfd>& polled, int64_t now) {
    for (size_t m = 0; m < polled.size(); ++m) {
      if ((polled[m].revents & POLLIN) == 0)
        continue;
      uint8_t bytes[discovery::KMaxMessageSize];
      TIpv4Endpoint from;
      const std::optional<size_t> size = mMembers[m].socket->Receive(bytes, from);
      const std::optional<discovery::TTimeMessage> request =
          size ? discovery::ReadTimeMessage({bytes, *size}) : std::nullopt;
      if (request && request->type == discovery::KTimeRequest)
        mPending.push_back({now + mLate, m, from, request->hostTime});
    }
  }

  void Answer(int64_t now) {
    for (auto pending = mPending.begin(); pending != mPending.end();) {
      if (pending->at > now) {
        ++pending;
        continue;
      }
      discovery::TTimeMessage request;
      request.hostTime = pending->hostTime;
      const discovery::TTimeMessage reply =
          discovery::TimeReply(request, mMembers[pending->member].node,
                               mMembers[pending->member].session, MonotonicMicroseconds(), {});
      uint8_t bytes[discovery::KMaxMessageSize];
      const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
      mMembers[pending->member].socket->Send({bytes, static_cast<size_t>(end - bytes)},
                                             pending->to);
      pending = mPending.erase(pending);
    }
  }

  TGroupSender mSender;
  int64_t mLate;
  std::vector<TMember> mMembers;
  std::vector<std::vector<uint8_t>> mAnnouncements;
  std::vector<TPending> mPending;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Beside 300 ids at 300 addresses, in sessions older than theirs, that answer truly but 600 ms
// late (more of them than a peer table holds), two nodes that reach each other end in one session
// within 20 s and stay there: each joins the oldest session it holds, and once it has, the peers of
// younger sessions give way in its table to ids of older ones and to the other node, whose session
// it then weighs too, until both are in the oldest session of all.
TEST(DiscoverySilentIds, TwoNodesBesideACrowdThatAnswersLateAtManyAddressesEndInOneSession) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/16", "169.254.77.2/16", "169.254.77.3/16"});
    test::EnterNetworkNamespace(spaces[2]);
    TLateCrowd crowd("kxc", 300, 600ms);
    std::this_thread::sleep_for(300ms);
    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 4);
    const TNodeId oldest = {0, 0, 0, 0, 1, 0, 0, 1};
    const auto together = [&] {
      return first->CurrentSessionId() == oldest && second->CurrentSessionId() == oldest;
    };
    ExpectEventually(together, "the two in one session");
    const int64_t until = MonotonicMicroseconds() + 3000000;
    while (MonotonicMicroseconds() < until) {
      CHILD_EXPECT(together());
      std::this_thread::sleep_for(20ms);
    }
  });
}

} // namespace
} // namespace kestrix
