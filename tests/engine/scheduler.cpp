// The scheduler: tempo rules, event order and timing, the change procedure and its passes over the
// event lists, children, auto-play, loop braces, listener groups and the sample-time limits, driven
// by a test domain.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/options.h"
#include "core/threadkind.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/message.h"
#include "engine/messages/queues/queue.h"
#include "engine/time/scheduler.h"
#include "engine/time/schedulereventlists.h"
#include "tests/engine/schedulertest.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using Scheduler = test::SchedulerTest;
using test::TBeatEvent;
using test::TCountingEntry;
using test::TSampleEvent;

// Checks the scheduler's clock, tempo, loop, events and children against numbers worked out by
// hand, starting from 48 kHz and 120 beats per minute. A test makes its schedulers through the
// fixture, hangs counting entries or event handlers on them, makes a change or calls Process on a
// domain, and then compares call counts, time info and firing positions. Process moves only the
// schedulers of its own domain, and the domains are numbered from 0 in the order the test made its
// top schedulers.
constexpr double KSamplesPerBeat = 24000; // 48 kHz at 120 beats per minute

// Counted from the clock at the time of the call, so it is negative for an event queued before the
// clock.
int32_t DistanceOf(OScheduler* scheduler, const OSampleEvent* event) {
  return event->SampleTime() - scheduler->CurrentTimeInfo().sampleTime;
}

TEST(SampleTimeLimits, AScaleDividesTheThreeLimitsWhenItIsInRange) {
  // The unscaled limits are 0x40000000, 0x20000000 and 400000000, and each is divided with the
  // rest dropped: 399999999 gives 2, 1 and 1. The scales 0, -4 and 400000000 are refused and leave
  // the defaults.
  const struct {
    int32_t scale;
    OSampleTimeLimits expected;
  } cases[] = {
      {4, {0x10000000, 0x08000000, 100000000, true}},
      {1024, {0x40000000 / 1024, 0x20000000 / 1024, 400000000 / 1024, true}},
      {399999999, {2, 1, 1, true}},
      {0, {}},
      {-4, {}},
      {400000000, {}},
  };
  for (const auto& c : cases) {
    const OSampleTimeLimits limits = OSampleTimeLimits::SScaled(c.scale);
    EXPECT_EQ(limits.overflowThreshold, c.expected.overflowThreshold) << c.scale;
    EXPECT_EQ(limits.overflowStep, c.expected.overflowStep) << c.scale;
    EXPECT_EQ(limits.latestEventOffset, c.expected.latestEventOffset) << c.scale;
    EXPECT_EQ(limits.scaled, c.expected.scaled) << c.scale;
  }
}

TEST_F(Scheduler, TempoOverridesAreScaledByTheFactorAndLimited) {
  OScheduler* const scheduler = NewTopScheduler();
  TCountingEntry overrides;
  scheduler->ChangeCallbacks(OScheduler::KTempoOverride).Add(&overrides.entry);
  // The effective tempo is the override times the factor, held to at least 5 and at most 999: 2
  // gives 5, 1200 gives 999, and 120 * 1.5 gives 180.
  const struct {
    float tempo;
    float factor;
    float effective;
  } cases[] = {{2, 1, 5}, {1200, 1, 999}, {120, 1.5f, 180}, {100, 1, 100}};
  for (const auto& c : cases) {
    scheduler->SetTempoFactor(c.factor);
    scheduler->SetTempo(c.tempo);
    EXPECT_EQ(scheduler->CurrentTimeInfo().effectiveTempo, c.effective) << c.tempo;
    EXPECT_EQ(scheduler->CurrentTimeInfo().baseTempo, c.effective) << c.tempo;
    EXPECT_EQ(scheduler->CurrentTempo(), c.tempo) << "the override reads back as it was set";
  }
  // One call for each SetTempo; the factor changes in between run none.
  EXPECT_EQ(overrides.calls, 4);
  scheduler->SetTempo(100);
  EXPECT_EQ(overrides.calls, 4) << "an unchanged override runs no callbacks";
}

