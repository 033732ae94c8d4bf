// `TDate`: a calendar date and time of day, to the second, with a flag that says whether the
// fields are UTC or local time; and the calendar helpers on plain numbers. A date is a value of
// seven fields stored as given; comparisons, shifts and texts go through its seconds value.
//
//   TDate stamp = TDate::SNow(false);                          // local time
//   stamp.ToFileNameStamp();                                   // "2016_09_30__14_05_09"
//   TDate parsed;
//   parsed.FromText(u"2016-09-30T14:05:09+02:00", TDate::KIsoText);  // 12:05:09 UTC
//
// Thread-safety: a date is a plain value; the static functions may be called on any thread. The
// local-time conversions read the process's TZ, which must not be changed while another thread
// converts. The seconds value and local time: core/design.md.
#pragma once

#include <cstdint>

#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix {

// True for a leap year: divisible by 4, except that from 1582 on a year divisible by 100 and not
// by 400 is none.
bool IsLeapYear(int32_t year);
// 366 for a leap year, else 365.
int32_t DaysInYear(int32_t year);
// The days of the month (1-12), February with 29 in a leap year; 0 for a month outside 1-12.
int32_t DaysInMonth(int32_t year, int32_t month);
// The day's number in its year, counting from 1; -1 for a month outside 1-12.
int32_t DayOfYear(int32_t year, int32_t month, int32_t day);
// The weekday, 0 = Monday ... 6 = Sunday (Gregorian from 1601 on); -1 for a month outside 1-12.
int32_t DayOfWeek(int32_t year, int32_t month, int32_t day);

class TDate {
public:
  // The forms of ToText (and FromText, which reads KIsoText only).
  enum ETextKind : int32_t {
    KTimeText = 0,     // "14:05:09"
    KCTimeText = 1,    // "Fri Sep 30 14:05:09 2016", the seconds shown in local time
    KDateText = 2,     // "2016-09-30"
    KIsoText = 3,      // "2016-09-30T14:05:09" with "Z" for UTC
    KIsoBasicText = 4, // "20160930T140509" with "Z" for UTC
    KRelativeText = 5, // "Today, 14:05", "Yesterday, 14:05" or "30.09.2016, 14:05"
  };

  // 1970-01-01 00:00:00 UTC.
  TDate() = default;
  // The fields as given.
  TDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
        bool utc);
  // The UTC fields of the seconds since 1970, with the flag set as given (nothing is converted);
  // seconds whose year does not fit give the invalid date.
  TDate(int64_t seconds, bool utc);

  // The invalid date: all six numbers -1, flag false.
  static TDate SInvalid();
  // The current time in UTC, or converted to local time.
  static TDate SNow(bool utc);
  // SNow with the time of day 00:00:00.
  static TDate SToday(bool utc);
  // The current time as seconds since 1970, saturated to 32 bits.
  static int32_t GetTime32();
  // The current time as seconds since 1970.
  static int64_t GetTime64();
  // The C library's ctime text of the seconds in local time, without its line end; empty when
  // the year does not fit.
  static TString CTimeText(int64_t seconds);

  // Sets the six fields to the current UTC time; the flag stays as it is.
  void SetToUtcNow();

  // The fields as stored, and the flag.
  int32_t GetYear() const { return mYear; }
  int32_t GetMonth() const { return mMonth; }
  int32_t GetDay() const { return mDay; }
  int32_t GetHour() const { return mHour; }
  int32_t GetMinute() const { return mMinute; }
  int32_t GetSecond() const { return mSecond; }
  bool IsUtc() const { return mUtc; }
  // No field is negative.
  bool IsValid() const;
  // The weekday of the date, 0 = Monday ... 6 = Sunday.
  int32_t GetDayOfWeek() const { return DayOfWeek(mYear, mMonth, mDay); }

  // Sets hour, minute and second to 0.
  void ClearTime();
  // A copy with the time of day 00:00:00.
  TDate GetDateOnly() const;

  // The seconds value: the six fields read as UTC, counted from 1970 (the flag plays no part).
  int64_t GetSeconds() const;
  // The seconds value saturated to the 32-bit range, for records that keep 32 bits.
  int32_t GetSeconds32() const;

  // The offset that turns UTC into local time at this date, in seconds; 0 when the zone cannot
  // be read.
  int64_t LocalOffsetSeconds() const;
  // The date in local time; a local date is returned as it is.
  TDate ToLocal() const;
  // The date in UTC; a UTC date is returned as it is.
  TDate ToUtc() const;

  // The date moved by seconds (or days of 86400 seconds); the flag is kept. A result whose year
  // does not fit is the invalid date.
  TDate AddSeconds(int64_t seconds) const;
  TDate SubtractSeconds(int64_t seconds) const;
  TDate SubtractDays(int64_t days) const;

  // Swaps the two dates when b is earlier than a.
  static void SortPair(TDate& a, TDate& b);
  // True when a1 lies in [b1, b2] or b1 lies in [a1, a2).
  static bool RangesOverlap(const TDate& a1, const TDate& a2, const TDate& b1, const TDate& b2);

  // Two valid dates are equal when their seconds are; two invalid dates are equal; a valid and
  // an invalid one are not.
  friend bool operator==(const TDate& a, const TDate& b);
  friend bool operator!=(const TDate& a, const TDate& b) { return !(a == b); }
  // The order of the seconds values, without the validity test.
  friend bool operator<(const TDate& a, const TDate& b) { return a.GetSeconds() < b.GetSeconds(); }
  friend bool operator<=(const TDate& a, const TDate& b) {
    return a.GetSeconds() <= b.GetSeconds();
  }
  friend bool operator>(const TDate& a, const TDate& b) { return a.GetSeconds() > b.GetSeconds(); }
  friend bool operator>=(const TDate& a, const TDate& b) {
    return a.GetSeconds() >= b.GetSeconds();
  }

  // The text of the kind (ETextKind); the empty string for another kind.
  TString ToText(int32_t kind) const;
  // For KIsoText reads ISO 8601 text into this date and throws TException (sErrorInvalidDateFormat)
  // when it cannot, leaving the date unchanged; other kinds change nothing. The text is a year
  // 1970-9999, optionally month, day, "T" and hour, minute, second (fractions are dropped), and
  // optionally "Z" or an offset of at most 12 hours (the date then becomes UTC); blanks around it
  // are ignored.
  void FromText(const TString& text, int32_t kind);
  // "2016_09_30__14_05_09".
  TString ToFileNameStamp() const;
  // Sets the flag, then reads the six numbers of a file-name stamp. True when all six were read
  // and the year is at least 1970; on failure the fields read so far stay changed.
  bool FromFileNameStamp(const TString& text, bool utc);

  // The texts of group "TDate": "Today", "Yesterday" and "Invalid date format: $1".
  static TLocalizedText sOsToday;
  static TLocalizedText sOsYesterday;
  static TLocalizedText sErrorInvalidDateFormat;

private:
  // Replaces the six fields by the UTC fields of the seconds; false (nothing changed) when the
  // year does not fit.
  bool SetFromSeconds(int64_t seconds);

  int32_t mYear = 1970;
  int32_t mMonth = 1;
  int32_t mDay = 1;
  int32_t mHour = 0;
  int32_t mMinute = 0;
  int32_t mSecond = 0;
  bool mUtc = true;
};

} // namespace kestrix
