// The receiving half on real sockets, inside network namespaces the tests make themselves: two
// controllers in two namespaces joined by a veth pair find each other, share one session and part
// within the ttl; a node whose clock runs fast finds the drift and keeps the session's time; a node
// whose clock steps back is on the session's time again within seconds; a node behind a slow link
// joins on the founder's time;
// hostile datagrams are refused and counted and a flood of node ids keeps memory flat; interfaces
// that appear and go while a controller runs are announced on and dropped. Times are judged in
// announcement periods.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/multicast.hpp>

#include "engine/sync/discoverysockets.h"
#include "tests/support/networknamespace.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HelperPath;

int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the condition holds, at most `limit` microseconds; how long it took, or none.
std::optional<int64_t> WaitFor(const std::function<bool()>& condition, int64_t limit) {
  const int64_t start = MonotonicMicroseconds();
  for (;;) {
    const int64_t waited = MonotonicMicroseconds() - start;
    if (condition())
      return waited;
    if (waited > limit)
      return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void ExpectAtMost(std::optional<int64_t> waited, int64_t limit, const std::string& what) {
  if (!waited || *waited > limit)
    test::FailInChild(__FILE__, __LINE__,
                      what + ": " + (waited ? std::to_string(*waited) + " us" : "never"));
}

TSyncNetworkController::TOptions OptionsFor(std::optional<std::string> address, uint8_t ttl,
                                            uint8_t ratio) {
  TSyncNetworkController::TOptions options;
  if (address)
    options.interfaces = std::vector<TIpv4Address>{*TIpv4Address::Parse(*address)};
  options.ttl = ttl;
  options.ttlRatio = ratio;
  return options;
}

TEST(DiscoveryReceiving, TwoControllersAcrossAVethPairShareOneSessionAndPartWithinTheTtl) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    constexpr int64_t kPeriod = 100000; // ttl 1 s, ratio 10
    constexpr int64_t kTtl = 1000000;
    // Each controller's sockets are made on the network thread, which starts in the namespace of
    // the thread that made the controller.
    auto first =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 1, 10));
    first->Start();
    std::this_thread::sleep_for(5ms);
    test::EnterNetworkNamespace(secondSpace);
    auto second =
        std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.2", 1, 10));
    const int64_t started = MonotonicMicroseconds();
    second->Start();
    test::EnterNetworkNamespace(firstSpace);

    // The second joins the first's session within three periods (one of them slack for a machine
    // that runs the whole suite at once, where a join once took 234 ms); both count one peer.
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 3 * kPeriod, "the second's join");
    ExpectAtMost(
        WaitFor([&] { return first->PeerCount() == 1 && second->PeerCount() == 1; }, 5000000),
        3 * kPeriod, "both see a peer");
    CHILD_EXPECT(MonotonicMicroseconds() - started < 5000000);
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
      ExpectAtMost(
          WaitFor([&] { return std::fabs(to->HostTimeline().tempo - tempo) < 0.001; }, 5000000),
          2 * kPeriod, "a tempo change reaching the other");
    }

    // The second goes: the first is alone again within the ttl (and half a period of checks).
    const int64_t gone = MonotonicMicroseconds();
    second.reset();
    // WaitFor starts now: what the reset took counts against the limit.
    ExpectAtMost(WaitFor([&] { return first->PeerCount() == 0; }, 10000000),
                 kTtl + kPeriod - (MonotonicMicroseconds() - gone), "the first alone again");
  });
}

// The monotonic clock in nanoseconds: scaled by its microseconds per tick, a fake host clock that
// runs at another rate than the machine's.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The founder of the session in the first namespace of MakeVethPair (ttl 1 s, ratio 10), started.
// A session id begins with its founding millisecond, and the smaller id is the one every node
// joins: a node made after this returns founds its session in a later millisecond, so it joins
// the founder's session and not the other way round.
std::unique_ptr<TSyncNetworkController> StartFounder() {
  auto founder =
      std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 1, 10));
  founder->Start();
  std::this_thread::sleep_for(2ms);
  return founder;
}

// How far the node's network time is from the founder's, whose network time is its host time.
int64_t NetworkTimeApart(const TSyncNetworkController& founder,
                         const TSyncNetworkController& node) {
  return node.NetworkTimeTransform().HostToNetwork(node.HostTimeNow()) - founder.HostTimeNow();
}

