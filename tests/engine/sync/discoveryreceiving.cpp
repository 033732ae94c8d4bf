// The receiving half on real sockets, inside network namespaces the tests make themselves: two
// controllers in two namespaces joined by a veth pair find each other, share one session and part
// within the ttl; a node whose clock runs fast finds the drift and keeps the session's time; a node
// that joined on slow round trips measures again and keeps the time; a node whose clock steps back
// is on the session's time again within seconds; interfaces that appear and go while a controller
// runs are announced on and dropped. Times are judged in announcement periods.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/engine/sync/receivingtest.h"

namespace kestrix {
namespace {

using namespace receivingtest;

int64_t WallMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(DiscoveryReceiving, TwoControllersAcrossAVethPairShareOneSessionAndPartWithinTheTtl) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    // Each controller's sockets are made on the network thread, which starts in the namespace of
    // the thread that made the controller.
    auto first =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 1, 10));
    first->Start();
    std::this_thread::sleep_for(5ms);
    test::EnterNetworkNamespace(secondSpace);
    auto second =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.2", 1, 10));
    second->Start();
    test::EnterNetworkNamespace(firstSpace);

    // The second joins the first's session (the simulated links judge how soon: a period to
    // measure a session of a single member before it follows it, as another member may yet be
    // heard); both count one peer.
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");
    ExpectEventually([&] { return first->PeerCount() == 1 && second->PeerCount() == 1; },
                     "both see a peer");
    CHILD_EXPECT(first->CurrentSessionId() == first->SessionId());
    // Both host timelines put the session's beat 0 at one host time: the two controllers read
    // one machine clock, so the measured transform is the identity within a millisecond and half
    // the shortest round trip of the time requests (the bound of the measurement's error).
    const int64_t apart = first->HostTimeline().timeOrigin - second->HostTimeline().timeOrigin;
    CHILD_EXPECT(second->MeasuredRoundTrip() > 0);
    if (std::abs(apart) >= 1000 + second->MeasuredRoundTrip() / 2)
      test::FailInChild(__FILE__, __LINE__, "beat 0 apart by " + std::to_string(apart) + " us");

    // A tempo change on either reaches the other.
    for (TSyncNetworkController* from : {second.get(), first.get()}) {
      TSyncNetworkController* to = from == first.get() ? second.get() : first.get();
      const double tempo = from == first.get() ? 133 : 87;
      TTimeline working{tempo, 0, from->HostTimeNow()};
      from->SetHostTimeline(working, from->HostTimeNow());
      ExpectEventually([&] { return std::fabs(to->HostTimeline().tempo - tempo) < 0.001; },
                       "a tempo change reaching the other");
    }

    // The second goes: the first is alone again (within the ttl, the peer table's test says).
    second.reset();
    ExpectEventually([&] { return first->PeerCount() == 0; }, "the first alone again");
  });
}

// The monotonic clock in nanoseconds: scaled by its microseconds per tick, a fake host clock that
// runs at another rate than the machine's.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(DiscoveryReceiving, ANodeWhoseClockRunsFastFindsTheDriftAndKeepsTheSessionsTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    // The second's host clock runs 400 parts per million fast: with slope 1 it would be 4 ms off
    // the session's time 10 s after it joined.
    constexpr double kFast = 1.0 + 400e-6;
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(secondSpace);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.counter = &SteadyNanoseconds;
    options.microsecondsPerTick = 0.001 * kFast;
    options.remeasureMs = 500; // the 32 samples kept span 16 s
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    std::this_thread::sleep_for(5ms);
    second->Start();
    test::EnterNetworkNamespace(firstSpace);
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");
    const int64_t joined = MonotonicMicroseconds();

    // The rate shows once the samples span 10 s, and settles on the true one.
    const double rate = 1.0 / kFast;
    ExpectEventually([&] { return std::fabs(second->ClockRate() - rate) < 30e-6; },
                     "the rate found");
    if (MonotonicMicroseconds() - joined < TNetworkTimeEstimator::KMinSlopeSpan)
      test::FailInChild(__FILE__, __LINE__, "a rate from samples less than 10 s apart");
    // The two agree on the session's time now: the founder's network time is its host time. Each
    // look reads the two clocks three times and keeps the closest, so that the test being held up
    // between its two reads (a loaded machine) is not taken for a difference.
    for (int i = 0; i < 20; ++i) {
      const int64_t apart = SteadyTimeApart(*first, *second);
      if (std::abs(apart) >= 300 + second->MeasuredRoundTrip() / 2)
        test::FailInChild(__FILE__, __LINE__,
                          "network time apart by " + std::to_string(apart) + " us");
      std::this_thread::sleep_for(50ms);
    }
    CHILD_EXPECT(first->ClockRate() == 1.0);
    // A true clock that drifts moves no sample beyond its uncertainty.
    CHILD_EXPECT_EQ(second->Counters().heldSamples.load(), 0);
  });
}

