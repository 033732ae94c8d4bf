// The tempo sync's receiving path driven by random input: announcements (raw datagrams, and
// datagrams composed from random field values, extreme ones among them) through the discovery
// service's reader into the controller, replies to the time requests the controller sent itself
// (its probes and bursts), its clock moving on with its own timers (housekeeping, the spacing and
// windows of bursts and probes) run as they come due, and the audio side's changes, all on the
// controller's network thread. Each input gets a controller of its own with fixed ids, driven only
// through its public side: its receiving interface, a clock of the target's (`ISyncClock`) and a
// request sender that keeps what it was asked to send instead of sending it. Besides the
// sanitizers' checks, it stops on a broken invariant: the session timeline the controller holds,
// and so announces, is always one the writer sends as it is; a change of the audio side reaches
// the session or is refused and counted; and a tempo change made as the engine makes it on a
// session timeline the node can carry is never refused.
//
// Input: a series of steps, each a selector byte and its operands (big-endian; missing bytes
// read as 0).
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "engine/sync/syncnetworkcontroller.h"
#include "fuzz/fuzzsupport.h"

namespace kestrix {

namespace {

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

constexpr uint32_t KInterface = 0x7f000001;
constexpr size_t KKeptRequests = 64;
// The node's ids: its session id lies in the middle of those an input can give, so that the input
// decides which sessions are older.
constexpr TNodeId KNodeId = {0xee, 0, 0, 0, 0, 0, 0, 1};
constexpr TNodeId KSessionId = {0x80, 0, 0, 0, 0, 0, 0, 0};
// The host time at the start of every input: 11.6 days after the host clock's start.
constexpr int64_t KStart = 1000000000000;

// The controller's clock: the host time that the input moves on, and the controller's timers,
// which run on the network thread when the time reaches them.
class TFuzzClock final : public ISyncClock {
public:
  int64_t Now() const override { return mNow.load(std::memory_order_relaxed); }
  void Arm(ESyncTimer timer, int64_t after, THandler handler) override {
    TTimer& armed = mTimers[static_cast<size_t>(timer)];
    armed.due = SaturatedAdd(Now(), std::max<int64_t>(after, 0));
    armed.handler = std::move(handler);
  }
  void Cancel(ESyncTimer timer) override { mTimers[static_cast<size_t>(timer)].handler = nullptr; }

  // Moves the time on by `by` microseconds, running the timers that come due on the way in the
  // order of their times (a handler may arm its timer again, within the span too).
  void Advance(int64_t by) {
    const int64_t until = SaturatedAdd(Now(), by);
    while (RunFirstDue(until)) {
    }
    mNow.store(std::max(Now(), until), std::memory_order_relaxed);
  }
  // Moves the time to the timer's due time, when it is armed, and runs it.
  void RunNow(ESyncTimer timer) {
    const TTimer& armed = mTimers[static_cast<size_t>(timer)];
    if (armed.handler)
      Advance(std::max<int64_t>(armed.due - Now(), 0));
  }

private:
  struct TTimer {
    int64_t due = 0;
    THandler handler;
  };

  bool RunFirstDue(int64_t until) {
    TTimer* first = nullptr;
    for (TTimer& timer : mTimers) {
      if (timer.handler && timer.due <= until && (!first || timer.due < first->due))
        first = &timer;
    }
    if (!first)
      return false;
    mNow.store(std::max(Now(), first->due), std::memory_order_relaxed);
    const THandler run = std::move(first->handler);
    first->handler = nullptr;
    run();
    return true;
  }

  std::atomic<int64_t> mNow{KStart};
  std::array<TTimer, KSyncTimers> mTimers;
};

// What the controller asked to send: a time request to a responder, stamped with its host time.
struct TSentRequest {
  TIpv4Endpoint target;
  int64_t hostTime = 0;
};

// One input's run: the controller, the reader the announcements go through, the clock and the
// requests sent, and the ids each responder endpoint was announced with.
class TRun {
public:
  explicit TRun(TDiscoveryIoService& readerIo)
      : mSync([](double) {}, Options()),
        mReader(readerIo, 1, 10, &mSync, [this] { return mClock.Now(); }) {
    mSync.Start();
  }

  // Runs the input on the controller's network thread and waits for it.
  void Run(TInput& input) {
    std::promise<void> done;
    mSync.RunOnNetworkThread([&] {
      try {
        mReader.SetAnnouncedState(KNodeId, KSessionId, mSync.SessionTimeline(), {});
        while (!input.AtEnd()) {
          Step(input);
          CheckSession();
        }
      } catch (...) {
        std::abort(); // nothing on the receiving path may throw
      }
      done.set_value();
    });
    done.get_future().wait();
  }

private:
  TSyncNetworkController::TOptions Options() {
    TSyncNetworkController::TOptions options;
    options.interfaces = std::vector<TIpv4Address>{};
    options.ttl = 1;
    options.ttlRatio = 10;
    options.clock = &mClock;
    options.nodeId = KNodeId;
    options.sessionId = KSessionId;
    options.sendTimeRequest = [this](uint32_t, const TIpv4Endpoint& target, int64_t hostTime) {
      if (mSent.size() == KKeptRequests)
        mSent.erase(mSent.begin());
      mSent.push_back({target, hostTime});
      return true;
    };
    return options;
  }

