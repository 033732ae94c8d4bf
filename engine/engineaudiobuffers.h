// `TEngineAudioBuffers`: the engine root's audio-buffer allocator and the counts of float and
// double buffers it is to have room for.
//
//   if (!buffers.SetCounts(8, 2))                  // no room: a new allocator goes to the engine
//     Keep(buffers.NewAllocator(bufferSize));
//   if (buffers.HeldFrames() != newBufferSize)     // a new buffer size, same counts: the
//     Install(buffers.NewPendingAllocator(newBufferSize));   // audio thread installs it
//
// Thread-safety: the allocator held is installed and released by whichever thread handles the audio
// thread's messages and read atomically anywhere; the pending allocator is exchanged atomically
// between the side that makes it and the thread that installs it; the counts belong to one thread
// at a time. Lifetime: a member of the engine root, which calls Release before its own end; it
// holds one reference on its allocator and one on a pending one. Design: engine/design.md.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class OAudioBufferAllocator;

class TEngineAudioBuffers {
public:
  TEngineAudioBuffers() = default;
  TEngineAudioBuffers(const TEngineAudioBuffers&) = delete;
  TEngineAudioBuffers& operator=(const TEngineAudioBuffers&) = delete;

  OAudioBufferAllocator* Allocator() const { return mAllocator.load(std::memory_order_acquire); }
  // Holds `allocator` (null: none), taking a reference on it, in place of the one held; when it is
  // the pending allocator, the pending reference is given back.
  void Set(OAudioBufferAllocator* allocator);
  // Stores the counts; true when the allocator held has room for them.
  [[nodiscard]] bool SetCounts(int32_t floatBuffers, int32_t doubleBuffers);
  // A new allocator of the counts for buffers of `size` samples, pending until Set installs it; a
  // pending allocator it replaces is released.
  OAudioBufferAllocator* NewPendingAllocator(int32_t size);
  OAudioBufferAllocator* Pending() const { return mPending.load(std::memory_order_acquire); }
  // The frames of the allocator held (0 when none is), on any thread.
  int32_t HeldFrames() const { return mHeldFrames.load(std::memory_order_acquire); }
  // Gives the references on the allocator and the pending one back.
  void Release();

private:
  // A new allocator of the counts; its one reference is the caller's.
  OAudioBufferAllocator* NewAllocator(int32_t size) const;

  std::atomic<OAudioBufferAllocator*> mAllocator{nullptr};
  std::atomic<int32_t> mHeldFrames{0};
  std::atomic<OAudioBufferAllocator*> mPending{nullptr};
  int32_t mFloatBuffers = 0;
  int32_t mDoubleBuffers = 0;
};

} // namespace kestrix
