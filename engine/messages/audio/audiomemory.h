// `OAudioMemoryAllocator`: the engine's audio blocks of 32 KiB, kept in pools of 127 blocks in
// fixed-address segments and recorded in the audio-memory record behind the engine object pool in
// the shared area, so that both processes of a shared area take blocks from one free list.
//
//   void* block = OAudioMemoryAllocator::SAllocateBlock();   // null when none is free
//   ...
//   OAudioMemoryAllocator::SFreeBlock(block);
//
// Thread-safety: blocks are taken and freed lock-free on any thread, in either process (each
// thread keeps up to 16 freed blocks in a cache of its own); pools are added by one thread at a
// time (the GUI side makes them, the audio thread links them). Words of the record go through
// atomics and what they hold is checked before use (a bad number or address is logged once on
// "Internal Error" and dropped). Ownership: the process that does not create the area lays the
// record and its first pools out and gives them back at stop, unless the creator still holds the
// area; each process keeps its own record of the blocks it holds and caches. Once the other
// process is let go, blocks come from a record of this process's own memory. Lifetime: from
// OEngineMemory::SStart to SStop. The design (block numbers and headers, the tagged free list,
// the caches, the records of each process, letting go): engine/messages/audio/design.md.

#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/messages/queues/declaredmessage.h"

namespace kestrix {

// The blocks that one thread of a process moves between the shared lists and itself (taking them
// off the free list, giving them back, returning them to the other side), written by that process
// before it moves them and cleared afterwards, so that the creator can put back what an attached
// process killed mid-way was moving. 64 bytes, a line of the area.
struct OAudioInFlight {
  static constexpr int32_t KCapacity = 16;
  // The blocks named, `count` of them.
  uint16_t blocks[KCapacity];
  uint16_t count;
  // The first block of a chain (through the next-free links) in flight as a whole: a pool being
  // linked in, or the rest of a returned list being put back; 0xFFFF for none.
  uint16_t chain;
  uint16_t padding[14];
};
static_assert(sizeof(OAudioInFlight) == 64);

// The shared audio-memory record.
struct OAudioMemoryRecord {
  static constexpr int32_t KMaximumBlocks = 65534;
  static constexpr int32_t KPoolSlots = 48;
  static constexpr int32_t KCacheSlots = 64;

