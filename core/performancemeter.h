// `TPerformanceMeter`: a scope that records the longest time a piece of code took, in one of 16
// process-wide slots, while the meters are enabled.
//
//   {
//     const TPerformanceMeter meter(3, "Render");
//     Render();
//   }
//   const double worst = GetPerformanceMeterMaximum(3);   // seconds
//
// The table starts disabled; a disabled table records nothing and a meter made while it was
// disabled records nothing either. Labels are kept as pointers: pass texts that live as long as
// the table is read (string literals).
// Thread-safety: any thread; slots are updated with atomic operations. A meter lives on the stack
// of the thread that made it.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace kestrix {

// The number of slots; slot numbers run from 0 to 15. Other numbers are ignored.
inline constexpr int32_t KPerformanceMeterSlots = 16;

class TPerformanceMeter : public TMicroSecondsStamp {
public:
  // Labels the slot and, when the table is enabled, starts timing.
  TPerformanceMeter(int32_t slot, const char* label);
  // When the table is enabled and timing started, raises the slot's maximum to the time taken.
  virtual ~TPerformanceMeter();
  TPerformanceMeter(const TPerformanceMeter&) = delete;
  TPerformanceMeter& operator=(const TPerformanceMeter&) = delete;

private:
  int32_t mSlot;
};

// Sets a slot's label.
void SetPerformanceMeterLabel(int32_t slot, const char* label);
// A slot's label; null when none was set.
const char* GetPerformanceMeterLabel(int32_t slot);
// Raises a slot's maximum to seconds when that is larger.
void RaisePerformanceMeterMaximum(int32_t slot, double seconds);
// A slot's maximum in seconds.
double GetPerformanceMeterMaximum(int32_t slot);
// Sets a slot's maximum back to 0.
void ResetPerformanceMeterMaximum(int32_t slot);
// Enables or disables recording.
void EnablePerformanceMeters(bool enabled);
// True while recording is enabled.
bool ArePerformanceMetersEnabled();

} // namespace kestrix
