// Operations on multichannel audio buffers.
#include "engine/messages/audio/audiobuffers.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "engine/memory/elementchain.h"
#include "engine/messages/heap/object.h"

namespace kestrix {
namespace {

// Builds, reshapes, mixes and releases rings of channel buffers, each channel living in its own
// pool element. Making and resizing share AddChannels, which takes every new element before it
// touches the ring. Mixing sums the inputs into a ring of doubles, converts that to floats and
// only then drops the inputs' references. The release functions look up the current allocator at
// the time of the call, as a buffer does not record its pool. The silent buffer is recognised by
// its address and kept out of the pools.
constexpr int32_t KMaximumChannels = 0xFFFF;

// The silent buffer: one channel whose ring is itself, with room for the samples of the largest
// frame count of a buffer (2048). Made at compile time, so that comparing with it costs nothing.
struct alignas(16) TSilentBuffer {
  TAudioBuffer channel;
  float room[2048];
};
// The samples run on from the one declared in the channel into the room behind it: 24 + 8192
// bytes, aligned to 8224, against the 16 + 8192 = 8208 needed.
static_assert(sizeof(TSilentBuffer) >= offsetof(TAudioBuffer, samples) + 2048 * sizeof(float));
// The channel count of 0 makes MixAudioBuffers pass over this buffer as an input.
constinit TSilentBuffer gSilent = {{0, 0, 0, &gSilent.channel, {0.0f}}, {}};

constexpr int32_t RoundedFrames(int32_t frames) {
  return (frames + 3) & ~3;
}

template <typename Buffer> Buffer* BufferOfElement(void* element) {
  return reinterpret_cast<Buffer*>(static_cast<char*>(element) +
                                   OAudioBufferAllocator::KBufferOffset);
}

template <typename Buffer> TLockFreeNode* ElementOfBuffer(Buffer* buffer) {
  return reinterpret_cast<TLockFreeNode*>(reinterpret_cast<char*>(buffer) -
                                          OAudioBufferAllocator::KBufferOffset);
}

template <typename Buffer> auto* Samples(Buffer* channel) {
  return &channel->samples[0];
}

// With 510 frames this clears samples 510 and 511; a multiple of 4 has no padding and nothing is
// written.
template <typename Buffer> void ZeroPadding(Buffer* channel, int32_t frames) {
  for (int32_t i = frames; i < RoundedFrames(frames); ++i)
    Samples(channel)[i] = 0;
}

// Gives the channels of a ring back to the pool as one chain.
template <typename Buffer> void FreeRing(OAudioTimeAllocatorBase& pool, Buffer* first) {
  // A channel with a null link counts as a ring of one, and the walk below likewise stops at a
  // null link as well as at the first channel.
  if (first->next == first || !first->next)
    return pool.Free(ElementOfBuffer(first));
  TElementChain chain;
  Buffer* channel = first;
  do {
    Buffer* const next = channel->next;
    chain.Append(ElementOfBuffer(channel));
    channel = next;
  } while (channel && channel != first);
  pool.FreeChain(chain.first, chain.last, chain.count);
}

// Takes n channels from the pool and links them into a ring behind `last` (which closes onto
// `first`); false when the pool ran dry, with the channels taken so far given back.
template <typename Buffer>
bool AddChannels(OAudioTimeAllocatorBase& pool, Buffer* first, Buffer*& last, int32_t n,
                 int32_t frames) {
  // All elements are collected before any is linked, so a dry pool leaves the caller's ring as it
  // was and only the new elements go back. An n of 0 or less takes nothing and succeeds, which a
  // one-channel buffer relies on.
  TElementChain taken;
  for (int32_t i = 0; i < n; ++i) {
    void* const element = pool.Allocate();
    if (!element) {
      pool.FreeChain(taken.first, taken.last, taken.count);
      return false;
    }
    taken.Append(static_cast<TLockFreeNode*>(element));
  }
  for (TLockFreeNode* element = taken.first; element;) {
    TLockFreeNode* const next = element->next;
    Buffer* const channel = BufferOfElement<Buffer>(element);
    ZeroPadding(channel, frames);
    last->next = channel;
    // Closing onto the first channel at each step keeps the ring whole however many channels
    // follow.
    channel->next = first;
    last = channel;
    element = next;
  }
  return true;
}

template <typename Buffer>
Buffer* MakeBuffer(OAudioTimeAllocatorBase& pool, int32_t channels, int32_t frames) {
  void* const element = pool.Allocate();
  if (!element)
    return nullptr;
  Buffer* const first = BufferOfElement<Buffer>(element);
  first->next = first;
  ZeroPadding(first, frames);
  Buffer* last = first;
  if (!AddChannels(pool, first, last, channels - 1, frames)) {
    // The first element was taken outside AddChannels, which gives back only its own, so it is
    // returned here.
    pool.Free(element);
    return nullptr;
  }
  first->referenceCount = 1;
  first->channelCount = static_cast<uint16_t>(channels);
  first->frameCount = static_cast<int16_t>(frames);
  return first;
}

// Gives a float buffer's channels back to the current allocator's pool: a one-channel buffer, the
// most common, without making a chain.
[[gnu::always_inline]] inline void GiveChannelsBack(TAudioBuffer* buffer) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!allocator)
    return;
  if (buffer->next == buffer)
    return allocator->FloatPool().Free(ElementOfBuffer(buffer));
  FreeRing(allocator->FloatPool(), buffer);
}

