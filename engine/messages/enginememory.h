// Engine heap memory and the engine memory start-up.
//
// Engine heap memory is process-local: sizes below 64 bytes come from the small-block pool of
// that exact size, larger ones from the general allocator (core/allocation.h). While the keep-hot
// switch is on (and the option "DontKeepMemoryHot" is absent) every allocation counts the pages it
// touches in the page map, and the keep-hot walk reads one byte of each counted page so that the
// audio thread finds them resident.
//
//   void* block = EngineNew(200);
//   EngineDelete(block, 200);                  // the size must be the allocation size
//   void* array = EngineNewArray(n);           // size kept in front of it
//   EngineDeleteArray(array);                  // queued unless on the KAudioIdle thread
//
// `OEngineMemory` starts the engine's shared memory: the area with room for the engine object
// pool (the first 32824 bytes of the caller's part) and the audio-memory record behind it. It also
// names the engine root's two process-local pools, in which the process that works the engine
// places its processors.
//
// Thread-safety: the allocation functions may be called on any thread; the page map has a lock of
// its own. OEngineMemory's start and stop run once, at start-up and shut-down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

class TSharedMemoryPool;

// Plain engine heap block; EngineDelete ignores null.
void* EngineNew(size_t bytes);
void EngineDelete(void* block, size_t bytes);
// A block with its total size in an 8-byte header in front (16 when bytes < 9, else bytes + 8).
void* EngineNewArray(size_t bytes);
// On a thread without the KAudioIdle kind bit the block goes to the OAllocatable delete queue;
// else it is freed at once (EngineFreeArrayNow).
void EngineDeleteArray(void* block);
void EngineFreeArrayNow(void* block);
// A 16-aligned block with its total size and raw address in the two words in front.
void* EngineNewAligned(size_t bytes);
void EngineDeleteAligned(void* block);
// A block of the process-local engine pool; delete lowers its reference word and frees it.
void* EnginePoolBlockNew(size_t bytes);
void EnginePoolBlockDelete(void* block);
// Without page accounting.
void* EngineNewPlain(size_t bytes);
void EngineDeletePlain(void* block, size_t bytes);

// The keep-hot switch (off until start-up turns it on).
void SetEngineKeepMemoryHot(bool on);
// Reads one byte of up to 500 counted pages from the cursor on, then touches the next region of
// the process-local engine pool.
void EngineKeepHotWalk();
// Pages counted in the page map, and the count of the page that holds an address (0 when none).
int64_t EnginePageMapSize();
int32_t EnginePageCount(const void* address);

class OEngineMemory {
public:
  static constexpr int32_t KRequestBytes = 819664;
  static constexpr int32_t KObjectPoolBytes = 32824;

  // Starts the area; the process that does not create it (or one that runs private) lays the
  // engine object pool and the audio memory out, and that process also makes the queue pool.
  // False when the area cannot be had.
  [[nodiscard]] static bool SStart(bool create, bool attach);
  // Takes the queue pool apart when this process did not create the area; gives the audio pools
  // and the object pool's regions back when this process laid them out; then leaves the area.
  static void SStop();
  // The engine object pool; null before SStart.
  static TSharedMemoryPool* SObjectPool();
  // The audio-memory record behind the object pool; null before SStart.
  static void* SAudioMemoryRecord();
  // The engine root's pools, process-local (4 MiB regions) and alive as long as the process: the
  // first for a non-zero selector, the second (EngineLocalPool) for 0.
  static TSharedMemoryPool& SRootPool(int32_t selector);
};

} // namespace kestrix
