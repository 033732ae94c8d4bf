// Announcements on real sockets, inside network namespaces the tests make themselves: on the
// loopback of one namespace, heard by the project's test receiver and by a Python receiver, and
// across a veth pair between two namespaces whose sending end goes down and up again. Timing is
// judged by order and by spacing against the announcement period: no two announcements closer
// than 50 ms, and waits measured in periods, so that a loaded machine does not fail them.
#include "engine/sync/syncnetworkcontroller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/engine/sync/support/testsockets.h"
#include "tests/support/networknamespace.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HelperPath;

// One line of the test receiver, read back.
struct TDatagram {
  int64_t arrival = 0; // wall-clock microseconds, when it reached the receiver's socket
  std::string source;
  int sourcePort = 0;
  int ipTtl = 0;
  std::vector<uint8_t> bytes;
  discovery::TReceivedState state;
  std::string refused; // the reader's reason, empty when read
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string HexOf(const TNodeId& id) {
  std::string text;
  char pair[3];
  for (uint8_t byte : id) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::optional<TDatagram> ParseDatagram(const std::string& line) {
  std::istringstream fields(line);
  TDatagram datagram;
  std::string hex;
  if (!(fields >> datagram.arrival >> datagram.source >> datagram.sourcePort >> datagram.ipTtl >>
        hex))
    return std::nullopt;
  datagram.bytes = FromHex(hex);
  const discovery::TReadResult read = discovery::ReadStateMessage(datagram.bytes);
  if (read.state)
    datagram.state = *read.state;
  datagram.refused = read.reason;
  return datagram;
}

// The next datagram the receiver reports within the time, if any.
std::optional<TDatagram> NextDatagram(ChildProcess& receiver, int timeoutMs) {
  return ParseDatagram(receiver.ReadLine(timeoutMs));
}

std::vector<TDatagram> AllDatagrams(ChildProcess& receiver) {
  std::vector<TDatagram> all;
  std::istringstream lines(receiver.ReadAll());
  for (std::string line; std::getline(lines, line);) {
    if (auto datagram = ParseDatagram(line))
      all.push_back(*datagram);
  }
  return all;
}

void StartReceiver(ChildProcess& receiver, const std::string& interfaceAddress, int count,
                   int timeoutMs) {
  CHILD_EXPECT(receiver.Start({HelperPath("discoveryreceiver"), interfaceAddress,
                               std::to_string(count), std::to_string(timeoutMs)}));
  CHILD_EXPECT_EQ(receiver.ReadLine(), "ready");
}

// A second receiver in Python that reads the datagrams with struct on its own.
constexpr char KPythonReceiver[] = R"(
import select, socket, struct, sys, time
address, count, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
s.bind(('0.0.0.0', 20808))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('224.76.78.75') + socket.inet_aton(address))
print('ready', flush=True)
end = time.monotonic() + timeout
while count > 0 and time.monotonic() < end:
    if not select.select([s], [], [], max(0, end - time.monotonic()))[0]:
        continue
    data, ancillary, _, _ = s.recvmsg(2048, 64)
    ttl = next(struct.unpack('i', d)[0] for level, kind, d in ancillary if kind == 2)
    tag, version, kind, node = struct.unpack_from('>7sBB3x8s', data)
    key, size, mpb = struct.unpack_from('>4sIq', data, 20)
    print(tag.decode(), version, kind, node.hex(), key.decode(), size, mpb, ttl, len(data), flush=True)
    count -= 1
)";

TSyncNetworkController::TOptions OptionsFor(std::vector<std::string> addresses, uint8_t ttl,
                                            uint8_t ratio) {
  TSyncNetworkController::TOptions options;
  options.interfaces = std::vector<TIpv4Address>{};
  for (const std::string& address : addresses)
    options.interfaces->push_back(*TIpv4Address::Parse(address));
  options.ttl = ttl;
  options.ttlRatio = ratio;
  return options;
}

