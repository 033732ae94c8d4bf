// The engine's multichannel audio buffers and `OAudioBufferAllocator`, the owner of the two
// audio-time pools they come from.
//
// A buffer of n channels is a ring of n channel buffers linked by `next`, the last linking back to
// the first; each channel is one pool element and starts 16 bytes into it. The first channel
// carries the buffer's reference count, channel count and frame count. Samples have room for the
// frame count rounded up to a multiple of 4.
//
//   auto* allocator = new OAudioBufferAllocator(OHandleObject::SNewCell(), 512, 64, 16);
//   OAudioBufferAllocator::SSetCurrent(allocator);
//   TAudioBuffer* stereo = MakeAudioBuffer(2, 512);      // engine/messages/audio/audiobuffers.h
//
// Thread-safety: the pools are audio-time allocators (take and free on any thread, growth on the
// KAudioIdle thread). The current allocator is one atomic pointer that the engine replaces.
// Lifetime: a counted engine heap object; its pools release their elements with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/messages/audio/audiotimeallocator.h"
#include "engine/messages/heap/object.h"

namespace kestrix {

// One channel of 32-bit float samples.
struct TAudioBuffer {
  int32_t referenceCount;
  // Meaningful in the first channel only.
  uint16_t channelCount;
  int16_t frameCount;
  TAudioBuffer* next;
  float samples[1];
};
static_assert(offsetof(TAudioBuffer, next) == 8 && offsetof(TAudioBuffer, samples) == 16);

// One channel of 64-bit double samples.
struct TAudioBuffer64 {
  int32_t referenceCount;
  uint16_t channelCount;
  int16_t frameCount;
  TAudioBuffer64* next;
  double samples[1];
};
static_assert(offsetof(TAudioBuffer64, next) == 8 && offsetof(TAudioBuffer64, samples) == 16);

class OAudioBufferAllocator : public OHandleObject {
public:
  // Where a channel buffer starts in its pool element.
  static constexpr int32_t KBufferOffset = 16;
  static constexpr int32_t KPoolUnitBytes = 0x200000;

  // Both pools, named "AudioBuffer", with the given element counts made at once.
  OAudioBufferAllocator(OHandle* cell, int32_t frames, int32_t floatCount, int32_t doubleCount);
  ~OAudioBufferAllocator() override;

  int32_t Frames() const { return mFrames; }
  OAudioTimeAllocatorBase& FloatPool() const { return *mFloatPool; }
  OAudioTimeAllocatorBase& DoublePool() const { return *mDoublePool; }

  // True when the float count needs fewer 2 MiB units than the float pool has made or, failing
  // that, the double count fewer than the double pool has (the engine then grows this allocator
  // instead of making a new one).
  bool CheckBufferPoolCapacity(int32_t floatCount, int32_t doubleCount) const;

  // The element sizes of the two pools for a frame count.
  static int32_t SFloatElementSize(int32_t frames);
  static int32_t SDoubleElementSize(int32_t frames);

  // The allocator the engine's buffers come from; null when none is set. Inline: every buffer
  // taken and given back looks it up.
  static OAudioBufferAllocator* SCurrent() { return sCurrent.load(std::memory_order_acquire); }
  // Replaces the current allocator (the caller keeps its own reference).
  static void SSetCurrent(OAudioBufferAllocator* allocator) {
    sCurrent.store(allocator, std::memory_order_release);
  }

private:
  static inline std::atomic<OAudioBufferAllocator*> sCurrent{nullptr};

  OAudioTimeAllocator<TAudioBuffer>* mFloatPool;
  OAudioTimeAllocator<TAudioBuffer64>* mDoublePool;
  int32_t mFrames;
};

} // namespace kestrix
