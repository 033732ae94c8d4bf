// Whether an address lies in the code of this executable: function addresses read from memory
// that another process can write are called only when they pass this test. And a read of this
// process's own memory, and a write into it, that fail instead of faulting when an address from
// such memory points nowhere.
//
// Thread-safety: any thread; the range is fixed at link time.
#pragma once

#include <cstddef>

namespace kestrix::platform {

// True when `address` lies in the executable's text, between its start and the linker's end of
// code.
bool IsExecutableCodeAddress(const void* address);
// Copies `bytes` from `address` of this process into `buffer`; false when part of the range is
// not mapped readable (the buffer may then hold the part before it).
[[nodiscard]] bool ReadOwnMemory(const void* address, void* buffer, size_t bytes);
// Copies `bytes` from `buffer` to `address` of this process; false when part of the range is not
// mapped writable (the part before it may then be written).
[[nodiscard]] bool WriteOwnMemory(void* address, const void* buffer, size_t bytes);

} // namespace kestrix::platform
