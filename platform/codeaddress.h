// A read of this process's own memory, and a write into it, that fail instead of faulting when an
// address from memory that another process can write points nowhere. (Where an address lies
// proves nothing about what it is: functions named by such memory are looked up in a table of
// this process, engine/messages/entrypoints.h.)
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace kestrix::platform {

// Copies `bytes` from `address` of this process into `buffer`; false when part of the range is
// not mapped readable (the buffer may then hold the part before it).
[[nodiscard]] bool ReadOwnMemory(const void* address, void* buffer, size_t bytes);
// Copies `bytes` from `buffer` to `address` of this process; false when part of the range is not
// mapped writable (the part before it may then be written).
[[nodiscard]] bool WriteOwnMemory(void* address, const void* buffer, size_t bytes);

} // namespace kestrix::platform
