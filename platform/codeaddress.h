// Whether an address lies in the code of this executable: function addresses read from memory
// that another process can write are called only when they pass this test.
//
// Thread-safety: any thread; the range is fixed at link time.
#pragma once

namespace kestrix::platform {

// True when `address` lies in the executable's text, between its start and the linker's end of
// code.
bool IsExecutableCodeAddress(const void* address);

} // namespace kestrix::platform