// The monotonic clock in nanoseconds, read 3 ms late while gHeldUp is set: every round trip the
// node measures then is 3 ms longer at least, as when a busy processor holds its network thread up
// between a request and the reply. (The clock stays true, so the replies of a burst still agree.)
std::atomic<bool> gHeldUp{false};

int64_t HeldUpNanoseconds() {
  if (gHeldUp.load())
    std::this_thread::sleep_for(3ms);
  return SteadyNanoseconds();
}

TEST(DiscoveryReceiving, ANodeThatJoinedOnSlowRoundTripsMeasuresAgainAndKeepsTheTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    // A round trip on the veth pair when the clock is not held up, and its half at most the
    // estimate's precise uncertainty.
    constexpr int64_t kShortRoundTrip = 2 * TSyncMeasurement::KPreciseUncertainty;
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(secondSpace);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.counter = &HeldUpNanoseconds;
    options.remeasureMs = 600000; // the regular re-measure never comes within the test
    gHeldUp = true;
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    second->Start();
    test::EnterNetworkNamespace(firstSpace);
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");
    gHeldUp = false;
    CHILD_EXPECT(second->MeasuredRoundTrip() > kShortRoundTrip);

    // A burst with round trips short enough follows (one period after the join, two after a
    // second slow burst, four after a third, long before the regular re-measure), and the two
    // agree on the session's time: the founder's network time is its host time.
    ExpectEventually([&] { return second->MeasuredRoundTrip() <= kShortRoundTrip; },
                     "a precise measurement");
    ExpectEventually(
        [&] {
          return std::abs(NetworkTimeApart(*first, *second)) <
                 300 + second->MeasuredRoundTrip() / 2;
        },
        "the session's time kept");
  });
}

// The monotonic clock in nanoseconds, moved by gClockStep: a shim of a clock that steps, as the
// monotonic clock of a laptop that slept stands behind its peers' by the time asleep.
std::atomic<int64_t> gClockStep{0};

int64_t SteppedNanoseconds() {
  return SteadyNanoseconds() + gClockStep.load();
}

// The smoke test of the recovery from a clock step on real sockets (the simulated links test it
// under many links and peers, and how soon): the second's clock moves back 5.3 s after it joined,
// and it agrees with the founder on the session's time again.
TEST(DiscoveryReceiving, ANodeWhoseClockStepsBackIsOnTheSessionsTimeAgain) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(secondSpace);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.counter = &SteppedNanoseconds;
    options.remeasureMs = 1000;
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    second->Start();
    test::EnterNetworkNamespace(firstSpace);
    ExpectEventually([&] { return second->CurrentSessionId() == first->SessionId(); },
                     "the second's join");
    gClockStep = -5300000000;
    ExpectEventually(
        [&] {
          return std::abs(SteadyTimeApart(*first, *second)) <
                 1000 + second->MeasuredRoundTrip() / 2;
        },
        "the session's time again after the step");
    CHILD_EXPECT(second->Counters().heldSamples.load() >= 1);
  });
}

// A line of the test receiver: arrival (wall microseconds) and source address.
struct THeard {
  int64_t arrival = 0;
  std::string source;
};

// The next line from the source within the time (the receiver also hears the loopback's
// announcements: its socket hears every group membership of the namespace).
std::optional<THeard> NextHeardFrom(ChildProcess& receiver, const std::string& source,
                                    int timeoutMs) {
  const int64_t end = WallMicroseconds() + int64_t{timeoutMs} * 1000;
  for (int64_t left = timeoutMs; left > 0; left = (end - WallMicroseconds()) / 1000) {
    std::istringstream fields(receiver.ReadLine(static_cast<int>(left)));
    THeard heard;
    if (!(fields >> heard.arrival >> heard.source))
      return std::nullopt;
    if (heard.source == source)
      return heard;
  }
  return std::nullopt;
}

