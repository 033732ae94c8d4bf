// The tempo sync's receiving cost: one announcement read with the strict reader and applied by a
// network controller (peer table, sessions, peer count), beside what the kernel's batch receive
// costs for the same datagram; the peer is the kernel's own receive.
// - RecvmmsgAlone moves 64 datagrams of 82 bytes per iteration through a loopback socket pair
//   (sendmmsg, then recvmmsg) and touches each: the kernel's cost alone.
// - RecvmmsgReadAndApply moves the same batches and reads and applies each datagram as it comes,
//   as the network thread does. Its counter apply_ns is the time of the reading and applying
//   alone per datagram: the median over the batches of each batch's handling, clocked apart.
// - ReadAndApplyOne (run first) reads and applies the same announcements without a socket; its
//   time per item (for the check, the median over blocks of 64) is the figure apply_ns is checked
//   against (counter apply_over_one; the socket row ends with an error outside 1/2..2): the same
//   work, with the caches the socket leaves in the one and without them in the other. The
//   difference between the two socket rows' times is no such figure: each moves through the
//   kernel with a spread of its own larger than the work.
// Announcements come from 16 peers of a session later than the controller's, as on a busy link. A
// row whose batches came short, or whose announcements were not all read as another session's,
// ends with an error.
// - ReadAndApplyCrowd applies announcements of 16 to 1,000 silent ids in sessions older than the
//   controller's, four to a session, each of which the join rule must try (the controller has no
//   interface, so every try finds the id silent at once), and the controller joins none of them.
//   Its cost per announcement grows with the crowd once the crowd outgrows the peer table (128):
//   every announcement of an id not in the table searches the table and the silences it
//   remembers (up to 1,024), and takes the place of another id.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/sync/syncnetworkcontroller.h"

