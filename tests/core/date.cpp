/*
 * Checks TDate's calendar arithmetic, comparison, shifting, text forms and zone conversions
 * against fixed tables, the platform's time functions and a Python child process. A date is judged
 * mostly through Describe, which puts its six fields and its UTC flag into one string, so a wrong
 * flag fails a test just as a wrong field does. Tests that depend on the zone derive from
 * DateInZone and call Use before they convert anything. Those that consult Python build one
 * argument per case, hand them to RunPython and compare the lines by index.
 */
#include "core/date.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/exception.h"
#include "platform/time.h"
#include "tests/support/childprocess.h"
#include "tests/support/environment.h"

using namespace kestrix;
using kestrix::test::ChildProcess;
using kestrix::test::kCentralEurope;
using kestrix::test::kEasternAustralia;

namespace {

std::string Utf8(const TString& text) {
  return text.ToUtf8StdString();
}

// "2016-09-30 14:05:09 UTC" or "... local".
std::string Describe(const TDate& date) {
  // Negative fields fit too: for the invalid date %04d turns -1 into "-001" and %02d turns it into
  // "-1".
  char text[80];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d %s", date.GetYear(),
                date.GetMonth(), date.GetDay(), date.GetHour(), date.GetMinute(), date.GetSecond(),
                date.IsUtc() ? "UTC" : "local");
  return text;
}

// Starts from the default date, 1970 in UTC, so a case that expects "local" also shows that
// FromText cleared the flag. A malformed text leaves through TException, which the caller has to
// catch.
TDate Parse(const char* text) {
  TDate date;
  date.FromText(TString::FromUtf8(text), TDate::KIsoText);
  return date;
}

// Selects time zones for one test and puts the old TZ back afterwards.
class DateInZone : public test::TimeZoneTest {};

// Runs a Python snippet with the arguments and returns its output lines.
std::vector<std::string> RunPython(const char* snippet, const std::vector<std::string>& arguments) {
  // The snippet has to print one line for each argument, since that is how many are read back
  // below. Arguments reach it as sys.argv[1:], without a shell in between.
  std::vector<std::string> command = {"/usr/bin/python3.11", "-c", snippet};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ChildProcess python;
  std::vector<std::string> lines;
  // A failed start returns an empty list, which is why callers assert the size before they index
  // into the result.
  if (!python.Start(command))
    return lines;
  for (size_t i = 0; i < arguments.size(); ++i)
    lines.push_back(python.ReadLine());
  // A non-fatal check, so a Python error is reported and the lines read so far still reach the
  // caller's comparison.
  EXPECT_EQ(python.Wait(), 0);
  return lines;
}

} // namespace

TEST(TDate, CalendarHelpersCountLeapYearsDaysAndWeekdays) {
  // 1900 and 2100 are common years by the century rule and 2000 is a leap year by the 400-year
  // rule, but 1500 counts 366 days: the century rule is not applied that far back.
  const struct {
    int32_t year;
    int32_t days;
  } years[] = {{2000, 366}, {2016, 366}, {1900, 365}, {2015, 365}, {1500, 366}, {2100, 365}};
  for (const auto& entry : years)
    EXPECT_EQ(DaysInYear(entry.year), entry.days) << entry.year;

  EXPECT_EQ(DaysInMonth(2016, 2), 29);
  EXPECT_EQ(DaysInMonth(2015, 2), 28);
  EXPECT_EQ(DaysInMonth(2015, 4), 30);
  // A month outside 1 to 12 gives 0 days, while DayOfYear and DayOfWeek below answer -1 for one.
  EXPECT_EQ(DaysInMonth(2015, 13), 0);
  // 31 days of January, 29 of February in a leap year and 1 of March make 61; the count starts at
  // 1.
  EXPECT_EQ(DayOfYear(2016, 3, 1), 61);
  EXPECT_EQ(DayOfYear(2015, 12, 31), 365);
  EXPECT_EQ(DayOfYear(2016, 0, 1), -1);
  EXPECT_EQ(DayOfYear(2016, 13, 1), -1);
  // Weekdays count from Monday as 0, so this Friday is 4. The method on a TDate has to agree with
  // the free function.
  EXPECT_EQ(DayOfWeek(2016, 9, 30), 4);
  EXPECT_EQ(TDate(2016, 9, 30, 14, 5, 9, false).GetDayOfWeek(), 4);
  EXPECT_EQ(DayOfWeek(2016, 13, 1), -1);
}

