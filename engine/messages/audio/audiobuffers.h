// Operations on multichannel audio buffers: making, resizing, mixing, converting and releasing
// them, and taking the channels of many buffers at once.
//
//   TAudioBuffer* stereo = MakeAudioBuffer(2, 256);        // from the current allocator
//   TAudioBuffer* inputs[] = {mono, stereo};
//   TAudioBuffer* sum = MixAudioBuffers(inputs, 2, 256);   // inputs lose one reference each
//
// Audio buffers come from the float and double pools of the current `OAudioBufferAllocator`; a
// function that finds no allocator or a dry pool gives back what it took and returns null (mixing
// returns the silent buffer instead). The silent buffer is a static zero buffer of up to 2048
// frames whose ring is itself; it is never released.
//
// Thread-safety: the functions act on their arguments only (buffers on the thread that holds
// them).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/messages/audio/audiobufferallocator.h"

namespace kestrix {

// The static silent buffer.
TAudioBuffer* SilentAudioBuffer();
// A buffer of n channels and f frames (count 1, samples not cleared, padding zeroed); null when
// there is no allocator, the pool runs dry, n is not 1..65535 or f not 0..the allocator's frames.
TAudioBuffer* MakeAudioBuffer(int32_t channels, int32_t frames);
TAudioBuffer64* MakeAudioBuffer64(int32_t channels, int32_t frames);
// Gives surplus channels back or takes new ones and sets the frame count; when the pool runs dry
// the whole buffer goes back and the result is null.
TAudioBuffer* ResizeAudioBuffer(TAudioBuffer* buffer, int32_t channels, int32_t frames);
// Sums the buffers into a new one with as many channels as the widest (an input with fewer
// channels repeats around its ring), computed in doubles; then every input loses one reference
// and is freed at zero. No input, no channels or no memory give the silent buffer.
TAudioBuffer* MixAudioBuffers(TAudioBuffer* const* buffers, int32_t count, int32_t frames);
// A new float buffer of the samples of a double buffer, whose channels go back to their pool;
// null (the double buffer still given back) when the float pool runs dry.
TAudioBuffer* ConvertAudioBuffer(TAudioBuffer64* buffer, int32_t frames);
// Gives every channel of the buffer back to its pool (nothing for null or the silent buffer).
void ReleaseAudioBufferChannels(TAudioBuffer* buffer);
void ReleaseAudioBufferChannels(TAudioBuffer64* buffer);
// Drops one reference; the last one gives the channels back.
void ReleaseAudioBuffer(TAudioBuffer* buffer);

// The channels of many float buffers taken from the current allocator's pool in one go (one look
// at the thread's cache instead of one per channel), for a caller that makes a cycle's buffers at
// once. Buffers are made from the channels in the order asked for; the channels not made into
// buffers go back when the batch ends. One thread; within one calculation (the current allocator
// must stay).
class TAudioBufferBatch {
public:
  static constexpr int32_t KCapacity = 512;

  // Takes up to `channels` (at most KCapacity) channels for buffers of `frames` frames: none when
  // there is no allocator or the frames are beyond its own; fewer when the pool runs dry.
  TAudioBufferBatch(int32_t channels, int32_t frames);
  ~TAudioBufferBatch();
  TAudioBufferBatch(const TAudioBufferBatch&) = delete;
  TAudioBufferBatch& operator=(const TAudioBufferBatch&) = delete;

  // A buffer of n channels from the next n channels taken, with `references` references (padding
  // zeroed, samples not cleared); null when fewer are left.
  TAudioBuffer* Make(int32_t channels, int32_t references) {
    if (channels < 1 || channels > mCount - mNext)
      return nullptr;
    void* const* const elements = mElements + mNext;
    mNext += channels;
    TAudioBuffer* const first = Channel(elements[0]);
    TAudioBuffer* last = first;
    for (int32_t c = 1; c < channels; ++c) {
      TAudioBuffer* const channel = Channel(elements[c]);
      last->next = channel;
      last = channel;
    }
    last->next = first;
    first->referenceCount = references;
    first->channelCount = static_cast<uint16_t>(channels);
    first->frameCount = static_cast<int16_t>(mFrames);
    return first;
  }

private:
  // The channel buffer in an element, its padding zeroed: the whole last group of 4 samples when
  // the frames end within one (the samples before the padding are the caller's to write).
  TAudioBuffer* Channel(void* element) const {
    auto* const channel = reinterpret_cast<TAudioBuffer*>(static_cast<char*>(element) +
                                                          OAudioBufferAllocator::KBufferOffset);
    if (mFrames & 3)
      std::memset(&channel->samples[mFrames & ~3], 0, 4 * sizeof(float));
    return channel;
  }

  OAudioTimeAllocatorBase* mPool = nullptr;
  int32_t mFrames;
  int32_t mCount = 0;
  int32_t mNext = 0;
  void* mElements[KCapacity];
};

} // namespace kestrix
