// Guarded mappings: ranges of shared memory that another process may make smaller. A page of a
// guarded range that lies past the end of its shrunk object would stop the process with SIGBUS at
// its next touch; instead the handler puts a private zero page in its place (the touch reads
// zeros, a write goes nowhere shared), counts the page for the range and lets the access go on.
// The owner of the range reads the count at its next poll and lets go of the process that shrank
// it. A SIGBUS outside every guarded range goes to the handler that was there before.
//
//   const int guard = platform::GuardMapping(mapping.Data(), mapping.Size());
//   ...
//   if (platform::LostPages(guard) != 0) ...   // someone shrank the object
//   platform::UnguardMapping(guard);           // before the range is unmapped
//
// Thread-safety: any thread; the table is a fixed array of atomic words that the handler reads
// without a lock. Lifetime: the handler stays installed once the first range was guarded.
#pragma once

#include <cstdint>

namespace kestrix::platform {

// Guards [start, start + bytes); the guard's index, or -1 (nothing guarded) when the table is
// full or the handler cannot be installed.
[[nodiscard]] int GuardMapping(void* start, uint64_t bytes);
// Ends a guard (nothing for -1); its range must not be touched afterwards until it is unmapped.
void UnguardMapping(int guard);
// The pages of the guard's range that were lost to a shrink and replaced; 0 for -1.
uint32_t LostPages(int guard);
// The pages replaced in every range since the process started.
uint64_t TotalLostPages();

} // namespace kestrix::platform
