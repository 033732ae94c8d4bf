// mmap(2) and madvise(2); the free gaps come from /proc/self/maps.
#include "platform/virtualmemory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sys/mman.h>
#include <vector>

namespace kestrix::platform {
namespace {

// The lowest address a process may map (the system's usual floor for mmap).
constexpr uint64_t kLowestMappable = 0x10000;
// Rounds of reading the map and filling its gaps before giving up on a racing mapper.
constexpr int kReserveRounds = 8;

struct Range {
  uint64_t start;
  uint64_t end;
};

// The free gaps between the mappings of the process below `limit`; empty when the map cannot be
// read.
std::vector<Range> FreeGapsBelow(uint64_t limit, bool& readable) {
  std::vector<Range> gaps;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  readable = maps != nullptr;
  if (!maps)
    return gaps;
  uint64_t previousEnd = kLowestMappable;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    uint64_t start = 0;
    uint64_t end = 0;
    if (std::sscanf(line, "%" SCNx64 "-%" SCNx64, &start, &end) != 2)
      continue;
    if (start > previousEnd && previousEnd < limit)
      gaps.push_back({previousEnd, start < limit ? start : limit});
    if (end > previousEnd)
      previousEnd = end;
  }
  std::fclose(maps);
  if (previousEnd < limit)
    gaps.push_back({previousEnd, limit});
  return gaps;
}

} // namespace

int ReserveAddressSpaceBelow(uint64_t limit) {
  for (int round = 0; round < kReserveRounds; ++round) {
    bool readable = false;
    const std::vector<Range> gaps = FreeGapsBelow(limit, readable);
    if (!readable)
      return errno;
    bool raced = false;
    for (const Range& gap : gaps) {
      // A gap another thread mapped meanwhile fails with EEXIST and is looked at again next round;
      // one the system keeps for itself (below its mapping floor) is left as it is.
      if (mmap(reinterpret_cast<void*>(gap.start), gap.end - gap.start, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1,
               0) == MAP_FAILED &&
          errno == EEXIST)
        raced = true;
    }
    if (!raced)
      return 0;
  }
  return EAGAIN;
}

void* MapPages(size_t size) {
  void* const block = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

int DecommitPages(void* address, size_t size) {
  return madvise(address, size, MADV_DONTNEED) == 0 ? 0 : errno;
}

void* MapExecutablePages(size_t size) {
  void* const block = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

int UnmapPages(void* address, size_t size) {
  return munmap(address, size == 0 ? 1 : size) == 0 ? 0 : errno;
}

} // namespace kestrix::platform
