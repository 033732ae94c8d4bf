#include "platform/clock.h"

#include <gtest/gtest.h>

namespace kestrix::platform {
namespace {

TEST(Clock, MonotonicReadingsNeverGoBack) {
  int64_t previous = MonotonicNanoseconds();
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = MonotonicNanoseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Clock, MillisecondsAreTheNanosecondClockInWholeMilliseconds) {
  const int64_t before = MonotonicNanoseconds() / 1000000;
  const int64_t milliseconds = MonotonicMilliseconds();
  const int64_t after = MonotonicNanoseconds() / 1000000;
  EXPECT_GE(milliseconds, before);
  EXPECT_LE(milliseconds, after);
}

TEST(Clock, SleepWaitsAtLeastTheGivenTime) {
  const int64_t start = MonotonicNanoseconds();
  SleepMilliseconds(30);
  EXPECT_GE(MonotonicNanoseconds() - start, 30 * 1000000);
  // A sleep of no time or less returns at once: one that slept would outlast the test program's
  // time limit, whether it took the time as positive or as an unsigned count.
  SleepMilliseconds(0);
  SleepMilliseconds(-24 * 3600 * 1000);
}

} // namespace
} // namespace kestrix::platform
