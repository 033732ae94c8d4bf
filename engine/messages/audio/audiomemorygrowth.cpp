// When audio memory grows: the GUI side reserves the pools a growth adds and sends them to the
// audio thread, the pool count the option asks for, and the memory pressure under which no pool
// is added.
#include "engine/messages/audio/audiomemory.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/systeminfo.h"
#include "core/threadkind.h"
#include "engine/memory/area.h"
#include "engine/messages/queues/senders.h"

namespace kestrix {
namespace {

// Sends one reserved pool to the audio thread; false when no message could be had.
[[nodiscard]] bool SendPool(void* memory) {
  return OSendMessage(OAudioMemoryAllocatorAddPool{.memory = memory}, KGui, KAudio, 0);
}

// Gives back a reserved pool that was never sent.
void UnreservePool(OAudioMemoryRecord& r, void* memory) {
  for (void*& slot : r.pools) {
    void* expected = memory;
    if (std::atomic_ref<void*>(slot).compare_exchange_strong(expected, nullptr)) {
      OEngineArea::SFreeFixedSegment(memory);
      return;
    }
  }
}

} // namespace

void OAudioMemoryAllocator::SAddPoolsWhenNeeded() {
  OAudioMemoryRecord* const r = SRecord();
  if (!r || std::atomic_ref<int32_t>(r->addPoolRequests).load() > 0)
    return;
  const int32_t count = SPoolsToAdd();
  for (int32_t i = 0; i < count; ++i) {
    if (SIsUnderMemoryPressure())
      return;
    void* const memory = SReservePool();
    if (!memory)
      return;
    std::atomic_ref<int32_t>(r->addPoolRequests).fetch_add(1);
    if (SendPool(memory))
      continue;
    std::atomic_ref<int32_t>(r->addPoolRequests).fetch_sub(1);
    UnreservePool(*r, memory);
    return;
  }
}

int32_t OAudioMemoryAllocator::SPoolsToAdd(int32_t poolCount, int32_t blocksPerPool,
                                           int32_t mostUsed) {
  if (poolCount <= 0 || blocksPerPool <= 0)
    return 0;
  if (static_cast<double>(mostUsed) / (double{1} * poolCount * blocksPerPool) <= KGrowthThreshold)
    return 0;
  const int32_t wanted = std::min({static_cast<int32_t>(std::ceil(poolCount * 1.5)),
                                   0xFFFE / blocksPerPool, OAudioMemoryRecord::KPoolSlots});
  return std::max(wanted - poolCount, 0);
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
  return totalVirtual > 0 &&
         static_cast<double>(usedAddressSpace) / static_cast<double>(totalVirtual) >
             KMemoryPressureLimit;
}

} // namespace kestrix
