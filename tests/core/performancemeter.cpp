/*
 * Checks a table that keeps the longest time spent in a labelled scope. A meter labels its slot
 * when it is made and, if the table was enabled at that moment, raises the slot's maximum when its
 * scope ends. The table is shared by the whole process, so the fixture clears it after each test.
 */
#include "core/performancemeter.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "platform/clock.h"

namespace kestrix {
namespace {

// Leaves the table disabled and slot 3 empty after each test.
class PerformanceMeterTest : public testing::Test {
protected:
  void TearDown() override {
    EnablePerformanceMeters(false);
    ResetPerformanceMeterMaximum(3);
  }
};

TEST_F(PerformanceMeterTest, DisabledTableRecordsNothing) {
  ASSERT_FALSE(ArePerformanceMetersEnabled());
  {
    const TPerformanceMeter meter(3, "Render");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The label is set even while the table is disabled; just the time is left out.
  EXPECT_STREQ(GetPerformanceMeterLabel(3), "Render");
  EXPECT_EQ(GetPerformanceMeterMaximum(3), 0.0);
}

TEST_F(PerformanceMeterTest, MeterMadeWhileDisabledRecordsNothingLater) {
  {
    const TPerformanceMeter meter(3, "Late");
    EnablePerformanceMeters(true);
  }
  EXPECT_EQ(GetPerformanceMeterMaximum(3), 0.0);
}

TEST_F(PerformanceMeterTest, EnabledTableKeepsTheLongestTime) {
  EnablePerformanceMeters(true);
  // The meter's scope lies within a window on the same clock, however long the thread was held up.
  const int64_t windowStart = platform::MonotonicNanoseconds();
  {
    const TPerformanceMeter meter(3, "Render");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Maxima are in seconds, so the nanoseconds are divided by 1e9; the 15 ms sleep must read as at
  // least 0.015.
  const double window = static_cast<double>(platform::MonotonicNanoseconds() - windowStart) / 1e9;
  const double longest = GetPerformanceMeterMaximum(3);
  EXPECT_GE(longest, 0.015);
  EXPECT_LE(longest, window);
  { const TPerformanceMeter quick(3, "Render"); }
  // A shorter scope, like the lower raise below, leaves the maximum alone.
  EXPECT_EQ(GetPerformanceMeterMaximum(3), longest);
  RaisePerformanceMeterMaximum(3, longest / 2);
  EXPECT_EQ(GetPerformanceMeterMaximum(3), longest);
  RaisePerformanceMeterMaximum(3, 20.0);
  EXPECT_EQ(GetPerformanceMeterMaximum(3), 20.0);
  ResetPerformanceMeterMaximum(3);
  EXPECT_EQ(GetPerformanceMeterMaximum(3), 0.0);
}

TEST_F(PerformanceMeterTest, SlotsOutsideTheTableAreIgnored) {
  EnablePerformanceMeters(true);
  { const TPerformanceMeter meter(KPerformanceMeterSlots, "Outside"); }
  // Writes to -1 or past the end are dropped, and reads there give a null label and 0.0.
  SetPerformanceMeterLabel(-1, "Outside");
  RaisePerformanceMeterMaximum(99, 1.0);
  EXPECT_EQ(GetPerformanceMeterLabel(-1), nullptr);
  EXPECT_EQ(GetPerformanceMeterLabel(KPerformanceMeterSlots), nullptr);
  EXPECT_EQ(GetPerformanceMeterMaximum(99), 0.0);
}

} // namespace
} // namespace kestrix