TEST_F(Scheduler, TheSameTempoPairTwiceRunsTheCallbacksOnce) {
  OScheduler* const scheduler = NewTopScheduler();
  TCountingEntry tempo;
  scheduler->ChangeCallbacks(OScheduler::KTempoPair).Add(&tempo.entry);
  scheduler->SetTempoPair(100, 100);
  scheduler->SetTempoPair(100, 100);
  EXPECT_EQ(tempo.calls, 1);
  // Still the starting tempo: had the second call counted as a change, this would read 100.
  EXPECT_EQ(scheduler->PreviousTimeInfo().effectiveTempo, 120);
  EXPECT_EQ(scheduler->CurrentTimeInfo().samplesPerBeat, 28800);
}

TEST_F(Scheduler, BeatEventsRunByBeatThenPriorityThenInsertion) {
  OScheduler* const scheduler = NewTopScheduler(true);
  std::vector<std::pair<char, int64_t>> runs;
  // A and B differ only in the order they are added, C comes before them by its lower priority
  // number, and D comes first by its beat.
  const struct {
    char name;
    int32_t priority;
    double beat;
  } events[] = {{'A', 5, 1}, {'B', 5, 1}, {'C', 2, 1}, {'D', 9, 0.5}};
  for (const auto& e : events) {
    auto* const event = NewEvent<TBeatEvent>(e.priority);
    // The name is captured by value because the handlers run from Process, after the loop variable
    // is gone.
    event->onFire = [&runs, scheduler, event, name = e.name] {
      EXPECT_EQ(scheduler->CurrentTimeInfo().songBeatTime, event->BeatTime());
      runs.emplace_back(name, scheduler->CurrentTimeInfo().samplePosition);
    };
    event->SetBeatTime(e.beat);
    scheduler->AddBeatEvent(event);
  }
  // Process returns the lengths of the pieces it cut the cycle into: up to beat 0.5, up to beat 1,
  // and the rest. The three events at beat 1 make one cut.
  EXPECT_EQ(DomainOf().Process(30000), (std::vector<int32_t>{12000, 12000, 6000}));
  EXPECT_EQ(runs, (std::vector<std::pair<char, int64_t>>{
                      {'D', 12000}, {'C', 24000}, {'A', 24000}, {'B', 24000}}));
  EXPECT_DOUBLE_EQ(scheduler->CurrentTimeInfo().songBeatTime, 30000 / KSamplesPerBeat);
}

TEST_F(Scheduler, SampleEventOffsetsAreCutToTheLatestEventOffset) {
  OScheduler* const scheduler = NewTopScheduler();
  // Moves the clock off 0, which shows that the cut counts from the clock and not from sample 0.
  DomainOf().Process(777);
  const struct {
    int32_t offset;
    int32_t distance;
  } cases[] = {{500000000, 400000000}, {400000001, 400000000}, {1000, 1000}, {-5, -5}};
  for (const auto& c : cases) {
    auto* const event = NewEvent<TSampleEvent>();
    event->QueueOn(scheduler, c.offset);
    EXPECT_EQ(DistanceOf(scheduler, event), c.distance) << c.offset;
  }
}

TEST_F(Scheduler, AnEventAfterTheLastSampleOfACycleWaitsForTheNextRun) {
  OScheduler* const scheduler = NewTopScheduler(true);
  auto* const event = NewEvent<TBeatEvent>();
  int64_t firedAt = -1;
  event->onFire = [&] { firedAt = scheduler->CurrentTimeInfo().samplePosition; };
  // Falls between sample 255, the last of the first cycle, and sample 256. The event is taken to
  // the later one, so it fires at the start of the second cycle, which is then not cut.
  event->SetBeatTime(255.5 / KSamplesPerBeat);
  scheduler->AddBeatEvent(event);
  DomainOf().Process(256);
  EXPECT_EQ(event->fired, 0);
  EXPECT_EQ(DomainOf().Process(256), (std::vector<int32_t>{256}));
  EXPECT_EQ(firedAt, 256);
}

