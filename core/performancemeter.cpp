// The meter table: 16 slots of {label, maximum} and the enabled flag, all atomic.
#include "core/performancemeter.h"

#include <atomic>

namespace kestrix {
namespace {

// Label and maximum are separate atomics, so a reader may see a new label beside an older maximum.
struct TSlot {
  std::atomic<const char*> label{nullptr};
  std::atomic<double> maximum{0.0};
};

TSlot gSlots[KPerformanceMeterSlots];
std::atomic<bool> gEnabled{false};

// Turns a slot number outside 0 to 15 into null, which the callers treat as nothing to do or a
// default result.
TSlot* FindSlot(int32_t slot) {
  if (slot < 0 || slot >= KPerformanceMeterSlots)
    return nullptr;
  return &gSlots[slot];
}

} // namespace

TPerformanceMeter::TPerformanceMeter(int32_t slot, const char* label) : mSlot(slot) {
  // The label is stored even while the table is disabled.
  SetPerformanceMeterLabel(slot, label);
  if (ArePerformanceMetersEnabled())
    SetNow();
}

TPerformanceMeter::~TPerformanceMeter() {
  // Tested again here, so disabling the table mid-scope discards that timing.
  if (ArePerformanceMetersEnabled() && IsSet())
    RaisePerformanceMeterMaximum(mSlot, ElapsedMilliseconds() * 0.001);
}

void SetPerformanceMeterLabel(int32_t slot, const char* label) {
  if (TSlot* entry = FindSlot(slot))
    entry->label.store(label);
}

const char* GetPerformanceMeterLabel(int32_t slot) {
  const TSlot* entry = FindSlot(slot);
  return entry ? entry->label.load() : nullptr;
}

void RaisePerformanceMeterMaximum(int32_t slot, double seconds) {
  TSlot* entry = FindSlot(slot);
  if (!entry)
    return;
  double current = entry->maximum.load();
  // A failed exchange reloads current: raising 0.2 to 0.5 while another thread stores 0.7 ends the
  // loop and keeps 0.7.
  while (seconds > current && !entry->maximum.compare_exchange_weak(current, seconds)) {
  }
}

double GetPerformanceMeterMaximum(int32_t slot) {
  const TSlot* entry = FindSlot(slot);
  return entry ? entry->maximum.load() : 0.0;
}

// A meter still running can afterwards record time from before the reset.
void ResetPerformanceMeterMaximum(int32_t slot) {
  if (TSlot* entry = FindSlot(slot))
    entry->maximum.store(0.0);
}

void EnablePerformanceMeters(bool enabled) {
  gEnabled.store(enabled);
}

bool ArePerformanceMetersEnabled() {
  return gEnabled.load();
}

} // namespace kestrix