TEST(TDate, DayOfWeekIsTheGregorianWeekdayFrom1601On) {
  // 900 years span more than two full 400-year Gregorian cycles, so each kind of century year
  // occurs.
  for (int32_t year = 1601; year <= 2500; ++year) {
    for (const int32_t month : {1, 2, 3, 7, 12}) {
      // February is tested on its last day, so in leap years the leap day itself is checked.
      const int32_t day = month == 2 ? DaysInMonth(year, 2) : 15;
      platform::CivilTime civil;
      civil.year = year;
      civil.month = month;
      civil.day = day;
      int64_t seconds = 0;
      // The trip to seconds and back fills in civil.dayOfWeek, which the test never sets itself.
      ASSERT_TRUE(platform::SecondsFromUtc(civil, seconds));
      ASSERT_TRUE(platform::UtcFromSeconds(seconds, civil));
      // The platform counts from Sunday as 0. Adding 6 modulo 7 moves the start to Monday: Friday
      // 5 becomes 4 and Sunday 0 becomes 6.
      const int32_t mondayFirst = (civil.dayOfWeek + 6) % 7;
      // ASSERT stops at the first mismatch; a wrong formula would otherwise report up to 4500
      // failures.
      ASSERT_EQ(DayOfWeek(year, month, day), mondayFirst) << year << "-" << month << "-" << day;
    }
  }
}

