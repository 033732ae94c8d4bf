/*
 * Drives timer passes by hand: PassAt sets gNowMs, which FakeNow hands to the timer code as its
 * time source, and then runs one ProcessDueTimers on the test's own thread. TRecorder callbacks
 * append their names to gCalls, so the tests compare which calls came in which order instead of
 * measuring time. The fixture removes its three recorders after each test; whatever else a test
 * installs, such as idle callbacks or suspenders, it takes back itself. The system timer test does
 * without the fixture and sleeps on the real clock.
 */
#include "services/timer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/exception.h"
#include "core/globaltimer.h"
#include "core/localizedtext.h"
#include "core/threadkind.h"

namespace kestrix {
namespace {

// The fake clock every test drives: "now" is whatever the test says.
uint32_t gNowMs = 0;
uint32_t FakeNow() {
  return gNowMs;
}

std::vector<std::string> gCalls;

// A timer callback that records its name.
struct TRecorder {
  std::string name;
  // Runs after the name is recorded, so a test can change the timer lists, throw or start a nested
  // pass from inside a callback.
  void (*also)(TRecorder&) = nullptr;
  // Each call gives an equal value, the recorder's address with SCall, which is how RemoveTimer
  // and HasTimer find the timer again.
  TTimerCallback Callback() { return {this, &SCall}; }
  static void SCall(void* self) {
    auto& recorder = *static_cast<TRecorder*>(self);
    gCalls.push_back(recorder.name);
    if (recorder.also != nullptr) {
      recorder.also(recorder);
    }
  }
};

// Runs every test on a KGui thread on the fake clock, and leaves the timer lists empty.
class TimerTest : public testing::Test {
protected:
  void SetUp() override {
    gNowMs = 1000;
    SetTimeSource(&FakeNow);
    SetTimeOffset(0);
    gCalls.clear();
  }
  void TearDown() override {
    // Timers hold the raw address of a recorder, so they must be gone before the fixture is
    // destroyed, or a pass of the next test would call into a dead object.
    for (TRecorder* recorder : {&a, &b, &c}) {
      RemoveTimer(recorder->Callback());
    }
    SetTimeSource(nullptr);
  }
  void PassAt(uint32_t ms) {
    gNowMs = ms;
    ProcessDueTimers();
  }

