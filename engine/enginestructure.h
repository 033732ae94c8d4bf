// `TEngineStructure`: what the engine root keeps of the current structure between two structure
// updates: the host-buffer processors at its edges, its reset and maximum-buffer-size call lists,
// the listener told of sample-rate changes, the song and the user value.
//
//   structure.Take(update);                 // audio side of "OUpdateStructureBegin"
//   structure.ConfigureProcessors(block);
//   structure.SetHostBuffers(inputs, outputs, offset, false);   // each cycle
//   structure.Release();                    // the engine's end
//
// The structure holds a reference on each call list; the processors and the listener are only
// pointed at (their structure keeps them alive while it is current).
//
// Thread-safety: one thread at a time (the audio side). Lifetime: a member of the engine root,
// which calls Release before its own end.
#pragma once

#include <cstdint>

#include "engine/messages/heap/object.h"
#include "engine/messages/queues/messageslot.h"
#include "engine/processing/hostbuffers.h"
#include "engine/processors/calllists.h"

namespace kestrix {

// The input or output processor of a structure: the edge between the host's buffers and the
// engine's. Alive objects register themselves, so that a message naming one is checked.
class OHostBufferProcessor {
public:
  OHostBufferProcessor();
  virtual ~OHostBufferProcessor();
  OHostBufferProcessor(const OHostBufferProcessor&) = delete;
  OHostBufferProcessor& operator=(const OHostBufferProcessor&) = delete;

  // The host channels of the cycle, from frame `offset`; `contiguous` makes every stride 1.
  virtual void SetHostBuffers(OHostChannels channels, int32_t offset, bool contiguous) = 0;
  virtual void Configure(const OInputBlock& block) = 0;
};

// Told of sample-rate changes on the idle side (old rate, new rate).
class ISampleRateListener {
public:
  virtual void SampleRateChanged(int32_t oldRate, int32_t newRate) = 0;

protected:
  ~ISampleRateListener() = default;
};

// A structure update (the audio side of "OUpdateStructureBegin" and "OUpdateStructureEnd").
struct TEngineStructureUpdate {
  OHandleObject* callLists[3] = {nullptr, nullptr, nullptr};
  OHandleObject* resetCallList = nullptr;
  // The caller's slot whose listener is exchanged with the engine's; null for none.
  OMessageSlot* sampleRateListener = nullptr;
  OHandleObject* maxBufferSizeCallList = nullptr;
  OHostBufferProcessor* inputProcessor = nullptr;
  OHostBufferProcessor* outputProcessor = nullptr;
  uint64_t song = 0;
  uint64_t userValue = 0;
  int32_t inputLatency = 0;
  int32_t outputLatency = 0;
};

class TEngineStructure {
public:
  TEngineStructure() = default;
  TEngineStructure(const TEngineStructure&) = delete;
  TEngineStructure& operator=(const TEngineStructure&) = delete;

  // The call list behind a handle object, when it is one; else null.
  static IEngineCallList* SCallListOf(OHandleObject* object);

  // Takes the update's reset and maximum-buffer-size call lists, swaps the sample-rate listener
  // with the one the update points at (when it points at one) and takes its processors.
  void Take(const TEngineStructureUpdate& update);
  // Stores the song and the user value of the update.
  void TakeValues(const TEngineStructureUpdate& update);
  // Gives the references on the call lists back.
  void Release();

  void ConfigureProcessors(const OInputBlock& block);
  // Hands the host channels of a cycle to the processors.
  void SetHostBuffers(OHostChannels inputs, OHostChannels outputs, int32_t offset, bool contiguous);
  // The call lists and the listener (null: none).
  IEngineCallList* ResetCallList() const { return SCallListOf(mResetCallList); }
  IEngineCallList* MaxBufferSizeCallList() const { return SCallListOf(mMaxBufferSizeCallList); }
  ISampleRateListener* SampleRateListener() const { return mSampleRateListener; }
  uint64_t UserValue() const { return mUserValue; }

private:
  OHostBufferProcessor* mInputProcessor = nullptr;
  OHostBufferProcessor* mOutputProcessor = nullptr;
  OHandleObject* mResetCallList = nullptr;
  OHandleObject* mMaxBufferSizeCallList = nullptr;
  ISampleRateListener* mSampleRateListener = nullptr;
  uint64_t mSong = 0;
  uint64_t mUserValue = 0;
};

} // namespace kestrix
