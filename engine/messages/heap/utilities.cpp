// Callback pair lists and the printing of engine pointers.
#include "engine/messages/heap/utilities.h"

#include <algorithm>
#include <cstring>

namespace kestrix {
namespace {

constexpr size_t KPairBytes = 16;
// Pairs follow the 4-byte count directly, at offsets 4, 20, 36 and so on, so their pointers are
// not 8-byte aligned and are copied with memcpy.
constexpr size_t KPairsOffset = 4;

char* PairAt(void* list, int32_t index) {
  return static_cast<char*>(list) + KPairsOffset + KPairBytes * static_cast<size_t>(index);
}

void WritePair(void* list, int32_t index, const void* cell, const void* function) {
  char* const pair = PairAt(list, index);
  std::memcpy(pair, &cell, sizeof cell);
  std::memcpy(pair + 8, &function, sizeof function);
}

} // namespace

void* MakeCallbackPairList(int32_t capacity) {
  // The extra 20 bytes are the count and room for the null pair: capacity 2 takes 32 + 20 = 52. A
  // negative capacity counts as 0.
  const size_t bytes = KPairBytes * static_cast<size_t>(std::max(capacity, 0)) + 20;
  void* const list = OBuffer::SAllocate(bytes);
  // Zeroing sets the count to 0 and makes the first pair a null one, so a fresh list runs as
  // empty.
  std::memset(list, 0, bytes);
  return list;
}

int32_t AppendCallbackPair(void* list, OHandle* cell, TCallbackPairFunction function) {
  int32_t count = 0;
  std::memcpy(&count, list, sizeof count);
  WritePair(list, count, cell, reinterpret_cast<const void*>(function));
  ++count;
  std::memcpy(list, &count, sizeof count);
  return count;
}

// The count stays as it was, so a later append overwrites this null pair and the list must be
// terminated again.
void TerminateCallbackPairList(void* list) {
  WritePair(list, CallbackPairCount(list), nullptr, nullptr);
}

void ReleaseCallbackPairList(void* list) {
  if (list)
    OBuffer::SRelease(list);
}

// The walk ignores the count and stops only at a null cell. Each target is read through its cell
// just before its call.
void RunCallbackPairList(const void* list, void* first, void* second) {
  if (!list)
    return;
  for (int32_t i = 0;; ++i) {
    const char* const pair = PairAt(const_cast<void*>(list), i);
    OHandle* cell = nullptr;
    TCallbackPairFunction function = nullptr;
    std::memcpy(&cell, pair, sizeof cell);
    if (!cell)
      return;
    std::memcpy(&function, pair + 8, sizeof function);
    void* const* const object = reinterpret_cast<void* const*>(OHandleObject::SRead(cell));
    function(object[3], first, second);
  }
}

int32_t CallbackPairCount(const void* list) {
  int32_t count = 0;
  std::memcpy(&count, list, sizeof count);
  return count;
}

// A callback must not add to or remove from this vector, which would invalidate the loop's
// iterators.
void RunCallbacks(const std::vector<TCallback<void()>>& callbacks) {
  for (const TCallback<void()>& callback : callbacks)
    callback();
}

void PrintEnginePointer(std::ostream& stream, const void* pointer) {
  if (!pointer) {
    stream << "KInvalid";
    return;
  }
  stream << pointer;
}

} // namespace kestrix
