// The first-fit block pool. A search starts at the scan block (just behind the last block taken)
// in the current region, runs to the region's end, then from the region's start up to the scan
// block, then through the other regions of the ring; a free block absorbs the free blocks right
// behind it; when it absorbs the scan block it becomes the scan block, so that the scan block
// always stays a block boundary.
//
// The engine object pool lies in the engine area, where the other process can write its words and
// those of its regions. For that pool every region address read from it (the current, keep-hot,
// head and tail regions, the ring's links) must be a fixed segment of region size mapped here,
// the scan block must lie in the current region, and every size word must keep its block inside
// the region. A region found damaged is logged once on "Internal Error" and taken out of service
// (by this process's own list): it is never searched again, its blocks in use stay where they are.
// A broken ring ends the search, and a tail region that is no region lets a new region start a
// ring of its own. A damaged process-local pool is this process's own fault and stops it.
#include "engine/memory/sharedmemorypool.h"

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/memory.h"
#include "core/memorymoves.h"
#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "platform/virtualmemory.h"

namespace kestrix {
namespace {

constexpr int64_t KSizeOffset = 16;
constexpr int64_t KStateOffset = 24;
constexpr int64_t KNextRegionOffset = 32;

int64_t& SizeWord(char* block) {
  return *reinterpret_cast<int64_t*>(block + KSizeOffset);
}
std::atomic_ref<int64_t> StateWord(char* block) {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(block + KStateOffset));
}
char*& NextRegion(char* endBlock) {
  return *reinterpret_cast<char**>(endBlock + KNextRegionOffset);
}
int64_t FirstBlockSize(int32_t regionSize) {
  return (regionSize - 40) & ~int64_t{31};
}

[[noreturn]] void StopCorrupt() {
  static constexpr char16_t text[] = u"Memory corrupt: engine pool block";
  FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
}

// Whether a block of `size` bytes at `block` is a block of a region that ends at `end`.
bool FitsRegion(const char* block, int64_t size, const char* end) {
  return size >= TSharedMemoryPool::KHeaderSize && size % 32 == 0 && size <= end - block;
}

// The regions of the engine object pool this process found damaged: never searched again.
std::atomic<char*> gOutOfService[TSharedMemoryPool::KRegionSlots];
std::atomic<int32_t> gOutOfServiceCount{0};

bool IsOutOfService(const char* region) {
  const int32_t count = gOutOfServiceCount.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    if (gOutOfService[i].load(std::memory_order_relaxed) == region)
      return true;
  }
  return false;
}

// Forgets the regions out of service (the pool is laid out afresh or gave its regions back).
void ForgetOutOfService() {
  gOutOfServiceCount.store(0, std::memory_order_release);
}

void TakeOutOfService(char* region) {
  static TLogOnce damaged;
  damaged.Log("Engine object pool: the region at %p is damaged; it is no longer searched",
              static_cast<void*>(region));
  if (IsOutOfService(region))
    return;
  const int32_t index = gOutOfServiceCount.load(std::memory_order_relaxed);
  if (index == TSharedMemoryPool::KRegionSlots)
    return;
  gOutOfService[index].store(region, std::memory_order_relaxed);
  gOutOfServiceCount.store(index + 1, std::memory_order_release);
}

// A region address of the pool that is no region: the other process wrote it.
void LogBadRegionWord(const char* word, const void* address) {
  static TLogOnce badWord;
  badWord.Log("Engine object pool: its %s region %p is no region mapped here", word, address);
}

// Regions found mapped, each with its slot, so that a region is looked up among the slots once
// and afterwards only checked against its slot's mapping.
constexpr int32_t KRegionCacheSize = 64;
std::atomic<char*> gCachedRegions[KRegionCacheSize];
std::atomic<int32_t> gCachedSlots[KRegionCacheSize];

bool IsMappedAt(const char* region, int32_t slot) {
  const auto index = static_cast<uint32_t>(slot);
  return OEngineArea::SSegmentPointer(index) == region &&
         OEngineArea::SSegmentSize(index) >= TSharedMemoryPool::KEngineRegionSize;
}

