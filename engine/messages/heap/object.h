// The engine's reference-counted object bases and their deferred-delete queues.
//
// - `OObject` lives in the engine object pool (the shared area): the 8-byte word right in front of
//   it is its reference count, the pool block's state word (1 after allocation, -13 once freed).
// - `OBuffer` is an `OObject` whose data follow its virtual table; callers hold the data address.
// - `OObject2` lives in engine heap memory and carries its count after its virtual table.
// - `OHandleObject` is an `OObject2` that writes its address into an `OHandle` cell (an 8-byte
//   engine heap block) through which holders reach it, and frees the cell when destroyed.
//
//   auto* object = new OMyObject;             // derives from OObject2, count 1
//   object->Release();                        // on the audio thread: queued, else destroyed
//
// The last release on a thread that must not free memory puts the object onto an `ODeleteQueue`
// (a lock-free stack) whose owner thread destroys it at its next flush: `OObject` and `OBuffer`
// off the GUI thread, `OObject2` on threads with the KAudio kind bit, array blocks off the
// KAudioIdle thread. The queue asks its owner for a flush through the flush sender that the
// message layer installs (engine/messages/handlers.h); until then entries wait in their queue.
//
// Thread-safety: counts change by locked 64-bit additions on any thread; queues may be added to
// on any thread and flushed by their owner thread only. Objects are not copyable. The object
// pool is set by the memory start-up (engine/messages/enginememory.h) before any OObject is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/lockfreestack.h"
#include "core/object.h"

namespace kestrix {

class TSharedMemoryPool;

// A stack of objects waiting to be destroyed on the owner thread. An entry is the word in front
// of an OObject or OBuffer, the count word of an OObject2 or the payload of an array block; that
// word becomes the stack's link.
class ODeleteQueue {
public:
  enum class EKind : int32_t { KObject, KBuffer, KAllocatable, KObject2 };

  // Sends a queue's flush message to its owner kind; false when none could be sent.
  using TFlushSender = bool (*)(ODeleteQueue& queue);

  ODeleteQueue(EKind kind, int32_t ownerKind) : mKind(kind), mOwnerKind(ownerKind) {}
  ODeleteQueue(const ODeleteQueue&) = delete;
  ODeleteQueue& operator=(const ODeleteQueue&) = delete;

  // Installs the flush sender of every queue (null removes it), at static initialisation.
  static void SSetFlushSender(TFlushSender sender);

  // Adds an entry; when no flush is pending, sends the queue's flush message to its owner kind.
  void Add(void* entry);
  // Clears the flush-pending flag, then destroys every entry (on the owner thread).
  void Flush();
  bool FlushPending() const {
    return std::atomic_ref<bool>(const_cast<bool&>(mFlushPending)).load();
  }
  EKind Kind() const { return mKind; }
  int32_t OwnerKind() const { return mOwnerKind; }

  // The four queues of the process: OObject and OBuffer (owner KGui), array blocks and OObject2
  // (owner KAudioIdle). They live until the process ends.
  static ODeleteQueue& SObjectQueue();
  static ODeleteQueue& SBufferQueue();
  static ODeleteQueue& SAllocatableQueue();
  static ODeleteQueue& SObject2Queue();

private:
  static ODeleteQueue* NewNamedQueue(EKind kind, int32_t ownerKind);

  TLockFreeStack mEntries;
  bool mFlushPending = false;
  EKind mKind;
  int32_t mOwnerKind;
};

// Base of the engine objects kept in the engine object pool.
class OObject {
public:
  OObject() = default;
  OObject(const OObject&) = delete;
  OObject& operator=(const OObject&) = delete;
  virtual ~OObject() = default;

  // A block of the engine object pool, its count 1.
  static void* operator new(size_t bytes);
  // Marks the pool block free.
  static void operator delete(void* object);
  // Placement forms, for objects built in a block the caller took from the pool.
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}

  void AddRef();
  // Lowers the count; at zero destroys the object on any thread.
  void Release();
  // Lowers the count; at zero destroys it on the GUI thread (kind exactly KGui) or queues it (the
  // OObject queue for objects, the OBuffer queue when `isObject` is false, which frees the block).
  static void SReleaseByKind(OObject* object, int32_t callerKind, bool isObject);
  // The reference count (the word in front of the object).
  int64_t ReferenceCount() const;

