// Joining lists of strings; the other string operations are members of TString (core/string.h:
// SplitAtChar, NextToken, NextTokenQuoted, Split, SplitToVector, ReplaceChar, Replace, Without,
// Trim, TrimLeft, TrimRight, PadLeft, PadRight, ToUpper, ToLower) and are implemented in
// core/stringops.cpp.
//
// Every operation leaves its source unchanged (except the token readers and SplitAtChar, which
// shorten the string they read from) and returns the source itself, sharing its buffer, where a
// replacement or trim changes nothing. Case mapping is per unit, from the project's own table
// (core/casemap.h), whatever the user's locale.
//
//   const std::vector<TString> parts = TString("a,b,,c").SplitToVector(TString(","));
//   const TString again = JoinStringVector(parts, TString(", "));   // "a, b, , c"
//
// Thread-safety: pure functions of their arguments; strings follow TString's rules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/format.h"
#include "core/string.h"

namespace kestrix {

// The strings of [first, last) in order with the separator between neighbours; the whole
// result is reserved before the first append.
template <class Iterator>
TString JoinStringRange(Iterator first, Iterator last, const TString& separator) {
  int64_t total = 0;
  for (Iterator it = first; it != last; ++it) {
    total += it->Length() + separator.Length();
  }
  TStringBuilder text(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX / 4)));
  for (Iterator it = first; it != last; ++it) {
    if (it != first) {
      text.Append(separator);
    }
    text.Append(*it);
  }
  return text.ToString();
}

// The elements of the vector in order with the separator between neighbours.
TString JoinStringVector(const std::vector<TString>& strings, const TString& separator);
// The elements of the list in order with the separator between neighbours.
TString JoinStrings(const TBaseTypeList<TString>& strings, const TString& separator);

} // namespace kestrix