// Whether `region`, an address read from the area, starts a segment of region size mapped here.
bool IsMappedRegion(char* region) {
  if (!region)
    return false;
  const size_t line = (reinterpret_cast<uintptr_t>(region) >> 16) % KRegionCacheSize;
  if (gCachedRegions[line].load(std::memory_order_relaxed) == region &&
      IsMappedAt(region, gCachedSlots[line].load(std::memory_order_relaxed)))
    return true;
  for (int32_t slot = 0; slot < OEngineArea::KSegmentCount; ++slot) {
    if (IsMappedAt(region, slot)) {
      gCachedSlots[line].store(slot, std::memory_order_relaxed);
      gCachedRegions[line].store(region, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// The writable view of a region of code pages; the process stops, saying which call failed and
// why, when the system refuses them.
char* MapCodeRegion(int32_t size) {
  platform::CodePages pages{};
  const char* failedCall = "";
  if (const int error = platform::MapCodePages(static_cast<size_t>(size), pages, failedCall)) {
    LogToInstalledSinkF("Logging", "Engine code pool: %s failed: %s (error %d)", failedCall,
                        std::strerror(error), error);
    AbortOutOfMemory();
  }
  return static_cast<char*>(pages.writable);
}

} // namespace

void TSharedMemoryPool::Init(EKind kind) {
  if (IsInArea())
    ForgetOutOfService();
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mKind = kind;
  mRegionSize = RegionSize();
}

int32_t TSharedMemoryPool::RegionSize() const {
  return mKind == EKind::KEngineObjects ? KEngineRegionSize : KLocalRegionSize;
}

int64_t TSharedMemoryPool::LargestPayload() const {
  return FirstBlockSize(RegionSize()) - KHeaderSize;
}

char* TSharedMemoryPool::RegionEnd(char* region) const {
  return region + FirstBlockSize(RegionSize());
}

bool TSharedMemoryPool::IsInArea() const {
  const auto* const header = reinterpret_cast<const char*>(OEngineArea::SHeader());
  return header && reinterpret_cast<const char*>(this) == header + sizeof(OEngineAreaHeader);
}

void TSharedMemoryPool::Damaged(char* region, bool inArea) const {
  if (!inArea)
    StopCorrupt();
  TakeOutOfService(region);
}

char* TSharedMemoryPool::AddRegion() {
  const bool inArea = IsInArea();
  int32_t slot = 0;
  while (slot < KRegionSlots && mRegions[slot])
    ++slot;
  if (slot == KRegionSlots)
    AbortOutOfMemory();
  char* region = nullptr;
  if (inArea || mKind == EKind::KEngineObjects)
    region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(KEngineRegionSize));
  else if (mKind == EKind::KLocalExecutable)
    region = MapCodeRegion(RegionSize());
  else
    region = static_cast<char*>(platform::MapPages(static_cast<size_t>(RegionSize())));
  if (!region)
    AbortOutOfMemory();
  // A fresh region where a damaged one of a former area lay.
  if (inArea && IsOutOfService(region))
    ForgetOutOfService();
  mRegions[slot] = region;
  SizeWord(region) = FirstBlockSize(RegionSize());
  StateWord(region).store(KFreeState);
  char* const end = RegionEnd(region);
  SizeWord(end) = KEndMarker;
  StateWord(end).store(KEndMarker);
  char* head = mHead;
  char* tail = mTail;
  // A ring whose ends are no regions is left as it is; the new region starts a ring of its own.
  if (inArea && (head || tail) && (!IsMappedRegion(head) || !IsMappedRegion(tail))) {
    LogBadRegionWord("head or tail", IsMappedRegion(head) ? tail : head);
    head = nullptr;
    tail = nullptr;
  }
  NextRegion(end) = head ? head : region;
  if (tail)
    NextRegion(RegionEnd(tail)) = region;
  else
    mTail = region;
  mHead = region;
  mCurrent = region;
  if (!mKeepHot)
    mKeepHot = region;
  return region;
}

int64_t TSharedMemoryPool::FreeRun(char* block, int64_t size, char* end) const {
  for (char* next = block + size; next != end && StateWord(next).load() == KFreeState;
       next = block + size) {
    const int64_t more = SizeWord(next);
    if (!FitsRegion(next, more, end))
      return -1;
    size += more;
  }
  return size;
}

char* TSharedMemoryPool::Search(int64_t bytes, int64_t& found) {
  const bool inArea = IsInArea();
  char* const start = mCurrent;
  char* scan = mScan;
  if (!scan)
    return nullptr;
  if (inArea) {
    if (!IsMappedRegion(start)) {
      LogBadRegionWord("current", start);
      return nullptr;
    }
    const auto offset = reinterpret_cast<uintptr_t>(scan) - reinterpret_cast<uintptr_t>(start);
    if (offset >= static_cast<uintptr_t>(FirstBlockSize(RegionSize())) || offset % 32 != 0)
      scan = start;
  }
  char* region = start;
  char* block = scan;
  // 0: from the scan block to the end; 1: from the region's start up to the scan block; 2: the
  // other regions, whole. A region out of service is passed over at its end.
  int32_t phase = 0;
  if (inArea && IsOutOfService(start)) {
    phase = 2;
    block = RegionEnd(start);
  }
  int32_t regions = 0;
  for (;;) {
    char* const end = RegionEnd(region);
    if (block == end || (phase == 1 && block == scan)) {
      if (phase == 0) {
        phase = 1;
        block = region;
        continue;
      }
      region = NextRegion(end);
      if (region == start || ++regions > KRegionSlots)
        return nullptr;
      if (inArea && !IsMappedRegion(region)) {
        LogBadRegionWord("next", region);
        return nullptr;
      }
      phase = 2;
      block = inArea && IsOutOfService(region) ? RegionEnd(region) : region;
      continue;
    }
    const int64_t size = SizeWord(block);
    const int64_t free = !FitsRegion(block, size, end)           ? -1
                         : StateWord(block).load() == KFreeState ? FreeRun(block, size, end)
                                                                 : 0;
    if (free < 0) {
      Damaged(region, inArea);
      phase = 2;
      block = end;
      continue;
    }
    if (free == 0) {
      block += size;
      continue;
    }
    SizeWord(block) = free;
    // The scan block stays a block boundary: the block that absorbed it takes its place.
    if (block < mScan && mScan < block + free)
      mScan = block;
    if (free >= bytes) {
      mCurrent = region;
      found = free;
      return block;
    }
    block += free;
  }
}

void* TSharedMemoryPool::Allocate(size_t bytes) {
  if (bytes > static_cast<size_t>(LargestPayload())) {
    static constexpr char16_t text[] = u"Shared memory pool size exceeded";
    FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
  }
  const int64_t a = static_cast<int64_t>((bytes + 63) & ~size_t{31});
  int64_t size = 0;
  char* block = Search(a, size);
  if (!block) {
    block = AddRegion();
    size = FirstBlockSize(RegionSize());
  }
  if (size > a) {
    char* const rest = block + a;
    SizeWord(rest) = size - a;
    StateWord(rest).store(KFreeState);
  }
  SizeWord(block) = a;
  StateWord(block).store(1);
  mScan = block + a;
  if (mKind != EKind::KEngineObjects) {
    mUsed += static_cast<int32_t>(a);
    if (mUsed > mPeakUsed)
      mPeakUsed = mUsed;
  }
  return block + KHeaderSize;
}

void TSharedMemoryPool::Free(void* payload) {
  if (!payload)
    return;
  if (mKind != EKind::KEngineObjects)
    mUsed -= static_cast<int32_t>(SBlockSize(payload));
  SMarkFree(payload);
}

void TSharedMemoryPool::ShrinkBlock(void* payload, int64_t bytes) {
  char* const block = static_cast<char*>(payload) - KHeaderSize;
  const int64_t size = SizeWord(block);
  if (bytes % 32 != 0 || bytes < KHeaderSize || size - bytes < 32)
    return;
  char* const rest = block + bytes;
  SizeWord(rest) = size - bytes;
  StateWord(rest).store(KFreeState);
  SizeWord(block) = bytes;
  if (mKind != EKind::KEngineObjects)
    mUsed -= static_cast<int32_t>(size - bytes);
}

void TSharedMemoryPool::FreeAllRegions() {
  for (char*& region : mRegions) {
    if (!region)
      continue;
    if (mKind == EKind::KEngineObjects)
      OEngineArea::SFreeFixedSegment(region);
    else if (mKind == EKind::KLocalExecutable)
      (void)platform::UnmapCodePages(region, static_cast<size_t>(RegionSize()));
    else
      (void)platform::UnmapPages(region, static_cast<size_t>(RegionSize()));
    region = nullptr;
  }
  Init(mKind);
}

void TSharedMemoryPool::KeepHot() {
  char* const region = mKeepHot;
  if (!region)
    return;
  if (IsInArea() && !IsMappedRegion(region)) {
    LogBadRegionWord("keep-hot", region);
    mKeepHot = nullptr;
    return;
  }
  TouchPages(region, static_cast<size_t>(RegionSize()));
  mKeepHot = NextRegion(RegionEnd(region));
}

int32_t TSharedMemoryPool::RegionCount() const {
  int32_t count = 0;
  for (char* region : mRegions)
    count += region != nullptr;
  return count;
}

int64_t TSharedMemoryPool::RegionBytes() const {
  return int64_t{RegionCount()} * RegionSize();
}

int64_t TSharedMemoryPool::UsedBytes() const {
  if (mKind != EKind::KEngineObjects)
    return mUsed;
  const bool inArea = IsInArea();
  int64_t used = 0;
  for (char* region : mRegions) {
    if (!region || (inArea && (!IsMappedRegion(region) || IsOutOfService(region))))
      continue;
    char* const end = RegionEnd(region);
    for (char* block = region; block != end;) {
      const int64_t size = SizeWord(block);
      if (!FitsRegion(block, size, end)) {
        Damaged(region, inArea);
        break;
      }
      if (StateWord(block).load() != KFreeState)
        used += size;
      block += size;
    }
  }
  return used;
}

int64_t TSharedMemoryPool::SBlockSize(const void* payload) {
  return SizeWord(const_cast<char*>(static_cast<const char*>(payload)) - KHeaderSize);
}

std::atomic_ref<int64_t> TSharedMemoryPool::SState(void* payload) {
  return StateWord(static_cast<char*>(payload) - KHeaderSize);
}

void TSharedMemoryPool::SMarkFree(void* payload) {
  SState(payload).store(KFreeState);
}

TSharedMemoryPool* TSharedMemoryPool::SNewLocal(EKind kind) {
  auto* const created = static_cast<TSharedMemoryPool*>(AllocateMemory(sizeof(TSharedMemoryPool)));
  created->Init(kind);
  return created;
}

TSharedMemoryPool& EngineLocalPool() {
  static TSharedMemoryPool* const pool =
      TSharedMemoryPool::SNewLocal(TSharedMemoryPool::EKind::KLocal);
  return *pool;
}

} // namespace kestrix
