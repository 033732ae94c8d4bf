// Engine heap blocks with page accounting.
#include "engine/messages/heap/engineheap.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/allocation.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/systeminfo.h"
#include "engine/memory/sharedmemorypool.h"

namespace kestrix {
namespace {

// Allocates and frees process-local blocks and, while counting is on, tracks how many blocks touch
// each page. The counted functions record pages after allocating and release them before freeing,
// so a page in the map still backs a block. The keep-hot walk reads a slice of those pages per
// call under the same lock, resuming at a shared cursor. The plain pair bypasses the map, so a
// block must go back through the counterpart of the function that made it.
constexpr int32_t KKeepHotPagesPerWalk = 500;

struct TPageMap {
  std::mutex lock;
  std::map<uintptr_t, int32_t> pages;
  // The page the next walk starts at.
  uintptr_t cursor = 0;
};

TPageMap& PageMap() {
  static TPageMap* const map = new TPageMap;
  return *map;
}

std::atomic<bool> gKeepHot{false};

bool CountsPages() {
  // The option is looked up once, at the first call; the switch is read at each call.
  static const bool dontKeepHot =
      static_cast<bool>(TOptionRegistry::SGetOption("DontKeepMemoryHot"));
  return gKeepHot.load(std::memory_order_relaxed) && !dontKeepHot;
}

uintptr_t PageSize() {
  static const uintptr_t size = GetPageSize();
  return size;
}

// The numbers of the first and the last page of a block; false when no pages are counted.
bool CountedPages(const void* block, size_t bytes, uintptr_t& first, uintptr_t& last) {
  if (!block || bytes == 0 || !CountsPages())
    return false;
  first = reinterpret_cast<uintptr_t>(block) / PageSize();
  // The last byte decides the last page: with 4096-byte pages, 32 bytes at 0x1FF0 end at 0x200F
  // and count pages 1 and 2, while 16 bytes there end at 0x1FFF and count page 1 alone. Zero bytes
  // would put the end before the start, hence the test above.
  last = (reinterpret_cast<uintptr_t>(block) + bytes - 1) / PageSize();
  return true;
}

void RecordPages(const void* block, size_t bytes) {
  uintptr_t first = 0;
  uintptr_t last = 0;
  if (!CountedPages(block, bytes, first, last))
    return;
  TPageMap& map = PageMap();
  std::lock_guard guard(map.lock);
  for (uintptr_t page = first; page <= last; ++page)
    ++map.pages[page * PageSize()];
}

void ReleasePages(const void* block, size_t bytes) {
  uintptr_t first = 0;
  uintptr_t last = 0;
  if (!CountedPages(block, bytes, first, last))
    return;
  TPageMap& map = PageMap();
  std::lock_guard guard(map.lock);
  for (uintptr_t page = first; page <= last; ++page) {
    const auto found = map.pages.find(page * PageSize());
    if (found == map.pages.end()) {
      static constexpr char16_t text[] = u"Memory corrupt: Invalid deallocation [OAllocatable]";
      FatalOutOfMemory({text, sizeof text / sizeof text[0] - 1});
    }
    if (--found->second > 0)
      continue;
    // The cursor is an address, not an iterator, so the next walk's lower_bound finds the
    // following page even when this one has no entry.
    if (map.cursor == found->first)
      map.cursor = found->first + PageSize();
    map.pages.erase(found);
  }
}

// Reads one byte at a page start. The page holds a live allocation, but not necessarily at that
// byte, so the address sanitizer must not take the read for an overflow.
[[gnu::no_sanitize_address]] void TouchPage(uintptr_t page) {
  static_cast<void>(*reinterpret_cast<const volatile char*>(page));
}

struct TAlignedHeader {
  size_t total;
  void* raw;
};

} // namespace

void* EngineNew(size_t bytes) {
  void* const block = SmallBlockAllocate(bytes);
  RecordPages(block, bytes);
  return block;
}

void EngineDelete(void* block, size_t bytes) {
  if (!block)
    return;
  ReleasePages(block, bytes);
  SmallBlockFree(block, bytes);
}

void* EngineNewAligned(size_t bytes) {
  const size_t total = bytes + 31;
  char* const raw = static_cast<char*>(EngineNew(total));
  // The result lies 16 to 31 bytes behind raw, which leaves room for the 16-byte header and stays
  // within the 31 extra bytes. A raw address of 0x1008 gives 0x1027, rounded down to 0x1020, with
  // the header at 0x1010.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 31) & ~uintptr_t{15};
  auto* const header = reinterpret_cast<TAlignedHeader*>(aligned) - 1;
  header->total = total;
  header->raw = raw;
  return reinterpret_cast<void*>(aligned);
}

void EngineDeleteAligned(void* block) {
  if (!block)
    return;
  const auto* const header = static_cast<TAlignedHeader*>(block) - 1;
  EngineDelete(header->raw, header->total);
}

void* EnginePoolBlockNew(size_t bytes) {
  void* const block = EngineLocalPool().Allocate(bytes);
  RecordPages(block, bytes);
  return block;
}

void EnginePoolBlockDelete(void* block) {
  if (!block)
    return;
  ReleasePages(block, static_cast<size_t>(TSharedMemoryPool::SBlockSize(block)) -
                          TSharedMemoryPool::KHeaderSize);
  TSharedMemoryPool::SState(block).fetch_sub(1);
  EngineLocalPool().Free(block);
}

void* EngineNewPlain(size_t bytes) {
  return SmallBlockAllocate(bytes);
}

void EngineDeletePlain(void* block, size_t bytes) {
  SmallBlockFree(block, bytes);
}

// Switch it on before making blocks that are freed while it is on: pages of a block made with
// counting off were not recorded, and ReleasePages treats a page it can't find as corruption.
void SetEngineKeepMemoryHot(bool on) {
  gKeepHot.store(on);
}

void EngineKeepHotWalk() {
  {
    TPageMap& map = PageMap();
    std::lock_guard guard(map.lock);
    auto page = map.pages.lower_bound(map.cursor);
    if (page == map.pages.end())
      page = map.pages.begin();
    for (int32_t n = 0; n < KKeepHotPagesPerWalk && page != map.pages.end(); ++n, ++page)
      TouchPage(page->first);
    // A walk that reaches the end starts over next time: 1200 pages take walks of 500, 500 and
    // 200.
    map.cursor = page == map.pages.end() ? 0 : page->first;
  }
  EngineLocalPool().KeepHot();
}

int64_t EnginePageMapSize() {
  TPageMap& map = PageMap();
  std::lock_guard guard(map.lock);
  return static_cast<int64_t>(map.pages.size());
}

int32_t EnginePageCount(const void* address) {
  TPageMap& map = PageMap();
  std::lock_guard guard(map.lock);
  const auto found = map.pages.find(reinterpret_cast<uintptr_t>(address) / PageSize() * PageSize());
  return found == map.pages.end() ? 0 : found->second;
}

} // namespace kestrix
