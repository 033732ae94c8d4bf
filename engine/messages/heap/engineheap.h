// Engine heap memory: process-local blocks with page accounting.
//
// Engine heap memory is process-local: sizes below 64 bytes come from the small-block pool of
// that exact size, larger ones from the general allocator (core/allocation.h). While the keep-hot
// switch is on (and the option "DontKeepMemoryHot" is absent) every allocation counts the pages it
// touches in the page map, and the keep-hot walk reads one byte of each counted page so that the
// audio thread finds them resident.
//
//   void* block = EngineNew(200);
//   EngineDelete(block, 200);                  // the size must be the allocation size
//   void* aligned = EngineNewAligned(n);       // 16-aligned
//   EngineDeleteAligned(aligned);
//
// Array blocks, which may be freed later on another thread, are the engine objects' (object.h).
//
// Thread-safety: the allocation functions may be called on any thread; the page map has a lock of
// its own. Lifetime: the page map lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Plain engine heap block; EngineDelete ignores null.
void* EngineNew(size_t bytes);
void EngineDelete(void* block, size_t bytes);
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

} // namespace kestrix
