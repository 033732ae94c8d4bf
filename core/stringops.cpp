// TString's splitting, tokens, replacements, trims, padding and case mapping, and the joins.
// Searches run on one view of the text (up to its first 0 unit), so that replacing or splitting
// at k places costs one pass over the text, not k.
#include "core/stringops.h"

#include <algorithm>
#include <string_view>

#include "core/casemap.h"
#include "core/list.h"

namespace kestrix {
namespace {

// The text up to its first 0 unit.
std::u16string_view TextOf(const TString& text) {
  return std::u16string_view(text.Data());
}

// The set ends at its first 0 unit, so a 0 unit is never found in it; the pointer is read at once
// and must not be null.
bool Contains(const char16_t* set, char16_t unit) {
  for (; *set != 0; ++set) {
    if (*set == unit) {
      return true;
    }
  }
  return false;
}

// A counted set may hold a 0 unit, unlike the form above. A negative count is taken as 0 and
// matches nothing.
bool Contains(TCharSet set, char16_t unit) {
  return std::find(set.units, set.units + std::max(set.count, 0), unit) !=
         set.units + std::max(set.count, 0);
}

// Calls add(piece) for every piece between separators; see TString::Split.
template <class Add> void SplitInto(const TString& source, const TString& separator, Add add) {
  const std::u16string_view text = TextOf(source);
  const std::u16string_view sep = TextOf(separator);
  if (text.empty()) {
    return;
  }
  // An empty separator would be found at p without moving p on, and the loop below would never
  // end; the source goes out as one piece instead.
  if (sep.empty()) {
    add(source);
    return;
  }
  size_t p = 0;
  while (true) {
    const size_t i = text.find(sep, p);
    if (i == std::u16string_view::npos) {
      add(source.SubstringRange(static_cast<int32_t>(p), static_cast<int32_t>(text.size())));
      return;
    }
    add(source.SubstringRange(static_cast<int32_t>(p), static_cast<int32_t>(i)));
    p = i + sep.size();
    // A separator at the very end leaves one last empty piece: in "a,b," the comma at 3 sets p to
    // 4, the text's size, so the pieces are "a", "b" and "".
    if (p >= text.size()) {
      add(TString());
      return;
    }
  }
}

// Replaces every occurrence of the pattern, left to right and not overlapping.
TString ReplaceAll(const TString& source, std::u16string_view pattern, const TString& replacement) {
  const std::u16string_view text = TextOf(source);
  // An empty pattern counts as not found, since it would match at p again and again without moving
  // forward.
  size_t found = pattern.empty() ? std::u16string_view::npos : text.find(pattern);
  if (found == std::u16string_view::npos) {
    return source;
  }
  TStringBuilder result(static_cast<int32_t>(text.size()));
  size_t p = 0;
  while (found != std::u16string_view::npos) {
    result.Append(text.data() + p, static_cast<int32_t>(found - p)).Append(replacement);
    // The search goes on in the source behind the match, so inserted text is never searched.
    // Replacing "aa" by "b" in "aaa" matches at 0, sets p to 2, finds nothing more and appends the
    // last "a": "ba".
    p = found + pattern.size();
    found = text.find(pattern, p);
  }
  result.Append(text.data() + p, static_cast<int32_t>(text.size() - p));
  return result.ToString();
}

TString Pad(const TString& source, int32_t width, char16_t unit, bool left) {
  // The width is the least length of the result: at width 5 a text of 3 units gets 2 more, and one
  // of 5 or more comes back uncut.
  const int32_t missing = width - source.Length();
  if (missing <= 0) {
    return source;
  }
  const TString padding = TString::Repeat(missing, unit);
  return left ? padding + source : source + padding;
}

TString TrimEnds(const TString& source, TCharSet set, bool start, bool end) {
  const int32_t length = source.Length();
  if (length <= 0) {
    return source;
  }
  int32_t first = 0;
  while (start && first < length && Contains(set, source.At(first))) {
    ++first;
  }
  int32_t last = length - 1;
  // The bound is first, not 0, so units already trimmed at the start are not read again. For " a "
  // and a set with the space, first and last both end at 1 and one unit is kept; when every unit
  // is trimmed, last ends at first - 1.
  while (end && last >= first && Contains(set, source.At(last))) {
    --last;
  }
  if (last < first) {
    return TString();
  }
  return source.Substring(first, last - first + 1);
}

// Maps every unit before the first 0 unit; shares the source when no unit changes.
TString MapCase(const TString& source, char16_t (*map)(char16_t)) {
  const char16_t* units = source.Data();
  int32_t i = 0;
  while (units[i] != 0 && map(units[i]) == units[i]) {
    ++i;
  }
  if (units[i] == 0) {
    return source;
  }
  // The copy can share the source's buffer, so MakeUnique has to come before the first write.
  // Units before i map to themselves, so the loop goes on from i.
  TString result = source;
  char16_t* const target = result.MakeUnique();
  for (; target[i] != 0; ++i) {
    target[i] = map(target[i]);
  }
  return result;
}

// The shared token reader of NextToken (quoteMode false) and NextTokenQuoted (quoteMode true).
// Returns whether a token was taken; the string keeps the rest.
bool TakeToken(TString& source, const char16_t* delimiters, bool quoteMode, TString& token) {
  static constexpr char16_t kQuoteOnly[] = u"\"";
  const int32_t length = static_cast<int32_t>(TextOf(source).size());
  int32_t start = 0;
  // Leading delimiters are skipped as a run, so ",,a" read with "," gives "a" and no empty tokens.
  while (start < length && Contains(delimiters, source.At(start))) {
    ++start;
  }
  bool quoted = false;
  if (quoteMode && start < length && source.At(start) == u'"') {
    ++start;
    quoted = true;
    // Inside quotes only the closing quote ends the token; the caller's delimiters become ordinary
    // text.
    delimiters = kQuoteOnly;
  }
  if (start >= length) {
    token = TString();
    source = TString();
    // With nothing left no token is taken, except that a lone opening quote at the end still
    // counts as an empty quoted token.
    return quoted;
  }
  int32_t stop = start;
  // In quote mode a quote also ends an unquoted token: ab"c d" gives ab first, and the next call
  // reads c d.
  while (stop < length && !Contains(delimiters, source.At(stop)) &&
         !(quoteMode && source.At(stop) == u'"')) {
    ++stop;
  }
  TString taken = source.SubstringRange(start, stop);
  // The closing quote is consumed here, while a delimiter behind an unquoted token stays for the
  // next call to skip. For "a b" c with its quotes, start is 1, stop is 4 and rest is 5, which
  // leaves the space and the c.
  const int32_t rest = quoted && stop < length ? stop + 1 : stop;
  source = source.Substring(rest);
  token = std::move(taken);
  return true;
}

} // namespace

// --- Tokens and splitting --------------------------------------------------------------------

void TString::SplitAtChar(char16_t unit, TString& head) {
  const int32_t at = FindChar(unit, true, 0);
  if (at < 0) {
    head = *this;
    *this = TString();
    return;
  }
  // The head is cut out before this string is overwritten with the rest; the unit itself goes to
  // neither.
  TString before = Substring(0, at);
  *this = Substring(at + 1);
  head = std::move(before);
}

TString TString::NextToken(const char16_t* delimiters) {
  TString token;
  // The result flag can be dropped: without quote mode a taken token has at least one unit, so an
  // empty token means that nothing was left.
  TakeToken(*this, delimiters, false, token);
  return token;
}

bool TString::NextTokenQuoted(const char16_t* delimiters, TString& token) {
  return TakeToken(*this, delimiters, true, token);
}

void TString::Split(const TString& separator, TBaseTypeList<TString>& out) const {
  // Pieces are added behind what the list already holds; it is not cleared first.
  SplitInto(*this, separator, [&out](const TString& piece) { out.Append(piece); });
}

std::vector<TString> TString::SplitToVector(const TString& separator) const {
  std::vector<TString> pieces;
  SplitInto(*this, separator, [&pieces](const TString& piece) { pieces.push_back(piece); });
  return pieces;
}

TString JoinStringVector(const std::vector<TString>& strings, const TString& separator) {
  return JoinStringRange(strings.begin(), strings.end(), separator);
}

TString JoinStrings(const TBaseTypeList<TString>& strings, const TString& separator) {
  TStringBuilder text;
  // A flag, not a test for empty text, decides on the separator, so an empty first string still
  // counts: "" and "a" joined with "," give ",a".
  bool first = true;
  for (const TBaseTypeListNode<TString>* node : strings) {
    if (!first) {
      text.Append(separator);
    }
    text.Append(node->Value());
    first = false;
  }
  return text.ToString();
}

// --- Transformations -------------------------------------------------------------------------

TString TString::ReplaceChar(char16_t unit, const TString& replacement) const {
  // A 0 unit becomes an empty pattern, for which ReplaceAll returns the source.
  return ReplaceAll(*this, std::u16string_view(&unit, unit == 0 ? 0 : 1), replacement);
}

TString TString::Replace(const TString& pattern, const TString& replacement) const {
  return ReplaceAll(*this, TextOf(pattern), replacement);
}

TString TString::Without(char16_t unit) const {
  const std::u16string_view text = TextOf(*this);
  if (unit == 0 || text.find(unit) == std::u16string_view::npos) {
    return *this;
  }
  TStringBuilder kept(static_cast<int32_t>(text.size()));
  for (const char16_t u : text) {
    if (u != unit) {
      kept.Append(u);
    }
  }
  return kept.ToString();
}

TString TString::Trim(TCharSet set) const {
  return TrimEnds(*this, set, true, true);
}

TString TString::TrimLeft(TCharSet set) const {
  return TrimEnds(*this, set, true, false);
}

TString TString::TrimRight(TCharSet set) const {
  return TrimEnds(*this, set, false, true);
}

TString TString::PadLeft(int32_t width, char16_t unit) const {
  return Pad(*this, width, unit, true);
}

TString TString::PadRight(int32_t width, char16_t unit) const {
  return Pad(*this, width, unit, false);
}

TString TString::ToUpper() const {
  return MapCase(*this, ToUpperUnit);
}

TString TString::ToLower() const {
  return MapCase(*this, ToLowerUnit);
}

} // namespace kestrix
