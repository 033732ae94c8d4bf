// The simulated world's run: one event loop over the true nodes' timers, the datagrams in flight,
// the announcements of every node once a period and a look at the nodes every 100 ms.
#include "tests/engine/sync/support/simulatedworld.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "engine/sync/syncmeasurement.h"

namespace kestrix::simulation {
namespace {

// Plays a whole world in simulated microseconds on one thread, without sockets or waiting.
// TSimulation jumps from event to event and runs one at a time, while each TSimNode gives a real
// TSyncMeasurement its clock, timers and sending. A request goes from the measurement through the
// node to the simulation, which draws loss and delays, and comes back as a flight that delivers
// the reply. Fake peers have no measurement; their replies are computed when they are asked. One
// seeded engine makes the random draws, so the order of draws is part of the result. Looks collect
// the errors, and Finish sums them up.
constexpr uint32_t KInterface = 0x0a000001;
constexpr int64_t KLookEvery = 100000;
// What FirstTimer gives when nothing is armed; later than any event, so it drops out of every
// minimum.
constexpr int64_t KNever = INT64_MAX;

// The endpoint follows from the id alone: id 3 has port 20003. True nodes and fake peers share
// this scheme, so their ids must differ across both kinds; on a clash Request finds the true node
// first.
TIpv4Endpoint EndpointOf(uint8_t id) {
  return {{0x0a000100u + id}, static_cast<uint16_t>(20000 + id)};
}

class TSimulation;

// A true node: the measurement, its clock and timers, and what its owner holds (its session's
// transform). Everything runs on the simulation's thread.
class TSimNode final : public ISyncMeasurementOwner, public ISyncClock {
public:
  TSimNode(TSimulation& world, size_t index, const TTrueNode& node, const TWorld& settings);

  const TTrueNode& Node() const { return mNode; }
  TSyncMeasurement& Measurement() { return *mMeasurement; }
  const TSyncMeasurement& Measurement() const { return *mMeasurement; }
  const TSyncCounters& Counters() const { return mCounters; }
  // The first byte keeps true nodes apart from fake peers, which have 0xaa there.
  TNodeId NodeId() const { return {0xbb, 0, 0, 0, 0, 0, 0, mNode.id}; }
  // The network time the node holds now.
  int64_t NetworkNow() const { return mTransform.HostToNetwork(Now()); }
  bool Started() const { return mStarted; }
  void StartAt(int64_t now);
  // Until when the node's process does not run (0: it runs).
  int64_t StoppedUntil() const { return mStoppedUntil; }
  void Stop(int64_t until) { mStoppedUntil = until; }
  void StepClock(int64_t by) { mShift += by; }
  // The first timer due, and its time, or none.
  std::pair<int64_t, size_t> FirstTimer() const;
  void RunTimer(size_t timer);

  int64_t Now() const override;
  void Arm(ESyncTimer timer, int64_t after, THandler handler) override;
  // The due time stays as it was; FirstTimer passes over a timer without a handler.
  void Cancel(ESyncTimer timer) override { mTimers[static_cast<size_t>(timer)].handler = nullptr; }

  bool SendTimeRequest(uint32_t, const TIpv4Endpoint& target, int64_t hostTime) override;
  TNetworkTimeTransform AppliedTransform() const override { return mTransform; }
  // Takes only the transform. The session itself is kept by the measurement and is read from
  // there.
  bool JoinSession(const TNodeId&, const TNetworkTimeTransform& transform) override {
    mTransform = transform;
    return true;
  }
  void FollowTransform(const TNetworkTimeTransform& transform) override { mTransform = transform; }
  void SessionsChanged() override {}
  void Housekept() override {}

private:
  struct TTimer {
    int64_t due = 0;
    THandler handler;
  };

