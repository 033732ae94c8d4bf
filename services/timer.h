// The framework's cooperative timers and idle callbacks for the GUI thread: periodic callbacks run
// by the due-timer pass (`ProcessDueTimers`) that the GUI loop or the timer loop calls, and idle
// callbacks that share a budget. Nothing here owns a thread; callbacks run on the KGui thread that
// calls the passes.
//
//   AddTimer(200, TTimerCallback{this, &SRefresh});   // first call ~200 ms after the next pass
//   while (running) { ProcessDueTimers(); Wait(); }
//   RemoveTimer(TTimerCallback{this, &SRefresh});
//
// Thread-safety: timers may be added and removed from any thread (one lock, never held while a
// callback runs); the passes run only on a KGui thread. The lists last until the static
// destructors run. More: services/design.md.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/clock.h"
#include "core/list.h"
#include "services/interfaceref.h"
#include "services/timerservice.h"

namespace kestrix {

// What an idle callback is called with: the deadline of the idle pass.
using TIdleCallback = TCallback<void(const TTimeStamp& deadline)>;
// What the system timer calls: the callback's context and 0.
using TSystemTimerCallback = TCallback<void(int32_t)>;

// A timer of the timer list.
class ATimerInfo : public TListable {
public:
  ATimerInfo(int32_t intervalMs, const TTimerCallback& callback)
      : mInterval(intervalMs), mCallback(callback) {}

  int32_t Interval() const { return mInterval; }
  const TTimerCallback& Callback() const { return mCallback; }
  // When the timer is next due; unset until the first pass that sees the timer.
  const TTimeStamp& NextDue() const { return mNextDue; }
  void SetNextDue(const TTimeStamp& due) { mNextDue = due; }

private:
  int32_t mInterval;
  TTimerCallback mCallback;
  TTimeStamp mNextDue;
};

// An idle callback of the idle list.
class AIdleInfo : public TListable {
public:
  explicit AIdleInfo(const TIdleCallback& callback) : mCallback(callback) {}

  const TIdleCallback& Callback() const { return mCallback; }

private:
  TIdleCallback mCallback;
};

// Removes an equal timer, then appends a new one (its schedule starts at the next pass).
void AddTimer(int32_t intervalMs, const TTimerCallback& callback);
// Removes the first timer with an equal callback; nothing when there is none.
void RemoveTimer(const TTimerCallback& callback);
// Whether a timer with an equal callback exists.
bool HasTimer(const TTimerCallback& callback);
// Puts a new timer at the front of the list and raises the restructure flag: each pass then ends
// after the timer during which the flag was found raised.
void InsertFrontTimer(int32_t intervalMs, const TTimerCallback& callback);
// Removes the front timer and clears the restructure flag.
void RemoveFrontTimer();
// Makes every timer due one interval from now.
void RestartTimers();
// The due-timer pass: calls the timers that are due (see timer.cpp).
void ProcessDueTimers();

// While any suspender is registered, no due-timer pass runs.
void AddTimerSuspender(void* token);
void RemoveTimerSuspender(void* token);
// Whether no suspender is registered.
bool AreTimersActive();

// Calls the callback (with 0) every period from the global timer, on a KGui thread while no front
// timer restructures the list.
void StartSystemTimer(int32_t periodMs, const TSystemTimerCallback& callback);
void StopSystemTimer();

// Runs due-timer passes until StopTimerLoop; after its first 100 ms (or at once when the host
// fires every timer) it calls the wait hook between passes.
void RunTimerLoop();
// Ends the timer loop after its current pass.
void StopTimerLoop();
void SetTimerLoopWaitHook(const TTimerCallback& hook);

// Appends an idle callback (an equal one is removed first); the first one starts the 50 ms idle
// timer, which stays.
void AddIdleCallback(const TIdleCallback& callback);
// Removes the first equal idle callback; nothing when there is none.
void RemoveIdleCallback(const TIdleCallback& callback);
// Makes the first equal idle callback the one called first in every idle pass.
void SetPriorityIdleCallback(const TIdleCallback& callback);

// Replaces the default timer service (an empty reference puts the built-in one back).
void SetDefaultTimerService(const TInterfaceRef<ITimerService>& service);
// The default timer service: the one set, else the built-in service over the timer list. The
// reference is counted as every `TPtr`: the caller's thread owns its copy.
TInterfaceRef<ITimerService> GetDefaultTimerService();

} // namespace kestrix
