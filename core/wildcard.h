// The wildcard matcher behind AStringHelper::SMatchWildcard: matches a whole UTF-16 text against
// an ASCII pattern and reports which units each wildcard took.
//
// Pattern syntax:
//   *       a run of any units (each unit but 0), possibly empty
//   ?       exactly one unit (any unit but 0)
//   [set]   a run, possibly empty, of units of the set: "[a-z_]", "[^0-9]"; a first '-' and
//           then a first ']' are members; a negated set admits every unit above 127, a plain
//           set none; a '[' without a closing ']' is an ordinary byte
//   other   the byte itself, case-sensitive
// Runs are greedy: each takes the longest stretch after which the rest of the pattern matches,
// the earlier wildcard first, exactly as a backtracking matcher would. The matcher keeps its own
// stack and remembers failed positions, so it neither recurses with the input nor takes
// exponential time; a megabyte of text is fine.
//
//   std::vector<TWildcardPart> parts;
//   MatchWildcardParts(u"report-2016.txt", "report-*.txt", parts);   // true, parts = {[7, 11)}
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrix {

// The units [start, end) of the text that one wildcard of the pattern matched.
struct TWildcardPart {
  int32_t start;
  int32_t end;
  bool operator==(const TWildcardPart&) const = default;
};

// Whether the text (up to its first 0 unit) matches the pattern; on a match, parts receives one
// entry per wildcard in pattern order. An empty or null pattern matches nothing, and so does a
// text longer than INT32_MAX units.
bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts);

} // namespace kestrix
