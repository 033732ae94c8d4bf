// The monotonic clock the framework's timing stands on. The wall clock (CLOCK_REALTIME:
// RealtimeNow, RealtimeSeconds) and calendar conversions are in platform/time.h, included here.
//
// Two readings: nanoseconds (durations, the performance counter) and whole milliseconds (the
// millisecond clock: 64 bits, so it never wraps). The clock starts at an unspecified point
// (usually the boot), never steps back and does not move when the system time is set.
//
//   const int64_t start = platform::MonotonicNanoseconds();
//   Work();
//   const int64_t took = platform::MonotonicNanoseconds() - start;
//
// Thread-safety: any thread; nothing here keeps state.
#pragma once

#include <cstdint>

#include "platform/time.h"

namespace kestrix::platform {

// Nanoseconds per second of the monotonic clock: the frequency of MonotonicNanoseconds.
inline constexpr int64_t kNanosecondsPerSecond = 1000000000;

// The monotonic clock (CLOCK_MONOTONIC) in nanoseconds.
int64_t MonotonicNanoseconds();
// The monotonic clock in whole milliseconds.
int64_t MonotonicMilliseconds();
// Blocks the calling thread for at least the given milliseconds (none for 0 or less); a signal
// does not cut the wait short.
void SleepMilliseconds(int64_t milliseconds);

} // namespace kestrix::platform
