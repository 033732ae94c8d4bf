// Guards a shared mapping against another process that makes the object behind it smaller.
//
// A process that touches a page of a shared mapping beyond the end of its object gets SIGBUS,
// and any process that may open the object may shrink it (ftruncate). A guarded range turns that
// fault into a detach: the SIGBUS handler replaces the faulting page with a private zero page of
// this process, marks the guard and returns, so the instruction that faulted runs again on the
// zero page (each further lost page of the range the same way at its first touch). The owner asks
// `Tripped` at its next step and stops relying on the range; what the peer cut off is gone, the
// pages still within the object and what this process holds elsewhere stay. A fault outside every
// guarded range goes on to the handler installed before (the crash handler) or to the system's
// default action.
//
//   platform::MappingGuard guard;
//   if (const int error = guard.Guard(ring.Data(), ring.Size())) ...;
//   ...                                   // a peer truncates the object: nothing ends
//   if (guard.Tripped()) Detach();        // its lost pages are private zero pages now
//   guard.Release();                      // before the range is unmapped
//
// The handler is installed the first time a range is guarded; InstallCrashSignalHandlers, when
// it runs later, asks the guarded ranges first as well (RecoverGuardedFault). Up to
// kMaxGuardedRanges ranges are guarded at once in a process.
//
// Thread-safety: a guard is used by one thread at a time; Tripped may be asked from any thread.
// Lifetime: release the guard before the range is unmapped, once no thread touches it any more
// (the handler would otherwise map zero pages over memory that may belong to something else).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::platform {

// The most ranges guarded at once in a process: every segment of the engine area and the
// channels' rings and events.
inline constexpr int kMaxGuardedRanges = 8192;

class MappingGuard {
public:
  MappingGuard() = default;
  ~MappingGuard() { Release(); }
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // Guards the `size` bytes at `data` (whole pages); 0, or an errno value (EINVAL for an empty
  // range, EBUSY when this guard holds one, ENOSPC when kMaxGuardedRanges are guarded, or the
  // error of installing the handler).
  [[nodiscard]] int Guard(void* data, size_t size);
  // Stops guarding; safe when nothing is guarded.
  void Release();
  // Whether a fault in the range replaced a lost page with a private zero page since Guard.
  bool Tripped() const;

private:
  int mSlot = -1;
};

// For a SIGBUS at `address` (from a signal handler): when it lies in a guarded range, replaces
// the page holding it with a private zero page, marks its guard and answers true.
// Async-signal-safe.
bool RecoverGuardedFault(const void* address);

// The faults that guards recovered in this process since it started (any thread), so that an
// owner of many guards asks them only when the count moved.
uint64_t RecoveredGuardedFaults();

} // namespace kestrix::platform
