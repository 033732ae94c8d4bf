// The engine root's countdowns.
#include "engine/enginecountdowns.h"

namespace kestrix {
namespace {

// The takes for which a flag word lasts after it was set, less one.
constexpr int32_t KFlagsLifetime = 10;

} // namespace

void TEngineCountdowns::Arm(int32_t index, int32_t value) {
  if (index >= 0 && index < KCountdowns)
    mCountdowns[index] = value;
}

bool TEngineCountdowns::Consume(int32_t index) {
  if (index < 0 || index >= KCountdowns || mCountdowns[index] < 0)
    return false;
  --mCountdowns[index];
  return true;
}

void TEngineCountdowns::SetFlags(uint32_t bits) {
  mFlags |= bits;
  mFlagsCountdown = KFlagsLifetime;
}

uint32_t TEngineCountdowns::TakeFlags() {
  if (mFlagsCountdown < 0) {
    mFlags = 0;
    return 0;
  }
  --mFlagsCountdown;
  return mFlags;
}

} // namespace kestrix
