// Guards a shared mapping against another process that makes the object behind it smaller.
//
// A process that touches a page of a shared mapping beyond the end of its object gets SIGBUS,
// and any process that may open the object may shrink it (ftruncate). A guarded range turns that
// fault into a detach: the SIGBUS handler replaces the whole range with private zero pages of this
// process, marks the guard and returns, so the instruction that faulted runs again on the zero
// pages. The owner asks `Tripped` at its next step and stops using the range; what the peer
// wrote is gone, what this process holds elsewhere stays. A fault outside every guarded range
// goes on to the handler installed before (the crash handler) or to the system's default action.
//
//   platform::MappingGuard guard;
//   if (const int error = guard.Guard(ring.Data(), ring.Size())) ...;
//   ...                                   // a peer truncates the object: nothing ends
//   if (guard.Tripped()) Detach();        // the range now holds private zero pages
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

namespace kestrix::platform {

// The most ranges guarded at once in a process.
inline constexpr int kMaxGuardedRanges = 1024;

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
  // Whether a fault in the range replaced it with private zero pages since Guard.
  bool Tripped() const;

private:
  int mSlot = -1;
};

// For a SIGBUS at `address` (from a signal handler): when it lies in a guarded range, replaces
// that range with private zero pages, marks its guard and answers true. Async-signal-safe.
bool RecoverGuardedFault(const void* address);

} // namespace kestrix::platform
