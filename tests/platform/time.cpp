/*
 * Checks the conversion between seconds since 1970 and calendar fields, in UTC and in local time,
 * along with the text form and the wall clock. Most tests run a table of known moments through the
 * conversion, compare the fields as text, and convert back to the same second. The tests on the
 * TimeZone fixture choose a zone with Use before they convert, since local results depend on the
 * TZ in force at the call.
 */
#include "platform/time.h"

#include <ctime>
#include <gtest/gtest.h>

#include "tests/support/environment.h"

using namespace kestrix::platform;

namespace {

using kestrix::test::kCentralEurope;
using kestrix::test::kEasternAustralia;

// Selects time zones for one test and puts the old TZ back afterwards.
class TimeZone : public kestrix::test::TimeZoneTest {};

std::string Text(const CivilTime& civil) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                civil.minute, civil.second);
  return text;
}

} // namespace

TEST(Time, UtcFieldsAndSecondsConvertBothWaysAlsoAfter2038) {
  // Weekdays count from Sunday as 0, so Thursday 1970-01-01 is 4; days of the year count from 1.
  // The rows step over the end of 32-bit seconds (2^31 - 1) and test the century rule: 2100 has no
  // 29 February, so 1 March is day 31 + 28 + 1 = 60, while in 2400 day 60 is 29 February.
  const struct {
    int64_t seconds;
    const char* text;
    int dayOfWeek;
    int dayOfYear;
  } cases[] = {
      {0, "1970-01-01 00:00:00", 4, 1},
      {-1, "1969-12-31 23:59:59", 3, 365},
      {1475244309, "2016-09-30 14:05:09", 5, 274},
      {2147483647, "2038-01-19 03:14:07", 2, 19},
      {2147483648, "2038-01-19 03:14:08", 2, 19},
      {4107542400, "2100-03-01 00:00:00", 1, 60},
      {13574563200, "2400-02-29 00:00:00", 2, 60},
  };
  for (const auto& entry : cases) {
    CivilTime utc;
    ASSERT_TRUE(UtcFromSeconds(entry.seconds, utc)) << entry.text;
    EXPECT_EQ(Text(utc), entry.text);
    EXPECT_EQ(utc.dayOfWeek, entry.dayOfWeek) << entry.text;
    EXPECT_EQ(utc.dayOfYear, entry.dayOfYear) << entry.text;
    EXPECT_EQ(utc.utcOffsetSeconds, 0);
    int64_t back = 0;
    ASSERT_TRUE(SecondsFromUtc(utc, back));
    EXPECT_EQ(back, entry.seconds) << entry.text;
  }
}

TEST(Time, FieldsOutOfRangeCarryOver) {
  int64_t seconds = 0;
  // Month 13 of 2016 is January 2017, and hour 24 of 29 February is midnight on 1 March.
  ASSERT_TRUE(SecondsFromUtc(MakeCivilTime(2016, 13, 1, 0, 0, 0), seconds));
  CivilTime utc;
  UtcFromSeconds(seconds, utc);
  EXPECT_EQ(Text(utc), "2017-01-01 00:00:00");
  ASSERT_TRUE(SecondsFromUtc(MakeCivilTime(2016, 2, 29, 24, 0, 0), seconds));
  UtcFromSeconds(seconds, utc);
  EXPECT_EQ(Text(utc), "2016-03-01 00:00:00");
}

TEST(Time, YearsBeyondTheCalendarAreRefused) {
  CivilTime civil;
  EXPECT_FALSE(UtcFromSeconds(INT64_MAX, civil));
  EXPECT_FALSE(LocalFromSeconds(INT64_MAX, civil));
  int64_t seconds = 0;
  // Year 2^40 lies about 3.5 * 10^19 seconds ahead, beyond the 9.2 * 10^18 that int64_t can hold.
  EXPECT_FALSE(SecondsFromUtc(MakeCivilTime(int64_t{1} << 40, 1, 1, 0, 0, 0), seconds));
  // The text form has no error result, so a moment outside the calendar gives an empty string.
  EXPECT_EQ(CTimeText(INT64_MAX), "");
}

