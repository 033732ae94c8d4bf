// The timer list, the idle list and their passes. Every piece of shared state sits in one
// process-wide record guarded by one critical section; the section is left while a callback runs,
// so callbacks may add and remove timers, and may even run a pass of their own.
//
// A pass walks its list with a cursor of its own, registered with the state while the pass runs.
// Removing an entry moves every cursor that stands on it to the following entry, so a pass never
// touches a removed entry, whatever the callbacks remove.
#include "services/timer.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "core/criticalsection.h"
#include "core/exception.h"
#include "core/globaltimer.h"
#include "core/processhooks.h"
#include "core/threadkind.h"

namespace kestrix {
namespace {

constexpr int32_t KIdleTimerIntervalMs = 50;
constexpr int32_t KIdleBudgetMs = 40;
constexpr int32_t KTimerLoopSpinMs = 100;

// The built-in timer service: registrations are timers of the timer list.
class TDefaultTimerService : public TForgetable, public ITimerService {
public:
  void Register(int32_t periodMs, const TTimerCallback& callback, const char*) override {
    AddTimer(periodMs, callback);
  }
  void Unregister(const TTimerCallback& callback) override { RemoveTimer(callback); }
};

// The host used when no factory is installed: no timer fires early, the pass time is not needed.
class TBuiltInTimerHost : public ITimerHost, private ITimerClock {
public:
  bool ShouldFireAllTimers() override { return false; }
  ITimerClock& GetClock() override { return *this; }

private:
  void SetPassTime(const TTimeStamp&) override {}
};

struct TTimerState {
  TCriticalSection lock;
  TList<ATimerInfo> timers;
  TList<AIdleInfo> idles;
  // The cursors of the passes running now (more than one when a callback runs a pass).
  std::vector<UConstIterator*> timerCursors;
  std::vector<UConstIterator*> idleCursors;
  bool restructure = false;
  std::set<TTimerCallback> running;
  std::set<void*> suspenders;
  std::atomic<bool> loopRunning{false};
  TTimerCallback waitHook;
  TSystemTimerCallback systemTimerCallback;
  bool idleTimerPending = true;
  TPtr<AIdleInfo> priority;
  TInterfaceRef<ITimerService> defaultService;
  ITimerHostFactory* hostFactory = nullptr;
  ITimerHost* host = nullptr;
};

// The state lives until the process ends: executors and channels released by static destructors
// still unregister their timers.
TTimerState& State() {
  static TTimerState* const state = new TTimerState;
  return *state;
}

// A pass's position in one list, registered with the state for the life of the pass.
template <class T> class TPassCursor {
public:
  TPassCursor(TList<T>& list, std::vector<UConstIterator*>& cursors)
      : mPosition(list), mCursors(cursors) {
    mPosition.SetToFirst();
    mCursors.push_back(&mPosition);
  }
  ~TPassCursor() { std::erase(mCursors, &mPosition); }
  TPassCursor(const TPassCursor&) = delete;
  TPassCursor& operator=(const TPassCursor&) = delete;

  // The entry at the cursor (null at the end); the cursor moves on to the following one.
  T* TakeNext() {
    T* const entry = TList<T>::SAt(mPosition);
    if (entry != nullptr) {
      mPosition.Next();
    }
    return entry;
  }

private:
  UConstIterator mPosition;
  std::vector<UConstIterator*>& mCursors;
};

// Unlinks the entry after moving every cursor that stands on it to the following entry.
void UnlinkEntry(TListable* entry, const std::vector<UConstIterator*>& cursors) {
  for (UConstIterator* cursor : cursors) {
    if (cursor->Current() == entry) {
      cursor->Next();
    }
  }
  entry->Unlink();
}

template <class T, class C> T* FindEntry(const TList<T>& list, const C& callback) {
  for (T* entry : list) {
    if (entry->Callback() == callback) {
      return entry;
    }
  }
  return nullptr;
}

// Leaves the critical section for the scope (the caller holds it once).
class TUnlockScope {
public:
  explicit TUnlockScope(TCriticalSection& lock) : mLock(lock) { mLock.Leave(); }
  ~TUnlockScope() { mLock.Enter(); }
  TUnlockScope(const TUnlockScope&) = delete;
  TUnlockScope& operator=(const TUnlockScope&) = delete;

private:
  TCriticalSection& mLock;
};

// Calls a timer's callback outside the lock, marked as running meanwhile. The caller holds the
// lock once.
void CallTimer(TTimerState& state, const TTimerCallback& callback) {
  state.running.insert(callback);
  struct TRunningMark {
    TTimerState& state;
    const TTimerCallback& callback;
    ~TRunningMark() { state.running.erase(callback); }
  } const mark{state, callback};
  const TUnlockScope unlocked(state.lock);
  callback();
}

// Schedules the timer for this pass and answers whether it is to be called now.
bool ScheduleTimer(ATimerInfo& timer, const TTimeStamp& now, bool all, bool running) {
  if (!timer.NextDue().IsSet()) {
    timer.SetNextDue(now + timer.Interval());
    return timer.Interval() == 0 && !running;
  }
  if ((!timer.NextDue().IsBefore(now) && !all) || running) {
    return false;
  }
  timer.SetNextDue(now + timer.Interval());
  return true;
}

void RunTimerPass(TTimerState& state, const TTimeStamp& now, bool all) {
  const TCriticalSectionLock guard(&state.lock);
  TPassCursor<ATimerInfo> cursor(state.timers, state.timerCursors);
  while (ATimerInfo* timer = cursor.TakeNext()) {
    const TTimerCallback callback = timer->Callback();
    if (ScheduleTimer(*timer, now, all, state.running.contains(callback))) {
      CallTimer(state, callback);
    }
    if (state.restructure) {
      return;
    }
  }
}

// Calls an idle callback outside the lock; answers whether the deadline has passed since.
bool CallIdle(TTimerState& state, const TIdleCallback& callback, const TTimeStamp& deadline) {
  const TUnlockScope unlocked(state.lock);
  callback(deadline);
  return deadline.HasPassed();
}

void RunIdlePass(TTimerState& state) {
  TTimeStamp deadline;
  deadline.SetNow();
  deadline.Advance(KIdleBudgetMs);
  const TCriticalSectionLock guard(&state.lock);
  const TPtr<AIdleInfo> priority = state.priority;
  if (priority && CallIdle(state, priority->Callback(), deadline)) {
    return;
  }
  TPassCursor<AIdleInfo> cursor(state.idles, state.idleCursors);
  while (AIdleInfo* idle = cursor.TakeNext()) {
    if (idle == priority.Get()) {
      continue;
    }
    const TIdleCallback callback = idle->Callback();
    if (CallIdle(state, callback, deadline)) {
      return;
    }
  }
}

// The 50 ms timer's callback.
void IdlePass() {
  try {
    RunIdlePass(State());
  } catch (const TException& error) {
    error.ShowMessage();
  }
}

void SystemTimerProcedure(void*) {
  TTimerState& state = State();
  TSystemTimerCallback callback;
  {
    const TCriticalSectionLock guard(&state.lock);
    if (!IsCurrentThreadOfKind(KGui) || state.restructure) {
      return;
    }
    callback = state.systemTimerCallback;
  }
  const TFlagOverride platformSwitchOff(false);
  callback(0);
}

bool IsLoopFiringAll(TTimerState& state) {
  return SGetTimerHost().ShouldFireAllTimers() && state.loopRunning.load();
}

} // namespace

void SetTimerHostFactory(ITimerHostFactory* factory) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.hostFactory = factory;
}