TEST(TDate, DefaultInvalidAndValidity) {
  const TDate epoch;
  EXPECT_EQ(Describe(epoch), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(epoch.GetSeconds(), 0);
  // The invalid date holds -1 in each field and counts as local, which the string below spells
  // out.
  const TDate invalid = TDate::SInvalid();
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(Describe(invalid), "-001--1--1 -1:-1:-1 local");
  // One negative field is enough to make the whole date invalid, even with the others in range.
  EXPECT_FALSE(TDate(2016, 1, 1, 0, -1, 0, true).IsValid());
  EXPECT_TRUE(TDate(2016, 1, 1, 0, 0, 0, false).IsValid());
}

// Equality looks at the fields as a seconds count and applies no zone offset, so 14:05:09 local
// equals 14:05:09 UTC in any zone. Code that needs the same moment has to convert both sides to
// one flag first.
TEST(TDate, ComparesBySecondsWithTheFlagPlayingNoPart) {
  const TDate local(2016, 9, 30, 14, 5, 9, false);
  const TDate utc(2016, 9, 30, 14, 5, 9, true);
  EXPECT_TRUE(local == utc);
  EXPECT_FALSE(local < utc);
  EXPECT_TRUE(local <= utc);
  // Two invalid dates are equal to each other and differ from a valid one, whichever side they
  // stand on.
  EXPECT_TRUE(TDate::SInvalid() == TDate::SInvalid());
  EXPECT_TRUE(TDate::SInvalid() != local);
  EXPECT_TRUE(local != TDate::SInvalid());
  // Fields out of range carry over into the seconds value.
  EXPECT_TRUE(TDate(2016, 13, 1, 0, 0, 0, true) == TDate(2017, 1, 1, 0, 0, 0, true));
  EXPECT_TRUE(TDate(2016, 9, 30, 24, 0, 0, true) == TDate(2016, 10, 1, 0, 0, 0, true));

  TDate a(2016, 9, 30, 0, 0, 0, true);
  TDate b(2016, 9, 29, 0, 0, 0, true);
  // SortPair exchanges the two so that the earlier comes first; the second call shows that an
  // ordered pair stays as it is.
  TDate::SortPair(a, b);
  EXPECT_EQ(a.GetDay(), 29);
  EXPECT_EQ(b.GetDay(), 30);
  TDate::SortPair(a, b);
  EXPECT_EQ(a.GetDay(), 29);
}

TEST(TDate, RangesOverlapWhenEitherStartLiesInTheOther) {
  // Turns a table entry into midnight UTC of that day in September 2016, so the rows can be read
  // as plain day numbers.
  const auto day = [](int32_t d) { return TDate(2016, 9, d, 0, 0, 0, true); };
  const struct {
    int32_t a1, a2, b1, b2;
    bool overlap;
  } cases[] = {
      {1, 5, 3, 8, true},  {3, 8, 1, 5, true},  {1, 5, 5, 8, false}, // b1 == a2: a half-open end
      {5, 8, 1, 5, true},                                            // a1 == b2: a closed end
      {1, 2, 3, 4, false}, {3, 4, 1, 2, false}, {1, 9, 3, 4, true},
  };
  // Touching ranges make the argument order matter: 1-5 with 5-8 does not overlap, but 5-8 with
  // 1-5 does. In the row 1-9 / 3-4 only the second start lies inside the other range, and that
  // alone is enough.
  for (const auto& entry : cases) {
    EXPECT_EQ(TDate::RangesOverlap(day(entry.a1), day(entry.a2), day(entry.b1), day(entry.b2)),
              entry.overlap)
        << entry.a1 << "-" << entry.a2 << " / " << entry.b1 << "-" << entry.b2;
  }
}

TEST(TDate, ShiftsKeepTheFlagAndCrossLeapDaysAnd2038) {
  // 2016 has a February 29, so one day before March 1 is the leap day; 2100 below has none and
  // lands on the 28th.
  EXPECT_EQ(Describe(TDate(2016, 3, 1, 0, 0, 0, false).SubtractDays(1)),
            "2016-02-29 00:00:00 local");
  EXPECT_EQ(Describe(TDate(2016, 12, 31, 23, 59, 59, true).AddSeconds(1)),
            "2017-01-01 00:00:00 UTC");
  // 03:14:07 is second 2147483647, the largest signed 32-bit value. Stepping over it in both
  // directions would wrap to 1901 if a shift went through 32 bits.
  EXPECT_EQ(Describe(TDate(2038, 1, 19, 3, 14, 7, true).AddSeconds(1)), "2038-01-19 03:14:08 UTC");
  EXPECT_EQ(Describe(TDate(2038, 1, 19, 3, 14, 8, true).SubtractSeconds(1)),
            "2038-01-19 03:14:07 UTC");
  EXPECT_EQ(Describe(TDate(2100, 3, 1, 0, 0, 0, true).SubtractDays(1)), "2100-02-28 00:00:00 UTC");
  // The start is already 1451606400, so the sum exceeds 64 bits. Overflow has to give an invalid
  // date, not a wrapped one; below, it is the days multiplied by 86400 that no longer fit.
  EXPECT_FALSE(TDate(2016, 1, 1, 0, 0, 0, true).AddSeconds(INT64_MAX).IsValid());
  EXPECT_FALSE(TDate(2016, 1, 1, 0, 0, 0, true).SubtractDays(INT64_MAX).IsValid());
}

TEST(TDate, SecondsAre64BitInsideAndSaturateIn32Bits) {
  const TDate last32(2038, 1, 19, 3, 14, 7, true);
  const TDate after(2038, 1, 19, 3, 14, 8, true);
  const TDate far(2100, 1, 1, 0, 0, 0, true);
  // GetSeconds returns the full 64-bit count, so the next second is INT32_MAX + 1 and the order of
  // dates past 2038 holds.
  EXPECT_EQ(last32.GetSeconds(), INT32_MAX);
  EXPECT_EQ(after.GetSeconds(), int64_t{INT32_MAX} + 1);
  EXPECT_EQ(far.GetSeconds(), 4102444800);
  EXPECT_TRUE(last32 < after);
  EXPECT_TRUE(after < far);
  EXPECT_TRUE(TDate(1970, 1, 1, 0, 0, 0, true) < far);
  // GetSeconds32 clamps instead of wrapping: anything after 2038-01-19 03:14:07 reads as
  // INT32_MAX. Different late dates therefore become equal in this form.
  EXPECT_EQ(after.GetSeconds32(), INT32_MAX);
  EXPECT_EQ(far.GetSeconds32(), INT32_MAX);
  // Still inside the range, whose lower end is -2147483648 in December 1901, so it comes back
  // exactly; 1800 lies below that and is clamped.
  EXPECT_EQ(TDate(1902, 1, 1, 0, 0, 0, true).GetSeconds32(), -2145916800);
  EXPECT_EQ(TDate(1800, 1, 1, 0, 0, 0, true).GetSeconds32(), INT32_MIN);

  // The flag given with a seconds count is only a label. The fields are the same as for UTC, with
  // no zone offset added.
  EXPECT_EQ(Describe(TDate(int64_t{4102444800}, false)), "2100-01-01 00:00:00 local");
  EXPECT_EQ(Describe(TDate(int64_t{-1}, true)), "1969-12-31 23:59:59 UTC");
  // A seconds count whose year cannot be represented gives an invalid date.
  EXPECT_FALSE(TDate(INT64_MAX, true).IsValid());
}

TEST(TDate, ClockReadsTheCurrentTime) {
  // The two readings around SNow bracket it, so the test needs no tolerance.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const TDate now = TDate::SNow(true);
  // time() reads the coarse clock, which may lag the precise one by a tick.
  const int64_t after =
      static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  EXPECT_TRUE(now.IsUtc());
  EXPECT_GE(now.GetSeconds(), before);
  EXPECT_LE(now.GetSeconds(), after);
  EXPECT_GE(TDate::GetTime32(), static_cast<int32_t>(before));
  const TDate today = TDate::SToday(true);
  // Valid time fields are not negative, so a sum of 0 means that hour, minute and second are each
  // 0.
  EXPECT_EQ(today.GetHour() + today.GetMinute() + today.GetSecond(), 0);
  // Today is read after now. If midnight falls between the two, the difference turns negative and
  // still passes.
  EXPECT_LE(now.GetSeconds() - today.GetSeconds(), 86400);

  TDate set(2000, 1, 1, 0, 0, 0, false);
  set.SetToUtcNow();
  // SetToUtcNow stores the UTC clock but keeps the flag the date had, so this one still calls
  // itself local.
  EXPECT_FALSE(set.IsUtc());
  EXPECT_GE(set.GetSeconds(), before);
}

TEST(TDate, TextForms) {
  const TDate local(2016, 9, 30, 14, 5, 9, false);
  const TDate utc(2016, 9, 30, 14, 5, 9, true);
  EXPECT_EQ(Utf8(local.ToText(TDate::KTimeText)), "14:05:09");
  EXPECT_EQ(Utf8(local.ToText(TDate::KDateText)), "2016-09-30");
  EXPECT_EQ(Utf8(local.ToText(TDate::KIsoText)), "2016-09-30T14:05:09");
  EXPECT_EQ(Utf8(utc.ToText(TDate::KIsoText)), "2016-09-30T14:05:09Z");
  EXPECT_EQ(Utf8(local.ToText(TDate::KIsoBasicText)), "20160930T140509");
  EXPECT_EQ(Utf8(utc.ToText(TDate::KIsoBasicText)), "20160930T140509Z");
  // A form number outside the known ones gives an empty text and does not throw.
  EXPECT_EQ(Utf8(local.ToText(6)), "");
  EXPECT_EQ(Utf8(local.ToText(-1)), "");
  // The stamp carries no zone mark, so whoever reads it back has to supply the flag, as
  // FromFileNameStamp's second argument does.
  EXPECT_EQ(Utf8(local.ToFileNameStamp()), "2016_09_30__14_05_09");
  EXPECT_EQ(Utf8(TDate(2040, 2, 29, 1, 2, 3, true).ToText(TDate::KIsoText)),
            "2040-02-29T01:02:03Z");
}

TEST(TDate, FileNameStampsReadBack) {
  TDate date;
  EXPECT_TRUE(date.FromFileNameStamp(u"2016_09_30__14_05_09", false));
  EXPECT_EQ(Describe(date), "2016-09-30 14:05:09 local");
  EXPECT_TRUE(date.FromFileNameStamp(u"2041_01_02__03_04_05", true));
  EXPECT_EQ(Describe(date), "2041-01-02 03:04:05 UTC");

  TDate early(2000, 1, 1, 0, 0, 0, true);
  // A year before 1970 is refused, yet the flag has already been replaced by the one passed in:
  // the date was UTC and is now local.
  EXPECT_FALSE(early.FromFileNameStamp(u"1969_12_31__00_00_00", false));
  EXPECT_FALSE(early.IsUtc());
  // The fields read before the failure stay changed.
  TDate partial(2000, 1, 1, 0, 0, 0, true);
  // The text ends after the hour. Year, month, day and hour are taken over, and minute and second
  // keep their old 0, so a caller must not use the date after a false result.
  EXPECT_FALSE(partial.FromFileNameStamp(u"2016_09_30__14", true));
  EXPECT_EQ(Describe(partial), "2016-09-30 14:00:00 UTC");
  TDate garbage(2000, 1, 1, 0, 0, 0, true);
  // No field can be read here, so the old values all remain.
  EXPECT_FALSE(garbage.FromFileNameStamp(u"Crash.dmp", true));
  EXPECT_EQ(Describe(garbage), "2000-01-01 00:00:00 UTC");
}

TEST(TDate, IsoTextIsReadWithItsZone) {
  // A text without a zone stays local; one with Z or an offset becomes UTC by subtracting the
  // offset, so 14:05:09-0530 gives 19:35:09. Missing parts default to the first month or day and
  // to 0 for the time, and fractions are dropped. Minute 60 carries into the hour, while second 60
  // is kept as written.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2016-09-30T14:05:09Z", "2016-09-30 14:05:09 UTC"},
      {"20160930T140509Z", "2016-09-30 14:05:09 UTC"},
      {"  2016-09-30 \t\r\n", "2016-09-30 00:00:00 local"},
      {"2016", "2016-01-01 00:00:00 local"},
      {"2016-09", "2016-09-01 00:00:00 local"},
      {"201609", "2016-09-01 00:00:00 local"},
      {"2016-09-30T14:05:09+02:00", "2016-09-30 12:05:09 UTC"},
      {"2016-09-30T14:05:09+00:00", "2016-09-30 14:05:09 UTC"},
      {"2016-09-30T14:05:09-0530", "2016-09-30 19:35:09 UTC"},
      {"2016-09-30T01:00:00+02", "2016-09-29 23:00:00 UTC"},
      {"2016-09-30T14:05:09.123Z", "2016-09-30 14:05:09 UTC"},
      {"2016-09-30T14:05:09,123456Z", "2016-09-30 14:05:09 UTC"},
      {"2016-09-30T14", "2016-09-30 14:00:00 local"},
      {"2016-09-30T14:05", "2016-09-30 14:05:00 local"},
      {"2016-09-30T14:05:60", "2016-09-30 14:05:60 local"},
      {"2016-09-30T14:60", "2016-09-30 15:00:00 local"},
      // Hour 24 is midnight of the next day, the day number increased as it is.
      {"2016-09-30T24:00:00", "2016-09-31 00:00:00 local"},
      {"2016-09-30T24:00:00+01:00", "2016-09-30 23:00:00 UTC"},
      {"2040-06-29T16:00:00Z", "2040-06-29 16:00:00 UTC"},
      {"2100-01-01T00:30:00+01:00", "2099-12-31 23:30:00 UTC"},
  };
  for (const auto& entry : cases) {
    // Caught per row, so one text that throws is reported by name and the remaining rows still
    // run.
    try {
      EXPECT_EQ(Describe(Parse(entry.text)), entry.expected) << entry.text;
    } catch (const TException& e) {
      ADD_FAILURE() << entry.text << ": " << Utf8(e.GetMessage());
    }
  }
}

