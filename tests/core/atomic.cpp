/*
 * Checks the atomic counter, the operations on plain integer words and the state word, first for
 * their results on one thread and then for lost updates on several. The state tests share one
 * scale: 0 is a fresh state, 1 is failed, 2 is ready, and each reference on a ready state adds one
 * more. A Release on a fresh state takes it to -1. Since the state shows itself just through
 * CountAboveOne, IsAboveZero and the results of its operations, the tests infer the number from
 * these.
 */
#include "core/atomic.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

// Runs the body on count threads at once and gives each its index from 0. All are joined before it
// returns, so bodies may capture the caller's locals by reference and the caller can read them
// afterwards without further locking.
void OnThreads(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t)
    threads.emplace_back(body, t);
  for (std::thread& thread : threads)
    thread.join();
}

TEST(Atomic, CounterOperationsReturnThePreviousValue) {
  TAtomicInt32 counter;
  EXPECT_EQ(counter.Load(), 0);
  EXPECT_EQ(counter.Increment(), 0);
  // Each result is the value before the change: Add finds 1 and makes 11, Decrement finds 11 and
  // makes 10, and the subtraction leaves 6.
  EXPECT_EQ(counter.Add(10), 1);
  EXPECT_EQ(counter.Decrement(), 11);
  counter -= 4;
  EXPECT_EQ(counter.Load(), 6);
  EXPECT_EQ(counter.Exchange(-3), 6);
  EXPECT_EQ(counter.Load(), -3);
  EXPECT_EQ(TAtomicInt32(7).Load(), 7);
}

TEST(Atomic, CounterLosesNoChangeUnderSeveralThreads) {
  TAtomicInt32 counter;
  OnThreads(4, [&](int t) {
    for (int i = 0; i < 50000; ++i) {
      if (t % 2 == 0)
        counter.Increment();
      else
        counter.Add(3);
    }
  });
  // Threads 0 and 2 add 1 in each pass, 50000 apiece; threads 1 and 3 add 3, 150000 apiece.
  // Together that is 400000.
  EXPECT_EQ(counter.Load(), 2 * 50000 + 2 * 150000);
}

TEST(Atomic, Add64ReturnsThePreviousLowWordSignExtended) {
  int64_t word = 0x180000000;
  // The low word of 0x180000000 is 0x80000000, which is INT32_MIN when read as signed. Just the
  // result is narrowed: the addition itself covers all 64 bits.
  EXPECT_EQ(AtomicAdd64(&word, 5), static_cast<int64_t>(INT32_MIN));
  EXPECT_EQ(word, 0x180000005);
  int64_t small = 41;
  EXPECT_EQ(AtomicAdd64(&small, -1), 41);
  EXPECT_EQ(small, 40);
}

TEST(Atomic, WordOperationsReturnTheValueFound) {
  int32_t flag = 0;
  EXPECT_EQ(AtomicTestAndSet(&flag), 0);
  EXPECT_EQ(AtomicTestAndSet(&flag), 1);
  EXPECT_EQ(flag, 1);

  int32_t word = 5;
  // A refused exchange returns the value found and leaves the word alone. A caller detects success
  // by comparing the result with the value it expected.
  EXPECT_EQ(AtomicCompareExchange(&word, 4, 9), 5);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(AtomicCompareExchange(&word, 5, 9), 5);
  EXPECT_EQ(word, 9);

  int64_t wide = 0x100000000;
  // The low half of the word equals the expected 0, so a comparison of 32 bits alone would let
  // this exchange through.
  EXPECT_EQ(AtomicCompareExchange64(&wide, 0, 1), 0x100000000);
  EXPECT_EQ(AtomicCompareExchange64(&wide, 0x100000000, -1), 0x100000000);
  EXPECT_EQ(wide, -1);
}

TEST(Atomic, StoreMaxOnlyRaises) {
  int32_t word = 10;
  AtomicStoreMax(&word, 3);
  EXPECT_EQ(word, 10);
  AtomicStoreMax(&word, 12);
  EXPECT_EQ(word, 12);
  int32_t shared = INT32_MIN;
  OnThreads(4, [&](int t) {
    for (int i = 0; i < 20000; ++i)
      AtomicStoreMax(&shared, i * 4 + t);
  });
  // Every thread raises the word through its own series. The highest value of all is the last one
  // of thread 3, 79999, and a smaller value stored late must not replace it.
  EXPECT_EQ(shared, 19999 * 4 + 3);
}

