// `OChain`: a block of generated x86-64 code that calls a row of calc functions, each with its own
// argument (the processor), so that a domain that renders sample by sample pays one call per
// active processor and nothing for the ones switched off.
//
//   auto* chain = new OChain(3);
//   chain->AddEntry(processorA, &CalcA);
//   chain->AddEntry(processorB, &CalcB);
//   chain->AddEntry(processorC, &CalcC);
//   chain->Finish();
//   chain->Commit();                                    // later changes are flushed at once
//   chain->Run();                                       // CalcA(a), CalcB(b), CalcC(c)
//   chain->SetEntryFunction(1, nullptr, chain->IsCommitted());   // B is passed over from now on
//
// Thread-safety: built on one thread, then run and changed on the audio thread only, between runs.
// Lifetime: reference counted (an engine heap object); its code block goes back to the pool when it
// is destroyed. Design: engine/processing/design.md.
#pragma once

#include <cstdint>

#include "engine/messages/heap/object.h"

namespace kestrix {

// The calc function of a native chain entry: called with its processor alone.
using TAudioFunc = void (*)(void* processor) noexcept;
// The calc function of a list chain entry: called with its processor and the frame count.
using TAudioBufferFunc = void (*)(void* processor, int32_t frames) noexcept;

// The two empty calc functions: they do nothing, and a chain treats either as none.
void OEmptyAudioFunc(void* processor) noexcept;
void OEmptyAudioBufferFunc(void* processor, int32_t frames) noexcept;

class OChain : public OObject2 {
public:
  using TFunction = TAudioFunc;

  static constexpr int32_t KEntryBytes = 22;
  // Pool bytes and the entry count in front of the code start.
  static constexpr int32_t KBlockHeaderBytes = 8;
  static constexpr int32_t KPrologueBytes = 4;
  static constexpr int32_t KEpilogueBytes = 5;
  // The second byte of an entry that is on: REX.W 48 + this loads the 8 bytes that follow into the
  // first argument register (mov rdi, imm64).
  static constexpr uint8_t KArgumentOpcode = 0xBF;
  // The most entries a chain holds.
  static constexpr int32_t KMaxEntries = 65536;

  // How calls are written: always through RAX, or relative where the target lies within a signed
  // 32-bit distance of the call.
  enum class ECallForm { KFar, KNearWhenInReach };

  // A chain of room for `capacity` entries, calls written as the debug option
  // "_MaybeSometimesFasterAudioChain" says (read once per process, at the first construction).
  explicit OChain(int32_t capacity);
  OChain(int32_t capacity, ECallForm form);
  ~OChain() override;

  // Whether the code block was made (the capacity lies in 0..KMaxEntries).
  bool IsValid() const { return mBlock != nullptr; }
  int32_t Capacity() const { return mCapacity; }
  int32_t EntryCount() const;
  // Writes the next entry (off for a null or empty function); its index, or -1 when the chain is
  // full, which changes nothing.
  [[nodiscard]] int32_t AddEntry(void* argument, TAudioFunc function);
  // Drops every entry (the code then calls nothing).
  void Clear();
  // Writes the epilogue behind the last entry and flushes the instruction cache over the code.
  void Finish();
  // Marks the chain committed and flushes the instruction cache over it.
  void Commit();
  bool IsCommitted() const { return mCommitted; }
  // The entry calls the function from now on; null or the empty function switch it off. With
  // `flush`, the instruction cache is flushed over the changed bytes. An index outside the
  // entries changes nothing.
  void SetEntryFunction(int32_t index, TAudioFunc function, bool flush);
  bool IsEntryOn(int32_t index) const;
  // Calls every entry that is on, in order.
  void Run() const { reinterpret_cast<void (*)() noexcept>(const_cast<uint8_t*>(mRunCode))(); }

  // The code from the prologue on, where it runs (the executable view), and its length up to the
  // end of the epilogue.
  const uint8_t* Code() const { return mRunCode; }
  int32_t CodeBytes() const;
  // Whether the debug option asks for relative calls.
  static bool SNearCallsFromOption();

private:
  // Changed bytes, as offsets from the code start.
  struct TRange {
    int32_t first;
    int32_t end;
  };

  uint8_t* Entry(int32_t index) const;
  int32_t EntryOffset(int32_t index) const;
  void WriteEntry(int32_t index, void* argument, TAudioFunc function, int32_t runStart);
  void WriteCall(int32_t index, TAudioFunc function);
  void WriteRunHead(int32_t head, int32_t length);
  TRange SetEntryEnabled(int32_t index, bool on);
  void UpdateTrailingRun(int32_t index, bool on);
  void WriteEpilogue();
  void SetEntryCount(int32_t count);
  void Flush(int32_t first, int32_t end) const;

  // The block and the code as they are written: the writable view of the code pages.
  uint8_t* mBlock = nullptr;
  uint8_t* mCode = nullptr;
  // The same code as it runs: the executable view, never writable.
  const uint8_t* mRunCode = nullptr;
  int32_t mCapacity;
  int32_t mTrailingRunStart = 0;
  bool mCommitted = false;
  bool mNearCalls;
};

} // namespace kestrix
