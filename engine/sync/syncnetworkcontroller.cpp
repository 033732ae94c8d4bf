// The session and host timelines of the tempo sync, and the hand-over from the audio side to the
// network thread.
#include "engine/sync/syncnetworkcontroller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.h"
#include "engine/sync/discoverysockets.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace kestrix {

namespace {

TNodeId RandomId() {
  TNodeId id;
  const int error = platform::FillRandomBytes(id.data(), id.size());
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "getrandom");
  return id;
}

// The founding wall-clock millisecond in the first 6 bytes, big-endian, then 2 random bytes.
TNodeId NewSessionId() {
  TNodeId id = RandomId();
  const auto founded =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  for (int i = 0; i < 6; ++i)
    id[static_cast<size_t>(i)] = static_cast<uint8_t>(founded >> (40 - 8 * i));
  return id;
}

// A time reply with a round trip longer than this is no measurement.
constexpr int64_t KMaxRoundTrip = 1000000;

// The time of beat 0 of a timeline, in its own time base.
int64_t TimeOfBeatZero(const TTimeline& timeline) {
  return SaturatedAdd(timeline.timeOrigin,
                      SaturatedRound(-static_cast<double>(timeline.beatOrigin) * 0.000001 *
                                     static_cast<double>(timeline.MicrosPerBeat())));
}

// The id's bytes as hexadecimal text.
std::string HexText(const TNodeId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

} // namespace

struct TSyncNetworkController::TWatches {
  explicit TWatches(asio::io_context& context)
      : wake(context), housekeeping(context), measure(context) {}

  asio::posix::stream_descriptor wake;
  asio::steady_timer housekeeping;
  asio::steady_timer measure;
};

TTimeline DeriveTimeline(const TTimeline& session, const TTimeline& host, int64_t hostTime,
                         const TNetworkTimeTransform& transform) {
  const int64_t hostOriginInNetwork = transform.HostToNetwork(host.timeOrigin);
  if (session.BeatAt(hostOriginInNetwork) == 0 && session.tempo == host.tempo)
    return session;
  const int64_t beat = std::max(session.BeatAt(transform.HostToNetwork(hostTime)),
                                SaturatedAdd(session.beatOrigin, 1));
  const int64_t micros = SaturatedRound(60e6 / host.tempo);
  return {host.tempo, beat,
          SaturatedAdd(hostOriginInNetwork, SaturatedRound(static_cast<double>(beat) * 0.000001 *
                                                           static_cast<double>(micros)))};
}

TTimeline ContinueHostTimeline(const TTimeline& oldHost, const TTimeline& session, int64_t hostTime,
                               const TNetworkTimeTransform& transform) {
  const int64_t beatZero = transform.NetworkToHost(TimeOfBeatZero(session));
  const int64_t shift = SaturatedRound(static_cast<double>(SaturatedSubtract(beatZero, hostTime)) /
                                       static_cast<double>(session.MicrosPerBeat()) * 1e6);
  return {session.tempo, SaturatedAdd(oldHost.BeatAt(hostTime), shift), beatZero};
}

bool IsLaterTimeline(const TTimeline& candidate, const TTimeline& current) {
  if (candidate.beatOrigin != current.beatOrigin)
    return candidate.beatOrigin > current.beatOrigin;
  if (candidate.MicrosPerBeat() != current.MicrosPerBeat())
    return candidate.MicrosPerBeat() < current.MicrosPerBeat();
  return candidate.timeOrigin < current.timeOrigin;
}

TSyncNetworkController::TChangeRing::TChangeRing() {
  for (size_t i = 0; i < KCapacity; ++i)
    mCells[i].sequence.store(i, std::memory_order_relaxed);
}

bool TSyncNetworkController::TChangeRing::TryPush(const TChange& change) {
  size_t position = mPushPosition.load(std::memory_order_relaxed);
  for (;;) {
    TCell& cell = mCells[position % KCapacity];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
    if (lag < 0)
      return false;
    if (lag > 0) {
      position = mPushPosition.load(std::memory_order_relaxed);
      continue;
    }
    if (mPushPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
      cell.change = change;
      cell.sequence.store(position + 1, std::memory_order_release);
      return true;
    }
  }
}

bool TSyncNetworkController::TChangeRing::TryPop(TChange& change) {
  const size_t position = mPopPosition.load(std::memory_order_relaxed);
  TCell& cell = mCells[position % KCapacity];
  if (cell.sequence.load(std::memory_order_acquire) != position + 1)
    return false;
  change = cell.change;
  mPopPosition.store(position + 1, std::memory_order_relaxed);
  cell.sequence.store(position + KCapacity, std::memory_order_release);
  return true;
}

