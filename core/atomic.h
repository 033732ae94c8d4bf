// Atomic counters, words and states for code that must not block.
//
// Every read-modify-write here is one locked instruction or a compare-and-swap loop over one, with
// full ordering; the plain reads (Load, the TAtomicState queries) may be stale at once. Nothing
// takes a lock or allocates, so the engine's audio threads use them freely.
//
//   TAtomicInt32 users;
//   if (users.Increment() == 0) FirstUserArrived();
//
//   TAtomicState segment;              // 0 free, 1 allocation failed, 2 ready
//   segment.SetReady();
//   if (segment.AddRefIfNonZero()) { Use(); segment.Release(); }
//
// Thread-safety: any thread. The free functions take words the caller keeps alive and aligned to
// their size.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

// A 32-bit counter changed only with locked instructions.
class TAtomicInt32 {
public:
  explicit TAtomicInt32(int32_t value = 0) : mValue(value) {}
  TAtomicInt32(const TAtomicInt32&) = delete;
  TAtomicInt32& operator=(const TAtomicInt32&) = delete;

  // Adds 1; returns the value before.
  int32_t Increment() { return mValue.fetch_add(1); }
  // Subtracts 1; returns the value before.
  int32_t Decrement() { return mValue.fetch_sub(1); }
  // Adds n; returns the value before.
  int32_t Add(int32_t n) { return mValue.fetch_add(n); }
  // Subtracts n.
  TAtomicInt32& operator-=(int32_t n) {
    mValue.fetch_sub(n);
    return *this;
  }
  // Stores n; returns the value before.
  int32_t Exchange(int32_t n) { return mValue.exchange(n); }
  // The current value, read without a locked instruction.
  int32_t Load() const { return mValue.load(std::memory_order_relaxed); }
  // The current value; what the thread that stored it did before comes before what follows.
  int32_t LoadAcquire() const { return mValue.load(std::memory_order_acquire); }

private:
  std::atomic<int32_t> mValue;
};
static_assert(sizeof(TAtomicInt32) == 4, "the counter is one 32-bit word");

// Adds n to the 64-bit word; returns the value before, cut to its low 32 bits and sign-extended.
inline int64_t AtomicAdd64(int64_t* word, int64_t n) {
  return static_cast<int32_t>(std::atomic_ref<int64_t>(*word).fetch_add(n));
}

// Stores 1 in the word; returns the value before.
inline int32_t AtomicTestAndSet(int32_t* word) {
  return std::atomic_ref<int32_t>(*word).exchange(1);
}

// Stores desired in the word when it holds expected; returns the value found.
inline int32_t AtomicCompareExchange(int32_t* word, int32_t expected, int32_t desired) {
  std::atomic_ref<int32_t>(*word).compare_exchange_strong(expected, desired);
  return expected;
}

// Stores desired in the 64-bit word when it holds expected; returns the value found.
inline int64_t AtomicCompareExchange64(int64_t* word, int64_t expected, int64_t desired) {
  std::atomic_ref<int64_t>(*word).compare_exchange_strong(expected, desired);
  return expected;
}

// Raises the word to at least n; writes nothing when it already is.
inline void AtomicStoreMax(int32_t* word, int32_t n) {
  std::atomic_ref<int32_t> value(*word);
  int32_t current = value.load();
  while (current < n && !value.compare_exchange_weak(current, n)) {
  }
}

// A 32-bit state word changed by compare-and-swap. The engine's memory segments use 0 (free),
// 1 (allocation failed) and 2 (ready); AddRefIfNonZero and Release count users on top of a
// non-zero state.
class TAtomicState {
public:
  TAtomicState() = default;
  TAtomicState(const TAtomicState&) = delete;
  TAtomicState& operator=(const TAtomicState&) = delete;

  // Stores 1.
  void SetFailed() { mState.store(1); }
  // Stores 2.
  void SetReady() { mState.store(2); }
  // Makes a failed state free; true unless the state is 2 or more.
  bool ClearUnlessReady();
  // True only when this call turned a failed state (1) into free (0).
  bool TryClearFailed();
  // Adds 1 unless the state is 0; true when it did.
  bool AddRefIfNonZero();
  // Subtracts 1; returns the state before.
  int32_t Release() { return mState.fetch_sub(1); }
  // Spins while the state is 0 or 1, then turns a ready state (2) into free; false as soon as the
  // state is above 2 (in use).
  bool WaitReadyThenClear();
  // True when the state is above 0 (plain read).
  bool IsAboveZero() const { return mState.load(std::memory_order_relaxed) > 0; }
  // The state minus 1, never below 0 (plain read).
  int32_t CountAboveOne() const {
    const int32_t state = mState.load(std::memory_order_relaxed);
    return state > 1 ? state - 1 : 0;
  }

private:
  std::atomic<int32_t> mState{0};
};
static_assert(sizeof(TAtomicState) == 4, "the state is one 32-bit word");

} // namespace kestrix
