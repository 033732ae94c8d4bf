// The engine root's pool access.
#include "engine/memory/enginepools.h"

#include "engine/memory/sharedmemorypool.h"

namespace kestrix {

void TEnginePools::Set(TSharedMemoryPool* first, TSharedMemoryPool* second) {
  mFirst = first;
  mSecond = second;
}

void* TEnginePools::Allocate(int32_t selector, size_t bytes) {
  // Any non-zero selector, -1 as well as 1, picks the first pool.
  TSharedMemoryPool* const pool = Pool(selector);
  return pool ? pool->Allocate(bytes) : nullptr;
}

// The selector must be the one the block was allocated with, as nothing here checks which pool it
// belongs to. While that pool is unset, the call does nothing.
void TEnginePools::Free(int32_t selector, void* block) {
  if (TSharedMemoryPool* const pool = Pool(selector))
    pool->Free(block);
}

TPoolStatistics TEnginePools::Statistics(int32_t selector) const {
  const TSharedMemoryPool* const pool = Pool(selector);
  if (!pool)
    return {0, 0, 0};
  return {pool->RegionBytes(), pool->UsedBytes(), pool->FreeBytes()};
}

void TEnginePools::Touch() {
  // Either pointer is null until Set supplies it.
  for (TSharedMemoryPool* pool : {mFirst, mSecond}) {
    if (pool)
      pool->KeepHot();
  }
}

} // namespace kestrix
