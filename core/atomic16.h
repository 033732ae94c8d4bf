// Sixteen-byte values swapped and read as one: a pointer with its change counter, a hook's
// context with its function, a ring's read cursor. The builtin becomes one `lock cmpxchg16b` (the
// build targets processors that have it), and a race checker sees it as the atomic operation it is.
//
//   TPair seen = Load16(&head);
//   while (!CompareExchange16(&head, seen, TPair{next, seen.changes + 1})) {}
//
// Thread-safety: any thread, on a 16-byte aligned target that every thread changes only through
// these functions. The values are compared byte for byte, padding included, as they lie in memory.
#pragma once

#include <cstring>
#include <type_traits>

namespace kestrix {

// Swaps the 16 bytes at `target` from `expected` to `desired`; on failure `expected` receives what
// was found and the result is false.
template <typename T> bool CompareExchange16(T* target, T& expected, const T& desired) {
  static_assert(sizeof(T) == 16 && std::is_trivially_copyable_v<T>);
  unsigned __int128 expectedBits;
  unsigned __int128 desiredBits;
  std::memcpy(&expectedBits, &expected, 16);
  std::memcpy(&desiredBits, &desired, 16);
  const unsigned __int128 found = __sync_val_compare_and_swap(
      reinterpret_cast<unsigned __int128*>(target), expectedBits, desiredBits);
  if (found == expectedBits)
    return true;
  std::memcpy(static_cast<void*>(&expected), &found, 16);
  return false;
}

// The 16 bytes at `target`, read at once (a swap that changes nothing, so the target must be
// writable memory).
template <typename T> T Load16(T* target) {
  static_assert(sizeof(T) == 16 && std::is_trivially_copyable_v<T>);
  const unsigned __int128 found =
      __sync_val_compare_and_swap(reinterpret_cast<unsigned __int128*>(target), 0, 0);
  T value;
  std::memcpy(static_cast<void*>(&value), &found, 16);
  return value;
}

} // namespace kestrix
