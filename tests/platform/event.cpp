#include "platform/event.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/sharedobjects.h"

using namespace kestrix::platform;
using kestrix::test::ChildProcess;
using kestrix::test::HelperPath;
using kestrix::test::UniqueName;

namespace {

// A private event, or a named one made here and a second object that joins it, so that every
// case runs against both implementations: signals go to `signaler`, waits to `waiter`.
struct EventPair {
  explicit EventPair(bool named)
      : made(named ? SyncKind::CreateOrTakeOver : SyncKind::Private, UniqueName("pair")),
        joined(named ? SyncKind::OpenOnly : SyncKind::Private, UniqueName("pair")), signaler(made),
        waiter(named ? joined : made) {}
  AutoResetEvent made;
  AutoResetEvent joined;
  AutoResetEvent& signaler;
  AutoResetEvent& waiter;
};

class AutoResetEventTest : public testing::TestWithParam<bool> {};

} // namespace

TEST_P(AutoResetEventTest, ASignalReleasesOneWaitThenTheEventIsClearAgain) {
  EventPair events(GetParam());
  ASSERT_TRUE(events.waiter.IsValid());
  EXPECT_EQ(events.waiter.WaitFor(0), WaitResult::TimedOut);
  events.signaler.Signal();
  EXPECT_EQ(events.waiter.WaitFor(0), WaitResult::Signaled);
  EXPECT_EQ(events.waiter.WaitFor(0), WaitResult::TimedOut);
}

TEST_P(AutoResetEventTest, TwoSignalsBeforeAWaitReleaseOneWaiter) {
  EventPair events(GetParam());
  events.signaler.Signal();
  events.signaler.Signal();
  EXPECT_EQ(events.waiter.WaitFor(0), WaitResult::Signaled);
  EXPECT_EQ(events.waiter.WaitFor(20), WaitResult::TimedOut);
}

TEST_P(AutoResetEventTest, ResetClearsAPendingSignal) {
  EventPair events(GetParam());
  events.signaler.Signal();
  events.signaler.Reset();
  EXPECT_EQ(events.waiter.WaitFor(0), WaitResult::TimedOut);
}

TEST_P(AutoResetEventTest, SignalWakesAThreadBlockedInWait) {
  EventPair events(GetParam());
  std::atomic<int> released{0};
  std::thread waiter([&] {
    if (events.waiter.Wait() == WaitResult::Signaled)
      ++released;
  });
  events.signaler.Signal();
  waiter.join();
  EXPECT_EQ(released, 1);
}

TEST_P(AutoResetEventTest, EachSignalReleasesAtMostOneOfManyWaiters) {
  EventPair events(GetParam());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (events.waiter.WaitFor(5000) == WaitResult::Signaled)
        ++released;
    });
  }
  // Each signal is followed by waiting until some waiter took it, so no signal coalesces.
  for (int i = 0; i < 4; ++i) {
    events.signaler.Signal();
    while (released.load() != i + 1)
      std::this_thread::yield();
  }
  for (std::thread& waiter : waiters)
    waiter.join();
  EXPECT_EQ(released, 4);
}

// Two threads wait with WaitUnless for each of many rounds that a third announces with one signal
// each; a waiter that sleeps through its round's signal times out and is counted.
struct TwoWaiters {
  static constexpr int kRounds = 2000;
  static constexpr uint32_t kWaitLimitMs = 2000;

  explicit TwoWaiters(AutoResetEvent& event) {
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([this, &event, i] {
        for (int wanted = 1; wanted <= kRounds; ++wanted) {
          const auto ready = [this, wanted] { return round.load() >= wanted; };
          while (!ready()) {
            // The round comes at once: a wait that times out slept through its signal.
            if (event.WaitUnless(ready, kWaitLimitMs) == WaitResult::TimedOut) {
              ++missed;
              return;
            }
          }
          seen[i].store(wanted);
        }
      });
    }
  }
  // Starts each round once both waiters saw the last one, then joins them.
  void Run(const std::function<void()>& signal) {
    for (int next = 1; next <= kRounds && missed.load() == 0; ++next) {
      while ((seen[0].load() != next - 1 || seen[1].load() != next - 1) && missed.load() == 0)
        std::this_thread::yield();
      round.store(next);
      signal();
    }
    for (std::thread& waiter : waiters)
      waiter.join();
  }

  std::atomic<int> round{0};
  std::atomic<int> seen[2] = {0, 0};
  std::atomic<int> missed{0};
  std::vector<std::thread> waiters;
};

TEST_P(AutoResetEventTest, TwoThreadsWaitingOnOneEventBothWakeForEverySignal) {
  EventPair events(GetParam());
  TwoWaiters two(events.waiter);
  two.Run([&] { events.signaler.Signal(); });
  EXPECT_EQ(two.missed.load(), 0);
  EXPECT_EQ(two.seen[0].load(), TwoWaiters::kRounds);
  EXPECT_EQ(two.seen[1].load(), TwoWaiters::kRounds);
}

INSTANTIATE_TEST_SUITE_P(PrivateAndNamed, AutoResetEventTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Named" : "Private";
                         });

TEST(Event, OpeningAMissingNameGivesAnInvalidEvent) {
  AutoResetEvent event(SyncKind::OpenOnly, UniqueName("missing"));
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(event.Error(), ENOENT);
  EXPECT_EQ(event.WaitFor(kWaitForever), WaitResult::Failed);
  event.Signal();
  event.Reset();
}

