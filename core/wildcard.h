// The wildcard matcher behind AStringHelper::SMatchWildcard: matches a whole UTF-16 text against
// an ASCII pattern ("*" a run of any units, "?" one unit, "[a-z_]" or "[^0-9]" a run of units of a
// set, any other byte itself) and reports which units each wildcard took. A pattern is compiled
// once into a `TWildcardPattern` and matched against any number of texts; callers that have only
// the text take its compiled form from their thread's table (SCompiled). The rules of matching and
// of the table are in core/design.md.
//
//   const TWildcardPattern pattern("report-*.txt");
//   std::vector<TWildcardPart> parts;
//   pattern.Match(u"report-2016.txt", parts);   // true, parts = {[7, 11)}
//
// Thread-safety: a compiled pattern is immutable and any number of threads may match with it at
// once. SCompiled and MatchWildcardParts: any thread, each through a table of its own.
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