TEST(TDate, MalformedIsoTextThrowsAndLeavesTheDateAlone) {
  // Several rows sit just past an accepted limit: minute and second 61 where 60 is read, seven
  // fraction digits where six are, an offset of 13 hours where 12 is. A fraction is taken only
  // after seconds, so 14:05.5 fails.
  const char* const cases[] = {
      "",
      "1969-12-31",
      "2016-9-30",
      "2016-09-3",
      "2016-13-01",
      "2016-00-01",
      "2016-09-32",
      "2016-09-30T25:00",
      "2016-09-30T14:61",
      "2016-09-30T14:05:61",
      "2016-09-30T14:05:09+13:00",
      "2016-09-30T14:05:09+02:60",
      "2016-09-30T14:05:09.Z",
      "2016-09-30T14:05:09.1234567Z",
      "2016-09-30T14:05.5",
      "2016-09-30T",
      "2016-09-30Tx",
      "2016-09-30T14:05:09Zjunk",
      "16-09-30",
      "2016/09/30",
  };
  // Lives to the end of the test, so the mode it sets covers each throw in the loop.
  const TExceptionModeScope quiet(KExceptionLogNothing);
  for (const char* text : cases) {
    // Six different non-zero fields and the UTC flag, so a parser that wrote even one part before
    // failing would show up in the check after the catch.
    TDate date(2001, 2, 3, 4, 5, 6, true);
    try {
      date.FromText(TString::FromUtf8(text), TDate::KIsoText);
      ADD_FAILURE() << "'" << text << "' was read as " << Describe(date);
    } catch (const TException& e) {
      // The message quotes the text with its outer blanks removed, so the expectation trims it the
      // same way.
      const std::string trimmed = Utf8(TString::FromUtf8(text).Trim(TCharSet{u" ", 1}));
      EXPECT_EQ(Utf8(e.GetMessage()), "Invalid date format: " + trimmed);
      EXPECT_EQ(Utf8(e.GetKey()), "sErrorInvalidDateFormat");
    }
    EXPECT_EQ(Describe(date), "2001-02-03 04:05:06 UTC") << text;
  }
}

