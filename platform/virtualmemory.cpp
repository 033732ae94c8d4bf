// mmap(2), madvise(2) and memfd_create(2); the free gaps come from /proc/self/maps.
#include "platform/virtualmemory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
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

// The two views of each mapping of code pages.
struct CodeView {
  char* writable;
  const char* executable;
  size_t size;
};

struct CodeViews {
  std::mutex lock;
  std::vector<CodeView> all;
};

// Lives until the process ends, so that pools freed by static destructors still find their views.
CodeViews& Views() {
  static CodeViews* const views = new CodeViews;
  return *views;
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

int PopulatePages(void* address, size_t size) {
  return madvise(address, size, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
}

int UnmapPages(void* address, size_t size) {
  return munmap(address, size == 0 ? 1 : size) == 0 ? 0 : errno;
}

int MapCodePages(size_t size, CodePages& pages, const char*& failedCall) {
  pages = {nullptr, nullptr};
  size = size == 0 ? 1 : size;
  const int fd = memfd_create("kestrix-code", MFD_CLOEXEC);
  if (fd < 0) {
    failedCall = "memfd_create";
    return errno;
  }
  int error = 0;
  void* writable = MAP_FAILED;
  void* executable = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    failedCall = "ftruncate";
    error = errno;
  }
  if (error == 0) {
    writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (writable == MAP_FAILED) {
      failedCall = "mmap of the writable view";
      error = errno;
    }
  }
  if (error == 0) {
    executable = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    if (executable == MAP_FAILED) {
      failedCall = "mmap of the executable view";
      error = errno;
      munmap(writable, size);
    }
  }
  close(fd);
  if (error != 0)
    return error;
  CodeViews& views = Views();
  std::lock_guard guard(views.lock);
  views.all.push_back({static_cast<char*>(writable), static_cast<const char*>(executable), size});
  pages = {writable, executable};
  return 0;
}

const void* ExecutableViewOf(const void* writable) {
  const auto* const byte = static_cast<const char*>(writable);
  CodeViews& views = Views();
  std::lock_guard guard(views.lock);
  for (const CodeView& view : views.all) {
    if (byte >= view.writable && byte < view.writable + view.size)
      return view.executable + (byte - view.writable);
  }
  return nullptr;
}

int UnmapCodePages(void* writable, size_t size) {
  size = size == 0 ? 1 : size;
  const char* executable = nullptr;
  {
    CodeViews& views = Views();
    std::lock_guard guard(views.lock);
    for (auto view = views.all.begin(); view != views.all.end(); ++view) {
      if (view->writable == writable) {
        executable = view->executable;
        views.all.erase(view);
        break;
      }
    }
  }
  if (!executable)
    return EINVAL;
  const int error = munmap(writable, size) == 0 ? 0 : errno;
  if (munmap(const_cast<char*>(executable), size) != 0)
    return errno;
  return error;
}

} // namespace kestrix::platform
