// The session and host timelines of the tempo sync, and the hand-over from the audio side to the
// network thread.
#include "engine/sync/syncnetworkcontroller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/log.h"
#include "engine/sync/discoverysockets.h"
#include "engine/sync/syncwatches.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace kestrix {

namespace {

// A nonzero result is raised as std::system_error. The controller draws its ids in its initializer
// list, so a failed draw ends construction.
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
  // The shift runs from 40 down to 0 and the cast keeps the low 8 bits: 0x0123456789AB is stored
  // as 01 23 45 67 89 AB. The bytes after them stay as drawn.
  for (int i = 0; i < 6; ++i)
    id[static_cast<size_t>(i)] = static_cast<uint8_t>(founded >> (40 - 8 * i));
  return id;
}

// The time of beat 0 of a timeline, in its own time base.
int64_t TimeOfBeatZero(const TTimeline& timeline) {
  // Beat origins count millionths of a beat, hence the factor 0.000001. A beat origin of 4000000
  // at 500000 us per beat puts beat 0 at 2000000 us before the time origin.
  return SaturatedAdd(timeline.timeOrigin,
                      SaturatedRound(-static_cast<double>(timeline.beatOrigin) * 0.000001 *
                                     static_cast<double>(timeline.MicrosPerBeat())));
}

// The measurement's settings of the options; a ttl ratio of 0 or a re-measure period not above 0
// are refused.
TSyncMeasurement::TSettings MeasurementSettings(const TSyncNetworkOptions& options,
                                                const TNodeId& sessionId) {
  // This check has to come before the division by the ratio below.
  if (options.ttlRatio == 0)
    throw std::invalid_argument("tempo-sync ttl ratio 0");
  if (options.remeasureMs <= 0)
    throw std::invalid_argument("tempo-sync re-measure period not above 0");
  // Both periods become microseconds. The ttl is widened and multiplied before the integer
  // division, so a ttl of 5 with a ratio of 20 gives 250000.
  return {sessionId, int64_t{options.ttl} * 1000000 / options.ttlRatio, options.remeasureMs * 1000};
}

} // namespace

TTimeline DeriveTimeline(const TTimeline& session, const TTimeline& host, int64_t hostTime,
                         const TNetworkTimeTransform& transform) {
  const int64_t hostOriginInNetwork = transform.HostToNetwork(host.timeOrigin);
  // Handing back the session itself keeps its beat origin, so ApplySessionState finds nothing
  // changed and announces nothing.
  if (session.BeatAt(hostOriginInNetwork) == 0 && session.tempo == host.tempo)
    return session;
  // The new beat origin is the session's beat at the change, but at least one millionth of a beat
  // above the old one. Without that step, a change made at or before the session's time origin
  // would not win in IsLaterTimeline, and peers would not adopt it.
  const int64_t beat = std::max(session.BeatAt(transform.HostToNetwork(hostTime)),
                                SaturatedAdd(session.beatOrigin, 1));
  const int64_t micros = SaturatedRound(60e6 / host.tempo);
  // The time origin lies `beat` beats after the host origin, at the new tempo. With a 120 session
  // starting at 0, the default transform, a host timeline of tempo 60 with origin 1000000 and a
  // change at 3000000, the beat is 6000000 and the time origin 1000000 + 6 * 1000000 = 7000000.
  return {host.tempo, beat,
          SaturatedAdd(hostOriginInNetwork, SaturatedRound(static_cast<double>(beat) * 0.000001 *
                                                           static_cast<double>(micros)))};
}

TTimeline ContinueHostTimeline(const TTimeline& oldHost, const TTimeline& session, int64_t hostTime,
                               const TNetworkTimeTransform& transform) {
  const int64_t beatZero = transform.NetworkToHost(TimeOfBeatZero(session));
  // The shift is the distance from `hostTime` to the session's beat 0, in millionths of a beat at
  // the session's tempo, negative when beat 0 has passed. Adding it to the old beat keeps the beat
  // at `hostTime` where it was: an old beat of 4000000 at time 2000000, tempo 60 and beat 0 at
  // 1000000 give a beat origin of 3000000, which reads 4000000 again at 2000000.
  const int64_t shift = SaturatedRound(static_cast<double>(SaturatedSubtract(beatZero, hostTime)) /
                                       static_cast<double>(session.MicrosPerBeat()) * 1e6);
  return {session.tempo, SaturatedAdd(oldHost.BeatAt(hostTime), shift), beatZero};
}

