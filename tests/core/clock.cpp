/*
 * Checks time stamps, the exchangeable time source with its offset, and the finer tick stamps used
 * to measure durations. "Now" is the reading of the source plus the offset, and exchanging the
 * source picks a new offset so that "now" runs on without a jump. Most clock tests install a
 * source that reads a global and move time by assigning to it. Tests on the real clock use bounds
 * instead of exact values, since the thread can be delayed at any point.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <type_traits>

namespace kestrix {
namespace {

std::atomic<uint32_t> gFakeTime{0};
// A time source is a plain function without a context, so the time it returns has to live in a
// global.
uint32_t FakeTime() {
  return gFakeTime.load();
}

// Puts the default source and a zero offset back after each test.
class ClockTest : public testing::Test {
protected:
  void TearDown() override {
    // The source goes first because exchanging it changes the offset. In the other order the
    // offset would not end at zero.
    SetTimeSource(nullptr);
    SetTimeOffset(0);
  }
};

TEST_F(ClockTest, UnsetStampHasPassedButOneEqualToNowHasNot) {
  TTimeStamp never;
  EXPECT_FALSE(never.IsSet());
  EXPECT_TRUE(never.HasPassed());
  gFakeTime = 1000;
  SetTimeSource(&FakeTime);
  TTimeStamp now;
  now.SetNow();
  EXPECT_TRUE(now.IsSet());
  // A stamp passes once "now" is later than it. At 1000 the two are equal, and one millisecond
  // more is enough.
  EXPECT_FALSE(now.HasPassed());
  gFakeTime = 1001;
  EXPECT_TRUE(now.HasPassed());
}

TEST_F(ClockTest, StampInTheFutureReportsOneLessThanThePlainDifference) {
  gFakeTime = 5000;
  SetTimeSource(&FakeTime);
  TTimeStamp due;
  due.SetNow();
  due.Advance(100);
  // The stamp lies at 5100 and "now" at 5000, a plain difference of -100 that is reported as -101.
  // Once the stamp is in the past, at 5150, the result is the plain 50.
  EXPECT_EQ(due.ElapsedMs(), -101);
  gFakeTime = 5150;
  EXPECT_EQ(due.ElapsedMs(), 50);
}

// The thread may be held up between any two readings: a window on the raw clock, opened before
// the readings it bounds, measures by how much "now" may have moved meanwhile.
TEST_F(ClockTest, SwappingTheSourceDoesNotMoveNow) {
  TTimeStamp window;
  window.SetNowRaw();
  TTimeStamp before;
  before.SetNow();
  gFakeTime = 0;
  const int64_t reading = GetTimeNowMs();
  // The call returns the offset it chose, which makes the new source's 0 continue from the time
  // the old one had reached.
  const int64_t offset = SetTimeSource(&FakeTime);
  EXPECT_FALSE(HasDefaultTimeSource());
  EXPECT_EQ(offset, GetTimeOffset());
  const int64_t after = GetTimeNowMs();
  const int32_t held = window.ElapsedMs();
  EXPECT_GE(after, reading);
  EXPECT_LE(after, reading + held);
  gFakeTime = 250;
  const int32_t elapsed = before.ElapsedMs();
  // The new source advanced by exactly 250. Anything above that passed on the real clock before
  // the exchange, and the window bounds it.
  EXPECT_GE(elapsed, 250);
  EXPECT_LE(elapsed, 250 + held);

  TTimeStamp backWindow;
  backWindow.SetNowRaw();
  TTimeStamp custom;
  custom.SetNow();
  SetTimeSource(nullptr);
  EXPECT_TRUE(HasDefaultTimeSource());
  const int32_t sinceCustom = custom.ElapsedMs();
  EXPECT_GE(sinceCustom, 0);
  EXPECT_LE(sinceCustom, backWindow.ElapsedMs());
}

TEST_F(ClockTest, CustomSourceIsReadAsASigned32BitCount) {
  gFakeTime = 0;
  SetTimeSource(&FakeTime);
  // The exchange has just picked an offset to keep "now" steady. It is cleared so that the
  // readings below are those of the source alone.
  SetTimeOffset(0);
  gFakeTime = 0xFFFFFFFF;
  // All bits set mean -1 and not 4294967295, because the count is taken as signed before it is
  // widened.
  EXPECT_EQ(GetTimeNowMs(), -1);
  gFakeTime = 0x7FFFFFFF;
  EXPECT_EQ(GetTimeNowMs(), INT32_MAX);
}

TEST_F(ClockTest, RawStampIgnoresTheOffset) {
  SetTimeOffset(5000);
  TTimeStamp before;
  TTimeStamp now;
  TTimeStamp raw;
  before.SetNowRaw();
  now.SetNow();
  raw.SetNowRaw();
  const int32_t rawElapsed = raw.ElapsedMs();
  const int32_t nowElapsed = now.ElapsedMs();
  // Every gap between the readings above lies within the time since the first one, however
  // long the thread was held up.
  const int32_t window = before.ElapsedMs();
  // "now" was read before "raw", so any delay between them makes the gap smaller than the offset.
  // It can't exceed 5000, nor fall below it by more than the window.
  EXPECT_LE(ElapsedBetween(raw, now), 5000);
  EXPECT_GE(ElapsedBetween(raw, now), 5000 - window);
  EXPECT_GE(rawElapsed, 0);
  EXPECT_LE(rawElapsed, window);
  EXPECT_GE(nowElapsed, 0);
  EXPECT_LE(nowElapsed, window);
}

TEST_F(ClockTest, DifferencesFollowTheWrapRule) {
  gFakeTime = 1000;
  SetTimeSource(&FakeTime);
  TTimeStamp a;
  a.SetNow();
  struct {
    int32_t advance;
    int32_t expected;
  } const cases[] = {{0, 0}, {1, 1}, {250, 250}, {-1, -2}, {-250, -251}};
  // Differences that go forward are exact, and those that go back come out one lower: -1 gives -2
  // and -250 gives -251.
  for (const auto& c : cases) {
    const TTimeStamp b = a + c.advance;
    EXPECT_EQ(ElapsedBetween(a, b), c.expected) << c.advance;
    EXPECT_EQ(b - a, c.expected) << c.advance;
    EXPECT_EQ(b.IsBefore(a), c.advance < 0);
    EXPECT_TRUE(b.IsSet());
  }
  TTimeStamp moved = a;
  moved += 30;
  EXPECT_EQ(moved.GetMs(), a.GetMs() + 30);
  moved.Clear();
  EXPECT_FALSE(moved.IsSet());
  // Clear takes away the mark that the stamp is set but leaves the milliseconds, so GetMs alone
  // can't tell whether a stamp is valid.
  EXPECT_EQ(moved.GetMs(), a.GetMs() + 30);
}

TEST_F(ClockTest, StartTimeIsTakenByTheTimeBase) {
  InitTimeBase();
  EXPECT_TRUE(GetStartTime().IsSet());
  // The start time was taken earlier on the same clock, so it can't lie after the present reading.
  EXPECT_LE(GetStartTime().GetMs(), GetTimeNowMs());
}

TEST(MicroSecondsStamp, MeasuresDurationsInEveryForm) {
  static_assert(std::is_same_v<TPerfTicks, TMicroSecondsStamp>);
  TMicroSecondsStamp start;
  EXPECT_FALSE(start.IsSet());
  start.SetNow();
  EXPECT_TRUE(start.IsSet());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TMicroSecondsStamp end;
  end.SetNow();
  const int64_t ticks = start.ElapsedTicks(end);
  // One tick is a nanosecond. The forms given an end stamp all derive from this one difference, so
  // they can be compared exactly: divided by 1000 for microseconds and by 1000000 for
  // milliseconds.
  EXPECT_EQ(ticks, end.Value() - start.Value());
  EXPECT_GE(ticks, 20 * KTicksPerSecond / 1000);
  EXPECT_EQ(start.ElapsedMs(end), ticks / 1000000);
  EXPECT_EQ(start.ElapsedMicroseconds(end), ticks / 1000);
  EXPECT_DOUBLE_EQ(start.ElapsedMilliseconds(end), static_cast<double>(ticks) / 1e6);
  // Without an end stamp the forms read the clock anew. That moment is later than "end", so just
  // lower bounds can be checked.
  EXPECT_GE(start.ElapsedMs(), 20);
  EXPECT_GE(start.ElapsedMicroseconds(), 20000);
  EXPECT_GE(start.ElapsedMilliseconds(), 20.0);
  EXPECT_GE(start.ElapsedTicks(), ticks);
  start.Reset();
  EXPECT_FALSE(start.IsSet());
}

TEST(MicroSecondsStamp, TickConversionsTruncate) {
  EXPECT_EQ(TicksToMicroseconds(1999), 1);
  // Division rounds towards zero: -1999 ticks give -1, where rounding down would give -2.
  EXPECT_EQ(TicksToMicroseconds(-1999), -1);
  EXPECT_EQ(MicrosecondsToTicks(3), 3000);
  EXPECT_DOUBLE_EQ(KMillisecondsPerTick * 1e6, 1.0);
  EXPECT_DOUBLE_EQ(KTicksPerMicrosecond, 1000.0);
}

} // namespace
} // namespace kestrix