TEST_F(Scheduler, ATempoSetFromATimeChangedOperationTakesEffectWhenThePassEnds) {
  OScheduler* const scheduler = NewTopScheduler(true);
  auto* const listener = NewEvent<TBeatEvent>();
  float tempoInside = 0;
  bool asked = false;
  listener->onTimeChanged = [&] {
    // The tempo change is a time change too and can bring the listener here again; without this it
    // would ask again and overwrite tempoInside.
    if (asked)
      return;
    asked = true;
    scheduler->SetTempo(90);
    tempoInside = scheduler->CurrentTempo();
  };
  // Far beyond what this test plays: the event is queued only to be told of time changes.
  listener->SetBeatTime(1000);
  scheduler->AddBeatEvent(listener);
  TCountingEntry tempo;
  scheduler->ChangeCallbacks(OScheduler::KTempoPair).Add(&tempo.entry);
  scheduler->SetLoop(true, 4, 8);
  // The tempo asked for inside the pass could not be seen there yet; it is applied, once, before
  // SetLoop returns.
  EXPECT_EQ(tempoInside, 120);
  EXPECT_EQ(tempo.calls, 1);
  EXPECT_EQ(scheduler->CurrentTimeInfo().effectiveTempo, 90);
  EXPECT_EQ(scheduler->CurrentTempo(), 90);
}

TEST_F(Scheduler, TheLoopEndJumpsBackToTheLoopStartOrRunsTheLoopEndCallbacks) {
  for (const bool loopOn : {true, false}) {
    SCOPED_TRACE(loopOn);
    OScheduler* const scheduler = NewTopScheduler(true);
    TCountingEntry starts, ends, jumps;
    bool wrappingInJump = false;
    // Read inside the jump callback, because the flag is expected to be true during the jump and
    // false again after Process.
    jumps.action = [&] { wrappingInJump = scheduler->IsLoopWrapping(); };
    scheduler->ChangeCallbacks(OScheduler::KLoopStartReached).Add(&starts.entry);
    scheduler->ChangeCallbacks(OScheduler::KLoopEndReached).Add(&ends.entry);
    scheduler->ChangeCallbacks(OScheduler::KBeatTimeJump).Add(&jumps.entry);
    scheduler->SetLoop(loopOn, 4, 8);
    // The loop starts at beat 4 and is 8 long, so it ends at beat 12, and the run goes 100 samples
    // past that. Each round makes a new top scheduler, hence domain 0 and then 1.
    DomainOf(loopOn ? 0 : 1).Process(12 * 24000 + 100);
    const double beat = scheduler->CurrentTimeInfo().songBeatTime;
    if (loopOn) {
      EXPECT_DOUBLE_EQ(beat, 4 + 100 / KSamplesPerBeat);
      // Beat 4 is reached twice, once by playing up to it and once by the jump back.
      EXPECT_EQ(starts.calls, 2);
      EXPECT_EQ(ends.calls, 0);
      EXPECT_EQ(jumps.calls, 1);
      EXPECT_TRUE(wrappingInJump);
      EXPECT_FALSE(scheduler->IsLoopWrapping());
    } else {
      EXPECT_DOUBLE_EQ(beat, 12 + 100 / KSamplesPerBeat);
      EXPECT_EQ(starts.calls, 1);
      EXPECT_EQ(ends.calls, 1);
      EXPECT_EQ(jumps.calls, 0);
    }
  }
}

