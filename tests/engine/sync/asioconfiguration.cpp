// asio is configured once for the project: a file that includes it before any standard header
// decides as every other file does. (asio decides aligned allocation from a macro of the standard
// library's configuration, which such a file has not seen yet; two files that decided differently
// would pair one's allocation of a handler with the other's release.) This file includes asio
// first, and its handlers are allocated here and run and released on the library's network thread.
#include <asio/post.hpp>

#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) || !defined(ASIO_DISABLE_FENCED_BLOCK)
#error "asio without the project's configuration"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "engine/sync/discoveryservice.h"
#include "engine/sync/discoverysockets.h"

namespace kestrix {
namespace {

TEST(AsioConfiguration, HandlersMadeInAFileThatIncludesAsioFirstRunOnTheNetworkThread) {
  TDiscoveryIoService io;
  constexpr int kHandlers = 1000;
  std::atomic<int> ran{0};
  std::promise<void> done;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(io.Parts().context, [&] {
      if (++ran == kHandlers)
        done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), kHandlers);
}

} // namespace
} // namespace kestrix
