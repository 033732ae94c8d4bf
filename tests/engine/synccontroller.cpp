// The tempo-sync controller on a real engine in private mode, driven buffer by buffer (480 frames
// at 48 kHz, 10 ms) by a test host thread of kind KAudio. The host clock is driven by the test:
// the network side reads it as its counter, the engine as its output-latency getter. A peer
// announces through the controller's receiving side, and the session timeline is set on the
// network thread as a peer's later one would be. The launch quantisation is one bar of 4/4 (4
// beats). The network side opens no interface.
#include "engine/synccontroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/messages/queues/queuepool.h"
#include "engine/transport.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/support/allocationcount.h"
#include "tests/support/threads.h"

namespace kestrix {

namespace {

constexpr int32_t KFrames = 480;
constexpr int64_t KBufferMicros = 10000;
constexpr int64_t KStart = 100000000;
// Micro-beats per microsecond at 120 beats per minute.
constexpr double KBeatsPerMicro = 120.0 / 60000000.0;

std::atomic<int64_t> gHostMicros{KStart};

int64_t HostCounter() {
  return gHostMicros.load();
}

double HostSeconds() {
  return static_cast<double>(gHostMicros.load()) / 1000000.0;
}

// Sets the session timeline on the network thread, as a peer's later timeline would, and waits for
// it (at most 10 s).
bool SetSession(TSyncNetworkController& network, const TTimeline& session) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  network.RunOnNetworkThread([&network, session, done] {
    network.SetSessionTimeline(session);
    done->set_value();
  });
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Waits, a millisecond at a time, until the condition holds or ten seconds passed.
template <class TCondition> void WaitUpToTenSeconds(TCondition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A peer of the node's session announces the session timeline `session`, as the discovery service
// hands an announcement on, and the node counts it (waits at most 10 s). It announces the longest
// time to live, so that it stays however long the test drives the host clock, and a responder
// that nothing answers at. The session timeline being the node's own, nothing waits for the session
// mutex.
bool AnnouncePeer(TSyncNetworkController& network, const TTimeline& session) {
  discovery::TReceivedState state;
  state.nodeId = {0x50, 0, 0, 0, 0, 0, 0, 1};
  state.ttl = 255;
  state.payload.sessionId = network.SessionId();
  state.payload.microsPerBeat = session.MicrosPerBeat();
  state.payload.beatOrigin = session.beatOrigin;
  state.payload.timeOrigin = session.timeOrigin;
  state.payload.address = 0x7f000001;
  state.payload.port = 9;
  network.RunOnNetworkThread([&network, state] {
    static_cast<IDiscoveryReceiver&>(network).OnAnnouncement(state, 0x7f000001);
  });
  WaitUpToTenSeconds([&network] { return network.PeerCount() != 0; });
  return network.PeerCount() == 1;
}

// One bar of the reference domain's signature.
class TOneBar final : public ILaunchQuantisationSource {
public:
  bool TakeOverQuantisedStart(OEngine&, TSyncTimelinePredicate) override { return false; }
  void NotifyTransportChange(bool, bool, bool) override {}
  int32_t GetQuantisationIndex() override { return 4; }
};

int32_t gPublished = 0;

class SyncControllerTest : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    gHostMicros = KStart;
    gPublished = 0;
    OEngine::SetOutputLatencyGetter(&HostSeconds);
    mEngine = OEngine::SCreate(false);
    ASSERT_NE(mEngine, nullptr);
    mEngine->SetSampleRateAndBufferSize(48000, KFrames);
    OEngineDomain* const domain = mObjects.NewDomain(true);
    mEngine->DomainManager().SetCalcPlan(mObjects.NewPlan({domain}), 1);
    mEngine->SetLaunchQuantisationSource(&mOneBar);
    mScheduler = domain->Scheduler();
    // The tempo factor acts on the scheduler's tempo override.
    test::RunOnThreadOfKind(KAudio, [&] { mScheduler->SetTempo(120); });
  }
  void TearDown() override {
    if (mController)
      SendSetSyncController(*mEngine, nullptr);
    test::RunOnThreadOfKind(KAudioIdle, [] { OQueuePool::SGet()->RunReceiver(KAudioIdle); });
    OEngine::SetOutputLatencyGetter(nullptr);
    TEngineTransport::SSetHooks({}, {}, {}, {}, {}, {});
    mEngine->SetLaunchQuantisationSource(nullptr);
    mEngine->DomainManager().SetCalcPlan(nullptr, 0);
    OEngine::SRelease();
    mObjects.Release();
    test::PrivateEngineTest::TearDown();
  }