TSyncNetworkController::TSyncNetworkController(TTempoCallback tempoCallback, TOptions options)
    : mTempoCallback(std::move(tempoCallback)),
      mCounter(options.counter != nullptr ? options.counter : &platform::MonotonicNanoseconds),
      mMicrosecondsPerTick(options.microsecondsPerTick), mNodeId(RandomId()),
      mFoundedSessionId(NewSessionId()), mSessionId(mFoundedSessionId),
      mRemeasureMicroseconds(options.remeasureMs * 1000), mFollowMachine(!options.interfaces),
      mTtl(options.ttl), mTtlRatio(options.ttlRatio),
      mWatches(std::make_unique<TWatches>(mIo.Parts().context)) {
  if (mTtlRatio == 0)
    throw std::invalid_argument("tempo-sync ttl ratio 0");
  if (mRemeasureMicroseconds <= 0)
    throw std::invalid_argument("tempo-sync re-measure period not above 0");
  if (!mWake.IsValid())
    throw std::system_error(mWake.Error(), std::generic_category(), "eventfd");
  if (options.interfaces)
    mInterfaceAddresses = std::move(*options.interfaces);

  const int64_t now = HostTimeNow();
  mSessionTimeline = {KDefaultTempo, 0, mTransform.HostToNetwork(now)};
  mHostTimeline = {KDefaultTempo, 0, now};
  mAudioTimeline = mHostTimeline;
  mAudioChangeTime = now - KAudioChangeHoldMicroseconds - 1;
  mCurrentSession = {mSessionId, mSessionTimeline};
  mSessions.push_back(mCurrentSession);
  mService = std::make_unique<TDiscoveryService>(mIo, mTtl, mTtlRatio, this,
                                                 [this] { return HostTimeNow(); });
}

TSyncNetworkController::~TSyncNetworkController() {
  mIo.Stop();
  mWatches->wake.release();
}

void TSyncNetworkController::Start() {
  if (mStarted.exchange(true, std::memory_order_acq_rel))
    return;
  mIo.Post([this] {
    mWatches->wake.assign(mWake.Descriptor());
    // Changes made before the start go into the first announcement.
    DrainChanges();
    mAnnouncing = true;
    mService->SetInterfaces(WantedInterfaces());
    mService->SetAnnouncedState(mNodeId, mSessionId, mSessionTimeline, mTransform);
    WatchChanges();
    ScheduleHousekeeping();
  });
}

void TSyncNetworkController::SetAnnouncing(bool on) {
  if (!mStarted.load(std::memory_order_acquire)) {
    if (on)
      Start();
    return;
  }
  mIo.Post([this, on] {
    mAnnouncing = on;
    mService->SetInterfaces(on ? WantedInterfaces() : std::vector<TIpv4Address>{});
  });
}

std::vector<TIpv4Address> TSyncNetworkController::WantedInterfaces() const {
  return mFollowMachine ? MachineInterfaceAddresses() : mInterfaceAddresses;
}

TNetworkTimeTransform TSyncNetworkController::NetworkTimeTransform() const {
  std::lock_guard lock(mSessionMutex);
  return mTransform;
}

TNodeId TSyncNetworkController::CurrentSessionId() const {
  std::lock_guard lock(mSessionMutex);
  return mSessionId;
}

int64_t TSyncNetworkController::HostTimeNow() const {
  return std::llround(static_cast<double>(mCounter()) * mMicrosecondsPerTick);
}

TTimeline TSyncNetworkController::HostTimelineForAudio() {
  const int64_t now = HostTimeNow();
  if (now - mAudioChangeTime <= KAudioChangeHoldMicroseconds ||
      (mStarted.load(std::memory_order_acquire) &&
       mChangesTaken.load(std::memory_order_acquire) < mChangesQueued))
    return mAudioTimeline;
  std::unique_lock lock(mSessionMutex, std::try_to_lock);
  if (!lock.owns_lock())
    return mAudioTimeline;
  const TTimeline continued =
      ContinueHostTimeline(mAudioTimeline, mSessionTimeline, now, mTransform);
  if (continued != mAudioTimeline)
    mAudioTimeline = continued;
  return mAudioTimeline;
}

void TSyncNetworkController::CommitHostTimeline(const TTimeline& read, TTimeline& working) {
  if (working == read)
    return;
  SetHostTimeline(working, HostTimeNow());
}

