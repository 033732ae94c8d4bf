// Engine objects, their release rules by thread kind and the delete queues.
#include "engine/messages/heap/object.h"

#include <atomic>
#include <cstring>

#include "core/memory.h"
#include "core/threadkind.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/heap/engineheap.h"

namespace kestrix {
namespace {

// Counts references to engine objects and decides where the last release destroys them. A release
// that lowers a count from 1 either frees at once or, on a thread that must not, pushes a word of
// the dead object onto one of four lock-free queues, whose owner destroys the entries in Flush.
// Each kind queues a different word, so the address given to Add and the arithmetic in Flush must
// agree. Handle cells are also entered in a registry of live addresses, which is asked before a
// cell named by a message is read.
static_assert(sizeof(OObject) == 8 && sizeof(OObject2) == 16,
              "a virtual table, and for OObject2 the count behind it");
// The count word of an OObject2 lies right behind its virtual table.
constexpr ptrdiff_t KObject2CountOffset = 8;
// The data of an OBuffer follow its virtual table.
constexpr size_t KBufferDataOffset = 8;

// A plain pointer without a lock: it must be set before other threads make objects.
TSharedMemoryPool* gObjectPool = nullptr;

std::atomic<ODeleteQueue::TFlushSender> gFlushSender{nullptr};

TSharedMemoryPool& ObjectPool() {
  TSharedMemoryPool* const pool = gObjectPool;
  if (!pool)
    AbortOutOfMemory();
  return *pool;
}

int64_t& CountWordOf(const void* object) {
  return *(reinterpret_cast<int64_t*>(const_cast<void*>(object)) - 1);
}

// Atomic -1 on a count word; returns the value before.
int64_t Decrement(int64_t& count) {
  return std::atomic_ref<int64_t>(count).fetch_sub(1);
}

OObject* BufferObject(void* data) {
  return reinterpret_cast<OObject*>(static_cast<char*>(data) - KBufferDataOffset);
}

} // namespace

void ODeleteQueue::SSetFlushSender(TFlushSender sender) {
  gFlushSender.store(sender);
}

void ODeleteQueue::Add(void* entry) {
  // Pushing comes before the flag is tested. In the other order a flush could clear the flag and
  // empty the stack in between, leaving this entry without a flush. The link overwrites the
  // entry's first word, so the object must already be dead to its holders.
  mEntries.Push(static_cast<TLockFreeNode*>(entry));
  // The flag is claimed before the flush is sent and given back when no flush could be queued,
  // so that a later add sends one.
  std::atomic_ref<bool> pending(mFlushPending);
  if (pending.exchange(true))
    return;
  const TFlushSender send = gFlushSender.load();
  if (!send || !send(*this))
    pending.store(false);
}

void ODeleteQueue::Flush() {
  // Clearing the flag before taking the entries means that an add which still saw it set has its
  // entry in this batch, and a later add sends a new flush, which at worst finds nothing.
  std::atomic_ref<bool>(mFlushPending).store(false);
  TLockFreeNode* entry = mEntries.PopAll();
  while (entry) {
    // The link lies in the memory about to be freed, so it is read first.
    TLockFreeNode* const next = entry->next;
    char* const word = reinterpret_cast<char*>(entry);
    switch (mKind) {
    case EKind::KObject:
      delete reinterpret_cast<OObject*>(word + 8);
      break;
    case EKind::KBuffer:
      TSharedMemoryPool::SMarkFree(word + 8);
      break;
    case EKind::KAllocatable:
      EngineFreeArrayNow(word);
      break;
    case EKind::KObject2:
      // The entry is the count word, 8 bytes into the object. It now holds the link, so
      // destructors run from here must not read the reference count.
      delete reinterpret_cast<OObject2*>(word - KObject2CountOffset);
      break;
    }
    entry = next;
  }
}

// A queue of the process, registered as live so that its flush message may name it.
ODeleteQueue* ODeleteQueue::NewNamedQueue(EKind kind, int32_t ownerKind) {
  auto* const queue = new ODeleteQueue(kind, ownerKind);
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KDeleteQueue, queue));
  return queue;
}

ODeleteQueue& ODeleteQueue::SObjectQueue() {
  static ODeleteQueue* const queue = NewNamedQueue(EKind::KObject, KGui);
  return *queue;
}

ODeleteQueue& ODeleteQueue::SBufferQueue() {
  static ODeleteQueue* const queue = NewNamedQueue(EKind::KBuffer, KGui);
  return *queue;
}

ODeleteQueue& ODeleteQueue::SAllocatableQueue() {
  static ODeleteQueue* const queue = NewNamedQueue(EKind::KAllocatable, KAudioIdle);
  return *queue;
}

ODeleteQueue& ODeleteQueue::SObject2Queue() {
  static ODeleteQueue* const queue = NewNamedQueue(EKind::KObject2, KAudioIdle);
  return *queue;
}

TSharedMemoryPool* OObject::SPool() {
  return gObjectPool;
}

void OObject::SSetPool(TSharedMemoryPool* pool) {
  gObjectPool = pool;
}

void* OObject::operator new(size_t bytes) {
  return ObjectPool().Allocate(bytes);
}

void OObject::operator delete(void* object) {
  TSharedMemoryPool::SMarkFree(object);
}

int64_t& OObject::CountWord() const {
  return CountWordOf(this);
}

int64_t OObject::ReferenceCount() const {
  return std::atomic_ref<int64_t>(CountWord()).load();
}

void OObject::AddRef() {
  std::atomic_ref<int64_t>(CountWord()).fetch_add(1);
}

void OObject::Release() {
  if (Decrement(CountWord()) == 1)
    delete this;
}

