// Helpers of the tests of the receiving half on real sockets: waits judged in microseconds, the
// options of a controller on one address, founders and pairs of nodes started in the namespaces
// the tests make, the distance between two nodes' network times, and announcements to send to the
// group (support/testsockets.h sends them).
#pragma once

#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sync/support/testsockets.h"
#include "tests/support/networknamespace.h"
#include "tests/support/recordinglog.h"

namespace kestrix::receivingtest {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HelperPath;

inline int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the condition holds, at most `limit` microseconds; how long it took, or none.
inline std::optional<int64_t> WaitFor(const std::function<bool()>& condition, int64_t limit) {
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

inline void ExpectAtMost(std::optional<int64_t> waited, int64_t limit, const std::string& what) {
  if (!waited || *waited > limit)
    test::FailInChild(__FILE__, __LINE__,
                      what + ": " + (waited ? std::to_string(*waited) + " us" : "never"));
}

// How long a test on real sockets waits for what must come at all. How soon it comes is the
// simulated links' to judge (simulatedlinks.cpp), without the wall clock; this bound is only there
// so that no wait is unbounded, generous for a machine that runs the whole suite at once.
inline constexpr int64_t KEventually = 30000000;

// Waits until the condition holds, at most KEventually; fails the child, saying what, if never.
inline void ExpectEventually(const std::function<bool()>& condition, const std::string& what) {
  if (!WaitFor(condition, KEventually))
    test::FailInChild(__FILE__, __LINE__, what + ": never");
}

inline TSyncNetworkController::TOptions OptionsFor(std::optional<std::string> address, uint8_t ttl,
                                                   uint8_t ratio) {
  TSyncNetworkController::TOptions options;
  if (address)
    options.interfaces = std::vector<TIpv4Address>{*TIpv4Address::Parse(*address)};
  options.ttl = ttl;
  options.ttlRatio = ratio;
  return options;
}

// The founder of the session in the first namespace of MakeVethPair (ttl 1 s, ratio 10), started.
// A session id begins with its founding millisecond, and the smaller id is the one every node
// joins: a node made after this returns founds its session in a later millisecond, so it joins
// the founder's session and not the other way round.
inline std::unique_ptr<TSyncNetworkController> StartFounder() {
  auto founder =
      std::make_unique<TSyncNetworkController>(nullptr, OptionsFor("169.254.77.1", 1, 10));
  founder->Start();
  std::this_thread::sleep_for(2ms);
  return founder;
}

// How far the node's network time is from the founder's, whose network time is its host time.
inline int64_t NetworkTimeApart(const TSyncNetworkController& founder,
                                const TSyncNetworkController& node) {
  return node.NetworkTimeTransform().HostToNetwork(node.HostTimeNow()) - founder.HostTimeNow();
}

// The same, read three times: a read held up between the two clocks (a loaded machine) makes the
// founder's time later and the difference smaller, so the largest is the closest.
inline int64_t SteadyTimeApart(const TSyncNetworkController& founder,
                               const TSyncNetworkController& node) {
  int64_t apart = NetworkTimeApart(founder, node);
  for (int i = 0; i < 2; ++i)
    apart = std::max(apart, NetworkTimeApart(founder, node));
  return apart;
}

inline std::vector<uint8_t> Announcement(const TNodeId& node, const TNodeId& session,
                                         uint8_t ttl = 5,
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
inline std::vector<uint8_t> AnnouncementWithTimeline(const TNodeId& node, const TNodeId& session,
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

inline size_t CountLogged(const test::TRecordingLog& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& event : log.Events())
    count += event.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Two nodes on a link: the first at 169.254.77.1 in its namespace, started 5 ms before the second
// at .2 in its own (so that the first's session is the older); the calling thread ends in the
// first's namespace.
struct TTwoNodes {
  std::unique_ptr<TSyncNetworkController> first;
  std::unique_ptr<TSyncNetworkController> second;
};

inline TTwoNodes StartTwoNodes(int firstSpace, int secondSpace, uint8_t ttl, uint8_t ratio,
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

// The second joins the first's session, each counting the other as its one peer, and the two stay
// so for 2 s.
inline void ExpectTogether(const TSyncNetworkController& first,
                           const TSyncNetworkController& second) {
  auto together = [&] {
    return second.CurrentSessionId() == first.SessionId() &&
           first.CurrentSessionId() == first.SessionId() && first.PeerCount() == 1 &&
           second.PeerCount() == 1;
  };
  ExpectEventually(together, "the two in one session");
  const int64_t until = MonotonicMicroseconds() + 2000000;
  while (MonotonicMicroseconds() < until) {
    CHILD_EXPECT(together());
    std::this_thread::sleep_for(20ms);
  }
}

} // namespace kestrix::receivingtest
