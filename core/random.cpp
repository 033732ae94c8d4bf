// The process-wide random generator.
//
// The generator's state is one process-wide 32-bit value, 0 until first use and afterwards always
// in 1 .. 2147483646 (unless a caller sets another value); every step is Schrage's form of
// 48271 * state mod (2^31 - 1), which never overflows 32 bits.
#include "core/random.h"

#include <atomic>

#include "platform/clock.h"

namespace kestrix {
namespace {

constexpr int32_t kModulus = 2147483647;
constexpr int32_t kMultiplier = 48271;
constexpr int32_t kQuotient = 44488; // kModulus / kMultiplier
constexpr int32_t kRemainder = 3399; // kModulus % kMultiplier

std::atomic<int32_t> gRandomState{0};

// The seed taken on first use: the time in seconds shifted left by 8, with the low 8 bits of the
// millisecond clock below, reduced into the generator's range 1 .. kModulus - 1 (a seed of 0 or
// of kModulus itself would make the generator stand still).
int32_t SeedFromClock() {
  const auto seconds = static_cast<uint64_t>(platform::RealtimeSeconds());
  const auto ticks = static_cast<uint64_t>(platform::MonotonicMilliseconds());
  const auto low = static_cast<int32_t>(static_cast<uint32_t>((seconds << 8) | (ticks & 0xFF)));
  int64_t seed = static_cast<int64_t>(low) % kModulus;
  if (seed < 0)
    seed += kModulus;
  return seed == 0 ? 1 : static_cast<int32_t>(seed);
}

int32_t SeededState() {
  int32_t state = gRandomState.load(std::memory_order_relaxed);
  if (state != 0)
    return state;
  int32_t expected = 0;
  const int32_t seed = SeedFromClock();
  if (gRandomState.compare_exchange_strong(expected, seed, std::memory_order_relaxed))
    return seed;
  return expected;
}

int32_t NextState(int32_t state) {
  int32_t next = kMultiplier * (state % kQuotient) - kRemainder * (state / kQuotient);
  if (next <= 0)
    next += kModulus;
  return next;
}

int32_t Advance() {
  const int32_t next = NextState(SeededState());
  gRandomState.store(next, std::memory_order_relaxed);
  return next;
}

} // namespace

int32_t RandomNumber() {
  return Advance();
}

float RandomUnit() {
  return static_cast<float>(Advance()) / static_cast<float>(kModulus);
}

int32_t GetRandomState() {
  return SeededState();
}

void SetRandomState(int32_t state) {
  gRandomState.store(state, std::memory_order_relaxed);
}

} // namespace kestrix