// The child fails, naming the value, when it lies outside [low, high).
void ExpectWithin(int64_t value, int64_t low, int64_t high, const char* what) {
  if (value < low || value >= high)
    test::FailInChild(__FILE__, __LINE__, std::string(what) + ": " + std::to_string(value) + " us");
}

// No two announcements of one broadcaster closer than this (the kernel's stamps, a little slack).
constexpr int64_t KMinSpacing = KMinBroadcastSpacingMs * 1000 - 1000;

bool Logged(const test::TRecordingLog& log, const std::vector<std::string>& parts) {
  for (const std::string& message : log.MessagesOn("Internal Error")) {
    bool all = true;
    for (const std::string& part : parts)
      all = all && message.find(part) != std::string::npos;
    if (all)
      return true;
  }
  return false;
}

TEST(DiscoveryNetwork, TwoNodesAnnounceOnLoopbackOncePerPeriod) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    // Both receivers stop after 24 datagrams, about 1.2 s of two nodes announcing every 100 ms.
    ChildProcess python;
    CHILD_EXPECT(
        python.Start({"/usr/bin/python3.11", "-c", KPythonReceiver, "127.0.0.1", "24", "20000"}));
    CHILD_EXPECT_EQ(python.ReadLine(), "ready");
    ChildProcess receiver;
    StartReceiver(receiver, "127.0.0.1", 24, 20000);

    // The second is founded later and joins the first's session.
    TSyncNetworkController first(nullptr, OptionsFor({"127.0.0.1"}, 1, 10));
    std::this_thread::sleep_for(5ms);
    TSyncNetworkController second(nullptr, OptionsFor({"127.0.0.1"}, 1, 10));
    first.Start();
    second.Start();
    const std::vector<TDatagram> all = AllDatagrams(receiver);

    std::map<TNodeId, std::vector<TDatagram>> byNode;
    for (const TDatagram& datagram : all) {
      CHILD_EXPECT_EQ(datagram.refused, "");
      CHILD_EXPECT_EQ(datagram.bytes.size(), discovery::KStateMessageSize);
      CHILD_EXPECT_EQ(datagram.ipTtl, 1);
      CHILD_EXPECT_EQ(datagram.source, "127.0.0.1");
      byNode[datagram.state.nodeId].push_back(datagram);
    }
    CHILD_EXPECT_EQ(byNode.size(), 2u);
    constexpr int64_t kPeriod = 100000;
    for (const TSyncNetworkController* node : {&first, &second}) {
      const std::vector<TDatagram>& sent = byNode[node->NodeId()];
      CHILD_EXPECT(sent.size() >= 6);
      // Once in the first's session, a node stays there.
      CHILD_EXPECT(sent.back().state.payload.sessionId == first.SessionId());
      bool joined = false;
      for (size_t i = 0; i < sent.size(); ++i) {
        const discovery::TReceivedState& state = sent[i].state;
        joined = joined || state.payload.sessionId == first.SessionId();
        CHILD_EXPECT(state.payload.sessionId == (joined ? first.SessionId() : node->SessionId()));
        CHILD_EXPECT_EQ(state.ttl, 1);
        CHILD_EXPECT_EQ(state.groupId, 0);
        CHILD_EXPECT_EQ(state.payload.microsPerBeat, 500000);
        CHILD_EXPECT_EQ(state.payload.address, 0x7f000001u);
        CHILD_EXPECT(state.payload.port != 0 && state.payload.port != sent[i].sourcePort);
        if (i == 0)
          continue;
        const int64_t gap = sent[i].arrival - sent[i - 1].arrival;
        ExpectWithin(gap, KMinSpacing, std::numeric_limits<int64_t>::max(),
                     "an announcement after the one before");
      }
      // Once per period on the whole (a join or a change adds one at the 50 ms mark).
      const int64_t span = sent.back().arrival - sent.front().arrival;
      const auto gaps = static_cast<int64_t>(sent.size() - 1);
      ExpectWithin(span / gaps, kPeriod / 2, 2 * kPeriod, "the mean spacing of announcements");
    }
    CHILD_EXPECT(second.CurrentSessionId() == first.SessionId());
    CHILD_EXPECT(first.PeerCount() == 1 && second.PeerCount() == 1);

    std::set<std::string> pythonNodes;
    std::istringstream lines(python.ReadAll());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string tag, node, key;
      int version = 0, kind = 0, size = 0, ttl = 0, length = 0;
      int64_t mpb = 0;
      fields >> tag >> version >> kind >> node >> key >> size >> mpb >> ttl >> length;
      CHILD_EXPECT_EQ(tag + key, "_ksdp_vtmln");
      CHILD_EXPECT(version == 1 && kind == 1 && size == 24 && mpb == 500000);
      CHILD_EXPECT(ttl == 1 && length == 82);
      pythonNodes.insert(node);
    }
    CHILD_EXPECT(pythonNodes ==
                 (std::set<std::string>{HexOf(first.NodeId()), HexOf(second.NodeId())}));
  });
}

