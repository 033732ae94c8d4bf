// Reads and writes of the own memory through process_vm_readv and process_vm_writev, which report
// a range that is not mapped for the access as EFAULT.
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

bool WriteOwnMemory(void* address, const void* buffer, size_t bytes) {
  iovec local{const_cast<void*>(buffer), bytes};
  iovec remote{address, bytes};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

} // namespace kestrix::platform