// Other forms are ignored without an exception, even when the text would be valid, so a caller
// gets no sign that nothing was read.
TEST(TDate, OnlyIsoTextIsRead) {
  TDate date(2001, 2, 3, 4, 5, 6, true);
  date.FromText(u"2016-09-30", TDate::KDateText);
  date.FromText(u"garbage", TDate::KTimeText);
  EXPECT_EQ(Describe(date), "2001-02-03 04:05:06 UTC");
}

TEST(TDate, RelativeTextNamesTodayAndYesterday) {
  const TDate today = TDate::SToday(true);
  // 14 hours, 5 minutes and 9 seconds are 50709 seconds after midnight. The relative form then
  // leaves out the seconds.
  const TDate at = today.AddSeconds(14 * 3600 + 5 * 60 + 9);
  EXPECT_EQ(Utf8(at.ToText(TDate::KRelativeText)), "Today, 14:05");
  EXPECT_EQ(Utf8(at.SubtractDays(1).ToText(TDate::KRelativeText)), "Yesterday, 14:05");
  // Older dates are written day first with dots, and the flag does not change the text.
  EXPECT_EQ(Utf8(TDate(2016, 9, 30, 14, 5, 9, true).ToText(TDate::KRelativeText)),
            "30.09.2016, 14:05");
  EXPECT_EQ(Utf8(TDate(2016, 9, 30, 14, 5, 9, false).ToText(TDate::KRelativeText)),
            "30.09.2016, 14:05");
}

