// The receiving half on real sockets against hostile input, inside network namespaces the tests
// make themselves: hostile datagrams are refused and counted, a flood of node ids keeps memory
// flat, and timelines that no writer makes are refused, counted and never taken.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sync/receivingtest.h"

namespace kestrix {
namespace {

using namespace receivingtest;

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(DiscoveryHostile, HostileDatagramsAreRefusedAndCountedAndAFloodOfNodeIdsKeepsMemoryFlat) {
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
    ExpectEventually(
        [&] {
          sender.Send(probe);
          return node.PeerCount() == 1;
        },
        "the node reading");
    for (const std::vector<uint8_t>& bytes : hostile)
      sender.Send(bytes);
    ExpectEventually([&] { return node.RefusedDatagrams() == int64_t(hostile.size()); },
                     "every hostile datagram refused");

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
    ExpectEventually([&] { return node.PeerCount() == 0; },
                     "the probe expiring, and no flooding node counting as a peer");
    CHILD_EXPECT(node.CurrentSessionId() == node.SessionId());
  });
  if (options)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

// A peer announcing the node's own session with timelines that no writer makes (1 us per beat,
// origins at the ends of int64 or just beyond the range): each is refused and counted, the tempo
// callback is never called and every announcement the node makes stays as it was; a later
// timeline the writer makes is still taken.
TEST(DiscoveryHostile, TimelinesNoWriterMakesAreRefusedAndCountedAndNeverTaken) {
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
    ExpectEventually(
        [&] {
          sender.Send(probe);
          return node.PeerCount() == 1;
        },
        "the node reading");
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
    ExpectEventually([&] { return node.RefusedDatagrams() == int64_t(refused.size()); },
                     "every timeline refused");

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
    CHILD_EXPECT_EQ(node.Counters().refusedTimelines.load(), 0);

    sender.Send(withTimeline(400000, later, 0));
    ExpectEventually([&] { return tempoCalls == 1 && tempo == 150; },
                     "a timeline the writer makes taken");
  });
}

} // namespace
} // namespace kestrix
