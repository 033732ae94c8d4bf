// The engine root's audio-buffer allocator.
#include "engine/engineaudiobuffers.h"

#include "engine/messages/audiobufferallocator.h"

namespace kestrix {

void TEngineAudioBuffers::Set(OAudioBufferAllocator* allocator) {
  if (allocator)
    allocator->AddRef();
  if (mAllocator)
    mAllocator->Release();
  mAllocator = allocator;
}

bool TEngineAudioBuffers::SetCounts(int32_t floatBuffers, int32_t doubleBuffers) {
  const bool fits = mAllocator && mAllocator->CheckBufferPoolCapacity(floatBuffers, doubleBuffers);
  mFloatBuffers = floatBuffers;
  mDoubleBuffers = doubleBuffers;
  return fits;
}

OAudioBufferAllocator* TEngineAudioBuffers::NewAllocator(int32_t size) const {
  return new OAudioBufferAllocator(OHandleObject::SNewCell(), size, mFloatBuffers, mDoubleBuffers);
}

void TEngineAudioBuffers::Rebuild(int32_t size) {
  if (!mAllocator)
    return;
  Set(NewAllocator(size));
  mAllocator->Release();
}

void TEngineAudioBuffers::Release() {
  if (mAllocator)
    mAllocator->Release();
  mAllocator = nullptr;
}

} // namespace kestrix