TEST_F(DateInZone, LocalOffsetFollowsCentralEuropeanRules) {
  Use(kCentralEurope);
  // The offset is in seconds east of UTC, added by ToLocal and subtracted by ToUtc. In spring
  // 00:59:59 UTC plus 3600 is 01:59:59, and one second later 01:00:00 plus 7200 is 03:00:00, so
  // the hour from 02:00 never appears. The rows after 2038 show that the rules go on past 32-bit
  // seconds.
  const struct {
    TDate date;
    int64_t offset;
    const char* other; // ToLocal of a UTC date, ToUtc of a local one
  } cases[] = {
      {TDate(2016, 1, 27, 13, 6, 40, true), 3600, "2016-01-27 14:06:40 local"},
      {TDate(2016, 9, 30, 14, 5, 9, true), 7200, "2016-09-30 16:05:09 local"},
      {TDate(2016, 3, 27, 0, 59, 59, true), 3600, "2016-03-27 01:59:59 local"},
      {TDate(2016, 3, 27, 1, 0, 0, true), 7200, "2016-03-27 03:00:00 local"},
      {TDate(2016, 10, 30, 0, 59, 59, true), 7200, "2016-10-30 02:59:59 local"},
      {TDate(2016, 10, 30, 1, 0, 0, true), 3600, "2016-10-30 02:00:00 local"},
      {TDate(2040, 6, 29, 14, 0, 0, true), 7200, "2040-06-29 16:00:00 local"},
      {TDate(2099, 12, 31, 23, 0, 0, true), 3600, "2100-01-01 00:00:00 local"},
      {TDate(2016, 9, 30, 16, 5, 9, false), 7200, "2016-09-30 14:05:09 UTC"},
      {TDate(2016, 1, 27, 14, 6, 40, false), 3600, "2016-01-27 13:06:40 UTC"},
      // A wall time skipped in spring takes the daylight offset after the switch; one repeated
      // in autumn is read as daylight time.
      {TDate(2016, 3, 27, 2, 30, 0, false), 7200, "2016-03-27 00:30:00 UTC"},
      {TDate(2016, 10, 30, 2, 30, 0, false), 7200, "2016-10-30 00:30:00 UTC"},
      {TDate(2016, 10, 30, 3, 0, 0, false), 3600, "2016-10-30 02:00:00 UTC"},
      {TDate(2040, 7, 1, 12, 0, 0, false), 7200, "2040-07-01 10:00:00 UTC"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(entry.date.LocalOffsetSeconds(), entry.offset) << Describe(entry.date);
    // Converts to the opposite flag, because a conversion to the flag a date already has returns
    // it unchanged.
    const TDate other = entry.date.IsUtc() ? entry.date.ToLocal() : entry.date.ToUtc();
    EXPECT_EQ(Describe(other), entry.other) << Describe(entry.date);
  }
}

TEST_F(DateInZone, LocalOffsetFollowsEasternAustralianRulesAcrossTheNewYear) {
  Use(kEasternAustralia);
  // Daylight time runs across the New Year here: 39600 in January, 36000 in July. At 16:00 UTC on
  // April 2 the clock falls back, so 15:59:59 is 02:59:59 of the next day and 16:00:00 is
  // 02:00:00.
  const struct {
    TDate date;
    int64_t offset;
    const char* other;
  } cases[] = {
      {TDate(2016, 1, 27, 13, 6, 40, true), 39600, "2016-01-28 00:06:40 local"},
      {TDate(2016, 7, 1, 0, 0, 0, true), 36000, "2016-07-01 10:00:00 local"},
      {TDate(2016, 4, 2, 15, 59, 59, true), 39600, "2016-04-03 02:59:59 local"},
      {TDate(2016, 4, 2, 16, 0, 0, true), 36000, "2016-04-03 02:00:00 local"},
      {TDate(2016, 10, 1, 15, 59, 59, true), 36000, "2016-10-02 01:59:59 local"},
      {TDate(2016, 10, 1, 16, 0, 0, true), 39600, "2016-10-02 03:00:00 local"},
      {TDate(2045, 1, 7, 0, 0, 0, true), 39600, "2045-01-07 11:00:00 local"},
      {TDate(2016, 12, 31, 23, 0, 0, false), 39600, "2016-12-31 12:00:00 UTC"},
      {TDate(2016, 7, 1, 10, 0, 0, false), 36000, "2016-07-01 00:00:00 UTC"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(entry.date.LocalOffsetSeconds(), entry.offset) << Describe(entry.date);
    const TDate other = entry.date.IsUtc() ? entry.date.ToLocal() : entry.date.ToUtc();
    EXPECT_EQ(Describe(other), entry.other) << Describe(entry.date);
  }
}

// Wall times around the spring and autumn changes, in zones whose zone data call winter the
// daylight time (Dublin) and whose clocks move by half an hour (Lord Howe): a skipped wall time
// takes the offset after the change, a repeated one the offset before it, as python3's zoneinfo
// gives them with fold 1 in a gap and fold 0 in an overlap.
TEST_F(DateInZone, LocalTimesAroundTheChangesAgreeWithPythonZoneinfo) {
  // The snippet finds a gap by converting to UTC and back: a skipped time does not return to
  // itself. For Berlin, 02:30 on 2021-03-28 comes back as 03:30, so it is converted again with
  // fold 1, which uses the later offset and gives 00:30 UTC.
  const char* snippet =
      "import sys\n"
      "from datetime import datetime, timezone\n"
      "from zoneinfo import ZoneInfo\n"
      "for arg in sys.argv[1:]:\n"
      "    zone, text = arg.split('=')\n"
      "    z = ZoneInfo(zone)\n"
      "    wall = datetime.fromisoformat(text)\n"
      "    first = wall.replace(tzinfo=z).astimezone(timezone.utc)\n"
      "    gap = first.astimezone(z).replace(tzinfo=None) != wall\n"
      "    utc = wall.replace(tzinfo=z, fold=1 if gap else 0).astimezone(timezone.utc)\n"
      "    print(utc.strftime('%Y-%m-%d %H:%M:%S UTC'), flush=True)\n";
  const struct {
    const char* zone;
    int32_t year, month, day;
  } changes[] = {
      {"Europe/Dublin", 1996, 3, 31},      {"Europe/Dublin", 1996, 10, 27},
      {"Europe/Berlin", 2021, 3, 28},      {"Europe/Berlin", 2021, 10, 31},
      {"America/New_York", 2021, 3, 14},   {"America/New_York", 2021, 11, 7},
      {"Australia/Lord_Howe", 2021, 4, 4}, {"Australia/Lord_Howe", 2021, 10, 3},
  };
  for (const auto& change : changes) {
    std::vector<std::string> arguments;
    std::vector<TDate> walls;
    // Samples 00:00 to 04:00 every 15 minutes, 17 wall times per change. A shift of half an hour
    // still has two samples inside its gap or overlap.
    for (int32_t minutes = 0; minutes <= 4 * 60; minutes += 15) {
      // Built before Use, which is harmless: a local date only holds its fields, and the zone
      // matters first in ToUtc.
      walls.emplace_back(change.year, change.month, change.day, minutes / 60, minutes % 60, 0,
                         false);
      char text[64];
      // The zone travels inside each argument, so Python's answer does not depend on the TZ of
      // this process.
      std::snprintf(text, sizeof text, "%s=%04d-%02d-%02dT%02d:%02d:00", change.zone, change.year,
                    change.month, change.day, minutes / 60, minutes % 60);
      arguments.push_back(text);
    }
    const std::vector<std::string> expected = RunPython(snippet, arguments);
    ASSERT_EQ(expected.size(), walls.size());
    Use(change.zone);
    for (size_t i = 0; i < walls.size(); ++i)
      EXPECT_EQ(Describe(walls[i].ToUtc()), expected[i]) << arguments[i];
  }
}

TEST_F(DateInZone, ConversionsOfTheSameFlagChangeNothingAndNowFollowsTheZone) {
  Use(kCentralEurope);
  const TDate local(2016, 9, 30, 14, 5, 9, false);
  const TDate utc(2016, 9, 30, 14, 5, 9, true);
  EXPECT_EQ(Describe(local.ToLocal()), "2016-09-30 14:05:09 local");
  EXPECT_EQ(Describe(utc.ToUtc()), "2016-09-30 14:05:09 UTC");
  EXPECT_EQ(Describe(local.ToUtc().ToLocal()), "2016-09-30 14:05:09 local");

  // Two separate clock readings. The zone is 3600 or 7200 seconds ahead depending on the season,
  // and a second may pass between the readings, hence 7201.
  const TDate nowUtc = TDate::SNow(true);
  const TDate nowLocal = TDate::SNow(false);
  EXPECT_FALSE(nowLocal.IsUtc());
  const int64_t difference = nowLocal.GetSeconds() - nowUtc.GetSeconds();
  EXPECT_TRUE(difference >= 3600 && difference <= 7201) << difference;

  // A POSIX zone string with offset 0: the conversion changes the flag and leaves the fields
  // alone.
  Use("UTC0");
  EXPECT_EQ(utc.LocalOffsetSeconds(), 0);
  EXPECT_EQ(Describe(utc.ToLocal()), "2016-09-30 14:05:09 local");
}

TEST_F(DateInZone, CTimeTextShowsTheSecondsInLocalTime) {
  Use(kCentralEurope);
  const TDate date(2016, 9, 30, 14, 5, 9, true);
  // This form converts to local time first, so 14:05:09 UTC shows as 16:05:09, and the text
  // carries no mark of the zone.
  EXPECT_EQ(Utf8(date.ToText(TDate::KCTimeText)), "Fri Sep 30 16:05:09 2016");
  // The argument is a count of UTC seconds. The value is midnight UTC, shown one hour later, and a
  // one-digit day is padded with a blank as in C's ctime.
  EXPECT_EQ(Utf8(TDate::CTimeText(4102444800)), "Fri Jan  1 01:00:00 2100");
  Use("UTC0");
  EXPECT_EQ(Utf8(TDate::CTimeText(0)), "Thu Jan  1 00:00:00 1970");
}

// Python's datetime reads every ISO text that both accept to the same moment, and writes every
// moment (UTC, and local time under both zones) as this class does.
TEST_F(DateInZone, IsoTextAgreesWithPythonDatetime) {
  const std::vector<std::string> texts = {
      "2016-09-30T14:05:09Z",
      "20160930T140509Z",
      "2016-09-30",
      "2016-09-30T14:05:09+02:00",
      "2016-09-30T14:05:09+00:00",
      "2016-09-30T14:05:09.123Z",
      "2016-09-30T14",
      "2016-09-30T14:05",
      "20160930T1405",
      "2040-06-29T16:00:00-05:30",
      "2016-09-30T14:05:09,5Z",
      "2016-09-30T14:05:09.123456+01:00",
      "2016-09-30T14:05:09+0100",
      "2016-09-30T01:00:00+02",
      "2100-02-28T23:59:59-12:00",
      "2016-02-29T23:30:00-01:00",
      "2038-01-19T03:14:08Z",
      "1970-01-01T00:00:00+01:00",
  };
  // Prints Z only where the text had a zone, after moving it to UTC. That matches KIsoText, which
  // writes Z for UTC dates and nothing for local ones, so the flag is compared too.
  const char* parser = "import sys\n"
                       "from datetime import datetime, timezone\n"
                       "for text in sys.argv[1:]:\n"
                       "    d = datetime.fromisoformat(text)\n"
                       "    zone = 'Z' if d.tzinfo else ''\n"
                       "    if d.tzinfo:\n"
                       "        d = d.astimezone(timezone.utc)\n"
                       "    print(d.strftime('%Y-%m-%dT%H:%M:%S') + zone, flush=True)\n";
  const std::vector<std::string> python = RunPython(parser, texts);
  ASSERT_EQ(python.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Utf8(Parse(texts[i].c_str()).ToText(TDate::KIsoText)), python[i]) << texts[i];

  // Includes both sides of the spring and autumn changes of 2016 in central Europe (1459040400 and
  // 1477789200) and of the signed 32-bit limit; the last one is March 1, 2100, right after a
  // February without a leap day.
  const std::vector<int64_t> moments = {0,          1459040399, 1459040400, 1477789199,
                                        1477789200, 1475244309, 2147483647, 2147483648,
                                        2224591200, 2367360000, 4102444800, 4107542400};
  std::vector<std::string> arguments;
  for (const int64_t moment : moments)
    arguments.push_back(std::to_string(moment));
  const char* writer = "import sys, time\n"
                       "from datetime import datetime, timezone\n"
                       "time.tzset()\n"
                       "for text in sys.argv[1:]:\n"
                       "    s = int(text)\n"
                       "    u = datetime.fromtimestamp(s, timezone.utc)\n"
                       "    l = datetime.fromtimestamp(s)\n"
                       "    print(u.strftime('%Y-%m-%dT%H:%M:%SZ') + ' ' +\n"
                       "          l.strftime('%Y-%m-%dT%H:%M:%S'), flush=True)\n";
  for (const char* zone : {kCentralEurope, kEasternAustralia}) {
    Use(zone);
    // Has to follow Use, since fromtimestamp without a zone takes the local zone of the child
    // process.
    const std::vector<std::string> lines = RunPython(writer, arguments);
    ASSERT_EQ(lines.size(), moments.size());
    for (size_t i = 0; i < moments.size(); ++i) {
      const TDate utc(moments[i], true);
      const std::string ours =
          Utf8(utc.ToText(TDate::KIsoText)) + " " + Utf8(utc.ToLocal().ToText(TDate::KIsoText));
      EXPECT_EQ(ours, lines[i]) << zone << " " << moments[i];
      // The wall time 02:00 of 2016-10-30 in central Europe occurs twice; it reads back as its
      // first, daylight occurrence.
      const bool repeatedWallTime = zone == kCentralEurope && moments[i] == 1477789200;
      // 1477789200 is 01:00 UTC, or 02:00 on the wall at one hour ahead. Read back with the
      // daylight offset of two hours it becomes 00:00 UTC, 3600 seconds less.
      EXPECT_EQ(utc.ToLocal().ToUtc().GetSeconds(), moments[i] - (repeatedWallTime ? 3600 : 0))
          << zone << " " << moments[i];
    }
  }
}