  TSimulation& mWorld;
  size_t mIndex;
  TTrueNode mNode;
  // Declared before the measurement, which is handed a reference to it and so must be destroyed
  // first.
  TSyncCounters mCounters;
  std::unique_ptr<TSyncMeasurement> mMeasurement;
  TNetworkTimeTransform mTransform;
  std::array<TTimer, KSyncTimers> mTimers;
  // The sum of the clock steps so far; it moves what Now gives, but not the timers.
  int64_t mShift = 0;
  int64_t mStoppedUntil = 0;
  bool mStarted = false;
};

class TSimulation {
public:
  // The world is held by reference and must outlive the simulation. The nodes sit behind
  // unique_ptr because their measurements refer back to them, so they must not move.
  explicit TSimulation(const TWorld& world)
      : mWorld(world), mRandom(world.seed), mTruthOffset(FoundersOffset(world)) {
    for (const TTrueNode& node : world.nodes)
      mNodes.push_back(std::make_unique<TSimNode>(*this, mNodes.size(), node, world));
    mStepped.resize(mNodes.size());
    mOutcome.nodes.resize(world.nodes.size());
    mErrors.resize(world.nodes.size());
    // Each announces at a phase of its own: the fake peers first, in the world's order, then the
    // true nodes; another seed than the first draws the order.
    for (size_t a = 0; a < Announcers(); ++a)
      mOrder.push_back((a + mNodes.size()) % Announcers());
    if (world.seed != TWorld{}.seed)
      std::shuffle(mOrder.begin(), mOrder.end(), mRandom);
  }

  int64_t SimulationNow() const { return mNow; }

  TWorldOutcome Run() {
    // The last step may land on or past the end of the run, and its event still runs.
    while (mNow < mWorld.runFor)
      Step();
    Finish();
    return mOutcome;
  }

  // A time request from a true node to the responder at the target, sent now.
  bool Request(size_t from, const TIpv4Endpoint& target, int64_t hostTime) {
    for (size_t n = 0; n < mNodes.size(); ++n) {
      // A node does not answer itself: a request to its own endpoint falls through to the fake
      // peers.
      if (EndpointOf(mNodes[n]->Node().id) == target && n != from) {
        // The reply's way is drawn when the node answers.
        if (!Lost())
          mFlights.push_back({mNow + Delay(), n, from, true, {}, hostTime});
        // Sending succeeds even when the datagram is lost; the requester notices only that no
        // reply comes.
        return true;
      }
    }
    const TFakePeer* peer = PeerAt(target);
    // The request and the reply each draw a loss of their own: at a loss of 0.1 about 0.81 of the
    // exchanges get through.
    if (peer && !peer->silent && !Lost() && !Lost())
      AnswerAsFake(from, *peer, hostTime);
    return true;
  }

private:
  // A datagram on its way to a true node: a request it answers, or a reply to its request.
  struct TFlight {
    int64_t at;
    size_t to;
    size_t from; // the requester, for a request
    bool request;
    discovery::TTimeMessage reply;
    int64_t hostTime; // the requester's stamp, for a request
  };
  struct TBursts {
    // Far enough back that the first request starts a burst, and halved so that subtracting it
    // from the present time does not overflow.
    int64_t lastRequestAt = INT64_MIN / 2;
    int32_t count = 0;
  };

  int64_t Delay() { return simulatedway::Delay(mWorld.link, mRandom); }
  bool Lost() { return simulatedway::Lost(mWorld.link, mRandom); }

  static bool StoppedAt(const TFakePeer& peer, int64_t at) {
    return peer.stoppedAt >= 0 && at >= peer.stoppedAt && at < peer.stoppedAt + peer.stoppedFor;
  }
  static TNodeId NodeIdOf(const TFakePeer& peer) { return {0xaa, 0, 0, 0, 0, 0, 0, peer.id}; }

