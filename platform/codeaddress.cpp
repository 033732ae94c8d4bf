// Reads of the own memory through process_vm_readv, which reports a range that is not mapped
// readable as EFAULT.
#include "platform/codeaddress.h"

#include <cstdint>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrix::platform {

bool ReadOwnMemory(const void* address, void* buffer, size_t bytes) {
  iovec local{buffer, bytes};
  iovec remote{const_cast<void*>(address), bytes};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

} // namespace kestrix::platform