// A state word brought to the value (-1 or above) by the class's own operations.
void Bring(TAtomicState& state, int32_t value) {
  // A Release on a fresh state goes from 0 to -1, so -1 is the one negative value that can be
  // reached.
  if (value < 0) {
    state.Release();
    return;
  }
  // The value is climbed step by step. For 4, SetFailed gives 1, SetReady gives 2, and two
  // references lead to 3 and 4.
  if (value >= 1)
    state.SetFailed();
  if (value >= 2)
    state.SetReady();
  for (int32_t i = 2; i < value; ++i)
    state.AddRefIfNonZero();
}

TEST(Atomic, StateTransitionsFollowTheirRules) {
  struct {
    int32_t start;
    bool clearUnlessReady;
    int32_t afterClear;
    bool tryClearFailed;
    bool addRef;
    int32_t afterAddRef;
  } const cases[] = {
      {-1, true, -1, false, true, 0}, {0, true, 0, false, false, 0}, {1, true, 0, true, true, 2},
      {2, false, 2, false, true, 3},  {3, false, 3, false, true, 4},
  };
  // Each operation gets a fresh state brought to the same start, since the one before may have
  // changed its own.
  for (const auto& c : cases) {
    TAtomicState clear;
    Bring(clear, c.start);
    ASSERT_EQ(clear.CountAboveOne(), c.start > 1 ? c.start - 1 : 0) << c.start;
    EXPECT_EQ(clear.ClearUnlessReady(), c.clearUnlessReady) << c.start;
    EXPECT_EQ(clear.CountAboveOne(), c.afterClear > 1 ? c.afterClear - 1 : 0) << c.start;
    EXPECT_EQ(clear.IsAboveZero(), c.afterClear > 0) << c.start;

    TAtomicState failed;
    Bring(failed, c.start);
    EXPECT_EQ(failed.TryClearFailed(), c.tryClearFailed) << c.start;

    TAtomicState referenced;
    Bring(referenced, c.start);
    EXPECT_EQ(referenced.AddRefIfNonZero(), c.addRef) << c.start;
    // Release returns the value before it lowers it, which reveals what AddRefIfNonZero left. From
    // 3 the reference makes 4 and Release answers 4; from 0 the reference is refused and it
    // answers 0.
    EXPECT_EQ(referenced.Release(), c.afterAddRef) << c.start;
  }
}

TEST(Atomic, WaitReadyThenClearWaitsForReadyAndRefusesAStateInUse) {
  TAtomicState inUse;
  // Ready is 2 and the reference makes 3. The refused clear must leave that as it is, so the count
  // above one stays 2.
  inUse.SetReady();
  inUse.AddRefIfNonZero();
  EXPECT_FALSE(inUse.WaitReadyThenClear());
  EXPECT_EQ(inUse.CountAboveOne(), 2);

  TAtomicState ready;
  ready.SetReady();
  EXPECT_TRUE(ready.WaitReadyThenClear());
  EXPECT_FALSE(ready.IsAboveZero());

  TAtomicState pending;
  pending.SetFailed();
  std::thread setter([&] {
    // The delay lets the main thread start waiting on the failed state first. The result is the
    // same if the setter happens to be faster.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pending.SetReady();
  });
  EXPECT_TRUE(pending.WaitReadyThenClear());
  setter.join();
  EXPECT_FALSE(pending.IsAboveZero());
}

TEST(Atomic, StateReferencesBalanceUnderSeveralThreads) {
  TAtomicState state;
  state.SetReady();
  OnThreads(4, [&](int) {
    for (int i = 0; i < 20000; ++i) {
      // The ready state's own 2 stays below all references, so no thread can find zero here. Each
      // pass gives back what it took, and the final count above one is 1.
      ASSERT_TRUE(state.AddRefIfNonZero());
      state.Release();
    }
  });
  EXPECT_EQ(state.CountAboveOne(), 1);
  EXPECT_TRUE(state.WaitReadyThenClear());
}

} // namespace
} // namespace kestrix