void TSyncNetworkController::SetHostTimeline(TTimeline& timeline, int64_t hostTime) {
  timeline.tempo = ClampedSessionTempo(timeline.tempo);
  mAudioTimeline = timeline;
  mAudioChangeTime = HostTimeNow();
  if (!mChanges.TryPush({timeline, hostTime})) {
    mDroppedChanges.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++mChangesQueued;
  mWake.Signal();
}

TTimeline TSyncNetworkController::HostTimeline() const {
  std::lock_guard lock(mHostMutex);
  return mHostTimeline;
}

void TSyncNetworkController::WatchChanges() {
  mWatches->wake.async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](const std::error_code& error) {
                              if (error)
                                return;
                              WatchChanges();
                              mWake.Drain();
                              DrainChanges();
                            });
}

void TSyncNetworkController::DrainChanges() {
  TChangeRing::TChange change;
  while (mChanges.TryPop(change)) {
    try {
      SetTimelineTask(change.timeline, change.hostTime);
    } catch (const std::exception& failure) {
      mFailures.Report("timeline change", failure);
    }
    mChangesTaken.fetch_add(1, std::memory_order_release);
  }
  if (mReportedDrops || DroppedChanges() == 0)
    return;
  mReportedDrops = true;
  TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel,
                 "Tempo sync: timeline changes dropped, the ring was full");
}

void TSyncNetworkController::SetTimelineTask(const TTimeline& hostTimeline, int64_t hostTime) {
  {
    std::lock_guard lock(mHostMutex);
    mHostTimeline = hostTimeline;
  }
  SetSessionTimeline(DeriveTimeline(mSessionTimeline, hostTimeline, hostTime, mTransform));
}

void TSyncNetworkController::SetSessionTimeline(const TTimeline& timeline) {
  if (RefuseTimeline(timeline))
    return;
  mCurrentSession.timeline = timeline;
  for (TSessionRecord& record : mSessions) {
    if (record.sessionId == mSessionId)
      record.timeline = timeline;
  }
  ApplySessionState(timeline, mTransform);
}

void TSyncNetworkController::ApplySessionState(const TTimeline& timeline,
                                               const TNetworkTimeTransform& transform) {
  if ((timeline == mSessionTimeline && transform == mTransform) || RefuseTimeline(timeline))
    return;
  const double previousTempo = mSessionTimeline.tempo;
  {
    std::lock_guard lock(mSessionMutex);
    mSessionTimeline = timeline;
    mTransform = transform;
  }
  const int64_t now = HostTimeNow();
  {
    std::lock_guard lock(mHostMutex);
    mHostTimeline = ContinueHostTimeline(mHostTimeline, timeline, now, transform);
  }
  mIo.Post([this, timeline, transform] {
    mService->SetAnnouncedState(mNodeId, mSessionId, timeline, transform);
  });
  if (timeline.tempo != previousTempo && mTempoCallback)
    mTempoCallback(timeline.tempo);
}

bool TSyncNetworkController::RefuseTimeline(const TTimeline& timeline) {
  if (timeline.IsSessionTimeline())
    return false;
  mRefusedTimelines.fetch_add(1, std::memory_order_relaxed);
  mFailures.ReportText(
      "session", "timeline",
      "refused a timeline outside the session range: " + std::to_string(timeline.MicrosPerBeat()) +
          " us per beat, beat origin " + std::to_string(timeline.beatOrigin) + ", time origin " +
          std::to_string(timeline.timeOrigin));
  return true;
}

void TSyncNetworkController::OnAnnouncement(const discovery::TReceivedState& state,
                                            uint32_t interfaceAddress) {
  const TPeer peer = TPeer::From(state, interfaceAddress, HostTimeNow());
  mPeers.Update(peer);
  UpdateSessions();
  if (peer.sessionId == mSessionId) {
    if (IsLaterTimeline(peer.timeline, mSessionTimeline))
      SetSessionTimeline(peer.timeline);
    return;
  }
  MeasureFirstSession();
}

