// The domain's transport events: the beat-time forwarder's reports and the scheduled beat-time
// jump with its notifications, on a real domain and scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

#include "core/threadkind.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/processing/beattimeevents.h"
#include "engine/processing/enginedomain.h"
#include "engine/time/scheduler.h"
#include "platform/clock.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"

namespace kestrix {
namespace {

constexpr int32_t KSamplesPerBeat = 24000; // 120 beats a minute at 48 kHz
// At this tempo it is also a tenth of a beat, so rendering it while the transport plays moves the
// beat time on by 0.1.
constexpr int32_t KInterval = 2400;        // 50 ms at 48 kHz

struct TStateReport {
  int32_t target;
  int32_t playing;
  double beat;
  double source;
  int32_t jumped;
  int64_t counter;
};

// The two kinds of report lie in separate lists, each in the order it was taken out; how they
// interleaved is not kept.
struct TReports {
  std::vector<TStateReport> states;
  std::vector<double> pendingJumps;
};

// Takes every report of the two events out of the queues to the GUI thread.
TReports TakeReports() {
  TReports reports;
  test::TakeMessagesTo(KGui, [&](OMessageBody& body) {
    if (body.type == OMessageIdOf<OTransportEngineStateChanged>().Resolve()) {
      OTransportEngineStateChanged state;
      EXPECT_TRUE(OReadMessage(body, state));
      TStateReport report{};
      report.target = state.targetId;
      report.playing = state.playing;
      report.beat = state.beatTime;
      report.source = state.sourceValue;
      report.jumped = state.jumped;
      // Both halves go through uint32_t before they are widened. A low half of -1 must add
      // 0xFFFFFFFF; widened as a signed value it would set the high 32 bits too.
      const auto high = static_cast<uint32_t>(state.counterHigh);
      const auto low = static_cast<uint32_t>(state.counterLow);
      report.counter = static_cast<int64_t>((uint64_t{high} << 32) | low);
      reports.states.push_back(report);
    } else if (body.type == OMessageIdOf<OSongUnitPendingJumpNotify>().Resolve()) {
      OSongUnitPendingJumpNotify jump;
      EXPECT_TRUE(OReadMessage(body, jump));
      // Jump notifications must carry id 5, so a test that schedules jumps has to set engine id 5
      // first.
      EXPECT_EQ(jump.notificationId, 5);
      reports.pendingJumps.push_back(jump.targetBeat);
    }
  });
  return reports;
}

class ChainEventsTest : public test::PrivateEngineTest {
protected:
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    mDomain = mObjects.NewDomain(false);
    mDomain->Start(nullptr);
    mScheduler = mDomain->Scheduler();
    mScheduler->SetTempoPair(120, 120);
    mScheduler->JumpToBeatTime(0);
    // Throws away what the setup itself queued, so that a test counts its own reports from zero.
    TakeReports();
  }
  void TearDown() override {
    // The query is set by a free function and not on the domain, so it would otherwise still be in
    // place for the next test.
    SetBeatTimeSourceQuery({});
    mObjects.Release();
    TakeReports();
    test::PrivateEngineTest::TearDown();
  }

  void Render(int32_t samples) {
    // Renders in blocks of 240 samples with a shorter one last if needed: 250 gives 240 and 10.
    // Zero or a negative count renders nothing.
    for (; samples > 0; samples -= 240)
      mDomain->Process(std::min(samples, 240));
  }

