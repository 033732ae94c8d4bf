// The engine root's CPU-performance log switch and structure-update timer.
#include "engine/enginecpulog.h"

#include "core/options.h"

namespace kestrix {

TEngineCpuLog::TEngineCpuLog()
    : mOn(static_cast<bool>(TOptionRegistry::SGetOption("LogCpuPerformance"))) {}

void TEngineCpuLog::StartStructureTimer() {
  if (!mOn)
    return;
  mTimer.SetNow();
  mTiming = true;
}

bool TEngineCpuLog::TakeStructureMicroseconds(int32_t& microseconds) {
  if (!mTiming)
    return false;
  mTiming = false;
  microseconds = static_cast<int32_t>(mTimer.ElapsedMicroseconds());
  return true;
}

} // namespace kestrix