// The join rule with the liveness rule. Every node picks the smallest session id among its own
// and those announced by peers that are not passed over, and measures that session through its
// latest-heard peer that is not passed over; a peer is passed over while a burst of time requests
// to it went unanswered (or could not be sent) not long ago: a period after the first silent
// burst, then twice as long after each further one in a row, up to KMaxPassOver, after which its
// next announcement has it tried again; an answer ends its silence. A silent peer is logged once
// while it stays known. The rule depends only on the ids and on which peers answer, so every set
// of nodes that reach each other picks the same session within a few periods, whatever peers they
// cannot reach announce: each passes over the silent ones after one burst, and a session also
// announced by a reachable node is measured through that one.
void TSyncNetworkController::MeasureFirstSession() {
  const int64_t now = HostTimeNow();
  const TNodeId first = mPeers.FirstSession(mSessionId, now);
  if (first == mSessionId)
    return;
  if (const TPeer* peer = mPeers.LatestAnsweringOfSession(first, now))
    StartMeasurement(*peer);
}

void TSyncNetworkController::PassOverSilentPeer() {
  TPeer* peer = mPeers.Find(mMeasurement.peerNodeId);
  if (!peer || peer->address != mMeasurement.responder.address.value ||
      peer->port != mMeasurement.responder.port)
    return;
  const int64_t period = int64_t{mTtl} * 1000000 / mTtlRatio;
  const int64_t hold = std::min(period << std::min(peer->silentBursts, 20), KMaxPassOver);
  ++peer->silentBursts;
  peer->passedOverUntil = SaturatedAdd(HostTimeNow(), hold);
  if (peer->silenceLogged)
    return;
  peer->silenceLogged = true;
  const int64_t silent = mSilentPeers.fetch_add(1, std::memory_order_relaxed) + 1;
  TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel,
                 "Tempo sync: node %s at %s:%u answered none of the time requests for it (%d "
                 "sent); its session %s is passed over while it stays silent (%lld silent peers)",
                 HexText(peer->nodeId).c_str(), TIpv4Address{peer->address}.ToString().c_str(),
                 static_cast<unsigned>(peer->port), mMeasurement.sent,
                 HexText(peer->sessionId).c_str(), static_cast<long long>(silent));
}

void TSyncNetworkController::StartMeasurement(const TPeer& peer) {
  if (mMeasurement.active)
    return;
  mMeasurement = {};
  mMeasurement.active = true;
  mMeasurement.sessionId = peer.sessionId;
  mMeasurement.peerNodeId = peer.nodeId;
  mMeasurement.interfaceAddress = peer.interfaceAddress;
  mMeasurement.responder = {{peer.address}, peer.port};
  mMeasurement.best.roundTrip = std::numeric_limits<int64_t>::max();
  mLastMeasurement = HostTimeNow();
  mTimePeer = peer.nodeId;
  SendTimeSample();
}

void TSyncNetworkController::SendTimeSample() {
  if (!mService->SendTimeRequest(mMeasurement.interfaceAddress, mMeasurement.responder,
                                 HostTimeNow())) {
    FinishMeasurement();
    return;
  }
  const bool last = ++mMeasurement.sent == KTimeSamples;
  mWatches->measure.expires_after(
      std::chrono::milliseconds(last ? KMeasureTimeoutMs : KSampleSpacingMs));
  mWatches->measure.async_wait([this, last](const std::error_code& error) {
    if (error || !mMeasurement.active)
      return;
    if (last)
      FinishMeasurement();
    else
      SendTimeSample();
  });
}

void TSyncNetworkController::OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) {
  if (!mMeasurement.active || reply.nodeId != mMeasurement.peerNodeId ||
      reply.sessionId != mMeasurement.sessionId)
    return;
  // Compared before subtracting: the echoed time is the peer's to write.
  if (reply.hostTime > receivedAt || reply.hostTime < receivedAt - KMaxRoundTrip)
    return;
  const int64_t roundTrip = receivedAt - reply.hostTime;
  if (roundTrip < mMeasurement.best.roundTrip)
    mMeasurement.best = {reply.hostTime + roundTrip / 2, reply.networkTime, roundTrip};
  if (++mMeasurement.replies == KTimeSamples)
    FinishMeasurement();
}

void TSyncNetworkController::FinishMeasurement() {
  if (!mMeasurement.active)
    return;
  mMeasurement.active = false;
  mWatches->measure.cancel();
  if (mMeasurement.replies == 0) {
    PassOverSilentPeer();
    MeasureFirstSession();
    return;
  }
  if (TPeer* peer = mPeers.Find(mMeasurement.peerNodeId)) {
    peer->silentBursts = 0;
    peer->passedOverUntil = 0;
  }
  mMeasuredRoundTrip.store(mMeasurement.best.roundTrip, std::memory_order_relaxed);
  if (mMeasurement.sessionId == mSessionId) {
    mEstimator.Add(mMeasurement.best);
    CountPoorBursts();
    FollowDrift(true);
    return;
  }
  TNetworkTimeEstimator joining;
  joining.Add(mMeasurement.best);
  if (!JoinSession(mMeasurement.sessionId, joining.Transform()))
    return;
  mEstimator = joining;
  mPoorBursts = 0;
  CountPoorBursts();
  mClockRate.store(1.0, std::memory_order_relaxed);
}

