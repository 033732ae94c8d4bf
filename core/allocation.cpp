// The small-block pool and class-level allocation.
//
// Every thread has a heap: for each size class a sub-pool of chunks of min(4096 / bytes, 255)
// blocks, a table of its chunks and a ring of the chunks that have a free block. The classes are
// the byte sizes from 1 to 63 and, for SmallObjectAllocate, tiers of 16 bytes from 64 to 256,
// whose blocks have the tier's largest size. A chunk is a 64-byte header, one cache line, and a
// slot of blocks; blocks carry no header. The headers of a region's chunks lie side by side after
// the region's own header, apart from the blocks, so that the pool's bookkeeping for 64 KiB of
// blocks fills a few lines of one page: a program that allocates or frees a set of blocks far
// larger than the processor's caches touches one page of headers per region instead of one page
// per chunk, and the lines of neighbouring chunks come in together. A chunk hands out its blocks
// that were never used in address order, without a list and without a write into them: a new
// chunk writes its header, and one byte into each page of its blocks that was not written since
// the region's pages came from the system, so that the page faults of a set of new blocks fall to
// the thread that allocates them and not to one that frees them. A size that has filled a region
// gets each further region's pages in one system call when it takes the region instead. A block
// freed by the chunk's own thread sets its bit in the header's map of free blocks, without a write
// into the block, so that a large set of blocks freed at once touches the chunk headers only.
// Blocks that other threads freed come back as bits of a second map, kept apart from the header,
// and are not written either.
// Blocks lie at a stride of the size rounded up to a multiple of 4 (string records of any length
// hold 32-bit fields), and the slots start on cache lines, so every block is as aligned as any
// object of its size can need, and the tiers' blocks are 16-byte aligned. Below, "size" means a
// size class.
//
// Invariants of a sub-pool (touched only by the thread that holds its heap):
// - table[i]->index == i; a chunk is found by its address through its region, so the table is in
//   no order, and a chunk given back leaves its entry to the table's last chunk (constant time);
// - a chunk is in the ring exactly when it has a free block;
// - emptyChunkCount counts the chunks whose blocks are all free, and is at most 5: the free that
//   would make it 6 gives that chunk back.
//
// Threads: a thread allocates from its own heap and frees its own blocks into it without a lock.
// In front of its chunks a heap keeps up to 30 blocks per size that it freed last, checked like
// any free; they serve the next allocations of the size while they are still in the cache of the
// processor, and go back to their chunks when the state of the sub-pool is asked for. When the
// thread ends they stay at hand for the thread that adopts its heap, whose first allocations
// then touch neither chunks nor regions.
// A block freed by another thread sets its bit in its chunk's atomic map of remote frees, on a
// line of its own in a row after the chunk headers, away from the lines the owner writes; the
// free is counted before its bit is set, and the free that makes the count non-zero also puts
// the chunk on its heap's list of chunks with remote frees for the size. The owner takes the
// chunks of that list back when its ring of that size is empty, before it makes a new chunk: it
// moves the set bits into the chunk's own map and takes their number off the count; a count left
// over stands for frees still in flight, whose chunk the owner puts back on the list. So a chunk
// is on the list while its count is not zero, and a chunk with a remote free in flight is never
// released.
// When a thread ends (after its thread-local destructors, through a thread-exit value), its heap
// takes back the remote frees of its sizes with more than one chunk, gives its empty chunks and
// regions back but one empty chunk per size, and waits with its live chunks, the blocks it kept at
// hand and the remote frees left for later for the next thread that needs a heap, which then starts
// without a new chunk or region; chunks and regions belong to heaps, so nothing of them changes
// when another thread adopts the heap. The ending thread visits only the sizes that have remote
// frees and several chunks or were marked as holding more than they keep. Blocks it frees later (in
// other thread-exit functions) go the remote way; its later allocations come from a shared heap
// under a lock.
//
// The layout of chunks and regions, the map of regions and the checks of a block's address are in
// core/poollayout.h; where regions come from and how they go back, in core/poolregions.cpp.
#include "core/allocation.h"