  // A controller whose host timeline has beat 0 at `beatZero` (host microseconds), in the session
  // of `peers` peers whose timeline is the same; installed, which switches sync on.
  void Install(int64_t beatZero, int32_t peers) {
    TSyncNetworkController::TOptions options;
    options.interfaces = std::vector<TIpv4Address>{};
    options.counter = &HostCounter;
    options.microsecondsPerTick = 1.0;
    const int64_t now = gHostMicros.exchange(beatZero);
    auto network = std::make_unique<TSyncNetworkController>(nullptr, options);
    gHostMicros = now;
    ASSERT_TRUE(SetSession(*network, {120, 0, beatZero}));
    if (peers != 0) {
      ASSERT_TRUE(AnnouncePeer(*network, {120, 0, beatZero}));
    }
    mController = new OTivoraSyncController(OHandleObject::SNewCell(), std::move(network));
    SendSetSyncController(*mEngine, mController);
    mController->Release();
    ASSERT_TRUE(mController->IsOn());
  }

  // Host beat 0 such that the host timeline is `beats` at the current host time.
  static int64_t BeatZeroFor(double beats) {
    return gHostMicros.load() - std::llround(beats / KBeatsPerMicro);
  }

  // Hands `count` buffers to the engine on a host thread; `after` runs after each with its index
  // and the host time it had.
  void Drive(int32_t count, const std::function<void(int32_t, int64_t)>& after = {},
             int32_t frames = KFrames) {
    test::RunOnThreadOfKind(KAudio, [&] {
      for (int32_t i = 0; i < count; ++i) {
        const int64_t host = gHostMicros.load();
        OHostTimeRecord time{static_cast<double>(host), static_cast<double>(host), 0};
        mEngine->ProcessAudio(nullptr, nullptr, frames, &time);
        if (after)
          after(i, host);
        gHostMicros += frames * 1000000 / 48000;
      }
    });
  }

  double EngineBeat() const { return mEngine->DomainManager().CurrentBeatTime(); }
  // The host timeline's beat at t as the audio side sees it (call on the driving thread).
  double SessionBeatAt(int64_t t) const {
    return static_cast<double>(mController->Network().HostTimelineForAudio().BeatAt(t)) * 1e-6;
  }
  void Play() { SendSetPlaying(*mEngine, true, false, false); }