bool CanCarryTimeline(const TTimeline& session, int64_t networkNow) {
  if (!session.IsSessionTimeline())
    return false;
  // The derived origins move with the time of the change, so the two ends of the span stand for
  // every time within it; the span starts a second early so that rounding on the way through host
  // time cannot carry a change now past what was checked.
  for (const int64_t at : {SaturatedSubtract(networkNow, KCarryLeadMicroseconds),
                           SaturatedAdd(networkNow, KCarryHorizonMicroseconds)}) {
    // The slowest and the fastest tempo give the extremes of the derived time origin, so each end
    // of the span is tried with both, four derivations in all.
    for (const int64_t micros : {KMinMicrosPerBeat, KMaxMicrosPerBeat}) {
      // The host timeline a tempo change at `at` makes: the beat at `at` stays where it is.
      const int64_t beat = session.BeatAt(at);
      const TTimeline changed{
          60e6 / static_cast<double>(micros), 0,
          SaturatedSubtract(at, SaturatedRound(static_cast<double>(beat) * 0.000001 *
                                               static_cast<double>(micros)))};
      // The default transform lets network time stand in for host time, as `changed` is already
      // built in the session's time base.
      if (!DeriveTimeline(session, changed, at, {}).IsSessionTimeline())
        return false;
    }
  }
  return true;
}

// Ranks by higher beat origin, then by faster tempo, then by earlier time origin. Equal timelines
// are not later than each other, so hearing one's own timeline again changes nothing, and nodes
// comparing the same two timelines choose the same one.
bool IsLaterTimeline(const TTimeline& candidate, const TTimeline& current) {
  if (candidate.beatOrigin != current.beatOrigin)
    return candidate.beatOrigin > current.beatOrigin;
  if (candidate.MicrosPerBeat() != current.MicrosPerBeat())
    return candidate.MicrosPerBeat() < current.MicrosPerBeat();
  return candidate.timeOrigin < current.timeOrigin;
}

TSyncNetworkController::TChangeRing::TChangeRing() {
  // A cell whose sequence equals a push position is free for that position, so cell i starts out
  // ready for push i. Relaxed order is enough while no other thread can see the ring.
  for (size_t i = 0; i < KCapacity; ++i)
    mCells[i].sequence.store(i, std::memory_order_relaxed);
}

bool TSyncNetworkController::TChangeRing::TryPush(const TChange& change) {
  size_t position = mPushPosition.load(std::memory_order_relaxed);
  for (;;) {
    TCell& cell = mCells[position % KCapacity];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    // The difference is taken unsigned and then read as signed, which keeps the comparison right
    // when the positions wrap around.
    const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
    // The cell still holds the change of the lap before, so the ring is full: push 256 finds
    // sequence 1 in cell 0 until the pop of position 0 sets it to 256.
    if (lag < 0)
      return false;
    // Another producer has already taken this position, so the loop tries again from the current
    // one.
    if (lag > 0) {
      position = mPushPosition.load(std::memory_order_relaxed);
      continue;
    }
    // Winning the exchange reserves the cell for this producer alone. On failure `position` is
    // reloaded by the exchange itself and the loop goes round again.
    if (mPushPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
      cell.change = change;
      // This store publishes the change to TryPop's acquire load, so it must come after the cell
      // is written.
      cell.sequence.store(position + 1, std::memory_order_release);
      return true;
    }
  }
}

bool TSyncNetworkController::TChangeRing::TryPop(TChange& change) {
  const size_t position = mPopPosition.load(std::memory_order_relaxed);
  TCell& cell = mCells[position % KCapacity];
  // A position that a producer has reserved but not yet published also reads as empty. Its change
  // is picked up after that producer's own wake signal.
  if (cell.sequence.load(std::memory_order_acquire) != position + 1)
    return false;
  change = cell.change;
  mPopPosition.store(position + 1, std::memory_order_relaxed);
  // This hands the cell to the push one lap later, so the change must be copied out first. With a
  // single consumer, the pop position needs no exchange.
  cell.sequence.store(position + KCapacity, std::memory_order_release);
  return true;
}

