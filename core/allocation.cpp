// The small-block pool and class-level allocation.
//
// Each size from 1 to 63 bytes has a sub-pool: chunks of min(4096 / size, 255) blocks taken from
// the C library heap, a table of the chunks sorted by address, and a ring of the chunks that have
// a free block. A chunk is a 32-byte header followed by its blocks; a free block's first byte holds
// the index of the next free block of its chunk, so blocks carry no header. Blocks lie at a stride
// of the size rounded up to a multiple of 4 (string records of any length hold 32-bit fields), so
// with the 32-byte header every block is as aligned as any object of its size can need.
//
// Invariants of a sub-pool (kept under its lock):
// - table[i]->index == i, and the table is sorted by chunk address;
// - a chunk is in the ring exactly when it has a free block;
// - emptyChunkCount counts the chunks whose blocks are all free, and is at most 5: the free that
//   would make it 6 gives that chunk back to the heap.
//
// Threads: the sub-pools are shared and each has its own lock. In front of them every thread has
// a small cache of free blocks per size, so that the usual allocation and free take no lock and
// write no cache line that another thread uses. An allocation that finds the cache empty takes a
// block as above and up to seven more from the same chunk, never its last free one, so chunks are
// still made exactly when an allocation needs one. A freed block enters the cache only when it
// lies at a block boundary of a chunk that this thread found in the sub-pool's table under the
// lock (and that no chunk release has invalidated since); any other pointer takes the locked
// path, which checks it against the table and stops the process on misuse. From the sub-pool's
// view a cached block is allocated; GetSmallBlockPoolState first gives the calling thread's
// cached blocks back. A thread's cache is emptied into the sub-pools when the thread ends.
#include "core/allocation.h"

#include "core/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrix {
namespace {

constexpr int32_t kSmallBlockLimit = 64;
constexpr size_t kChunkHeaderSize = 32;
constexpr int32_t kTableGrowth = 100;
constexpr int32_t kMaxEmptyChunks = 5;
constexpr int32_t kCacheCapacity = 32;
// Blocks taken from the head chunk at once when a thread's cache for a size is empty.
constexpr int32_t kRefillCount = 8;
constexpr size_t kMessageLimit = 512;

struct TChunk {
  uint8_t firstFree;
  uint8_t freeCount;
  int32_t index;
  TChunk* next;
  TChunk* prev;
};
static_assert(sizeof(TChunk) <= kChunkHeaderSize && kChunkHeaderSize % 16 == 0);

enum class TPoolError {
  kNone,
  kHeadChunkFull,
  kChunkNotInTable,
  kSizeMismatch,
  kInvalidDeallocation,
  kMisalignedDeallocation,
  kOutOfMemory,
};

// A lock for short sections: spins briefly, then yields. Constant-initialised and trivially
// destructible, so the pool works during static initialisation and destruction.
class TSpinLock {
public:
  void Lock() {
    for (int32_t spins = 0; mLocked.exchange(true, std::memory_order_acquire); ++spins) {
      while (mLocked.load(std::memory_order_relaxed)) {
        if (spins < 64) {
          __builtin_ia32_pause();
          ++spins;
          continue;
        }
        std::this_thread::yield();
      }
    }
  }
  void Unlock() { mLocked.store(false, std::memory_order_release); }

private:
  std::atomic<bool> mLocked{false};
};

class TLockScope {
public:
  explicit TLockScope(TSpinLock& lock) : mLock(lock) { mLock.Lock(); }
  ~TLockScope() { mLock.Unlock(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

private:
  TSpinLock& mLock;
};

struct alignas(64) TSubPool {
  TSpinLock lock;
  TChunk** table = nullptr;
  // The distance between blocks: the size rounded up to a multiple of 4.
  int32_t stride = 0;
  int32_t capacity = 0;
  int32_t count = 0;
  int32_t emptyChunkCount = 0;
  int32_t blocksPerChunk = 0;
  int32_t payload = 0;
  TChunk* ring = nullptr;
  int32_t allocationHint = -1;
  int32_t deallocationHint = -1;
};

constinit TSubPool gPools[kSmallBlockLimit];
// Raised whenever a chunk of the size is given back, so that threads drop the chunk ranges they
// remembered. Kept apart from the locks: every cached free reads it.
alignas(64) constinit std::atomic<uint32_t> gGenerations[kSmallBlockLimit] = {};

// A chunk this thread found in a sub-pool: its block area and the generation it was seen in.
struct TKnownChunk {
  uintptr_t begin;
  uintptr_t size;
  uint32_t generation;
};

struct TThreadCache {
  bool retired;
  bool registered;
  int32_t count[kSmallBlockLimit];
  TKnownChunk known[kSmallBlockLimit];
  void* blocks[kSmallBlockLimit][kCacheCapacity];
};

constinit thread_local TThreadCache tCache{};

int32_t StrideOf(int32_t size) {
  return (size + 3) & ~3;
}

// q = offset / stride for offsets inside a chunk (below 5000) and strides up to 64, by
// multiplication: (offset * ceil(2^20 / stride)) >> 20 is exact in that range.
constexpr uint32_t kDivisionShift = 20;
constexpr auto kReciprocals = [] {
  std::array<uint32_t, kSmallBlockLimit + 1> table{};
  for (uint32_t stride = 1; stride <= kSmallBlockLimit; ++stride) {
    table[stride] = ((1u << kDivisionShift) + stride - 1) / stride;
  }
  return table;
}();

bool IsBlockOffset(uintptr_t offset, uint32_t stride) {
  const uint32_t block = (static_cast<uint32_t>(offset) * kReciprocals[stride]) >> kDivisionShift;
  return block * stride == offset;
}

// Under the address sanitizer, free blocks are poisoned, so that a use after free is reported.
// Only the 8-byte granules that lie wholly inside the block are touched: a granule shared with a
// neighbour may belong to a block of another thread, and its shadow byte must never be written
// by two threads at once.
void Poison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~uintptr_t{7};
  if (begin < end) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(begin), end - begin);
  }
#endif
}

