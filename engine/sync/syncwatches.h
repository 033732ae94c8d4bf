// The network thread's watches of the tempo-sync controller, made on its I/O context: the wake
// counter's descriptor, by which the audio side hands over its changes, and the timers of the
// housekeeping, of a measurement's time requests and of the probes of peers.
//
// Threads: made, used and destroyed on the controller's network thread (the descriptor is released
// before the I/O service's thread is joined). Owned by the controller, which outlives its waits.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace kestrix {

struct TSyncWatches {
  explicit TSyncWatches(asio::io_context& context)
      : wake(context), housekeeping(context), measure(context), probes(context) {}

  asio::posix::stream_descriptor wake;
  asio::steady_timer housekeeping;
  asio::steady_timer measure;
  asio::steady_timer probes;
};

} // namespace kestrix