ITimerHost& SGetTimerHost() {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (state.host == nullptr && state.hostFactory != nullptr) {
    state.host = state.hostFactory->CreateTimerHost();
  }
  if (state.host == nullptr) {
    static TBuiltInTimerHost* const builtIn = new TBuiltInTimerHost;
    state.host = builtIn;
  }
  return *state.host;
}

void AddTimer(int32_t intervalMs, const TTimerCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  RemoveTimer(callback);
  state.timers.Append(new ATimerInfo(intervalMs, callback));
}

void RemoveTimer(const TTimerCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (ATimerInfo* timer = FindEntry(state.timers, callback)) {
    UnlinkEntry(timer, state.timerCursors);
  }
}

bool HasTimer(const TTimerCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  return FindEntry(state.timers, callback) != nullptr;
}

void InsertFrontTimer(int32_t intervalMs, const TTimerCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.timers.Prepend(new ATimerInfo(intervalMs, callback));
  state.restructure = true;
}

void RemoveFrontTimer() {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (ATimerInfo* front = state.timers.First()) {
    UnlinkEntry(front, state.timerCursors);
  }
  state.restructure = false;
}

void RestartTimers() {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  TTimeStamp now;
  now.SetNow();
  for (ATimerInfo* timer : state.timers) {
    timer->SetNextDue(now + timer->Interval());
  }
}

