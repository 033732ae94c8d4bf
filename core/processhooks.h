// The process-wide hooks that higher subsystems install at start-up and lower code calls: the wait
// hook of wait loops, the hook before a shell file operation and the document-progress hook; and
// the platform switch.
//
//   SetWaitHook({this, [](void* self) { static_cast<TApp*>(self)->Idle(); }});
//   while (!done) YieldWhileWaiting();
//
// Thread-safety: any thread. The hooks and the switch are atomic or guarded by a lock; install
// the hooks during start-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/callback.h"

namespace kestrix {

// A function with its context, called by YieldWhileWaiting.
using TWaitHook = TCallback<void()>;
// Installs the wait hook (the empty callback, or a null function, removes it).
void SetWaitHook(const TWaitHook& hook);
// Calls the wait hook, then sleeps 1 ms. Wait loops call it.
void YieldWhileWaiting();

// A function with its context, called before a shell file operation.
using TShellOperationHook = TCallback<void()>;
// Installs the shell-operation hook (the empty callback, or a null function, removes it).
void SetPreShellOperationHook(const TShellOperationHook& hook);
// Calls the shell-operation hook.
void CallPreShellOperationHook();

// The document-progress hook.
using TProgressHook = int64_t (*)();
// Installs the progress hook (null removes it).
void SetProgressHook(TProgressHook hook);
// Installs the progress hook and returns the previous one.
TProgressHook SwapProgressHook(TProgressHook hook);
// Puts back a hook returned by SwapProgressHook.
void RestoreProgressHook(TProgressHook previous);
namespace detail {
// The installed progress hook (null: none); read inline, since readers call it for every value.
extern constinit std::atomic<TProgressHook> gProgressHook;
} // namespace detail

// The hook's result; 0 when none is installed.
inline int64_t CallProgressHook() {
  const TProgressHook hook = detail::gProgressHook.load();
  return hook ? hook() : 0;
}

// Sets the process-wide platform switch (off at start).
void SetPlatformSwitch();
// Clears the platform switch.
void ClearPlatformSwitch();
// Sets or clears the switch's second flag (off at start).
void SetPlatformSwitchFlag(bool value);
// True when both the switch and its second flag are set.
bool IsPlatformSwitchOn();

// Sets the platform switch to the value for the scope, then back to what it was.
class TFlagOverride {
public:
  explicit TFlagOverride(bool value);
  ~TFlagOverride();
  TFlagOverride(const TFlagOverride&) = delete;
  TFlagOverride& operator=(const TFlagOverride&) = delete;

private:
  bool mPrevious;
};

} // namespace kestrix