bool IsValidShape(const OAudioBufferAllocator* allocator, int32_t channels, int32_t frames) {
  // The allocator is tested first because the last condition reads its frame count, the limit its
  // elements were sized for.
  return allocator && channels >= 1 && channels <= KMaximumChannels && frames >= 0 &&
         frames <= allocator->Frames();
}

// Adds (or, for the first input, copies) an input into the sum, channel by channel around the
// input's ring.
void AddInto(TAudioBuffer64* sum, const TAudioBuffer* input, int32_t frames, bool copy) {
  // Both rings advance together for as many steps as the sum has channels. A mono input links to
  // itself and so reaches every channel of the sum; a stereo input added to four channels goes in
  // as first, second, first, second.
  const TAudioBuffer* source = input;
  TAudioBuffer64* target = sum;
  for (int32_t c = 0; c < sum->channelCount; ++c) {
    const float* const from = Samples(source);
    double* const to = Samples(target);
    // Copying ignores the old contents of the sum, whose samples come from the pool uncleared.
    for (int32_t i = 0; i < frames; ++i)
      to[i] = (copy ? 0.0 : to[i]) + double{from[i]};
    source = source->next;
    target = target->next;
  }
}

void ReleaseInputs(TAudioBuffer* const* buffers, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    ReleaseAudioBuffer(buffers[i]);
}

} // namespace

TAudioBuffer* SilentAudioBuffer() {
  return &gSilent.channel;
}

TAudioBuffer* MakeAudioBuffer(int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!IsValidShape(allocator, channels, frames))
    return nullptr;
  return MakeBuffer<TAudioBuffer>(allocator->FloatPool(), channels, frames);
}

TAudioBuffer64* MakeAudioBuffer64(int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!IsValidShape(allocator, channels, frames))
    return nullptr;
  return MakeBuffer<TAudioBuffer64>(allocator->DoublePool(), channels, frames);
}

TAudioBuffer* ResizeAudioBuffer(TAudioBuffer* buffer, int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!buffer || buffer == SilentAudioBuffer())
    return nullptr;
  if (!IsValidShape(allocator, channels, frames)) {
    // Failure gives the channels back without looking at the reference count, so the caller must
    // be the buffer's only holder.
    ReleaseAudioBufferChannels(buffer);
    return nullptr;
  }
  OAudioTimeAllocatorBase& pool = allocator->FloatPool();
  TAudioBuffer* last = buffer;
  // Stops at the last channel that stays: one step when going from 4 channels to 2, and also one
  // step, to the old end of the ring, when going from 2 to 4.
  for (int32_t c = 1; c < std::min<int32_t>(channels, buffer->channelCount); ++c)
    last = last->next;
  if (channels < buffer->channelCount) {
    // Splits the ring in two. Going from A, B, C to one channel, A is linked to itself, the walk
    // from B finds C still pointing at A, and C is then linked to B, so that FreeRing sees a
    // closed ring of B and C.
    TAudioBuffer* const surplus = last->next;
    last->next = buffer;
    TAudioBuffer* end = surplus;
    while (end->next != buffer)
      end = end->next;
    end->next = surplus;
    FreeRing(pool, surplus);
  } else if (!AddChannels(pool, buffer, last, channels - buffer->channelCount, frames)) {
    ReleaseAudioBufferChannels(buffer);
    return nullptr;
  }
  TAudioBuffer* channel = buffer;
  // The kept channels need this too, since a new frame count moves where their padding starts.
  for (int32_t c = 0; c < channels; ++c, channel = channel->next)
    ZeroPadding(channel, frames);
  buffer->channelCount = static_cast<uint16_t>(channels);
  buffer->frameCount = static_cast<int16_t>(frames);
  return buffer;
}