  // The engine object pool, in the shared area; null outside the memory start-up's start..stop.
  static TSharedMemoryPool* SPool();
  static void SSetPool(TSharedMemoryPool* pool);

protected:
  int64_t& CountWord() const;
};

// A data buffer in the engine object pool: virtual table, then the data, then 8 zero bytes.
class OBuffer : public OObject {
public:
  // The data address of a new buffer of `bytes`, count 1.
  static void* SAllocate(size_t bytes);
  static void SAddRef(void* data);
  // Lowers the count; the last release frees the block on the thread of kind exactly KGui and
  // queues it elsewhere.
  static void SRelease(void* data);
  // Splits a tail that is at least 64 bytes larger than `bytes` need off as a free block.
  static void SShrink(void* data, size_t bytes);
  // The largest data size.
  static int64_t SMaximumSize();
  static int64_t SReferenceCount(const void* data);
};

// Class-level allocation of engine heap objects: new and delete go to EngineNew and EngineDelete
// with the object size; arrays carry their size in front and are freed on the KAudioIdle thread.
class OAllocatable {
public:
  static void* operator new(size_t bytes);
  static void operator delete(void* object, size_t bytes);
  static void* operator new[](size_t bytes);
  static void operator delete[](void* block);
};

// A block with its total size in an 8-byte header in front (16 when bytes < 9, else bytes + 8).
void* EngineNewArray(size_t bytes);
// On a thread without the KAudioIdle kind bit the block goes to the OAllocatable delete queue;
// else it is freed at once (EngineFreeArrayNow).
void EngineDeleteArray(void* block);
void EngineFreeArrayNow(void* block);

// Base of the reference-counted engine heap objects.
class OObject2 : public OAllocatable, public TConstOverloadAdapter {
public:
  OObject2() = default;
  OObject2(const OObject2&) = delete;
  OObject2& operator=(const OObject2&) = delete;
  virtual ~OObject2() = default;

  void AddRef();
  // Lowers the count; at zero queues the object on a thread with the KAudio kind bit and
  // destroys it elsewhere.
  void Release();
  int64_t ReferenceCount() const;

private:
  friend class ODeleteQueue;
  int64_t mCount = 1;
};

// Takes a new reference on `object` and gives back the one `held` had; `held` becomes `object`
// (either may be null).
template <class T> void ExchangeReference(T*& held, std::type_identity_t<T>* object) {
  if (object)
    object->AddRef();
  if (held)
    held->Release();
  held = object;
}

class OHandleObject;

// The cell through which holders reach an OHandleObject.
struct OHandle {
  OHandleObject* object;
};

// An OObject2 that holders reach through its cell.
class OHandleObject : public OObject2 {
public:
  // Writes itself into the cell (a block of SNewCell); count 1.
  explicit OHandleObject(OHandle* cell);
  // Frees the cell.
  ~OHandleObject() override;

  // Writes this object into its cell again and adds a reference.
  void Rebind();
  OHandle* Cell() const { return mCell; }
  // A new cell (an 8-byte engine heap block), registered as a live cell of this process.
  static OHandle* SNewCell();
  // Frees a cell that holds no object.
  static void SFreeCell(OHandle* cell);
  // Whether the address is a cell of SNewCell of this process, not yet freed: a cell named by a
  // message is used only then.
  [[nodiscard]] static bool SIsLiveCell(const OHandle* cell);
  // Whether it is a live cell that holds no object yet (null, or all ones for a reserved cell):
  // a message may make an object in it or free it. A cell waiting in the queue pool's ring is not.
  [[nodiscard]] static bool SIsUnboundCell(const OHandle* cell);
  // The mark of a cell reserved for an object still to be made.
  static OHandleObject* SReservedMark() { return reinterpret_cast<OHandleObject*>(~uintptr_t{0}); }
  // The mark of a cell that the queue pool keeps in its ring for the GUI thread: the pool's until
  // it hands the cell out reserved, so no message may fill or free it.
  static OHandleObject* SWaitingMark() { return reinterpret_cast<OHandleObject*>(~uintptr_t{1}); }
  // The object a cell holds.
  static OHandleObject* SRead(const OHandle* cell) { return cell->object; }
  // The object a cell named by a message holds: null unless the cell is live and bound.
  [[nodiscard]] static OHandleObject* SReadLive(const OHandle* cell);

private:
  OHandle* mCell;
};

} // namespace kestrix