TEST_F(Scheduler, AnEventRemovedDuringANestedPassIsToldByNoPassAndTheNextOneByBoth) {
  TSchedulerEventLists lists;
  std::string told;
  auto* const beat = NewEvent<TBeatEvent>();
  beat->onTimeChanged = [&] { told += 'x'; };
  TSampleEvent* events[3];
  for (int32_t i = 0; i < 3; ++i) {
    events[i] = NewEvent<TSampleEvent>();
    events[i]->SetOffset(i);
    events[i]->onTimeChanged = [&, i] { told += static_cast<char>('a' + i); };
    lists.InsertSample(events[i]);
  }
  lists.InsertBeat(beat);
  bool nested = false;
  // Replaces the handler from the loop. Its first call removes b, the event after this one, and
  // starts a pass inside the outer one; the exchange makes the call from that inner pass stop
  // after its letter.
  events[0]->onTimeChanged = [&] {
    told += 'a';
    if (std::exchange(nested, true))
      return;
    lists.RemoveSample(events[1]);
    lists.TellTimeChanged();
  };
  lists.TellTimeChanged();
  // The outer pass tells a, the inner one a, c and x, and then the outer one goes on with c and x.
  // The outer pass has to get from a to c although b stood between them when it began.
  EXPECT_EQ(told, "aacxcx");
  EXPECT_FALSE(lists.IsTelling());
  lists.RemoveSample(events[0]);
  lists.RemoveSample(events[2]);
  lists.RemoveBeat(beat);
}

TEST_F(Scheduler, ANestedChangeLeavesOnlyTheEnclosingChangeInThePreviousTimeInfo) {
  OScheduler* const scheduler = NewTopScheduler();
  TCountingEntry tempo;
  tempo.action = [&] { scheduler->SetLoop(true, 8, 4); };
  scheduler->ChangeCallbacks(OScheduler::KTempoPair).Add(&tempo.entry);
  scheduler->SetTempoPair(100, 100);
  const OTimeInfo current = scheduler->CurrentTimeInfo();
  const OTimeInfo previous = scheduler->PreviousTimeInfo();
  // The previous time info differs in the tempo and what follows from it, but already holds the
  // nested loop change, so comparing it with the current one shows just the enclosing change.
  EXPECT_EQ(previous.effectiveTempo, 120);
  EXPECT_EQ(current.effectiveTempo, 100);
  EXPECT_NE(previous.samplesPerBeat, current.samplesPerBeat);
  EXPECT_EQ(previous.loopOn, 1);
  EXPECT_EQ(previous.loopStart, 8);
  EXPECT_EQ(previous.loopLength, 4);

  scheduler->ChangeCallbacks(OScheduler::KTempoPair).Remove(&tempo.entry);
  scheduler->SetLoop(false, 8, 4);
  EXPECT_EQ(scheduler->PreviousTimeInfo().loopOn, 1) << "an outermost change keeps its own";
  EXPECT_EQ(scheduler->PreviousTimeInfo().effectiveTempo, 100);
}

TEST_F(Scheduler, ChildrenGetEachKindOfChangeAsTheirTimelineWants) {
  OScheduler* const top = NewTopScheduler();
  OScheduler* const follower = NewChild(top);
  OScheduler* const independent = NewScheduler(false, nullptr);
  // It gets its own tempo while it has no parent and is attached only then, which leaves it a
  // timeline of its own. The counters are added later and miss this change.
  independent->SetTempoPair(90, 90);
  independent->SetParentScheduler(top);
  ASSERT_TRUE(independent->HasOwnTimeline());
  const OScheduler::EChange kinds[] = {OScheduler::KLoop, OScheduler::KTempoPair,
                                       OScheduler::KSampleRate};
  TCountingEntry followerCalls[3], independentCalls[3];
  for (int32_t i = 0; i < 3; ++i) {
    follower->ChangeCallbacks(kinds[i]).Add(&followerCalls[i].entry);
    independent->ChangeCallbacks(kinds[i]).Add(&independentCalls[i].entry);
  }

  top->SetLoop(true, 4, 4);
  EXPECT_EQ(followerCalls[0].calls, 1);
  EXPECT_EQ(independentCalls[0].calls, 1);
  EXPECT_EQ(independent->CurrentTimeInfo().loopStart, 4);

  // The follower gets the change as it is. The independent one keeps its own rate and gets the
  // parent's tempo pair instead, which takes it from 90 to 120.
  top->SetSampleRate(44100);
  EXPECT_EQ(followerCalls[2].calls, 1);
  EXPECT_EQ(follower->CurrentTimeInfo().sampleRate, 44100);
  EXPECT_EQ(independentCalls[2].calls, 0) << "it takes the tempo pair and nothing else";
  EXPECT_EQ(independentCalls[1].calls, 1);
  EXPECT_EQ(independent->CurrentTimeInfo().sampleRate, KRate);
  EXPECT_EQ(independent->CurrentTimeInfo().effectiveTempo, 120);

  top->SetTempoPair(100, 100);
  EXPECT_EQ(followerCalls[1].calls, 1);
  EXPECT_EQ(independentCalls[1].calls, 2);
  EXPECT_EQ(follower->CurrentTempo(), 100);
}

