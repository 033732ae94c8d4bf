// Class-level allocation: every framework object and every string buffer is allocated here.
// Requests below `GetSmallBlockLimit()` (64 bytes) are served by the small-block pool, one
// sub-pool per byte size, larger ones by the general allocator (core/memory.h); every free states
// its size, so blocks carry no header. A class gets this allocation by deriving from `AAllocatable`
// (or, for objects of 64 to 256 bytes made in large numbers, through `SmallObjectAllocate`):
//
//   class TPoint : public AAllocatable { int32_t x, y; };
//   TPoint* p = new TPoint;   // an 8-byte block of the pool
//
// Thread-safety: any thread may allocate and free, also blocks another thread allocated; each
// thread has a heap of its own. Sub-pools live until the process ends. A bad free ends the process
// ("Memory corrupt: "). The pool's workings: core/design.md.
#pragma once

#include "core/memory.h"
#include "core/poolsizes.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kestrix {

// The size from which requests go to the general allocator: kSmallBlockLimit (core/poolsizes.h).
int32_t GetSmallBlockLimit();

// Allocates one block of size bytes (0 to 63) from the pool, a larger one from the general
// allocator; never returns null.
void* SmallBlockAllocate(size_t size);
// Returns a block of SmallBlockAllocate(size); null is ignored. Stops the process on misuse.
void SmallBlockFree(void* block, size_t size);

// Allocates one block of size bytes (0 to 256) from the pool: below 64 bytes as SmallBlockAllocate,
// else from the sub-pool of its 16-byte tier, 16-byte aligned; a larger one from the general
// allocator. Never returns null.
void* SmallObjectAllocate(size_t size);
// Returns a block of SmallObjectAllocate(size); null is ignored. Stops the process on misuse.
void SmallObjectFree(void* block, size_t size);

// Allocates size bytes: the pool below the limit, else the general allocator; never null. Large
// sizes are sent on here, so that they cost little more than a call of the general allocator;
// the test folds away for a caller whose size is known when it is compiled.
inline void* ClassAllocate(size_t size) {
  if (size >= size_t{kSmallBlockLimit}) [[unlikely]] {
    return AllocateMemory(size);
  }
  return SmallBlockAllocate(size);
}
// Frees a block of ClassAllocate with the size it was allocated with; null is ignored.
inline void ClassFree(void* block, size_t size) {
  if (size >= size_t{kSmallBlockLimit}) [[unlikely]] {
    FreeMemory(block);
    return;
  }
  SmallBlockFree(block, size);
}
// Allocates an array block of size bytes whose total size is stored in front of it.
void* ClassAllocateArray(size_t size);
// Frees a block of ClassAllocateArray; null is ignored.
void ClassFreeArray(void* block);

// Base class that gives a class the class-level allocation above. It has no data and no virtual
// operations; objects are freed with their exact size (a class with derived classes needs a
// virtual destructor, as for any delete through a base pointer).
class AAllocatable {
public:
  static void* operator new(size_t size) { return ClassAllocate(size); }
  static void operator delete(void* block, size_t size) { ClassFree(block, size); }
  static void* operator new[](size_t size) { return ClassAllocateArray(size); }
  static void operator delete[](void* block) { ClassFreeArray(block); }
  // Placement forms, so that objects can also be built in memory the caller owns.
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}
};

// A snapshot of one sub-pool, for tests and diagnostics.
struct TSmallBlockPoolState {
  int32_t blocksPerChunk = 0;
  int32_t chunkCount = 0;
  // Chunks whose blocks are all free.
  int32_t emptyChunkCount = 0;
  // Free blocks over all chunks.
  int32_t freeBlockCount = 0;
  // The chunks that have a free block, in ring order from the head.
  std::vector<const void*> availableRing;
  // Whether every chunk's map of free blocks and its untouched blocks make exactly its count.
  bool freeMapsMatchCounts = true;
};

// Describes the calling thread's sub-pool of one size (1 to 256: a size from 64 on names its
// tier), after taking back the blocks that other threads freed into it.
TSmallBlockPoolState GetSmallBlockPoolState(size_t size);
// The header of the chunk that holds a block of the size (1 to 256), as the state's ring names
// it; null for a pointer that is no block of the pool. The headers of a region's chunks lie side by
// side, apart from the blocks. For tests and diagnostics.
const void* FindSmallBlockChunk(const void* block, size_t size);

} // namespace kestrix