  test::TDomainObjects mObjects;
  OEngineDomain* mDomain = nullptr;
  OScheduler* mScheduler = nullptr;
};

// Stands in for a beat-time source whose value can be told from the beat itself, so a report that
// mixed up the two fields would show, except at beat 0.
double DoubledBeat(void*, double beat, bool) {
  return beat * 2;
}

TEST_F(ChainEventsTest, TheForwarderReportsTheTransportStateAndStaysQueuedFiftyMillisecondsAhead) {
  auto* const forwarder = new OBeatTimeForwarderEvent;
  forwarder->AttachTo(mScheduler);
  EXPECT_EQ(forwarder->QueuedOn(), mScheduler);
  // Attaching queues the event one interval ahead of the current sample time, not at once.
  EXPECT_EQ(forwarder->SampleTime(), mScheduler->CurrentTimeInfo().sampleTime + KInterval);
  mScheduler->SetPlaying(true);
  EXPECT_TRUE(TakeReports().states.empty()) << "no target id, no report";

  forwarder->SetEngineId(9);
  SetBeatTimeSourceQuery({nullptr, &DoubledBeat});
  // The two clock readings enclose the transport changes and the rendering, so each report's
  // counter must lie between them.
  const int64_t before = platform::MonotonicNanoseconds();
  mScheduler->SetPlaying(false);
  mScheduler->SetPlaying(true);
  mScheduler->JumpToBeatTime(8);
  // The 240 samples beyond the interval carry the rendering past the firing at sample 2400. By
  // then the beat has moved from 8 by 2400 / 24000, which gives the 8.1 expected below.
  Render(KInterval + 240);
  const int64_t after = platform::MonotonicNanoseconds();
  const std::vector<TStateReport> states = TakeReports().states;
  ASSERT_EQ(states.size(), 4u);
  struct {
    int32_t playing;
    double beat;
    int32_t jumped;
  } const expected[] = {{0, 0, 0}, {1, 0, 0}, {1, 8, 1}, {1, 8.1, 0}};
  // Reports: stopped, started, jumped, then the firing 50 ms after the attach.
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].target, 9) << i;
    EXPECT_EQ(states[i].playing, expected[i].playing) << i;
    EXPECT_NEAR(states[i].beat, expected[i].beat, 1e-9) << i;
    EXPECT_NEAR(states[i].source, 2 * expected[i].beat, 1e-9) << i;
    EXPECT_EQ(states[i].jumped, expected[i].jumped) << i;
    EXPECT_GE(states[i].counter, before) << i;
    EXPECT_LE(states[i].counter, after) << i;
  }
  // The firing at 2400 queued the event again one interval on, at 4800.
  EXPECT_EQ(forwarder->SampleTime(), 2 * KInterval);

  // Stopped, the beat time stands still: a firing reports nothing new.
  mScheduler->SetPlaying(false);
  ASSERT_EQ(TakeReports().states.size(), 1u);
  // Sample time runs on while the transport is stopped: from 2640 to 7440, past the firings at
  // 4800 and 7200.
  Render(2 * KInterval);
  EXPECT_TRUE(TakeReports().states.empty());

  // Attaching to null takes the event off the scheduler's queue before the test gives up its
  // reference.
  forwarder->AttachTo(nullptr);
  EXPECT_EQ(forwarder->QueuedOn(), nullptr);
  forwarder->Release();
}

// A state that finds the queue to the GUI thread full is not lost: the next firing sends it
// again, although the beat time stood still meanwhile.
TEST_F(ChainEventsTest, TheForwarderSendsADroppedStateAgainAtItsNextFiring) {
  auto* const forwarder = new OBeatTimeForwarderEvent;
  forwarder->AttachTo(mScheduler);
  forwarder->SetEngineId(9);
  mScheduler->SetPlaying(true);
  ASSERT_EQ(TakeReports().states.size(), 1u);
  // Fills the queue until a send is refused. The fillers are of the same message type as the
  // forwarder's reports but do not carry its target id.
  while (OSendMessage(OTransportEngineStateChanged{}, GetCurrentThreadKind(), KGui, 0)) {
  }
  mScheduler->SetPlaying(false);
  // Counts the forwarder's own reports by target id 9, since the fillers come out of the same
  // queue.
  const auto ours = [](const std::vector<TStateReport>& states) {
    return std::count_if(states.begin(), states.end(),
                         [](const TStateReport& state) { return state.target == 9; });
  };
  // Taking the reports also empties the queue, which makes room for the repeated send.
  EXPECT_EQ(ours(TakeReports().states), 0) << "the stop found the queue full";
  Render(KInterval + 240);
  const std::vector<TStateReport> states = TakeReports().states;
  ASSERT_EQ(ours(states), 1);
  EXPECT_EQ(states.back().playing, 0);
  Render(KInterval + 240);
  EXPECT_TRUE(TakeReports().states.empty()) << "sent once, the standing beat reports nothing";
  forwarder->AttachTo(nullptr);
  forwarder->Release();
}

class SetBeatTimeTest : public ChainEventsTest {
protected:
  void SetUp() override {
    ChainEventsTest::SetUp();
    mEvent = new OSetBeatTimeEvent(mDomain);
    mEvent->SetEngineId(5);
    mScheduler->SetPlaying(true);
  }
  void TearDown() override {
    // The event leaves the queue and is released while the domain and its scheduler still exist;
    // the base class releases those afterwards.
    mEvent->Cancel();
    mEvent->Release();
    ChainEventsTest::TearDown();
  }
  OSetBeatTimeEvent* mEvent = nullptr;
};

TEST_F(SetBeatTimeTest, AJumpToTheBeatAlreadyReachedOnlyNotifiesThatNoneIsPending) {
  // The arguments are the beat at which to jump, the beat to land on and the follow offset, where
  // DBL_MAX means that no jump follows. Scheduling notifies the target beat straight away.
  mEvent->Schedule(mScheduler, 1, 1, DBL_MAX);
  EXPECT_EQ(TakeReports().pendingJumps, std::vector<double>{1});
  Render(2 * KSamplesPerBeat);
  // A target of DBL_MAX in a notification says that no jump is pending any more.
  EXPECT_EQ(TakeReports().pendingJumps, std::vector<double>{DBL_MAX});
  EXPECT_EQ(mEvent->QueuedOn(), nullptr);
  EXPECT_DOUBLE_EQ(mScheduler->CurrentBeatTime(), 2);
}