// Sets a host timeline at the given tempo now, as the audio side would.
void ChangeTempo(TSyncNetworkController& controller, double tempo, int64_t beatOrigin = 0) {
  TTimeline working{tempo, beatOrigin, controller.HostTimeNow()};
  controller.SetHostTimeline(working, controller.HostTimeNow());
}

TEST(DiscoveryNetwork, ChangesAfterAQuietPeriodGoOutAtOnceAndAtThe50MsMark) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    test::EnterNewNetworkNamespace();
    ChildProcess receiver;
    StartReceiver(receiver, "127.0.0.1", 100, 10000);
    std::mutex lock;
    std::vector<double> tempos;
    TSyncNetworkController node(
        [&](double tempo) {
          std::lock_guard guard(lock);
          tempos.push_back(tempo);
        },
        OptionsFor({"127.0.0.1"}, 2, 4)); // every 500 ms
    node.Start();
    const std::optional<TDatagram> first = NextDatagram(receiver, 5000);
    CHILD_EXPECT(first && first->state.payload.microsPerBeat == 500000);

    // The changes come in the quiet part of a period: the first goes out at once, before the
    // period's own announcement would have, the second at the 50 ms mark, before the period too.
    constexpr int64_t kPeriod = 500000;
    std::this_thread::sleep_for(150ms);
    ChangeTempo(node, 10);
    std::this_thread::sleep_for(10ms);
    ChangeTempo(node, 1000);
    const std::optional<TDatagram> atOnce = NextDatagram(receiver, 5000);
    const std::optional<TDatagram> atMark = NextDatagram(receiver, 5000);
    const std::optional<TDatagram> periodic = NextDatagram(receiver, 5000);
    CHILD_EXPECT(atOnce && atMark && periodic);
    CHILD_EXPECT_EQ(atOnce->state.payload.microsPerBeat, 3000000); // 10 is sent as 20
    ExpectWithin(atOnce->arrival - first->arrival, KMinSpacing, kPeriod,
                 "the first change after the announcement before it");
    CHILD_EXPECT_EQ(atMark->state.payload.microsPerBeat, 60060); // 1000 is sent as 999
    const int64_t toMark = atMark->arrival - atOnce->arrival;
    ExpectWithin(toMark, KMinSpacing, kPeriod, "the second change after the first");
    CHILD_EXPECT_EQ(periodic->state.payload.microsPerBeat, 60060);
    const int64_t toPeriod = periodic->arrival - atMark->arrival;
    ExpectWithin(toPeriod, kPeriod - 1000, 2 * kPeriod, "the next period after the second change");

    ChangeTempo(node, std::nan(""));
    const std::optional<TDatagram> notANumber = NextDatagram(receiver, 5000);
    CHILD_EXPECT(notANumber && notANumber->state.payload.microsPerBeat == 3000000);
    // The same tempo again from another beat: announced, but no tempo callback.
    ChangeTempo(node, 20, 7000000);
    std::optional<TDatagram> sameTempo;
    for (int i = 0; i < 5; ++i) {
      sameTempo = NextDatagram(receiver, 5000);
      if (!sameTempo || sameTempo->state.payload.beatOrigin != notANumber->state.payload.beatOrigin)
        break;
    }
    CHILD_EXPECT(sameTempo &&
                 sameTempo->state.payload.beatOrigin != notANumber->state.payload.beatOrigin);
    CHILD_EXPECT_EQ(sameTempo->state.payload.microsPerBeat, 3000000);
    std::lock_guard guard(lock);
    CHILD_EXPECT(tempos == (std::vector<double>{20, 999, 20}));
  });
}

