// The two sizes that divide the small-block pool's work from the general allocator's: what
// class-level allocation (core/allocation.h) hands out and what the pool's own layout
// (core/poollayout.h) sizes its classes by, so that both read one pair of numbers.
//
// Constants only; any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// The size from which requests go to the general allocator: 64.
inline constexpr int32_t kSmallBlockLimit = 64;
// The largest size that SmallObjectAllocate takes from the pool.
inline constexpr int32_t kLargestSmallObject = 256;

} // namespace kestrix
