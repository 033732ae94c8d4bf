// eventfd(2) in counter mode, EFD_NONBLOCK so that neither side ever waits inside a call.
#include "platform/wakecounter.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrix::platform {

WakeCounter::WakeCounter() : mDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (mDescriptor < 0)
    mError = errno;
}

WakeCounter::~WakeCounter() {
  if (mDescriptor >= 0)
    close(mDescriptor);
}

void WakeCounter::Signal() {
  const uint64_t one = 1;
  while (write(mDescriptor, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

uint64_t WakeCounter::Drain() {
  uint64_t count = 0;
  while (read(mDescriptor, &count, sizeof count) < 0) {
    if (errno != EINTR)
      return 0;
  }
  return count;
}

} // namespace kestrix::platform