// The same, read three times: a read held up between the two clocks (a loaded machine) makes the
// founder's time later and the difference smaller, so the largest is the closest.
int64_t SteadyTimeApart(const TSyncNetworkController& founder, const TSyncNetworkController& node) {
  int64_t apart = NetworkTimeApart(founder, node);
  for (int i = 0; i < 2; ++i)
    apart = std::max(apart, NetworkTimeApart(founder, node));
  return apart;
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
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");
    const int64_t joined = MonotonicMicroseconds();

    // The rate shows once the samples span 10 s, and settles on the true one.
    const double rate = 1.0 / kFast;
    ExpectAtMost(WaitFor([&] { return std::fabs(second->ClockRate() - rate) < 30e-6; }, 30000000),
                 30000000, "the rate found");
    if (MonotonicMicroseconds() - joined < TNetworkTimeEstimator::KMinSlopeSpan)
      test::FailInChild(__FILE__, __LINE__, "a rate from samples less than 10 s apart");
    // The two agree on the session's time now: the founder's network time is its host time.
    for (int i = 0; i < 20; ++i) {
      const int64_t apart = NetworkTimeApart(*first, *second);
      if (std::abs(apart) >= 300 + second->MeasuredRoundTrip() / 2)
        test::FailInChild(__FILE__, __LINE__,
                          "network time apart by " + std::to_string(apart) + " us");
      std::this_thread::sleep_for(50ms);
    }
    CHILD_EXPECT(first->ClockRate() == 1.0);
    // A true clock that drifts moves no sample beyond its uncertainty.
    CHILD_EXPECT_EQ(second->HeldSamples(), 0);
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

TEST(DiscoveryReceiving, ANodeThatJoinedOnSlowRoundTripsMeasuresAgainWithinPeriodsAndKeepsTheTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    constexpr int64_t kPeriod = 100000; // ttl 1 s, ratio 10
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(secondSpace);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.counter = &HeldUpNanoseconds;
    options.remeasureMs = 600000; // the regular re-measure never comes within the test
    gHeldUp = true;
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    second->Start();
    test::EnterNetworkNamespace(firstSpace);
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");
    gHeldUp = false;
    CHILD_EXPECT(second->MeasuredRoundTrip() > TSyncNetworkController::KPreciseRoundTrip);

    // A burst with round trips short enough follows within a few periods (one after the join,
    // two after a second slow burst, four after a third), and the two agree on the session's
    // time: the founder's network time is its host time.
    ExpectAtMost(WaitFor(
                     [&] {
                       return second->MeasuredRoundTrip() <=
                              TSyncNetworkController::KPreciseRoundTrip;
                     },
                     5000000),
                 8 * kPeriod, "a precise measurement");
    ExpectAtMost(WaitFor(
                     [&] {
                       return std::abs(NetworkTimeApart(*first, *second)) <
                              300 + second->MeasuredRoundTrip() / 2;
                     },
                     5000000),
                 kPeriod, "the session's time kept");
  });
}

// The monotonic clock in nanoseconds, moved by gClockStep: a shim of a clock that steps, as the
// monotonic clock of a laptop that slept stands behind its peers' by the time asleep.
std::atomic<int64_t> gClockStep{0};

int64_t SteppedNanoseconds() {
  return SteadyNanoseconds() + gClockStep.load();
}

// The smoke test of the recovery from a clock step on real sockets (the simulated links test it
// under many links and peers): the second's clock moves back 5.3 s after it joined, and within
// 10 s it agrees with the founder on the session's time again.
TEST(DiscoveryReceiving, ANodeWhoseClockStepsBackIsOnTheSessionsTimeAgainWithinTenSeconds) {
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
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");
    gClockStep = -5300000000;
    ExpectAtMost(WaitFor(
                     [&] {
                       return std::abs(SteadyTimeApart(*first, *second)) <
                              1000 + second->MeasuredRoundTrip() / 2;
                     },
                     10000000),
                 10000000, "the session's time again after the step");
    CHILD_EXPECT(second->HeldSamples() >= 1);
  });
}

// Sends datagrams to the group through the interface of the address.
class TGroupSender {
public:
  explicit TGroupSender(const std::string& address) : mSocket(mContext, asio::ip::udp::v4()) {
    mSocket.bind({asio::ip::make_address(address), 0});
    mSocket.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(address)));
    mSocket.set_option(asio::ip::multicast::enable_loopback(true));
  }
  void Send(const std::vector<uint8_t>& bytes) {
    mSocket.send_to(asio::buffer(bytes), ToAsio(DiscoveryMulticastEndpoint()));
  }

private:
  asio::io_context mContext;
  asio::ip::udp::socket mSocket;
};

