// Clock and calendar conversions over the C library: gmtime_r/timegm for UTC, tzset plus
// localtime_r/mktime for local time (localtime_r alone may keep a zone read earlier).
#include "platform/time.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace kestrix::platform {
namespace {

// tm counts years from 1900 and months and days of the year from 0, so 70, 0, 0 becomes 1970, 1,
// 1. The year is widened before 1900 is added, since the sum may exceed an int.
void FromTm(const tm& fields, CivilTime& civil) {
  civil.year = int64_t{fields.tm_year} + 1900;
  civil.month = fields.tm_mon + 1;
  civil.day = fields.tm_mday;
  civil.hour = fields.tm_hour;
  civil.minute = fields.tm_min;
  civil.second = fields.tm_sec;
  civil.dayOfWeek = fields.tm_wday;
  civil.dayOfYear = fields.tm_yday + 1;
  civil.utcOffsetSeconds = fields.tm_gmtoff;
  // A negative tm_isdst (unknown) becomes 0, so a converted moment never carries -1.
  civil.isDst = fields.tm_isdst > 0 ? 1 : 0;
}

bool ToTm(const CivilTime& civil, tm& fields) {
  if (civil.year - 1900 < INT_MIN || civil.year - 1900 > INT_MAX)
    return false;
  // Clearing also sets tm_isdst to 0, standard time; SecondsFromLocal must overwrite it with its
  // hint.
  fields = tm{};
  fields.tm_year = static_cast<int>(civil.year - 1900);
  fields.tm_mon = civil.month - 1;
  fields.tm_mday = civil.day;
  fields.tm_hour = civil.hour;
  fields.tm_min = civil.minute;
  fields.tm_sec = civil.second;
  return true;
}

} // namespace

// Nothing is checked here, and isDst stays -1, so SecondsFromLocal leaves daylight saving to the
// zone.
CivilTime MakeCivilTime(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                        int32_t second) {
  CivilTime civil;
  civil.year = year;
  civil.month = month;
  civil.day = day;
  civil.hour = hour;
  civil.minute = minute;
  civil.second = second;
  return civil;
}

// Both parts come from one clock read, so they belong to the same moment.
RealtimeValue RealtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec)};
}

int64_t RealtimeSeconds() {
  return RealtimeNow().seconds;
}

bool UtcFromSeconds(int64_t seconds, CivilTime& utc) {
  const time_t value = static_cast<time_t>(seconds);
  tm fields{};
  // On failure the caller's `utc` is left untouched.
  if (!gmtime_r(&value, &fields))
    return false;
  FromTm(fields, utc);
  return true;
}

bool LocalFromSeconds(int64_t seconds, CivilTime& local) {
  tzset();
  const time_t value = static_cast<time_t>(seconds);
  tm fields{};
  if (!localtime_r(&value, &fields))
    return false;
  FromTm(fields, local);
  return true;
}

bool SecondsFromUtc(const CivilTime& utc, int64_t& seconds) {
  tm fields{};
  if (!ToTm(utc, fields))
    return false;
  // -1 is also the valid result for 1969-12-31 23:59:59 UTC, so only errno, cleared beforehand,
  // tells it from a failure.
  errno = 0;
  const time_t value = timegm(&fields);
  if (value == static_cast<time_t>(-1) && errno != 0)
    return false;
  seconds = static_cast<int64_t>(value);
  return true;
}

bool SecondsFromLocal(const CivilTime& local, int64_t& seconds) {
  tm fields{};
  if (!ToTm(local, fields))
    return false;
  // Fields from LocalFromSeconds carry 0 or 1 here, which picks the right one of two equal wall
  // times when clocks go back.
  fields.tm_isdst = local.isDst < 0 ? -1 : (local.isDst > 0 ? 1 : 0);
  tzset();
  errno = 0;
  const time_t value = mktime(&fields);
  if (value == static_cast<time_t>(-1) && errno != 0)
    return false;
  seconds = static_cast<int64_t>(value);
  return true;
}

// The offset includes daylight saving. A result of 0 may mean UTC or a failed conversion.
int64_t LocalOffsetAt(int64_t seconds) {
  CivilTime local;
  if (!LocalFromSeconds(seconds, local))
    return 0;
  return local.utcOffsetSeconds;
}

std::string CTimeText(int64_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime local;
  if (!LocalFromSeconds(seconds, local))
    return {};
  // The text before the year takes 20 characters and an int-ranged year at most 11, so 64 bytes
  // suffice.
  char text[64];
  std::snprintf(text, sizeof(text), "%s %s %2d %02d:%02d:%02d %lld", kDays[local.dayOfWeek],
                kMonths[local.month - 1], local.day, local.hour, local.minute, local.second,
                static_cast<long long>(local.year));
  return text;
}

} // namespace kestrix::platform
