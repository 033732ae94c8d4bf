// The global timer's state behind one mutex; the callback is called without holding it, so that it
// may stop or restart the timer.
#include "core/globaltimer.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace kestrix {
namespace {

// Keeps one process-wide periodic timer that is polled rather than driven by a thread of its own.
// Starting it records the calling thread and the first due time; dispatching on that thread
// compares the clock with the due time, runs the callback and reports how long to wait. The state
// is read and written under the mutex, and starting again overwrites it in place.
struct TGlobalTimer {
  std::mutex mutex;
  bool running = false;
  uint32_t id = 0;
  int32_t periodMs = 0;
  int64_t dueMs = 0;
  std::thread::id owner;
  TGlobalTimerCallback callback;
};

TGlobalTimer& Timer() {
  static TGlobalTimer timer;
  return timer;
}

} // namespace

void StartGlobalTimer(int32_t periodMs, TGlobalTimerCallback callback) {
  TGlobalTimer& timer = Timer();
  const std::lock_guard<std::mutex> lock(timer.mutex);
  timer.running = true;
  ++timer.id;
  timer.periodMs = std::max(periodMs, KMinimumTimerPeriodMs);
  timer.dueMs = platform::MonotonicMilliseconds() + timer.periodMs;
  timer.owner = std::this_thread::get_id();
  timer.callback = callback;
}

void StopGlobalTimer() {
  TGlobalTimer& timer = Timer();
  const std::lock_guard<std::mutex> lock(timer.mutex);
  timer.running = false;
  timer.callback = {};
}

uint32_t GetGlobalTimerId() {
  TGlobalTimer& timer = Timer();
  const std::lock_guard<std::mutex> lock(timer.mutex);
  return timer.id;
}

int32_t DispatchGlobalTimer() {
  TGlobalTimer& timer = Timer();
  TGlobalTimerCallback due;
  {
    const std::lock_guard<std::mutex> lock(timer.mutex);
    if (!timer.running || timer.owner != std::this_thread::get_id())
      return -1;
    const int64_t now = platform::MonotonicMilliseconds();
    if (now < timer.dueMs)
      return static_cast<int32_t>(timer.dueMs - now);
    // Counted from now, not from the missed due time: with period 50, due at 1000 and dispatched
    // at 1120, the next call is due at 1170 and missed periods are not made up.
    timer.dueMs = now + timer.periodMs;
    due = timer.callback;
  }
  due();
  const std::lock_guard<std::mutex> lock(Timer().mutex);
  // Checked again because the callback may have stopped the timer, or another thread may have
  // taken it over meanwhile.
  if (!timer.running || timer.owner != std::this_thread::get_id())
    return -1;
  // A callback that outlasts its period leaves the due time in the past; 0 then asks for an
  // immediate dispatch, as a negative result would read as no timer.
  return static_cast<int32_t>(
      std::max<int64_t>(timer.dueMs - platform::MonotonicMilliseconds(), 0));
}

} // namespace kestrix
