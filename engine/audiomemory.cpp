// The audio blocks: record layout, the lock-free free list, pools and growth.
#include "engine/audiomemory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <immintrin.h>

#include "core/atomic.h"
#include "core/debugkeys.h"
#include "core/memory.h"
#include "core/memorymoves.h"
#include "core/options.h"
#include "core/systeminfo.h"
#include "core/threadkind.h"
#include "core/trace.h"
#include "engine/area.h"
#include "engine/internalerror.h"
#include "engine/message.h"
#include "engine/messageregistry.h"

namespace kestrix {
namespace {

// Hands out fixed-size audio blocks from pools through a lock-free free list whose state sits in
// one record that another process may have laid out. SStart() takes the record and, where asked,
// lays it out with its first pools. A pool is reserved in a slot by SReservePool() first and
// linked into the list by SAddPool() second. Growth takes the same two steps on two threads:
// SAddPoolsWhenNeeded() reserves and sends, HandleAddPool() links. Free blocks are chained by
// block number through nextFree, starting at freeHead.
OAudioMemoryRecord* gRecord = nullptr;
// Set when this process laid the record out; SStop() then gives the pools back, otherwise it just
// forgets the record.
bool gLaidOutHere = false;
TLogOnce gBadBlockLog;

std::atomic_ref<uint32_t> Head(OAudioMemoryRecord& r) {
  return std::atomic_ref<uint32_t>(r.freeHead);
}

std::atomic_ref<int32_t> Word(int32_t& word) {
  return std::atomic_ref<int32_t>(word);
}

std::atomic_ref<void*> Address(void*& word) {
  return std::atomic_ref<void*>(word);
}

// A growing pause after a lost compare-and-swap on the head word: threads that take and free at
// once then take turns instead of failing together and pulling the line back and forth.
class TBackoff {
public:
  void Pause() {
    for (int32_t i = 0; i < mPauses; ++i)
      _mm_pause();
    // The pauses run 1, 2, 4 and so on up to 64, which bounds the wait after many lost rounds.
    mPauses = std::min(mPauses * 2, KMostPauses);
  }

private:
  static constexpr int32_t KMostPauses = 64;
  int32_t mPauses = 1;
};

// Packs a 16-bit tag above a 16-bit block number: index 5 with tag 2 gives 0x00020005. A tag past
// 0xFFFF loses its high bits in the shift and so wraps to 0.
constexpr uint32_t HeadWord(uint32_t index, uint32_t tag) {
  return (tag << 16) | (index & 0xFFFF);
}

constexpr uint32_t HeadIndex(uint32_t head) {
  return head & 0xFFFF;
}

constexpr uint32_t HeadTag(uint32_t head) {
  return head >> 16;
}

// The acquire load pairs with the release store in SAddPool(): whoever sees the new count also
// sees the block addresses of that pool.
int32_t BlockCount(OAudioMemoryRecord& r) {
  return Word(r.poolCount).load(std::memory_order_acquire) * r.blocksPerPool;
}

int32_t Stride(const OAudioMemoryRecord& r) {
  return r.blockSize + OAudioMemoryAllocator::KBlockHeaderSize;
}

// The block number in a block's header.
int32_t& HeaderIndex(void* block) {
  return static_cast<int32_t*>(block)[1];
}

int32_t OptionPoolCount() {
  const TOptionLookup option = TOptionRegistry::SGetOption("AudioMemorySize");
  return OAudioMemoryAllocator::SPoolCountForOption(
      option ? option.GetInt(1, OAudioMemoryAllocator::KDefaultPoolCount)
             : OAudioMemoryAllocator::KDefaultPoolCount);
}

// SReservePool() and SAddPool() work on gRecord and read poolBytes and blocksPerPool, so gRecord
// must already point here and the fields must be set before the loop. A pool that could not be
// reserved arrives as null and is passed over.
void LayOut(OAudioMemoryRecord& r) {
  r.poolCount = 0;
  r.blocksPerPool = OAudioMemoryAllocator::KBlocksPerPool;
  r.blockSize = OAudioMemoryAllocator::KBlockSize;
  r.freeHead = HeadWord(OAudioMemoryAllocator::KNoBlock, 0);
  std::fill(std::begin(r.pools), std::end(r.pools), nullptr);
  r.poolBytes = r.blocksPerPool * Stride(r);
  r.usedBlocks = 0;
  r.mostUsedBlocks = 0;
  r.keepHotCursor = 0;
  r.addPoolRequests = 0;
  const int32_t pools = OptionPoolCount();
  for (int32_t i = 0; i < pools; ++i)
    OAudioMemoryAllocator::SAddPool(OAudioMemoryAllocator::SReservePool());
}

OMessageId gAddPool(OAudioMemoryAllocator::KAddPoolMessage);

// Links a pool reserved on the GUI side. Only the pool in the first slot not yet linked is taken
// (pools are reserved and sent in slot order); any other address is logged once and dropped.
void HandleAddPool(OMessageBody* body) {
  void* const memory = body->ReadPointer();
  OAudioMemoryRecord* const r = OAudioMemoryAllocator::SRecord();
  if (!r)
    return;
  const int32_t pool = Word(r->poolCount).load();
  if (!memory || pool < 0 || pool >= OAudioMemoryRecord::KPoolSlots ||
      Address(r->pools[pool]).load() != memory) {
    static TLogOnce stray;
    stray.Log("Audio memory: %p is not the next pool to add; dropped", memory);
    return;
  }
  OAudioMemoryAllocator::SAddPool(memory);
  // Counted down after the pool is linked, so that SAddPoolsWhenNeeded() does not size new growth
  // from a pool count that is about to change.
  Word(r->addPoolRequests).fetch_sub(1);
}

[[maybe_unused]] const bool gDeclared = [] {
  ORegisterThreadMessage(OAudioMemoryAllocator::KAddPoolMessage, &HandleAddPool)
      .AddField("PoolMemory", OMessageRegistry::KPointer);
  return true;
}();

// Sends one reserved pool to the audio thread; false when no message could be had.
bool SendPool(void* memory) {
  OSendThreadMessage message(gAddPool, KGui, KAudio, 0);
  if (!message.IsReal())
    return false;
  message.Body()->WritePointer(memory);
  message.Send();
  return true;
}

// Gives back a reserved pool that was never sent.
void UnreservePool(OAudioMemoryRecord& r, void* memory) {
  for (void*& slot : r.pools) {
    void* expected = memory;
    if (Address(slot).compare_exchange_strong(expected, nullptr)) {
      OEngineArea::SFreeFixedSegment(memory);
      return;
    }
  }
}

} // namespace

void OAudioMemoryAllocator::SAddPoolsWhenNeeded() {
  OAudioMemoryRecord* const r = gRecord;
  // Pools still on their way are not in poolCount yet; asking again now would reserve them a
  // second time.
  if (!r || Word(r->addPoolRequests).load() > 0)
    return;
  const int32_t count = SPoolsToAdd();
  for (int32_t i = 0; i < count; ++i) {
    if (SIsUnderMemoryPressure())
      return;
    void* const memory = SReservePool();
    if (!memory)
      return;
    // Counted before sending: the audio thread may link the pool and count down before SendPool()
    // returns, which would otherwise take the number below zero.
    Word(r->addPoolRequests).fetch_add(1);
    if (SendPool(memory))
      continue;
    Word(r->addPoolRequests).fetch_sub(1);
    UnreservePool(*r, memory);
    return;
  }
}

void OAudioMemoryAllocator::SStart(void* record, bool layOut) {
  gRecord = static_cast<OAudioMemoryRecord*>(record);
  gLaidOutHere = layOut;
  if (layOut)
    LayOut(*gRecord);
}

void OAudioMemoryAllocator::SStop() {
  if (gRecord && gLaidOutHere) {
    for (void*& pool : gRecord->pools) {
      // The exchange empties the slot and yields its address in one step, and empty slots are
      // skipped.
      if (void* const memory = Address(pool).exchange(nullptr))
        OEngineArea::SFreeFixedSegment(memory);
    }
    Word(gRecord->poolCount).store(0);
    Head(*gRecord).store(HeadWord(KNoBlock, 0));
  }
  gRecord = nullptr;
  gLaidOutHere = false;
}

OAudioMemoryRecord* OAudioMemoryAllocator::SRecord() {
  return gRecord;
}

void* OAudioMemoryAllocator::SAllocateBlock() {
  OAudioMemoryRecord* const r = gRecord;
  // A record the other process has not laid out yet has no blocks.
  if (!r || BlockCount(*r) == 0)
    return nullptr;
  // Acquire pairs with the release in SFreeBlock() and SAddPool(), so the link of the block at the
  // head is visible before it is followed.
  uint32_t head = Head(*r).load(std::memory_order_acquire);
  TBackoff backoff;
  for (;;) {
    const uint32_t index = HeadIndex(head);
    if (index == KNoBlock)
      return nullptr;
    if (static_cast<int32_t>(index) >= BlockCount(*r)) {
      gBadBlockLog.Log("Audio memory: free list head %u beyond the blocks", index);
      return nullptr;
    }
    // Another thread may take this block meanwhile and make the link stale. The swap below then
    // fails, because the head has changed, and the loop starts again with the head it found.
    const int32_t next = Word(r->nextFree[index]).load(std::memory_order_relaxed);
    // Taking keeps the tag; putting back raises it. If block 5 is taken and freed again between
    // our load and our swap, the index matches but the tag does not, so a stale next is not
    // installed (short of the tag wrapping fully round).
    const uint32_t wanted = HeadWord(static_cast<uint32_t>(next), HeadTag(head));
    if (!Head(*r).compare_exchange_weak(head, wanted, std::memory_order_acquire)) {
      backoff.Pause();
      continue;
    }
    Word(r->nextFree[index]).store(static_cast<int32_t>(KNoBlock), std::memory_order_relaxed);
    // fetch_add() gives the count before this block, hence the + 1 for the high-water mark that
    // growth is based on.
    AtomicStoreMax(&r->mostUsedBlocks, Word(r->usedBlocks).fetch_add(1) + 1);
    return static_cast<char*>(Address(r->blocks[index]).load(std::memory_order_relaxed)) +
           KBlockHeaderSize;
  }
}

void OAudioMemoryAllocator::SFreeBlock(void* data) {
  OAudioMemoryRecord* const r = gRecord;
  if (!r || !data)
    return;
  void* const block = static_cast<char*>(data) - KBlockHeaderSize;
  const int32_t index = HeaderIndex(block);
  // The number in the header is believed only if the table holds this very address for it, so a
  // pointer from elsewhere does not enter the list.
  if (index < 0 || index >= BlockCount(*r) ||
      Address(r->blocks[index]).load(std::memory_order_relaxed) != block) {
    gBadBlockLog.Log("Audio memory: %p is no audio block", data);
    return;
  }
  uint32_t head = Head(*r).load(std::memory_order_relaxed);
  TBackoff backoff;
  for (;;) {
    // Set again on each round, since a failed swap has put the current head into `head`. The
    // release of the swap makes this link visible to the thread that takes the block.
    Word(r->nextFree[index])
        .store(static_cast<int32_t>(HeadIndex(head)), std::memory_order_relaxed);
    if (Head(*r).compare_exchange_weak(head,
                                       HeadWord(static_cast<uint32_t>(index), HeadTag(head) + 1),
                                       std::memory_order_release, std::memory_order_relaxed))
      break;
    backoff.Pause();
  }
  // Follows the push, so the count can briefly include a block that is already back on the list.
  Word(r->usedBlocks).fetch_sub(1);
}

// Sizes count sample data without block headers. The counters are loaded one after the other, so
// under load the result is no exact snapshot.
TAudioMemoryStatistics OAudioMemoryAllocator::SStatistics() {
  TAudioMemoryStatistics statistics{};
  OAudioMemoryRecord* const r = gRecord;
  if (!r)
    return statistics;
  statistics.usedBlocks = Word(r->usedBlocks).load();
  statistics.totalBytes = int64_t{BlockCount(*r)} * r->blockSize;
  statistics.usedBytes = int64_t{statistics.usedBlocks} * r->blockSize;
  statistics.freeBytes = statistics.totalBytes - statistics.usedBytes;
  return statistics;
}

void OAudioMemoryAllocator::SAddPool(void* poolMemory) {
  OAudioMemoryRecord* const r = gRecord;
  if (!r || !poolMemory)
    return;
  // The count is read here and stored below without a swap, so pools must be linked by one thread
  // at a time.
  const int32_t pool = Word(r->poolCount).load();
  // With 128 blocks per pool, pool 1 gets the numbers 128 to 255.
  const int32_t first = pool * r->blocksPerPool;
  if (first + r->blocksPerPool > OAudioMemoryRecord::KMaximumBlocks) {
    gBadBlockLog.Log("Audio memory: no block numbers left for pool %d", pool);
    return;
  }
  char* const memory = static_cast<char*>(poolMemory);
  for (int32_t i = 0; i < r->blocksPerPool; ++i) {
    void* const block = memory + int64_t{i} * Stride(*r);
    HeaderIndex(block) = first + i;
    Address(r->blocks[first + i]).store(block, std::memory_order_relaxed);
    // Chains the blocks in rising order. The last one points past the pool for now and gets its
    // real link below, before the pool can be reached from the head.
    Word(r->nextFree[first + i]).store(first + i + 1, std::memory_order_relaxed);
  }
  // Must come before the head swap: a thread that meets one of the new numbers at the head checks
  // it against BlockCount() and would reject it under the old count.
  Word(r->poolCount).store(pool + 1, std::memory_order_release);
  const int32_t last = first + r->blocksPerPool - 1;
  uint32_t head = Head(*r).load(std::memory_order_relaxed);
  // Puts the whole pool in front of the list with one swap: the last block links to the old head
  // and the first becomes the new one.
  do {
    Word(r->nextFree[last]).store(static_cast<int32_t>(HeadIndex(head)), std::memory_order_relaxed);
  } while (!Head(*r).compare_exchange_weak(
      head, HeadWord(static_cast<uint32_t>(first), HeadTag(head) + 1), std::memory_order_release,
      std::memory_order_relaxed));
}

int32_t OAudioMemoryAllocator::SPoolsToAdd(int32_t poolCount, int32_t blocksPerPool,
                                           int32_t mostUsed) {
  if (poolCount <= 0 || blocksPerPool <= 0)
    return 0;
  // Calculated in double, so the product of the counts cannot overflow an int32_t. Use exactly at
  // the threshold does not grow.
  if (static_cast<double>(mostUsed) / (double{1} * poolCount * blocksPerPool) <= KGrowthThreshold)
    return 0;
  // Grows by half, rounded up: 10 pools want 15, so 5 are added, and 1 pool wants 2. The second
  // limit keeps block numbers within the 16 bits of the head word, the third keeps within the
  // slots.
  const int32_t wanted = std::min({static_cast<int32_t>(std::ceil(poolCount * 1.5)),
                                   0xFFFE / blocksPerPool, OAudioMemoryRecord::KPoolSlots});
  // A pool count already above the limits gives 0 rather than a negative number.
  return std::max(wanted - poolCount, 0);
}

// Goes by the high-water mark instead of current use, so a short peak that has passed still leads
// to growth.
int32_t OAudioMemoryAllocator::SPoolsToAdd() {
  OAudioMemoryRecord* const r = gRecord;
  if (!r)
    return 0;
  return SPoolsToAdd(Word(r->poolCount).load(), r->blocksPerPool, Word(r->mostUsedBlocks).load());
}

int32_t OAudioMemoryAllocator::SPoolCountForOption(int32_t value) {
  return std::clamp(value, 1, int32_t{OAudioMemoryRecord::KPoolSlots});
}

bool OAudioMemoryAllocator::SIsUnderMemoryPressure() {
  uint64_t workingSet = 0;
  uint64_t usedAddressSpace = 0;
  uint64_t privateBytes = 0;
  GetProcessMemoryUsage(workingSet, usedAddressSpace, privateBytes);
  uint64_t totalPhysical = 0;
  uint64_t totalVirtual = 0;
  GetTotalMemory(totalPhysical, totalVirtual);
  // Judged by address space alone; the other figures are fetched because the calls deliver them
  // together. An unknown total of 0 counts as no pressure.
  return totalVirtual > 0 &&
         static_cast<double>(usedAddressSpace) / static_cast<double>(totalVirtual) >
             KMemoryPressureLimit;
}

void OAudioMemoryAllocator::STrace() {
  OAudioMemoryRecord* const r = gRecord;
  if (!r || !IsDebugKeyOn("Trace::OAudioMemoryAlgorithm"))
    return;
  DebugOutputf("OAudioMemoryAlgorithm", "NumBlocks=%d UsedBlocks=%d MaxBlocks=%d", BlockCount(*r),
               Word(r->usedBlocks).load(), Word(r->mostUsedBlocks).load());
}

// Touches one pool per call and moves on, which spreads the cost: with 3 pools the cursor runs 0,
// 1, 2, 0. A cursor out of range restarts at 0.
void OAudioMemoryAllocator::SKeepHot() {
  OAudioMemoryRecord* const r = gRecord;
  if (!r)
    return;
  const int32_t pools = Word(r->poolCount).load();
  if (pools <= 0)
    return;
  int32_t cursor = Word(r->keepHotCursor).load();
  if (cursor < 0 || cursor >= pools)
    cursor = 0;
  if (void* const pool = Address(r->pools[cursor]).load())
    TouchPages(pool, static_cast<size_t>(r->poolBytes));
  Word(r->keepHotCursor).store(cursor + 1 < pools ? cursor + 1 : 0);
}

// Uses the first empty slot, which HandleAddPool() relies on to recognise the next pool. Finding
// and filling the slot are separate steps, so reservations must not run at the same time. Null
// means no record or no segment; having no empty slot ends in AbortOutOfMemory().
void* OAudioMemoryAllocator::SReservePool() {
  OAudioMemoryRecord* const r = gRecord;
  if (!r)
    return nullptr;
  for (void*& slot : r->pools) {
    if (Address(slot).load())
      continue;
    void* const memory = OEngineArea::SAllocateFixedSegment(r->poolBytes);
    if (!memory)
      return nullptr;
    Address(slot).store(memory);
    return memory;
  }
  AbortOutOfMemory();
}

} // namespace kestrix
