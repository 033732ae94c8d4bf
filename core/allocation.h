// Class-level allocation: every framework object and every string buffer is allocated here.
//
// Requests below `GetSmallBlockLimit()` (64 bytes) are served by the small-block pool, one sub-pool
// per byte size; larger ones go to the general allocator (core/memory.h). Every free states the
// size it allocated, so blocks carry no header. A class gets this allocation by deriving from
// `AAllocatable`:
//
//   class TPoint : public AAllocatable { int32_t x, y; };
//   TPoint* p = new TPoint;   // an 8-byte block of the pool
//   delete p;                 // back to the 8-byte sub-pool
//
// The same pool also serves objects of 64 to 256 bytes that are made and let go in large
// numbers (document compounds and list entries), through `SmallObjectAllocate`: sizes below 64
// as above, the others in tiers of 16 bytes (65 to 80 bytes share the 80-byte sub-pool), each
// block 16-byte aligned. A class opts in with its own operators:
//
//   static void* operator new(size_t size) { return SmallObjectAllocate(size); }
//   static void operator delete(void* block, size_t size) { SmallObjectFree(block, size); }
//
// The pool checks every free and ends the process through the out-of-memory stop with a
// "Memory corrupt: " message when a pointer lies in none of its chunks, is not at a block boundary
// or is freed into a size that never allocated. At most five completely free chunks are kept per
// sub-pool; the sixth goes back to the pool's spare regions (core/poolregions.h). Array blocks
// keep their total size in an 8-byte header in front of the elements.
//
// Thread-safety: any thread may allocate and free, also blocks that another thread allocated.
// Each thread allocates from a heap of its own and frees its own blocks into it without a lock; a
// block freed by another thread sets its bit in its chunk's atomic map and comes back to the owner
// when the owner next needs a block of that size. The heap of a thread that ends, with the blocks
// still in use in it, the blocks it kept at hand and one empty chunk per size, passes to the next
// thread that needs a heap. Sub-pools are created on first use and live until the process ends.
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