std::vector<uint8_t> Announcement(const TNodeId& node, const TNodeId& session, uint8_t ttl = 5,
                                  TIpv4Endpoint endpoint = {{0x7f000001}, 9}) {
  TAnnouncedState state;
  state.nodeId = node;
  state.sessionId = session;
  state.endpoint = endpoint;
  std::vector<uint8_t> bytes(discovery::KMaxMessageSize);
  const discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(state);
  bytes.resize(
      static_cast<size_t>(discovery::WriteStateMessage(node, ttl, discovery::KStateAnnouncement,
                                                       payload, bytes.data()) -
                          bytes.data()));
  return bytes;
}

// An announcement whose timeline fields are the given ones, written past the writer's checks.
std::vector<uint8_t> AnnouncementWithTimeline(const TNodeId& node, const TNodeId& session,
                                              uint8_t ttl, int64_t microsPerBeat,
                                              int64_t beatOrigin, int64_t timeOrigin) {
  std::vector<uint8_t> bytes = Announcement(node, session, ttl);
  for (int i = 0; i < 8; ++i) {
    const int shift = 56 - 8 * i;
    bytes[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(microsPerBeat >> shift);
    bytes[36 + static_cast<size_t>(i)] = static_cast<uint8_t>(beatOrigin >> shift);
    bytes[44 + static_cast<size_t>(i)] = static_cast<uint8_t>(timeOrigin >> shift);
  }
  return bytes;
}

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(DiscoveryReceiving, HostileDatagramsAreRefusedAndCountedAndAFloodOfNodeIdsKeepsMemoryFlat) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  // The address sanitizer keeps freed blocks in a quarantine, which grows the resident memory of
  // any program that allocates and frees; the child runs without it, so that only memory the
  // flood keeps counts.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options ? options : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    TSyncNetworkController node(nullptr, OptionsFor("127.0.0.1", 1, 10));
    node.Start();
    TGroupSender sender("127.0.0.1");
    // Later-founded sessions than the node's, so that the node never tries to join them.
    const TNodeId later = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 1};
    const std::vector<uint8_t> valid = Announcement({9, 9, 9, 9, 9, 9, 9, 9}, later);

    auto with = [&](size_t at, std::vector<uint8_t> replacement) {
      std::vector<uint8_t> bytes = valid;
      std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<long>(at));
      return bytes;
    };
    std::vector<std::vector<uint8_t>> hostile = {
        {},
        std::vector<uint8_t>(valid.begin(), valid.begin() + 19),
        std::vector<uint8_t>(valid.begin(), valid.end() - 1),
        with(0, {'X'}),
        with(7, {2}),
        with(8, {9}),
        with(24, {0, 0, 1, 0}),                                     // 'tmln' size past the datagram
        with(24, {0, 0, 0, 23}),                                    // 'tmln' of the wrong size
        with(28, {0, 0, 0, 0, 0, 0, 0, 0}),                         // micros per beat 0
        with(28, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), // negative
        with(52, {'t', 'm', 'l', 'n'}),                             // 'tmln' twice, no 'sess'
        std::vector<uint8_t>(600, 0),
    };
    // The node reads once a peer of its own session counts (it expires a second later).
    const std::vector<uint8_t> probe = Announcement({7, 7, 7, 7, 7, 7, 7, 7}, node.SessionId(), 1);
    ExpectAtMost(WaitFor(
                     [&] {
                       sender.Send(probe);
                       return node.PeerCount() == 1;
                     },
                     10000000),
                 10000000, "the node reading");
    for (const std::vector<uint8_t>& bytes : hostile)
      sender.Send(bytes);
    ExpectAtMost(
        WaitFor([&] { return node.RefusedDatagrams() == int64_t(hostile.size()); }, 5000000),
        5000000, "every hostile datagram refused");

    // Reordered and unknown entries are read (and so are not refused).
    std::vector<uint8_t> reordered(valid.begin(), valid.begin() + 20);
    reordered.insert(reordered.end(), valid.begin() + 68, valid.end());        // 'mep4'
    reordered.insert(reordered.end(), valid.begin() + 52, valid.begin() + 68); // 'sess'
    reordered.insert(reordered.end(), {'x', 'y', 'z', 'w', 0, 0, 0, 2, 7, 7});
    reordered.insert(reordered.end(), valid.begin() + 20, valid.begin() + 52); // 'tmln'
    sender.Send(reordered);

    // 20,000 node ids: the first 2,000 warm up, then memory is sampled around the other 18,000.
    // The datagram is changed in place, so that the sending side allocates nothing either.
    std::vector<uint8_t> each = Announcement({0xee, 0, 0, 0, 0, 0, 0, 0}, later);
    auto flood = [&](uint32_t from, uint32_t to) {
      for (uint32_t n = from; n < to; ++n) {
        for (int i = 0; i < 4; ++i)
          each[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        sender.Send(each);
        if (n % 64 == 0)
          std::this_thread::sleep_for(1ms);
      }
    };
    flood(0, 2000);
    std::this_thread::sleep_for(200ms);
    const int64_t before = ResidentBytes();
    flood(2000, 20000);
    std::this_thread::sleep_for(200ms);
    const int64_t after = ResidentBytes();
    CHILD_EXPECT(before > 0 && after > 0);
    if (after - before > 2 * 1024 * 1024)
      test::FailInChild(__FILE__, __LINE__,
                        "memory grew by " + std::to_string(after - before) + " bytes");
    CHILD_EXPECT_EQ(node.RefusedDatagrams(), int64_t(hostile.size()));
    ExpectAtMost(WaitFor([&] { return node.PeerCount() == 0; }, 10000000), 10000000,
                 "the probe expiring, and no flooding node counting as a peer");
    CHILD_EXPECT(node.CurrentSessionId() == node.SessionId());
  });
  if (options)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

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

