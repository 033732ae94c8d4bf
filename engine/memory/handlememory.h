// `OHandleMemory`: blocks inside any-address segments of the engine area, named by 32-bit memory
// handles that mean the same block in both processes although each maps the segment at its own
// address. A handle is (slot index << 20) | (payload offset in the segment / 16); 0 means none.
//
// Thread-safety: SAllocate only on the memory owner thread (the thread that says so while no
// thread is the owner: KAudioIdle in the creating process, KGui elsewhere); SFree on any thread of
// either process (off the owner thread it is deferred to the owner's next area poll). Lifetime:
// the heaps live in the area's segments and go with them; handles from outside are checked against
// this process's own record of each heap before use. The design (heaps, owner thread, deferred
// frees, the owner's cache, checks): engine/memory/design.md.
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
