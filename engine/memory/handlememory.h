// `OHandleMemory`: blocks inside any-address segments of the engine area, named by 32-bit memory
// handles that mean the same block in both processes although each maps the segment at its own
// address. A handle is (slot index << 20) | (payload offset in the segment / 16); 0 means none.
//
//   uint32_t handle = 0;
//   if (OHandleMemory::SAllocate(handle, 100)) {
//     std::memcpy(OHandleMemory::SResolve(handle), bytes, 100);
//     OHandleMemory::SFree(handle, 100);
//   }
//
// Each 16 MiB segment holds one heap, a two-level segregated-fit allocator (15 levels of 32 lists,
// constant-time allocate and free with coalescing). Heaps, their tables and hints change only on
// the memory owner thread: the thread that says so, by allocating, freeing or running as the
// owner kind (KAudioIdle in the creating process, KGui elsewhere; a thread without a kind is no
// such thread) while no thread is the owner; it stays so until it ends or the area is left.
// SAllocate on any other thread is refused (logged once). SFree may be called on any thread and in
// either process: a free off the owner thread, or of a block of the other process, goes onto a
// deferred-free list (a lock-free stack of handles in the area header) that the owner empties at
// its next area poll, in the order of the frees. The owner thread keeps blocks below 8 KiB that it
// frees (512 KiB in all) for its next requests of the same size; they stay in use in their heap
// until it gives them back (before a heap is added, or SGiveBackCachedBlocks) and count as free in
// the diagnostics.
//
// This process keeps its own record of each heap's layout (every block's size and whether it is
// in use; 4 bytes per 32 bytes of heap, touched only where blocks lie). Handles that come from
// outside (deferred lists the other process wrote, frees) are checked against it, so a bad or
// repeated handle is dropped and logged once on "Internal Error", never freed. The heaps' own
// words (list heads, links, sizes) are checked before use too, sizes against the record: a heap
// the other process damaged is logged once and taken out of service, and allocation goes on in
// the other heaps or a new one.
#pragma once

#include <cstdint>
#include <ostream>

#include "engine/memory/area.h"

namespace kestrix {

class OHandleMemory {
public:
  static constexpr int32_t KHeapSize = 0x1000000;
  static constexpr int32_t KMaxHeaps = 4096;
  // The payload offset of a heap's first block.
  static constexpr uint32_t KFirstPayload = 0xF60;

  // A handle to a block of at least `bytes` bytes; false (handle 0) when none can be had or the
  // calling thread is not the memory owner thread (it becomes the owner when there is none).
  [[nodiscard]] static bool SAllocate(uint32_t& handle, uint32_t bytes);
  // Frees the block; `bytes` is kept in the deferred node only. A bad handle is dropped.
  static void SFree(uint32_t handle, int32_t bytes);
  // Frees everything on a deferred-free list of this process, oldest first.
  static void SDrainDeferredFrees(uint32_t* head);
  // Takes the whole list; its first handle (the newest), 0 when empty.
  [[nodiscard]] static uint32_t STakeDeferredFrees(uint32_t* head);
  // Gives the blocks that the owner thread keeps for its next requests back to their heaps (a
  // request that no heap serves does so before a heap is added).
  static void SGiveBackCachedBlocks();
  // Gives back the segment of every heap that has no block in use.
  static void SReleaseEmptyHeaps();
  // Touches the pages of the next heap that has blocks in use (the heaps in turn).
  static void STouchNextHeap();
  // Writes the NUL-terminated narrow text at the handle (bounded by its segment) to the stream.
  static void SPrintString(uint32_t handle, std::ostream& stream);

  // This process's address of the handle's payload; null when its segment is not mapped here.
  static void* SResolve(uint32_t handle) {
    char* const segment = static_cast<char*>(OEngineArea::SSegmentPointer(handle >> 20));
    return segment ? segment + 16 * (handle & 0xFFFFF) : nullptr;
  }
  // The same for a block of `bytes` bytes: null unless all of it lies inside the segment as this
  // process mapped it (for handles and sizes that the other process wrote).
  static void* SResolveRange(uint32_t handle, uint32_t bytes) {
    const uint64_t end = 16 * uint64_t{handle & 0xFFFFF} + bytes;
    const auto mapped = static_cast<uint64_t>(OEngineArea::SSegmentSize(handle >> 20));
    return end <= mapped ? SResolve(handle) : nullptr;
  }
  // Whether the calling thread is the memory owner thread of this process (a thread of the owner
  // kind becomes it when there is none).
  static bool SIsMemoryOwnerThread();
  // Forgets every heap without touching its memory (the area is going away).
  static void SForgetHeaps();

  // Diagnostics: heaps, heaps without blocks in use, blocks in use over all heaps, and the size
  // of the block of a handle in use (0 for any other handle).
  static int32_t SHeapCount();
  static int32_t SEmptyHeapCount();
  static int64_t SUsedBlockCount();
  static uint32_t SBlockSize(uint32_t handle);
};

} // namespace kestrix
