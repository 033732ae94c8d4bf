// The notifying weak reference: the callback runs while a local guard cell tracks whether the
// weak pointer survives it.
#include "core/ptr.h"

namespace kestrix {

TNotifyingWeakPtrBase::~TNotifyingWeakPtrBase() {
  SetTarget(nullptr);
  if (mGuardCell != nullptr) {
    *mGuardCell = nullptr;
  }
}

void TNotifyingWeakPtrBase::TargetGone() {
  TForgetable* const target = mTarget;
  TNotifyingWeakPtrBase* guard = this;
  mGuardCell = &guard;
  mCallback(target);
  if (guard == nullptr) {
    return;
  }
  mGuardCell = nullptr;
  // A callback that aimed this pointer at another object keeps that new target.
  if (mTarget == target) {
    mTarget = nullptr;
  }
}

} // namespace kestrix
