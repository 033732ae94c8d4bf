// The first-fit block pool. A search starts at the scan block (just behind the last block taken)
// in the current region, runs to the region's end, then from the region's start up to the scan
// block, then through the other regions of the ring; a free block absorbs the free blocks right
// behind it; when it absorbs the scan block it becomes the scan block, so that the scan block
// always stays a block boundary.
#include "engine/memory/sharedmemorypool.h"

#include <cstring>

#include "core/log.h"
#include "core/memory.h"
#include "core/memorymoves.h"
#include "engine/memory/area.h"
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
bool IsEnd(char* block) {
  return SizeWord(block) == TSharedMemoryPool::KEndMarker;
}
int64_t FirstBlockSize(int32_t regionSize) {
  return (regionSize - 40) & ~int64_t{31};
}

[[noreturn]] void StopCorrupt() {
  static constexpr char16_t text[] = u"Memory corrupt: engine pool block";
  FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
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
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mKind = kind;
  mRegionSize = kind == EKind::KEngineObjects ? KEngineRegionSize : KLocalRegionSize;
}

int64_t TSharedMemoryPool::LargestPayload() const {
  return FirstBlockSize(mRegionSize) - KHeaderSize;
}

char* TSharedMemoryPool::RegionEnd(char* region) const {
  return region + FirstBlockSize(mRegionSize);
}

char* TSharedMemoryPool::AddRegion() {
  int32_t slot = 0;
  while (slot < KRegionSlots && mRegions[slot])
    ++slot;
  if (slot == KRegionSlots)
    AbortOutOfMemory();
  char* region = nullptr;
  if (mKind == EKind::KEngineObjects)
    region = static_cast<char*>(OEngineArea::SAllocateFixedSegment(mRegionSize));
  else if (mKind == EKind::KLocalExecutable)
    region = MapCodeRegion(mRegionSize);
  else
    region = static_cast<char*>(platform::MapPages(static_cast<size_t>(mRegionSize)));
  if (!region)
    AbortOutOfMemory();
  mRegions[slot] = region;
  SizeWord(region) = FirstBlockSize(mRegionSize);
  StateWord(region).store(KFreeState);
  char* const end = RegionEnd(region);
  SizeWord(end) = KEndMarker;
  StateWord(end).store(KEndMarker);
  NextRegion(end) = mHead ? mHead : region;
  if (mTail)
    NextRegion(RegionEnd(mTail)) = region;
  else
    mTail = region;
  mHead = region;
  mCurrent = region;
  if (!mKeepHot)
    mKeepHot = region;
  return region;
}

char* TSharedMemoryPool::Search(int64_t bytes) {
  if (!mScan)
    return nullptr;
  char* const start = mCurrent;
  char* const scan = mScan;
  char* region = start;
  char* block = scan;
  // 0: from the scan block to the end; 1: from the region's start up to the scan block; 2: the
  // other regions, whole.
  int32_t phase = 0;
  for (;;) {
    if (IsEnd(block) || (phase == 1 && block == scan)) {
      if (phase == 0) {
        phase = 1;
        block = region;
        continue;
      }
      region = NextRegion(RegionEnd(region));
      if (region == start)
        return nullptr;
      phase = 2;
      block = region;
      continue;
    }
    int64_t size = SizeWord(block);
    if (size < KHeaderSize || size % 32 != 0 || block + size > RegionEnd(region))
      StopCorrupt();
    if (StateWord(block).load() == KFreeState) {
      for (char* next = block + size; !IsEnd(next) && StateWord(next).load() == KFreeState;
           next = block + size) {
        const int64_t more = SizeWord(next);
        if (more < KHeaderSize || more % 32 != 0 || next + more > RegionEnd(region))
          StopCorrupt();
        size += more;
      }
      SizeWord(block) = size;
      // The scan block stays a block boundary: the block that absorbed it takes its place.
      if (block < mScan && mScan < block + size)
        mScan = block;
      if (size >= bytes) {
        mCurrent = region;
        return block;
      }
    }
    block += size;
  }
}

void* TSharedMemoryPool::Allocate(size_t bytes) {
  if (bytes > static_cast<size_t>(LargestPayload())) {
    static constexpr char16_t text[] = u"Shared memory pool size exceeded";
    FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
  }
  const int64_t a = static_cast<int64_t>((bytes + 63) & ~size_t{31});
  char* block = Search(a);
  if (!block)
    block = AddRegion();
  const int64_t size = SizeWord(block);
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
      (void)platform::UnmapCodePages(region, static_cast<size_t>(mRegionSize));
    else
      (void)platform::UnmapPages(region, static_cast<size_t>(mRegionSize));
    region = nullptr;
  }
  Init(mKind);
}

void TSharedMemoryPool::KeepHot() {
  if (!mKeepHot)
    return;
  TouchPages(mKeepHot, static_cast<size_t>(mRegionSize));
  mKeepHot = NextRegion(RegionEnd(mKeepHot));
}

int32_t TSharedMemoryPool::RegionCount() const {
  int32_t count = 0;
  for (char* region : mRegions)
    count += region != nullptr;
  return count;
}

int64_t TSharedMemoryPool::RegionBytes() const {
  return int64_t{RegionCount()} * mRegionSize;
}

int64_t TSharedMemoryPool::UsedBytes() const {
  if (mKind != EKind::KEngineObjects)
    return mUsed;
  int64_t used = 0;
  for (char* region : mRegions) {
    if (!region)
      continue;
    for (char* block = region; !IsEnd(block); block += SizeWord(block)) {
      if (SizeWord(block) < KHeaderSize || block + SizeWord(block) > RegionEnd(region))
        StopCorrupt();
      if (StateWord(block).load() != KFreeState)
        used += SizeWord(block);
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
