// The tempo sync's receiving path driven by random input: announcements (raw datagrams, and
// datagrams composed from random field values, extreme ones among them) through the discovery
// service's reader into the controller, time replies to a burst of requests under way, bursts
// whose wait runs out, the clock moving on with the controller's housekeeping, and the audio
// side's changes, all on the controller's network thread. The controller opens no socket: a burst's
// requests cannot be sent, so a burst that the replies are meant for is put under way here, and
// replies to probes find a probe put under way here. Besides the sanitizers' checks, it stops on a
// broken invariant: the session timeline the controller holds, and so announces, is always one
// the writer sends as it is; a change of the audio side reaches the session or is refused and
// counted; and a tempo change made as the engine makes it on a session timeline the node can
// carry is never refused.
//
// Input: a series of steps, each a selector byte and its operands (big-endian; missing bytes
// read as 0).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <vector>

#include "engine/sync/syncnetworkcontroller.h"
#include "fuzz/fuzzsupport.h"

namespace kestrix {

namespace {

std::atomic<int64_t> gNow{0};

int64_t FakeCounter() {
  return gNow.load(std::memory_order_relaxed);
}

void Check(bool condition) {
  if (!condition)
    std::abort();
}

// Reads the input front to back.
class TInput {
public:
  TInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool AtEnd() const { return mPosition >= mSize; }
  uint8_t Byte() { return mPosition < mSize ? mData[mPosition++] : 0; }
  uint64_t Number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value = value << 8 | Byte();
    return value;
  }
  int64_t Int64() { return static_cast<int64_t>(Number(8)); }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count && !AtEnd())
      bytes.push_back(Byte());
    return bytes;
  }

private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPosition = 0;
};

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

// An announcement of the three entries with the input's field values, written without the
// writer's checks: node and session ids from one byte each, micros per beat, both origins, the
// responder's address and port.
std::vector<uint8_t> ComposedAnnouncement(TInput& input) {
  std::vector<uint8_t> bytes(discovery::KProtocolTag, discovery::KProtocolTag + 7);
  Put(bytes, discovery::KProtocolVersion, 1);
  Put(bytes, discovery::KStateAnnouncement, 1);
  Put(bytes, input.Byte(), 1); // ttl
  Put(bytes, 0, 2);
  Put(bytes, input.Byte(), 8); // node id
  Put(bytes, discovery::KTimelineKey, 4);
  Put(bytes, discovery::KTimelineEntrySize, 4);
  for (int field = 0; field < 3; ++field)
    Put(bytes, input.Number(8), 8);
  Put(bytes, discovery::KSessionKey, 4);
  Put(bytes, discovery::KSessionEntrySize, 4);
  Put(bytes, input.Number(2), 2); // the session id's first bytes decide its order
  Put(bytes, 0, 6);
  Put(bytes, discovery::KEndpointKey, 4);
  Put(bytes, 6, 4);
  Put(bytes, input.Number(6), 6);
  return bytes;
}

} // namespace

struct TSyncNetworkControllerProbe {
  static constexpr uint32_t KInterface = 0x7f000001;

