// The smoke tests of the measurement on real sockets through a delaying hub in user space
// (tests/engine/sync/support/delayinghub.h): three controllers, each in a network namespace of
// its own, reach each other only through the hub, which delays, loses and reorders what it carries.
// The simulated links test how close and how soon, case by case; these check, with bounds generous
// for a machine that runs the whole suite at once, that the same holds of the real sockets, the
// real threads and the kernel's queues. One machine clock: the founder's network time is its host
// time, the monotonic clock, which is each member's host clock too.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sync/receivingtest.h"
#include "tests/engine/sync/support/delayinghub.h"

namespace kestrix {
namespace {

using namespace receivingtest;

// A founder and two members, each in a namespace of its own behind the hub, the founder made
// first so that its session is the oldest.
struct TThreeNodes {
  std::vector<int> spaces;
  std::unique_ptr<TDelayingHub> hub;
  std::vector<std::unique_ptr<TSyncNetworkController>> nodes;

  explicit TThreeNodes(const simulatedway::TWay& way) {
    for (int i = 0; i < 3; ++i)
      spaces.push_back(test::EnterNewNetworkNamespace());
    hub = std::make_unique<TDelayingHub>(spaces, way);
    for (const int space : spaces) {
      test::EnterNetworkNamespace(space);
      nodes.push_back(
          std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("127.0.0.1", 1, 10)));
      nodes.back()->Start();
      std::this_thread::sleep_for(5ms);
    }
  }
  const TSyncNetworkController& Founder() const { return *nodes[0]; }
  bool Joined() const {
    return std::all_of(nodes.begin(), nodes.end(), [&](const auto& node) {
      return node->CurrentSessionId() == Founder().SessionId() && node->PeerCount() == 2;
    });
  }
  std::string Describe() const {
    std::string text;
    for (const auto& node : nodes)
      text += " [session " + std::to_string(node->CurrentSessionId() == Founder().SessionId()) +
              ", peers " + std::to_string(node->PeerCount()) + ", apart " +
              std::to_string(SteadyTimeApart(Founder(), *node)) + " us, rate " +
              std::to_string(node->ClockRate()) + ", round trip " +
              std::to_string(node->MeasuredRoundTrip()) + " us, silent " +
              std::to_string(node->Counters().silentPeers.load()) + "]";
    return text + ", hub carried " + std::to_string(hub->Carried()) + ", lost " +
           std::to_string(hub->Lost()) + ", dropped " + std::to_string(hub->Dropped());
  }
};

// Through jitter, and through loss beside it, the members stay near the founder's time at the
// median and take no rate far from 1, and the founder keeps its own clock.
TEST(DiscoveryHub, MembersBehindAJitteryHubKeepTheFoundersTimeAndTheRate) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  const struct {
    const char* name;
    simulatedway::TWay way;
    int64_t medianApart; // microseconds
  } cases[] = {
      {"normal 20 ms, 10 ms", simulatedway::Normal(20000, 10000), 3000},
      {"normal 20 ms, 10 ms, 5% lost", simulatedway::Normal(20000, 10000, 0.05), 6000},
  };
  for (const auto& c : cases) {
    test::ExpectInChildProcess([&] {
      const TThreeNodes three(c.way);
      if (!WaitFor([&] { return three.Joined(); }, 30000000))
        test::FailInChild(__FILE__, __LINE__,
                          std::string(c.name) + ": never joined:" + three.Describe());
      // A while for the estimate, then every 50 ms for 10 s.
      std::this_thread::sleep_for(5s);
      std::vector<int64_t> apart;
      double farthestRate = 1;
      const int64_t until = MonotonicMicroseconds() + 10000000;
      while (MonotonicMicroseconds() < until) {
        for (size_t member = 1; member < three.nodes.size(); ++member) {
          apart.push_back(std::abs(SteadyTimeApart(three.Founder(), *three.nodes[member])));
          const double rate = three.nodes[member]->ClockRate();
          if (std::fabs(rate - 1) > std::fabs(farthestRate - 1))
            farthestRate = rate;
        }
        CHILD_EXPECT(three.Joined());
        std::this_thread::sleep_for(50ms);
      }
      std::sort(apart.begin(), apart.end());
      const int64_t median = apart[apart.size() / 2];
      if (median > c.medianApart || std::fabs(farthestRate - 1) > 100e-6 ||
          three.Founder().FollowingMembers())
        test::FailInChild(__FILE__, __LINE__,
                          std::string(c.name) + ": median " + std::to_string(median) +
                              " us apart, rate " + std::to_string(farthestRate) + ":" +
                              three.Describe());
    });
  }
}

// Round trips of 1 s, five times a first reply window (a window that late timers stretch by a few
// milliseconds would still miss every reply): every node joins the founder's session and none logs
// a true peer as silent.
TEST(DiscoveryHub, NoTruePeerBehindASlowHubIsTakenForSilent) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const TThreeNodes three(simulatedway::Uniform(500000, 5000));
    if (!WaitFor([&] { return three.Joined(); }, 30000000))
      test::FailInChild(__FILE__, __LINE__, "never joined:" + three.Describe());
    std::this_thread::sleep_for(3s);
    for (const auto& node : three.nodes) {
      if (node->Counters().silentPeers.load() != 0)
        test::FailInChild(__FILE__, __LINE__, "a true peer taken for silent:" + three.Describe());
    }
  });
}

} // namespace
} // namespace kestrix
