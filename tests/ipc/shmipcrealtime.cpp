// Needs real time: the shared-memory channel's spin budget on the system's clock and preemption
// count. The budget's rules are tested on a clock of the tests' own (shmipcchannel.cpp); this
// smoke test only shows that the system's source drives them, and prints its margins.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/shm/spinbudget.h"

namespace kestrix::test {
namespace {

TEST(ShmIPCRealtime, AWatchOnTheSystemClockLastsItsLengthAndFindsWhatAnotherThreadSets) {
  TShmSpinBudget spin;
  const std::chrono::nanoseconds budget = spin.Budget();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(spin.SpinUntil([] { return false; }));
  const auto watched = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(watched, budget);
  std::printf("a missed watch of %lld ns lasted %lld ns (margin %lld ns)\n",
              static_cast<long long>(budget.count()),
              static_cast<long long>(std::chrono::nanoseconds(watched).count()),
              static_cast<long long>(std::chrono::nanoseconds(watched - budget).count()));

  // A flag that another thread sets is found by a watch; on a loaded machine the thread may start
  // only after many watches, each a fresh look.
  std::atomic<bool> set{false};
  std::thread setter([&set] { set.store(true); });
  int watches = 1;
  while (!spin.SpinUntil([&set] { return set.load(); }) && watches < 1000000) {
    ++watches;
  }
  setter.join();
  EXPECT_TRUE(set.load());
  std::printf("the flag set by another thread was found in watch %d\n", watches);
  // A watch that found the peer makes the next one whole.
  EXPECT_GE(spin.Budget(), KShmSpinTime);
}

} // namespace
} // namespace kestrix::test