TEST_F(SetBeatTimeTest, AJumpWithoutFollowOffsetHappensOnceAndOneWithOffsetFollowsTheNewBeat) {
  mEvent->Schedule(mScheduler, 1, 4, DBL_MAX);
  // One beat reaches beat 1, where the jump lands on 4; the remaining 2400 samples add 0.1.
  Render(KSamplesPerBeat + KInterval);
  EXPECT_NEAR(mScheduler->CurrentBeatTime(), 4.1, 1e-9);
  EXPECT_EQ(mEvent->QueuedOn(), nullptr);
  EXPECT_EQ(TakeReports().pendingJumps, (std::vector<double>{4, DBL_MAX}));

  // With an offset, each jump schedules the next one that far behind the beat it lands on: a
  // repeated stretch from beat 4 to beat 6.
  mEvent->Schedule(mScheduler, 5, 4, 2);
  // From 4.1 it takes 21600 samples to reach beat 5. The jump lands on 4, and the 4800 samples
  // left over add 0.2.
  Render(KSamplesPerBeat + KInterval);
  EXPECT_NEAR(mScheduler->CurrentBeatTime(), 4.2, 1e-9);
  EXPECT_EQ(mEvent->QueuedOn(), mScheduler);
  EXPECT_TRUE(mEvent->IsPending());
  EXPECT_EQ(mEvent->BeatTime(), 6);
  EXPECT_EQ(TakeReports().pendingJumps, (std::vector<double>{4, DBL_MAX, 4}));
  // From 4.2 it is 1.8 beats to beat 6; after the jump back to 4 the last 0.2 beats lead to 4.2
  // again.
  Render(2 * KSamplesPerBeat);
  EXPECT_NEAR(mScheduler->CurrentBeatTime(), 4.2, 1e-9);
  EXPECT_EQ(mEvent->BeatTime(), 6);

  // The transport stops: a pending jump is cancelled.
  mEvent->TransportStop();
  EXPECT_EQ(mEvent->QueuedOn(), nullptr);
  EXPECT_EQ(mEvent->TargetBeat(), DBL_MAX);
}

TEST_F(SetBeatTimeTest, StoppingTheTransportCancelsAndAStopBeforeTheFirstJumpKeepsOnlyIt) {
  mEvent->Schedule(mScheduler, 8, 2, 1);
  // No jump has happened yet, so this stop drops the follow offset but leaves the first jump
  // queued.
  mEvent->TransportStop();
  EXPECT_EQ(mEvent->QueuedOn(), mScheduler);
  EXPECT_EQ(mEvent->FollowOffset(), DBL_MAX);
  EXPECT_EQ(mEvent->TargetBeat(), 2);

  // A stop of the scheduler reaches the queued event as well, and this second stop cancels the
  // jump that was left.
  mScheduler->SetPlaying(false);
  EXPECT_EQ(mEvent->QueuedOn(), nullptr);
  // The first stop sent no notification, because a jump to beat 2 was still pending after it.
  EXPECT_EQ(TakeReports().pendingJumps, (std::vector<double>{2, DBL_MAX}));
  // Cancelling an event that is no longer queued must not notify a second time.
  mEvent->Cancel();
  EXPECT_TRUE(TakeReports().pendingJumps.empty());
}

TEST_F(ChainEventsTest, ADomainMakesItsEventsAndPassesTheEngineIdAndScheduledJumpsToThem) {
  OEngineDomain* const reference = mObjects.NewDomain(true);
  reference->BeatTimeEvents().SetEngineId(5);
  reference->Start(nullptr);
  reference->Scheduler()->SetTempoPair(120, 120);
  reference->SetBeatTime(0);
  reference->SetPlaying(true);
  reference->BeatTimeEvents().ScheduleBeatTimeJump(reference->Scheduler(), 1, 3, DBL_MAX);
  // 150 blocks of 240 are 36000 samples or 1.5 beats: one beat up to the jump at beat 1, then half
  // a beat on from 3.
  for (int32_t i = 0; i < 150; ++i)
    reference->Process(240);
  EXPECT_NEAR(reference->CurrentBeatTime(), 3.5, 1e-9);
  const TReports reports = TakeReports();
  EXPECT_EQ(reports.pendingJumps, (std::vector<double>{3, DBL_MAX}));
  ASSERT_FALSE(reports.states.empty());
  EXPECT_EQ(reports.states.front().target, 5);
  // The jumped flag marks the report of the jump alone, so a later periodic report has it cleared.
  EXPECT_EQ(reports.states.back().jumped, 0);
  reference->ReleaseEvents();
}

} // namespace
} // namespace kestrix
