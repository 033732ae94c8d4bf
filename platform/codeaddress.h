// A read of this process's own memory that fails instead of faulting when an address from memory
// that another process can write points nowhere. (Where an address lies
// proves nothing about what it is: functions named by such memory are looked up in a table of
// this process, engine/messages/queues/entrypoints.h.)
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace kestrix::platform {

// Copies `bytes` from `address` of this process into `buffer`; false when part of the range is
// not mapped readable (the buffer may then hold the part before it).
[[nodiscard]] bool ReadOwnMemory(const void* address, void* buffer, size_t bytes);

} // namespace kestrix::platform
