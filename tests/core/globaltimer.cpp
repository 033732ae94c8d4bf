#include "core/globaltimer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "platform/clock.h"

namespace kestrix {
namespace {

void Count(void* counter) {
  ++*static_cast<int*>(counter);
}

void Stop(void*) {
  StopGlobalTimer();
}

// Stops the timer after each test.
class GlobalTimerTest : public testing::Test {
protected:
  void TearDown() override { StopGlobalTimer(); }
};

// What may run depends on how long the thread was held up between its steps, so each step that
// must not run the callback yet is checked only when the clock beside it shows the period had not
// passed; the steps after the period passed must run it on a machine of any load.
TEST_F(GlobalTimerTest, CallbackRunsOnTheStartingThreadOnceItsPeriodPassed) {
  constexpr int32_t kPeriod = 30;
  int calls = 0;
  const int64_t started = platform::MonotonicMilliseconds();
  StartGlobalTimer(kPeriod, {&calls, &Count});
  const int32_t wait = DispatchGlobalTimer();
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, kPeriod);
  if (platform::MonotonicMilliseconds() - started < kPeriod) {
    EXPECT_EQ(calls, 0);
    EXPECT_GT(wait, 0);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(wait + 5));
  const int before = calls;
  int32_t fromOtherThread = 0;
  std::thread([&] { fromOtherThread = DispatchGlobalTimer(); }).join();
  EXPECT_EQ(fromOtherThread, -1);
  EXPECT_EQ(calls, before);

  const int64_t ranAt = platform::MonotonicMilliseconds();
  const int32_t next = DispatchGlobalTimer();
  EXPECT_EQ(calls, before + 1);
  EXPECT_GE(next, 0);
  EXPECT_LE(next, kPeriod);
  // The next period starts when the callback is called: a dispatch within it runs nothing.
  DispatchGlobalTimer();
  if (platform::MonotonicMilliseconds() - ranAt < kPeriod) {
    EXPECT_EQ(calls, before + 1);
  }
}

TEST_F(GlobalTimerTest, SecondStartReplacesTheFirstWithANewId) {
  int first = 0;
  int second = 0;
  StartGlobalTimer(1, {&first, &Count});
  const uint32_t id = GetGlobalTimerId();
  StartGlobalTimer(1, {&second, &Count});
  EXPECT_EQ(GetGlobalTimerId(), id + 1);
  EXPECT_LE(DispatchGlobalTimer(), KMinimumTimerPeriodMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(KMinimumTimerPeriodMs + 2));
  DispatchGlobalTimer();
  EXPECT_EQ(first, 0);
  // A thread held up past a period by the scheduler may already have run the callback once
  // in the first dispatch; what matters is that only the second callback ever runs.
  EXPECT_GE(second, 1);
}

TEST_F(GlobalTimerTest, StoppingForgetsTheCallbackAndKeepsTheId) {
  int calls = 0;
  StartGlobalTimer(10, {&calls, &Count});
  const uint32_t id = GetGlobalTimerId();
  StopGlobalTimer();
  StopGlobalTimer();
  EXPECT_EQ(GetGlobalTimerId(), id);
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  EXPECT_EQ(DispatchGlobalTimer(), -1);
  EXPECT_EQ(calls, 0);
}

TEST_F(GlobalTimerTest, CallbackMayStopTheTimer) {
  StartGlobalTimer(10, {nullptr, &Stop});
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  EXPECT_EQ(DispatchGlobalTimer(), -1);
  EXPECT_EQ(DispatchGlobalTimer(), -1);
}

} // namespace
} // namespace kestrix