  // Runs the body on the controller's network thread and waits for it.
  template <typename TBody> static void OnNetworkThread(TSyncNetworkController& sync, TBody body) {
    std::promise<void> done;
    sync.mIo.Post([&] {
      try {
        body();
      } catch (...) {
        std::abort(); // nothing on the receiving path may throw
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  // The state a controller starts with, at the clock's present value, with fixed ids, so that an
  // input decides the same way whenever it runs (the node's session id lies in the middle of
  // those an input can give). The process keeps one controller: one made per input, with a
  // network thread each, would slow the fuzzer a hundredfold.
  static void Reset(TSyncNetworkController& sync) {
    sync.mNodeId = {0xee, 0, 0, 0, 0, 0, 0, 1};
    sync.mFoundedSessionId = {0x80, 0, 0, 0, 0, 0, 0, 0};
    sync.mSessionId = sync.mFoundedSessionId;
    sync.mTransform = {};
    sync.mSessionTimeline = {KDefaultTempo, 0, sync.HostTimeNow()};
    sync.mHostTimeline = sync.mSessionTimeline;
    sync.mPeerCount = 0;
    sync.mCurrentSession = {sync.mSessionId, sync.mSessionTimeline};
    sync.mSessions = {sync.mCurrentSession};
    sync.mPeers = TPeerTable();
    sync.mMeasurement = {};
    sync.mEstimator.Clear();
    sync.mClockRate = 1.0;
    sync.mLastMeasurement = 0;
    sync.mLastHousekeeping = 0;
    sync.mTimePeer = {};
    sync.mBurstsSinceCheck = 0;
    sync.mCheckedPeer = {};
    sync.mJoinedUnchecked = false;
    sync.mImpreciseBursts = 0;
    sync.mFounderFollows = false;
    sync.mFollowing = false;
    sync.mVotes = {};
    sync.mJoinCheck = {};
    sync.mHeld.reset();
    sync.mRecentRoundTrip = 0;
    sync.mService->SetAnnouncedState(sync.mNodeId, sync.mSessionId, sync.mSessionTimeline,
                                     sync.mTransform);
  }

  // The peer heard last of the smallest session any peer announces, whether it answered or not
  // (the bursts the controller starts itself cannot be sent here), or null.
  static const TPeer* LatestOfSmallestSession(const TSyncNetworkController& sync) {
    const std::vector<TPeer>& peers = sync.mPeers.Peers();
    if (peers.empty())
      return nullptr;
    const auto smallest =
        std::min_element(peers.begin(), peers.end(),
                         [](const auto& a, const auto& b) { return a.sessionId < b.sessionId; });
    return sync.mPeers.LatestOfSession(smallest->sessionId);
  }

  // Puts a burst under way to the peer the join rule picks (else one of the node's session), its
  // requests all sent 5 ms apart, unless one is.
  static void StartBurst(TSyncNetworkController& sync) {
    if (sync.mMeasurement.active)
      return;
    const int64_t now = sync.HostTimeNow();
    const TPeer* peer =
        sync.mPeers.LatestAnsweringOfSession(sync.mPeers.FirstSession(sync.mSessionId, now), now);
    if (!peer)
      peer = LatestOfSmallestSession(sync);
    if (!peer)
      return;
    sync.mMeasurement = {};
    sync.mMeasurement.active = true;
    sync.mMeasurement.sessionId = peer->sessionId;
    sync.mMeasurement.peerNodeId = peer->nodeId;
    sync.mMeasurement.interfaceAddress = peer->interfaceAddress;
    sync.mMeasurement.responder = {{peer->address}, peer->port};
    sync.mMeasurement.sent = TSyncNetworkController::KTimeSamples;
    for (int32_t i = 0; i < TSyncNetworkController::KTimeSamples; ++i)
      sync.mMeasurement.sentAt[static_cast<size_t>(i)] =
          now - (TSyncNetworkController::KTimeSamples - i) * 5000;
  }

  // A reply to a probe of the peer the input picks (flags & 8), put under way here unless one
  // is, or to the burst under way: its host time is the request's or (flags & 1) the input's, its
  // network time the input's, its ids the request's or (flags & 4) the input's; read back by the
  // strict reader as the responder would.
  static void Reply(TSyncNetworkController& sync, TInput& input) {
    const uint8_t flags = input.Byte();
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    const int64_t now = sync.HostTimeNow();
    if ((flags & 8) != 0) {
      const std::span<TPeer> peers = sync.mPeers.MutablePeers();
      if (peers.empty())
        return;
      TPeer& peer = peers[input.Byte() % peers.size()];
      if (!peer.probing) {
        peer.probing = true;
        peer.probedAt = now - static_cast<int64_t>(input.Number(2));
      }
      reply.hostTime = peer.probedAt;
      reply.nodeId = peer.nodeId;
      reply.sessionId = peer.sessionId;
    } else {
      if ((flags & 2) == 0)
        StartBurst(sync);
      reply.hostTime =
          sync.mMeasurement.sentAt[input.Byte() % TSyncNetworkController::KTimeSamples];
      reply.nodeId = sync.mMeasurement.peerNodeId;
      reply.sessionId = sync.mMeasurement.sessionId;
    }
    if ((flags & 1) != 0)
      reply.hostTime = input.Int64();
    reply.networkTime = input.Int64();
    if ((flags & 4) != 0)
      reply.nodeId[7] = input.Byte();
    uint8_t bytes[discovery::KMaxMessageSize];
    const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
    const std::optional<discovery::TTimeMessage> read =
        discovery::ReadTimeMessage({bytes, static_cast<size_t>(end - bytes)});
    if (read)
      sync.OnTimeReply(*read, now);
  }

  // A change of tempo as the engine makes it: on the host timeline that follows the session, the
  // beat now stays where it is. It reaches the session whenever the session timeline is one the
  // node can carry.
  static void ChangeTempo(TSyncNetworkController& sync, TInput& input) {
    const double tempo = KMinSessionTempo + static_cast<double>(input.Number(2) % 980);
    const int64_t now = sync.HostTimeNow();
    const TTimeline host =
        ContinueHostTimeline(sync.mHostTimeline, sync.mSessionTimeline, now, sync.mTransform);
    const double beats = static_cast<double>(now - host.timeOrigin) /
                         static_cast<double>(host.MicrosPerBeat()) * 1e6;
    const TTimeline changed{
        tempo, host.beatOrigin,
        now +
            SaturatedRound(-beats * 0.000001 * static_cast<double>(SaturatedRound(60e6 / tempo)))};
    const bool carried =
        CanCarryTimeline(sync.mSessionTimeline, sync.mTransform.HostToNetwork(now));
    const int64_t refused = sync.RefusedChanges();
    sync.SetTimelineTask(changed, now);
    Check(sync.mSessionTimeline.tempo == tempo || sync.RefusedChanges() == refused + 1);
    Check(!carried || sync.RefusedChanges() == refused);
  }

  static void Step(TSyncNetworkController& sync, TInput& input) {
    switch (input.Byte() % 7) {
    case 0: {
      const std::vector<uint8_t> datagram = input.Bytes(input.Byte());
      sync.mService->OnDatagram(datagram, KInterface);
      return;
    }
    case 1:
      sync.mService->OnDatagram(ComposedAnnouncement(input), KInterface);
      return;
    case 2:
      Reply(sync, input);
      return;
    case 3:
      gNow += static_cast<int64_t>(input.Number(2)) * 1000;
      sync.Housekeep();
      return;
    case 4:
      sync.FinishMeasurement();
      return;
    case 5: {
      const double tempo = std::bit_cast<double>(input.Number(8));
      const TTimeline change{ClampedSessionTempo(tempo), input.Int64(), input.Int64()};
      const int64_t refused = sync.RefusedChanges();
      sync.SetTimelineTask(change, sync.HostTimeNow());
      // A change reaches the session or is refused, never dropped unsaid.
      Check(sync.mSessionTimeline.tempo == change.tempo || sync.RefusedChanges() == refused + 1);
      return;
    }
    default:
      ChangeTempo(sync, input);
    }
  }

  // The session timeline is one the writer sends as it is.
  static void CheckSession(const TSyncNetworkController& sync) {
    const TTimeline& session = sync.mSessionTimeline;
    Check(session.IsSessionTimeline());
    const TAnnouncedState state{sync.mNodeId, sync.mSessionId, session, {{KInterface}, 1}};
    const discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(state);
    Check(payload.microsPerBeat == session.MicrosPerBeat() &&
          payload.beatOrigin == session.beatOrigin && payload.timeOrigin == session.timeOrigin);
  }
};

} // namespace kestrix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrix::TSyncNetworkControllerProbe;
  kestrix::fuzz::SilenceLog();
  static kestrix::TSyncNetworkController& sync = []() -> kestrix::TSyncNetworkController& {
    kestrix::TSyncNetworkController::TOptions options;
    options.interfaces = std::vector<kestrix::TIpv4Address>{};
    options.counter = &kestrix::FakeCounter;
    options.microsecondsPerTick = 1.0;
    options.ttl = 1;
    options.ttlRatio = 10;
    static kestrix::TSyncNetworkController made([](double) {}, options);
    return made;
  }();
  kestrix::TInput input(data, size);
  TSyncNetworkControllerProbe::OnNetworkThread(sync, [&] {
    kestrix::gNow = 1000000000000; // 11.6 days after the host clock's start
    TSyncNetworkControllerProbe::Reset(sync);
    while (!input.AtEnd()) {
      TSyncNetworkControllerProbe::Step(sync, input);
      TSyncNetworkControllerProbe::CheckSession(sync);
    }
  });
  return 0;
}
