// Sync points: auto-reset events that one thread signals and another waits for, in one process or,
// when named, between two processes of the same user. Each signal releases at most one wait; an
// invalid sync point (a name another user owns) answers every wait at once.
//
//   TSingleSyncPoint toPeer(KSyncPointCreateNamed, "com.kestrix.chan.1.toPeer");
//   toPeer.Signal();
//   TSingleSyncPoint fromPeer(KSyncPointOpenNamed, "com.kestrix.chan.1.toPeer");  // the other
//   if (fromPeer.WaitFor(1000) == KSyncPointSignaled) ...                           // process
//
// Thread-safety: every operation may be called on any thread while the sync point exists.
// Lifetime: the event exists as long as its sync point; a named one until the last process that
// holds it lets go. The events themselves: core/design.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event.h"

namespace kestrix {

// The kinds of sync point.
enum ESyncPointKind : int32_t {
  KSyncPointUnnamed = 0,     // private to this process
  KSyncPointCreateNamed = 1, // the named event, made or joined
  KSyncPointOpenNamed = 2,   // the named event another process made; invalid when there is none
};

// The answers of the waits.
enum ESyncPointResult : int32_t {
  KSyncPointSignaled = 0,
  KSyncPointTimedOut = 1, // also any other failure of a valid event
  KSyncPointInvalid = 3,
};

// A time-out that never ends.
inline constexpr uint32_t KSyncPointInfinite = platform::kWaitForever;

class ISingleSyncPointImpl {
public:
  virtual ~ISingleSyncPointImpl() = default;
  // Whether the event exists.
  virtual bool IsValid() const = 0;
  // Waits until signalled: KSyncPointSignaled, or KSyncPointInvalid.
  virtual int32_t Wait() = 0;
  // Waits at most the milliseconds (KSyncPointInfinite: no limit): an ESyncPointResult.
  virtual int32_t WaitFor(uint32_t milliseconds) = 0;
  // Waits for a signal given after the call began unless `ready` answers true first, at most the
  // milliseconds: KSyncPointSignaled (either), KSyncPointTimedOut or KSyncPointInvalid. Every
  // waiter of this kind wakes at one signal (see platform::AutoResetEvent::WaitUnless).
  virtual int32_t WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds) = 0;
  // The threads in WaitUnless now, of every process (0 when not valid).
  virtual uint32_t Waiters() const = 0;
  // Sets the event; nothing when not valid.
  virtual void Signal() = 0;
  // Clears the event; nothing when not valid.
  virtual void Reset() = 0;
  // True once another process made the named event's memory smaller: signals no longer cross.
  virtual bool WasShrunk() const = 0;
};

// The sync point over this system's auto-reset event.
class LSingleSyncPoint final : public ISingleSyncPointImpl {
public:
  // The event of the kind (ESyncPointKind); another kind makes no event and is not valid.
  LSingleSyncPoint(int32_t kind, const std::string& name);
  LSingleSyncPoint(const LSingleSyncPoint&) = delete;
  LSingleSyncPoint& operator=(const LSingleSyncPoint&) = delete;

  bool IsValid() const override { return mValid; }
  int32_t Wait() override;
  int32_t WaitFor(uint32_t milliseconds) override;
  int32_t WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds) override;
  uint32_t Waiters() const override { return mValid ? mEvent->Waiters() : 0; }
  void Signal() override;
  void Reset() override;
  bool WasShrunk() const override { return mEvent && mEvent->WasShrunk(); }

private:
  std::unique_ptr<platform::AutoResetEvent> mEvent;
  bool mValid = false;
};

class TSingleSyncPoint {
public:
  // Makes the implementation for the kind (ESyncPointKind) and name.
  TSingleSyncPoint(int32_t kind, const std::string& name);
  TSingleSyncPoint(const TSingleSyncPoint&) = delete;
  TSingleSyncPoint& operator=(const TSingleSyncPoint&) = delete;

  // The implementation made for a kind and name.
  static std::unique_ptr<ISingleSyncPointImpl> SCreateImpl(int32_t kind, const std::string& name);

  // Forwarded to the implementation (see ISingleSyncPointImpl).
  bool IsValid() const { return mImpl->IsValid(); }
  int32_t Wait() { return mImpl->Wait(); }
  int32_t WaitFor(uint32_t milliseconds) { return mImpl->WaitFor(milliseconds); }
  int32_t WaitUnless(const std::function<bool()>& ready, uint32_t milliseconds) {
    return mImpl->WaitUnless(ready, milliseconds);
  }
  uint32_t Waiters() const { return mImpl->Waiters(); }
  void Signal() { mImpl->Signal(); }
  void Reset() { mImpl->Reset(); }
  bool WasShrunk() const { return mImpl->WasShrunk(); }

private:
  std::unique_ptr<ISingleSyncPointImpl> mImpl;
};

} // namespace kestrix
