// Address space and pages: reserving the free address space below a limit, mapping fresh pages,
// bringing pages into memory at once, giving pages back to the system while keeping their
// addresses, and code pages with a writable and an executable view.
//
//   platform::ReserveAddressSpaceBelow(uint64_t{1} << 32);   // nothing new lands below 4 GiB
//   void* block = platform::MapPages(size);                  // null on failure
//   platform::PopulatePages(block, size);                    // in memory at once
//   platform::DecommitPages(block, size);                    // reads back as zeros
//
// Thread-safety: any thread (the code pages' views are kept in a table under a lock). A
// reservation races with other threads mapping memory; it retries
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
// Brings the pages of the range into memory, writable, in one call, as a write into each page
// would one page fault at a time; what they hold is kept. 0 or an errno: EINVAL where the kernel
// (before 5.14) lacks the call, ENOMEM where the range is not mapped or the system has no memory
// for its pages, which then come in at their first touch.
[[nodiscard]] int PopulatePages(void* address, size_t size);
// Unmaps pages of MapPages. 0 or an errno.
[[nodiscard]] int UnmapPages(void* address, size_t size);

// Code pages: one anonymous memory object (memfd) mapped twice, readable and writable at one
// address and readable and executable at another, so that no page of the process is ever writable
// and executable at once. Code is written through the writable view and run through the other.
struct CodePages {
  void* writable;
  const void* executable;
};
// Maps `size` bytes of fresh zeroed code pages. 0 or an errno, with `failedCall` naming the call
// that failed ("memfd_create", "ftruncate", "mmap of the writable view", "mmap of the executable
// view"); nothing stays mapped after a failure.
[[nodiscard]] int MapCodePages(size_t size, CodePages& pages, const char*& failedCall);
// The executable address of a byte of the writable view of code pages; null for any other address.
const void* ExecutableViewOf(const void* writable);
// Unmaps both views of code pages, named by their writable view. 0 or an errno.
[[nodiscard]] int UnmapCodePages(void* writable, size_t size);

} // namespace kestrix::platform
