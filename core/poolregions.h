// The small-block pool's memory, counted in regions of 64 KiB, for tests and diagnostics.
//
// The pool (core/allocation.h) carves its chunks from regions. A region whose chunks were all
// given back becomes a spare, kept with its pages for the next region of any size: at least 64,
// half as many as are in use, and as many as the regions in use fall short of their peak of the
// last two to four seconds, so
// that a program that frees a large set of blocks and builds it again keeps its pages from one
// round to the next. Once that peak has aged out, the next region taken or returned gives the pages
// of the surplus back to the system, all in one pass.
//
//   const TSmallBlockPoolRegions regions = GetSmallBlockPoolRegions();
//   Log("%d regions in use, %d spare", regions.inUse, regions.spare);
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// The pool's regions over all threads.
struct TSmallBlockPoolRegions {
  // Held by the threads' heaps.
  int32_t inUse = 0;
  // Empty and kept with their pages.
  int32_t spare = 0;
  // How many times a spare region gave its pages back to the system (all but its first page).
  int64_t givenBack = 0;
};

// A snapshot of the pool's regions.
TSmallBlockPoolRegions GetSmallBlockPoolRegions();

} // namespace kestrix