  // Reads the datagram as the service reads what its group socket receives; keeps the ids a
  // responder endpoint was announced with.
  void Announce(const std::vector<uint8_t>& datagram) {
    const discovery::TReadResult read = discovery::ReadStateMessage(datagram);
    if (read.state)
      mAnnounced[{{read.state->payload.address}, read.state->payload.port}] = {
          read.state->nodeId, read.state->payload.sessionId};
    mReader.OnDatagram(datagram, KInterface);
  }

  // A reply to a request the controller sent, the input picking which: its host time is the
  // request's or (flags & 1) the input's, its network time the input's, its ids those the
  // request's responder was announced with or (flags & 4) the node id's last byte the input's,
  // its source the node itself or (flags & 8) another whose last byte is the input's; read back
  // by the strict reader as the responder would, received after the input's delay.
  void Reply(TInput& input) {
    const uint8_t flags = input.Byte();
    const uint8_t pick = input.Byte();
    if (mSent.empty())
      return;
    const TSentRequest& request = mSent[pick % mSent.size()];
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.hostTime = request.hostTime;
    const auto announced = mAnnounced.find(request.target);
    if (announced != mAnnounced.end()) {
      reply.nodeId = announced->second.first;
      reply.sessionId = announced->second.second;
    }
    if ((flags & 1) != 0)
      reply.hostTime = input.Int64();
    reply.networkTime = input.Int64();
    reply.uncertainty = input.Byte();
    if ((flags & 4) != 0)
      reply.nodeId[7] = input.Byte();
    reply.source = reply.nodeId;
    if ((flags & 8) != 0)
      reply.source[7] = input.Byte();
    mClock.Advance(static_cast<int64_t>(input.Number(2)) * 10);
    uint8_t bytes[discovery::KMaxMessageSize];
    const uint8_t* end = discovery::WriteTimeMessage(reply, bytes);
    const std::optional<discovery::TTimeMessage> read =
        discovery::ReadTimeMessage({bytes, static_cast<size_t>(end - bytes)});
    if (read)
      static_cast<IDiscoveryReceiver&>(mSync).OnTimeReply(*read, mClock.Now());
  }

  // A change of tempo as the engine makes it: on the host timeline that follows the session, the
  // beat now stays where it is. It reaches the session whenever the session timeline is one the
  // node can carry.
  void ChangeTempo(TInput& input) {
    const double tempo = KMinSessionTempo + static_cast<double>(input.Number(2) % 980);
    const int64_t now = mClock.Now();
    const TTimeline session = mSync.SessionTimeline();
    const TNetworkTimeTransform transform = mSync.NetworkTimeTransform();
    const TTimeline host = ContinueHostTimeline(mSync.HostTimeline(), session, now, transform);
    const double beats = static_cast<double>(now - host.timeOrigin) /
                         static_cast<double>(host.MicrosPerBeat()) * 1e6;
    const TTimeline changed{
        tempo, host.beatOrigin,
        now +
            SaturatedRound(-beats * 0.000001 * static_cast<double>(SaturatedRound(60e6 / tempo)))};
    const bool carried = CanCarryTimeline(session, transform.HostToNetwork(now));
    const int64_t refused = mSync.Counters().refusedChanges.load();
    mSync.SetTimelineTask(changed, now);
    Check(mSync.SessionTimeline().tempo == tempo ||
          mSync.Counters().refusedChanges.load() == refused + 1);
    Check(!carried || mSync.Counters().refusedChanges.load() == refused);
  }

  void Step(TInput& input) {
    switch (input.Byte() % 7) {
    case 0:
      Announce(input.Bytes(input.Byte()));
      return;
    case 1:
      Announce(ComposedAnnouncement(input));
      return;
    case 2:
      Reply(input);
      return;
    case 3:
      mClock.Advance(static_cast<int64_t>(input.Number(2)) * 1000);
      return;
    case 4:
      mClock.RunNow(input.Byte() % 2 == 0 ? ESyncTimer::Burst : ESyncTimer::Probes);
      return;
    case 5: {
      const double tempo = std::bit_cast<double>(input.Number(8));
      const TTimeline change{ClampedSessionTempo(tempo), input.Int64(), input.Int64()};
      const int64_t refused = mSync.Counters().refusedChanges.load();
      mSync.SetTimelineTask(change, mClock.Now());
      // A change reaches the session or is refused, never dropped unsaid.
      Check(mSync.SessionTimeline().tempo == change.tempo ||
            mSync.Counters().refusedChanges.load() == refused + 1);
      return;
    }
    default:
      ChangeTempo(input);
    }
  }

  // The session timeline is one the writer sends as it is.
  void CheckSession() const {
    const TTimeline session = mSync.SessionTimeline();
    Check(session.IsSessionTimeline());
    const TAnnouncedState state{KNodeId, mSync.CurrentSessionId(), session, {{KInterface}, 1}};
    const discovery::TAnnouncementPayload payload = discovery::MakeAnnouncementPayload(state);
    Check(payload.microsPerBeat == session.MicrosPerBeat() &&
          payload.beatOrigin == session.beatOrigin && payload.timeOrigin == session.timeOrigin);
  }

  TFuzzClock mClock;
  std::vector<TSentRequest> mSent;
  std::map<TIpv4Endpoint, std::pair<TNodeId, TNodeId>> mAnnounced;
  TSyncNetworkController mSync;
  TDiscoveryService mReader;
};

} // namespace

} // namespace kestrix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrix::fuzz::SilenceLog();
  // The reader's I/O service stays idle: the reader opens no interface.
  static kestrix::TDiscoveryIoService readerIo;
  kestrix::TInput input(data, size);
  kestrix::TRun run(readerIo);
  run.Run(input);
  return 0;
}
