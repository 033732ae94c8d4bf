// Blocks of 64 to 256 bytes for document compounds and list entries, which documents make and
// let go by the hundred thousand.
//
// Those sizes lie above the class allocator's small-block pool (core/allocation.h), and each would
// cost a call into the general allocator. Here each size class of 16 bytes is carved from slabs
// of 64 KB, aligned to their size, so that a block finds its slab by its address; slabs are cut
// from regions of 2 MB. Each thread keeps up to 64 free blocks of each class as an array of
// addresses (taking a block never reads the block) and exchanges them with the slabs in batches
// of 32 under one lock. A slab counts the blocks that left it, those in a thread's array
// included; a slab whose blocks have all come back waits as a spare slab for the next batch of any
// class, the newest taken first. Spares beyond KCompoundBlockSpareSlabs (32 MB) that have waited
// KCompoundBlockSpareDelayMs give their pages back the next time a slab becomes spare, runs of
// neighbouring slabs in one call; such a slab takes fresh pages when it is needed again. So a
// document of any size that is let go and followed by another reuses its pages, and memory goes
// back in bulk, not one slab at a time. Regions stay with the pool. A thread that ends hands its
// arrays back. Other sizes go to ClassAllocate, and under the address
// sanitizer every block does, so that each object is checked as a heap block of its own.
//
//   class TItem : public AObject {
//   public:
//     static void* operator new(size_t size) { return CompoundBlockAllocate(size); }
//     static void operator delete(void* block, size_t size) { CompoundBlockFree(block, size); }
//   };
//
// Thread-safety: any thread may allocate and free, also blocks that another thread allocated,
// during static initialisation and destruction too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// The bytes of one slab; how many slabs whose blocks have all come back are kept however long they
// wait, and how long the others wait before their pages go back.
constexpr size_t KCompoundBlockSlabBytes = 64 * 1024;
constexpr int32_t KCompoundBlockSpareSlabs = 512;
constexpr int64_t KCompoundBlockSpareDelayMs = 1000;

// Allocates size bytes (from 64 to 256 bytes 16-byte aligned, other sizes as ClassAllocate
// aligns them); never returns null.
void* CompoundBlockAllocate(size_t size);
// Gives back a block of CompoundBlockAllocate(size) with the same size; null is ignored.
void CompoundBlockFree(void* block, size_t size);

// The number of slabs that hold their pages (in use or spare), over all size classes (0 under the
// address sanitizer): for tests and diagnostics.
int32_t GetCompoundBlockSlabCount();

} // namespace kestrix
