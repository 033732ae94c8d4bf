// `TEngineCpuLog`: whether the engine root logs its CPU performance (the option
// "LogCpuPerformance", read once when the engine is made), and the timer of the structure update
// whose cost the next cycle reports.
//
//   log.StartStructureTimer();                   // a structure update begins
//   int32_t microseconds;
//   if (log.TakeStructureMicroseconds(microseconds)) ...   // the next cycle reports it
//
// Thread-safety: one thread at a time (the audio side). Lifetime: a member of the engine root; it
// holds nothing else.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace kestrix {

class TEngineCpuLog {
public:
  TEngineCpuLog();
  TEngineCpuLog(const TEngineCpuLog&) = delete;
  TEngineCpuLog& operator=(const TEngineCpuLog&) = delete;

  bool IsOn() const { return mOn; }
  // Starts timing a structure update when logging is on.
  void StartStructureTimer();
  // Whether a structure update is being timed: its microseconds so far, and the timing ends.
  [[nodiscard]] bool TakeStructureMicroseconds(int32_t& microseconds);

private:
  bool mOn = false;
  bool mTiming = false;
  TPerfTicks mTimer;
};

} // namespace kestrix
