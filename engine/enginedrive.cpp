// The drive lock of the engine root.
#include "engine/enginedrive.h"

namespace kestrix {

bool TEngineDrive::TryLock() {
  int32_t expected = 0;
  return mLock.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void TEngineDrive::Unlock() {
  mLock.store(0, std::memory_order_release);
}

} // namespace kestrix