TEST_F(Scheduler, AutoPlayRunsAChildOnItsOwnTimelineUntilTheParentPlays) {
  OScheduler* const top = NewTopScheduler();
  OScheduler* const child = NewChild(top);
  auto* const event = NewEvent<TBeatEvent>();
  event->SetBeatTime(0.5);
  child->AddBeatEvent(event);

  child->SetAutoPlay(90);
  EXPECT_TRUE(child->IsAutoPlay());
  EXPECT_TRUE(child->HasOwnTimeline());
  EXPECT_TRUE(child->CurrentTimeInfo().playing);
  EXPECT_FALSE(top->CurrentTimeInfo().playing);
  // 48000 * 60 / 90 = 32000 samples a beat, so the event at beat 0.5 is due after 16000.
  DomainOf().Process(32000); // one beat at 90 beats per minute
  EXPECT_EQ(event->fired, 1) << "the child's beat events run on its own timeline";
  EXPECT_DOUBLE_EQ(child->CurrentTimeInfo().songBeatTime, 1);
  EXPECT_EQ(top->CurrentTimeInfo().songBeatTime, 0);

  top->SetPlaying(true);
  EXPECT_FALSE(child->IsAutoPlay());
  EXPECT_FALSE(child->HasOwnTimeline());
  // The same object and not just equal values: a child without its own timeline reads its parent's
  // time info.
  EXPECT_EQ(&child->CurrentTimeInfo(), &top->CurrentTimeInfo());
  EXPECT_EQ(child->CurrentTempo(), 120);
}

TEST_F(Scheduler, AChildMovedToAnotherParentKeepsItsSampleEventsAtTheSameDistance) {
  OScheduler* const first = NewTopScheduler();
  OScheduler* const second = NewTopScheduler();
  // Sets the two clocks apart, 5000 against 0, so the move has to convert the sample time: queued
  // for 6000 on the first clock, the event ends up at 1000 on the second.
  DomainOf(0).Process(5000);
  OScheduler* const child = NewChild(first);
  auto* const event = NewEvent<TSampleEvent>();
  int64_t firedAt = -1;
  event->onFire = [&] { firedAt = second->CurrentTimeInfo().samplePosition; };
  event->QueueOn(child, 1000);

  child->SetParentScheduler(second);
  EXPECT_EQ(DistanceOf(second, event), 1000);
  // Would reach the event if the first scheduler still held it.
  DomainOf(0).Process(2000);
  EXPECT_EQ(event->fired, 0);
  DomainOf(1).Process(1500);
  EXPECT_EQ(firedAt, 1000);
}

TEST_F(Scheduler, ListenerGroupsOfAChildRunFromTheTopSchedulersCycle) {
  OScheduler* const top = NewTopScheduler();
  OScheduler* const middle = NewChild(top);
  OScheduler* const child = NewChild(middle);
  TCountingEntry first, second;
  child->Listeners().AddListener1(&first.entry);
  child->Listeners().AddListener2(&second.entry);
  DomainOf().Process(64);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);

  int32_t posted = 0;
  TAsyncOneShotEntry node;
  node.callback = {&posted,
                   [](void* user, TAsyncOneShotEntry*) { ++*static_cast<int32_t*>(user); }};
  std::thread([&] { top->Listeners().PostListener1(&node); }).join();
  // The child's first group is now empty while its second still has an entry. Only the second goes
  // on being run, so it counts 1 + 2 = 3 cycles.
  child->Listeners().UnlinkListener1(&first.entry);
  DomainOf().Process(64);
  DomainOf().Process(64);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(first.calls, 1) << "an empty group leaves the chain";
  EXPECT_EQ(second.calls, 3);
  // The node left the list when it ran, so there is nothing to take back.
  EXPECT_FALSE(top->Listeners().UnpostListener1(&node));
  child->Listeners().UnlinkListener2(&second.entry);
}

