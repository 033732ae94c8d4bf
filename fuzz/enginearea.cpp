// The queue pool's checks of what the other process writes into the area, between runs of the
// receivers: the input is a list of steps that write words into the pool's implementation (its
// count, kind table, queues and cell ring), write headers into the rings' buffers, publish another
// address as the pool in the object table (some inside the pool, some a copy of it whose
// implementation lies elsewhere), or poll the area and run a receiver's queues, reserve in a ring
// or take a cell. The engine exception is the only failure allowed: no crash, no access outside
// the segments, and no pool made anew for an entry the input cleared (the process publishes its own
// pool again instead, so memory stays flat). After each input the pool's words, the rings and the
// object table are put back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/queue.h"
#include "fuzz/fuzzsupport.h"

using namespace kestrix;

namespace {

constexpr int32_t KReceivers[] = {KGui, KAudio, KAudioIdle, KFile, KMidiOut};

struct TArea {
  OQueuePool* pool = nullptr;
  LOQueuePool* implementation = nullptr;
  // The implementation's bytes as the pool made them, put back after each input.
  std::vector<char> saved;
  // A block of the engine object pool that a step fills with a copy of the pool.
  char* copy = nullptr;
};

TArea& Area() {
  static TArea* const area = [] {
    fuzz::SilenceLog();
    OEngineArea::SSetName(("kestrix-fuzz.enginearea." + std::to_string(getpid())).c_str());
    if (!OEngineMemory::SStart(false, false))
      std::abort();
    auto* const made = new TArea;
    made->pool = OQueuePool::SGet();
    if (!made->pool)
      std::abort();
    made->implementation = made->pool->Implementation();
    const auto* const bytes = reinterpret_cast<const char*>(made->implementation);
    made->saved.assign(bytes, bytes + sizeof(LOQueuePool));
    made->copy = static_cast<char*>(OEngineArea::SAllocateFixedSegment(0x10000));
    return made;
  }();
  return *area;
}

template <class T> T Take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// Any word of the implementation but its first, the virtual-table word: no run calls through it,
// but the sanitizer's type check reads it at every member access.
void WriteIntoPool(TArea& area, uint32_t at, uint64_t value) {
  const size_t offset = 8 + (at % (sizeof(LOQueuePool) - 16) & ~size_t{3});
  std::memcpy(reinterpret_cast<char*>(area.implementation) + offset, &value, 4 + (at >> 31) * 4);
}

void WriteIntoRing(TArea& area, uint32_t at, uint64_t value) {
  ORingQueue* const ring = area.pool->Ring(static_cast<int32_t>(at % LOQueuePool::KQueueCount));
  char* const buffer = ring ? ring->Buffer() : nullptr;
  if (!buffer)
    return;
  const size_t offset = (at >> 5) % static_cast<uint32_t>(ring->bufferSize - 4) & ~size_t{3};
  const auto word = static_cast<uint32_t>(value);
  std::memcpy(buffer + offset, &word, sizeof word);
}

void PublishOther(TArea& area, uint32_t at, uint64_t value) {
  void* published = reinterpret_cast<void*>(value);
  switch (at % 4) {
  case 0:
    published = reinterpret_cast<char*>(area.pool) + (value % 64);
    break;
  case 1: {
    // A copy of the pool whose implementation is the input's word.
    std::memcpy(area.copy, static_cast<const void*>(area.pool), sizeof(void*));
    std::memcpy(area.copy + sizeof(void*), &value, sizeof value);
    published = area.copy;
    break;
  }
  case 2:
    published = reinterpret_cast<char*>(area.implementation) + (value % sizeof(LOQueuePool));
    break;
  default:
    break;
  }
  OEngineArea::SSetObject(KAreaEntryQueuePool, published);
}

// The pool the input left published is taken, or refused; a pool this process made anew (for a
// cleared entry) would pile pools up in memory, and ends the run.
OQueuePool* TakePool(const TArea& area) {
  OQueuePool* const pool = OQueuePool::SGet();
  if (pool && pool != area.pool && pool != reinterpret_cast<OQueuePool*>(area.copy))
    std::abort();
  return pool;
}

void Run(TArea& area, uint32_t at) {
  OEngineArea::SPoll();
  OQueuePool* const pool = TakePool(area);
  if (!pool)
    return;
  const int32_t receiver = KReceivers[at % std::size(KReceivers)];
  const TThreadKindScope kind(receiver);
  try {
    switch ((at >> 8) % 3) {
    case 0:
      pool->RunReceiver(receiver);
      break;
    case 1:
      if (ORingQueue* const ring = pool->Ring(static_cast<int32_t>((at >> 16) % 27))) {
        if (void* const payload = ring->Reserve(8))
          ring->Commit(payload);
      }
      break;
    default:
      (void)pool->PreallocatedCount();
      break;
    }
  } catch (const OException&) {
  }
}

void PutBack(TArea& area) {
  OEngineArea::SSetObject(KAreaEntryQueuePool, area.pool);
  std::memcpy(static_cast<void*>(area.implementation), area.saved.data(), area.saved.size());
  for (int32_t i = 0; i < LOQueuePool::KQueueCount; ++i) {
    ORingQueue* const ring = area.pool->Ring(i);
    if (char* const buffer = ring->Buffer())
      std::memset(buffer, 0, static_cast<size_t>(ring->bufferSize));
  }
  // The pool is taken again, with its own implementation, by the next input's first run.
  if (TakePool(area) != area.pool)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TArea& area = Area();
  while (size > 0) {
    const auto step = Take<uint8_t>(data, size);
    const auto at = Take<uint32_t>(data, size);
    const auto value = Take<uint64_t>(data, size);
    switch (step % 4) {
    case 0:
      WriteIntoPool(area, at, value);
      break;
    case 1:
      WriteIntoRing(area, at, value);
      break;
    case 2:
      PublishOther(area, at, value);
      break;
    default:
      Run(area, at);
      break;
    }
  }
  PutBack(area);
  return 0;
}
