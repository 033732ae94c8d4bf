// The process-wide hooks and the platform switch.
#include "core/processhooks.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"

namespace kestrix {
namespace {

// Keeps two lockable callback slots, an atomic progress hook and two atomic flags, all shared by
// the whole process. Installing replaces a slot's callback under its lock; calling copies it out
// under that lock and runs the copy afterwards.
template <class THook> struct THookSlot {
  std::mutex lock;
  THook hook;
};

THookSlot<TWaitHook>& WaitHookSlot() {
  // Allocated on first use and never deleted, so the slot still works for calls made while static
  // objects are being destroyed.
  static THookSlot<TWaitHook>* const slot = new THookSlot<TWaitHook>;
  return *slot;
}

THookSlot<TShellOperationHook>& ShellOperationHookSlot() {
  static THookSlot<TShellOperationHook>* const slot = new THookSlot<TShellOperationHook>;
  return *slot;
}

template <class THook> void Install(THookSlot<THook>& slot, const THook& hook) {
  const std::lock_guard<std::mutex> guard(slot.lock);
  slot.hook = hook;
}

template <class THook> void Call(THookSlot<THook>& slot) {
  THook hook;
  {
    const std::lock_guard<std::mutex> guard(slot.lock);
    hook = slot.hook;
  }
  // Runs unlocked, so a hook may install another without deadlock; a replaced hook can still be
  // running after Install returns, so its context must outlive that call.
  hook();
}

std::atomic<bool> gPlatformSwitch{false};
std::atomic<bool> gPlatformSwitchFlag{false};

} // namespace

constinit std::atomic<TProgressHook> detail::gProgressHook{nullptr};

void SetWaitHook(const TWaitHook& hook) {
  Install(WaitHookSlot(), hook);
}

void YieldWhileWaiting() {
  Call(WaitHookSlot());
  platform::SleepMilliseconds(1);
}

void SetPreShellOperationHook(const TShellOperationHook& hook) {
  Install(ShellOperationHookSlot(), hook);
}

void CallPreShellOperationHook() {
  Call(ShellOperationHookSlot());
}

void SetProgressHook(TProgressHook hook) {
  detail::gProgressHook.store(hook);
}

TProgressHook SwapProgressHook(TProgressHook hook) {
  return detail::gProgressHook.exchange(hook);
}

void RestoreProgressHook(TProgressHook previous) {
  detail::gProgressHook.store(previous);
}

void SetPlatformSwitch() {
  gPlatformSwitch.store(true);
}

void ClearPlatformSwitch() {
  gPlatformSwitch.store(false);
}

void SetPlatformSwitchFlag(bool value) {
  gPlatformSwitchFlag.store(value);
}

bool IsPlatformSwitchOn() {
  // Two separate loads, not one snapshot of both flags.
  return gPlatformSwitch.load() && gPlatformSwitchFlag.load();
}

TFlagOverride::TFlagOverride(bool value) : mPrevious(gPlatformSwitch.exchange(value)) {}

TFlagOverride::~TFlagOverride() {
  // Overwrites any change made during the scope, so nested overrides must end in reverse order.
  gPlatformSwitch.store(mPrevious);
}

} // namespace kestrix