  // A peer that shares an endpoint is announced there under its own id, but the peer it points to
  // answers, with that one's id and clock. Only one step is followed.
  const TFakePeer& AnswererOf(const TFakePeer& peer) const {
    return peer.sharesEndpointWith < 0 ? peer
                                       : mWorld.peers[static_cast<size_t>(peer.sharesEndpointWith)];
  }
  const TFakePeer* PeerAt(const TIpv4Endpoint& target) const {
    for (const TFakePeer& peer : mWorld.peers) {
      if (EndpointOf(AnswererOf(peer).id) == target)
        return &AnswererOf(peer);
    }
    return nullptr;
  }

  // The time after which a datagram to the node can be read: its arrival, or its resume.
  int64_t ReadableAt(size_t node, int64_t at) const {
    // A datagram arriving at 5 s for a node stopped until 8 s is read at 8 s; for a running node
    // the arrival counts, as the other value is 0 or past. Timers are held back by the same rule.
    return std::max(at, mNodes[node]->StoppedUntil());
  }

  // Works out the whole exchange at once, as a fake peer's state depends only on time. With both
  // delays 50 and nothing late, a request sent at 1000 is read at 1050 and its reply arrives at
  // 1100.
  void AnswerAsFake(size_t to, const TFakePeer& peer, int64_t hostTime) {
    int64_t there = mNow + Delay() + peer.late;
    // A stopped peer reads what queued when it runs again.
    if (StoppedAt(peer, there))
      there = peer.stoppedAt + peer.stoppedFor;
    // A request more than 200 ms after the one before starts a burst.
    TBursts& bursts = mBursts[peer.id];
    if (mNow - bursts.lastRequestAt > KSecond / 5)
      ++bursts.count;
    bursts.lastRequestAt = mNow;
    // With lies in every other burst the count makes the first burst honest, the second a lie, the
    // third honest again. The peer lies by the time it reads the request, not by when the request
    // was sent.
    const bool lying =
        there >= peer.liesFrom && (!peer.liesEveryOtherBurst || bursts.count % 2 == 0);
    discovery::TTimeMessage reply;
    reply.type = discovery::KTimeReply;
    reply.nodeId = NodeIdOf(peer);
    reply.sessionId = peer.session.value_or(KFoundersSession);
    reply.hostTime = hostTime;
    // The peer's clock when it reads the request: at 1050 with offset 300 and a lie of 40 it says
    // 1390.
    reply.networkTime = there + peer.offset + (lying ? peer.lie : 0);
    reply.uncertainty = peer.claimed;
    reply.source = reply.nodeId;
    mFlights.push_back({there + Delay(), to, to, false, reply, hostTime});
  }

  // A true node answers a request as its responder does: its network time and claim now.
  void AnswerAsTrue(const TFlight& request) {
    TSimNode& node = *mNodes[request.to];
    discovery::TTimeMessage asked;
    asked.hostTime = request.hostTime;
    const discovery::TTimeMessage reply =
        discovery::TimeReply(asked, node.NodeId(), node.Measurement().Session(), node.NetworkNow(),
                             node.Measurement().Claim());
    if (!Lost())
      mFlights.push_back({mNow + Delay(), request.from, request.from, false, reply, 0});
  }

  // Every node that announces, true and fake, once a period each at a phase of its own.
  size_t Announcers() const { return mNodes.size() + mWorld.peers.size(); }