uint8_t* BlockArea(TChunk* chunk) {
  return reinterpret_cast<uint8_t*>(chunk) + kChunkHeaderSize;
}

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

// --- The sub-pool (every function below runs under the sub-pool's lock) ----------------------

bool InitSubPool(TSubPool& pool, int32_t size) {
  pool.table = static_cast<TChunk**>(std::malloc(kTableGrowth * sizeof(TChunk*)));
  if (pool.table == nullptr) {
    return false;
  }
  pool.capacity = kTableGrowth;
  pool.allocationHint = -1;
  pool.deallocationHint = -1;
  pool.blocksPerChunk = std::min(4096 / size, 255);
  pool.stride = StrideOf(size);
  pool.payload = pool.stride * pool.blocksPerChunk;
  return true;
}

void RingInsert(TSubPool& pool, TChunk* chunk) {
  TChunk* const head = pool.ring;
  if (head == nullptr) {
    chunk->next = chunk;
    chunk->prev = chunk;
    pool.ring = chunk;
    return;
  }
  chunk->prev = head;
  chunk->next = head->next;
  head->next->prev = chunk;
  head->next = chunk;
}

void RingRemove(TSubPool& pool, TChunk* chunk) {
  if (chunk->next == chunk) {
    pool.ring = nullptr;
  } else {
    chunk->prev->next = chunk->next;
    chunk->next->prev = chunk->prev;
    if (pool.ring == chunk) {
      pool.ring = chunk->prev;
    }
  }
  chunk->next = nullptr;
  chunk->prev = nullptr;
}

void Renumber(TSubPool& pool, int32_t from) {
  for (int32_t i = from; i < pool.count; ++i) {
    pool.table[i]->index = i;
  }
}

