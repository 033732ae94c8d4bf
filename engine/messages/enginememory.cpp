// The engine memory start-up: the area, the object pool in it, audio memory and the queue pool.
#include "engine/messages/enginememory.h"

#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/audio/audiomemory.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {
namespace {

bool gObjectPoolLaidOutHere = false;
bool gCreatedArea = false;

} // namespace

bool OEngineMemory::SStart(bool create, bool attach) {
  void* const part = OEngineArea::SInit(KRequestBytes, create, attach);
  if (!part)
    return false;
  auto* const pool = static_cast<TSharedMemoryPool*>(part);
  TSharedMemoryPool::SStartThreadCaches();
  OObject::SSetPool(pool);
  gObjectPoolLaidOutHere = !create || !OEngineArea::SIsShared();
  if (gObjectPoolLaidOutHere)
    pool->Init(TSharedMemoryPool::EKind::KEngineObjects);
  // What a process attached before this one left to the creator serves this one.
  pool->TakeOverLeftRegions();
  OAudioMemoryAllocator::SStart(SAudioMemoryRecord(), gObjectPoolLaidOutHere);
  gCreatedArea = create;
  if (!create)
    static_cast<void>(OQueuePool::SGet());
  return true;
}

void OEngineMemory::SStop() {
  TSharedMemoryPool* const pool = OObject::SPool();
  if (pool && !gCreatedArea)
    OQueuePool::SDestroy();
  gCreatedArea = false;
  OAudioMemoryAllocator::SStop();
  // The process that laid the pool out gives its regions back once it is alone; while the other
  // process holds the area it may still reach objects in them (the queue pool it kept using
  // among them), so they are left to the area, as the creator always leaves its own.
  if (pool && gObjectPoolLaidOutHere && !OEngineArea::SPeerPresent())
    pool->FreeAllRegions();
  else if (pool)
    pool->LeaveRegions();
  OObject::SSetPool(nullptr);
  gObjectPoolLaidOutHere = false;
  OEngineArea::SExit();
  TLogOnce::SReportDropped();
}

void* OEngineMemory::SAudioMemoryRecord() {
  TSharedMemoryPool* const pool = OObject::SPool();
  return pool ? reinterpret_cast<char*>(pool) + KObjectPoolBytes : nullptr;
}

TSharedMemoryPool& OEngineMemory::SRootPool(int32_t selector) {
  if (selector == 0)
    return EngineLocalPool();
  static TSharedMemoryPool* const first =
      TSharedMemoryPool::SNewLocal(TSharedMemoryPool::EKind::KLocal);
  return *first;
}

} // namespace kestrix