// An engine root that records what the schedulers tell it; installed for its lifetime.
struct TTestEngine : ISchedulerEngine {
  // The engine is set for the schedulers as a whole, so two of these must not overlap: the
  // destructor of either would take the engine away from both.
  TTestEngine() { OScheduler::SSetEngine(this); }
  ~TTestEngine() override { OScheduler::SSetEngine(nullptr); }
  bool IgnoresTempoRequests() const override { return ignoreTempo; }
  bool IsFirstDomain(const ISchedulerDomain* domain) const override {
    return domain == firstDomain;
  }
  void BeatTimeJumped(OScheduler*) override { ++jumps; }
  OThreadMessageList& StructureBeginList() override { return kept; }
  int32_t CurrentChunkLength() const override { return 256; }

  bool ignoreTempo = false;
  const ISchedulerDomain* firstDomain = nullptr;
  int32_t jumps = 0;
  OThreadMessageList kept;
};

TEST_F(Scheduler, TheEngineRootHearsOfJumpsOfTheFirstDomainAndMayRefuseTempoRequests) {
  TTestEngine engine;
  OScheduler* const first = NewTopScheduler();
  OScheduler* const other = NewTopScheduler();
  engine.firstDomain = &DomainOf(0);
  first->JumpToBeatTime(3);
  other->JumpToBeatTime(3);
  // Both schedulers jumped, but only the jump in domain 0 is passed on.
  EXPECT_EQ(engine.jumps, 1);
  engine.ignoreTempo = true;
  first->SetTempo(90);
  EXPECT_EQ(first->CurrentTimeInfo().effectiveTempo, 120);
  EXPECT_EQ(first->CurrentChunkLength(), 256);
}

TEST_F(Scheduler, TheSchedulerMessagesCallTheirOperationsOrWaitForTheStructureUpdate) {
  OScheduler* const top = NewTopScheduler();
  OScheduler* const other = NewTopScheduler();
  OScheduler* const child = NewChild(top);
  test::DeliverMessage(OSchedulerSetAutoPlay{.scheduler = child, .tempo = 90});
  EXPECT_TRUE(child->IsAutoPlay());
  EXPECT_EQ(child->CurrentTempo(), 90);

  TTestEngine engine;
  {
    // While the thread counts as KAudioIdle, the parent change is kept instead of carried out. The
    // block ends the switch before the kept list is run below.
    TThreadKindSwitch idle(GetCurrentThreadKind(), KAudioIdle);
    test::DeliverMessage(OSchedulerSetParentScheduler{.scheduler = child, .parent = other});
  }
  EXPECT_EQ(engine.kept.Count(), 1);
  EXPECT_EQ(child->ParentScheduler(), top);
  engine.kept.Run();
  EXPECT_EQ(child->ParentScheduler(), other);
}

