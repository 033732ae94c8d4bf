// The process's one global timer: a periodic callback that the timers and idle callbacks of the
// timer service hang on.
//
// There is no window system to send timer messages, so the timer is pumped: the thread that
// started it calls DispatchGlobalTimer from its event loop (in place of dispatching messages),
// and the callback runs there, on that thread, once its period has passed. The next period starts
// when the callback is called; periods missed while the loop was busy are not made up.
//
//   StartGlobalTimer(50, {this, [](void* self) { static_cast<TLoop*>(self)->Tick(); }});
//   while (running) {
//     const int32_t wait = DispatchGlobalTimer();   // ms until next due, -1 without a timer
//     WaitForWork(wait);
//   }
//   StopGlobalTimer();
//
// Thread-safety: any thread may start, stop or dispatch; only the thread that started the timer
// runs its callback. The callback's object is kept alive by its owner until StopGlobalTimer.
#pragma once

#include <cstdint>

#include "core/callback.h"

namespace kestrix {

// What the timer calls: function(object).
using TGlobalTimerCallback = TCallback<void()>;

// The shortest period a timer runs with; shorter ones are raised to it.
inline constexpr int32_t KMinimumTimerPeriodMs = 10;

// Stores the callback and starts the timer on the calling thread with the period (a second start
// replaces the first); the timer gets a new id.
void StartGlobalTimer(int32_t periodMs, TGlobalTimerCallback callback);
// Stops the timer (also when none runs) and forgets its callback; its id stays readable.
void StopGlobalTimer();
// The id of the timer last started; 0 before any start.
uint32_t GetGlobalTimerId();
// On the thread that started the timer: calls the callback when its period has passed, then
// returns the milliseconds until it is next due. -1 when no timer runs or on another thread.
int32_t DispatchGlobalTimer();

} // namespace kestrix
