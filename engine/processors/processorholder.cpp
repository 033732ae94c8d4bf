// The processor holder: a processor's block in the engine pool its selector names, the checks of
// member offsets read from messages, and the live registrations of exposed members.
#include "engine/processors/processorholder.h"

#include <algorithm>
#include <atomic>

#include "engine/memory/internalerror.h"
#include "engine/memory/liveobjects.h"
#include "engine/memory/sharedmemorypool.h"
#include "engine/messages/enginememory.h"
#include "engine/processing/calcchain.h"

namespace kestrix {
namespace {

// Loaded afresh at each use, not kept per holder, so a holder destroyed after SSetPools(nullptr)
// sees null and frees its block through the root pool instead.
std::atomic<IProcessorPools*> gPools{nullptr};

// The chains' messages find a processor through its holder.
[[maybe_unused]] const bool gLookupInstalled = [] {
  // The pointer leaves here as an OProcessor* turned into void*, so the receiver has to cast it
  // back to OProcessor* and not to a derived class.
  SetChainProcessorLookup([](OHandleObject* object) -> void* {
    auto* const holder = dynamic_cast<OProcessorHolder*>(object);
    return holder ? holder->Processor() : nullptr;
  });
  return true;
}();

} // namespace

void OProcessorHolder::SSetPools(IProcessorPools* pools) {
  gPools.store(pools);
}

IProcessorPools* OProcessorHolder::SPools() {
  return gPools.load();
}

// A negative size becomes 0. Place converts mSize to size_t, where -1 would turn into a huge
// number and let every type fit.
OProcessorHolder::OProcessorHolder(OHandle* cell, int32_t size, int32_t selector)
    : OHandleObject(cell), mSize(std::max(size, 0)), mSelector(selector) {}

OProcessorHolder::~OProcessorHolder() {
  // Unregistering comes first: the addresses lie inside the block, and SIsExposedMember must not
  // accept them once the processor is being torn down.
  for (void* member : mExposed)
    OLiveObjects::SRemove(OLiveObjects::EKind::KProcessorMember, member);
  if (!mProcessor)
    return;
  // Cleared before the destructor runs, so that Processor() and MemberAt give null to whoever
  // reaches this holder meanwhile.
  OProcessor* const processor = mProcessor;
  mProcessor = nullptr;
  processor->~OProcessor();
  // The pools outlive the engine: a holder released after it gives its block back all the same.
  if (IProcessorPools* const pools = SPools())
    pools->FreeToPool(mSelector, processor);
  else
    OEngineMemory::SRootPool(mSelector).Free(processor);
}

void* OProcessorHolder::TakeBlock() {
  if (mProcessor) {
    static TLogOnce twice;
    twice.Log("A processor holder was asked to place a second processor; refused");
    return nullptr;
  }
  // A holder of size 3 asks the pool for 8 bytes, but MemberAt still checks against 3.
  IProcessorPools* const pools = SPools();
  void* const block =
      pools ? pools->AllocateFromPool(mSelector, static_cast<size_t>(std::max(mSize, 8))) : nullptr;
  if (!block) {
    static TLogOnce noPool;
    noPool.Log("A processor holder found no engine pools of this process to place its processor "
               "in; refused");
  }
  return block;
}

void* OProcessorHolder::MemberAt(int32_t offset, int32_t bytes) const {
  // The sum is taken in 64 bits because offset 2147483647 plus 8 would overflow an int32_t. In a
  // 64-byte block, 8 bytes at offset 56 pass (64 <= 64) and at offset 60 fail (68).
  if (mProcessor && offset >= 0 && bytes >= 0 && int64_t{offset} + bytes <= mSize)
    return reinterpret_cast<char*>(mProcessor) + offset;
  static TLogOnce outside;
  outside.Log("A processor message names %d bytes at offset %d of a %d-byte processor block; "
              "refused",
              bytes, offset, mProcessor ? mSize : 0);
  return nullptr;
}

void* OProcessorHolder::ExposeMember(int32_t offset, int32_t bytes) {
  void* const member = MemberAt(offset, bytes);
  // An address is registered once however often it is exposed, which matches the single SRemove
  // per entry in the destructor.
  if (!member || std::find(mExposed.begin(), mExposed.end(), member) != mExposed.end())
    return member;
  if (!OLiveObjects::SAdd(OLiveObjects::EKind::KProcessorMember, member))
    return nullptr;
  mExposed.push_back(member);
  return member;
}

OProcessorHolder* OProcessorHolder::SFromHandle(const OHandle* cell) {
  return dynamic_cast<OProcessorHolder*>(OHandleObject::SReadLive(cell));
}

bool OProcessorHolder::SIsExposedMember(const void* address) {
  return OLiveObjects::SContains(OLiveObjects::EKind::KProcessorMember, address);
}

OHandle* FreeCellOf(const char* typeName, OHandle* cell) {
  if (OHandleObject::SIsUnboundCell(cell))
    return cell;
  static TLogOnce bound;
  bound.Log("%s names no free handle; dropped", typeName);
  return nullptr;
}

// A null object fails both casts and ends at the last return. A live holder with nothing placed
// gives null too, so callers can't tell the two apart.
void* PayloadOfHandle(const OHandle* cell) {
  OHandleObject* const object = OHandleObject::SReadLive(cell);
  if (auto* const holder = dynamic_cast<OProcessorHolder*>(object))
    return holder->Processor();
  if (auto* const record = dynamic_cast<OChangeAudioFuncRecord*>(object))
    return record->Data();
  return nullptr;
}

} // namespace kestrix