TEST_F(Scheduler, SchedulerMessagesNamingNoLiveSchedulerChangeNothing) {
  OScheduler* const top = NewTopScheduler();
  OScheduler* const child = NewChild(top);
  // A readable address with no scheduler at it, while 0x2c00 is an address made from a number.
  // Both must be refused without being used as a scheduler.
  int notAScheduler = 0;
  test::TRecordingLog log;
  test::TSinkScope sink(&log);

  const OSchedulerSetAutoPlay play{
      .scheduler = OLiveScheduler::SAt(reinterpret_cast<void*>(0x2c00)), .tempo = 90};
  test::DeliverMessage(play);
  test::DeliverMessage(play);
  test::DeliverMessage(OSchedulerSetParentScheduler{.scheduler = child,
                                                    .parent = OLiveScheduler::SAt(&notAScheduler)});

  EXPECT_FALSE(child->IsAutoPlay());
  // The child is live, but the bad parent refuses the whole message, so the old parent stays.
  EXPECT_EQ(child->ParentScheduler(), top);
  // One line per message type, however often it comes.
  const std::vector<std::string> lines = log.MessagesOn("Internal Error");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Scheduler.SetAutoPlay names no live scheduler of this process"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Scheduler.SetParentScheduler names no live scheduler"),
            std::string::npos)
      << lines[1];
}

// The statement of a run past the overflow threshold with "SampleTimeOverflowScale" 4, in a
// process of its own (the limits are read once per process): the clock and every queued sample
// event step back together; the events fire at the sample positions they were queued for.
std::string RunPastTheScaledThreshold(OScheduler* top, test::TTestDomain& domain) {
  const OSampleTimeLimits& limits = OScheduler::SSampleTimeLimits();
  // With unscaled limits the run would prove nothing, since its 800000000 samples stay below
  // 0x40000000.
  if (!limits.scaled || limits.overflowThreshold != 0x10000000 ||
      limits.overflowStep != 0x08000000 || limits.latestEventOffset != 100000000)
    return "the option did not scale the limits";
  constexpr int32_t KPeriod = 77777777;
  std::vector<int64_t> fired;
  TSampleEvent periodic;
  // Queues itself again from its own firing, so each period counts from the sample it fired at,
  // and an event is waiting whenever the clock steps back.
  periodic.onFire = [&] {
    fired.push_back(top->CurrentTimeInfo().samplePosition);
    periodic.QueueOn(top, KPeriod);
  };
  periodic.QueueOn(top, KPeriod);
  int32_t highest = 0;
  for (int32_t cycle = 0; cycle < 80; ++cycle) {
    domain.Process(10000000);
    highest = std::max(highest, top->CurrentTimeInfo().sampleTime);
  }
  std::string failure;
  const OTimeInfo& info = top->CurrentTimeInfo();
  if (info.samplePosition != 800000000)
    failure += "position " + std::to_string(info.samplePosition) + "\n";
  // The position counts on while the clock steps back, so at the end the clock must be the lower
  // one. The highest clock value is read only between cycles, hence the allowance above the
  // threshold.
  if (info.sampleTime >= info.samplePosition || highest > limits.overflowThreshold + 100000000)
    failure += "the clock never stepped back\n";
  for (size_t i = 0; i < fired.size(); ++i) {
    if (fired[i] != static_cast<int64_t>(i + 1) * KPeriod)
      failure += "event " + std::to_string(i) + " at " + std::to_string(fired[i]) + "\n";
  }
  if (fired.size() != 800000000 / KPeriod)
    failure += "fired " + std::to_string(fired.size()) + " times\n";
  // After 10 firings the eleventh is due at 855555547, which is 55555547 samples past the end of
  // the run.
  if (DistanceOf(top, &periodic) != static_cast<int32_t>((fired.size() + 1) * KPeriod - 800000000))
    failure += "the queued event moved\n";
  // The event is a local and still queued; it has to leave the scheduler before it is destroyed.
  top->RemoveSampleEvent(&periodic);
  return failure;
}

TEST_F(Scheduler, ARunPastTheScaledOverflowThresholdShiftsTheClockAndEventsAlike) {
  // The block runs in a child process, so the option does not reach the other tests; it is set
  // before the limits are first read. The failure text is flushed by hand because std::_Exit may
  // leave streams unflushed.
  EXPECT_EXIT(
      {
        TOptionRegistry::SSetOption(TOption("SampleTimeOverflowScale", "4"));
        OScheduler* const top = NewTopScheduler();
        const std::string failure = RunPastTheScaledThreshold(top, DomainOf());
        std::fputs(failure.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kestrix
