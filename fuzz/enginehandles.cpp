// The handle memory's checks of what the other process writes: a deferred-free list whose head
// and nodes come from the input, and frees of handles from the input (some near real ones). No
// input may free a block twice, free a block not in use or touch memory outside the heaps: every
// block is freed exactly once at the end. The queue pool that the engine memory's start makes is
// taken apart first, so that the handle memory holds only the input's blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/memory/area.h"
#include "engine/memory/handlememory.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/queue.h"

using namespace kestrix;

namespace {

constexpr int32_t KBlocks = 16;

uint32_t Word(const uint8_t*& data, size_t& size) {
  uint32_t word = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&word, data, n);
  data += n;
  size -= n;
  return word;
}

// A handle from an input word: with the top bit set, near one of the real blocks.
uint32_t HandleFrom(uint32_t word, const std::vector<uint32_t>& blocks) {
  if ((word & 0x80000000u) == 0)
    return word;
  return blocks[word % blocks.size()] + ((word >> 8) & 0xF) - 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    OEngineArea::SSetName(("kestrix-fuzz.area." + std::to_string(getpid())).c_str());
    if (!OEngineMemory::SStart(false, false))
      return false;
    OQueuePool::SDestroy();
    return OHandleMemory::SUsedBlockCount() == 0;
  }();
  // A harness that cannot start from empty handle memory checks nothing: it fails.
  if (!started)
    std::abort();
  std::vector<uint32_t> blocks;
  for (int32_t i = 0; i < KBlocks; ++i) {
    uint32_t handle = 0;
    if (!OHandleMemory::SAllocate(handle, static_cast<uint32_t>(16 + 48 * i)))
      std::abort();
    blocks.push_back(handle);
  }
  // The list nodes the other process would have written into blocks it freed.
  for (int32_t i = 0; i < KBlocks && size >= 8; ++i) {
    auto* const node = static_cast<uint32_t*>(OHandleMemory::SResolve(blocks[i]));
    node[0] = HandleFrom(Word(data, size), blocks);
    node[1] = Word(data, size);
  }
  uint32_t* const head = OEngineArea::SOwnDeferredFreeList();
  *head = HandleFrom(Word(data, size), blocks);
  OHandleMemory::SDrainDeferredFrees(head);
  while (size >= 4)
    OHandleMemory::SFree(HandleFrom(Word(data, size), blocks), 0);
  for (const uint32_t handle : blocks) {
    if (OHandleMemory::SBlockSize(handle) != 0)
      OHandleMemory::SFree(handle, 0);
  }
  if (OHandleMemory::SUsedBlockCount() != 0)
    std::abort();
  return 0;
}