TChunk* NewChunk(TSubPool& pool, int32_t size) {
  if (pool.count == pool.capacity) {
    const int32_t capacity = pool.capacity + kTableGrowth;
    void* const table = std::realloc(pool.table, capacity * sizeof(TChunk*));
    if (table == nullptr) {
      return nullptr;
    }
    pool.table = static_cast<TChunk**>(table);
    pool.capacity = capacity;
  }
  auto* const chunk = static_cast<TChunk*>(std::malloc(kChunkHeaderSize + pool.payload));
  if (chunk == nullptr) {
    return nullptr;
  }
  chunk->firstFree = 0;
  chunk->freeCount = static_cast<uint8_t>(pool.blocksPerChunk);
  uint8_t* const area = BlockArea(chunk);
  for (int32_t i = 0; i < pool.blocksPerChunk; ++i) {
    area[i * pool.stride] = static_cast<uint8_t>(i + 1);
    Poison(area + i * pool.stride, size);
  }

  TChunk** const end = pool.table + pool.count;
  const int32_t position =
      static_cast<int32_t>(std::upper_bound(pool.table, end, chunk) - pool.table);
  std::memmove(pool.table + position + 1, pool.table + position,
               (pool.count - position) * sizeof(TChunk*));
  pool.table[position] = chunk;
  ++pool.count;
  Renumber(pool, position);
  pool.allocationHint = position;
  if (pool.deallocationHint >= position) {
    ++pool.deallocationHint;
  }
  RingInsert(pool, chunk);
  return chunk;
}

void* TakeBlock(const TSubPool& pool, TChunk* chunk, int32_t size) {
  uint8_t* const block = BlockArea(chunk) + chunk->firstFree * pool.stride;
  Unpoison(block, size);
  chunk->firstFree = block[0];
  --chunk->freeCount;
  return block;
}

// Takes one block; on failure returns null and sets error.
void* PoolAllocate(TSubPool& pool, int32_t size, TPoolError& error) {
  if (pool.table == nullptr && !InitSubPool(pool, size)) {
    error = TPoolError::kOutOfMemory;
    return nullptr;
  }
  TChunk* chunk = pool.ring;
  if (chunk == nullptr) {
    chunk = NewChunk(pool, size);
    if (chunk == nullptr) {
      error = TPoolError::kOutOfMemory;
      return nullptr;
    }
    return TakeBlock(pool, chunk, size);
  }
  if (chunk->freeCount == 0) {
    error = TPoolError::kHeadChunkFull;
    return nullptr;
  }
  pool.allocationHint = chunk->index;
  if (chunk->index < 0 || chunk->index >= pool.count || pool.table[chunk->index] != chunk) {
    error = TPoolError::kChunkNotInTable;
    return nullptr;
  }
  if (chunk->freeCount == pool.blocksPerChunk) {
    --pool.emptyChunkCount;
  }
  if (chunk->freeCount == 1) {
    RingRemove(pool, chunk);
  }
  return TakeBlock(pool, chunk, size);
}

