// The compare-and-swap loops of TAtomicState.
#include "core/atomic.h"

#include "platform/cpu.h"

namespace kestrix {

bool TAtomicState::ClearUnlessReady() {
  int32_t state = mState.load();
  for (;;) {
    if (state > 1)
      return false;
    if (state != 1)
      return true;
    // A failed exchange, which may also be spurious, loads the current value into state, so the
    // next pass tests fresh data.
    if (mState.compare_exchange_weak(state, 0))
      return true;
  }
}

bool TAtomicState::TryClearFailed() {
  int32_t state = mState.load();
  while (state == 1) {
    if (mState.compare_exchange_weak(state, 0))
      return true;
  }
  return false;
}

// A plain add would turn a free 0 into 1, which reads as failed; the loop adds only to a non-zero
// value it has just seen.
bool TAtomicState::AddRefIfNonZero() {
  int32_t state = mState.load();
  while (state != 0) {
    if (mState.compare_exchange_weak(state, state + 1))
      return true;
  }
  return false;
}

bool TAtomicState::WaitReadyThenClear() {
  for (;;) {
    int32_t state = mState.load();
    if (state > 2)
      return false;
    if (state == 2 && mState.compare_exchange_weak(state, 0))
      return true;
    // Pauses only while waiting for another thread to move the state to 2 or above; a lost
    // exchange retries at once.
    if (state < 2)
      platform::SpinPause();
  }
}

} // namespace kestrix
