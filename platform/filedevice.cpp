// Descriptor primitives of the file devices.
#include "platform/filedevice.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::platform {

int DuplicateDescriptor(int descriptor, int& duplicate) {
  duplicate = -1;
  const int result = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (result < 0)
    return errno;
  duplicate = result;
  return 0;
}

int CloseDescriptor(int descriptor) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return close(descriptor) == 0 ? 0 : errno;
}

bool IsReadOnlyMode(uint32_t mode) {
  return (mode & S_IWUSR) == 0;
}

} // namespace kestrix::platform
