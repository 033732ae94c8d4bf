/*
 * Checks that a critical section shuts out other threads and lets its holder enter again, directly
 * and through lock scopes. Each entry has to be matched by one leave before another thread gets
 * in.
 */
#include "core/criticalsection.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

TEST(CriticalSection, HolderMayEnterAgainAndOthersWaitUntilItLeftAsOften) {
  TCriticalSection section;
  std::atomic<bool> otherEntered{false};
  section.Enter();
  section.Enter();
  std::thread other([&] {
    const TCriticalSectionLock lock(&section);
    otherEntered = true;
  });
  // Gives the other thread time to enter if it could. A slow start can't make the check fail,
  // since the flag then stays false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(otherEntered);
  section.Leave();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // One of the two entries is still open, so the other thread must go on waiting.
  EXPECT_FALSE(otherEntered);
  section.Leave();
  other.join();
  EXPECT_TRUE(otherEntered);
}

TEST(CriticalSection, LockScopesKeepUpdatesWhole) {
  TCriticalSection section;
  int64_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const TCriticalSectionLock outer(&section);
        const TCriticalSectionLock inner(&section);
        // A plain read and write, which would lose updates without the lock. Leaving the inner
        // scope must not open the section early.
        total = total + 1;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(total, 80000);
}

} // namespace
} // namespace kestrix