void TSyncNetworkController::CountPoorBursts() {
  mPoorBursts = mEstimator.BestRoundTrip() <= KPreciseRoundTrip ? 0 : mPoorBursts + 1;
}

int64_t TSyncNetworkController::RemeasureSpacing() const {
  if (mPoorBursts == 0)
    return mRemeasureMicroseconds;
  const int64_t period = int64_t{mTtl} * 1000000 / mTtlRatio;
  const int64_t spacing = period << std::min(mPoorBursts - 1, 20);
  return std::min(spacing, mRemeasureMicroseconds);
}

void TSyncNetworkController::FollowDrift(bool renew) {
  if (mEstimator.Size() == 0 || mSessionId == mFoundedSessionId)
    return;
  const TNetworkTimeTransform line = mEstimator.Transform();
  const int64_t now = HostTimeNow();
  const TNetworkTimeTransform tangent{1.0, line.HostToNetwork(now) - now};
  mClockRate.store(line.slope, std::memory_order_relaxed);
  if (renew || std::abs(tangent.intercept - mTransform.intercept) >= KDriftStep)
    ApplySessionState(mSessionTimeline, tangent);
}

void TSyncNetworkController::Remeasure() {
  if (mMeasurement.active || mSessionId == mFoundedSessionId ||
      HostTimeNow() - mLastMeasurement < RemeasureSpacing())
    return;
  const int64_t now = HostTimeNow();
  const TPeer* peer = mPeers.Find(mTimePeer);
  if (!peer || peer->sessionId != mSessionId || peer->PassedOverAt(now))
    peer = mPeers.LatestAnsweringOfSession(mSessionId, now);
  if (peer)
    StartMeasurement(*peer);
}

bool TSyncNetworkController::JoinSession(const TNodeId& sessionId,
                                         const TNetworkTimeTransform& transform) {
  const TPeer* latest = mPeers.LatestOfSession(sessionId);
  if (!latest || mPeers.FirstSession(mSessionId, HostTimeNow()) != sessionId ||
      RefuseTimeline(latest->timeline))
    return false;
  const TTimeline timeline = latest->timeline;
  {
    std::lock_guard lock(mSessionMutex);
    mSessionId = sessionId;
  }
  mCurrentSession = {sessionId, timeline, 0};
  ApplySessionState(timeline, transform);
  UpdateSessions();
  return true;
}

void TSyncNetworkController::UpdateSessions() {
  mSessions.clear();
  mCurrentSession.peers = mPeers.CountInSession(mSessionId);
  mSessions.push_back(mCurrentSession);
  for (const TPeer& peer : mPeers.Peers()) {
    const bool known =
        std::any_of(mSessions.begin(), mSessions.end(),
                    [&](const TSessionRecord& r) { return r.sessionId == peer.sessionId; });
    if (known)
      continue;
    const TPeer* latest = mPeers.LatestOfSession(peer.sessionId);
    mSessions.push_back({peer.sessionId, latest->timeline, mPeers.CountInSession(peer.sessionId)});
  }
  mPeerCount.store(mCurrentSession.peers, std::memory_order_relaxed);
}

void TSyncNetworkController::ScheduleHousekeeping() {
  const int64_t periodMs = int64_t{mTtl} * 1000 / mTtlRatio;
  mWatches->housekeeping.expires_after(
      std::chrono::milliseconds(std::max<int64_t>(periodMs / 2, 10)));
  mWatches->housekeeping.async_wait([this](const std::error_code& error) {
    if (error)
      return;
    ScheduleHousekeeping();
    Housekeep();
  });
}

void TSyncNetworkController::Housekeep() {
  if (mPeers.Expire(HostTimeNow()))
    UpdateSessions();
  Remeasure();
  FollowDrift(false);
  if (!mAnnouncing || !mFollowMachine)
    return;
  std::vector<TIpv4Address> wanted = MachineInterfaceAddresses();
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted != mService->InterfaceAddresses())
    mService->SetInterfaces(wanted);
}

} // namespace kestrix
