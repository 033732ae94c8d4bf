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
// A pattern is compiled once into a `TWildcardPattern` and then matched against any number of
// texts; matching a file-name-sized text allocates nothing (its bookkeeping lives on the stack,
// and only long texts or patterns with many runs take one heap buffer for a call).
//
//   const TWildcardPattern pattern("report-*.txt");
//   std::vector<TWildcardPart> parts;
//   pattern.Match(u"report-2016.txt", parts);   // true, parts = {[7, 11)}
//
// A caller that has the pattern only as text gets its compiled form from the cache of the patterns
// its thread used (SCompiled), as MatchWildcardParts and AStringHelper::SMatchWildcard do, so that
// a pattern matched against many texts is compiled once. MatchWildcardParts first compares the
// pattern's literals before its first wildcard and after its last (and those of a "*literals*"
// pattern) with the text, so that most patterns of a list, which match few texts, are refused
// without the look-up, whether their text is kept or made afresh for each call.
//
// Patterns whose wildcards between their literal head and tail are only '*' and '?' (the common
// "*.txt", "*2016*", "Sample * Kick*.wav") are matched by placing their fixed stretches from the
// right, each at its last place, without any backtracking; patterns with sets take the search.
//
// Thread-safety: a compiled pattern is immutable; any number of threads may match with it at
// once. SCompiled and MatchWildcardParts: any thread. Each thread keeps its own compiled copies of
// the patterns it used in a table found by the pattern's text, which grows with them, so that a
// list of any length that a thread cycles through is compiled once; no lock and no count shared
// between threads is touched on the way to a pattern the thread used before. The table's memory
// is bounded (several thousand file-name patterns): past it, each new pattern drops one kept
// pattern chosen at random, so that a longer list still finds a share of its patterns compiled
// (some 40% of a list half as long again). A caller whose list is longer still keeps its patterns
// compiled itself, as TWildcardPattern objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The units [start, end) of the text that one wildcard of the pattern matched.
struct TWildcardPart {
  int32_t start;
  int32_t end;
  bool operator==(const TWildcardPart&) const = default;
};

// A compiled pattern. Copyable; copies are independent.
class TWildcardPattern {
public:
  // Compiles the ASCII pattern; null counts as empty.
  explicit TWildcardPattern(const char* pattern);

  // The compiled form of the pattern (null counts as empty), compiled once per thread for the
  // patterns the thread used lately. The reference stays valid until the calling thread calls
  // SCompiled again.
  static const TWildcardPattern& SCompiled(const char* pattern);
  // How many patterns SCompiled compiled on the calling thread, whose table did not hold them.
  static uint64_t SCompiledByThisThread();

  // The pattern's text, as it was compiled (null read as empty).
  const std::string& Text() const { return mText; }
  // The number of wildcards, which is the number of parts a match reports.
  size_t PartCount() const { return mPartCount; }
  // The bytes the compiled form holds on the heap, beyond the object itself.
  size_t HeapBytes() const;
  // Whether the text (up to its first 0 unit) matches; an empty pattern matches nothing, and
  // neither does a text longer than INT32_MAX units. On a match, parts[0 .. PartCount()) receive
  // the wildcards' units in pattern order (parts may be null when PartCount() is 0 or the parts
  // are not wanted); without a match their content is unspecified.
  bool Match(std::u16string_view text, TWildcardPart* parts) const;
  // The same with the parts in a vector, resized to PartCount() on a match and cleared otherwise.
  bool Match(std::u16string_view text, std::vector<TWildcardPart>& parts) const;

  // One step of the compiled pattern: a literal unit, any one unit ('?') or a run of a set.
  struct TItem {
    uint64_t set[2]; // runs: membership of the units 0 .. 127, one bit each
    bool setHasHigh; // runs: whether the set admits the units above 127
    uint8_t kind;
    char16_t unit;    // literals
    uint32_t run = 0; // runs: the run's number, counting from 0
    // Runs followed by no other run: the units the rest of the pattern takes; else -1.
    int32_t fixedRest = -1;
    // Literals: the literals from this one up to the next wildcard or the end.
    uint32_t literals = 0;
  };

  // A stretch of literals and '?' between two '*' (or a '*' and the literal head or tail), which
  // matches a fixed number of units.
  struct TStretch {
    uint32_t item;   // its first item
    uint32_t length; // its items, which are its units
    // The offset of its first literal, by which its places are found; -1 when it holds none.
    int32_t anchor;
    uint32_t firstPart; // the number of wildcards before it
    bool hasOne;        // whether it holds a '?'
  };

private:
  bool MatchStretches(std::u16string_view text, TWildcardPart* parts) const;

  // What looking the pattern up and rejecting most texts reads comes first.
  std::string mText;
  // The literals before the first wildcard and after the last one, which every matching text
  // starts and ends with.
  std::u16string mLiteralHead;
  std::u16string mLiteralTail;
  // Units every match has: the literals and the single wildcards.
  size_t mMinimumLength = 0;
  size_t mPartCount = 0;
  std::vector<TItem> mItems;
  // The stretches between the literal head and tail, in order, one more than the '*' there;
  // empty when the pattern has sets or no wildcard.
  std::vector<TStretch> mStretches;
  // The unit of each item, 0 for the wildcards, so that a stretch of literals compares at once.
  std::u16string mUnits;
  size_t mRunCount = 0;
};

// Whether the text (up to its first 0 unit) matches the pattern; on a match, parts receives one
// entry per wildcard in pattern order. An empty or null pattern matches nothing, and so does a
// text longer than INT32_MAX units. The pattern's compiled form comes from SCompiled.
bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts);

} // namespace kestrix
