// Address space and pages: reserving the free address space below a limit, mapping fresh pages and
// giving pages back to the system while keeping their addresses.
//
//   platform::ReserveAddressSpaceBelow(uint64_t{1} << 32);   // nothing new lands below 4 GiB
//   void* block = platform::MapPages(size);                  // null on failure
//   platform::DecommitPages(block, size);                    // reads back as zeros
//
// Thread-safety: any thread. A reservation races with other threads mapping memory; it retries
// until no free gap below the limit is left.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::platform {

// Maps every free gap of the address space below `limit` without access, so that later mappings
// land above it. The reservations are never released. 0 or an errno.
[[nodiscard]] int ReserveAddressSpaceBelow(uint64_t limit);
// Fresh readable and writable zeroed pages for `size` bytes; null when the system has none.
void* MapPages(size_t size);
// Gives the pages of the range back to the system; the range stays mapped and reads as zeros
// afterwards. 0 or an errno.
[[nodiscard]] int DecommitPages(void* address, size_t size);
// Fresh zeroed pages that are readable, writable and executable (code is placed in them); null
// when the system has none or refuses executable memory.
void* MapExecutablePages(size_t size);
// Unmaps pages of MapPages or MapExecutablePages. 0 or an errno.
[[nodiscard]] int UnmapPages(void* address, size_t size);

} // namespace kestrix::platform