// Members are built in the order the header declares them, not the order listed here. The I/O
// service must precede the watches, which use its context, the watches must precede the clock that
// may point to them, and the clock and the counters must precede the measurement.
TSyncNetworkController::TSyncNetworkController(TTempoCallback tempoCallback, TOptions options)
    : mTempoCallback(std::move(tempoCallback)),
      mSendTimeRequest(std::move(options.sendTimeRequest)),
      mNodeId(options.nodeId ? *options.nodeId : RandomId()),
      mFoundedSessionId(options.sessionId ? *options.sessionId : NewSessionId()),
      mSessionId(mFoundedSessionId), mFollowMachine(!options.interfaces), mTtl(options.ttl),
      mTtlRatio(options.ttlRatio),
      mWatches(std::make_unique<TSyncWatches>(
          mIo.Parts().context,
          options.counter != nullptr ? options.counter : &platform::MonotonicNanoseconds,
          options.microsecondsPerTick)),
      mClock(options.clock != nullptr ? options.clock : mWatches.get()),
      mMeasurement(*this, *mClock, mCounters, MeasurementSettings(options, mFoundedSessionId)) {
  if (!mWake.IsValid())
    throw std::system_error(mWake.Error(), std::generic_category(), "eventfd");
  if (options.interfaces)
    mInterfaceAddresses = std::move(*options.interfaces);

  // One reading of the clock serves all the starting timelines, so session, host and audio side
  // agree on where beat 0 is.
  const int64_t now = HostTimeNow();
  mSessionTimeline = {KDefaultTempo, 0, mTransform.HostToNetwork(now)};
  mHostTimeline = {KDefaultTempo, 0, now};
  mAudioTimeline = mHostTimeline;
  // The last change is placed 1000001 us back, just past the hold of 1000000, so the first
  // HostTimelineForAudio already follows the session.
  mAudioChangeTime = now - KAudioChangeHoldMicroseconds - 1;
  mCurrentSession = {mSessionId, mSessionTimeline};
  mSessions.push_back(mCurrentSession);
  mService = std::make_unique<TDiscoveryService>(mIo, mTtl, mTtlRatio, this,
                                                 [this] { return HostTimeNow(); });
}

TSyncNetworkController::~TSyncNetworkController() {
  // The network thread has to be stopped before any member goes, as its tasks and handlers use
  // `this`.
  mIo.Stop();
  // The asio descriptor would close the wake counter's descriptor when destroyed; releasing it
  // leaves that to the counter.
  mWatches->wake.release();
}

void TSyncNetworkController::Start() {
  // The exchange lets one caller through, even when several threads start at once.
  if (mStarted.exchange(true, std::memory_order_acq_rel))
    return;
  mIo.Post([this] {
    mWatches->wake.assign(mWake.Descriptor());
    // Changes made before the start go into the first announcement.
    DrainChanges();
    mAnnouncing = true;
    mService->SetInterfaces(WantedInterfaces());
    mService->SetAnnouncedState(mNodeId, mMeasurement.Session(), mSessionTimeline, mTransform);
    // A change pushed after the drain above is not lost: its signal keeps the descriptor readable
    // until this watch sees it. Signals from before the start cause at most one wake that finds
    // the ring empty.
    WatchChanges();
    mMeasurement.Start();
  });
}

void TSyncNetworkController::SetAnnouncing(bool on) {
  // Switching off before the start is not remembered: a later Start announces.
  if (!mStarted.load(std::memory_order_acquire)) {
    if (on)
      Start();
    return;
  }
  mIo.Post([this, on] {
    // Housekept reads this flag, so clearing it keeps the next housekeeping from opening the
    // interfaces again.
    mAnnouncing = on;
    mService->SetInterfaces(on ? WantedInterfaces() : std::vector<TIpv4Address>{});
  });
}

std::vector<TIpv4Address> TSyncNetworkController::WantedInterfaces() const {
  // A list given in the options is used as it is, even an empty one, which announces on no
  // interface.
  return mFollowMachine ? MachineInterfaceAddresses() : mInterfaceAddresses;
}

TNetworkTimeTransform TSyncNetworkController::NetworkTimeTransform() const {
  std::lock_guard lock(mSessionMutex);
  return mTransform;
}

