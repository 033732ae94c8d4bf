// The wildcard matcher's compiled items: their kinds, and the comparison of literal units four to a
// word that matching a pattern's literals and its stretches shares.
#pragma once

#include "core/wildcard.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrix::wildcard {

using TItem = TWildcardPattern::TItem;

// kAny is the run of '*', which admits every unit of a text cut at its first 0.
enum EItemKind : uint8_t { kLiteral, kOne, kRun, kAny };

// The four units at `units` as one word.
inline uint64_t FourUnits(const char16_t* units) {
  uint64_t word;
  std::memcpy(&word, units, sizeof word);
  return word;
}

// Whether the n units at a and b are the same: four at a time, the last four read again when n is
// not a multiple of four.
[[gnu::always_inline]] inline bool SameUnits(const char16_t* a, const char16_t* b, size_t n) {
  if (n < 4) {
    // A loop, where std::equal would call memcmp for these few units.
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i])
        return false;
    return true;
  }
  for (size_t i = 0; i + 4 < n; i += 4)
    if (FourUnits(a + i) != FourUnits(b + i))
      return false;
  return FourUnits(a + n - 4) == FourUnits(b + n - 4);
}

} // namespace kestrix::wildcard
