// Case mapping of single UTF-16 units: the project's own table, independent of any locale.
//
// Every unit of the Basic Multilingual Plane maps to the one unit that is its simple lower or
// upper case form; a unit without one (or whose case form takes several units, such as U+00DF
// in upper case) maps to itself, and surrogates always map to themselves. The case-insensitive
// comparisons of TString and the case mapping of the string operations use these two functions.
//
//   ToLowerUnit(u'A') == u'a';  ToUpperUnit(u'\u00E9') == u'\u00C9'
//
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

namespace kestrix {

namespace detail {
char16_t ToLowerNonAscii(char16_t unit);
char16_t ToUpperNonAscii(char16_t unit);
} // namespace detail

// The lower-case form of one unit.
inline char16_t ToLowerUnit(char16_t unit) {
  if (unit < 0x80) {
    return static_cast<char16_t>(static_cast<unsigned>(unit - u'A') < 26u ? unit + 0x20 : unit);
  }
  return detail::ToLowerNonAscii(unit);
}

// The upper-case form of one unit.
inline char16_t ToUpperUnit(char16_t unit) {
  if (unit < 0x80) {
    return static_cast<char16_t>(static_cast<unsigned>(unit - u'a') < 26u ? unit - 0x20 : unit);
  }
  return detail::ToUpperNonAscii(unit);
}

} // namespace kestrix
