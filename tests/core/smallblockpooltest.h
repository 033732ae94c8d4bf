// Helpers of the small-block pool's tests: a thread's blocks in use of a size, and a block of the
// pool of any size (of the sub-pool of its byte size below 64, of its tier from 64 on).
//
// Accounting is per thread: each thread allocates from a heap of its own. The tests that follow
// chunks from their creation use odd sizes that no other test and no string buffer (always of even
// size) touches, so that they see fresh sub-pools; the others count the blocks in use before and
// after.
#pragma once

#include "core/allocation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace kestrix::test {

// Blocks of the calling thread's sub-pool of the size handed out and not given back.
inline int32_t UsedBlocks(size_t size) {
  const TSmallBlockPoolState state = GetSmallBlockPoolState(size);
  EXPECT_TRUE(state.freeMapsMatchCounts) << "size " << size;
  return state.chunkCount * state.blocksPerChunk - state.freeBlockCount;
}

// A block of the pool: of the sub-pool of its byte size below 64, of its tier from 64 on.
inline void* Allocate(size_t size) {
  return size < size_t(kSmallBlockLimit) ? SmallBlockAllocate(size) : SmallObjectAllocate(size);
}

inline void Free(void* block, size_t size) {
  if (size < size_t(kSmallBlockLimit)) {
    SmallBlockFree(block, size);
    return;
  }
  SmallObjectFree(block, size);
}

} // namespace kestrix::test
