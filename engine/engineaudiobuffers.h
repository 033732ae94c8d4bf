// `TEngineAudioBuffers`: the engine root's audio-buffer allocator and the counts of float and
// double buffers it is to have room for.
//
//   if (!buffers.SetCounts(8, 2))                  // no room: a new allocator goes to the engine
//     Keep(buffers.NewAllocator(bufferSize));
//   buffers.Rebuild(newBufferSize);                // a new buffer size: a new allocator, same
//   counts
//
// Thread-safety: one thread at a time (the engine's idle and audio sides hand it over through the
// engine's messages). Lifetime: a member of the engine root, which calls Release before its own
// end; it holds one reference on its allocator.
#pragma once

#include <cstdint>

namespace kestrix {

class OAudioBufferAllocator;

class TEngineAudioBuffers {
public:
  TEngineAudioBuffers() = default;
  TEngineAudioBuffers(const TEngineAudioBuffers&) = delete;
  TEngineAudioBuffers& operator=(const TEngineAudioBuffers&) = delete;

  OAudioBufferAllocator* Allocator() const { return mAllocator; }
  // Holds `allocator` (null: none), taking a reference on it, in place of the one held.
  void Set(OAudioBufferAllocator* allocator);
  // Stores the counts; true when the allocator held has room for them.
  [[nodiscard]] bool SetCounts(int32_t floatBuffers, int32_t doubleBuffers);
  // A new allocator of the counts for buffers of `size` samples; its one reference is the caller's.
  OAudioBufferAllocator* NewAllocator(int32_t size) const;
  // When an allocator is held, holds a new one of the counts for buffers of `size` samples.
  void Rebuild(int32_t size);
  // Gives the reference on the allocator back.
  void Release();

private:
  OAudioBufferAllocator* mAllocator = nullptr;
  int32_t mFloatBuffers = 0;
  int32_t mDoubleBuffers = 0;
};

} // namespace kestrix
