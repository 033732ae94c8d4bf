// The calc chains that an engine domain runs: the ordered {processor, calc function} entries of a
// domain, kept beside a working chain that does the calls. `OAudioBufferChain` calls
// function(processor, frames) for every entry once per buffer; `OAudioChain` runs generated code
// (engine/processing/chain.h) that calls function(processor) once per sample.
//
//   ".BeginCreate"  "ChainHandle" h, "NumEntries" i     makes the chain in the handle's cell
//   ".AddEntry"     "ChainHandle" h, "ProcessorHandle" h, "CalcFuncId" p
//   ".EndCreate"    "ChainHandle" h                      builds the working chain from the entries
//
// Thread-safety: built on the structure side (GUI or audio-idle thread) before a domain takes it;
// afterwards run and changed on the audio thread only. Lifetime: handle objects (reference
// counted, reached through their cell). Design: engine/processing/design.md.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/messages/heap/object.h"
#include "engine/processing/chain.h"
#include "engine/processing/domainchains.h"

namespace kestrix {

// The working chain of a list chain: {processor, function} pairs, each function real or the
// empty audio-buffer function.
class OAudioBufferWorkingChain : public OObject2 {
public:
  using TFunction = TAudioBufferFunc;
  struct TEntry {
    void* processor;
    TAudioBufferFunc function;
  };

  explicit OAudioBufferWorkingChain(int32_t capacity);
  ~OAudioBufferWorkingChain() override;

  bool IsValid() const { return mEntries != nullptr || mCapacity == 0; }
  int32_t Capacity() const { return mCapacity; }
  int32_t EntryCount() const { return mCount; }
  const TEntry& Entry(int32_t index) const { return mEntries[index]; }
  void Clear() { mCount = 0; }
  // Appends the pair (none becomes the empty function); its index, or -1 when full.
  [[nodiscard]] int32_t AddEntry(void* processor, TAudioBufferFunc function);
  void Finish() {}
  // The entry calls the function from now on (none: the empty function); `flush` is not needed.
  void SetEntryFunction(int32_t index, TAudioBufferFunc function, bool flush);
  void Commit() {}
  bool IsCommitted() const { return false; }
  // Calls every entry with (processor, frames), in order.
  void Run(int32_t frames) const {
    for (int32_t i = 0; i < mCount; ++i)
      mEntries[i].function(mEntries[i].processor, frames);
  }

private:
  TEntry* mEntries = nullptr;
  int32_t mCapacity;
  int32_t mCount = 0;
};

template <class Working, int32_t Kind> class OCalcChainBase : public OHandleObject {
public:
  using TFunction = typename Working::TFunction;
  struct TEntry {
    void* processor;
    TFunction function;
    int32_t workingIndex;
  };
  static_assert(sizeof(TEntry) == 24);

  // A chain of `capacity` entries in the cell: entries zeroed with working index -1 and an empty
  // working chain of the same capacity.
  OCalcChainBase(OHandle* cell, int32_t capacity);
  ~OCalcChainBase() override;

  // Whether its memory was made (a capacity in 0..OChain::KMaxEntries).
  bool IsValid() const;
  int32_t Capacity() const { return mCapacity; }
  int32_t AddedCount() const { return mAdded; }
  // Entries whose function is not none.
  int32_t ActiveCount() const { return mActive; }
  const TEntry& Entry(int32_t index) const { return mEntries[index]; }
  Working& WorkingChain() const { return *mWorking; }

  // Takes the next entry; false when the chain is full, which changes nothing.
  [[nodiscard]] bool AddEntry(void* processor, TFunction function);
  // Builds the working chain from every entry up to the capacity; an entry not added calls the
  // empty function without a processor.
  void EndCreate();
  // The entry calls the function from now on (none switches it off), and so does its working
  // entry, flushed at once when the working chain is committed. Nothing when the entry has the
  // function already or the index lies outside the capacity.
  void SetEntryFunction(int32_t index, TFunction function);
  // Commits the working chain (a native chain: later changes are flushed at once).
  void Commit() { mWorking->Commit(); }

private:
  TEntry* mEntries = nullptr;
  Working* mWorking = nullptr;
  int32_t mCapacity;
  int32_t mActive = 0;
  int32_t mAdded = 0;
};

extern template class OCalcChainBase<OAudioBufferWorkingChain, 0>;
extern template class OCalcChainBase<OChain, 1>;

// The per-buffer chain of a domain.
class OAudioBufferChain final : public OCalcChainBase<OAudioBufferWorkingChain, 0>,
                                public IDomainBufferChain {
public:
  using OCalcChainBase::OCalcChainBase;
  // Every working entry in order: function(processor, frames).
  void Run(int32_t frames) const { WorkingChain().Run(frames); }
  void Render(int32_t samples) override { Run(samples); }
};

// The per-sample chain of a domain.
class OAudioChain final : public OCalcChainBase<OChain, 1>, public IDomainAudioChain {
public:
  using OCalcChainBase::OCalcChainBase;
  void Run() const { WorkingChain().Run(); }
  bool HasActiveMember() const override { return ActiveCount() > 0; }
  void StepOneSample() override { Run(); }
};

// How a chain message finds the processor that a "ProcessorHandle" names: the processor holders
// install it. Without it, or when it gives null, the entry has no processor.
using TProcessorOfHandle = void* (*)(OHandleObject* object);
void SetChainProcessorLookup(TProcessorOfHandle lookup);

// The messages that build a chain of either class on the idle thread: a chain of a number of
// entries in a free cell, its entries (a processor's handle and the address that holds its calc
// function), then the end of the building.
template <class Chain>
constexpr const char* OChainMessageName(const char* audioBuffer, const char* audio) {
  return std::is_same_v<Chain, OAudioBufferChain> ? audioBuffer : audio;
}

template <class Chain> struct OChainBeginCreate {
  static constexpr const char* KName =
      OChainMessageName<Chain>("OAudioBufferChain.BeginCreate", "OAudioChain.BeginCreate");
  OHandle* chain = nullptr;
  int32_t entries = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("ChainHandle", &OChainBeginCreate::chain),
                      OMessageMember("NumEntries", &OChainBeginCreate::entries));
  }
};

template <class Chain> struct OChainAddEntry {
  static constexpr const char* KName =
      OChainMessageName<Chain>("OAudioBufferChain.AddEntry", "OAudioChain.AddEntry");
  OHandle* chain = nullptr;
  OHandle* processor = nullptr;
  const void* calcFunctionId = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("ChainHandle", &OChainAddEntry::chain),
                      OMessageMember("ProcessorHandle", &OChainAddEntry::processor),
                      OMessageMember("CalcFuncId", &OChainAddEntry::calcFunctionId));
  }
};

template <class Chain> struct OChainEndCreate {
  static constexpr const char* KName =
      OChainMessageName<Chain>("OAudioBufferChain.EndCreate", "OAudioChain.EndCreate");
  OHandle* chain = nullptr;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("ChainHandle", &OChainEndCreate::chain));
  }
};

} // namespace kestrix
