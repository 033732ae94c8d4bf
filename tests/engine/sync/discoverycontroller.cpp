// The audio side of the tempo sync's network controller: clamping, the one-second hold of its own
// changes, that it neither allocates nor waits, and that a timeline the node could not carry
// never stops a tempo change from reaching the session. These controllers are never started, so
// they send nothing.
#include "engine/sync/syncnetworkcontroller.h"
#include "tests/support/recordinglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the allocations of the calling thread: every operator new of this program lands here.
thread_local int64_t tAllocations = 0;

void* CountedAllocation(size_t size) {
  ++tAllocations;
  if (void* block = std::malloc(size == 0 ? 1 : size))
    return block;
  throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size) {
  return CountedAllocation(size);
}
void* operator new[](size_t size) {
  return CountedAllocation(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}

namespace kestrix {

namespace {

std::atomic<int64_t> gFakeMicroseconds{50000000};

int64_t FakeCounter() {
  return gFakeMicroseconds.load();
}

// Runs the task on the controller's network thread and waits for it.
void RunOnNetworkThread(TSyncNetworkController& controller, const std::function<void()>& task) {
  std::promise<void> done;
  controller.RunOnNetworkThread([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

TSyncNetworkController::TOptions QuietOptions() {
  TSyncNetworkController::TOptions options;
  options.interfaces = std::vector<TIpv4Address>{};
  options.counter = &FakeCounter;
  options.microsecondsPerTick = 1.0;
  return options;
}

TEST(DiscoveryController, TempoIsClampedIntoTheSessionRange) {
  TSyncNetworkController controller(nullptr, QuietOptions());
  const struct {
    double given;
    double stored;
  } cases[] = {{10, 20}, {1000, 999}, {std::nan(""), 20}, {20, 20}, {999, 999}, {133.5, 133.5}};
  for (const auto& c : cases) {
    TTimeline working{c.given, 0, 0};
    controller.SetHostTimeline(working, 0);
    EXPECT_EQ(working.tempo, c.stored) << c.given;
    EXPECT_EQ(controller.HostTimelineForAudio().tempo, c.stored) << c.given;
  }
}

TEST(DiscoveryController, RatioZeroAndARemeasurePeriodNotAbove0AreRefused) {
  for (const auto& [ratio, remeasureMs] :
       {std::pair<uint8_t, int64_t>{0, 5000}, {20, 0}, {20, -1}}) {
    TSyncNetworkController::TOptions options = QuietOptions();
    options.ttlRatio = ratio;
    options.remeasureMs = remeasureMs;
    EXPECT_THROW(TSyncNetworkController(nullptr, options), std::invalid_argument) << remeasureMs;
  }
}

TEST(DiscoveryController, AudioSideSeesItsOwnChangeForOneSecondThenTheSession) {
  gFakeMicroseconds = 50000000;
  TSyncNetworkController controller(nullptr, QuietOptions());
  const TTimeline session = controller.HostTimeline();
  EXPECT_EQ(session, (TTimeline{KDefaultTempo, 0, 50000000}));
  EXPECT_EQ(controller.NodeId().size(), 8u);
  EXPECT_NE(controller.NodeId(), controller.SessionId());

  TTimeline changed{140.0, 3000000, 50200000};
  controller.SetHostTimeline(changed, 50000000);
  for (int64_t later : {0, 900000, 1000000}) {
    gFakeMicroseconds = 50000000 + later;
    EXPECT_EQ(controller.HostTimelineForAudio(), changed) << later;
  }
  gFakeMicroseconds = 51000001;
  const TTimeline expected = ContinueHostTimeline(changed, session, 51000001, {});
  ASSERT_NE(expected, changed);
  EXPECT_EQ(controller.HostTimelineForAudio(), expected);
}

// A started controller whose network thread is held up past the second keeps handing the audio
// side its own change until that thread took it into the session: the session from before the
// change would move the audio side back.
TEST(DiscoveryController, AudioSideKeepsItsChangeUntilTheNetworkThreadTookIt) {
  gFakeMicroseconds = 60000000;
  TSyncNetworkController controller(nullptr, QuietOptions());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  controller.RunOnNetworkThread([released] { released.wait(); });
  controller.Start();

  TTimeline changed{140.0, 3000000, 60200000};
  controller.SetHostTimeline(changed, 60000000);
  gFakeMicroseconds = 62000000;
  EXPECT_EQ(controller.HostTimelineForAudio(), changed) << "the network thread did not take it";

  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (controller.HostTimeline() != changed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(controller.HostTimeline(), changed);
  const TTimeline followed = controller.HostTimelineForAudio();
  EXPECT_EQ(followed.tempo, 140.0) << "the session holds the change now";
}

TEST(DiscoveryController, AudioSideNeitherAllocatesNorWaitsForTheSessionMutex) {
  gFakeMicroseconds = 70000000;
  TSyncNetworkController controller(nullptr, QuietOptions());
  const TTimeline session = controller.HostTimeline();

  std::mutex lock;
  std::condition_variable signal;
  bool held = false;
  bool done = false;
  bool heldToTheEnd = false;
  std::thread holder([&] {
    controller.ReadSession([&](const TTimeline&, const TNetworkTimeTransform&) {
      std::unique_lock guard(lock);
      held = true;
      signal.notify_all();
      heldToTheEnd = signal.wait_for(guard, std::chrono::seconds(10), [&] { return done; });
    });
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(signal.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
  }

  const int64_t before = tAllocations;
  const TTimeline read = controller.HostTimelineForAudio();
  TTimeline working = read;
  controller.CommitHostTimeline(read, working);
  working.tempo = 90;
  controller.CommitHostTimeline(read, working);
  gFakeMicroseconds = 72000000;
  const TTimeline whileHeld = controller.HostTimelineForAudio();
  TTimeline again{95.0, 1, 2};
  controller.SetHostTimeline(again, 72000000);
  const int64_t allocations = tAllocations - before;
  {
    std::lock_guard guard(lock);
    done = true;
  }
  signal.notify_all();
  holder.join();

  EXPECT_TRUE(heldToTheEnd) << "the audio side waited for the session mutex";
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(read, session);
  EXPECT_EQ(whileHeld, working) << "a busy session mutex keeps the cache";
  gFakeMicroseconds = 74000000;
  EXPECT_EQ(controller.HostTimelineForAudio(), ContinueHostTimeline(again, session, 74000000, {}));
}

// A peer announcing the node's own session with a timeline in the reader's range on which the
// next tempo change would leave it (origins at the ends of the range) is refused where it
// arrives, and the session keeps its timeline; a tempo change then reaches the session and the
// tempo callback. A change whose session timeline would leave the range is refused whole: counted,
// and neither host nor session timeline moves. What the peer sent is logged as refused input, on
// its own channel, not as a fault of this node.
TEST(DiscoveryController, ATimelineTheNodeCouldNotCarryIsRefusedAndATempoChangeStillReachesIt) {
  gFakeMicroseconds = 80000000;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  std::vector<double> tempos;
  TSyncNetworkController controller([&](double tempo) { tempos.push_back(tempo); }, QuietOptions());
  const TTimeline session = controller.SessionTimeline();
  const struct {
    int64_t beatOrigin;
    int64_t timeOrigin;
  } poisoned[] = {
      {KMaxTimelineOrigin, 80000000},
      {KMaxTimelineOrigin - 1000000, 80000000},
      {1000000, -KMaxTimelineOrigin},
  };
  for (const auto& p : poisoned) {
    discovery::TReceivedState state;
    state.nodeId = {7, 7, 7, 7, 7, 7, 7, 7};
    state.ttl = 5;
    state.payload.sessionId = controller.SessionId();
    state.payload.microsPerBeat = 500000;
    state.payload.beatOrigin = p.beatOrigin;
    state.payload.timeOrigin = p.timeOrigin;
    RunOnNetworkThread(controller, [&] {
      static_cast<IDiscoveryReceiver&>(controller).OnAnnouncement(state, 0x7f000001);
    });
  }
  EXPECT_EQ(controller.Counters().refusedTimelines.load(), 3);
  const std::vector<std::string> refused = log.MessagesOn(KRefusedInputChannel);
  // The failure log writes a kind of failure the first time and as its count doubles.
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(),
                          [](const std::string& message) {
                            return message.find("refused a timeline") != std::string::npos;
                          }),
            2);
  EXPECT_TRUE(log.MessagesOn(KInternalErrorChannel).empty());
  EXPECT_EQ(controller.PeerCount(), 0) << "nothing of a refused announcement is stored";
  EXPECT_EQ(controller.SessionTimeline(), session);

  gFakeMicroseconds = 81000000;
  const TTimeline faster{140, 0, 80000000};
  RunOnNetworkThread(controller, [&] { controller.SetTimelineTask(faster, 81000000); });
  EXPECT_EQ(controller.SessionTimeline().tempo, 140);
  EXPECT_EQ(controller.HostTimeline().tempo, 140);
  EXPECT_EQ(tempos, std::vector<double>{140});
  EXPECT_EQ(controller.Counters().refusedChanges.load(), 0);

  const TTimeline before = controller.HostTimeline();
  const TTimeline sessionBefore = controller.SessionTimeline();
  const TTimeline outside{20, 0, -KMaxTimelineOrigin - 1000000000000};
  RunOnNetworkThread(controller, [&] { controller.SetTimelineTask(outside, 81000000); });
  EXPECT_EQ(controller.Counters().refusedChanges.load(), 1);
  EXPECT_EQ(controller.HostTimeline(), before);
  EXPECT_EQ(controller.SessionTimeline(), sessionBefore);
  EXPECT_EQ(tempos, std::vector<double>{140});
}

} // namespace
} // namespace kestrix
