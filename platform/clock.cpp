// The monotonic clock through clock_gettime; sleeping through clock_nanosleep on an absolute
// monotonic deadline, so that interruptions by signals neither shorten nor lengthen the wait.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace kestrix::platform {

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

int64_t MonotonicMilliseconds() {
  return MonotonicNanoseconds() / 1000000;
}

void SleepMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0)
    return;
  const int64_t deadline = MonotonicNanoseconds() + milliseconds * 1000000;
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline / kNanosecondsPerSecond);
  until.tv_nsec = static_cast<long>(deadline % kNanosecondsPerSecond);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

} // namespace kestrix::platform