  int32_t poolCount;
  int32_t blocksPerPool;
  // Bits 31..0 the first free block (0xFFFF none), bits 63..32 the change tag.
  uint64_t freeHead;
  int32_t blockSize;
  int32_t padding0;
  // The start (header) of each block, by number.
  void* blocks[KMaximumBlocks];
  // The next free block of each block, 0xFFFF at the end.
  int32_t nextFree[KMaximumBlocks];
  void* pools[KPoolSlots];
  int32_t poolBytes;
  int32_t padding;
  int32_t usedBlocks;
  int32_t mostUsedBlocks;
  int32_t keepHotCursor;
  int32_t addPoolRequests;
  // Per side: the first of the blocks (linked through nextFree, 0xFFFF none) that the other
  // process freed and that side's process took, for that process to put back on the free list.
  uint32_t returnedHead[2];
  // Puts the lines below on lines of their own in the area (the record starts 40 bytes into one).
  uint8_t padding1[56];
  // Per side: what each thread of that side's process has in flight, one line per thread cache
  // and the last for the threads without one.
  OAudioInFlight inFlight[2][KCacheSlots];
};
static_assert(offsetof(OAudioMemoryRecord, freeHead) == 8);
static_assert(offsetof(OAudioMemoryRecord, blockSize) == 16);
static_assert(offsetof(OAudioMemoryRecord, blocks) == 24);
static_assert(offsetof(OAudioMemoryRecord, nextFree) == 524296);
static_assert(offsetof(OAudioMemoryRecord, pools) == 786432);
static_assert(offsetof(OAudioMemoryRecord, poolBytes) == 786816);
static_assert(offsetof(OAudioMemoryRecord, usedBlocks) == 786824);
static_assert(offsetof(OAudioMemoryRecord, mostUsedBlocks) == 786828);
static_assert(offsetof(OAudioMemoryRecord, keepHotCursor) == 786832);
static_assert(offsetof(OAudioMemoryRecord, addPoolRequests) == 786836);
static_assert(offsetof(OAudioMemoryRecord, returnedHead) == 786840);
static_assert(offsetof(OAudioMemoryRecord, inFlight) == 786904);
static_assert(sizeof(OAudioMemoryRecord) == 795096, "the audio memory's place in the area");

// Used and total bytes of the audio blocks. Blocks this process's threads keep for their next
// takes count as free here (the record counts them used, as the other process cannot take them).
struct TAudioMemoryStatistics {
  int64_t totalBytes;
  int64_t usedBytes;
  int64_t freeBytes;
  int32_t usedBlocks;
  int32_t cachedBlocks;
};

class OAudioMemoryAllocator {
public:
  static constexpr int32_t KBlocksPerPool = 127;
  static constexpr int32_t KBlockSize = 0x8000;
  static constexpr int32_t KBlockHeaderSize = 8;
  static constexpr uint32_t KNoBlock = 0xFFFF;
  static constexpr int32_t KDefaultPoolCount = 7;
  // Past this share of the virtual address space in use no pools are added.
  static constexpr double KMemoryPressureLimit = 0.8;
  // Past this share of the blocks ever used at once more pools are wanted.
  static constexpr double KGrowthThreshold = 0.7;
  // Lays the record out (when `layOut`) with the pools the option "AudioMemorySize" asks for;
  // otherwise uses the record as the other process laid it out. A process attaching to a creator
  // whose record an earlier attached process left laid out uses that record as it is.
  static void SStart(void* record, bool layOut);
  // Gives the threads' cached blocks back to the record; gives the pools back when this process
  // laid the record out and no other process holds the area (one that does may still use them:
  // they then go with the area); forgets the record.
  static void SStop();
  // The record; null outside SStart..SStop.
  static OAudioMemoryRecord* SRecord();

  // The data of a free block (32 KiB); null when none is free.
  static void* SAllocateBlock();
  // Puts the block of the data address back; a foreign address is logged once and dropped.
  static void SFreeBlock(void* data);
  // This process's view: blocks in its threads' caches count as free.
  static TAudioMemoryStatistics SStatistics();

  // Links the blocks of a pool (a fixed-address segment of the pool size) into the free list;
  // what the add-pool message's handler does on the audio thread.
  static void SAddPool(void* poolMemory);
  // GUI side: unless an add-pool request is on its way, reserves the pools SPoolsToAdd asks for
  // (stopping under memory pressure) and sends each to the audio thread in an add-pool message
  // ("PoolMemory"), counting it in flight until the audio thread has linked it.
  static void SAddPoolsWhenNeeded();
  // The number of pools to add now: when the most used blocks exceed 0.7 of all, up to 1.5 times
  // the pools (rounded up; at most 48 and 0xFFFE blocks); else 0.
  static int32_t SPoolsToAdd(int32_t poolCount, int32_t blocksPerPool, int32_t mostUsed);
  static int32_t SPoolsToAdd();
  // The pool count an "AudioMemorySize" value gives: 1..48, 7 when absent.
  static int32_t SPoolCountForOption(int32_t value);
  // True when more than 0.8 of the process's virtual address space is in use.
  static bool SIsUnderMemoryPressure();
  // Writes the block counts to the trace when the debug key "Trace::OAudioMemoryAlgorithm" is on.
  static void STrace();
  // Touches every page of the pool at the keep-hot cursor and moves the cursor on.
  static void SKeepHot();

  // A new pool segment, recorded in the first empty pool slot; null without a record. No empty
  // slot, or no segment, stops the process (out of memory).
  static void* SReservePool();
};

// Hands a pool reserved on the GUI side to the audio thread, which links it when it is the next
// one reserved.
struct OAudioMemoryAllocatorAddPool {
  static constexpr const char* KName = "OAudioMemoryAllocator.AddPool";
  const void* memory = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("PoolMemory", &OAudioMemoryAllocatorAddPool::memory));
  }
};

} // namespace kestrix
