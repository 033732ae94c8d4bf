// The framework's two clocks: the millisecond clock (`TTimeStamp`), whose "now" is a time
// source's reading plus a process-wide offset so that the program's time can be moved or driven
// from outside, and the high-resolution clock (`TMicroSecondsStamp`, also `TPerfTicks`), stamps
// of the monotonic clock in nanosecond ticks for durations.
//
//   TTimeStamp due;
//   due.SetNow();
//   due.Advance(200);
//   if (due.HasPassed()) Fire();
//
// Thread-safety: stamps are plain values owned by their user. The source and offset may be read
// from any thread and are changed by one thread while no other reads the clock. The start time is
// set once during start-up. Sources and stamps: core/design.md.
#pragma once

#include <cstdint>

namespace kestrix {

// A custom time source: a 32-bit millisecond count.
using TTimeSource = uint32_t (*)();

// The millisecond clock's current reading: the source's value plus the offset.
int64_t GetTimeNowMs();
// Replaces the time source (null for the default) so that "now" continues without a jump; returns
// the new offset.
int64_t SetTimeSource(TTimeSource source);
// True while the default source is in use.
bool HasDefaultTimeSource();
// The offset added to every reading.
int64_t GetTimeOffset();
// Replaces the offset added to every reading.
void SetTimeOffset(int64_t offset);

class TTimeStamp;
// Takes the start time (called once by the platform start-up).
void InitTimeBase();
// The start time; not set before InitTimeBase.
TTimeStamp GetStartTime();

// A millisecond time stamp, remembering which clock took it. Copyable plain data.
class TTimeStamp {
public:
  TTimeStamp() = default;

  // Takes the clock's "now" (source and offset).
  void SetNow();
  // Takes the default source's reading, without custom source and offset.
  void SetNowRaw();
  // True once SetNow or SetNowRaw took the stamp and until Clear.
  bool IsSet() const { return mClock != nullptr; }
  // Makes the stamp unset; its milliseconds are kept.
  void Clear() { mClock = nullptr; }
  // The stamp's milliseconds.
  int64_t GetMs() const { return mMs; }

  // True when the stamp is unset or the clock's "now" (source and offset) is later than it.
  bool HasPassed() const;
  // The milliseconds from the stamp to a fresh reading of the clock that took it (the default
  // clock for an unset stamp); see ElapsedBetween for a reading earlier than the stamp.
  int32_t ElapsedMs() const;
  // Moves the stamp by n milliseconds.
  void Advance(int32_t n) { mMs += n; }
  // The same as Advance.
  TTimeStamp& operator+=(int32_t n) {
    Advance(n);
    return *this;
  }
  // A copy moved by n milliseconds, taken by the same clock.
  TTimeStamp operator+(int32_t n) const {
    TTimeStamp moved = *this;
    moved.Advance(n);
    return moved;
  }
  // True when this stamp is earlier than the other.
  bool IsBefore(const TTimeStamp& other) const { return mMs < other.mMs; }

private:
  using TClock = int64_t (*)();

  int64_t mMs = 0;
  TClock mClock = nullptr;
};

// The milliseconds from `from` to `to`, cut to 32 bits. When `to` is earlier the difference is
// taken as across a 32-bit counter wrap, one less than the plain difference (to - from - 1).
int32_t ElapsedBetween(const TTimeStamp& from, const TTimeStamp& to);
// The same as ElapsedBetween(earlier, later).
inline int32_t operator-(const TTimeStamp& later, const TTimeStamp& earlier) {
  return ElapsedBetween(earlier, later);
}

// Ticks of the high-resolution clock per second.
inline constexpr int64_t KTicksPerSecond = 1000000000;
// Milliseconds per tick, microseconds per tick and ticks per microsecond.
inline constexpr double KMillisecondsPerTick = 1000.0 / KTicksPerSecond;
inline constexpr double KMicrosecondsPerTick = 1000000.0 / KTicksPerSecond;
inline constexpr double KTicksPerMicrosecond = 1.0 / KMicrosecondsPerTick;

// Whole microseconds of a tick count (truncated).
constexpr int64_t TicksToMicroseconds(int64_t ticks) {
  return ticks / (KTicksPerSecond / 1000000);
}
// The ticks of a microsecond count.
constexpr int64_t MicrosecondsToTicks(int64_t microseconds) {
  return microseconds * (KTicksPerSecond / 1000000);
}

// A high-resolution time stamp: the monotonic clock in ticks; 0 means not set. Copyable plain
// data.
class TMicroSecondsStamp {
public:
  TMicroSecondsStamp() = default;

  // Takes the current time.
  void SetNow();
  // Makes the stamp unset.
  void Reset() { mTicks = 0; }
  // True when the stamp holds a time.
  bool IsSet() const { return mTicks != 0; }
  // The raw ticks.
  int64_t Value() const { return mTicks; }

  // Time since the stamp: whole milliseconds, whole microseconds, milliseconds, ticks.
  int32_t ElapsedMs() const;
  int32_t ElapsedMicroseconds() const;
  double ElapsedMilliseconds() const;
  int64_t ElapsedTicks() const;
  // Time from this stamp to a later one, in the same four forms.
  int32_t ElapsedMs(const TMicroSecondsStamp& end) const;
  int32_t ElapsedMicroseconds(const TMicroSecondsStamp& end) const;
  double ElapsedMilliseconds(const TMicroSecondsStamp& end) const;
  int64_t ElapsedTicks(const TMicroSecondsStamp& end) const { return end.mTicks - mTicks; }

private:
  int64_t mTicks = 0;
};

// The engine's name for the high-resolution stamp.
using TPerfTicks = TMicroSecondsStamp;

} // namespace kestrix
