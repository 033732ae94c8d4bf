// The system clock and conversions between seconds since 1970 and calendar fields, in UTC and in
// local time.
//
// Seconds are 64-bit throughout, so dates after 2038 convert like any other. Local time follows
// the tz database as the environment selects it: a change of TZ takes effect at the next call.
//
//   platform::CivilTime local;
//   platform::LocalFromSeconds(platform::RealtimeSeconds(), local);
//   // local.hour, local.utcOffsetSeconds (3600 in Berlin in winter), local.isDst
//
// Thread-safety: any thread; the local-time functions read the process's TZ, which must not be
// changed (setenv) while another thread converts.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix::platform {

// Calendar fields of one moment.
struct CivilTime {
  int64_t year = 1970;
  int32_t month = 1;  // 1-12
  int32_t day = 1;    // 1-31
  int32_t hour = 0;   // 0-23
  int32_t minute = 0; // 0-59
  int32_t second = 0; // 0-60
  // Filled by the conversions from seconds; not read by the conversions to seconds.
  int32_t dayOfWeek = 4;        // 0 = Sunday
  int32_t dayOfYear = 1;        // 1-366
  int64_t utcOffsetSeconds = 0; // local = UTC + offset
  // From seconds: 1 daylight saving time, 0 standard time. To seconds (local only): the same as
  // a hint for a wall time that occurs twice, -1 to let the zone decide.
  int32_t isDst = -1;
};

// A wall time of the six fields; the other fields keep their defaults.
CivilTime MakeCivilTime(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                        int32_t second);

// The wall clock (CLOCK_REALTIME).
struct RealtimeValue {
  int64_t seconds;     // since 1970-01-01 00:00:00 UTC
  int32_t nanoseconds; // 0-999999999
};
RealtimeValue RealtimeNow();
// Whole seconds since 1970-01-01 00:00:00 UTC.
int64_t RealtimeSeconds();

// The UTC fields of `seconds`; false when the year does not fit.
bool UtcFromSeconds(int64_t seconds, CivilTime& utc);
// The local fields of `seconds`, with the zone's offset and daylight flag; false when the year
// does not fit.
bool LocalFromSeconds(int64_t seconds, CivilTime& local);
// The seconds of UTC fields; fields out of range carry over (month 13 is January of the next
// year). False when the result does not fit.
bool SecondsFromUtc(const CivilTime& utc, int64_t& seconds);
// The seconds of local fields, read in the current zone; a wall time skipped by a clock change
// is read with the offset in force before it. False when the result does not fit.
bool SecondsFromLocal(const CivilTime& local, int64_t& seconds);
// The offset (local minus UTC, in seconds) in force at the moment `seconds`; 0 when unknown.
int64_t LocalOffsetAt(int64_t seconds);

// The C library's fixed-width text of a moment in local time, "Thu Jan  1 01:00:00 1970",
// without a line end; empty when the year does not fit.
std::string CTimeText(int64_t seconds);

} // namespace kestrix::platform