TEST(DiscoveryReceiving, AnAddressAddedAfterTheStartIsAnnouncedOnAndARemovedOneStops) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    constexpr int64_t kPeriod = 100000; // ttl 1 s, ratio 10
    // The receiver joins the group on kxd (one end of a veth pair whose ends both stay here)
    // through an address that is gone before the node starts, so the node starts with the
    // loopback alone.
    test::Ip({"link", "add", "kxd", "type", "veth", "peer", "name", "kxe"});
    test::Ip({"link", "set", "kxe", "up"});
    test::Ip({"link", "set", "kxd", "up"});
    test::Ip({"addr", "add", "10.77.0.9/24", "dev", "kxd"});
    ChildProcess receiver;
    CHILD_EXPECT(receiver.Start({HelperPath("discoveryreceiver"), "10.77.0.9", "1000", "20000"}));
    CHILD_EXPECT_EQ(receiver.ReadLine(), "ready");
    test::Ip({"addr", "del", "10.77.0.9/24", "dev", "kxd"});

    TSyncNetworkController node(nullptr, OptionsFor(std::nullopt, 1, 10));
    node.Start();
    CHILD_EXPECT(!NextHeardFrom(receiver, "10.77.0.1", 3 * kPeriod / 1000));

    test::Ip({"addr", "add", "10.77.0.1/24", "dev", "kxd"});
    CHILD_EXPECT(NextHeardFrom(receiver, "10.77.0.1", KEventually / 1000).has_value());

    test::Ip({"addr", "del", "10.77.0.1/24", "dev", "kxd"});
    // What was on its way when the address went may still arrive, a datagram or two; a node that
    // went on announcing through it would be heard ten times a second.
    int32_t after = 0;
    while (after < 5 && NextHeardFrom(receiver, "10.77.0.1", 1000))
      ++after;
    if (after == 5)
      test::FailInChild(__FILE__, __LINE__, "announced after the address went");
  });
}

// The smoke test of a founder's absence (the simulated links test it on jittery links): the founder
// runs in a process of its own, stopped 3 s (SIGSTOP, as a laptop asleep) and continued, beside two
// members in namespaces of their own. Meanwhile the members keep one session and take no other
// rate than 1; once it runs again they are back within 0.2 ms of its time. One machine clock:
// the founder's network time is the monotonic clock, which is each member's host clock.
TEST(DiscoveryReceiving, AFounderStoppedAWhileBendsNoMembersRateAndHasThemBackOnItsTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    const pid_t founder = fork();
    if (founder == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      test::EnterNetworkNamespace(spaces[2]);
      TSyncNetworkController node(nullptr, OptionsFor("169.254.77.3", 1, 10));
      node.Start();
      std::this_thread::sleep_for(60s);
      _exit(0);
    }
    CHILD_EXPECT(founder > 0);
    std::this_thread::sleep_for(300ms);
    CHILD_EXPECT(waitpid(founder, nullptr, WNOHANG) == 0);
    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 10);
    const auto onFoundersTime = [&](const TSyncNetworkController& member) {
      const int64_t now = MonotonicMicroseconds();
      return std::abs(member.NetworkTimeTransform().HostToNetwork(now) - now) < 200;
    };
    const auto inOneSession = [&] {
      return first->CurrentSessionId() == second->CurrentSessionId() &&
             first->CurrentSessionId() != first->SessionId() &&
             first->CurrentSessionId() != second->SessionId();
    };
    // What the members hold, for a failure.
    const auto describe = [&] {
      const int64_t now = MonotonicMicroseconds();
      return " (in one session: " + std::to_string(inOneSession()) + ", apart " +
             std::to_string(first->NetworkTimeTransform().HostToNetwork(now) - now) + " and " +
             std::to_string(second->NetworkTimeTransform().HostToNetwork(now) - now) +
             " us, rates " + std::to_string(first->ClockRate()) + " and " +
             std::to_string(second->ClockRate()) + ")";
    };
    const std::optional<int64_t> joined =
        WaitFor([&] { return inOneSession() && onFoundersTime(*first) && onFoundersTime(*second); },
                KEventually);
    ExpectAtMost(joined, KEventually, "both members on the founder's time" + describe());

    kill(founder, SIGSTOP);
    const int64_t until = MonotonicMicroseconds() + 3000000;
    while (MonotonicMicroseconds() < until) {
      CHILD_EXPECT(inOneSession());
      CHILD_EXPECT(first->ClockRate() == 1.0 && second->ClockRate() == 1.0);
      std::this_thread::sleep_for(20ms);
    }
    kill(founder, SIGCONT);
    const std::optional<int64_t> back =
        WaitFor([&] { return onFoundersTime(*first) && onFoundersTime(*second); }, 30000000);
    ExpectAtMost(back, 30000000, "both members back on the founder's time" + describe());
    CHILD_EXPECT(first->ClockRate() == 1.0 && second->ClockRate() == 1.0);
    kill(founder, SIGKILL);
    waitpid(founder, nullptr, 0);
  });
}

} // namespace
} // namespace kestrix