size_t CountLogged(const test::TRecordingLog& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& event : log.Events())
    count += event.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// How many lines a node logs for the silent peers it counted: the first KSilentPeersLogged, then
// one at every power of two.
size_t SilenceLines(int64_t silentPeers) {
  size_t lines = 0;
  for (int64_t n = 1; n <= silentPeers; ++n) {
    if (n <= TSyncNetworkController::KSilentPeersLogged || (n & (n - 1)) == 0)
      ++lines;
  }
  return lines;
}

// A stream of fresh ids in a smaller session, all naming one responder endpoint that never
// answers: every one is found silent and counted, but the log gets the first few and then a line
// at every power of two of the count, so that ids without end fill neither memory nor the log.
TEST(DiscoveryReceiving, AStreamOfFreshSilentIdsIsCountedInABoundedNumberOfLogLines) {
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
    ExpectAtMost(WaitFor(
                     [&] {
                       sender.Send(each);
                       return node.SilentPeers() == 1;
                     },
                     5000000),
                 5000000, "the endpoint found silent");
    // The datagram is changed in place: ids 1 to 20,000.
    for (uint32_t n = 1; n <= 20000; ++n) {
      for (int i = 0; i < 4; ++i)
        each[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
      sender.Send(each);
      if (n % 64 == 0)
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    const int64_t silent = node.SilentPeers();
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
// silent try, which each of them logs once.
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
    ExpectAtMost(WaitFor(together, 10000000), 3 * kPeriod, "the two in one session");
    // The oldest is tried again a period, then two and four periods after each silent try.
    const int64_t until = MonotonicMicroseconds() + 5 * kPeriod;
    while (MonotonicMicroseconds() < until) {
      CHILD_EXPECT(together());
      std::this_thread::sleep_for(20ms);
    }
    CHILD_EXPECT_EQ(first->SilentPeers(), 1);
    CHILD_EXPECT_EQ(second->SilentPeers(), 1);
    CHILD_EXPECT(first->SilentTries() >= 3);
    CHILD_EXPECT(second->SilentTries() >= 2);
    CHILD_EXPECT_EQ(CountLogged(log, "answered none of the time requests"), 2u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    DiscoveryReceiving, UnreachableOldest,
    testing::Values(TUnreachableOldest{"ANodeOnAnotherSubnet", "10.99.0.3", true},
                    TUnreachableOldest{"ADeviceThatNeverAnswers", "169.254.77.3", false}),
    [](const testing::TestParamInfo<TUnreachableOldest>& info) {
      return std::string(info.param.name);
    });

// Two nodes on a link: the first at 169.254.77.1 in its namespace, started 5 ms before the second
// at .2 in its own (so that the first's session is the older); the calling thread ends in the
// first's namespace.
struct TTwoNodes {
  std::unique_ptr<TSyncNetworkController> first;
  std::unique_ptr<TSyncNetworkController> second;
};

TTwoNodes StartTwoNodes(int firstSpace, int secondSpace, uint8_t ttl, uint8_t ratio,
                        TSyncNetworkController::TTempoCallback firstCallback = nullptr,
                        TSyncNetworkController::TTempoCallback secondCallback = nullptr) {
  TTwoNodes nodes;
  test::EnterNetworkNamespace(firstSpace);
  nodes.first = std::make_unique<TSyncNetworkController>(std::move(firstCallback),
                                                         OptionsFor("169.254.77.1", ttl, ratio));
  nodes.first->Start();
  std::this_thread::sleep_for(5ms);
  test::EnterNetworkNamespace(secondSpace);
  nodes.second = std::make_unique<TSyncNetworkController>(std::move(secondCallback),
                                                          OptionsFor("169.254.77.2", ttl, ratio));
  nodes.second->Start();
  test::EnterNetworkNamespace(firstSpace);
  return nodes;
}

// The second joins the first's session within `limit` microseconds, each counting the other as its
// one peer, and the two stay so for 2 s.
void ExpectTogetherWithin(const TSyncNetworkController& first, const TSyncNetworkController& second,
                          int64_t limit) {
  auto together = [&] {
    return second.CurrentSessionId() == first.SessionId() &&
           first.CurrentSessionId() == first.SessionId() && first.PeerCount() == 1 &&
           second.PeerCount() == 1;
  };
  ExpectAtMost(WaitFor(together, 4 * limit), limit, "the two in one session");
  const int64_t until = MonotonicMicroseconds() + 2000000;
  while (MonotonicMicroseconds() < until) {
    CHILD_EXPECT(together());
    std::this_thread::sleep_for(20ms);
  }
}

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
// larger crowds. The two nodes join one session within 3 s of the second's start and stay there,
// each counting the other as its one peer throughout: the silent ids neither hold the join up
// nor push the answering peer out of the table. Each silent id found silent is logged once.
TEST_P(SilentCrowd, TwoNodesThatReachEachOtherJoinWithinThreeSecondsAndStay) {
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

    ExpectTogetherWithin(*first, *second, 3000000);
    for (const TSyncNetworkController* node : {first.get(), second.get()}) {
      CHILD_EXPECT(node->SilentPeers() <= int64_t{c.count});
      if (!c.smaller)
        CHILD_EXPECT_EQ(node->SilentPeers(), 0);
    }
    CHILD_EXPECT_EQ(CountLogged(log, "answered none of the time requests"),
                    SilenceLines(first->SilentPeers()) + SilenceLines(second->SilentPeers()));
  });
}

INSTANTIATE_TEST_SUITE_P(DiscoveryReceiving, SilentCrowd,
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
// the younger one's table nor holds the join up: the two join within 3 s and stay.
TEST(DiscoveryReceiving, ACrowdOfSilentIdsClaimingTheNodesOwnSessionKeepsNoPeerOut) {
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
    ExpectTogetherWithin(*first, *second, 3000000);
  });
}

