// The session and host timelines of the tempo sync, and the hand-over from the audio side to the
// network thread.
#include "engine/sync/syncnetworkcontroller.h"

#include <cmath>
#include <system_error>

#include <asio/post.hpp>

#include "core/log.h"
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

double ClampedTempo(double tempo) {
  if (!(tempo >= KMinSessionTempo))
    return KMinSessionTempo;
  return tempo > KMaxSessionTempo ? KMaxSessionTempo : tempo;
}

// The time of beat 0 of a timeline, in its own time base.
int64_t TimeOfBeatZero(const TTimeline& timeline) {
  return timeline.timeOrigin + std::llround(static_cast<double>(-timeline.beatOrigin) * 0.000001 *
                                            static_cast<double>(timeline.MicrosPerBeat()));
}

} // namespace

TTimeline DeriveTimeline(const TTimeline& session, const TTimeline& host, int64_t hostTime,
                         const TNetworkTimeTransform& transform) {
  const int64_t hostOriginInNetwork = transform.HostToNetwork(host.timeOrigin);
  if (session.BeatAt(hostOriginInNetwork) == 0 && session.tempo == host.tempo)
    return session;
  const int64_t beat =
      std::max(session.BeatAt(transform.HostToNetwork(hostTime)), session.beatOrigin + 1);
  const int64_t micros = std::llround(60e6 / host.tempo);
  return {host.tempo, beat,
          hostOriginInNetwork +
              std::llround(static_cast<double>(beat) * 0.000001 * static_cast<double>(micros))};
}

TTimeline ContinueHostTimeline(const TTimeline& oldHost, const TTimeline& session, int64_t hostTime,
                               const TNetworkTimeTransform& transform) {
  const int64_t beatZero = transform.NetworkToHost(TimeOfBeatZero(session));
  const int64_t shift = std::llround(static_cast<double>(beatZero - hostTime) /
                                     static_cast<double>(session.MicrosPerBeat()) * 1e6);
  return {session.tempo, oldHost.BeatAt(hostTime) + shift, beatZero};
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
      mSessionId(RandomId()), mTtl(options.ttl), mTtlRatio(options.ttlRatio),
      mWakeWatch(mIo.Context()) {
  if (mTtlRatio == 0)
    throw std::invalid_argument("tempo-sync ttl ratio 0");
  if (!mWake.IsValid())
    throw std::system_error(mWake.Error(), std::generic_category(), "eventfd");
  mInterfaceAddresses =
      options.interfaces ? std::move(*options.interfaces) : MachineInterfaceAddresses();

  const int64_t now = HostTimeNow();
  mSessionTimeline = {KDefaultTempo, 0, mTransform.HostToNetwork(now)};
  mHostTimeline = {KDefaultTempo, 0, now};
  mAudioTimeline = mHostTimeline;
  mAudioChangeTime = now - KAudioChangeHoldMicroseconds - 1;
  mCurrentSession = {mSessionId, mSessionTimeline};
  mSessions.push_back(mCurrentSession);
  mService = std::make_unique<TDiscoveryService>(mIo.Context(), mTtl, mTtlRatio);
}

TSyncNetworkController::~TSyncNetworkController() {
  mIo.Stop();
  mWakeWatch.release();
}

void TSyncNetworkController::Start() {
  if (mStarted)
    return;
  mStarted = true;
  asio::post(mIo.Context(), [this] {
    mWakeWatch.assign(mWake.Descriptor());
    // Changes made before the start go into the first announcement.
    DrainChanges();
    mService->SetInterfaces(mInterfaceAddresses);
    mService->SetAnnouncedState(mNodeId, mSessionId, mSessionTimeline, mTransform);
    WatchChanges();
  });
}

void TSyncNetworkController::SetAnnouncing(bool on) {
  if (!mStarted) {
    if (on)
      Start();
    return;
  }
  asio::post(mIo.Context(), [this, on] {
    mService->SetInterfaces(on ? mInterfaceAddresses : std::vector<asio::ip::address>{});
  });
}

int64_t TSyncNetworkController::HostTimeNow() const {
  return std::llround(static_cast<double>(mCounter()) * mMicrosecondsPerTick);
}

TTimeline TSyncNetworkController::HostTimelineForAudio() {
  const int64_t now = HostTimeNow();
  if (now - mAudioChangeTime <= KAudioChangeHoldMicroseconds)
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
  timeline.tempo = ClampedTempo(timeline.tempo);
  mAudioTimeline = timeline;
  mAudioChangeTime = HostTimeNow();
  if (!mChanges.TryPush({timeline, hostTime})) {
    mDroppedChanges.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  mWake.Signal();
}

TTimeline TSyncNetworkController::HostTimeline() const {
  std::lock_guard lock(mHostMutex);
  return mHostTimeline;
}

void TSyncNetworkController::WatchChanges() {
  mWakeWatch.async_wait(asio::posix::stream_descriptor::wait_read,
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
  mCurrentSession.timeline = timeline;
  for (TSessionRecord& record : mSessions) {
    if (record.sessionId == mSessionId)
      record.timeline = timeline;
  }
  ApplySessionState(timeline, mTransform);
}

void TSyncNetworkController::ApplySessionState(const TTimeline& timeline,
                                               const TNetworkTimeTransform& transform) {
  if (timeline == mSessionTimeline && transform == mTransform)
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
  asio::post(mIo.Context(), [this, timeline, transform] {
    mService->SetAnnouncedState(mNodeId, mSessionId, timeline, transform);
  });
  if (timeline.tempo != previousTempo && mTempoCallback)
    mTempoCallback(timeline.tempo);
}

} // namespace kestrix