  void AnnounceNext() {
    // The turn is used up even when its announcer is stopped or not started, so the others keep
    // their phases. With two true nodes and three fake peers the default order is 2, 3, 4, 0, 1,
    // where 0 and 1 are the true nodes.
    const size_t announcer = mOrder[mAnnounced++ % Announcers()];
    discovery::TReceivedState state;
    state.ttl = KDefaultTtl;
    state.payload.microsPerBeat = 500000;
    state.payload.timeOrigin = 1000 * KSecond;
    std::optional<size_t> self;
    if (announcer < mNodes.size()) {
      const TSimNode& node = *mNodes[announcer];
      if (!node.Started() || node.StoppedUntil() > mNow)
        return;
      self = announcer;
      state.nodeId = node.NodeId();
      state.payload.sessionId = node.Measurement().Session();
      const TIpv4Endpoint endpoint = EndpointOf(node.Node().id);
      state.payload.address = endpoint.address.value;
      state.payload.port = endpoint.port;
    } else {
      const TFakePeer& peer = mWorld.peers[announcer - mNodes.size()];
      if (StoppedAt(peer, mNow) || mNow < peer.startAt)
        return;
      state.nodeId = NodeIdOf(peer);
      state.payload.sessionId = peer.session.value_or(KFoundersSession);
      const TIpv4Endpoint endpoint = EndpointOf(AnswererOf(peer).id);
      state.payload.address = endpoint.address.value;
      state.payload.port = endpoint.port;
    }
    for (size_t n = 0; n < mNodes.size(); ++n) {
      TSimNode& node = *mNodes[n];
      // For a fake announcer `self` is empty and equals no index, so every running node hears it.
      // Announcements arrive at once, without the link's delay or loss; a stopped node misses
      // them.
      if (n == self || !node.Started() || node.StoppedUntil() > mNow)
        continue;
      // Stamped with the receiver's own clock, not with simulation time.
      const int64_t now = node.Now();
      node.Measurement().OnAnnouncement(TPeer::From(state, KInterface, now), now);
    }
  }

  // The next event's time, and runs it.
  void Step() {
    // The next announcement and the next look are always set, so there is an event to move to even
    // when no node has one.
    int64_t next = std::min(mNextAnnouncement, mNextLook);
    for (const TFlight& flight : mFlights)
      next = std::min(next, ReadableAt(flight.to, flight.at));
    for (size_t n = 0; n < mNodes.size(); ++n) {
      const TSimNode& node = *mNodes[n];
      if (!node.Started()) {
        next = std::min(next, std::max(node.Node().startAt, mNow));
        continue;
      }
      next = std::min(next, ReadableAt(n, node.FirstTimer().first));
      if (node.Node().step && !mStepped[n])
        next = std::min(next, node.Node().step->at);
    }
    // Time never runs backwards: an event whose time has passed runs at the present time.
    mNow = std::max(mNow, next);
    // Events of the nodes go before an announcement or a look at the same instant. RunDue runs
    // only one, so Step comes back at the same time until none is left.
    if (RunDue())
      return;
    if (mNow == mNextAnnouncement) {
      AnnounceNext();
      // The period is divided among the announcers, so each has its turn about once a period. At
      // least 1 us is added, so that time moves on.
      mNextAnnouncement += std::max<int64_t>(KPeriod / static_cast<int64_t>(Announcers()), 1);
      return;
    }
    mNextLook += KLookEvery;
    Look();
  }

  // Runs one event of the true nodes due now; false when none was.
  bool RunDue() {
    // Starts and clock steps go first, then datagrams, then timers. It returns after one event
    // because running one may add flights or arm timers, and the search has to begin afresh.
    for (size_t n = 0; n < mNodes.size(); ++n) {
      TSimNode& node = *mNodes[n];
      if (!node.Started() && node.Node().startAt <= mNow) {
        node.StartAt(mNow);
        return true;
      }
      if (node.Started() && node.Node().step && !mStepped[n] && node.Node().step->at <= mNow) {
        mStepped[n] = true;
        const TClockStep& step = *node.Node().step;
        // `by` has two meanings: how long the process stands still, or how far its clock jumps.
        if (step.stopped)
          node.Stop(mNow + step.by);
        else
          node.StepClock(step.by);
        return true;
      }
    }
    for (auto flight = mFlights.begin(); flight != mFlights.end(); ++flight) {
      if (ReadableAt(flight->to, flight->at) > mNow)
        continue;
      // Copied and erased before it is handled, as an answer pushes into mFlights and would
      // invalidate the iterator.
      const TFlight arrived = *flight;
      mFlights.erase(flight);
      if (arrived.request) {
        AnswerAsTrue(arrived);
        return true;
      }
      TSimNode& node = *mNodes[arrived.to];
      node.Measurement().OnTimeReply(arrived.reply, node.Now());
      return true;
    }
    for (size_t n = 0; n < mNodes.size(); ++n) {
      TSimNode& node = *mNodes[n];
      if (!node.Started())
        continue;
      const auto [due, timer] = node.FirstTimer();
      if (ReadableAt(n, due) <= mNow) {
        node.RunTimer(timer);
        return true;
      }
    }
    return false;
  }

