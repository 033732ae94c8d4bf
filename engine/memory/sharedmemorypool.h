// `TSharedMemoryPool`: a first-fit pool of 32-byte-granular blocks in large regions, with a
// reference word in every block header. The engine object pool is one instance laid out in the
// caller's part of the engine area (regions are fixed-address segments, so its pointers hold in
// both processes) and holds every `OObject` and `OBuffer`; process-local instances (anonymous
// regions, executable only for the chains' pool) serve the engine root and the chains.
//
//   TSharedMemoryPool& pool = *OObject::SPool();
//   void* payload = pool.Allocate(100);    // a 160-byte block, its reference word 1
//   TSharedMemoryPool::SMarkFree(payload);
//
// Thread-safety: the engine object pool in the area takes a lock of this process to search,
// shrink and walk, and a lock of a size's list to take a batch; a thread's own cache, counting
// and marking a block free wait for none (atomic words; a free that moves a batch to a list whose
// lock is taken gives the batch back to the pool instead), so the audio thread may free. Giving the
// regions back or leaving them while other threads allocate or free is not supported. A
// process-local pool takes no lock: one thread at a time allocates from it. A size word that leaves
// its region is memory corruption: in a process-local pool it stops the process; in the engine
// object pool the region is logged and taken out of service. Lifetime: the owner lays the pool out
// with Init; each process gives its own regions back with FreeAllRegions, or forgets them with
// LeaveRegions when the area takes them away.
// Ownership: in the area each process allocates only from regions it made and keeps its own record
// of the blocks it holds; each thread keeps freed blocks of up to 8 KiB in a cache of its own. The
// design (block and region layout, the regions of each side, the caches, damaged words):
// engine/memory/design.md.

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

  // The ring of regions and the cursors of a search: the record's own for a process-local pool;
  // for the engine object pool this process keeps its own and copies them here for the layout.
  struct TRing {
    char* head;
    char* tail;
    char* current;
    char* keepHot;
    char* scan;
  };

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
  // Gives the blocks that the idle threads' caches (the calling thread's among them) and the
  // process's lists keep for the next requests back to the engine object pool, where the search
  // finds and joins them (nothing for other pools).
  void GiveBackCachedBlocks();
  // Readies the threads' caches of the engine object pool (their exit hook); at the engine
  // memory's start, before threads allocate.
  static void SStartThreadCaches();
  // Gives every region back (the engine object pool: this process's fixed-address segments).
  void FreeAllRegions();
  // Forgets this process's regions of the engine object pool without giving them back (the area
  // unmaps them; the other process may still reach objects in them).
  void LeaveRegions();
  // Takes over the regions of the engine object pool that a former process of this side left to
  // the other process when it left the area: their free blocks serve this process's requests,
  // and their blocks in use stay as they are until whoever holds them frees them.
  void TakeOverLeftRegions();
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
  // Marks the block of a payload free without a pool (the engine objects' delete); a block of
  // the engine object pool leaves this process's record of the blocks it holds first.
  static void SMarkFree(void* payload);
  // Looks at the engine object pool's scan block now, as a thread does after every 4096 requests
  // and frees its cache serves: a size word there that leaves its region (the other process
  // wrote it) takes the region out of service. Nothing while another thread holds the pool.
  static void SLookAtScanBlock();

private:
  // The first free block (free neighbours joined) of at least `bytes`, its size in `found`; null
  // when none is.
  char* Search(int64_t bytes, int64_t& found, bool inArea);
  // A fresh region in the ring; null when no region slot or segment can be had.
  char* AddRegion();
  // Puts a region of the engine object pool into this process's own list and the record's table.
  void LinkOwnRegion(char* region);
  // Puts a region into the ring as its head and the current region.
  void LinkIntoRing(TRing& ring, char* region);
  char* RegionEnd(char* region) const;
  // The region size of the kind (the stored word is written for the layout's sake only).
  int32_t RegionSize() const;
  // Whether this is the engine object pool in the engine area, whose words the other process
  // can write.
  bool IsInArea() const;
  // The kind; never read from the record of the engine object pool in the area.
  EKind Kind() const;
  // A damaged region: taken out of service in the area, the process stopped otherwise.
  void Damaged(char* region, bool inArea) const;

  TRing& Ring();
  // The region that follows in the ring (this process's own regions for the engine object pool).
  char* NextRegion(char* region, bool inArea);
  // With `kept` (the engine object pool), the block is taken marked kept for a cache, its state
  // word free, instead of in use.
  void* AllocateUnlocked(size_t bytes, bool inArea, bool kept = false);
  // A block of the engine object pool taken under the lock, with further blocks of its size
  // behind it for the calling thread's cache (kept as they are taken).
  void* AllocateBatch(size_t bytes);
  void ShrinkUnlocked(char* block, int64_t bytes);
  void KeepHotUnlocked();
  // Drops this process's regions of the engine object pool from its own list and the record's
  // table, giving their segments back or not.
  void ForgetOwnRegions(bool giveBack);

  TRing mRing;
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
