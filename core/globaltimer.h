// The process's one global timer: a periodic callback that the timers and idle callbacks of the
// timer service hang on, pumped by the thread that started it (no window system sends timer
// messages): its event loop calls DispatchGlobalTimer, which runs the callback once due.
//
//   StartGlobalTimer(50, {this, [](void* self) { static_cast<TLoop*>(self)->Tick(); }});
//   while (running) WaitForWork(DispatchGlobalTimer());   // ms until next due, -1 without one
//   StopGlobalTimer();
//
// Thread-safety: any thread may start, stop or dispatch; only the thread that started the timer
// runs its callback. The callback's object is kept alive by its owner until StopGlobalTimer.
// Periods: core/design.md.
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