  OEngine* mEngine = nullptr;
  OScheduler* mScheduler = nullptr;
  OTivoraSyncController* mController = nullptr;
  TOneBar mOneBar;
  test::TDomainObjects mObjects;
};

TEST_F(SyncControllerTest, AloneThePlayingEngineLeadsTheSessionEveryBuffer) {
  mEngine->Transport().SetBeatTimeDirect(7.25);
  Play();
  Install(BeatZeroFor(1.5), 0);
  double previous = EngineBeat();
  Drive(60, [&](int32_t i, int64_t host) {
    EXPECT_NEAR(SessionBeatAt(host), previous, 1.5e-6) << i;
    EXPECT_EQ(mEngine->TempoFactor().Stored(), 1.0f) << i;
    previous = EngineBeat();
  });
  EXPECT_NEAR(previous, 7.25 + 60 * 0.02, 1e-9);
  // A tempo change of the engine becomes the session's in the next buffer.
  test::RunOnThreadOfKind(KAudio, [&] { mScheduler->SetTempo(90); });
  Drive(1);
  EXPECT_EQ(mController->Network().HostTimelineForAudio().tempo, 90);
  EXPECT_EQ(mController->LastPublishedTempo(), 90);
}

TEST_F(SyncControllerTest, APeerAheadIsCaughtUpByTheTempoFactor) {
  Play();
  // The session is 0.02 beats ahead of the engine, which plays from 0.
  Install(BeatZeroFor(0.02), 1);
  Drive(1);
  // Span 100 ms: (0.2 + 0.02) x 60,000,000 / 100,000 = 132 beats per minute, factor 132 / 120.
  EXPECT_FLOAT_EQ(mEngine->TempoFactor().Stored(), 1.1f);
  EXPECT_FLOAT_EQ(mEngine->TempoFactor().PassedOn(), 1.1f);
  EXPECT_FLOAT_EQ(mScheduler->CurrentTimeInfo().effectiveTempo, 132);
  int64_t last = 0;
  Drive(300, [&](int32_t, int64_t host) { last = host + KBufferMicros; });
  test::RunOnThreadOfKind(KAudio, [&] { EXPECT_NEAR(EngineBeat(), SessionBeatAt(last), 0.001); });
  EXPECT_NEAR(mEngine->TempoFactor().Stored(), 1.0f, 0.01f);
}

TEST_F(SyncControllerTest, ATempoChangeOfTheSessionOrOfTheEngineIsFollowedInTheNextBuffer) {
  Play();
  const int64_t beatZero = BeatZeroFor(0);
  Install(beatZero, 1);
  Drive(3);
  EXPECT_NEAR(mEngine->TempoFactor().Stored(), 1.0f, 0.001f);
  // 30 ms after the last adjustment the session goes on at 132 from the beat it is at: the next
  // buffer already plays at 132 (a catch-up span later the engine would be 2 ms behind).
  const int64_t now = gHostMicros.load();
  const TTimeline session{120, 0, beatZero};
  ASSERT_TRUE(SetSession(mController->Network(), {132, session.BeatAt(now), now}));
  Drive(1);
  EXPECT_NEAR(mEngine->TempoFactor().Stored(), 1.1f, 0.002f);
  // The engine's own tempo changes: 132 / 110 in the next buffer.
  test::RunOnThreadOfKind(KAudio, [&] { mScheduler->SetTempo(110); });
  Drive(1);
  EXPECT_NEAR(mEngine->TempoFactor().Stored(), 1.2f, 0.002f);
  EXPECT_FLOAT_EQ(mScheduler->CurrentTimeInfo().effectiveTempo,
                  110 * mEngine->TempoFactor().Stored());
}

TEST_F(SyncControllerTest, NeededTemposOutOfRangeJumpOrWaitForTheSessionsBeatZero) {
  // Needed tempo (session beat 100 ms on - engine beat) x 600 per beat.
  const struct {
    const char* what;
    double engine, session; // beats at the first buffer
  } jumps[] = {
      {"needs 9.9", 5.0, 5.0 + 0.0165 - 0.2},
      {"needs 1000", 5.0, 5.0 + 1000.0 / 600 - 0.2},
  };
  for (const auto& c : jumps) {
    SCOPED_TRACE(c.what);
    mEngine->Transport().SetBeatTimeDirect(c.engine);
    Play();
    Install(BeatZeroFor(c.session), 1);
    Drive(1);
    // Jumped to the session's beat, then rendered one buffer at factor 1.
    EXPECT_NEAR(EngineBeat(), c.session + 0.02, 1e-5);
    EXPECT_EQ(mEngine->TempoFactor().Stored(), 1.0f);
    EXPECT_TRUE(mEngine->DomainManager().IsPlaying());
    SendSetSyncController(*mEngine, nullptr);
    mController = nullptr;
    SendSetPlaying(*mEngine, false, false, false);
  }

  // The session has not reached beat 0: stop, wait at 0, start once it passes 0 (0.5 s on).
  mEngine->Transport().SetBeatTimeDirect(3);
  Play();
  Install(BeatZeroFor(-1.003), 1);
  Drive(1);
  EXPECT_FALSE(mEngine->DomainManager().IsPlaying());
  EXPECT_EQ(EngineBeat(), 0);
  EXPECT_TRUE(mController->IsStartPending());
  int32_t started = -1;
  Drive(60, [&](int32_t i, int64_t) {
    if (started < 0 && mEngine->DomainManager().IsPlaying())
      started = i;
  });
  // The session passes beat 0 at 501.5 ms: in the buffer from 500 to 510 ms (index 49 here).
  EXPECT_EQ(started, 49);
  EXPECT_FALSE(mController->IsStartPending());
}

TEST_F(SyncControllerTest, AStartRequestWithPeersWaitsForTheSessionsNextBar) {
  Install(BeatZeroFor(1.003), 1);
  Play();
  EXPECT_FALSE(mEngine->DomainManager().IsPlaying());
  EXPECT_TRUE(mController->IsStartPending());
  // The session reaches beat 4 (the engine's phase, 0) after 1.4985 s: in buffer 149.
  int32_t started = -1;
  Drive(200, [&](int32_t i, int64_t) {
    if (started < 0 && mEngine->DomainManager().IsPlaying())
      started = i;
  });
  EXPECT_EQ(started, 149);
}

TEST_F(SyncControllerTest, AForcedBeatMovesTheSessionToTheEngineInsteadOfTheEngineJumping) {
  mEngine->Transport().SetBeatTimeDirect(10);
  Play();
  Install(BeatZeroFor(2.5), 1);
  SendSyncForceBeatTime(*mEngine);
  OWaitForThreadMessages(KGui, KAudio);
  Drive(1, [&](int32_t, int64_t host) { EXPECT_NEAR(SessionBeatAt(host), 10, 1e-6); });
  Drive(150);
  EXPECT_NEAR(EngineBeat(), 10 + 151 * 0.02, 1e-3);
  EXPECT_NEAR(mEngine->TempoFactor().Stored(), 1.0f, 0.001f);
}

TEST_F(SyncControllerTest, SwitchingSyncOnTwiceDoesNothingTheSecondTime) {
  Install(BeatZeroFor(0), 1);
  mController->SetTempoCallback({nullptr, [](void*, float) { ++gPublished; }});
  test::RunOnThreadOfKind(KAudio, [&] {
    mController->SetSyncOn(*mEngine, false);
    mController->SetSyncOn(*mEngine, true);
    mController->SetSyncOn(*mEngine, true);
  });
  EXPECT_EQ(gPublished, 1);
  EXPECT_EQ(mController->LastPublishedTempo(), 120);
}

std::atomic<int32_t> gIdleSyncs{0};

// A creation request that finds the queue to the audio-idle thread full makes no controller, and
// nothing waits for a request that was never sent: only the queue's flow control syncs with the
// audio-idle thread.
TEST_F(SyncControllerTest, ACreationRequestThatFindsItsQueueFullMakesNoControllerAndWaitsForNone) {
  gIdleSyncs = 0;
  SetThreadMessageSync(nullptr, [] { ++gIdleSyncs; });
  struct TRestore {
    ~TRestore() { SetThreadMessageSync(nullptr, nullptr); }
  } restore;
  int32_t filled = 0;
  while (OSendMessage(OQueuePoolDummyO{}, KGui, KAudioIdle, 0))
    ++filled;
  ASSERT_GT(filled, 0);
  gIdleSyncs = 0;
  EXPECT_EQ(SendCreateSyncController(), nullptr);
  EXPECT_EQ(gIdleSyncs, 1) << "the flow control's sync, and no wait after the dropped request";
}

TEST_F(SyncControllerTest, AnEmptyBufferWithAPeerNeitherJumpsNorStops) {
  mEngine->Transport().SetBeatTimeDirect(50);
  Play();
  Install(BeatZeroFor(1), 1);
  Drive(1, {}, 0);
  EXPECT_TRUE(mEngine->DomainManager().IsPlaying());
  EXPECT_EQ(EngineBeat(), 50);
  EXPECT_EQ(mEngine->TempoFactor().Stored(), 1.0f);
}

TEST_F(SyncControllerTest, BuffersNeitherAllocateNorWaitWhileTheSessionMutexIsHeld) {
  if (!test::CanCountAllocations())
    GTEST_SKIP() << "allocations can be counted only in a sanitizer build";
  Play();
  const int64_t beatZero = BeatZeroFor(0.02);
  Install(beatZero, 0);
  Drive(20);
  // The network thread applies a change of the audio side under the session mutex: the changes
  // that the first buffers queued are taken before the mutex is held, or nothing could answer the
  // peer's announcement below.
  WaitUpToTenSeconds([this] { return mController->Network().ChangesTaken(); });
  ASSERT_TRUE(mController->Network().ChangesTaken());
  std::mutex lock;
  std::condition_variable signal;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    mController->Network().ReadSession([&](const TTimeline&, const TNetworkTimeTransform&) {
      std::unique_lock guard(lock);
      held = true;
      signal.notify_all();
      signal.wait_for(guard, std::chrono::seconds(20), [&] { return done; });
    });
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(signal.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
  }
  // 2 s alone (past the hold of the audio side's own change), then 2 s with a peer; the buffers'
  // allocations are counted, not the announcement's.
  std::atomic<int64_t> allocations{-1};
  std::atomic<bool> announced{false};
  std::thread audio([&] {
    SetCurrentThreadKind(KAudio);
    int64_t counted = 0;
    for (int32_t peers : {0, 1}) {
      if (peers != 0)
        announced = AnnouncePeer(mController->Network(), {120, 0, beatZero});
      const int64_t before = test::ThreadAllocationCount();
      for (int32_t i = 0; i < 200; ++i) {
        const int64_t host = gHostMicros.load();
        OHostTimeRecord time{static_cast<double>(host), static_cast<double>(host), 0};
        mEngine->ProcessAudio(nullptr, nullptr, KFrames, &time);
        gHostMicros += KBufferMicros;
      }
      counted += test::ThreadAllocationCount() - before;
    }
    allocations = counted;
    std::lock_guard guard(lock);
    done = true;
    signal.notify_all();
  });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(signal.wait_for(guard, std::chrono::seconds(15), [&] { return done; }))
        << "the buffers waited for the session mutex";
    done = true;
    signal.notify_all();
  }
  holder.join();
  audio.join();
  EXPECT_TRUE(announced.load());
  EXPECT_EQ(allocations.load(), 0);
}

} // namespace
} // namespace kestrix
