// `WakeCounter`: a kernel counter (eventfd) that one side bumps to wake a thread waiting on its
// descriptor, usually through an event loop that polls it.
//
//   platform::WakeCounter wake;
//   wake.Signal();                 // any thread: never blocks, never allocates
//   ... the loop sees wake.Descriptor() readable, then calls wake.Drain()
//
// The descriptor is non-blocking and close-on-exec. Signal is a single write(2) of 8 bytes: it
// neither allocates nor waits (a counter at its maximum keeps its value; the waiter is awake
// anyway). Thread-safety: Signal and Drain from any thread while the object exists.
// Lifetime: the owner keeps it alive while a loop watches the descriptor.
#pragma once

#include <cstdint>

namespace kestrix::platform {

class WakeCounter {
public:
  // Opens the counter; IsValid tells whether that worked.
  WakeCounter();
  ~WakeCounter();
  WakeCounter(const WakeCounter&) = delete;
  WakeCounter& operator=(const WakeCounter&) = delete;

  // False when the counter could not be opened (Error gives the errno).
  bool IsValid() const { return mDescriptor >= 0; }
  int Error() const { return mError; }
  // The descriptor to watch for readability (-1 when not valid).
  int Descriptor() const { return mDescriptor; }
  // Adds one to the counter, waking a waiter.
  void Signal();
  // Reads and clears the counter; the number of signals since the last drain (0 when none).
  uint64_t Drain();

private:
  int mDescriptor = -1;
  int mError = 0;
};

} // namespace kestrix::platform
