// `TEnginePools`: the engine root's access to its two shared-memory pools (the first for a
// non-zero selector, the second for 0), their statistics and the keep-hot touch.
//
//   pools.Set(first, second);                     // when the engine is obtained
//   void* block = pools.Allocate(1, 200);
//   pools.Free(1, block);
//
// Thread-safety: as the pools themselves (one allocating thread at a time per pool). Lifetime: a
// member of the engine root; the pools outlive it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

class TSharedMemoryPool;

// A pool's capacity (its regions), the bytes of blocks in use and the bytes free.
struct TPoolStatistics {
  int64_t capacity;
  int64_t used;
  int64_t free;
};

class TEnginePools {
public:
  void Set(TSharedMemoryPool* first, TSharedMemoryPool* second);
  TSharedMemoryPool* First() const { return mFirst; }
  TSharedMemoryPool* Second() const { return mSecond; }

  // A block of `bytes` from the first pool when `selector` is non-zero, else from the second;
  // null when that pool is not set.
  void* Allocate(int32_t selector, size_t bytes);
  // Gives the block back to the pool it came from (its bytes leave the pool's used bytes).
  void Free(int32_t selector, void* block);
  // The statistics of the first (selector non-zero) or second pool; zeros when it is not set.
  TPoolStatistics Statistics(int32_t selector) const;
  // Touches the next region of each pool.
  void Touch();

private:
  TSharedMemoryPool* Pool(int32_t selector) const { return selector != 0 ? mFirst : mSecond; }

  TSharedMemoryPool* mFirst = nullptr;
  TSharedMemoryPool* mSecond = nullptr;
};

} // namespace kestrix