TEST(Event, AnObjectThatIsNoEventIsRefused) {
  const std::string name = UniqueName("foreign");
  SharedMemory foreign;
  ASSERT_EQ(foreign.Create(name, 4096, nullptr, SharedNamespace::Event), 0);
  std::memcpy(foreign.Data(), "garbage!", 8);
  AutoResetEvent event(SyncKind::OpenOnly, name);
  EXPECT_FALSE(event.IsValid());
  EXPECT_EQ(event.Error(), EINVAL);
  AutoResetEvent takeOver(SyncKind::CreateOrTakeOver, name);
  EXPECT_FALSE(takeOver.IsValid());
}

TEST(Event, NamedEventsAndMappingsLiveInSeparateNamespaces) {
  const std::string name = UniqueName("namespaces");
  SharedMemory mapping;
  ASSERT_EQ(mapping.Create(name, 4096), 0);
  AutoResetEvent event(SyncKind::OpenOnly, name);
  EXPECT_FALSE(event.IsValid());
}

TEST(Event, BothSleepersWakeForTheSignalOfAnEarlierBuild) {
  // An earlier build's signal stores 1 into the event's word and wakes one sleeper, and only
  // when the word was 0.
  const std::string name = UniqueName("earlier");
  AutoResetEvent event(SyncKind::CreateOrTakeOver, name);
  ASSERT_TRUE(event.IsValid());
  SharedMemory block;
  ASSERT_EQ(block.Open(name, nullptr, SharedNamespace::Event), 0);
  uint32_t* const word = static_cast<uint32_t*>(block.Data()) + 2;
  std::atomic<int> looked{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&] {
      // A waiter looks at its condition after it read the word it sleeps on: a signal after the
      // look is one it must wake for, one before it is what the condition covers.
      const auto look = [&] {
        ++looked;
        return false;
      };
      if (event.WaitUnless(look, 5000) == WaitResult::Signaled)
        ++woken;
    });
  }
  while (looked.load() != 2)
    std::this_thread::yield();
  if (std::atomic_ref<uint32_t>(*word).exchange(1) == 0)
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  for (std::thread& sleeper : sleepers)
    sleeper.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(NamedMutex, IsRecursiveForItsOwnerAndExcludesOtherThreads) {
  // The race checker refuses an unlock by a thread that does not hold the mutex, which this
  // test does on purpose; the ordinary tree runs it.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();
#endif
  for (const SyncKind kind : {SyncKind::Private, SyncKind::CreateOrTakeOver}) {
    NamedMutex mutex(kind, UniqueName("recursive"));
    ASSERT_TRUE(mutex.IsValid());
    ASSERT_EQ(mutex.Lock(), WaitResult::Signaled);
    ASSERT_EQ(mutex.Lock(), WaitResult::Signaled);
    WaitResult other = WaitResult::Failed;
    int otherUnlock = 0;
    std::thread([&] {
      other = mutex.LockFor(20);
      otherUnlock = mutex.Unlock();
    }).join();
    EXPECT_EQ(other, WaitResult::TimedOut);
    EXPECT_EQ(otherUnlock, EPERM);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(mutex.Unlock(), 0);
    std::thread([&] {
      other = mutex.LockFor(1000);
      mutex.Unlock();
    }).join();
    EXPECT_EQ(other, WaitResult::Signaled);
  }
}

TEST(NamedMutex, OpeningAMissingNameGivesAnInvalidMutex) {
  NamedMutex mutex(SyncKind::OpenOnly, UniqueName("missing"));
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(mutex.Lock(), WaitResult::Failed);
  EXPECT_EQ(mutex.Unlock(), EINVAL);
}

TEST(NamedMutex, AMutexLeftLockedByAnEndedThreadIsAbandoned) {
  // The race checker refuses an unlock by a thread that does not hold the mutex, which this
  // test does on purpose; the ordinary tree runs it.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();
#endif
  NamedMutex mutex(SyncKind::Private, "");
  std::thread([&] { mutex.Lock(); }).join();
  EXPECT_EQ(mutex.LockFor(1000), WaitResult::Abandoned);
  EXPECT_EQ(mutex.Unlock(), 0);
  EXPECT_EQ(mutex.LockFor(1000), WaitResult::Signaled);
  mutex.Unlock();
}

TEST(NamedMutex, AMutexHeldByAKilledProcessIsAbandoned) {
  // The race checker refuses an unlock by a thread that does not hold the mutex, which this
  // test does on purpose; the ordinary tree runs it.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP();
#endif
  const std::string name = UniqueName("killed");
  NamedMutex mutex(SyncKind::CreateOrTakeOver, name);
  ASSERT_TRUE(mutex.IsValid());
  ChildProcess child;
  ASSERT_TRUE(child.Start({HelperPath("platform_peer"), "hold-mutex", name}));
  ASSERT_EQ(child.ReadLine(), "ready");
  EXPECT_EQ(mutex.LockFor(0), WaitResult::TimedOut);
  child.Kill();
  child.Wait();
  EXPECT_EQ(mutex.LockFor(5000), WaitResult::Abandoned);
  EXPECT_EQ(mutex.Unlock(), 0);
  EXPECT_EQ(mutex.LockFor(0), WaitResult::Signaled);
  EXPECT_EQ(mutex.Unlock(), 0);
}
