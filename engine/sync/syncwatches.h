// The network thread's watches of the tempo-sync controller, on its I/O context: the wake
// counter's descriptor, by which the audio side hands over its changes, and the controller's clock
// (`ISyncClock`): the host counter read in microseconds, and one asio steady timer for each of the
// controller's timers. A timer armed again or cancelled drops its pending handler even when asio
// had already queued its completion: each arming has a number, and a completion runs the handler
// only while its number is the timer's latest.
//
// Threads: made on the thread that makes the controller, before the network thread runs anything
// of it; armed, cancelled and run on the network thread; Now from any thread. Ownership: owned by
// the controller, which releases the descriptor and stops the I/O service (joining the network
// thread) before the watches go.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/sync/syncclock.h"

namespace kestrix {

struct TSyncWatches final : ISyncClock {
  using TCounter = int64_t (*)();

  TSyncWatches(asio::io_context& context, TCounter readCounter, double perTick)
      : wake(context), timers{asio::steady_timer(context), asio::steady_timer(context),
                              asio::steady_timer(context)},
        counter(readCounter), microsecondsPerTick(perTick) {}

  int64_t Now() const override {
    return std::llround(static_cast<double>(counter()) * microsecondsPerTick);
  }

  void Arm(ESyncTimer timer, int64_t after, THandler handler) override {
    const auto at = static_cast<size_t>(timer);
    const uint64_t arming = ++armings[at];
    timers[at].expires_after(std::chrono::microseconds(after > 0 ? after : 0));
    timers[at].async_wait(
        [this, at, arming, run = std::move(handler)](const std::error_code& error) {
          if (!error && armings[at] == arming)
            run();
        });
  }

  void Cancel(ESyncTimer timer) override {
    const auto at = static_cast<size_t>(timer);
    ++armings[at];
    timers[at].cancel();
  }

  asio::posix::stream_descriptor wake;
  std::array<asio::steady_timer, KSyncTimers> timers;
  std::array<uint64_t, KSyncTimers> armings{};
  TCounter counter;
  double microsecondsPerTick;
};

} // namespace kestrix
