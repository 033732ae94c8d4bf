// The calc chains: entries, their working chains, function changes and the chain messages.
#include "engine/processing/calcchain.h"

#include <atomic>
#include <cstring>

#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/heap/engineheap.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/message.h"
#include "platform/codeaddress.h"

namespace kestrix {
namespace {

// Builds chains of processor and function pairs from three messages and keeps them in step with
// the working chains made from them. The begin message makes a chain on a handle cell, each add
// message finds it through that cell and appends an entry, and the end message copies the entries
// into the working chain. Later function changes go to the entry and, once it has a place there,
// to the working chain. Entries store null for no function, while the working chain is handed the
// kind's empty function instead. The lookup below turns a handle object into the processor pointer
// an entry stores.
std::atomic<TProcessorOfHandle> gProcessorLookup{nullptr};

// Declared without a body, so a function kind that has no specialisation fails the build.
template <typename Function> Function EmptyFunction();
template <> TAudioFunc EmptyFunction<TAudioFunc>() {
  return &OEmptyAudioFunc;
}
template <> TAudioBufferFunc EmptyFunction<TAudioBufferFunc>() {
  return &OEmptyAudioBufferFunc;
}

// Null for none (null or the kind's empty function).
template <typename Function> Function Real(Function function) {
  return function == EmptyFunction<Function>() ? nullptr : function;
}

// The inverse of `Real`: used wherever a function goes into a working chain, so that no null is
// stored there.
template <typename Function> Function OrEmpty(Function function) {
  return function ? function : EmptyFunction<Function>();
}

// The chain of a class that a message's handle cell holds; null (logged once) when the cell is
// not a live bound cell of this process or holds another object.
template <class Chain, class M> Chain* ChainOf(const M&, const OHandle* cell) {
  auto* const chain = dynamic_cast<Chain*>(OHandleObject::SReadLive(cell));
  if (!chain) {
    // A static in a template exists once per instantiation, so each pair of chain class and
    // message logs its own first failure.
    static TLogOnce noChain;
    noChain.Log("A chain message names no chain (%s); dropped", M::KName);
  }
  return chain;
}

template <class Chain> void HandleBeginCreate(const OChainBeginCreate<Chain>& message) {
  OHandle* const cell = message.chain;
  const int32_t capacity = message.entries;
  const char* refusal = nullptr;
  if (!OHandleObject::SIsUnboundCell(cell))
    refusal = "its cell is no free cell of this process";
  else if (capacity < 0 || capacity > OChain::KMaxEntries)
    refusal = "the entry count is out of range";
  if (refusal) {
    static TLogOnce refused;
    refused.Log("A chain of %d entries cannot be made (%s); refused", capacity, refusal);
    return;
  }
  // The pointer is not kept here: the chain is given its cell, and the later messages find it
  // through that cell.
  new Chain(cell, capacity);
}

// The function whose address lies at `id`: read only when readable, taken only when this process
// registered it as a calc function of the chain's kind (OEntryPoint); else null (logged once).
template <typename Function> Function FunctionAt(const void* id) {
  const void* address = nullptr;
  if (!id)
    return nullptr;
  // An id that points to a readable null means no function and passes without a log. Asking for
  // the purpose of this `Function` type keeps a function registered for the other kind from being
  // cast to the wrong signature.
  if (platform::ReadOwnMemory(id, &address, sizeof address) &&
      (!address || OEntryPoints::SIsRegistered(address, OEntryPoints::SPurpose<Function>())))
    return reinterpret_cast<Function>(const_cast<void*>(address));
  static TLogOnce refused;
  refused.Log("A chain entry's function id %p names no calc function registered here; the entry "
              "is switched off",
              id);
  return nullptr;
}

template <class Chain> void HandleAddEntry(const OChainAddEntry<Chain>& message) {
  Chain* const chain = ChainOf<Chain>(message, message.chain);
  OHandleObject* const holder = OHandleObject::SReadLive(message.processor);
  const void* const id = message.calcFunctionId;
  if (!chain)
    return;
  // Loaded once, so that the null test and the call use the same pointer.
  const TProcessorOfHandle lookup = gProcessorLookup.load();
  void* const processor = holder && lookup ? lookup(holder) : nullptr;
  // The entry is added even if its processor or function came out null, so later entries keep the
  // index they were sent with. An entry beyond the capacity is dropped.
  static_cast<void>(chain->AddEntry(processor, FunctionAt<typename Chain::TFunction>(id)));
}

template <class Chain> void HandleEndCreate(const OChainEndCreate<Chain>& message) {
  if (Chain* const chain = ChainOf<Chain>(message, message.chain))
    chain->EndCreate();
}

template <class Chain> void DeclareMessages() {
  ODeclareMessage<OChainBeginCreate<Chain>, &HandleBeginCreate<Chain>>();
  ODeclareMessage<OChainAddEntry<Chain>, &HandleAddEntry<Chain>>();
  ODeclareMessage<OChainEndCreate<Chain>, &HandleEndCreate<Chain>>();
}

// Declares the messages of both chain classes during static initialisation; the value itself is
// not read.
[[maybe_unused]] const bool gDeclared = [] {
  DeclareMessages<OAudioBufferChain>();
  DeclareMessages<OAudioChain>();
  return true;
}();

} // namespace

// Entries added while no lookup is set get a null processor, and setting one later does not change
// them.
void SetChainProcessorLookup(TProcessorOfHandle lookup) {
  gProcessorLookup.store(lookup);
}

// --- List working chain ------------------------------------------------------------------------

OAudioBufferWorkingChain::OAudioBufferWorkingChain(int32_t capacity) : mCapacity(capacity) {
  if (capacity <= 0) {
    mCapacity = 0;
    return;
  }
  mEntries = static_cast<TEntry*>(EngineNew(sizeof(TEntry) * static_cast<size_t>(capacity)));
  // With a capacity of 0 `AddEntry` refuses everything, so the null array is not touched.
  if (!mEntries)
    mCapacity = 0;
}

OAudioBufferWorkingChain::~OAudioBufferWorkingChain() {
  EngineDelete(mEntries, sizeof(TEntry) * static_cast<size_t>(mCapacity));
}

// Returns the entry's index, or -1 when full: with capacity 2 the calls give 0, 1, -1.
int32_t OAudioBufferWorkingChain::AddEntry(void* processor, TAudioBufferFunc function) {
  if (mCount >= mCapacity)
    return -1;
  mEntries[mCount] = {processor, OrEmpty(Real(function))};
  return mCount++;
}

// An index outside the added entries is ignored. The committed flag makes no difference to this
// kind of working chain.
void OAudioBufferWorkingChain::SetEntryFunction(int32_t index, TAudioBufferFunc function, bool) {
  if (index >= 0 && index < mCount)
    mEntries[index].function = OrEmpty(Real(function));
}

// --- Calc chain --------------------------------------------------------------------------------

template <class Working, int32_t Kind>
OCalcChainBase<Working, Kind>::OCalcChainBase(OHandle* cell, int32_t capacity)
    : OHandleObject(cell), mCapacity(capacity) {
  // Returns before a working chain is made, which is what makes `IsValid` false for a refused
  // capacity.
  if (capacity < 0 || capacity > OChain::KMaxEntries) {
    mCapacity = 0;
    return;
  }
  // Made before the test for 0, so that an empty chain is still valid.
  mWorking = new Working(capacity);
  if (capacity == 0)
    return;
  const size_t bytes = sizeof(TEntry) * static_cast<size_t>(capacity);
  mEntries = static_cast<TEntry*>(EngineNew(bytes));
  if (!mEntries)
    return;
  // A working index of -1 means that the entry has no place in the working chain yet.
  for (int32_t i = 0; i < capacity; ++i)
    mEntries[i] = {nullptr, nullptr, -1};
}

template <class Working, int32_t Kind> OCalcChainBase<Working, Kind>::~OCalcChainBase() {
  if (mEntries)
    EngineDelete(mEntries, sizeof(TEntry) * static_cast<size_t>(mCapacity));
  if (mWorking)
    mWorking->Release();
}

template <class Working, int32_t Kind> bool OCalcChainBase<Working, Kind>::IsValid() const {
  return mWorking && mWorking->IsValid() && (mEntries || mCapacity == 0);
}

template <class Working, int32_t Kind>
bool OCalcChainBase<Working, Kind>::AddEntry(void* processor, TFunction function) {
  if (!IsValid() || mAdded >= mCapacity)
    return false;
  function = Real(function);
  mEntries[mAdded++] = {processor, function, -1};
  // `mActive` counts the entries with a real function; null and the empty function do not count.
  if (function)
    ++mActive;
  return true;
}

template <class Working, int32_t Kind> void OCalcChainBase<Working, Kind>::EndCreate() {
  if (!IsValid())
    return;
  mWorking->Clear();
  // Runs to the capacity, not to the number added. With 4 entries announced and 2 added, the last
  // two go in with a null processor and the empty function, so `SetEntryFunction` can still switch
  // them on by index.
  for (int32_t i = 0; i < mCapacity; ++i) {
    TEntry& entry = mEntries[i];
    entry.workingIndex = mWorking->AddEntry(entry.processor, OrEmpty(entry.function));
  }
  mWorking->Finish();
}

template <class Working, int32_t Kind>
void OCalcChainBase<Working, Kind>::SetEntryFunction(int32_t index, TFunction function) {
  if (!IsValid() || index < 0 || index >= mCapacity)
    return;
  TEntry& entry = mEntries[index];
  function = Real(function);
  if (entry.function == function)
    return;
  // Only a change between none and a real function moves the count; swapping one real function for
  // another leaves it alone.
  if (!function)
    --mActive;
  else if (!entry.function)
    ++mActive;
  entry.function = function;
  // Before `EndCreate` the index is -1 and only the entry changes; `EndCreate` then passes the new
  // function on.
  if (entry.workingIndex >= 0)
    mWorking->SetEntryFunction(entry.workingIndex, OrEmpty(function), mWorking->IsCommitted());
}

// The member functions are defined in this file, so each pair of working chain and kind used
// elsewhere needs its instantiation here.
template class OCalcChainBase<OAudioBufferWorkingChain, 0>;
template class OCalcChainBase<OChain, 1>;

} // namespace kestrix