TTimeline TSyncNetworkController::SessionTimeline() const {
  std::lock_guard lock(mSessionMutex);
  return mSessionTimeline;
}

void TSyncNetworkController::ReadSession(
    const std::function<void(const TTimeline& session, const TNetworkTimeTransform& transform)>&
        read) const {
  // The mutex is not recursive, so `read` must not call SessionTimeline, NetworkTimeTransform or
  // CurrentSessionId. A slow `read` also holds up the network thread in ApplySessionState.
  std::lock_guard lock(mSessionMutex);
  read(mSessionTimeline, mTransform);
}

TNodeId TSyncNetworkController::CurrentSessionId() const {
  std::lock_guard lock(mSessionMutex);
  return mSessionId;
}

int64_t TSyncNetworkController::HostTimeNow() const {
  return mClock->Now();
}

void TSyncNetworkController::RunOnNetworkThread(std::function<void()> task) {
  mIo.Post(std::move(task));
}

TTimeline TSyncNetworkController::HostTimelineForAudio() {
  const int64_t now = HostTimeNow();
  // A host clock that stepped back since the change ends the hold rather than stretching it.
  const int64_t sinceChange = now - mAudioChangeTime;
  // Before Start no thread takes the queued changes, so only the hold counts then. Afterwards a
  // change still in the queue keeps the cached timeline in force for as long as it waits.
  if ((sinceChange >= 0 && sinceChange <= KAudioChangeHoldMicroseconds) ||
      (mStarted.load(std::memory_order_acquire) && !ChangesTaken()))
    return mAudioTimeline;
  // The lock is only tried, so a network thread that is storing a new state costs the audio side
  // one buffer with the cached timeline and no wait.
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
  // An untouched timeline queues nothing. Otherwise every buffer would restart the hold and the
  // audio side would not follow the session.
  if (working == read)
    return;
  SetHostTimeline(working, HostTimeNow());
}

void TSyncNetworkController::SetHostTimeline(TTimeline& timeline, int64_t hostTime) {
  timeline.tempo = ClampedSessionTempo(timeline.tempo);
  // The cache and the change time are set before the push, so the audio side sees its own change
  // for the hold even when the ring is full and the change is dropped.
  mAudioTimeline = timeline;
  mAudioChangeTime = HostTimeNow();
  if (!mChanges.TryPush({timeline, hostTime})) {
    mCounters.droppedChanges.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Dropped changes are not counted, as ChangesTaken would then wait for them for good. The
  // network thread may take the change before this line runs, which is why ChangesTaken compares
  // with "at least".
  ++mChangesQueued;
  mWake.Signal();
}

TTimeline TSyncNetworkController::HostTimeline() const {
  std::lock_guard lock(mHostMutex);
  return mHostTimeline;
}

bool TSyncNetworkController::SendTimeRequest(uint32_t interfaceAddress, const TIpv4Endpoint& target,
                                             int64_t hostTime) {
  return mSendTimeRequest ? mSendTimeRequest(interfaceAddress, target, hostTime)
                          : mService->SendTimeRequest(interfaceAddress, target, hostTime);
}

void TSyncNetworkController::WatchChanges() {
  mWatches->wake.async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](const std::error_code& error) {
                              if (error)
                                return;
                              // An asio wait fires once, so each wake sets up the next. An error,
                              // such as the cancellation at the stop, ends the chain.
                              WatchChanges();
                              // The counter is emptied before the ring. The other way round, a
                              // change pushed between the two steps would lose its signal and lie
                              // in the ring until the next one.
                              mWake.Drain();
                              DrainChanges();
                            });
}

void TSyncNetworkController::DrainChanges() {
  TChangeRing::TChange change;
  while (mChanges.TryPop(change)) {
    // A change that throws is logged, and the ones behind it are still taken.
    try {
      SetTimelineTask(change.timeline, change.hostTime);
    } catch (const std::exception& failure) {
      mFailures.Report("timeline change", failure);
    }
    // Refused and failed changes count as taken too, or the audio side would keep its cached
    // timeline for good. The release order lets a thread that reads the new count also see the
    // session state stored before it.
    mChangesTaken.fetch_add(1, std::memory_order_release);
  }
  // Drops are logged once in the controller's life; the counter goes on counting them.
  if (mReportedDrops || mCounters.droppedChanges.load(std::memory_order_relaxed) == 0)
    return;
  mReportedDrops = true;
  TLogBase::LogF(ALogBase::SCurrentLog(), KInternalErrorChannel,
                 "Tempo sync: timeline changes dropped, the ring was full");
}