void OObject::SReleaseByKind(OObject* object, int32_t callerKind, bool isObject) {
  if (Decrement(object->CountWord()) != 1)
    return;
  if (callerKind != KGui) {
    ODeleteQueue& queue = isObject ? ODeleteQueue::SObjectQueue() : ODeleteQueue::SBufferQueue();
    queue.Add(&object->CountWord());
    return;
  }
  // A buffer's block is marked free without a destructor call, as Flush does for queued buffers.
  if (isObject)
    delete object;
  else
    TSharedMemoryPool::SMarkFree(object);
}

void* OBuffer::SAllocate(size_t bytes) {
  // The extra 16 bytes are the virtual table in front and the zeros behind: for 100 bytes the data
  // start at offset 8 and the zeros fill 108 to 115.
  void* const block = ObjectPool().Allocate(bytes + 16);
  char* const data =
      static_cast<char*>(static_cast<void*>(new (block) OBuffer)) + KBufferDataOffset;
  std::memset(data + bytes, 0, 8);
  return data;
}

void OBuffer::SAddRef(void* data) {
  BufferObject(data)->AddRef();
}

void OBuffer::SRelease(void* data) {
  SReleaseByKind(BufferObject(data), GetCurrentThreadKind(), false);
}

void OBuffer::SShrink(void* data, size_t bytes) {
  OObject* const object = BufferObject(data);
  // Leaves 33 to 64 bytes beyond bytes + 16. For 100 bytes, 116 rounds down to 96 and needed is
  // 160, so a block of 224 is split and one of 192 stays whole. If bytes exceeds the block, the
  // signed difference is negative and nothing happens.
  const int64_t needed = static_cast<int64_t>((bytes + 16) & ~size_t{31}) + 64;
  if (TSharedMemoryPool::SBlockSize(object) - needed >= 64)
    ObjectPool().ShrinkBlock(object, needed);
}

int64_t OBuffer::SMaximumSize() {
  return ObjectPool().LargestPayload() - 16;
}

int64_t OBuffer::SReferenceCount(const void* data) {
  return std::atomic_ref<int64_t>(CountWordOf(static_cast<const char*>(data) - KBufferDataOffset))
      .load();
}

void* EngineNewArray(size_t bytes) {
  // The payload is at least 8 bytes because a queued block keeps the stack's link there; 3 bytes
  // would otherwise give a total of 11 and no room for it.
  const size_t total = bytes < 9 ? 16 : bytes + 8;
  auto* const block = static_cast<size_t*>(EngineNew(total));
  *block = total;
  return block + 1;
}

void EngineDeleteArray(void* block) {
  if (!block)
    return;
  if (!IsCurrentThreadOfKind(KAudioIdle)) {
    ODeleteQueue::SAllocatableQueue().Add(block);
    return;
  }
  EngineFreeArrayNow(block);
}

void EngineFreeArrayNow(void* block) {
  if (!block)
    return;
  size_t* const start = static_cast<size_t*>(block) - 1;
  EngineDelete(start, *start);
}

void* OAllocatable::operator new(size_t bytes) {
  return EngineNew(bytes);
}

// The size is that of the complete object even when deleted through an OObject2 pointer, because
// the destructor is virtual.
void OAllocatable::operator delete(void* object, size_t bytes) {
  EngineDelete(object, bytes);
}

void* OAllocatable::operator new[](size_t bytes) {
  return EngineNewArray(bytes);
}

void OAllocatable::operator delete[](void* block) {
  EngineDeleteArray(block);
}

void OObject2::AddRef() {
  std::atomic_ref<int64_t>(mCount).fetch_add(1);
}

void OObject2::Release() {
  if (Decrement(mCount) != 1)
    return;
  if (IsCurrentThreadOfKind(KAudio)) {
    // Flush steps back from the count word to the object, so that word's address is queued, not
    // the object's.
    ODeleteQueue::SObject2Queue().Add(&mCount);
    return;
  }
  delete this;
}

int64_t OObject2::ReferenceCount() const {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(mCount)).load();
}

OHandleObject::OHandleObject(OHandle* cell) : mCell(cell) {
  mCell->object = this;
}

OHandleObject::~OHandleObject() {
  SFreeCell(mCell);
}

void OHandleObject::Rebind() {
  mCell->object = this;
  AddRef();
}

OHandle* OHandleObject::SNewCell() {
  auto* const cell = static_cast<OHandle*>(EngineNew(sizeof(OHandle)));
  if (!cell)
    return nullptr;
  // Set before the cell is registered, so that whoever finds it live reads null, not leftover
  // bytes.
  cell->object = nullptr;
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KHandleCell, cell));
  return cell;
}

void OHandleObject::SFreeCell(OHandle* cell) {
  // Unregistering comes first: once freed, the address may be handed out as a new cell, whose
  // registration this call would then remove.
  OLiveObjects::SRemove(OLiveObjects::EKind::KHandleCell, cell);
  EngineDelete(cell, sizeof(OHandle));
}

bool OHandleObject::SIsLiveCell(const OHandle* cell) {
  return OLiveObjects::SContains(OLiveObjects::EKind::KHandleCell, cell);
}

OHandleObject* OHandleObject::SReadLive(const OHandle* cell) {
  // Liveness is tested first so that an unknown address is never read. The two marks are not
  // objects and read as null, as does an empty cell.
  if (!SIsLiveCell(cell) || cell->object == SReservedMark() || cell->object == SWaitingMark())
    return nullptr;
  return cell->object;
}

bool OHandleObject::SIsUnboundCell(const OHandle* cell) {
  return SIsLiveCell(cell) && (!cell->object || cell->object == SReservedMark());
}

} // namespace kestrix
