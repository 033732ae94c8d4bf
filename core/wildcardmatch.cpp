// Wildcard matching: a compiled pattern against a text, and a pattern given as text through the
// compiled patterns of the calling thread.
//
// A text is first checked against the pattern's literal head and tail and its least length. A
// pattern with sets takes the search (wildcardsearch.cpp).
//
// A pattern without sets needs no search: between its '*' lie stretches of a fixed length, and the
// greedy result puts each stretch at the last place after which the stretches behind it still fit.
// Placing them from the right, each at its last place before the one placed after it, gives
// exactly those places in one scan of the text.
#include "core/wildcard.h"

#include "core/wildcarditems.h"
#include "core/wildcardsearch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrix {
namespace {

using wildcard::FourUnits;
using wildcard::kAny;
using wildcard::MatchItems;
using wildcard::SameUnits;

// Whether the text starts with the units.
bool StartsWith(std::u16string_view text, const std::u16string& units) {
  return text.size() >= units.size() && SameUnits(text.data(), units.data(), units.size());
}

// Whether the text ends with the units.
bool EndsWith(std::u16string_view text, const std::u16string& units) {
  return text.size() >= units.size() &&
         SameUnits(text.data() + text.size() - units.size(), units.data(), units.size());
}

// The high bit of each of the four units at `units` that is 0 (and maybe of units after such a
// unit): nonzero exactly when one of them is 0.
uint64_t ZeroUnitBits(const char16_t* units) {
  constexpr uint64_t kOnes = 0x0001000100010001;
  constexpr uint64_t kHighBits = 0x8000800080008000;
  const uint64_t word = FourUnits(units);
  return (word - kOnes) & ~word & kHighBits;
}

// The units before the first 0 unit. Eight units are tested a step, as two independent words; the
// last step ends at the text's end and may test some units again.
size_t LengthBeforeZero(std::u16string_view text) {
  const char16_t* const units = text.data();
  const size_t size = text.size();
  size_t from = 0;
  if (size >= 8) {
    for (;; from += 8) {
      from = std::min(from, size - 8);
      if ((ZeroUnitBits(units + from) | ZeroUnitBits(units + from + 4)) != 0)
        break;
      if (from == size - 8)
        return size;
    }
  }
  while (from < size && units[from] != 0)
    ++from;
  return from;
}

using TStretch = TWildcardPattern::TStretch;

// Whether the stretch, whose units are `units` (0 for a '?'), matches the text at `at`; the text
// holds no 0 unit, so a '?' takes any.
[[gnu::always_inline]] inline bool Fits(const TStretch& stretch, const char16_t* units,
                                        const char16_t* at) {
  if (!stretch.hasOne)
    return SameUnits(at, units, stretch.length);
  for (uint32_t i = 0; i < stretch.length; ++i)
    if (units[i] != 0 && units[i] != at[i])
      return false;
  return true;
}

// The high bit of each of the four units of the word that is 0, exactly (no carry between units).
uint64_t ZeroUnitsExactly(uint64_t word) {
  constexpr uint64_t kLowBits = 0x7FFF7FFF7FFF7FFF;
  return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

// The last position in [low, high] where the text holds the unit, four units a step; -1 when
// there is none.
int32_t LastUnit(const char16_t* text, int32_t low, int32_t high, char16_t unit) {
  const uint64_t units = unit * uint64_t{0x0001000100010001};
  for (; high - 3 >= low; high -= 4) {
    const uint64_t found = ZeroUnitsExactly(FourUnits(text + high - 3) ^ units);
    if (found != 0)
      return high - 3 + (63 - std::countl_zero(found)) / 16;
  }
  for (; high >= low; --high)
    if (text[high] == unit)
      return high;
  return -1;
}

// The last place in [low, high] where the stretch matches the text; -1 when there is none. The
// places are those where its first literal (its anchor) lies.
int32_t LastPlace(const TStretch& stretch, const char16_t* units, const char16_t* text, int32_t low,
                  int32_t high) {
  if (stretch.anchor < 0)
    return high >= low ? high : -1;
  const char16_t unit = units[stretch.anchor];
  for (int32_t at = high; at >= low; --at) {
    at = LastUnit(text + stretch.anchor, low, at, unit);
    if (at < 0 || Fits(stretch, units, text + at))
      return at;
  }
  return -1;
}

// The parts of the '?' of the stretch placed at `at`.
void AddOnes(const TStretch& stretch, const char16_t* units, int32_t at, TWildcardPart* parts) {
  if (!stretch.hasOne)
    return;
  TWildcardPart* part = parts + stretch.firstPart;
  for (uint32_t i = 0; i < stretch.length; ++i) {
    const int32_t pos = at + static_cast<int32_t>(i);
    if (units[i] == 0)
      *part++ = {pos, pos + 1};
  }
}

} // namespace

// The region between the head and the tail starts with the first stretch and ends with the last;
// those between are placed from the right, each at its last place before the one after it, and
// each '*' takes what lies between the stretches around it. The minimum length leaves room for
// every stretch.
bool TWildcardPattern::MatchStretches(std::u16string_view text, TWildcardPart* parts) const {
  const char16_t* const units = mUnits.data();
  const TStretch* const first = mStretches.data();
  const TStretch* const last = first + mStretches.size() - 1;
  const auto from = static_cast<int32_t>(mLiteralHead.size());
  const auto to = static_cast<int32_t>(text.size() - mLiteralTail.size());
  if (first == last) {
    if (to - from != static_cast<int32_t>(first->length) ||
        !Fits(*first, units + first->item, text.data() + from))
      return false;
    if (parts != nullptr)
      AddOnes(*first, units + first->item, from, parts);
    return true;
  }
  const int32_t lastAt = to - static_cast<int32_t>(last->length);
  if (!Fits(*first, units + first->item, text.data() + from) ||
      !Fits(*last, units + last->item, text.data() + lastAt))
    return false;
  const int32_t low = from + static_cast<int32_t>(first->length);
  int32_t end = lastAt;
  for (const TStretch* stretch = last - 1; stretch != first; --stretch) {
    const auto length = static_cast<int32_t>(stretch->length);
    const int32_t at = LastPlace(*stretch, units + stretch->item, text.data(), low, end - length);
    if (at < 0)
      return false;
    if (parts != nullptr) {
      parts[stretch[1].firstPart - 1] = {at + length, end};
      AddOnes(*stretch, units + stretch->item, at, parts);
    }
    end = at;
  }
  if (parts != nullptr) {
    parts[first[1].firstPart - 1] = {low, end};
    AddOnes(*first, units + first->item, from, parts);
    AddOnes(*last, units + last->item, lastAt, parts);
  }
  return true;
}

bool TWildcardPattern::Match(std::u16string_view text, TWildcardPart* parts) const {
  if (mText.empty())
    return false;
  // The head has no 0 unit, so the text starts with it exactly when its part before a 0 does;
  // most texts that do not match fail here, before the text is measured.
  if (!StartsWith(text, mLiteralHead))
    return false;
  text = text.substr(0, LengthBeforeZero(text));
  // Positions are int32, as the lengths of TString are.
  if (text.size() > static_cast<size_t>(INT32_MAX) || text.size() < mMinimumLength ||
      !EndsWith(text, mLiteralTail))
    return false;
  // Without a wildcard the head is the whole pattern.
  if (mPartCount == 0)
    return text.size() == mLiteralHead.size();
  // A lone '*' between the head and the tail takes every unit between them.
  if (mPartCount == 1 && mItems[mLiteralHead.size()].kind == kAny) {
    if (parts != nullptr)
      parts[0] = {static_cast<int32_t>(mLiteralHead.size()),
                  static_cast<int32_t>(text.size() - mLiteralTail.size())};
    return true;
  }
  if (!mStretches.empty())
    return MatchStretches(text, parts);
  return MatchItems(text, mItems, mUnits.data(), mRunCount, mLiteralHead.size(),
                    mLiteralTail.size(), parts);
}

bool TWildcardPattern::Match(std::u16string_view text, std::vector<TWildcardPart>& parts) const {
  // A file name's few parts go to the stack first, so that a text that does not match leaves the
  // vector alone but for clearing it.
  constexpr size_t kInlineParts = 8;
  if (mPartCount > kInlineParts) {
    parts.resize(mPartCount);
    if (Match(text, parts.data()))
      return true;
    parts.clear();
    return false;
  }
  TWildcardPart found[kInlineParts];
  parts.clear();
  if (!Match(text, found))
    return false;
  parts.assign(found, found + mPartCount);
  return true;
}

namespace {

// The unit a literal byte of a pattern matches (see LiteralItem).
char16_t LiteralUnit(char byte) {
  return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
}

// Whether the byte is certainly a literal of the pattern at the head (before any wildcard or set)
// or the tail (after every one): a ']' may close a set, and a '[' at the head may open one.
bool IsHeadLiteral(char byte) {
  return byte != '*' && byte != '?' && byte != '[';
}
bool IsTailLiteral(char byte) {
  return byte != '*' && byte != '?' && byte != ']';
}

// Whether the units hold the pattern bytes [from, to) as literals somewhere.
bool HoldsLiterals(std::u16string_view units, const char* pattern, size_t from, size_t to) {
  const size_t length = to - from;
  for (size_t at = 0; at + length <= units.size(); ++at) {
    size_t i = 0;
    while (i < length && units[at + i] == LiteralUnit(pattern[from + i]))
      ++i;
    if (i == length)
      return true;
  }
  return false;
}

// Whether the pattern's text alone shows that the text cannot match, without the pattern's
// compiled form: an empty pattern; literals before the first wildcard that the text does not start
// with, or after the last one that the text (up to its first 0 unit) does not end with; or, for a
// pattern "*literals*", literals that the text does not hold. Most patterns of a list fail so for
// most texts, and go without a look-up.
bool FailsAtOnce(std::u16string_view text, const char* pattern) {
  if (pattern[0] == 0)
    return true;
  size_t head = 0;
  for (; pattern[head] != 0 && IsHeadLiteral(pattern[head]); ++head) {
    if (head >= text.size() || text[head] != LiteralUnit(pattern[head]))
      return true;
  }
  const size_t length = std::strlen(pattern);
  if (head == length || !IsTailLiteral(pattern[length - 1])) {
    if (length < 3 || pattern[0] != '*' || pattern[length - 1] != '*')
      return false;
    for (size_t i = 1; i + 1 < length; ++i) {
      if (!IsHeadLiteral(pattern[i]) || !IsTailLiteral(pattern[i]))
        return false;
    }
    return !HoldsLiterals(text.substr(0, LengthBeforeZero(text)), pattern, 1, length - 1);
  }
  const size_t units = LengthBeforeZero(text);
  for (size_t i = 1; i <= length && IsTailLiteral(pattern[length - i]); ++i) {
    if (i > units || text[units - i] != LiteralUnit(pattern[length - i]))
      return true;
  }
  return false;
}

} // namespace

bool MatchWildcardParts(std::u16string_view text, const char* pattern,
                        std::vector<TWildcardPart>& parts) {
  if (FailsAtOnce(text, pattern != nullptr ? pattern : "")) {
    parts.clear();
    return false;
  }
  return TWildcardPattern::SCompiled(pattern).Match(text, parts);
}

} // namespace kestrix