  // Passes do nothing on a thread without the GUI kind. As a member the scope also covers SetUp
  // and TearDown.
  const TThreadKindScope kind{KGui};
  TRecorder a{"a"};
  TRecorder b{"b"};
  TRecorder c{"c"};
};

using Calls = std::vector<std::string>;
// The timer that a callback is to remove; a plain function pointer cannot capture it, so it goes
// through this global.
TRecorder* gNext = nullptr;

TEST_F(TimerTest, TimerIsRescheduledFromThePassThatCalledIt) {
  AddTimer(200, a.Callback());
  const struct {
    uint32_t passAt;
    Calls calls;
  } passes[] = {
      {1000, {}},    // first seen: due at 1200
      {1200, {}},    // not yet past due
      {1201, {"a"}}, // due again at 1401
      {1300, {}},    //
      {1450, {"a"}}, // late: due again at 1650, not 1601
      {1620, {}},    //
      {1651, {"a"}}, //
  };
  for (const auto& pass : passes) {
    gCalls.clear();
    PassAt(pass.passAt);
    EXPECT_EQ(gCalls, pass.calls) << "pass at " << pass.passAt;
  }
}

TEST_F(TimerTest, ZeroIntervalTimerRunsOnEveryPassAndPassesRunOnlyOnGuiThreads) {
  AddTimer(0, a.Callback());
  PassAt(1000);
  PassAt(1001);
  // Tries one pass on a thread without a kind and one as KFile; neither may call a. The join lets
  // gCalls be read without a race.
  std::thread([] {
    ProcessDueTimers();
    const TThreadKindScope file(KFile);
    ProcessDueTimers();
  }).join();
  EXPECT_EQ(gCalls, (Calls{"a", "a"}));
}

TEST_F(TimerTest, AddingAnEqualCallbackReplacesTheTimerAndRestartsItsSchedule) {
  AddTimer(100, a.Callback());
  PassAt(1000);
  // Without the replacement the old schedule, due at 1100, would call a in the pass at 1101.
  AddTimer(500, a.Callback());
  EXPECT_TRUE(HasTimer(a.Callback()));
  PassAt(1101); // first seen by this pass: due at 1601
  PassAt(1600);
  EXPECT_TRUE(gCalls.empty());
  PassAt(1602);
  EXPECT_EQ(gCalls, (Calls{"a"}));
  RemoveTimer(a.Callback());
  EXPECT_FALSE(HasTimer(a.Callback()));
}

// In the pass at 1000, a removes b before its turn and then itself, yet c must still be reached;
// at 1001 only c is left.
TEST_F(TimerTest, CallbackThatRemovesTheNextTimerOrItselfIsSafe) {
  gNext = &b;
  a.also = [](TRecorder& self) {
    RemoveTimer(gNext->Callback());
    RemoveTimer(self.Callback());
  };
  AddTimer(0, a.Callback());
  AddTimer(0, b.Callback());
  AddTimer(0, c.Callback());
  PassAt(1000);
  PassAt(1001);
  EXPECT_EQ(gCalls, (Calls{"a", "c", "c"}));
  EXPECT_FALSE(HasTimer(b.Callback()));
}

TEST_F(TimerTest, PassStartedInsideACallbackSkipsThatCallbackWhileItRuns) {
  a.also = [](TRecorder&) {
    gNowMs = 1100;
    ProcessDueTimers();
  };
  AddTimer(10, a.Callback());
  AddTimer(10, b.Callback());
  // This pass only schedules both timers for 1010, so the one at 1050 finds both due.
  PassAt(1000);
  PassAt(1050);
  // The inner pass at 1100 skips the running a and calls b; the outer one finds b done.
  EXPECT_EQ(gCalls, (Calls{"a", "b"}));
  a.also = nullptr;
  gCalls.clear();
  PassAt(1200);
  EXPECT_EQ(gCalls, (Calls{"a", "b"}));
}

// A suspender is known by its address alone, so the two integers serve only as distinct addresses.
TEST_F(TimerTest, SuspendersStopPassesUntilTheLastIsRemoved) {
  AddTimer(0, a.Callback());
  int first = 0;
  int second = 0;
  AddTimerSuspender(&first);
  AddTimerSuspender(&second);
  EXPECT_FALSE(AreTimersActive());
  PassAt(1000);
  RemoveTimerSuspender(&first);
  PassAt(1001);
  EXPECT_TRUE(gCalls.empty());
  RemoveTimerSuspender(&second);
  EXPECT_TRUE(AreTimersActive());
  PassAt(1002);
  EXPECT_EQ(gCalls, (Calls{"a"}));
}

// While b is in front, a is not reached although its zero interval makes it due on every pass.
TEST_F(TimerTest, FrontTimerEndsEachPassUntilItIsRemoved) {
  AddTimer(0, a.Callback());
  InsertFrontTimer(0, b.Callback());
  PassAt(1000);
  PassAt(1001);
  EXPECT_EQ(gCalls, (Calls{"b", "b"}));
  RemoveFrontTimer();
  gCalls.clear();
  PassAt(1002);
  EXPECT_EQ(gCalls, (Calls{"a"}));
}

TEST_F(TimerTest, RestartTimersMakesEveryTimerDueOneIntervalFromNow) {
  AddTimer(100, a.Callback());
  PassAt(1000);
  gNowMs = 1090;
  // Moves the due time from 1100 to 1190, so the pass at 1150 calls nothing and the one at 1191
  // does.
  RestartTimers();
  PassAt(1150);
  EXPECT_TRUE(gCalls.empty());
  PassAt(1191);
  EXPECT_EQ(gCalls, (Calls{"a"}));
}

TLocalizedText sBroken("TimerTest", "sBroken", "broken $1");
std::vector<std::string> gBoxes;
// Takes the place of the message box: keeps the text and returns at once.
int32_t RecordBox(int32_t, const TString&, const TString& text, const char*, int32_t, bool) {
  gBoxes.push_back(text.ToUtf8StdString());
  return 0;
}

TEST_F(TimerTest, ExceptionFromACallbackEndsThePassAndIsShown) {
  SetMessageBoxCallback(&RecordBox);
  a.also = [](TRecorder&) { TException::SThrow(sBroken, u"timer"); };
  AddTimer(0, a.Callback());
  AddTimer(0, b.Callback());
  PassAt(1000);
  // Taken back before the checks, because a failing ASSERT leaves the test early.
  SetMessageBoxCallback(nullptr);
  EXPECT_EQ(gCalls, (Calls{"a"}));
  ASSERT_EQ(gBoxes.size(), 1u);
  EXPECT_NE(gBoxes[0].find("broken timer"), std::string::npos);
  a.also = nullptr;
  gCalls.clear();
  // Both run again: the exception neither removed a nor left it marked as running.
  PassAt(1001);
  EXPECT_EQ(gCalls, (Calls{"a", "b"}));
}

// An idle callback that takes 30 ms of the fake clock.
void SlowIdle(void* name, const TTimeStamp&) {
  gCalls.push_back(static_cast<const char*>(name));
  gNowMs += 30;
}

TEST_F(TimerTest, IdleCallbacksShareA40MsBudgetEveryFiftyMs) {
  static const char* names[] = {"first", "second", "third"};
  for (const char* name : names) {
    // The context is an untyped pointer, hence the cast; SlowIdle only reads the name.
    AddIdleCallback({const_cast<char*>(name), &SlowIdle});
  }
  PassAt(1000); // the idle timer is first seen
  PassAt(1040);
  EXPECT_TRUE(gCalls.empty());
  // The first callback ends at 1081 with 30 ms used, so the second may still start; it ends at
  // 1111 with 60 ms used, and the third has to wait.
  PassAt(1051);
  EXPECT_EQ(gCalls, (Calls{"first", "second"}));

  gCalls.clear();
  // The priority callback runs ahead of the others but uses the same budget, which leaves room for
  // just one more.
  SetPriorityIdleCallback({const_cast<char*>(names[2]), &SlowIdle});
  PassAt(1200);
  EXPECT_EQ(gCalls, (Calls{"third", "first"}));

  gCalls.clear();
  for (const char* name : names) {
    RemoveIdleCallback({const_cast<char*>(name), &SlowIdle});
  }
  PassAt(1400);
  EXPECT_TRUE(gCalls.empty());
}

// A timer service of a test, counting registrations.
class TCountingService : public TForgetable, public ITimerService {
public:
  void Register(int32_t, const TTimerCallback&, const char*) override { ++registered; }
  void Unregister(const TTimerCallback&) override { ++unregistered; }
  int registered = 0;
  int unregistered = 0;
};

TEST_F(TimerTest, DefaultTimerServiceRunsRegistrationsAsTimersUntilReplaced) {
  const TInterfaceRef<ITimerService> builtIn = GetDefaultTimerService();
  ASSERT_TRUE(builtIn);
  builtIn->Register(0, a.Callback(), "IPCChannelTimer");
  EXPECT_TRUE(HasTimer(a.Callback()));
  PassAt(1000);
  builtIn->Unregister(a.Callback());
  EXPECT_FALSE(HasTimer(a.Callback()));
  EXPECT_EQ(gCalls, (Calls{"a"}));

  // The raw pointer is only for reading the counters. Resetting the default can drop the last
  // reference, so it must not be used after that.
  auto* counting = new TCountingService;
  SetDefaultTimerService(TInterfaceRef<ITimerService>(counting));
  GetDefaultTimerService()->Register(20, b.Callback(), nullptr);
  EXPECT_EQ(counting->registered, 1);
  EXPECT_FALSE(HasTimer(b.Callback()));
  // An empty reference brings back the same built-in service, not a new one.
  SetDefaultTimerService({});
  EXPECT_EQ(GetDefaultTimerService(), builtIn);
}

int gSystemTicks = 0;
void SystemTick(void* expected, int32_t value) {
  EXPECT_EQ(expected, &gSystemTicks);
  EXPECT_EQ(value, 0);
  ++gSystemTicks;
}

TEST(SystemTimer, CallsItsCallbackWithZeroOnAGuiThreadUntilStopped) {
  StartSystemTimer(10, {&gSystemTicks, &SystemTick});
  // Longer than the 10 ms interval, so only the missing thread kind can hold the call back.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  DispatchGlobalTimer();
  EXPECT_EQ(gSystemTicks, 0); // no kind: not a GUI thread
  const TThreadKindScope kind(KGui);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  DispatchGlobalTimer();
  EXPECT_EQ(gSystemTicks, 1);
  StopSystemTimer();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  // The thread still has the GUI kind and the interval has passed, so -1 comes from the stop
  // alone.
  EXPECT_EQ(DispatchGlobalTimer(), -1);
  EXPECT_EQ(gSystemTicks, 1);
}

TEST(TimerCallback, EqualWhenBothWordsAreEqualAndOrderedByContextFirst) {
  int x = 0;
  int y = 0;
  auto f = [](void*) {};
  auto g = [](void*) {};
  const TTimerCallback xf{&x, f};
  EXPECT_EQ(xf, (TTimerCallback{&x, f}));
  EXPECT_NE(xf, (TTimerCallback{&x, g}));
  EXPECT_NE(xf, (TTimerCallback{&y, f}));
  // The order of two local addresses is not fixed, so the expected result is computed. The
  // functions differ as well, but must not decide.
  const bool xFirst = &x < &y;
  EXPECT_EQ(TTimerCallback(&x, g) < TTimerCallback(&y, f), xFirst);
  EXPECT_TRUE(TTimerCallback().IsEmpty());
  // Calling an empty callback does nothing.
  TTimerCallback()();

  static int plainCalls = 0;
  // The unary plus turns the lambda into a plain function pointer, for a callback without a
  // context.
  const TTimerCallback plain(+[] { ++plainCalls; });
  plain();
  EXPECT_EQ(plainCalls, 1);
}

} // namespace
} // namespace kestrix
