// The SIGBUS handler of guarded mappings: a table of ranges claimed by compare-and-exchange, a
// lookup by the faulting address, and mmap of one anonymous page over the lost one.
#include "platform/mappingguard.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

// The area's segments and a few more mappings.
constexpr int KGuards = 8192;

struct TGuard {
  // 0 while the entry is free.
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<uint32_t> lost{0};
};

TGuard gGuards[KGuards];
std::atomic<uint64_t> gTotalLost{0};
struct sigaction gPrevious {};

// The guard whose range holds the address; null when none does.
TGuard* GuardOf(uintptr_t address) {
  for (TGuard& guard : gGuards) {
    const uintptr_t start = guard.start.load(std::memory_order_acquire);
    if (start != 0 && address >= start && address < guard.end.load(std::memory_order_acquire))
      return &guard;
  }
  return nullptr;
}

// Hands a fault that no guard owns to the previous handler, or to the default action, which the
// repeated fault then takes.
void PassOn(int signal, siginfo_t* info, void* context) {
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  TGuard* const guard = info->si_code == BUS_ADRERR ? GuardOf(address) : nullptr;
  if (!guard) {
    PassOn(signal, info, context);
    return;
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* const lost = reinterpret_cast<void*>(address & ~(page - 1));
  if (mmap(lost, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
      MAP_FAILED) {
    PassOn(signal, info, context);
    return;
  }
  guard->lost.fetch_add(1, std::memory_order_release);
  gTotalLost.fetch_add(1, std::memory_order_release);
}

bool InstallHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = &OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &gPrevious) == 0;
  }();
  return installed;
}

} // namespace

int GuardMapping(void* start, uint64_t bytes) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  if (from == 0 || bytes == 0 || !InstallHandler())
    return -1;
  static std::mutex claim;
  std::lock_guard guard(claim);
  for (int i = 0; i < KGuards; ++i) {
    if (gGuards[i].start.load(std::memory_order_relaxed) != 0)
      continue;
    // The end and the count are set before the start makes the entry visible to the handler.
    gGuards[i].end.store(from + bytes, std::memory_order_relaxed);
    gGuards[i].lost.store(0, std::memory_order_relaxed);
    gGuards[i].start.store(from, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnguardMapping(int guard) {
  if (guard < 0 || guard >= KGuards)
    return;
  gGuards[guard].start.store(0, std::memory_order_release);
}

uint32_t LostPages(int guard) {
  if (guard < 0 || guard >= KGuards)
    return 0;
  return gGuards[guard].lost.load(std::memory_order_acquire);
}

uint64_t TotalLostPages() {
  return gTotalLost.load(std::memory_order_acquire);
}

} // namespace kestrix::platform