// Two joined nodes; a third id announces their session for a while with timelines inside the
// reader's range on which the next tempo change would leave it (beat origin 2^53, time origin
// -2^53). Both refuse them where they arrive, and a tempo change made on either afterwards
// reaches both and their tempo callbacks.
TEST(DiscoveryReceiving, AnAnnouncedTimelineAtTheEndOfTheRangeLeavesTheSessionFreeToChangeTempo) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [firstSpace, secondSpace] = test::MakeVethPair();
    std::atomic<double> firstTempo{0};
    std::atomic<double> secondTempo{0};
    const auto [first, second] = StartTwoNodes(
        firstSpace, secondSpace, 1, 10, [&](double tempo) { firstTempo = tempo; },
        [&](double tempo) { secondTempo = tempo; });
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");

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
    CHILD_EXPECT(first->RefusedTimelines() >= 2);
    CHILD_EXPECT(second->RefusedTimelines() >= 2);

    TTimeline working{140, 0, second->HostTimeNow()};
    second->SetHostTimeline(working, second->HostTimeNow());
    ExpectAtMost(
        WaitFor(
            [&] {
              // The tempo travels as whole microseconds per beat.
              const auto near = [](double tempo) { return std::fabs(tempo - 140) < 0.001; };
              return near(first->HostTimeline().tempo) && near(second->HostTimeline().tempo) &&
                     near(firstTempo) && near(secondTempo);
            },
            5000000),
        5000000, "the tempo change reaching both");
    CHILD_EXPECT_EQ(first->RefusedChanges(), 0);
    CHILD_EXPECT_EQ(second->RefusedChanges(), 0);
  });
}