bool ChunkHolds(const TSubPool& pool, int32_t index, uintptr_t address) {
  if (index < 0 || index >= pool.count) {
    return false;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(BlockArea(pool.table[index]));
  return address - begin < static_cast<uintptr_t>(pool.payload);
}

TChunk* FindChunk(const TSubPool& pool, uintptr_t address) {
  if (ChunkHolds(pool, pool.allocationHint, address)) {
    return pool.table[pool.allocationHint];
  }
  if (ChunkHolds(pool, pool.deallocationHint, address)) {
    return pool.table[pool.deallocationHint];
  }
  TChunk** const end = pool.table + pool.count;
  const auto after = std::upper_bound(pool.table, end, address, [](uintptr_t a, TChunk* chunk) {
    return a < reinterpret_cast<uintptr_t>(chunk);
  });
  const int32_t index = static_cast<int32_t>(after - pool.table) - 1;
  return ChunkHolds(pool, index, address) ? pool.table[index] : nullptr;
}

void ReleaseChunk(TSubPool& pool, TChunk* chunk) {
  RingRemove(pool, chunk);
  const int32_t index = chunk->index;
  std::memmove(pool.table + index, pool.table + index + 1,
               (pool.count - index - 1) * sizeof(TChunk*));
  --pool.count;
  Renumber(pool, index);
  --pool.emptyChunkCount;
  pool.allocationHint = -1;
  pool.deallocationHint = -1;
  gGenerations[&pool - gPools].fetch_add(1, std::memory_order_relaxed);
  Unpoison(BlockArea(chunk), pool.payload);
  std::free(chunk);
}

// Gives one block back to its chunk; returns the chunk, or null with error set.
TChunk* PoolFree(TSubPool& pool, void* block, int32_t size, TPoolError& error) {
  if (pool.table == nullptr) {
    error = TPoolError::kSizeMismatch;
    return nullptr;
  }
  const auto address = reinterpret_cast<uintptr_t>(block);
  TChunk* const chunk = FindChunk(pool, address);
  if (chunk == nullptr) {
    error = TPoolError::kInvalidDeallocation;
    return nullptr;
  }
  const uintptr_t offset = address - reinterpret_cast<uintptr_t>(BlockArea(chunk));
  if (!IsBlockOffset(offset, pool.stride)) {
    error = TPoolError::kMisalignedDeallocation;
    return nullptr;
  }
  auto* const bytes = static_cast<uint8_t*>(block);
  Unpoison(bytes, size);
  bytes[0] = chunk->firstFree;
  Poison(bytes, size);
  ++chunk->freeCount;
  chunk->firstFree = static_cast<uint8_t>(offset / pool.stride);
  pool.deallocationHint = chunk->index;
  if (chunk->freeCount == pool.blocksPerChunk) {
    ++pool.emptyChunkCount;
    if (pool.emptyChunkCount > kMaxEmptyChunks) {
      ReleaseChunk(pool, chunk);
      return nullptr;
    }
    return chunk;
  }
  if (chunk->freeCount == 1) {
    RingInsert(pool, chunk);
  }
  return chunk;
}

// --- The thread cache --------------------------------------------------------------------------
// The paths that take a lock stay out of line, so that the cached paths need no stack frame.

void RememberChunk(TSubPool& pool, TChunk* chunk) {
  const int32_t size = static_cast<int32_t>(&pool - gPools);
  tCache.known[size] = {reinterpret_cast<uintptr_t>(BlockArea(chunk)),
                        static_cast<uintptr_t>(pool.payload),
                        gGenerations[size].load(std::memory_order_relaxed)};
}

// Gives n cached blocks of one size (the oldest first) back to the sub-pool.
[[gnu::noinline]] void FlushCache(int32_t size, int32_t n) {
  TSubPool& pool = gPools[size];
  int32_t& count = tCache.count[size];
  void** const blocks = tCache.blocks[size];
  TPoolError error = TPoolError::kNone;
  {
    TLockScope scope(pool.lock);
    for (int32_t i = 0; i < n && error == TPoolError::kNone; ++i) {
      PoolFree(pool, blocks[i], size, error);
    }
  }
  if (error != TPoolError::kNone) {
    Stop(error);
  }
  std::memmove(blocks, blocks + n, (count - n) * sizeof(void*));
  count -= n;
}

void FlushAllCaches() {
  for (int32_t size = 1; size < kSmallBlockLimit; ++size) {
    if (tCache.count[size] > 0) {
      FlushCache(size, tCache.count[size]);
    }
  }
}

// Empties the thread's cache when the thread ends and routes its later frees to the sub-pools.
struct TCacheRetirement {
  ~TCacheRetirement() {
    FlushAllCaches();
    tCache.retired = true;
    std::memset(tCache.known, 0, sizeof(tCache.known));
  }
};
thread_local TCacheRetirement tCacheRetirement;

// Called before the thread's first block can enter its cache (by allocation or by free).
void EnsureCacheRetirement() {
  if (tCache.registered || tCache.retired) {
    return;
  }
  tCache.registered = true;
  // Taking the address constructs the object and registers its destructor for this thread.
  [[maybe_unused]] TCacheRetirement* const retirement = &tCacheRetirement;
}

[[gnu::noinline]] void* AllocateSlow(int32_t size) {
  EnsureCacheRetirement();
  TSubPool& pool = gPools[size];
  TPoolError error = TPoolError::kNone;
  void* block;
  {
    TLockScope scope(pool.lock);
    block = PoolAllocate(pool, size, error);
    if (block != nullptr && !tCache.retired) {
      TChunk* const chunk = pool.table[pool.allocationHint];
      RememberChunk(pool, chunk);
      // More blocks of the chunk just used, none of which makes it full, into the cache.
      int32_t& count = tCache.count[size];
      while (count < kRefillCount - 1 && pool.ring == chunk && chunk->freeCount > 1) {
        void* const extra = PoolAllocate(pool, size, error);
        Poison(extra, size);
        tCache.blocks[size][count++] = extra;
      }
    }
  }
  if (block == nullptr) {
    Stop(error);
  }
  return block;
}

[[gnu::noinline]] void FreeSlow(void* block, int32_t size) {
  EnsureCacheRetirement();
  TSubPool& pool = gPools[size];
  TPoolError error = TPoolError::kNone;
  {
    TLockScope scope(pool.lock);
    TChunk* const chunk = PoolFree(pool, block, size, error);
    if (chunk != nullptr && !tCache.retired) {
      RememberChunk(pool, chunk);
    }
  }
  if (error != TPoolError::kNone) {
    Stop(error);
  }
}

int32_t PoolSize(size_t size) {
  return size == 0 ? 1 : static_cast<int32_t>(size);
}

} // namespace

