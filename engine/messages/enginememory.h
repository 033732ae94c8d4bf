// `OEngineMemory`: the engine memory start-up and shut-down, above the heap, the message queues and
// audio memory that it starts.
//
// The start takes the engine's shared area with room for the engine object pool (the first 32824
// bytes of the caller's part) and the audio-memory record behind it, sets the pool as the objects'
// (OObject::SPool), starts audio memory and, in the process that does not create the area, makes
// the queue pool. It also names the engine root's two process-local pools, in which the process
// that works the engine places its processors.
//
//   if (!OEngineMemory::SStart(create, attach)) return;
//   ...
//   OEngineMemory::SStop();
//
// Thread-safety: start and stop run once each, at start-up and shut-down, on one thread; the root
// pools may be asked for on any thread.
#pragma once

#include <cstdint>

namespace kestrix {

class TSharedMemoryPool;

class OEngineMemory {
public:
  static constexpr int32_t KRequestBytes = 827920;
  static constexpr int32_t KObjectPoolBytes = 32824;

  // Starts the area; the process that does not create it (or one that runs private) lays the
  // engine object pool and the audio memory out, and that process also makes the queue pool.
  // False when the area cannot be had.
  [[nodiscard]] static bool SStart(bool create, bool attach);
  // Takes the queue pool apart when this process did not create the area; gives the audio pools
  // and the object pool's regions back when this process laid them out and no other process holds
  // the area (else they go with the area); then leaves the area.
  static void SStop();
  // The audio-memory record behind the object pool; null before SStart.
  static void* SAudioMemoryRecord();
  // The engine root's pools, process-local (4 MiB regions) and alive as long as the process: the
  // first for a non-zero selector, the second (EngineLocalPool) for 0.
  static TSharedMemoryPool& SRootPool(int32_t selector);
};

} // namespace kestrix
