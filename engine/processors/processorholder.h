// `OProcessorHolder`: the handle object that gives a processor a handle and a block in one of the
// engine root's two pools (selector non-zero: the first, 0: the second), taken through the pools
// the engine of the process that works it installed (`IProcessorPools`, SSetPools). Messages name a
// processor by the holder's handle and its members by byte offsets checked against the block.
//
//   auto* holder = new OProcessorHolder(cell, sizeof(OMyProcessor), 1);
//   OMyProcessor* processor = holder->Place<OMyProcessor>(arguments...);
//   holder->Release();          // the processor's destructor runs, its block goes back
//
// The block is taken when a processor is placed, so a holder without a processor holds and frees
// nothing. Members that a message queued for the audio thread names are registered as live
// (`ExposeMember`) and unregistered when the holder goes.
//
// `OChangeAudioFuncRecord` is the handle object of a processor's `TChangeAudioFuncData`.
//
// Thread-safety: made and placed on one idle-side thread; the block's members then follow the
// processor protocol (engine/processors/processor.h). Lifetime: reference counted like every
// OHandleObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "engine/messages/heap/object.h"
#include "engine/processors/processor.h"

namespace kestrix {

// The engine root's two pools as the holders take blocks from them (installed once by the engine).
class IProcessorPools {
public:
  virtual ~IProcessorPools() = default;
  // A block of `bytes` from the pool the selector names; null when the pools are not this
  // process's.
  [[nodiscard]] virtual void* AllocateFromPool(int32_t selector, size_t bytes) = 0;
  virtual void FreeToPool(int32_t selector, void* block) = 0;
};

class OProcessorHolder : public OHandleObject {
public:
  // `size` bytes of processor block from the pool that `selector` names (taken when placed).
  OProcessorHolder(OHandle* cell, int32_t size, int32_t selector);
  ~OProcessorHolder() override;

  // Builds the processor in a new block; null (logged) when it does not fit the holder's size,
  // a processor is already placed or this process has no engine pools.
  template <class T, class... Arguments> T* Place(Arguments&&... arguments) {
    void* const block = sizeof(T) <= static_cast<size_t>(mSize) ? TakeBlock() : nullptr;
    if (!block)
      return nullptr;
    T* const processor = new (block) T(std::forward<Arguments>(arguments)...);
    mProcessor = processor;
    processor->Placed();
    return processor;
  }

  OProcessor* Processor() const { return mProcessor; }
  int32_t Size() const { return mSize; }
  int32_t Selector() const { return mSelector; }

  // The address of `bytes` bytes at `offset` in the processor's block; null, logged on "Internal
  // Error", when there is no processor or the member does not lie inside the block.
  [[nodiscard]] void* MemberAt(int32_t offset, int32_t bytes) const;
  // MemberAt, registered as a live member that messages queued for the audio thread may name.
  [[nodiscard]] void* ExposeMember(int32_t offset, int32_t bytes);

  // The pools of the process-wide engine (null: none; a holder then places nothing).
  static void SSetPools(IProcessorPools* pools);
  static IProcessorPools* SPools();

  // The holder a handle from a message names; null unless the cell is live and holds one.
  static OProcessorHolder* SFromHandle(const OHandle* cell);
  // Whether a member address read from a message was exposed by a live holder.
  [[nodiscard]] static bool SIsExposedMember(const void* address);

private:
  void* TakeBlock();

  OProcessor* mProcessor = nullptr;
  int32_t mSize;
  int32_t mSelector;
  std::vector<void*> mExposed;
};

// The handle object of a processor's changeable-function record.
class OChangeAudioFuncRecord : public OHandleObject {
public:
  OChangeAudioFuncRecord(OHandle* cell, OHandleObject* chain, int32_t index, void* function)
      : OHandleObject(cell), mData{function, chain, index} {}
  TChangeAudioFuncData* Data() { return &mData; }

private:
  TChangeAudioFuncData mData;
};

// The payload of the object a message's handle names: a holder's processor, a record's data;
// null for a dead cell or another kind of object.
void* PayloadOfHandle(const OHandle* cell);
// The cell a Create message of the named type names: null, logged once on "Internal Error", unless
// it is a live cell that holds no object yet.
OHandle* FreeCellOf(const char* typeName, OHandle* cell);

} // namespace kestrix