TEST_F(TimeZone, CentralEuropeSwitchesAtTheLastSundaysOfMarchAndOctober) {
  Use(kCentralEurope);
  // The paired rows are one second apart across a switch. In March the local clock jumps from
  // 01:59:59 to 03:00:00, in October it falls from 02:59:59 back to 02:00:00, each at 01:00 UTC.
  const struct {
    int64_t seconds;
    const char* local;
    int64_t offset;
    int isDst;
  } cases[] = {
      {1453900000, "2016-01-27 14:06:40", 3600, 0}, {1475244309, "2016-09-30 16:05:09", 7200, 1},
      {1459040399, "2016-03-27 01:59:59", 3600, 0}, // 00:59:59 UTC
      {1459040400, "2016-03-27 03:00:00", 7200, 1}, // 01:00:00 UTC
      {1477789199, "2016-10-30 02:59:59", 7200, 1}, // 00:59:59 UTC
      {1477789200, "2016-10-30 02:00:00", 3600, 0}, // 01:00:00 UTC
      {2224591200, "2040-06-29 16:00:00", 7200, 1}, {4102444800, "2100-01-01 01:00:00", 3600, 0},
  };
  for (const auto& entry : cases) {
    CivilTime local;
    ASSERT_TRUE(LocalFromSeconds(entry.seconds, local));
    EXPECT_EQ(Text(local), entry.local) << entry.seconds;
    EXPECT_EQ(local.utcOffsetSeconds, entry.offset) << entry.seconds;
    EXPECT_EQ(local.isDst, entry.isDst) << entry.seconds;
    EXPECT_EQ(LocalOffsetAt(entry.seconds), entry.offset);
    int64_t back = 0;
    // The fields still carry isDst from the first conversion. Without it the October rows could
    // not return to their own second, because that hour occurs twice.
    ASSERT_TRUE(SecondsFromLocal(local, back));
    EXPECT_EQ(back, entry.seconds) << entry.local;
  }
}

TEST_F(TimeZone, SkippedAndRepeatedWallTimesAreRead) {
  Use(kCentralEurope);
  int64_t seconds = 0;
  // 02:30 does not exist on 2016-03-27: read with the offset before the switch (+1 h).
  ASSERT_TRUE(SecondsFromLocal(MakeCivilTime(2016, 3, 27, 2, 30, 0), seconds));
  EXPECT_EQ(seconds, 1459042200); // 01:30 UTC
  // 02:30 happens twice on 2016-10-30: the daylight flag chooses.
  CivilTime repeated = MakeCivilTime(2016, 10, 30, 2, 30, 0);
  // The same wall time with the flag set lies 3600 seconds before the one without it, since
  // daylight time is an hour ahead of UTC's standard offset.
  repeated.isDst = 1;
  ASSERT_TRUE(SecondsFromLocal(repeated, seconds));
  EXPECT_EQ(seconds, 1477787400); // 00:30 UTC
  repeated.isDst = 0;
  ASSERT_TRUE(SecondsFromLocal(repeated, seconds));
  EXPECT_EQ(seconds, 1477791000); // 01:30 UTC
}

TEST_F(TimeZone, EasternAustraliaKeepsDaylightTimeAcrossTheNewYear) {
  Use(kEasternAustralia);
  // South of the equator January has daylight time (39600 s, 11 h) and July standard time (36000
  // s, 10 h), so the daylight period runs over the end of the year.
  const struct {
    int64_t seconds;
    const char* local;
    int64_t offset;
  } cases[] = {
      {1453900000, "2016-01-28 00:06:40", 39600},
      {1467331200, "2016-07-01 10:00:00", 36000},
      {2367360000, "2045-01-07 11:00:00", 39600},
      {2382652800, "2045-07-03 10:00:00", 36000},
  };
  for (const auto& entry : cases) {
    CivilTime local;
    ASSERT_TRUE(LocalFromSeconds(entry.seconds, local));
    EXPECT_EQ(Text(local), entry.local) << entry.seconds;
    EXPECT_EQ(local.utcOffsetSeconds, entry.offset) << entry.seconds;
    int64_t back = 0;
    // Built from the date and time alone, without the offset or daylight flag found above, so the
    // way back has to work them out itself. No row falls in a repeated hour, which keeps the
    // answer unique.
    CivilTime fresh =
        MakeCivilTime(local.year, local.month, local.day, local.hour, local.minute, local.second);
    ASSERT_TRUE(SecondsFromLocal(fresh, back));
    EXPECT_EQ(back, entry.seconds) << entry.local;
  }
}

TEST_F(TimeZone, AChangedZoneTakesEffectAtTheNextCall) {
  Use(kCentralEurope);
  // One moment, midnight UTC on 2016-07-01, is asked for in three zones in turn. Zone rules kept
  // from the first call would give 7200 each time.
  EXPECT_EQ(LocalOffsetAt(1467331200), 7200);
  Use(kEasternAustralia);
  EXPECT_EQ(LocalOffsetAt(1467331200), 36000);
  Use("UTC0");
  EXPECT_EQ(LocalOffsetAt(1467331200), 0);
}

TEST_F(TimeZone, CTimeTextIsTheFixedWidthLocalForm) {
  Use("UTC0");
  // The day is padded with a blank to two places, and no newline follows, unlike the text of the C
  // library's ctime.
  EXPECT_EQ(CTimeText(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(CTimeText(4102444800), "Fri Jan  1 00:00:00 2100");
  Use(kCentralEurope);
  EXPECT_EQ(CTimeText(1475244309), "Fri Sep 30 16:05:09 2016");
}

TEST(Time, RealtimeIsTheWallClock) {
  // The two readings of the C clock enclose the tested one, so the check needs no fixed time and
  // no tolerance.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const RealtimeValue now = RealtimeNow();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  EXPECT_GE(RealtimeSeconds(), now.seconds);
}
