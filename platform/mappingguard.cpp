// The guarded ranges are a fixed table of atomic words, so that the SIGBUS handler reads them
// without a lock; a range is published by its start, written last, and withdrawn by it, cleared
// first. The handler maps an anonymous private page over the faulting page with MAP_FIXED, one
// system call, and chains to the action that was installed before it for any other fault.
#include "platform/mappingguard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

struct GuardedRange {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> tripped{false};
};

GuardedRange gRanges[kMaxGuardedRanges];
std::atomic<uint64_t> gRecoveredFaults{0};
// The page size, read when the handler is installed: the handler may call only async-signal-safe
// functions, and sysconf is none.
std::atomic<uintptr_t> gPageSize{0};

struct sigaction gPrevious {};

// Hands the signal to the action installed before the guard's handler.
void ChainToPrevious(int signal, siginfo_t* info, void* context) {
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  // The default action: the fault repeats when the handler returns and ends the process; a
  // signal that was sent is sent again once the handler returns.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  if (info->si_code <= 0) {
    raise(signal);
  }
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (RecoverGuardedFault(info->si_addr)) {
    return;
  }
  ChainToPrevious(signal, info, context);
}

int InstallHandler() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    gPageSize.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &gPrevious) != 0) {
      error = errno;
    }
  });
  return error;
}

} // namespace

bool RecoverGuardedFault(const void* address) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  for (GuardedRange& range : gRanges) {
    const uintptr_t start = range.start.load();
    if (start == 0 || at < start || at >= range.end.load()) {
      continue;
    }
    // A range is guarded only once the handler, and the page size with it, is installed.
    const uintptr_t page = gPageSize.load();
    // The system call itself rather than the C library's wrapper: other threads may be reading
    // words of the page with atomics while it is swapped (a named event's word is), and a race
    // checker that wraps mmap takes the swap for a plain write of the whole page. Each of them
    // reads the old page (and faults here) or the new one.
    const long zero = syscall(SYS_mmap, at & ~(page - 1), page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zero == -1) {
      return false;
    }
    range.tripped.store(true);
    gRecoveredFaults.fetch_add(1);
    return true;
  }
  return false;
}

uint64_t RecoveredGuardedFaults() {
  return gRecoveredFaults.load();
}

int MappingGuard::Guard(void* data, size_t size) {
  if (data == nullptr || size == 0) {
    return EINVAL;
  }
  if (mSlot >= 0) {
    return EBUSY;
  }
  if (const int error = InstallHandler()) {
    return error;
  }
  for (int slot = 0; slot < kMaxGuardedRanges; ++slot) {
    GuardedRange& range = gRanges[slot];
    if (range.taken.exchange(true)) {
      continue;
    }
    range.tripped.store(false);
    range.end.store(reinterpret_cast<uintptr_t>(data) + size);
    range.start.store(reinterpret_cast<uintptr_t>(data));
    mSlot = slot;
    return 0;
  }
  return ENOSPC;
}

void MappingGuard::Release() {
  if (mSlot < 0) {
    return;
  }
  GuardedRange& range = gRanges[mSlot];
  range.start.store(0);
  range.end.store(0);
  range.taken.store(false);
  mSlot = -1;
}

bool MappingGuard::Tripped() const {
  return mSlot >= 0 && gRanges[mSlot].tripped.load(std::memory_order_relaxed);
}

} // namespace kestrix::platform
