// Memory moves over the C library, and page touching by the system's page size.
#include "core/memorymoves.h"

#include <cstring>

#include "core/systeminfo.h"

namespace kestrix {

void TouchPages(const void* address, size_t size) {
  if (size == 0)
    return;
  // The first byte read is the address itself and then the start of each later page, so every
  // byte read lies inside the caller's range.
  const size_t page = GetPageSize();
  const auto* const begin = static_cast<const volatile char*>(address);
  const size_t firstOffset = reinterpret_cast<uintptr_t>(address) % page;
  static_cast<void>(*begin);
  for (size_t offset = page - firstOffset; offset < size; offset += page)
    static_cast<void>(begin[offset]);
}

void MemMove(const void* source, void* destination, size_t count) {
  std::memmove(destination, source, count);
}

void MemZero(void* buffer, size_t count) {
  std::memset(buffer, 0, count);
}

void MemSet(void* buffer, uint8_t value, size_t count) {
  std::memset(buffer, value, count);
}

int32_t MemCompare(const void* a, const void* b, size_t count) {
  return std::memcmp(a, b, count);
}

void FlushInstructionCacheRange(void* address, size_t size) {
  char* const begin = static_cast<char*>(address);
  __builtin___clear_cache(begin, begin + size);
}

} // namespace kestrix
