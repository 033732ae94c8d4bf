// `ISyncClock`: the host clock and the timers that the tempo-sync controller's network thread runs
// on. The controller's own watches (engine/sync/syncwatches.h) read the host counter and wait on
// asio timers of the network thread; a simulation implements the same interface with a clock of
// its own and runs the handlers at its simulated times, so that the controller's own code (its
// bursts, windows, pass-overs and housekeeping) is what runs on simulated links.
//
//   clock.Arm(ESyncTimer::Probes, 200000, [this] { ExpireProbes(); });
//   clock.Arm(ESyncTimer::Probes, 50000, [this] { ExpireProbes(); });   // replaces the first
//
// Threads: Now from any thread (the audio side reads it every buffer, so it never waits); Arm and
// Cancel on the network thread only, and the handlers run there. Ownership: the controller owns its
// own watches; a clock handed in through the options is the caller's and outlives the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestrix {

// The controller's timers: its housekeeping, the spacing and reply window of a burst of time
// requests, and the reply windows of its probes.
enum class ESyncTimer : uint8_t { Housekeeping, Burst, Probes };
inline constexpr size_t KSyncTimers = 3;

class ISyncClock {
public:
  using THandler = std::function<void()>;

  virtual ~ISyncClock() = default;
  // The host time in microseconds.
  virtual int64_t Now() const = 0;
  // Runs the handler on the network thread `after` microseconds from now (at once when that is not
  // above 0), unless the timer is armed again or cancelled first: a handler replaced or cancelled
  // never runs.
  virtual void Arm(ESyncTimer timer, int64_t after, THandler handler) = 0;
  virtual void Cancel(ESyncTimer timer) = 0;
};

} // namespace kestrix