void ProcessDueTimers() {
  if (!IsCurrentThreadOfKind(KGui) || !AreTimersActive()) {
    return;
  }
  const TFlagOverride platformSwitchOff(false);
  TTimeStamp now;
  now.SetNow();
  SGetTimerHost().GetClock().SetPassTime(now);
  TTimerState& state = State();
  try {
    RunTimerPass(state, now, IsLoopFiringAll(state));
  } catch (const TException& error) {
    error.ShowMessage();
  }
}

void AddTimerSuspender(void* token) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.suspenders.insert(token);
}

void RemoveTimerSuspender(void* token) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.suspenders.erase(token);
}

bool AreTimersActive() {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  return state.suspenders.empty();
}

void StartSystemTimer(int32_t periodMs, const TSystemTimerCallback& callback) {
  TTimerState& state = State();
  {
    const TCriticalSectionLock guard(&state.lock);
    state.systemTimerCallback = callback;
  }
  StartGlobalTimer(periodMs, {nullptr, &SystemTimerProcedure});
}

void StopSystemTimer() {
  StopGlobalTimer();
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.systemTimerCallback = TSystemTimerCallback();
}

void RunTimerLoop() {
  TTimerState& state = State();
  state.loopRunning.store(true);
  const bool all = IsLoopFiringAll(state);
  TTimeStamp start;
  start.SetNow();
  while (state.loopRunning.load()) {
    ProcessDueTimers();
    if (all || start.ElapsedMs() > KTimerLoopSpinMs) {
      TTimerCallback hook;
      {
        const TCriticalSectionLock guard(&state.lock);
        hook = state.waitHook;
      }
      hook();
    }
  }
}

void StopTimerLoop() {
  State().loopRunning.store(false);
}

void SetTimerLoopWaitHook(const TTimerCallback& hook) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.waitHook = hook;
}

void AddIdleCallback(const TIdleCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (state.idleTimerPending) {
    AddTimer(KIdleTimerIntervalMs, TTimerCallback(&IdlePass));
    state.idleTimerPending = false;
  }
  RemoveIdleCallback(callback);
  state.idles.Append(new AIdleInfo(callback));
}

void RemoveIdleCallback(const TIdleCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  AIdleInfo* const idle = FindEntry(state.idles, callback);
  if (idle == nullptr) {
    return;
  }
  if (state.priority == idle) {
    state.priority.Release();
  }
  UnlinkEntry(idle, state.idleCursors);
}

void SetPriorityIdleCallback(const TIdleCallback& callback) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (AIdleInfo* idle = FindEntry(state.idles, callback)) {
    state.priority = idle;
  }
}

void SetDefaultTimerService(const TInterfaceRef<ITimerService>& service) {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  state.defaultService = service;
}

TInterfaceRef<ITimerService> GetDefaultTimerService() {
  TTimerState& state = State();
  const TCriticalSectionLock guard(&state.lock);
  if (state.defaultService) {
    return state.defaultService;
  }
  static TInterfaceRef<ITimerService>* const builtIn =
      new TInterfaceRef<ITimerService>(new TDefaultTimerService);
  return *builtIn;
}

} // namespace kestrix
