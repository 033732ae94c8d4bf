// The engine root's audio-buffer allocator.
#include "engine/engineaudiobuffers.h"

#include "engine/messages/audio/audiobufferallocator.h"

namespace kestrix {

void TEngineAudioBuffers::Set(OAudioBufferAllocator* allocator) {
  if (allocator)
    allocator->AddRef();
  mHeldFrames.store(allocator ? allocator->Frames() : 0, std::memory_order_release);
  if (OAudioBufferAllocator* const replaced = mAllocator.exchange(allocator))
    replaced->Release();
  // Only the pending allocator itself takes the pending reference back, once: an install that
  // names another allocator, or this one again, leaves the pending one alone.
  OAudioBufferAllocator* pending = allocator;
  if (allocator && mPending.compare_exchange_strong(pending, nullptr))
    allocator->Release();
}

bool TEngineAudioBuffers::SetCounts(int32_t floatBuffers, int32_t doubleBuffers) {
  const OAudioBufferAllocator* const allocator = Allocator();
  const bool fits = allocator && allocator->CheckBufferPoolCapacity(floatBuffers, doubleBuffers);
  mFloatBuffers = floatBuffers;
  mDoubleBuffers = doubleBuffers;
  return fits;
}

OAudioBufferAllocator* TEngineAudioBuffers::NewPendingAllocator(int32_t size) {
  OAudioBufferAllocator* const made = NewAllocator(size);
  if (OAudioBufferAllocator* const replaced = mPending.exchange(made))
    replaced->Release();
  return made;
}

OAudioBufferAllocator* TEngineAudioBuffers::NewAllocator(int32_t size) const {
  return new OAudioBufferAllocator(OHandleObject::SNewCell(), size, mFloatBuffers, mDoubleBuffers);
}

void TEngineAudioBuffers::Release() {
  mHeldFrames.store(0, std::memory_order_release);
  if (OAudioBufferAllocator* const held = mAllocator.exchange(nullptr))
    held->Release();
  if (OAudioBufferAllocator* const pending = mPending.exchange(nullptr))
    pending->Release();
}

} // namespace kestrix