TAudioBuffer* MixAudioBuffers(TAudioBuffer* const* buffers, int32_t count, int32_t frames) {
  if (!buffers || count <= 0)
    return SilentAudioBuffer();
  int32_t channels = 0;
  for (int32_t i = 0; i < count; ++i)
    channels = std::max<int32_t>(channels, buffers[i] ? buffers[i]->channelCount : 0);
  // With only null or silent inputs the widest count stays 0 and no sum is made, so a sum that
  // exists has at least one input to fill it.
  TAudioBuffer64* const sum = channels > 0 ? MakeAudioBuffer64(channels, frames) : nullptr;
  if (!sum) {
    ReleaseInputs(buffers, count);
    return SilentAudioBuffer();
  }
  // Marks the first input that contributes, not the first in the list: for a null followed by a
  // mono buffer, the mono one is copied.
  bool first = true;
  for (int32_t i = 0; i < count; ++i) {
    if (!buffers[i] || buffers[i]->channelCount == 0)
      continue;
    AddInto(sum, buffers[i], frames, first);
    first = false;
  }
  TAudioBuffer* const result = ConvertAudioBuffer(sum, frames);
  // The references are dropped after the last read of the samples, because this may free the
  // inputs. A buffer listed twice loses two references.
  ReleaseInputs(buffers, count);
  return result ? result : SilentAudioBuffer();
}

TAudioBuffer* ConvertAudioBuffer(TAudioBuffer64* buffer, int32_t frames) {
  if (!buffer)
    return nullptr;
  TAudioBuffer* const result = MakeAudioBuffer(buffer->channelCount, frames);
  if (result) {
    const TAudioBuffer64* source = buffer;
    TAudioBuffer* target = result;
    for (int32_t c = 0; c < result->channelCount; ++c) {
      const double* const from = Samples(source);
      float* const to = Samples(target);
      for (int32_t i = 0; i < frames; ++i)
        to[i] = static_cast<float>(from[i]);
      source = source->next;
      target = target->next;
    }
  }
  // Runs whether or not a result was made, so the caller must not use the double buffer
  // afterwards.
  ReleaseAudioBufferChannels(buffer);
  return result;
}

void ReleaseAudioBufferChannels(TAudioBuffer* buffer) {
  if (buffer && buffer != SilentAudioBuffer())
    GiveChannelsBack(buffer);
}

void ReleaseAudioBufferChannels(TAudioBuffer64* buffer) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!buffer || !allocator)
    return;
  FreeRing(allocator->DoublePool(), buffer);
}

void ReleaseAudioBuffer(TAudioBuffer* buffer) {
  if (!buffer || buffer == SilentAudioBuffer())
    return;
  // The last holder alone can see a count of 1 (no one else can add a reference), so it gives
  // the buffer back without a locked decrement.
  std::atomic_ref<int32_t> references(buffer->referenceCount);
  // The subtraction returns the count before it, so of two holders releasing together the one that
  // gets 1 gives the channels back and the one that gets 2 does nothing more. The shortcut leaves
  // the count at 1, which is harmless as making a buffer sets it anew.
  if (references.load(std::memory_order_acquire) == 1 || references.fetch_sub(1) == 1)
    GiveChannelsBack(buffer);
}

TAudioBufferBatch::TAudioBufferBatch(int32_t channels, int32_t frames) : mFrames(frames) {
  if (channels <= 0)
    return;
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  // Only the frames are checked against the allocator, hence the 1; the channel count is capped
  // below. On an early return the counts stay 0, so Make returns null and the destructor never
  // touches the null pool.
  if (!IsValidShape(allocator, 1, frames))
    return;
  mPool = &allocator->FloatPool();
  mCount = mPool->AllocateMany(mElements, std::min(channels, KCapacity));
}

TAudioBufferBatch::~TAudioBufferBatch() {
  // Elements before mNext belong to buffers already made and are released with those; only the
  // rest go back here.
  for (int32_t i = mNext; i < mCount; ++i)
    mPool->Free(mElements[i]);
}

} // namespace kestrix
