// The millisecond clock's source and offset, the start time and the stamps.
#include "core/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace kestrix {
namespace {

// Null stands for the default monotonic clock. Source and offset are loaded separately, so a
// reading fits together only while neither is being changed.
std::atomic<TTimeSource> gSource{nullptr};
std::atomic<int64_t> gOffset{0};
TTimeStamp gStartTime;

// The source's reading: a custom source sign-extended from 32 bits, else the monotonic clock.
int64_t ReadSource(TTimeSource source) {
  // Counts from 0x80000000 up turn negative: 0xFFFFFFF0 reads as -16, and the step from there to 0
  // is a normal advance of 16.
  if (source)
    return static_cast<int32_t>(source());
  return platform::MonotonicMilliseconds();
}

int64_t ReadNow() {
  return ReadSource(gSource.load(std::memory_order_acquire)) +
         gOffset.load(std::memory_order_acquire);
}

int64_t ReadRaw() {
  return platform::MonotonicMilliseconds();
}

} // namespace

int64_t GetTimeNowMs() {
  return ReadNow();
}

int64_t SetTimeSource(TTimeSource source) {
  // "Now" has to be read before the new source is stored. If it is 5000 and the new source reads
  // 1200, the offset becomes 3800 and the next reading continues at 5000.
  const int64_t reading = ReadNow();
  gSource.store(source, std::memory_order_release);
  const int64_t offset = reading - ReadSource(source);
  gOffset.store(offset, std::memory_order_release);
  return offset;
}

bool HasDefaultTimeSource() {
  return gSource.load(std::memory_order_acquire) == nullptr;
}

int64_t GetTimeOffset() {
  return gOffset.load(std::memory_order_acquire);
}

void SetTimeOffset(int64_t offset) {
  gOffset.store(offset, std::memory_order_release);
}

void InitTimeBase() {
  gStartTime.SetNow();
}

TTimeStamp GetStartTime() {
  return gStartTime;
}

void TTimeStamp::SetNow() {
  mMs = ReadNow();
  // The stored function lets ElapsedMs later read the clock that took the stamp, so a raw stamp is
  // not affected when the source or offset changes.
  mClock = &ReadNow;
}

void TTimeStamp::SetNowRaw() {
  mMs = ReadRaw();
  mClock = &ReadRaw;
}

bool TTimeStamp::HasPassed() const {
  // The comparison is strict: a stamp of 1200 has not passed at 1200, but has at 1201.
  return !IsSet() || ReadNow() > mMs;
}

int32_t TTimeStamp::ElapsedMs() const {
  TTimeStamp fresh;
  fresh.mMs = mClock ? mClock() : ReadNow();
  return ElapsedBetween(*this, fresh);
}

int32_t ElapsedBetween(const TTimeStamp& from, const TTimeStamp& to) {
  const int64_t difference = to.GetMs() - from.GetMs();
  // From 1000 to 990 the difference is -10 and the result -11. The cast keeps the low 32 bits, so
  // a difference of 3000000000 comes out as -1294967296.
  return static_cast<int32_t>(difference >= 0 ? difference : difference - 1);
}

void TMicroSecondsStamp::SetNow() {
  mTicks = platform::MonotonicNanoseconds();
}

int32_t TMicroSecondsStamp::ElapsedMs() const {
  TMicroSecondsStamp now;
  now.SetNow();
  // The forms without an argument take a fresh stamp and hand it to the two-stamp form, so both
  // round alike.
  return ElapsedMs(now);
}

int32_t TMicroSecondsStamp::ElapsedMicroseconds() const {
  TMicroSecondsStamp now;
  now.SetNow();
  return ElapsedMicroseconds(now);
}

double TMicroSecondsStamp::ElapsedMilliseconds() const {
  TMicroSecondsStamp now;
  now.SetNow();
  return ElapsedMilliseconds(now);
}

int64_t TMicroSecondsStamp::ElapsedTicks() const {
  TMicroSecondsStamp now;
  now.SetNow();
  return ElapsedTicks(now);
}

int32_t TMicroSecondsStamp::ElapsedMs(const TMicroSecondsStamp& end) const {
  // Divides by 1000000 and drops the rest: 1999999 ticks give 1.
  return static_cast<int32_t>(ElapsedTicks(end) / (KTicksPerSecond / 1000));
}

int32_t TMicroSecondsStamp::ElapsedMicroseconds(const TMicroSecondsStamp& end) const {
  // The 32-bit result holds a little over 35 minutes; ElapsedTicks serves longer spans.
  return static_cast<int32_t>(TicksToMicroseconds(ElapsedTicks(end)));
}

double TMicroSecondsStamp::ElapsedMilliseconds(const TMicroSecondsStamp& end) const {
  return static_cast<double>(ElapsedTicks(end)) * KMillisecondsPerTick;
}

} // namespace kestrix