  void Look() {
    // The network time all nodes should hold now, against which each one's error is taken.
    const int64_t truth = mNow + mTruthOffset;
    for (size_t n = 0; n < mNodes.size(); ++n) {
      const TSimNode& node = *mNodes[n];
      if (!node.Started())
        continue;
      TNodeOutcome& outcome = mOutcome.nodes[n];
      const TSyncMeasurement& measurement = node.Measurement();
      const int32_t peers = measurement.Peers().CountInSession(measurement.Session());
      // A founder is already in its session, so it counts as joined once it has a peer there; the
      // others once they are in the founders' session. The time is that of the look: a join at
      // 1.23 s is recorded as 1.3 s.
      const bool joined =
          node.Node().founds ? peers > 0 : measurement.Session() == KFoundersSession;
      if (!outcome.joinedAt && joined)
        outcome.joinedAt = mNow;
      // Nothing is measured before the join, so a node that never joins keeps the outcome's
      // initial values.
      if (!outcome.joinedAt)
        continue;
      outcome.fewestPeers = std::min(outcome.fewestPeers, peers);
      if (std::fabs(measurement.ClockRate() - 1) > std::fabs(outcome.farthestRate - 1))
        outcome.farthestRate = measurement.ClockRate();
      const std::optional<TClockStep>& step = node.Node().step;
      // For 10 s from a clock step the errors are left out, so they enter neither the median nor
      // the largest. The peers and the rate above are still taken.
      if (step && mNow >= step->at && mNow < step->at + 10 * KSecond)
        continue;
      const int64_t error = std::abs(node.NetworkNow() - truth);
      mErrors[n].push_back(error);
      outcome.finalError = error;
      // The largest error counts only once the world has settled, while the median covers every
      // error taken since the join.
      if (mNow >= mWorld.settledAfter)
        outcome.maxError = std::max(outcome.maxError, error);
    }
  }

  void Finish() {
    for (size_t n = 0; n < mNodes.size(); ++n) {
      TNodeOutcome& outcome = mOutcome.nodes[n];
      std::vector<int64_t>& errors = mErrors[n];
      std::sort(errors.begin(), errors.end());
      // The upper middle of the sorted errors: of four, the third smallest. With none taken the
      // median stays as it was.
      if (!errors.empty())
        outcome.medianError = errors[errors.size() / 2];
      const TSyncCounters& counters = mNodes[n]->Counters();
      outcome.disagreeing = counters.disagreeingMembers.load();
      outcome.held = counters.heldSamples.load();
      outcome.silent = counters.silentPeers.load();
      outcome.follows = mNodes[n]->Measurement().FollowsMembers();
    }
    for (const auto& [id, bursts] : mBursts)
      mOutcome.burstsTo[id] = bursts.count;
  }