int32_t GetSmallBlockLimit() {
  return kSmallBlockLimit;
}

void* SmallBlockAllocate(size_t size) {
  if (size >= kSmallBlockLimit) {
    return AllocateMemory(size);
  }
  const int32_t poolSize = PoolSize(size);
  int32_t& count = tCache.count[poolSize];
  if (count > 0) {
    void* const block = tCache.blocks[poolSize][--count];
    Unpoison(block, poolSize);
    return block;
  }
  return AllocateSlow(poolSize);
}

void SmallBlockFree(void* block, size_t size) {
  if (block == nullptr) {
    return;
  }
  if (size >= kSmallBlockLimit) {
    FreeMemory(block);
    return;
  }
  const int32_t poolSize = PoolSize(size);
  const TKnownChunk& known = tCache.known[poolSize];
  const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - known.begin;
  if (offset >= known.size || !IsBlockOffset(offset, StrideOf(poolSize)) ||
      known.generation != gGenerations[poolSize].load(std::memory_order_relaxed)) {
    FreeSlow(block, poolSize);
    return;
  }
  if (tCache.count[poolSize] == kCacheCapacity) {
    FlushCache(poolSize, kCacheCapacity / 2);
  }
  Poison(block, poolSize);
  tCache.blocks[poolSize][tCache.count[poolSize]++] = block;
}

void* ClassAllocate(size_t size) {
  return size < kSmallBlockLimit ? SmallBlockAllocate(size) : AllocateMemory(size);
}

void ClassFree(void* block, size_t size) {
  if (size < kSmallBlockLimit) {
    SmallBlockFree(block, size);
    return;
  }
  FreeMemory(block);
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

TSmallBlockPoolState GetSmallBlockPoolState(size_t size) {
  const int32_t poolSize = PoolSize(size);
  if (!tCache.retired) {
    FlushAllCaches();
  }
  TSubPool& pool = gPools[poolSize];
  TSmallBlockPoolState state;
  TLockScope scope(pool.lock);
  state.blocksPerChunk = pool.blocksPerChunk;
  state.chunkCount = pool.count;
  state.emptyChunkCount = pool.emptyChunkCount;
  for (int32_t i = 0; i < pool.count; ++i) {
    state.freeBlockCount += pool.table[i]->freeCount;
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

} // namespace kestrix
