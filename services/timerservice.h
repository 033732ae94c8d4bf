// The timer service as its users see it: `ITimerService`, a periodic-callback service that the
// executors and the inter-process channels poll through, and the timer host that the due-timer
// pass consults, made through a factory that the host application may install.
//
//   TInterfaceRef<ITimerService> service = GetDefaultTimerService();
//   service->Register(20, TTimerCallback{this, &SPoll}, "IPCChannelTimer");
//   ...
//   service->Unregister(TTimerCallback{this, &SPoll});
//
// The default timer service (services/timer.h) hangs its registrations on the framework's timer
// list, so they run in the due-timer passes of the thread that drives the timers.
//
// Thread-safety: `Register` and `Unregister` of the default service may be called from any
// thread. The factory and the host are process-wide and meant to be installed during start-up.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/clock.h"

namespace kestrix {

// What a timer service calls: function(context).
using TTimerCallback = TCallback<void()>;

// A periodic-callback service.
class ITimerService {
public:
  // Calls the callback (copied) every period until it is unregistered; registering an equal
  // callback again replaces the earlier registration. The name is for diagnostics (null allowed).
  virtual void Register(int32_t periodMs, const TTimerCallback& callback, const char* name) = 0;
  // Removes the registration whose context and function equal the callback's; nothing when none.
  virtual void Unregister(const TTimerCallback& callback) = 0;

protected:
  ~ITimerService() = default;
};

// Receives the time of each due-timer pass.
class ITimerClock {
public:
  virtual void SetPassTime(const TTimeStamp& now) = 0;

protected:
  ~ITimerClock() = default;
};

// What the due-timer pass asks of the application hosting the framework.
class ITimerHost {
public:
  virtual ~ITimerHost() = default;
  // Whether every timer should fire on every pass of the timer loop, due or not.
  virtual bool ShouldFireAllTimers() = 0;
  // The clock told the time of each pass.
  virtual ITimerClock& GetClock() = 0;
};

// Makes the timer host on its first use.
class ITimerHostFactory {
public:
  virtual ITimerHost* CreateTimerHost() = 0;

protected:
  ~ITimerHostFactory() = default;
};

// Stores the factory through which SGetTimerHost makes its host (replaced by each call; the
// caller keeps the factory alive). A host made earlier stays.
void SetTimerHostFactory(ITimerHostFactory* factory);
// The process-wide timer host, made on first use by the installed factory; without a factory, a
// built-in host that never fires timers early and ignores the pass time. Lasts until exit.
ITimerHost& SGetTimerHost();

} // namespace kestrix
