// Helpers the engine's parts share: text conversions between narrow (UTF-8) text and UTF-16
// units, operations on multichannel audio buffers, callback pair lists and the printing of an
// engine pointer that may be null.
//
//   TAudioBuffer* stereo = MakeAudioBuffer(2, 256);        // from the current allocator
//   TAudioBuffer* inputs[] = {mono, stereo};
//   TAudioBuffer* sum = MixAudioBuffers(inputs, 2, 256);   // inputs lose one reference each
//
// Narrow text is the system's narrow encoding, UTF-8 (bytes that are not UTF-8 map to
// U+DC80..U+DCFF and back); a conversion that must cut keeps whole characters: a surrogate pair
// or a UTF-8 sequence is never split.
//
// Audio buffers come from the float and double pools of the current `OAudioBufferAllocator`; a
// function that finds no allocator or a dry pool gives back what it took and returns null (mixing
// returns the silent buffer instead). The silent buffer is a static zero buffer of up to 2048
// frames whose ring is itself; it is never released.
//
// Thread-safety: the text and buffer functions act on their arguments only (buffers on the
// thread that holds them).
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "core/callback.h"
#include "engine/messages/audiobufferallocator.h"
#include "engine/messages/enginestring.h"

namespace kestrix {

// --- Text ---------------------------------------------------------------------------------------

// Converts n bytes of narrow text into at most `capacity` units and a 0; returns the units.
int32_t NarrowTextToUnits(const char* text, int32_t n, char16_t* units, int32_t capacity);
// The same for NUL-terminated narrow text (null reads as empty).
int32_t NarrowTextToUnits(const char* text, char16_t* units, int32_t capacity);
// Converts NUL-terminated units into a narrow buffer of n bytes (the last is always 0); returns
// the bytes before the 0.
int32_t UnitsToNarrowText(const char16_t* units, char* text, int32_t n);
// Copies NUL-terminated units into a buffer of n units: at most n - 1 and a 0.
void CopyUnits(const char16_t* units, char16_t* buffer, int32_t n);
// The same with an engine string on one side (at most its capacity units go in).
int32_t NarrowTextToString(const char* text, int32_t n, OStringBase& string);
int32_t NarrowTextToString(const char* text, OStringBase& string);
int32_t StringToNarrowText(const OStringBase& string, char* text, int32_t n);
void CopyString(const OStringBase& string, char16_t* buffer, int32_t n);

// --- Audio buffers -------------------------------------------------------------------------------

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

// --- Callback pair lists -----------------------------------------------------------------------

// What a pair's value is called as: with the fourth word of the object its handle cell holds.
using TCallbackPairFunction = void (*)(void* target, void* first, void* second);

// An OBuffer of 16 n + 20 bytes: an int32 count, then pairs {handle cell, function}; a pair with
// a null cell ends the list. The list is a record of the shared area (OBuffer memory), so its
// pairs keep this fixed layout of raw words rather than holding `TCallback` values.
void* MakeCallbackPairList(int32_t capacity);
// Appends a pair; returns the new count (the capacity is the caller's to keep).
int32_t AppendCallbackPair(void* list, OHandle* cell, TCallbackPairFunction function);
// Writes the null pair after the last one.
void TerminateCallbackPairList(void* list);
void ReleaseCallbackPairList(void* list);
// Calls every pair's function up to the null pair.
void RunCallbackPairList(const void* list, void* first, void* second);
int32_t CallbackPairCount(const void* list);

// Calls every callback in order.
void RunCallbacks(const std::vector<TCallback<void()>>& callbacks);

// --- Printing ------------------------------------------------------------------------------------

// Writes the pointer, or "KInvalid" for null.
void PrintEnginePointer(std::ostream& stream, const void* pointer);

} // namespace kestrix
