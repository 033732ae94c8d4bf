// The process-wide pseudo-random generator: the Park-Miller "minimal standard" generator with
// multiplier 48271 (the sequence of std::minstd_rand). It is for sort pivots, test data and the
// engine; text that names objects other processes can see draws from the system's random source
// instead.
//
//   SetRandomState(1);
//   RandomNumber();                      // 48271
//
// Thread-safety: the state is shared by every thread; it is seeded once by a compare-and-swap,
// then advanced with plain stores, so threads calling at the same moment may receive the same
// number.
#pragma once

#include <cstdint>

namespace kestrix {

// The next value of the generator, in 1 .. 2147483646; seeds the generator on first use.
int32_t RandomNumber();
// The same as RandomNumber.
inline int32_t RandomInt() {
  return RandomNumber();
}
// The next value of the generator divided by 2147483647: above 0, at most 1.
float RandomUnit();
// The generator's state, seeding it first when it was never used.
int32_t GetRandomState();
// Replaces the generator's state; the next RandomNumber is the step after it.
void SetRandomState(int32_t state);

} // namespace kestrix
