// `TEngineAudioBuffers`: the engine root's audio-buffer allocator and the counts of float and
// double buffers it is to have room for.
//
//   if (!buffers.SetCounts(8, 2))                  // no room: a new allocator goes to the engine
//     Keep(buffers.NewAllocator(bufferSize));
//   buffers.Rebuild(newBufferSize);                // a new buffer size: a new allocator, same
//   counts
//
// An allocator made for new counts is pending until the message that installs it is handled: the
// engine holds its first reference meanwhile and gives it back once the allocator is installed
// (the installed one holds it then) or replaced by a newer pending one (it was never installed,
// so no domain can use it). The allocator an install replaces is released by that install, on
// the audio thread, between cycles.
//
// Thread-safety: one thread at a time (the engine's idle and audio sides hand it over through the
// engine's messages); the pending allocator is exchanged atomically between the side that makes it
// and the audio thread that installs it. Lifetime: a member of the engine root, which calls
// Release before its own end; it holds one reference on its allocator and one on a pending one.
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

  OAudioBufferAllocator* Allocator() const { return mAllocator; }
  // Holds `allocator` (null: none), taking a reference on it, in place of the one held; when it is
  // the pending allocator, the pending reference is given back.
  void Set(OAudioBufferAllocator* allocator);
  // Stores the counts; true when the allocator held has room for them.
  [[nodiscard]] bool SetCounts(int32_t floatBuffers, int32_t doubleBuffers);
  // A new allocator of the counts for buffers of `size` samples, pending until Set installs it; a
  // pending allocator it replaces is released.
  OAudioBufferAllocator* NewPendingAllocator(int32_t size);
  OAudioBufferAllocator* Pending() const { return mPending.load(std::memory_order_acquire); }
  // When an allocator is held, holds a new one of the counts for buffers of `size` samples.
  void Rebuild(int32_t size);
  // Gives the references on the allocator and the pending one back.
  void Release();

private:
  // A new allocator of the counts; its one reference is the caller's.
  OAudioBufferAllocator* NewAllocator(int32_t size) const;

  OAudioBufferAllocator* mAllocator = nullptr;
  std::atomic<OAudioBufferAllocator*> mPending{nullptr};
  int32_t mFloatBuffers = 0;
  int32_t mDoubleBuffers = 0;
};

} // namespace kestrix