void TSyncNetworkController::SetTimelineTask(const TTimeline& hostTimeline, int64_t hostTime) {
  // The session timeline is read without the mutex here because the network thread is the one that
  // writes it after construction.
  const TTimeline derived = DeriveTimeline(mSessionTimeline, hostTimeline, hostTime, mTransform);
  if (!derived.IsSessionTimeline()) {
    mCounters.refusedChanges.fetch_add(1, std::memory_order_relaxed);
    mFailures.ReportText("session", "change",
                         "refused a timeline change whose session timeline would be outside the "
                         "session range: beat origin " +
                             std::to_string(derived.beatOrigin) + ", time origin " +
                             std::to_string(derived.timeOrigin));
    return;
  }
  {
    std::lock_guard lock(mHostMutex);
    mHostTimeline = hostTimeline;
  }
  // The host timeline must be stored first, since ApplySessionState continues it from there. When
  // the derived timeline equals the session's, the host timeline stays exactly as the audio side
  // gave it.
  SetSessionTimeline(derived);
}

void TSyncNetworkController::SetSessionTimeline(const TTimeline& timeline) {
  if (RefuseTimeline(timeline))
    return;
  // UpdateSessions rebuilds its list from this record, so a timeline stored only in the list would
  // be lost at the next rebuild.
  mCurrentSession.timeline = timeline;
  for (TSessionRecord& record : mSessions) {
    if (record.sessionId == mMeasurement.Session())
      record.timeline = timeline;
  }
  ApplySessionState(timeline, mTransform);
}

void TSyncNetworkController::ApplySessionState(const TTimeline& timeline,
                                               const TNetworkTimeTransform& transform) {
  if ((timeline == mSessionTimeline && transform == mTransform) || RefuseTimeline(timeline))
    return;
  // The old tempo has to be read before the store below, or the comparison at the end would find
  // no change.
  const double previousTempo = mSessionTimeline.tempo;
  {
    // Timeline and transform change under one lock, so readers get a matching pair. The lock is
    // released before the host mutex is taken, and the two are not held together.
    std::lock_guard lock(mSessionMutex);
    mSessionTimeline = timeline;
    mTransform = transform;
  }
  const int64_t now = HostTimeNow();
  {
    std::lock_guard lock(mHostMutex);
    mHostTimeline = ContinueHostTimeline(mHostTimeline, timeline, now, transform);
  }
  // The announcement runs after the current task. It carries copies of the timeline and the
  // transform, while the session id is read when it runs.
  mIo.Post([this, timeline, transform] {
    mService->SetAnnouncedState(mNodeId, mMeasurement.Session(), timeline, transform);
  });
  // The callback runs on the network thread with both mutexes free, so it may read the timelines
  // back.
  if (timeline.tempo != previousTempo && mTempoCallback)
    mTempoCallback(timeline.tempo);
}

bool TSyncNetworkController::RefuseUncarried(const TTimeline& timeline, int64_t networkNow) {
  if (CanCarryTimeline(timeline, networkNow))
    return false;
  mCounters.refusedTimelines.fetch_add(1, std::memory_order_relaxed);
  mRefusedInput.ReportText(
      "session", "uncarried timeline",
      "refused a timeline on which a tempo change would leave the session range: " +
          std::to_string(timeline.MicrosPerBeat()) + " us per beat, beat origin " +
          std::to_string(timeline.beatOrigin) + ", time origin " +
          std::to_string(timeline.timeOrigin));
  return true;
}

bool TSyncNetworkController::RefuseTimeline(const TTimeline& timeline) {
  if (timeline.IsSessionTimeline())
    return false;
  mCounters.refusedTimelines.fetch_add(1, std::memory_order_relaxed);
  mRefusedInput.ReportText(
      "session", "timeline",
      "refused a timeline outside the session range: " + std::to_string(timeline.MicrosPerBeat()) +
          " us per beat, beat origin " + std::to_string(timeline.beatOrigin) + ", time origin " +
          std::to_string(timeline.timeOrigin));
  return true;
}