  const TWorld& mWorld;
  std::mt19937_64 mRandom;
  int64_t mTruthOffset;
  std::vector<std::unique_ptr<TSimNode>> mNodes;
  std::vector<bool> mStepped;
  std::vector<TFlight> mFlights;
  std::map<uint8_t, TBursts> mBursts; // by fake peer id
  std::vector<std::vector<int64_t>> mErrors;
  TWorldOutcome mOutcome;
  int64_t mNow = 0;
  int64_t mNextAnnouncement = 0;
  int64_t mNextLook = 0;
  std::vector<size_t> mOrder;
  size_t mAnnounced = 0;
};

TSimNode::TSimNode(TSimulation& world, size_t index, const TTrueNode& node, const TWorld& settings)
    : mWorld(world), mIndex(index), mNode(node) {
  const TNodeId session = node.founds ? KFoundersSession : TNodeId{0, 0, 2, 0, 0, 0, 0, node.id};
  // Made in the body, when the transform, the timers and the other members exist, since the
  // measurement is given this node as its owner and clock.
  mMeasurement = std::make_unique<TSyncMeasurement>(
      *this, *this, mCounters,
      TSyncMeasurement::TSettings{session, KPeriod, settings.remeasureMs * 1000});
}

void TSimNode::StartAt(int64_t) {
  mStarted = true;
  mMeasurement->Start();
}

int64_t TSimNode::Now() const {
  // Simulation time moved by where the clock started and by its steps: at 1000 with a start of 500
  // and a step of -200 it reads 1300.
  return mWorld.SimulationNow() + mNode.clockStart + mShift;
}

void TSimNode::Arm(ESyncTimer timer, int64_t after, THandler handler) {
  TTimer& armed = mTimers[static_cast<size_t>(timer)];
  // Due in simulation time, so a step of the node's clock neither hastens nor delays it. A
  // negative wait is due at once, and arming again replaces the earlier handler.
  armed.due = mWorld.SimulationNow() + std::max<int64_t>(after, 0);
  armed.handler = std::move(handler);
}

std::pair<int64_t, size_t> TSimNode::FirstTimer() const {
  std::pair<int64_t, size_t> first{KNever, 0};
  for (size_t t = 0; t < mTimers.size(); ++t) {
    // Of timers due at the same time the one with the lowest index goes first, which keeps runs
    // repeatable.
    if (mTimers[t].handler && mTimers[t].due < first.first)
      first = {mTimers[t].due, t};
  }
  return first;
}

void TSimNode::RunTimer(size_t timer) {
  // The handler is taken out and the slot cleared before the call, so a handler that arms its own
  // timer again keeps the new one, and one that does not leaves nothing to run twice.
  const THandler handler = std::move(mTimers[timer].handler);
  mTimers[timer].handler = nullptr;
  handler();
}

bool TSimNode::SendTimeRequest(uint32_t, const TIpv4Endpoint& target, int64_t hostTime) {
  return mWorld.Request(mIndex, target, hostTime);
}

} // namespace

std::string TNodeOutcome::Describe() const {
  return "joined at " + (joinedAt ? std::to_string(*joinedAt) + " us" : std::string("never")) +
         ", median error " + std::to_string(medianError) + " us, largest " +
         std::to_string(maxError) + " us, last " + std::to_string(finalError) + " us, rate " +
         std::to_string(farthestRate) + ", " + std::to_string(disagreeing) +
         " disagreeing members, " + std::to_string(silent) + " silent peers, at least " +
         std::to_string(fewestPeers) + " peers, " + std::to_string(held) + " held samples" +
         (follows ? ", follows its members" : "");
}

std::string TWorldOutcome::Describe() const {
  std::string text;
  for (size_t n = 0; n < nodes.size(); ++n)
    text += "\n  node " + std::to_string(n) + ": " + nodes[n].Describe();
  text += "\n  bursts to fake peers:";
  for (const auto& [id, bursts] : burstsTo)
    text += " " + std::to_string(id) + ":" + std::to_string(bursts);
  return text;
}

// The difference between the true network time and simulation time: the first founding node's
// clock start, else the offset of the first fake peer without a lie, else the first node's clock
// start. An empty world gives 0.
int64_t FoundersOffset(const TWorld& world) {
  for (const TTrueNode& node : world.nodes) {
    if (node.founds)
      return node.clockStart;
  }
  for (const TFakePeer& peer : world.peers) {
    if (peer.lie == 0)
      return peer.offset;
  }
  return world.nodes.empty() ? 0 : world.nodes.front().clockStart;
}

TWorldOutcome RunWorld(const TWorld& world) {
  return TSimulation(world).Run();
}

} // namespace kestrix::simulation
