// Dates: the calendar helpers, the seconds value over the platform's 64-bit conversions, the
// local offset from the tz database, and the text forms with the ISO 8601 reader.
#include "core/date.h"

#include <algorithm>

#include <climits>
#include <string>
#include <string_view>

#include "core/clocalehelpers.h"
#include "core/exception.h"
#include "platform/time.h"

namespace kestrix {

TLocalizedText TDate::sOsToday("TDate", "sOsToday", "Today");
TLocalizedText TDate::sOsYesterday("TDate", "sOsYesterday", "Yesterday");
// FromText throws this with the trimmed input in place of $1.
TLocalizedText TDate::sErrorInvalidDateFormat("TDate", "sErrorInvalidDateFormat",
                                              "Invalid date format: $1");

namespace {

constexpr int64_t KSecondsPerDay = 86400;

// Values outside the range stop at its ends instead of wrapping, so GetTime32 stays at INT32_MAX
// once the clock passes the 32-bit limit in 2038.
int32_t Saturate32(int64_t value) {
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The weekday of January 1 (0 = Monday) from the anchor day of its century.
int32_t WeekdayOfNewYear(int32_t year) {
  // The entries are the weekdays of January 1 in the century's first year, by century modulo 4:
  // 2000 gives 5, a Saturday, and 1900 gives 0, a Monday.
  static constexpr int32_t kCenturyAnchor[] = {5, 4, 2, 0};
  const int32_t century = year / 100;
  const int32_t yearOfCentury = year % 100;
  // The added 4 keeps the index from 0 to 3 for negative years, whose remainder in C++ is negative
  // or 0.
  const int32_t anchor = kCenturyAnchor[((century % 4) + 4) % 4];
  if (yearOfCentury == 0)
    return anchor;
  const int32_t dozens = yearOfCentury / 12;
  // Twelve years are 4383 days, 626 weeks and one day, so each full dozen moves the weekday by
  // one. The years since the last dozen add one each, plus one for each leap year already over.
  // For 2023 this is (5 + 2 - 11 + 23) % 7 = 5.
  const int32_t weekday =
      yearOfCentury % 12 == 0
          ? (anchor - 1 + dozens) % 7
          : (anchor + ((yearOfCentury - 1) % 12) / 4 - 11 * dozens + yearOfCentury) % 7;
  // The first year of such a century is itself a leap year, which moves the later years by one
  // more day: 2023 goes from 5 to 6, a Sunday.
  return century % 4 == 0 ? (weekday + 1) % 7 : weekday;
}

// Reads ISO 8601 text from the front: fixed-width numbers and single separators.
class TIsoReader {
public:
  // Keeps a view and no copy, so the text has to outlive the reader.
  explicit TIsoReader(std::u16string_view text) : mText(text) {}

  bool AtEnd() const { return mPosition == mText.size(); }
  bool AtDigit() const { return !AtEnd() && IsDigit(mText[mPosition]); }
  // Takes the unit when it is next.
  bool Take(char16_t unit) {
    // The position moves on a match alone, so callers can ignore the result to accept an optional
    // separator.
    if (AtEnd() || mText[mPosition] != unit)
      return false;
    ++mPosition;
    return true;
  }
  // Takes exactly `width` digits as a number within [low, high]; a digit after them is left.
  bool Number(int32_t width, int32_t low, int32_t high, int32_t& value) {
    // When this fails, digits may already have been taken and value may hold a number out of
    // range, so callers give up at the first false.
    int32_t result = 0;
    for (int32_t i = 0; i < width; ++i) {
      if (!AtDigit())
        return false;
      result = result * 10 + (mText[mPosition++] - u'0');
    }
    value = result;
    return result >= low && result <= high;
  }
  // Takes up to `most` digits; how many it took.
  int32_t Digits(int32_t most) {
    // The digits are skipped and their value is dropped.
    int32_t count = 0;
    while (count < most && AtDigit()) {
      ++mPosition;
      ++count;
    }
    return count;
  }

private:
  static bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

  std::u16string_view mText;
  size_t mPosition = 0;
};

// What the ISO reader found: the fields as written and the zone.
struct TIsoFields {
  // The defaults stand for the parts a shorter text leaves out: "2024" reads as January 1, 2024,
  // 00:00:00.
  int32_t year = 0;
  int32_t month = 1;
  int32_t day = 1;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  bool utc = false;
  int32_t offsetMinutes = 0;
};

bool ReadIsoTime(TIsoReader& reader, TIsoFields& fields) {
  if (!reader.Number(2, 0, 24, fields.hour))
    return false;
  // Hour 24 is the end of the day and becomes hour 0 of the next: the 3rd at 24:00 turns into the
  // 4th at 00:00.
  if (fields.hour == 24) {
    fields.hour = 0;
    ++fields.day;
  }
  // The colon is optional, so "15:30" and "1530" both read. The time may also end after the hours
  // or the minutes.
  reader.Take(u':');
  if (!reader.AtDigit())
    return true;
  if (!reader.Number(2, 0, 60, fields.minute))
    return false;
  if (fields.minute == 60) {
    fields.minute = 0;
    ++fields.hour;
  }
  reader.Take(u':');
  if (!reader.AtDigit())
    return true;
  if (!reader.Number(2, 0, 60, fields.second))
    return false;
  // A fraction needs at least one digit and is then ignored. A seventh digit is left unread, which
  // makes ReadIso refuse the text because it is not at its end.
  if (reader.Take(u',') || reader.Take(u'.'))
    return reader.Digits(6) > 0;
  return true;
}

bool ReadIsoZone(TIsoReader& reader, TIsoFields& fields) {
  if (reader.Take(u'Z')) {
    fields.utc = true;
    return true;
  }
  int32_t sign = 0;
  if (reader.Take(u'+'))
    sign = 1;
  else if (reader.Take(u'-'))
    sign = -1;
  // Without a zone the utc field stays false and the date counts as local time.
  if (sign == 0)
    return true;
  int32_t hours = 0;
  int32_t minutes = 0;
  if (!reader.Number(2, 0, 12, hours))
    return false;
  reader.Take(u':');
  if (reader.AtDigit() && !reader.Number(2, 0, 59, minutes))
    return false;
  fields.utc = true;
  // The offset is how far the written time is ahead of UTC: "-05:30" gives -330. FromText
  // subtracts it later.
  fields.offsetMinutes = sign * (hours * 60 + minutes);
  return true;
}

// Years from 1970 on: earlier dates are refused as they always were; the 64-bit seconds leave
// no upper limit below the four digits.
bool ReadIso(std::u16string_view text, TIsoFields& fields) {
  TIsoReader reader(text);
  if (!reader.Number(4, 1970, 9999, fields.year))
    return false;
  reader.Take(u'-');
  if (reader.AtDigit()) {
    if (!reader.Number(2, 1, 12, fields.month))
      return false;
    reader.Take(u'-');
    if (reader.AtDigit() && !reader.Number(2, 1, 31, fields.day))
      return false;
  }
  if (reader.Take(u'T') && !ReadIsoTime(reader, fields))
    return false;
  // The zone is read even when there is no time part, and anything left after it makes the whole
  // text invalid.
  return ReadIsoZone(reader, fields) && reader.AtEnd();
}

TString TrimBlanks(const TString& text) {
  static constexpr char16_t kBlanks[] = u" \n\r\t";
  // The count of 4 leaves the literal's terminator out of the set.
  return text.Trim(TCharSet{kBlanks, 4});
}

TString Printed(const char* format, int32_t a, int32_t b, int32_t c, int32_t d = 0, int32_t e = 0,
                int32_t f = 0, const char* zone = "") {
  char text[96];
  // All seven arguments are passed whatever the format; printf ignores surplus ones at the end. A
  // format must therefore use them from the front, and can reach the zone only after all six
  // numbers. Six numbers of 11 characters with their separators fit into the 96 bytes.
  CLocaleSprintf(text, format, a, b, c, d, e, f, zone);
  return TString(text);
}

} // namespace

bool IsLeapYear(int32_t year) {
  if (year % 4 != 0)
    return false;
  // Before 1582 every fourth year is a leap year, as in the Julian calendar; from then on the
  // Gregorian rule holds. So 1500 and 2000 are leap years, but 1900 is not.
  return year < 1582 || year % 100 != 0 || year % 400 == 0;
}

int32_t DaysInYear(int32_t year) {
  return IsLeapYear(year) ? 366 : 365;
}

int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the month from indexing outside the table.
  if (month < 1 || month > 12)
    return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int32_t DayOfYear(int32_t year, int32_t month, int32_t day) {
  if (month < 1 || month > 12)
    return -1;
  // The day is added as given, without a check against the month. March 1, 2024 gives 1 + 31 + 29
  // = 61.
  int32_t total = day;
  for (int32_t before = 1; before < month; ++before)
    total += DaysInMonth(year, before);
  return total;
}

int32_t DayOfWeek(int32_t year, int32_t month, int32_t day) {
  const int32_t dayOfYear = DayOfYear(year, month, day);
  if (dayOfYear < 0)
    return -1;
  // Counts on from January 1, with 0 for Monday. For March 1, 2024 that is (0 + 60 % 7) % 7 = 4, a
  // Friday. The outer + 7 and % 7 keep the result from turning negative.
  return ((WeekdayOfNewYear(year) + (dayOfYear - 1) % 7) % 7 + 7) % 7;
}

TDate::TDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
             bool utc)
    : mYear(year), mMonth(month), mDay(day), mHour(hour), mMinute(minute), mSecond(second),
      mUtc(utc) {}

TDate::TDate(int64_t seconds, bool utc) {
  if (!SetFromSeconds(seconds)) {
    *this = SInvalid();
    // Returns before the flag is set, so a failed conversion leaves exactly the value of SInvalid,
    // even when utc was asked for.
    return;
  }
  mUtc = utc;
}

TDate TDate::SInvalid() {
  return TDate(-1, -1, -1, -1, -1, -1, false);
}

TDate TDate::SNow(bool utc) {
  // The system time counts from a UTC epoch, so the date is first made as UTC and then converted
  // if local time is wanted.
  const TDate now(GetTime64(), true);
  return utc ? now : now.ToLocal();
}

TDate TDate::SToday(bool utc) {
  return SNow(utc).GetDateOnly();
}

int32_t TDate::GetTime32() {
  return Saturate32(GetTime64());
}

int64_t TDate::GetTime64() {
  return platform::RealtimeSeconds();
}

TString TDate::CTimeText(int64_t seconds) {
  return TString::FromAnsiStdString(platform::CTimeText(seconds));
}

void TDate::SetToUtcNow() {
  SetFromSeconds(GetTime64());
}

bool TDate::IsValid() const {
  // Looks at the sign of the fields alone; a month of 13 still passes.
  return mYear >= 0 && mMonth >= 0 && mDay >= 0 && mHour >= 0 && mMinute >= 0 && mSecond >= 0;
}

void TDate::ClearTime() {
  mHour = 0;
  mMinute = 0;
  mSecond = 0;
}

TDate TDate::GetDateOnly() const {
  TDate copy = *this;
  copy.ClearTime();
  return copy;
}

int64_t TDate::GetSeconds() const {
  int64_t seconds = 0;
  // Reads the fields as if they were UTC, whatever mUtc says. For a local date the result is thus
  // its wall time in seconds and not the true moment; ToUtc gives that. A failed conversion gives
  // 0, the same as the epoch itself.
  if (!platform::SecondsFromUtc(
          platform::MakeCivilTime(mYear, mMonth, mDay, mHour, mMinute, mSecond), seconds))
    return 0;
  return seconds;
}

int32_t TDate::GetSeconds32() const {
  return Saturate32(GetSeconds());
}

bool TDate::SetFromSeconds(int64_t seconds) {
  platform::CivilTime civil;
  // All checks come before the first assignment, so a failure leaves the date unchanged. The mUtc
  // flag is left to the caller in either case.
  if (!platform::UtcFromSeconds(seconds, civil) || civil.year > INT32_MAX || civil.year < INT32_MIN)
    return false;
  mYear = static_cast<int32_t>(civil.year);
  mMonth = civil.month;
  mDay = civil.day;
  mHour = civil.hour;
  mMinute = civil.minute;
  mSecond = civil.second;
  return true;
}

// The fields of a local date are a wall time: the offset is the one of the moment that shows it.
// The zone data give the offsets in force a day before and a day after; a wall time that occurs
// twice (the clock went back) is read with the offset before the change, the earlier moment, and
// one that never occurs (the clock went forward) with the offset after the change. Both are the
// larger of the two offsets, whichever of them the zone data call daylight time.
int64_t TDate::LocalOffsetSeconds() const {
  const int64_t seconds = GetSeconds();
  // The seconds of a UTC date are a true moment, so a single lookup is enough.
  if (mUtc)
    return platform::LocalOffsetAt(seconds);
  const int64_t before = platform::LocalOffsetAt(seconds - KSecondsPerDay);
  const int64_t after = platform::LocalOffsetAt(seconds + KSecondsPerDay);
  const int64_t larger = std::max(before, after);
  const int64_t smaller = std::min(before, after);
  // An offset fits if the moment it leads to really has that offset. Take a zone that goes from
  // 3600 to 7200 at 01:00 UTC: the wall time 02:30 leads to 00:30 UTC, still at 3600, or to 01:30
  // UTC, already at 7200. Neither fits, so the larger one is returned below.
  if (platform::LocalOffsetAt(seconds - larger) == larger)
    return larger;
  if (platform::LocalOffsetAt(seconds - smaller) == smaller)
    return smaller;
  return larger;
}

TDate TDate::ToLocal() const {
  if (!mUtc)
    return *this;
  // AddSeconds copies the flag along with the fields, so it has to be cleared once they show local
  // time.
  TDate local = AddSeconds(LocalOffsetSeconds());
  local.mUtc = false;
  return local;
}

TDate TDate::ToUtc() const {
  if (mUtc)
    return *this;
  TDate utc = SubtractSeconds(LocalOffsetSeconds());
  utc.mUtc = true;
  return utc;
}

TDate TDate::AddSeconds(int64_t seconds) const {
  int64_t moved = 0;
  TDate result = *this;
  // The sum is checked before it is used, because signed overflow is undefined. A sum that has no
  // calendar date ends in the same invalid date.
  if (__builtin_add_overflow(GetSeconds(), seconds, &moved) || !result.SetFromSeconds(moved))
    return SInvalid();
  return result;
}

TDate TDate::SubtractSeconds(int64_t seconds) const {
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (seconds == INT64_MIN)
    return SInvalid();
  return AddSeconds(-seconds);
}

TDate TDate::SubtractDays(int64_t days) const {
  int64_t seconds = 0;
  if (__builtin_mul_overflow(days, KSecondsPerDay, &seconds))
    return SInvalid();
  return SubtractSeconds(seconds);
}

void TDate::SortPair(TDate& a, TDate& b) {
  if (b < a)
    std::swap(a, b);
}

bool TDate::RangesOverlap(const TDate& a1, const TDate& a2, const TDate& b1, const TDate& b2) {
  // The end of b counts as part of its range, while the end of a does not when b starts there and
  // a is not empty. The order of the two ranges therefore matters.
  return (a1 >= b1 && a1 <= b2) || (b1 >= a1 && b1 < a2);
}

bool operator==(const TDate& a, const TDate& b) {
  const bool aValid = a.IsValid();
  if (aValid != b.IsValid())
    return false;
  // Two invalid dates are equal whatever their fields hold. Valid ones are compared by their
  // fields as seconds, so the utc flag makes no difference.
  return !aValid || a.GetSeconds() == b.GetSeconds();
}

TString TDate::ToText(int32_t kind) const {
  const char* const zone = mUtc ? "Z" : "";
  switch (kind) {
  case KTimeText:
    return Printed("%02d:%02d:%02d", mHour, mMinute, mSecond);
  case KCTimeText:
    return CTimeText(GetSeconds());
  case KDateText:
    return Printed("%04d-%02d-%02d", mYear, mMonth, mDay);
  case KIsoText:
    return Printed("%04d-%02d-%02dT%02d:%02d:%02d%s", mYear, mMonth, mDay, mHour, mMinute, mSecond,
                   zone);
  case KIsoBasicText:
    return Printed("%04d%02d%02dT%02d%02d%02d%s", mYear, mMonth, mDay, mHour, mMinute, mSecond,
                   zone);
  case KRelativeText: {
    // Today is taken in the date's own frame, UTC or local, so that the day comparison below fits.
    const TDate today = SToday(mUtc);
    const TString time = Printed(", %02d:%02d", mHour, mMinute, 0);
    if (GetDateOnly() == today)
      return sOsToday.GetText() + time;
    // The subtraction works on the fields as if they were UTC, where each day has 86400 seconds,
    // so it lands on yesterday's midnight even across a daylight time change.
    if (GetDateOnly() == today.SubtractSeconds(KSecondsPerDay))
      return sOsYesterday.GetText() + time;
    return Printed("%02d.%02d.%04d, %02d:%02d", mDay, mMonth, mYear, mHour, mMinute);
  }
  default:
    return TString();
  }
}

void TDate::FromText(const TString& text, int32_t kind) {
  // Other kinds leave the date as it is, without an error.
  if (kind != KIsoText)
    return;
  const TString trimmed = TrimBlanks(text);
  TIsoFields fields;
  // The fields are read into a separate record, so the date keeps its old value when this throws.
  if (!ReadIso(trimmed.View(), fields))
    TException::SThrow(sErrorInvalidDateFormat, trimmed);
  TDate parsed(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second,
               fields.utc);
  // "10:00+02:00" has an offset of 120 minutes and becomes 08:00 UTC.
  if (fields.offsetMinutes != 0)
    parsed = parsed.SubtractSeconds(int64_t{fields.offsetMinutes} * 60);
  *this = parsed;
}

TString TDate::ToFileNameStamp() const {
  return Printed("%04d_%02d_%02d__%02d_%02d_%02d", mYear, mMonth, mDay, mHour, mMinute, mSecond);
}

bool TDate::FromFileNameStamp(const TString& text, bool utc) {
  mUtc = utc;
  std::string narrow = text.ToAnsiStdString();
  if (narrow.size() > 127)
    narrow.resize(127);
  // The numbers go straight into the members, so a text that fails halfway leaves the date partly
  // changed. The %d conversion reads "08" as decimal 8, and text after the sixth number, such as a
  // file extension, is ignored.
  const int read = CLocaleSscanf(narrow.c_str(), "%d_%d_%d__%d_%d_%d", &mYear, &mMonth, &mDay,
                                 &mHour, &mMinute, &mSecond);
  return read == 6 && mYear >= 1970;
}

} // namespace kestrix
