// The audio buffer allocator and its capacity check.
#include "engine/messages/audio/audiobufferallocator.h"

namespace kestrix {
namespace {

// Sets the element sizes of the two sample pools from a frame count, makes and releases the pools,
// and answers the capacity question by comparing whole units rather than elements.
constexpr int32_t RoundedFrames(int32_t frames) {
  return (frames + 3) & ~3;
}

// Whether `count` elements fill fewer 2 MiB units than the pool has made.
bool HasSpareUnits(const OAudioTimeAllocatorBase& pool, int32_t count) {
  const int32_t unit = OAudioBufferAllocator::KPoolUnitBytes / pool.ElementSize();
  if (unit <= 0)
    return false;
  // Rounded up in 64 bits, so a count near the int32_t limit cannot overflow. With 100 elements to
  // a unit, 250 need 3 units; 300 made elements are also 3, so the pool has none to spare.
  const int64_t needed = (int64_t{count} + unit - 1) / unit;
  return needed < pool.ElementCount() / unit;
}

} // namespace

OAudioBufferAllocator::OAudioBufferAllocator(OHandle* cell, int32_t frames, int32_t floatCount,
                                             int32_t doubleCount)
    : OHandleObject(cell), mFloatPool(new OAudioTimeAllocator<TAudioBuffer>(
                               "AudioBuffer", floatCount, SFloatElementSize(frames))),
      mDoublePool(new OAudioTimeAllocator<TAudioBuffer64>("AudioBuffer", doubleCount,
                                                          SDoubleElementSize(frames))),
      mFrames(frames) {}

OAudioBufferAllocator::~OAudioBufferAllocator() {
  mFloatPool->Release();
  mDoublePool->Release();
}

bool OAudioBufferAllocator::CheckBufferPoolCapacity(int32_t floatCount, int32_t doubleCount) const {
  return HasSpareUnits(*mFloatPool, floatCount) || HasSpareUnits(*mDoublePool, doubleCount);
}

int32_t OAudioBufferAllocator::SFloatElementSize(int32_t frames) {
  // 510 frames are padded to 512, so an element takes 512 * 4 + 44 = 2092 bytes.
  return RoundedFrames(frames) * 4 + 44;
}

int32_t OAudioBufferAllocator::SDoubleElementSize(int32_t frames) {
  return RoundedFrames(frames) * 8 + 40;
}

} // namespace kestrix
