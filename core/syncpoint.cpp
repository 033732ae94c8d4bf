// Sync points over the platform's auto-reset events.
#include "core/syncpoint.h"

namespace kestrix {
namespace {

bool SyncKindOf(int32_t kind, platform::SyncKind& syncKind) {
  switch (kind) {
  case KSyncPointUnnamed:
    syncKind = platform::SyncKind::Private;
    return true;
  case KSyncPointCreateNamed:
    syncKind = platform::SyncKind::CreateOrTakeOver;
    return true;
  case KSyncPointOpenNamed:
    syncKind = platform::SyncKind::OpenOnly;
    return true;
  // An unknown number leaves syncKind untouched; the false result tells the constructor to make no
  // event.
  default:
    return false;
  }
}

} // namespace

// After an unknown kind mEvent stays null and mValid false, so the methods here test mValid before
// they touch mEvent.
LSingleSyncPoint::LSingleSyncPoint(int32_t kind, const std::string& name) {
  platform::SyncKind syncKind = platform::SyncKind::Private;
  if (!SyncKindOf(kind, syncKind))
    return;
  mEvent = std::make_unique<platform::AutoResetEvent>(syncKind, name);
  // An event object can exist and still be invalid, so its own answer is stored once here; the
  // waits and signals go by this stored value.
  mValid = mEvent->IsValid();
}

int32_t LSingleSyncPoint::Wait() {
  return WaitFor(KSyncPointInfinite);
}

int32_t LSingleSyncPoint::WaitFor(uint32_t milliseconds) {
  if (!mValid)
    return KSyncPointInvalid;
  // Whatever is not Signaled is reported as a time-out, so a caller cannot tell a failed wait from
  // an expired one.
  return mEvent->WaitFor(milliseconds) == platform::WaitResult::Signaled ? KSyncPointSignaled
                                                                         : KSyncPointTimedOut;
}

int32_t LSingleSyncPoint::WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds) {
  if (!mValid)
    return KSyncPointInvalid;
  // Signaled also covers the case that ready answered true, so this result does not prove that a
  // signal was given.
  return mEvent->WaitUnless(ready, milliseconds) == platform::WaitResult::Signaled
             ? KSyncPointSignaled
             : KSyncPointTimedOut;
}

void LSingleSyncPoint::Signal() {
  if (mValid)
    mEvent->Signal();
}

void LSingleSyncPoint::Reset() {
  if (mValid)
    mEvent->Reset();
}

TSingleSyncPoint::TSingleSyncPoint(int32_t kind, const std::string& name)
    : mImpl(SCreateImpl(kind, name)) {}

std::unique_ptr<ISingleSyncPointImpl> TSingleSyncPoint::SCreateImpl(int32_t kind,
                                                                    const std::string& name) {
  return std::make_unique<LSingleSyncPoint>(kind, name);
}

} // namespace kestrix