// The local ports of the UDP sockets bound to an IPv4 address, in the calling thread's namespace.
std::set<int> BoundPorts(const std::string& address) {
  const uint32_t value = TIpv4Address::Parse(address)->value;
  char wanted[9];
  std::snprintf(wanted, sizeof wanted, "%02X%02X%02X%02X", value & 0xff, value >> 8 & 0xff,
                value >> 16 & 0xff, value >> 24);
  std::ifstream table("/proc/thread-self/net/udp");
  std::set<int> ports;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() == 13 && local.substr(0, 8) == wanted)
      ports.insert(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}

TEST(DiscoveryNetwork, AcrossAVethPairSendsFailWhileTheLinkIsDownAndResumeWhenUp) {
  SKIP_WITHOUT_NETWORK_NAMESPACE();
  test::ExpectInChildProcess([] {
    const auto [sending, hearing] = test::MakeVethPair();
    test::EnterNetworkNamespace(hearing);
    ChildProcess receiver;
    StartReceiver(receiver, "169.254.77.2", 1000, 15000);

    test::EnterNetworkNamespace(sending);
    test::TRecordingLog log;
    test::TSinkScope sink(&log);
    TSyncNetworkController node(nullptr, OptionsFor({"169.254.77.1"}, 1, 10));
    node.Start();
    const std::optional<TDatagram> heard = NextDatagram(receiver, 5000);
    CHILD_EXPECT(heard && heard->refused.empty());
    CHILD_EXPECT_EQ(heard->source, "169.254.77.1");
    CHILD_EXPECT(heard->state.nodeId == node.NodeId());
    CHILD_EXPECT_EQ(heard->state.payload.address, 0xA9FE4D01u);
    const std::set<int> ports = BoundPorts("169.254.77.1");
    CHILD_EXPECT_EQ(ports.size(), 2u);
    CHILD_EXPECT(ports.contains(heard->state.payload.port) &&
                 heard->state.payload.port != heard->sourcePort);

    test::Ip({"link", "set", "kxa", "down"});
    {
      TGroupSender sender("169.254.77.1");
      TAnnouncedState state{node.NodeId(), node.SessionId(), {}, sender.LocalEndpoint()};
      try {
        sender.SendState(state.nodeId, 1, 1, state);
        CHILD_EXPECT(!"the send failed");
      } catch (const discovery::UdpSendException& failure) {
        CHILD_EXPECT_EQ(failure.InterfaceAddress().ToString(), "169.254.77.1");
        CHILD_EXPECT_EQ(std::string(failure.what()).rfind("send_to: ", 0), 0u);
      }
    }
    bool reported = false;
    for (int i = 0; i < 300 && !reported; ++i) {
      reported = Logged(log, {"send_to", "interface 169.254.77.1"});
      std::this_thread::sleep_for(10ms);
    }
    CHILD_EXPECT(reported);
    while (NextDatagram(receiver, 300)) {
    }
    CHILD_EXPECT(!NextDatagram(receiver, 300));

    test::Ip({"link", "set", "kxa", "up"});
    const std::optional<TDatagram> resumed = NextDatagram(receiver, 5000);
    CHILD_EXPECT(resumed && resumed->state.nodeId == node.NodeId());
  });
}

} // namespace
} // namespace kestrix