// Founders of the smallest sessions on the link, all at one address, each with a responder socket
// of its own that answers every time request at once with its id and session but with a random
// time up to 3 s off: a single request (a probe) finds each of them answering, and the replies of a
// burst disagree by far more than their round trips. Founder n has node id 11 0 0 0 0 0 n n+1 and
// session 0 0 0 0 0 0 n n+1; each announces once every 100 ms.
class TLyingFounders {
public:
  TLyingFounders(const std::string& address, uint8_t count) : mSender(address) {
    for (uint8_t n = 0; n < count; ++n) {
      TLiar& liar = mLiars.emplace_back(mContext, address);
      liar.node = {0x11, 0, 0, 0, 0, 0, n, static_cast<uint8_t>(n + 1)};
      liar.session = {0, 0, 0, 0, 0, 0, n, static_cast<uint8_t>(n + 1)};
      liar.announcement =
          Announcement(liar.node, liar.session, 1,
                       {*TIpv4Address::Parse(address), liar.responder.local_endpoint().port()});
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
    TLiar(asio::io_context& context, const std::string& address)
        : responder(context, {asio::ip::make_address(address), 0}) {
      responder.non_blocking(true);
    }
    asio::ip::udp::socket responder;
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
    asio::ip::udp::endpoint from;
    std::error_code error;
    const size_t size = liar.responder.receive_from(asio::buffer(bytes), from, 0, error);
    if (error)
      return false;
    std::optional<discovery::TTimeMessage> request = discovery::ReadTimeMessage({bytes, size});
    if (!request || request->type != discovery::KTimeRequest)
      return true;
    mState = mState * 6364136223846793005ull + 1442695040888963407ull;
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.nodeId = liar.node;
    reply.sessionId = liar.session;
    reply.hostTime = request->hostTime;
    reply.networkTime = request->hostTime + static_cast<int64_t>(mState >> 33) % 6000001 - 3000000;
    const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
    liar.responder.send_to(asio::buffer(bytes, static_cast<size_t>(end - bytes)), from, 0, error);
    ++mAnswered;
    return true;
  }

  asio::io_context mContext;
  TGroupSender mSender;
  std::vector<TLiar> mLiars;
  uint64_t mState = 1;
  std::atomic<int64_t> mAnswered{0};
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// A node of a session that announces it and answers time requests with the test's monotonic
// clock as its network time, plus `lie`, behind a link of `oneWay` each way: its responder reads
// the time a one-way delay after a request came and sends the reply a one-way delay later still (a
// user-space delaying hub in front of a responder).
class TFakeMember {
public:
  TFakeMember(const std::string& address, const TNodeId& node, const TNodeId& session,
              int64_t oneWay, int64_t lie = 0, const TTimeline& timeline = {})
      : mSender(address), mResponder(mContext, {asio::ip::make_address(address), 0}), mNode(node),
        mSession(session), mOneWay(oneWay), mLie(lie) {
    mResponder.non_blocking(true);
    TAnnouncedState state;
    state.nodeId = node;
    state.sessionId = session;
    state.timeline = timeline;
    state.endpoint = {*TIpv4Address::Parse(address), mResponder.local_endpoint().port()};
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
    asio::ip::udp::endpoint from;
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
    asio::ip::udp::endpoint from;
    std::error_code error;
    const size_t size = mResponder.receive_from(asio::buffer(bytes), from, 0, error);
    if (error)
      return;
    const std::optional<discovery::TTimeMessage> request =
        discovery::ReadTimeMessage({bytes, size});
    if (!request || request->type != discovery::KTimeRequest)
      return;
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.nodeId = mNode;
    reply.sessionId = mSession;
    reply.hostTime = request->hostTime;
    mPending.push_back({now + mOneWay, from, reply});
  }

  // Stamps the requests that came a one-way delay ago, and sends the stamped ones a one-way delay
  // after their stamp.
  void Reply(int64_t now) {
    for (TPending& pending : mPending) {
      if (pending.reply.networkTime == 0 && now >= pending.stampAt)
        pending.reply.networkTime = now + mLie;
    }
    std::erase_if(mPending, [&](const TPending& pending) {
      if (pending.reply.networkTime == 0 || now < pending.stampAt + mOneWay)
        return false;
      uint8_t bytes[discovery::KMaxMessageSize];
      const uint8_t* end = discovery::WriteTimeMessage(pending.reply, bytes);
      std::error_code error;
      mResponder.send_to(asio::buffer(bytes, static_cast<size_t>(end - bytes)), pending.from, 0,
                         error);
      return true;
    });
  }

  asio::io_context mContext;
  TGroupSender mSender;
  asio::ip::udp::socket mResponder;
  TNodeId mNode;
  TNodeId mSession;
  int64_t mOneWay;
  int64_t mLie;
  std::vector<uint8_t> mAnnouncement;
  std::vector<TPending> mPending;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// The smoke test of a join over a slow link (the simulated links test it at many delays): a late
// answer is slow, not silent, and the node joins within 5 s on 240 ms round trips, on the founder's
// time.
TEST(DiscoveryReceiving, ANodeBehindASlowLinkJoinsWithinFiveSecondsOnTheFoundersTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    const TNodeId session = {0, 0, 0, 0, 0, 0, 0, 7};
    TFakeMember founder("127.0.0.1", {0x55, 0, 0, 0, 0, 0, 0, 7}, session, 120000);
    TSyncNetworkController node(nullptr, OptionsFor("127.0.0.1", 1, 10));
    node.Start();
    ExpectAtMost(WaitFor([&] { return node.CurrentSessionId() == session; }, 5000000), 5000000,
                 "the join over 240 ms round trips");
    // The founder's network time is the monotonic clock, as is the node's host clock.
    const int64_t apart =
        node.NetworkTimeTransform().HostToNetwork(node.HostTimeNow()) - MonotonicMicroseconds();
    if (std::abs(apart) > 2000)
      test::FailInChild(__FILE__, __LINE__,
                        "network time off the founder's by " + std::to_string(apart) +
                            " us after a round trip of " +
                            std::to_string(node.MeasuredRoundTrip()) + " us");
  });
}

// The smoke test of a liar among true members (the simulated links test it with liars heard first
// and last, and half-liars): of two members of the founder's session heard before the second node
// starts, one answers true and one 30 ms off. The second checks them against each other and the
// founder, passes the liar over and keeps the founder's time, and so does the founder. (Beside the
// founder alone, a liar cannot be told from it: see the controller's header.)
TEST(DiscoveryReceiving, AMemberThatAnswers30MsOffIsPassedOverAndMovesNoNode) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::EnterNetworkNamespace(spaces[0]);
    const std::unique_ptr<TSyncNetworkController> first = StartFounder();
    test::EnterNetworkNamespace(spaces[2]);
    // The founder's network time is its host time, the monotonic clock.
    TFakeMember liar("169.254.77.3", {0x33, 0, 0, 0, 0, 0, 0, 3}, first->SessionId(), 0, 30000,
                     first->HostTimeline());
    TFakeMember member("169.254.77.3", {0x44, 0, 0, 0, 0, 0, 0, 4}, first->SessionId(), 0, 0,
                       first->HostTimeline());
    std::this_thread::sleep_for(300ms);
    test::EnterNetworkNamespace(spaces[1]);
    TSyncNetworkController::TOptions options = OptionsFor("169.254.77.2", 1, 10);
    options.remeasureMs = 500;
    auto second = std::make_unique<TSyncNetworkController>(nullptr, options);
    second->Start();
    test::EnterNetworkNamespace(spaces[0]);
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");
    ExpectAtMost(WaitFor([&] { return second->DisagreeingMembers() >= 1; }, 5000000), 5000000,
                 "the liar passed over (" + std::to_string(second->HeldSamples()) +
                     " samples held, " + std::to_string(SteadyTimeApart(*first, *second)) +
                     " us off the founder)");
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
TEST(DiscoveryReceiving, AFounderThatAnswersWithRandomTimesMovesNoNodesTime) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    test::EnterNetworkNamespace(spaces[2]);
    std::optional<TLyingFounders> liar(std::in_place, "169.254.77.3", 1);

    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 10);
    ExpectAtMost(WaitFor([&] { return second->CurrentSessionId() == first->SessionId(); }, 5000000),
                 5000000, "the second's join");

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
    CHILD_EXPECT(first->RefusedBursts() + second->RefusedBursts() >= 1);
    CHILD_EXPECT(CountLogged(log, "times that disagree") >= 1);
  });
}

