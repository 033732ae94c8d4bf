// `TSharedMemoryPool`: a first-fit pool of 32-byte-granular blocks in large regions, with a
// reference word in every block header. The engine object pool is one instance laid out in the
// caller's part of the engine area (regions are fixed-address segments, so its pointers hold in
// both processes) and holds every `OObject` and `OBuffer`; process-local instances (anonymous
// regions, executable only for the chains' pool) serve the engine root and the chains.
//
//   TSharedMemoryPool& pool = *OEngineMemory::SObjectPool();
//   void* payload = pool.Allocate(100);    // a 160-byte block, its reference word 1
//   TSharedMemoryPool::SMarkFree(payload);
//
// Block header (32 bytes): the block size at offset 16 (header included, a multiple of 32), the
// state word at 24: -13 free, else in use and the block's reference count. A region is a run of
// blocks closed by an end block (size and state -11) whose word at offset 32 points to the next
// region; the regions form a ring. A search absorbs free neighbours as it goes.
//
// Thread-safety: no lock; one thread at a time allocates from a pool (the engine object pool is
// used by the threads that create engine objects). Marking a block free may happen on any thread:
// state words are atomic. A size word that leaves its region is memory corruption: in a
// process-local pool it stops the process; in the engine object pool, where the other process can
// write it, the region is logged and taken out of service, and so are region addresses that name
// no region. Lifetime: the owner lays the pool out with Init and gives its regions back with
// FreeAllRegions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrix {

class TSharedMemoryPool {
public:
  enum class EKind : int32_t { KEngineObjects, KLocal, KLocalExecutable };

  static constexpr int32_t KEngineRegionSize = 0x1000000;
  static constexpr int32_t KLocalRegionSize = 0x400000;
  static constexpr int32_t KRegionSlots = 4096;
  static constexpr int64_t KFreeState = -13;
  static constexpr int64_t KEndMarker = -11;
  static constexpr int32_t KHeaderSize = 32;

  // A process-local pool of that kind in a block of its own, laid out and never freed (such pools
  // live as long as the process).
  static TSharedMemoryPool* SNewLocal(EKind kind);
  // Lays an empty pool out in place: no regions, every region slot empty.
  void Init(EKind kind);
  // The payload of a block of at least `bytes` (not initialised; a fresh region is zero), its
  // reference word 1. A request above LargestPayload stops the process.
  void* Allocate(size_t bytes);
  // Marks the block free; a process-local pool also counts its bytes as unused.
  void Free(void* payload);
  // Gives every region back (the engine object pool: its fixed-address segments).
  void FreeAllRegions();
  // Touches every page of the next region of the ring.
  void KeepHot();
  // Splits the tail of a block in use off as a free block, keeping `bytes` (a multiple of 32,
  // header included) for it; nothing when the tail would be smaller than 32 bytes.
  void ShrinkBlock(void* payload, int64_t bytes);

  // The largest payload a request may ask for.
  int64_t LargestPayload() const;
  // Bytes in regions, bytes of blocks in use and the difference.
  int64_t RegionBytes() const;
  int64_t UsedBytes() const;
  int64_t FreeBytes() const { return RegionBytes() - UsedBytes(); }
  int32_t PeakUsedBytes() const { return mPeakUsed; }
  int32_t RegionCount() const;

  // The block size and the state word of a payload's block.
  static int64_t SBlockSize(const void* payload);
  static std::atomic_ref<int64_t> SState(void* payload);
  // Marks the block of a payload free without a pool (the engine objects' delete).
  static void SMarkFree(void* payload);

private:
  // The first free block (free neighbours joined) of at least `bytes`, its size in `found`; null
  // when none is.
  char* Search(int64_t bytes, int64_t& found);
  // The size of the free block with the free blocks right behind it; -1 when a size word leaves
  // the region.
  int64_t FreeRun(char* block, int64_t size, char* end) const;
  char* AddRegion();
  char* RegionEnd(char* region) const;
  // The region size of the kind (the stored word is written for the layout's sake only).
  int32_t RegionSize() const;
  // Whether this is the engine object pool in the engine area, whose words the other process
  // can write.
  bool IsInArea() const;
  // A damaged region: taken out of service in the area, the process stopped otherwise.
  void Damaged(char* region, bool inArea) const;

  char* mHead;
  char* mTail;
  char* mCurrent;
  char* mKeepHot;
  char* mScan;
  char* mRegions[KRegionSlots];
  int32_t mRegionSize;
  int32_t mUsed;
  int32_t mPeakUsed;
  EKind mKind;
};
static_assert(sizeof(TSharedMemoryPool) == 32824, "the engine object pool's place in the area");

// The process-local engine pool (4 MiB regions): the engine root's second pool, the pool blocks of
// the engine heap and the keep-hot walk.
TSharedMemoryPool& EngineLocalPool();

} // namespace kestrix