#include "core/memory.h"
#include "core/poollayout.h"
#include "platform/threadexit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrix::pool {
namespace {

constexpr int32_t kFirstTableCapacity = 100;
constexpr int32_t kMaxEmptyChunks = 5;
// Empty chunks per size that the heap of an ended thread keeps for the thread that adopts it.
constexpr int32_t kRetiredEmptyChunks = 1;
constexpr size_t kMessageLimit = 512;

// --- Stops -------------------------------------------------------------------------------------

[[noreturn]] void StopMemoryCorrupt(const char* text) {
  static constexpr char kPrefix[] = "Memory corrupt: ";
  char16_t message[kMessageLimit];
  size_t length = 0;
  for (const char* source : {kPrefix, text}) {
    for (; *source != 0 && length < kMessageLimit; ++source) {
      message[length++] = static_cast<unsigned char>(*source);
    }
  }
  FatalOutOfMemory({message, static_cast<uint32_t>(length)});
}

[[noreturn]] void Stop(TPoolError error) {
  switch (error) {
  case TPoolError::kHeadChunkFull:
    StopMemoryCorrupt("Heap corrupt on allocation (1)");
  case TPoolError::kChunkNotInTable:
    StopMemoryCorrupt("Heap corrupt on allocation (2)");
  case TPoolError::kSizeMismatch:
    StopMemoryCorrupt("Size mismatch upon deallocation");
  case TPoolError::kInvalidDeallocation:
    StopMemoryCorrupt("Invalid deallocation");
  case TPoolError::kMisalignedDeallocation:
    StopMemoryCorrupt("Misaligned deallocation");
  case TPoolError::kOutOfMemory:
  case TPoolError::kNone:
    break;
  }
  AbortOutOfMemory();
}

// --- The sub-pool (touched only by the holder of its heap) --------------------------------------

bool InitSubPool(TThreadHeap& heap, int32_t sizeClass) {
  TSubPool& pool = heap.pools[sizeClass];
  pool.table = static_cast<TChunk**>(std::malloc(kFirstTableCapacity * sizeof(TChunk*)));
  if (pool.table == nullptr) {
    return false;
  }
  pool.capacity = kFirstTableCapacity;
  pool.blocksPerChunk = kGeometry[sizeClass].blocks;
  pool.sizeClass = sizeClass;
  return true;
}

// Makes a chunk the head of the ring (null: none).
void SetRingHead(TSubPool& pool, TChunk* chunk) {
  pool.ring = chunk;
  pool.ringBlocks = chunk != nullptr ? BlockArea(chunk, pool.sizeClass) : nullptr;
}

void RingInsert(TSubPool& pool, TChunk* chunk) {
  TChunk* const head = pool.ring;
  if (head == nullptr) {
    chunk->next = chunk;
    chunk->prev = chunk;
    SetRingHead(pool, chunk);
    return;
  }
  chunk->prev = head;
  chunk->next = head->next;
  head->next->prev = chunk;
  head->next = chunk;
}

void RingRemove(TSubPool& pool, TChunk* chunk) {
  if (chunk->next == chunk) {
    SetRingHead(pool, nullptr);
  } else {
    chunk->prev->next = chunk->next;
    chunk->next->prev = chunk->prev;
    if (pool.ring == chunk) {
      SetRingHead(pool, chunk->prev);
    }
  }
  chunk->next = nullptr;
  chunk->prev = nullptr;
}

// Marks every block of an empty chunk untouched: the map is emptied and no block is
// written, so that a new chunk touches only its header. (Under the address sanitizer every block
// is poisoned until it is handed out.)
void MakeAllUntouched(TChunk* chunk, int32_t sizeClass) {
  const int32_t blocks = kGeometry[sizeClass].blocks;
  chunk->untouched = 0;
  chunk->freeWords = 0;
  std::fill(std::begin(chunk->freeBits), std::end(chunk->freeBits), 0);
  for (int32_t i = 0; i < blocks; ++i) {
    PoisonBlock(BlockArea(chunk, sizeClass) + i * kGeometry[sizeClass].stride, sizeClass);
  }
}

TChunk* NewChunk(TThreadHeap& heap, TSubPool& pool, int32_t sizeClass) {
  if (pool.count == pool.capacity) {
    const int32_t capacity = pool.capacity * 2;
    void* const table = std::realloc(pool.table, capacity * sizeof(TChunk*));
    if (table == nullptr) {
      return nullptr;
    }
    pool.table = static_cast<TChunk**>(table);
    pool.capacity = capacity;
  }
  void* const slot = TakeChunkSlot(heap, sizeClass);
  if (slot == nullptr) {
    return nullptr;
  }
  auto* const chunk = new (slot) TChunk{};
  // The line may hold anything of a region of another size before; no other thread reads it
  // before a block of the chunk is handed out.
  new (&RemoteFreesOf(chunk, sizeClass)) TRemoteFrees{};
  chunk->freeCount = static_cast<uint8_t>(pool.blocksPerChunk);
  MakeAllUntouched(chunk, sizeClass);
  chunk->index = pool.count;
  pool.table[pool.count++] = chunk;
  if (pool.count == kRetiredEmptyChunks + 1) {
    heap.severalChunks[sizeClass / 64] |= uint64_t{1} << (sizeClass % 64);
  }
  RingInsert(pool, chunk);
  return chunk;
}

// Drops an empty chunk: its table entry takes the table's last chunk, and its slot goes back to
// its region.
void ReleaseChunk(TSubPool& pool, TChunk* chunk, int32_t sizeClass) {
  RingRemove(pool, chunk);
  if (pool.count == kRetiredEmptyChunks + 1) {
    RegionAt(BaseOf(chunk))->owner->severalChunks[sizeClass / 64] &=
        ~(uint64_t{1} << (sizeClass % 64));
  }
  TChunk* const last = pool.table[--pool.count];
  pool.table[chunk->index] = last;
  last->index = chunk->index;
  --pool.emptyChunkCount;
  ReturnChunkSlot(chunk, sizeClass);
  // A large set of blocks freed at once gives back its chunks one after another, each moving the
  // table's last chunk: the header of the next one to move comes into the cache meanwhile.
  if (pool.count > 0) {
    __builtin_prefetch(pool.table[pool.count - 1], 1);
  }
}

// Counts a chunk that has just become completely free; gives back the sixth such chunk.
// A chunk that is kept starts over with all its blocks untouched, so that it hands them out in
// address order without reading its map or its list again.
void ChunkBecameEmpty(TSubPool& pool, TChunk* chunk, int32_t sizeClass) {
  ++pool.emptyChunkCount;
  if (pool.emptyChunkCount > kMaxEmptyChunks) {
    ReleaseChunk(pool, chunk, sizeClass);
    return;
  }
  MakeAllUntouched(chunk, sizeClass);
  if (pool.emptyChunkCount > kRetiredEmptyChunks) {
    MarkUntidy(*RegionAt(BaseOf(chunk))->owner, sizeClass);
  }
}

// Takes the lowest block of the chunk's map of free blocks, which has one.
[[gnu::always_inline]] inline uint32_t TakeLowestFreeBit(TChunk* chunk) {
  const int32_t word = std::countr_zero(static_cast<uint32_t>(chunk->freeWords));
  const uint64_t bits = chunk->freeBits[word];
  const uint64_t left = bits & (bits - 1);
  chunk->freeBits[word] = left;
  if (left == 0) {
    chunk->freeWords = static_cast<uint8_t>(chunk->freeWords & ~(1u << word));
  }
  return static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
}

// Takes a free block of the chunk, which has one and whose first block is at area: the lowest one
// of its map, else the first untouched.
[[gnu::always_inline]] inline void* TakeBlock(TChunk* chunk, uint8_t* area, int32_t sizeClass) {
  const int32_t stride = kGeometry[sizeClass].stride;
  uint8_t* block;
  if (chunk->freeWords != 0) {
    block = area + TakeLowestFreeBit(chunk) * stride;
    UnpoisonBlock(block, sizeClass);
  } else {
    block = area + chunk->untouched++ * stride;
    UnpoisonBlock(block, sizeClass);
  }
  --chunk->freeCount;
  return block;
}

// Puts a chunk with remote frees on its heap's list of such chunks for the size.
void PushPending(TThreadHeap& owner, TChunk* chunk, int32_t sizeClass) {
  std::atomic<TChunk*>& pending = owner.pending[sizeClass];
  TChunk* head = pending.load(std::memory_order_relaxed);
  do {
    chunk->nextPending = head;
  } while (!pending.compare_exchange_weak(head, chunk, std::memory_order_release,
                                          std::memory_order_relaxed));
}

// Moves the blocks of the chunk's map of remote frees into its own map; returns how many.
int32_t TakeRemoteBlocks(TChunk* chunk, TRemoteFrees& remote) {
  int32_t taken = 0;
  for (int32_t word = 0; word < kFreeWords; ++word) {
    if (remote.blocks[word].load(std::memory_order_relaxed) == 0) {
      continue;
    }
    // Acquires what the freeing threads wrote into the blocks before they freed them.
    const uint64_t bits = remote.blocks[word].exchange(0, std::memory_order_acquire);
    chunk->freeBits[word] |= bits;
    chunk->freeWords = static_cast<uint8_t>(chunk->freeWords | (bits != 0 ? 1u << word : 0u));
    taken += std::popcount(bits);
  }
  return taken;
}

// Takes back the blocks that other threads freed into a chunk that was on the heap's list of
// chunks with remote frees. Frees counted but not in the map yet leave a count, and the chunk goes
// back on the list for them.
void MergeRemoteFrees(TThreadHeap& heap, TChunk* chunk, int32_t sizeClass) {
  TSubPool& pool = heap.pools[sizeClass];
  TRemoteFrees& remote = RemoteFreesOf(chunk, sizeClass);
  const int32_t taken = TakeRemoteBlocks(chunk, remote);
  // Every bit taken was counted before it was set, so the count holds them all. Releases the read
  // of the chunk's link to the free that finds the count zero and puts the chunk on the list again.
  const auto left =
      remote.count.fetch_sub(static_cast<uint32_t>(taken), std::memory_order_release) -
      static_cast<uint32_t>(taken);
  if (left != 0) {
    PushPending(heap, chunk, sizeClass);
  }
  const bool wasFull = chunk->freeCount == 0;
  chunk->freeCount = static_cast<uint8_t>(chunk->freeCount + taken);
  if (wasFull && taken != 0) {
    RingInsert(pool, chunk);
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    ChunkBecameEmpty(pool, chunk, sizeClass);
  }
}

// Takes back the blocks that other threads freed into the heap's chunks of the size.
void CollectRemoteFrees(TThreadHeap& heap, int32_t sizeClass) {
  TChunk* chunk = heap.pending[sizeClass].exchange(nullptr, std::memory_order_acquire);
  while (chunk != nullptr) {
    // Read before the count can drop to zero: from then on a new remote free may push the chunk
    // again.
    TChunk* const next = chunk->nextPending;
    MergeRemoteFrees(heap, chunk, sizeClass);
    chunk = next;
  }
}

// Takes one block from the heap's sub-pool; on failure returns null and sets error.
void* PoolAllocate(TThreadHeap& heap, int32_t sizeClass, TPoolError& error) {
  TSubPool& pool = heap.pools[sizeClass];
  if (pool.table == nullptr && !InitSubPool(heap, sizeClass)) {
    error = TPoolError::kOutOfMemory;
    return nullptr;
  }
  if (pool.ring == nullptr) {
    CollectRemoteFrees(heap, sizeClass);
  }
  TChunk* chunk = pool.ring;
  if (chunk == nullptr) {
    chunk = NewChunk(heap, pool, sizeClass);
    if (chunk == nullptr) {
      error = TPoolError::kOutOfMemory;
      return nullptr;
    }
    return TakeBlock(chunk, pool.ringBlocks, sizeClass);
  }
  if (chunk->freeCount == 0) {
    error = TPoolError::kHeadChunkFull;
    return nullptr;
  }
  if (chunk->index < 0 || chunk->index >= pool.count || pool.table[chunk->index] != chunk) {
    error = TPoolError::kChunkNotInTable;
    return nullptr;
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    --pool.emptyChunkCount;
  }
  uint8_t* const area = pool.ringBlocks;
  if (chunk->freeCount == 1) {
    RingRemove(pool, chunk);
  }
  return TakeBlock(chunk, area, sizeClass);
}

// Gives a block back to a chunk of the calling thread's heap: its bit in the chunk's map, so that
// the block itself is not written.
[[gnu::noinline]] void LocalFree(TSubPool& pool, TChunk* chunk, uint8_t* block, uint8_t index,
                                 int32_t sizeClass) {
  PoisonBlock(block, sizeClass);
  chunk->freeBits[index / 64] |= uint64_t{1} << (index % 64);
  chunk->freeWords = static_cast<uint8_t>(chunk->freeWords | 1u << (index / 64));
  ++chunk->freeCount;
  if (chunk->freeCount == pool.blocksPerChunk) {
    ChunkBecameEmpty(pool, chunk, sizeClass);
    return;
  }
  if (chunk->freeCount == 1) {
    RingInsert(pool, chunk);
  }
}

// Puts the blocks kept at hand back into their chunks, the oldest first.
void FlushCache(TThreadHeap& heap, int32_t sizeClass) {
  TAtHand& atHand = heap.atHand[sizeClass];
  for (int32_t i = 0; i < atHand.cacheCount; ++i) {
    auto* const block = static_cast<uint8_t*>(atHand.cache[i]);
    const TBlockPlace place = LocateBlock(reinterpret_cast<uintptr_t>(block), sizeClass);
    LocalFree(heap.pools[sizeClass], place.chunk, block, static_cast<uint8_t>(place.index),
              sizeClass);
  }
  atHand.cacheCount = 0;
}

// Frees a checked block of the calling thread's heap: at hand while there is room, else into its
// chunk.
void OwnFree(TThreadHeap& heap, TChunk* chunk, uint8_t* block, uint32_t index, int32_t sizeClass) {
  TAtHand& atHand = heap.atHand[sizeClass];
  if (atHand.cacheCount < kCacheCapacity) [[likely]] {
    PoisonBlock(block, sizeClass);
    atHand.cache[atHand.cacheCount++] = block;
    return;
  }
  LocalFree(heap.pools[sizeClass], chunk, block, static_cast<uint8_t>(index), sizeClass);
}

// Gives a block back to a chunk of another heap: its bit in the chunk's map of remote frees,
// without a write into the block, and the chunk onto its heap's list of chunks with remote frees
// when their count was zero. The free is counted before its bit is set, so that the owner, which
// takes the bits of a chunk only once it is on that list, never sees the chunk without the free
// counted. Once the bit is set, the owner may take the block back and release the chunk: a free
// that found the count above zero touches nothing after that, and one that found it zero is the
// one that puts the chunk on the list, before which the owner does not see the bit.
void RemoteFree(TThreadHeap& owner, TChunk* chunk, uint8_t* block, uint8_t index,
                int32_t sizeClass) {
  PoisonBlock(block, sizeClass);
  TRemoteFrees& remote = RemoteFreesOf(chunk, sizeClass);
  // Acquires the owner's last read of the chunk's link, which a push below writes.
  const uint32_t before = remote.count.fetch_add(1, std::memory_order_acquire);
  // Releases what the caller wrote into the block to the owner that takes the bit.
  remote.blocks[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
  if (before != 0) {
    return;
  }
  PushPending(owner, chunk, sizeClass);
}

// --- Heaps of threads ---------------------------------------------------------------------------

// The heap of a thread that has none yet, or no more: it has no blocks at hand, no chunks and no
// region, so that the fast paths take the slow ones for it without a test of their own. Never
// written.
constinit TThreadHeap gNoHeap{};
constinit thread_local TThreadHeap* tHeap = &gNoHeap;
constinit thread_local bool tRetired = false;

constinit TSleepLock gHeapsLock;
constinit TThreadHeap* gRetiredHeaps = nullptr;
// Serves the threads whose heap is already retired (their late thread-local destructors).
constinit TSleepLock gSharedHeapLock;
constinit TThreadHeap gSharedHeap{};

// Whether the heap's sub-pool of the class, marked untidy or with several chunks, needs tidying
// when its thread ends: marked untidy, or with remote frees. Remote frees can leave more empty
// chunks than a retired heap keeps only in a class with more chunks than that. In the others they
// wait for the adopting thread, which takes them back when it runs out of blocks of the class; so
// the lists that the freeing threads write are not taken from them at every thread's end.
bool NeedsTidying(const TThreadHeap& heap, int32_t sizeClass) {
  return (heap.untidyClasses[sizeClass / 64] >> (sizeClass % 64) & 1) != 0 ||
         heap.pending[sizeClass].load(std::memory_order_relaxed) != nullptr;
}

// Takes back the remote frees of the heap's sub-pool of the class, gives back its empty chunks but
// one and its empty regions.
void TidyClass(TThreadHeap& heap, int32_t sizeClass) {
  heap.untidyClasses[sizeClass / 64] &= ~(uint64_t{1} << (sizeClass % 64));
  TSubPool& pool = heap.pools[sizeClass];
  CollectRemoteFrees(heap, sizeClass);
  for (int32_t i = pool.count - 1; i >= 0 && pool.emptyChunkCount > kRetiredEmptyChunks; --i) {
    TChunk* const chunk = pool.table[i];
    if (chunk->freeCount == pool.blocksPerChunk) {
      ReleaseChunk(pool, chunk, sizeClass);
    }
  }
  DropEmptyRegions(heap, sizeClass);
}

// Takes back the heap's remote frees and gives back its empty chunks but one per class, which
// serves the next thread that adopts the heap without a new chunk, and its empty regions (the
// ending thread). Only the classes marked untidy or with several chunks are read, so that a thread
// that used many sizes briefly ends without reading each of their sub-pools again.
// The blocks at hand stay there: they serve the adopting thread's first allocations.
void TidyHeap(TThreadHeap& heap) {
  for (int32_t word = 0; word < kClassWords; ++word) {
    for (uint64_t classes = heap.untidyClasses[word] | heap.severalChunks[word]; classes != 0;
         classes &= classes - 1) {
      const int32_t sizeClass = word * 64 + std::countr_zero(classes);
      if (NeedsTidying(heap, sizeClass)) {
        TidyClass(heap, sizeClass);
      }
    }
  }
}

// Hands an ending thread's heap on to the next thread that needs one. Runs after the thread's
// thread-local destructors, so that their frees still go to the heap without a lock.
void RetireHeap(void* value) {
  auto* const heap = static_cast<TThreadHeap*>(value);
  tHeap = &gNoHeap;
  tRetired = true;
  TidyHeap(*heap);
  TLockScope scope(gHeapsLock);
  heap->nextRetired = gRetiredHeaps;
  gRetiredHeaps = heap;
}

// The thread-exit value that retires a thread's heap. Made on first use and never destroyed, as
// threads may end while the static objects of the process are destroyed.
platform::ThreadExitValue& HeapRetirement() {
  alignas(
      platform::ThreadExitValue) static unsigned char storage[sizeof(platform::ThreadExitValue)];
  static platform::ThreadExitValue* const value =
      new (storage) platform::ThreadExitValue(&RetireHeap);
  return *value;
}

// Gives the calling thread a heap: that of an ended thread, else a new one. Null once the
// thread's heap is retired.
[[gnu::noinline]] TThreadHeap* AttachHeap() {
  if (tRetired) {
    return nullptr;
  }
  TThreadHeap* heap;
  {
    TLockScope scope(gHeapsLock);
    heap = gRetiredHeaps;
    if (heap != nullptr) {
      gRetiredHeaps = heap->nextRetired;
    }
  }
  if (heap == nullptr) {
    void* const memory = std::aligned_alloc(alignof(TThreadHeap), sizeof(TThreadHeap));
    if (memory == nullptr) {
      Stop(TPoolError::kOutOfMemory);
    }
    heap = new (memory) TThreadHeap{};
  }
  tHeap = heap;
  HeapRetirement().Set(heap);
  return heap;
}

[[gnu::noinline]] void* AllocateSlow(int32_t sizeClass) {
  TThreadHeap* const heap = tHeap != &gNoHeap ? tHeap : AttachHeap();
  TPoolError error = TPoolError::kNone;
  void* block;
  if (heap != nullptr) {
    block = PoolAllocate(*heap, sizeClass, error);
  } else {
    TLockScope scope(gSharedHeapLock);
    block = PoolAllocate(gSharedHeap, sizeClass, error);
  }
  if (block == nullptr) {
    Stop(error);
  }
  return block;
}

// Stops on a free of a block that is not one of the size: a size that never allocated is a size
// mismatch.
[[noreturn, gnu::noinline, gnu::cold]] void StopFree(int32_t sizeClass, TPoolError error) {
  Stop(gSizeUsed[sizeClass].load(std::memory_order_relaxed) ? error : TPoolError::kSizeMismatch);
}

// Frees a block that is not of the region the calling thread's sub-pool freed into last; null is
// ignored.
[[gnu::noinline]] void FreeSlow(uint8_t* block, int32_t sizeClass) {
  if (block == nullptr) {
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(block);
  const TBlockPlace place = LocateBlock(address, sizeClass);
  if (place.chunk == nullptr) {
    StopFree(sizeClass, place.error);
  }
  TThreadHeap* const owner = place.region->owner;
  if (owner != tHeap) {
    RemoteFree(*owner, place.chunk, block, static_cast<uint8_t>(place.index), sizeClass);
    return;
  }
  owner->atHand[sizeClass].region = place.region;
  OwnFree(*owner, place.chunk, block, place.index, sizeClass);
}

// Whether a size is one of 1 to limit - 1 bytes: 0 wraps round to the largest size. One compare
// sends both 0 and the sizes of the general allocator off the fast paths.
template <size_t limit> bool IsPoolSize(size_t size) {
  return size - 1 < limit - 1;
}

[[gnu::noinline]] void* AllocateZeroOrLarge(size_t size) {
  return size == 0 ? SmallBlockAllocate(1) : AllocateMemory(size);
}

[[gnu::noinline]] void FreeZeroOrLarge(void* block, size_t size) {
  if (size == 0) {
    SmallBlockFree(block, 1);
    return;
  }
  FreeMemory(block);
}

// Allocates a block of the size class from the calling thread's heap.
[[gnu::always_inline]] inline void* AllocateOfClass(int32_t sizeClass) {
  TThreadHeap* const heap = tHeap;
  TAtHand& atHand = heap->atHand[sizeClass];
  if (atHand.cacheCount > 0) {
    void* const block = atHand.cache[--atHand.cacheCount];
    UnpoisonBlock(block, sizeClass);
    return block;
  }
  TSubPool& pool = heap->pools[sizeClass];
  TChunk* const chunk = pool.ring;
  // The usual case: a head chunk that keeps a free block and sits at its index in the table. A
  // thread without a heap has no ring.
  if (chunk == nullptr || chunk->freeCount <= 1 ||
      static_cast<uint32_t>(chunk->index) >= static_cast<uint32_t>(pool.count) ||
      pool.table[chunk->index] != chunk) {
    return AllocateSlow(sizeClass);
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    --pool.emptyChunkCount;
  }
  return TakeBlock(chunk, pool.ringBlocks, sizeClass);
}

// Frees a block of the size class.
[[gnu::always_inline]] inline void FreeOfClass(void* block, int32_t sizeClass) {
  auto* const bytes = static_cast<uint8_t*>(block);
  const auto address = reinterpret_cast<uintptr_t>(block);
  // The usual case: a block of the region of the calling thread's heap freed into last, checked
  // as PlaceInRegion does; the slow path tells what failed. Within the region, an address below
  // the first slot wraps round to a slot past the last one, whose bit is clear. Null, and every
  // block of a thread without a heap, lie outside that region.
  TThreadHeap* const heap = tHeap;
  TAtHand& atHand = heap->atHand[sizeClass];
  TRegion* const region = atHand.region;
  if ((address ^ reinterpret_cast<uintptr_t>(region)) >= kRegionSize) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  const TGeometry& geometry = kGeometry[sizeClass];
  const auto inSlots = static_cast<uint32_t>(
      (address - reinterpret_cast<uintptr_t>(region) - geometry.firstSlot) & (kRegionSize - 1));
  const auto slot = static_cast<uint32_t>((inSlots * geometry.slotReciprocal) >> 32);
  if ((region->inUse.load(std::memory_order_relaxed) >> slot & 1) == 0) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  const uint32_t offset = inSlots - slot * static_cast<uint32_t>(geometry.slotBytes);
  // Past the blocks or between blocks: no block.
  const uint32_t index = BlockOf(geometry, offset);
  if (index >= static_cast<uint32_t>(geometry.blocks)) [[unlikely]] {
    return FreeSlow(bytes, sizeClass);
  }
  if (atHand.cacheCount < kCacheCapacity) [[likely]] {
    PoisonBlock(bytes, sizeClass);
    atHand.cache[atHand.cacheCount++] = bytes;
    return;
  }
  LocalFree(heap->pools[sizeClass], ChunkAt(region, slot), bytes, static_cast<uint8_t>(index),
            sizeClass);
}

// Whether the chunk's map of free blocks and its untouched blocks make exactly its free count of
// distinct blocks of the chunk.
bool FreeMapMatchesCount(TChunk* chunk, int32_t sizeClass) {
  const int32_t blocks = kGeometry[sizeClass].blocks;
  if (chunk->untouched > blocks) {
    return false;
  }
  int32_t count = blocks - chunk->untouched;
  for (int32_t word = 0; word < kFreeWords; ++word) {
    const uint64_t bits = chunk->freeBits[word];
    if ((bits != 0) != ((chunk->freeWords >> word & 1) != 0)) {
      return false;
    }
    // Every bit of the map names a block handed out before, below the untouched ones.
    const int32_t below = std::clamp(chunk->untouched - word * 64, 0, 64);
    if (below < 64 && (bits >> below) != 0) {
      return false;
    }
    count += std::popcount(bits);
  }
  return count == chunk->freeCount;
}

TSmallBlockPoolState DescribeSubPool(TThreadHeap& heap, int32_t sizeClass) {
  TSmallBlockPoolState state;
  TSubPool& pool = heap.pools[sizeClass];
  if (pool.table == nullptr) {
    state.blocksPerChunk = kGeometry[sizeClass].blocks;
    return state;
  }
  FlushCache(heap, sizeClass);
  CollectRemoteFrees(heap, sizeClass);
  state.blocksPerChunk = pool.blocksPerChunk;
  state.chunkCount = pool.count;
  state.emptyChunkCount = pool.emptyChunkCount;
  for (int32_t i = 0; i < pool.count; ++i) {
    state.freeBlockCount += pool.table[i]->freeCount;
    state.freeMapsMatchCounts =
        state.freeMapsMatchCounts && FreeMapMatchesCount(pool.table[i], sizeClass);
  }
  if (TChunk* const head = pool.ring) {
    TChunk* chunk = head;
    do {
      state.availableRing.push_back(chunk);
      chunk = chunk->next;
    } while (chunk != head);
  }
  return state;
}

} // namespace
} // namespace kestrix::pool

namespace kestrix {

int32_t GetSmallBlockLimit() {
  return kSmallBlockLimit;
}

void* SmallBlockAllocate(size_t size) {
  if (!pool::IsPoolSize<kSmallBlockLimit>(size)) [[unlikely]] {
    return pool::AllocateZeroOrLarge(size);
  }
  return pool::AllocateOfClass(static_cast<int32_t>(size));
}

void SmallBlockFree(void* block, size_t size) {
  if (!pool::IsPoolSize<kSmallBlockLimit>(size)) [[unlikely]] {
    pool::FreeZeroOrLarge(block, size);
    return;
  }
  pool::FreeOfClass(block, static_cast<int32_t>(size));
}

void* SmallObjectAllocate(size_t size) {
  if (!pool::IsPoolSize<kLargestSmallObject + 1>(size)) [[unlikely]] {
    return pool::AllocateZeroOrLarge(size);
  }
  return pool::AllocateOfClass(pool::ClassOfSize(size));
}

void SmallObjectFree(void* block, size_t size) {
  if (!pool::IsPoolSize<kLargestSmallObject + 1>(size)) [[unlikely]] {
    pool::FreeZeroOrLarge(block, size);
    return;
  }
  pool::FreeOfClass(block, pool::ClassOfSize(size));
}

namespace {
// The array header holds the total size; 8 bytes keep the elements 8-byte aligned.
constexpr size_t kArrayHeaderSize = 8;
} // namespace

void* ClassAllocateArray(size_t size) {
  if (size > SIZE_MAX - kArrayHeaderSize) {
    AbortOutOfMemory();
  }
  const size_t total = size + kArrayHeaderSize;
  auto* const block = static_cast<uint8_t*>(ClassAllocate(total));
  const uint64_t stored = total;
  std::memcpy(block, &stored, sizeof(stored));
  return block + kArrayHeaderSize;
}

void ClassFreeArray(void* block) {
  if (block == nullptr) {
    return;
  }
  uint8_t* const start = static_cast<uint8_t*>(block) - kArrayHeaderSize;
  uint64_t total;
  std::memcpy(&total, start, sizeof(total));
  ClassFree(start, static_cast<size_t>(total));
}

const void* FindSmallBlockChunk(const void* block, size_t size) {
  if (size > size_t{kLargestSmallObject}) {
    return nullptr;
  }
  const int32_t sizeClass = pool::ClassOfSize(size == 0 ? 1 : size);
  return pool::LocateBlock(reinterpret_cast<uintptr_t>(block), sizeClass).chunk;
}

TSmallBlockPoolState GetSmallBlockPoolState(size_t size) {
  const int32_t sizeClass = pool::ClassOfSize(size == 0 ? 1 : size);
  pool::TThreadHeap* const heap = pool::tHeap != &pool::gNoHeap ? pool::tHeap : pool::AttachHeap();
  if (heap != nullptr) {
    return pool::DescribeSubPool(*heap, sizeClass);
  }
  pool::TLockScope scope(pool::gSharedHeapLock);
  return pool::DescribeSubPool(pool::gSharedHeap, sizeClass);
}

} // namespace kestrix