// Eight such founders, each of its own session at its own responder endpoint: every one answers
// its probe but no burst agrees. Tried one after the other, they would keep the measurement busy
// for good if an answered probe made each of them a fresh peer again; as it is, each is passed
// over twice as long after each refused burst, so the two nodes that reach each other still join
// within a few seconds and stay.
TEST(DiscoveryReceiving, ACrowdOfFoundersThatAnswerProbesButNoBurstHoldsNoJoinUp) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const std::vector<int> spaces =
        test::MakeNamespacesOnOneLink({"169.254.77.1/24", "169.254.77.2/24", "169.254.77.3/24"});
    test::EnterNetworkNamespace(spaces[2]);
    const TLyingFounders liars("169.254.77.3", 8);
    std::this_thread::sleep_for(300ms);
    const auto [first, second] = StartTwoNodes(spaces[0], spaces[1], 1, 10);

    ExpectTogetherWithin(*first, *second, 5000000);
    CHILD_EXPECT(liars.Answered() > 0);
    for (const TSyncNetworkController* node : {first.get(), second.get()})
      CHILD_EXPECT(node->SilentPeers() <= 8);
  });
}

// A peer announcing the node's own session with timelines that no writer makes (1 us per beat,
// origins at the ends of int64 or just beyond the range): each is refused and counted, the tempo
// callback is never called and every announcement the node makes stays as it was; a later
// timeline the writer makes is still taken.
TEST(DiscoveryReceiving, TimelinesNoWriterMakesAreRefusedAndCountedAndNeverTaken) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    constexpr int64_t kPeriod = 100000; // ttl 1 s, ratio 10
    std::atomic<int> tempoCalls{0};
    std::atomic<double> tempo{0};
    TSyncNetworkController node(
        [&](double changed) {
          tempo = changed;
          ++tempoCalls;
        },
        OptionsFor("127.0.0.1", 1, 10));
    ChildProcess receiver;
    CHILD_EXPECT(receiver.Start({HelperPath("discoveryreceiver"), "127.0.0.1", "1000", "20000"}));
    CHILD_EXPECT_EQ(receiver.ReadLine(), "ready");
    node.Start();
    // The receiver's lines: arrival, source address and port, IP TTL, the bytes in hex.
    std::string source, port, hex, skip;
    std::istringstream(receiver.ReadLine(5000)) >> skip >> source >> port >> skip >> hex;
    CHILD_EXPECT(!hex.empty());
    const std::string announced = hex;

    TGroupSender sender("127.0.0.1");
    const TNodeId peer = {7, 7, 7, 7, 7, 7, 7, 7};
    auto withTimeline = [&](int64_t microsPerBeat, int64_t beatOrigin, int64_t timeOrigin) {
      return AnnouncementWithTimeline(peer, node.SessionId(), 1, microsPerBeat, beatOrigin,
                                      timeOrigin);
    };
    // The node reads once the peer counts; the peer's earlier timeline is not taken.
    const std::vector<uint8_t> probe = withTimeline(500000, -1, 0);
    ExpectAtMost(WaitFor(
                     [&] {
                       sender.Send(probe);
                       return node.PeerCount() == 1;
                     },
                     5000000),
                 5000000, "the node reading");
    const int64_t later = 1000000;
    const std::vector<std::vector<uint8_t>> refused = {
        withTimeline(1, 0, 0),
        withTimeline(1, later, 0),
        withTimeline(1, INT64_MAX, INT64_MAX),
        withTimeline(1, INT64_MIN, INT64_MIN),
        withTimeline(500000, INT64_MAX, 0),
        withTimeline(500000, later, INT64_MIN),
        withTimeline(500000, KMaxTimelineOrigin + 1, 0),
        withTimeline(KMinMicrosPerBeat - 1, later, 0),
        withTimeline(KMaxMicrosPerBeat + 1, later, 0),
    };
    for (const std::vector<uint8_t>& bytes : refused)
      sender.Send(bytes);
    ExpectAtMost(
        WaitFor([&] { return node.RefusedDatagrams() == int64_t(refused.size()); }, 5000000),
        5000000, "every timeline refused");

    // Three periods later every announcement of the node is still its first.
    const int64_t until = MonotonicMicroseconds() + 3 * kPeriod;
    int announcements = 0;
    while (MonotonicMicroseconds() < until) {
      std::string heardFrom, heardPort;
      std::istringstream(receiver.ReadLine(1000)) >> skip >> heardFrom >> heardPort >> skip >> hex;
      if (heardFrom != source || heardPort != port)
        continue;
      ++announcements;
      CHILD_EXPECT_EQ(hex, announced);
    }
    CHILD_EXPECT(announcements >= 2);
    CHILD_EXPECT_EQ(tempoCalls.load(), 0);
    CHILD_EXPECT_EQ(node.HostTimeline().tempo, 120);
    CHILD_EXPECT_EQ(node.RefusedTimelines(), 0);

    sender.Send(withTimeline(400000, later, 0));
    ExpectAtMost(WaitFor([&] { return tempoCalls == 1 && tempo == 150; }, 5000000), 5000000,
                 "a timeline the writer makes taken");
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

TEST(DiscoveryReceiving, AnAddressAddedAfterTheStartIsAnnouncedOnWithinAPeriodAndARemovedOneStops) {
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
    const int64_t added = WallMicroseconds();
    const std::optional<THeard> first = NextHeardFrom(receiver, "10.77.0.1", 5000);
    CHILD_EXPECT(first.has_value());
    if (first->arrival - added > kPeriod)
      test::FailInChild(__FILE__, __LINE__,
                        "announced " + std::to_string(first->arrival - added) + " us after");

    test::Ip({"addr", "del", "10.77.0.1/24", "dev", "kxd"});
    const int64_t removed = WallMicroseconds();
    // What was on its way when the address went may still arrive; nothing a period later.
    for (std::optional<THeard> heard = NextHeardFrom(receiver, "10.77.0.1", 1000); heard;
         heard = NextHeardFrom(receiver, "10.77.0.1", 1000)) {
      if (heard->arrival > removed + kPeriod)
        test::FailInChild(__FILE__, __LINE__, "announced after the address went");
    }
  });
}

} // namespace
} // namespace kestrix
