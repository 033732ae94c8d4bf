// The GUI thread's ring of preallocated OHandle cells in the queue pool: taken on the GUI
// thread, refilled and emptied on the audio-idle thread by the pool's messages.
#include <atomic>

#include "core/threadkind.h"
#include "engine/memory/internalerror.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/queues/queuepool.h"
#include "engine/messages/queues/senders.h"

namespace kestrix {
namespace {

std::atomic<void (*)()> gOutOfCells{nullptr};

void HandlePreallocateHandles(const OQueuePoolPreallocateHandles&) {
  if (OQueuePool* const pool = OQueuePool::SGet())
    pool->PreallocateHandles();
}

void HandleFreePreallocatedHandles(const OQueuePoolFreePreallocatedHandles&) {
  if (OQueuePool* const pool = OQueuePool::SGet())
    pool->FreePreallocatedHandles();
}

[[maybe_unused]] const bool gDeclared = [] {
  ODeclareMessage<OQueuePoolPreallocateHandles, &HandlePreallocateHandles>();
  ODeclareMessage<OQueuePoolFreePreallocatedHandles, &HandleFreePreallocatedHandles>();
  return true;
}();

bool IsGuiThread() {
  return (GetCurrentThreadKind() & KGui & ~0xFFFF) != 0;
}

std::atomic_ref<int32_t> CellIndex(int32_t& index) {
  return std::atomic_ref<int32_t>(index);
}

int32_t NextCell(int32_t index) {
  return index + 1 >= LOQueuePool::KCellSlots ? 0 : index + 1;
}

// The cell ring's read and write indices; false (logged once) when either lies outside the ring,
// as the other process may have written them.
bool CellRing(const LOQueuePool& pool, int32_t& read, int32_t& write) {
  read = CellIndex(const_cast<int32_t&>(pool.cellRead)).load(std::memory_order_acquire);
  write = CellIndex(const_cast<int32_t&>(pool.cellWrite)).load(std::memory_order_acquire);
  if (read >= 0 && read < LOQueuePool::KCellSlots && write >= 0 && write < LOQueuePool::KCellSlots)
    return true;
  static TLogOnce badIndex;
  badIndex.Log("Queue pool: the cell ring's indices %d and %d lie outside it; no cell taken", read,
               write);
  return false;
}

// Whether a cell from the ring is one of this process's cells waiting there; another is logged
// once and never touched.
bool IsWaitingCell(OHandle* cell, int32_t at) {
  if (OHandleObject::SIsLiveCell(cell) &&
      OHandleObject::SRead(cell) == OHandleObject::SWaitingMark())
    return true;
  static TLogOnce notWaiting;
  notWaiting.Log("Queue pool: the cell ring holds %p at %d, no waiting cell of this process; "
                 "skipped",
                 static_cast<void*>(cell), at);
  return false;
}

// A new cell that carries the mark.
OHandle* NewCell(OHandleObject* mark) {
  OHandle* const cell = OHandleObject::SNewCell();
  if (cell)
    cell->object = mark;
  return cell;
}

} // namespace

OHandle* OQueuePool::GetHandleCell() {
  OHandle* cell = nullptr;
  if (const OQueuePoolHold use(this); use && IsGuiThread()) {
    LOQueuePool& pool = *use.Implementation();
    int32_t read = 0;
    int32_t write = 0;
    // A refill request that finds its queue full is dropped (the pool reported the overflow): the
    // ring stays empty and a new cell is made below.
    if (CellRing(pool, read, write) && read == write)
      static_cast<void>(OSendMessageSync(OQueuePoolPreallocateHandles{}, KGui, KAudioIdle, 1));
    if (CellRing(pool, read, write) && read != write) {
      cell = pool.cells[read];
      CellIndex(pool.cellRead).store(NextCell(read), std::memory_order_release);
      cell = IsWaitingCell(cell, read) ? cell : nullptr;
    }
    if (cell)
      cell->object = OHandleObject::SReservedMark();
  }
  if (!cell)
    cell = NewCell(OHandleObject::SReservedMark());
  if (!cell) {
    if (void (*const callback)() = gOutOfCells.load())
      callback();
  }
  return cell;
}

void OQueuePool::SSetOutOfCellsCallback(void (*callback)()) {
  gOutOfCells.store(callback);
}

void OQueuePool::PreallocateHandles() {
  if (const OQueuePoolHold use(this); use)
    LOQueuePool::SFillCells(*use.Implementation());
}

void OQueuePool::FreePreallocatedHandles() {
  if (const OQueuePoolHold use(this); use)
    LOQueuePool::SFreeCells(*use.Implementation());
}

int32_t OQueuePool::PreallocatedCount() const {
  const OQueuePoolHold use(this);
  int32_t read = 0;
  int32_t write = 0;
  if (!use || !CellRing(*use.Implementation(), read, write))
    return 0;
  return (write - read + LOQueuePool::KCellSlots) % LOQueuePool::KCellSlots;
}

void LOQueuePool::SFillCells(LOQueuePool& pool) {
  int32_t read = 0;
  int32_t write = 0;
  if (!CellRing(pool, read, write))
    return;
  int32_t used = (write - read + LOQueuePool::KCellSlots) % LOQueuePool::KCellSlots;
  for (; used < LOQueuePool::KCellSlots - 1; ++used) {
    OHandle* const cell = NewCell(OHandleObject::SWaitingMark());
    if (!cell)
      break;
    pool.cells[write] = cell;
    write = NextCell(write);
    CellIndex(pool.cellWrite).store(write, std::memory_order_release);
  }
}

void LOQueuePool::SFreeCells(LOQueuePool& pool) {
  int32_t read = 0;
  int32_t write = 0;
  if (!CellRing(pool, read, write))
    return;
  for (; read != write; read = NextCell(read)) {
    if (IsWaitingCell(pool.cells[read], read))
      OHandleObject::SFreeCell(pool.cells[read]);
    pool.cells[read] = nullptr;
  }
  CellIndex(pool.cellRead).store(read, std::memory_order_release);
}

} // namespace kestrix