namespace {

using namespace kestrix;

constexpr size_t KBatch = 64;
constexpr size_t KPeers = 16;

std::vector<uint8_t> Announcement(size_t peer, const TNodeId& session = {0xff, 0xff, 0xff, 0xff,
                                                                         0xff, 0xff, 0, 1}) {
  TAnnouncedState state;
  state.nodeId = {0xee, 0, 0, 0, 0, 0, static_cast<uint8_t>(peer >> 8), static_cast<uint8_t>(peer)};
  state.sessionId = session;
  state.endpoint = {{0x7f000001}, 9};
  std::vector<uint8_t> bytes(discovery::KMaxMessageSize);
  const uint8_t* end =
      discovery::WriteStateMessage(state.nodeId, 5, discovery::KStateAnnouncement,
                                   discovery::MakeAnnouncementPayload(state), bytes.data());
  bytes.resize(static_cast<size_t>(end - bytes.data()));
  return bytes;
}

// A controller that never starts: it sends nothing and its network thread stays idle, so the
// benchmark's thread may hand it announcements itself.
TSyncNetworkController::TOptions Quiet() {
  TSyncNetworkController::TOptions options;
  options.interfaces = std::vector<TIpv4Address>{};
  return options;
}

// Two UDP sockets on loopback, the first sending to the second.
class TSocketPair {
public:
  TSocketPair() {
    mSend = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    mReceive = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 4 << 20;
    setsockopt(mReceive, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mReceive, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(mReceive, reinterpret_cast<sockaddr*>(&address), &length);
    connect(mSend, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~TSocketPair() {
    close(mSend);
    close(mReceive);
  }

  // Sends the batch and receives it into `buffers`; how many datagrams came.
  int MoveBatch(std::vector<std::vector<uint8_t>>& datagrams,
                std::array<std::array<uint8_t, 600>, KBatch>& buffers) {
    std::array<iovec, KBatch> out{};
    std::array<mmsghdr, KBatch> sent{};
    std::array<iovec, KBatch> in{};
    std::array<mmsghdr, KBatch> received{};
    for (size_t i = 0; i < KBatch; ++i) {
      out[i] = {datagrams[i].data(), datagrams[i].size()};
      sent[i].msg_hdr.msg_iov = &out[i];
      sent[i].msg_hdr.msg_iovlen = 1;
      in[i] = {buffers[i].data(), buffers[i].size()};
      received[i].msg_hdr.msg_iov = &in[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(mSend, sent.data(), KBatch, 0);
    const int count = recvmmsg(mReceive, received.data(), KBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < count; ++i)
      mSizes[static_cast<size_t>(i)] = received[static_cast<size_t>(i)].msg_len;
    return count;
  }
  size_t Size(int i) const { return mSizes[static_cast<size_t>(i)]; }

private:
  int mSend = -1;
  int mReceive = -1;
  std::array<size_t, KBatch> mSizes{};
};

std::vector<std::vector<uint8_t>> Batch() {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < KBatch; ++i)
    datagrams.push_back(Announcement(i % KPeers));
  return datagrams;
}

// Reads the datagram and hands what it read to the receiver; false when the reader refused it.
bool ReadAndApply(IDiscoveryReceiver& receiver, const uint8_t* bytes, size_t size) {
  const discovery::TReadResult read = discovery::ReadStateMessage({bytes, size});
  if (read.state)
    receiver.OnAnnouncement(*read.state, 0x7f000001);
  benchmark::DoNotOptimize(read.state);
  return read.state.has_value();
}

// Moves batches through the socket pair while the benchmark runs, handing each datagram received
// to `handle` (bytes, size). Every batch must arrive whole, every datagram with its 82 bytes.
// The median of the block times, per item of a block: a block the machine held up (another
// process on the processor) moves it no more than any other.
double MedianPerItem(std::vector<std::chrono::steady_clock::duration>& blocks, size_t perBlock) {
  if (blocks.empty())
    return 0;
  const auto middle = blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2);
  std::nth_element(blocks.begin(), middle, blocks.end());
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(*middle).count()) /
         static_cast<double>(perBlock);
}

// Moves batches through the socket pair while the benchmark runs, handing each datagram received
// to `handle` (bytes, size). Every batch must arrive whole, every datagram with its 82 bytes. The
// median time of a batch's handling per datagram goes into the counter apply_ns.
template <typename THandle> void MoveBatches(benchmark::State& state, THandle handle) {
  TSocketPair pair;
  std::vector<std::vector<uint8_t>> datagrams = Batch();
  std::array<std::array<uint8_t, 600>, KBatch> buffers{};
  std::vector<std::chrono::steady_clock::duration> handling;
  handling.reserve(static_cast<size_t>(state.max_iterations));
  int64_t moved = 0;
  bool whole = true;
  for (auto _ : state) {
    const int count = pair.MoveBatch(datagrams, buffers);
    whole = whole && count == static_cast<int>(KBatch);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      whole = whole && pair.Size(i) == discovery::KStateMessageSize;
      handle(buffers[static_cast<size_t>(i)].data(), pair.Size(i));
    }
    handling.push_back(std::chrono::steady_clock::now() - start);
    moved += count;
  }
  state.SetItemsProcessed(moved);
  state.counters["apply_ns"] = MedianPerItem(handling, KBatch);
  if (!whole)
    state.SkipWithError("a batch came short or a datagram was not 82 bytes");
}

// The known answer of the rows that apply: every datagram read, and the node neither joins the
// peers' later session nor counts them as its own session's.
void CheckApplied(benchmark::State& state, const TSyncNetworkController& controller,
                  int64_t refused) {
  if (refused != 0 || controller.PeerCount() != 0 ||
      controller.CurrentSessionId() != controller.SessionId())
    state.SkipWithError("the announcements were not read as peers of another session");
}

// ReadAndApplyOne's median time per item, for the socket row's check (it runs first).
double gOneNanoseconds = 0;

void BM_ReadAndApplyOne(benchmark::State& state) {
  TSyncNetworkController controller(nullptr, Quiet());
  const std::vector<std::vector<uint8_t>> datagrams = Batch();
  std::vector<std::chrono::steady_clock::duration> blocks;
  blocks.reserve(static_cast<size_t>(state.max_iterations) / KBatch + 1);
  size_t i = 0;
  int64_t refused = 0;
  auto blockStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::vector<uint8_t>& datagram = datagrams[i++ % KBatch];
    refused += ReadAndApply(controller, datagram.data(), datagram.size()) ? 0 : 1;
    if (i % KBatch == 0) {
      const auto now = std::chrono::steady_clock::now();
      blocks.push_back(now - blockStart);
      blockStart = now;
    }
  }
  gOneNanoseconds = MedianPerItem(blocks, KBatch);
  state.SetItemsProcessed(state.iterations());
  CheckApplied(state, controller, refused);
}
BENCHMARK(BM_ReadAndApplyOne);

void BM_RecvmmsgAlone(benchmark::State& state) {
  MoveBatches(state, [](const uint8_t* bytes, size_t) { benchmark::DoNotOptimize(bytes[0]); });
}
BENCHMARK(BM_RecvmmsgAlone);

void BM_RecvmmsgReadAndApply(benchmark::State& state) {
  TSyncNetworkController controller(nullptr, Quiet());
  int64_t refused = 0;
  MoveBatches(state, [&](const uint8_t* bytes, size_t size) {
    refused += ReadAndApply(controller, bytes, size) ? 0 : 1;
  });
  CheckApplied(state, controller, refused);
  // The cross-check: the same work in and out of the socket row, within what the caches the
  // kernel leaves behind may add.
  if (gOneNanoseconds > 0) {
    const double ratio = state.counters["apply_ns"] / gOneNanoseconds;
    state.counters["apply_over_one"] = ratio;
    if (ratio < 0.5 || ratio > 2)
      state.SkipWithError("reading and applying in the socket row is not what it costs alone");
  }
}
BENCHMARK(BM_RecvmmsgReadAndApply);

void BM_ReadAndApplyCrowd(benchmark::State& state) {
  TSyncNetworkController controller(nullptr, Quiet());
  const auto crowd = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t peer = 0; peer < crowd; ++peer)
    datagrams.push_back(Announcement(peer, {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(peer / 4 >> 8),
                                            static_cast<uint8_t>(peer / 4)}));
  size_t i = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& datagram = datagrams[i++ % crowd];
    refused += ReadAndApply(controller, datagram.data(), datagram.size()) ? 0 : 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["silent"] = static_cast<double>(controller.Counters().silentPeers.load());
  if (refused != 0 || controller.CurrentSessionId() != controller.SessionId() ||
      controller.Counters().silentPeers.load() > static_cast<int64_t>(crowd))
    state.SkipWithError("a silent id was joined, refused or logged twice");
}
BENCHMARK(BM_ReadAndApplyCrowd)->Arg(16)->Arg(200)->Arg(1000);

} // namespace