void TSyncNetworkController::OnAnnouncement(const discovery::TReceivedState& state,
                                            uint32_t interfaceAddress) {
  const int64_t now = HostTimeNow();
  const TPeer peer = TPeer::From(state, interfaceAddress, now);
  const bool ownSession = peer.sessionId == mMeasurement.Session();
  // Another session's network time is not known before it is measured; the host time stands in
  // for it, as the range checked is centuries wide.
  const TNetworkTimeTransform transform = ownSession ? mTransform : TNetworkTimeTransform{};
  // A refused announcement does not reach the measurement, so it neither adds its peer nor updates
  // one there.
  if (RefuseUncarried(peer.timeline, transform.HostToNetwork(now)))
    return;
  mMeasurement.OnAnnouncement(peer, now);
  // Only a timeline of the node's own session is adopted here. Another session counts in its own
  // network time and comes in through JoinSession, once a transform for it is known.
  if (ownSession && IsLaterTimeline(peer.timeline, mSessionTimeline))
    SetSessionTimeline(peer.timeline);
}

void TSyncNetworkController::OnTimeReply(const discovery::TTimeMessage& reply, int64_t receivedAt) {
  mMeasurement.OnTimeReply(reply, receivedAt);
}

bool TSyncNetworkController::JoinSession(const TNodeId& sessionId,
                                         const TNetworkTimeTransform& transform) {
  const TPeer* latest = mMeasurement.Peers().LatestOfSession(sessionId);
  // The timeline is checked again because OnAnnouncement had only host time to check it against,
  // while the session's transform is now known.
  if (!latest || RefuseUncarried(latest->timeline, transform.HostToNetwork(HostTimeNow())))
    return false;
  const TTimeline timeline = latest->timeline;
  {
    std::lock_guard lock(mSessionMutex);
    mSessionId = sessionId;
  }
  // The peer count starts at 0 and is filled in by the next UpdateSessions.
  mCurrentSession = {sessionId, timeline, 0};
  ApplySessionState(timeline, transform);
  return true;
}

void TSyncNetworkController::FollowTransform(const TNetworkTimeTransform& transform) {
  ApplySessionState(mSessionTimeline, transform);
}

void TSyncNetworkController::UpdateSessions() {
  mSessions.clear();
  mCurrentSession.peers = 0;
  // The node's own session has to stay first: the timeline rule in the loop and the peer count
  // after it both rely on that place.
  mSessions.push_back(mCurrentSession);
  // One pass: each peer of the node's session, or that answered, counts in its session's record,
  // whose timeline is its latest-heard peer's (the node's own session keeps the timeline it
  // follows).
  const TNodeId& session = mMeasurement.Session();
  for (const TPeer& peer : mMeasurement.Peers().Peers()) {
    if (!peer.answered && peer.sessionId != session)
      continue;
    const auto known =
        std::find_if(mSessions.begin(), mSessions.end(),
                     [&](const TSessionRecord& r) { return r.sessionId == peer.sessionId; });
    if (known == mSessions.end()) {
      mSessions.push_back({peer.sessionId, peer.timeline, 1, peer.heardAt});
      continue;
    }
    ++known->peers;
    // The peer heard last decides another session's timeline: after one heard at 100 and one at
    // 300, a peer heard at 200 adds to the count but leaves the timeline alone.
    if (known != mSessions.begin() && peer.heardAt > known->latestHeardAt) {
      known->timeline = peer.timeline;
      known->latestHeardAt = peer.heardAt;
    }
  }
  // The loop counted in the list's copy of the record, so the total is copied back before it is
  // published.
  mCurrentSession.peers = mSessions.front().peers;
  mPeerCount.store(mCurrentSession.peers, std::memory_order_relaxed);
}

void TSyncNetworkController::Housekept() {
  if (!mAnnouncing || !mFollowMachine)
    return;
  std::vector<TIpv4Address> wanted = MachineInterfaceAddresses();
  // Sorting and removing duplicates keep a mere change in the order of the machine's list from
  // looking like new interfaces, which would open them again and repeat the announcement.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted != mService->InterfaceAddresses())
    mService->SetInterfaces(wanted);
}

} // namespace kestrix
