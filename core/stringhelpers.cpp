// AStringHelper: formatting of localized texts, text variables, byte sizes, escapes, path
// fragments and wildcard lists.
//
// Start-up of this file, after the counted steps of its headers: the post-processor's start
// value (constant-initialised), then the five unit-name records of SFormatByteSize. The variable
// map and the "$Link" marker are made on first use and destroyed at process exit.
#include "core/stringhelpers.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/byteorder.h"
#include "core/casemap.h"
#include "core/keys.h"
#include "core/localizedtext.h"
#include "core/random.h"
#include "core/wildcard.h"
#include "platform/random.h"

namespace kestrix {
namespace {

// Unit names of SFormatByteSize; the language files give their texts.
TLocalizedText gSizeBytes("AStringHelper", "sOsSizeBytes", "");
TLocalizedText gSizeKiloBytes("AStringHelper", "sOsSizeKiloBytes", "");
TLocalizedText gSizeMegaBytes("AStringHelper", "sOsSizeMegaBytes", "");
TLocalizedText gSizeGigaBytes("AStringHelper", "sOsSizeGigaBytes", "");
TLocalizedText gSizeTeraBytes("AStringHelper", "sOsSizeTeraBytes", "");

struct TTextVariables {
  std::map<TString, TString> map;
  bool filled = false;
};

TTextVariables& TextVariables() {
  static TTextVariables variables;
  return variables;
}

void FillBuiltInVariables(TTextVariables& variables) {
  auto& map = variables.map;
  map[TString("0")] = TString::FromUtf8(TAppInfo::SAppName());
  map[TString("ShiftMod")] = GetShiftText();
  map[TString("OptionMod")] = GetOptionText();
  map[TString("CommandMod")] = GetCommandText();
  map[TString("SelectionMod")] = GetSelectionText();
  map[TString("ViewPanMod")] = GetViewPanText();
  map[TString("CopyMod")] = GetCopyText();
  map[TString("SpecialMod")] = GetSpecialText();
  map[TString("ContextMenu")] = GetContextMenuText();
  map[TString("Deprecated")] = TString();
  variables.filled = true;
}

// Whether the units at text[at...] begin with the name, ignoring case.
bool HasNameAt(std::u16string_view text, size_t at, const TString& name) {
  const std::u16string_view units = name.View();
  if (text.size() - at < units.size())
    return false;
  for (size_t i = 0; i < units.size(); ++i) {
    if (ToLowerUnit(text[at + i]) != ToLowerUnit(units[i]))
      return false;
  }
  return true;
}

// One decimal of b / d: the whole part, then '.' and the tenth digit when it is 1 ... 9; the
// tenth is rounded half up, and a tenth of 10 carries into the whole part.
TString OneDecimal(uint64_t b, uint64_t d) {
  uint64_t whole = b / d;
  const uint64_t tenth = (20 * (b % d) + d) / (2 * d);
  if (tenth == 10)
    ++whole;
  TString text = TString::FromUInt64(whole);
  if (tenth >= 1 && tenth <= 9)
    text.AppendChar(u'.').AppendChar(static_cast<char16_t>(u'0' + tenth));
  return text;
}

TString WithUnit(TString number, const TLocalizedText& unit) {
  return number.AppendChar(u' ') += unit.GetText();
}

// k big-endian words of the generator, the fallback when the system's random source fails.
void FillFromGenerator(std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    auto value = static_cast<uint32_t>(RandomNumber());
    ConvertByteOrder32(&value, KConvertByteOrder);
    std::memcpy(bytes.data() + i, &value, 4);
  }
}

// The letter of the C escape of a unit (7 ... 13 and the backslash), or 0 when it has none.
char16_t EscapeLetter(char16_t unit) {
  static constexpr char16_t kLetters[] = u"abtnvfr";
  if (unit >= 0x07 && unit <= 0x0D)
    return kLetters[unit - 0x07];
  return unit == u'\\' ? u'\\' : 0;
}

TString InsertClamped(const TString& text, int32_t position, const TString& insertion) {
  const int32_t length = text.Length();
  const int32_t at = position < 0 ? 0 : (position > length ? length : position);
  return text.Substring(0, at) + insertion + text.Substring(at);
}

TString AfterLastSeparator(const TString& text) {
  int32_t slash = text.FindChar(u'\\', false, 0);
  if (slash < 0)
    slash = text.FindChar(u'/', false, 0);
  return text.Substring(slash + 1);
}

TString BeforeLastSeparator(const TString& text) {
  int32_t slash = text.FindChar(u'\\', false, 0);
  if (slash < 0)
    slash = text.FindChar(u'/', false, 0);
  return slash < 0 ? TString() : text.Substring(0, slash);
}

// Parts of a wildcard match kept on the stack; more take a heap block.
constexpr size_t kInlineWildcardParts = 8;

// The units below 128, each a string of that one unit that any thread may copy: a part of one
// such unit shares its string instead of allocating a buffer. Made on first use and never
// destroyed, as threads may match while the static objects of the process are destroyed.
const std::array<TString, 128>& OneUnitStrings() {
  static const std::array<TString, 128>* const strings = [] {
    auto* const made = new std::array<TString, 128>;
    for (char16_t unit = 1; unit < made->size(); ++unit) {
      (*made)[unit] = TString::FromWideN(&unit, 1);
      (*made)[unit].MakeImmortal();
    }
    return made;
  }();
  return *strings;
}

// The text of a part: the whole text and the empty text share their buffers, a part of one unit
// below 128 shares a constant string, and any other part is copied. The parts lie before the
// text's first 0 unit, so they are copied without looking for one.
TString PartText(const TString& text, TWildcardPart part) {
  const std::u16string_view units = text.View();
  const size_t length = static_cast<size_t>(part.end - part.start);
  if (length == units.size())
    return text;
  if (length == 1 && units[part.start] < 128)
    return OneUnitStrings()[units[part.start]];
  return TString::FromStdWString(units.substr(part.start, length));
}

// Appends the whole text, then each of the match's parts.
void AppendMatch(TBaseTypeList<TString>& list, const TString& text, const TWildcardPart* parts,
                 size_t count) {
  list.Append(text);
  for (size_t i = 0; i < count; ++i)
    list.Append(PartText(text, parts[i]));
}

// Matches a pattern with more parts than the stack keeps, its parts in a heap block.
void MatchManyParts(TBaseTypeList<TString>& list, const TString& text,
                    const TWildcardPattern& compiled) {
  std::vector<TWildcardPart> parts(compiled.PartCount());
  if (compiled.Match(text.View(), parts.data()))
    AppendMatch(list, text, parts.data(), parts.size());
}

} // namespace

TString AStringHelper::SFormatText(const TLocalizedText& text, const TString& a1, const TString& a2,
                                   const TString& a3, const TString& a4, const TString& a5) {
  return TLocalizedText(text, a1, a2, a3, a4, a5).GetText();
}

void AStringHelper::SSetTextPostProcessor(TTextPostProcessor processor) {
  TLocalizedText::SSetPostProcessor(processor);
}

void AStringHelper::SExpandTextVariables(TString& text) {
  TTextVariables& variables = TextVariables();
  if (!variables.filled)
    FillBuiltInVariables(variables);
  if (variables.map.empty())
    return;
  const std::u16string_view units = text.View();
  if (units.size() < 2 || units.find(u'$') == std::u16string_view::npos)
    return;
  std::u16string expanded;
  expanded.reserve(units.size());
  bool changed = false;
  size_t i = 0;
  while (i < units.size()) {
    const std::pair<const TString, TString>* match = nullptr;
    if (units[i] == u'$' && i + 1 < units.size()) {
      for (const auto& entry : variables.map) {
        if (HasNameAt(units, i + 1, entry.first)) {
          match = &entry;
          break;
        }
      }
    }
    if (match == nullptr) {
      expanded.push_back(units[i++]);
      continue;
    }
    expanded.append(match->second.View());
    i += 1 + static_cast<size_t>(match->first.Length());
    changed = true;
  }
  if (changed)
    text = TString::FromStdWString(expanded);
}

void AStringHelper::SSetTextVariable(const TString& name, const TString& value) {
  if (name.IsEmpty())
    return;
  TextVariables().map[name] = value;
}

bool AStringHelper::SContainsLink(const TString& text) {
  static const TString link("$Link");
  return text.ContainsString(link);
}

void AStringHelper::SNormalizeQuote(char16_t& unit) {
  if (unit >= u'\u2018' && unit <= u'\u201B')
    unit = u'\'';
  else if (unit >= u'\u201C' && unit <= u'\u201F')
    unit = u'"';
}

TString AStringHelper::SNormalizeQuotes(const TString& text) {
  std::u16string units(text.View());
  for (char16_t& unit : units)
    SNormalizeQuote(unit);
  return TString::FromStdWString(units);
}

TString AStringHelper::SFormatByteSize(uint64_t bytes) {
  constexpr uint64_t kKilo = 1024;
  constexpr uint64_t kMega = kKilo << 10;
  constexpr uint64_t kGiga = kMega << 10;
  constexpr uint64_t kTera = kGiga << 10;
  if (bytes > kTera)
    return WithUnit(OneDecimal(bytes, kTera), gSizeTeraBytes);
  if (bytes >= kGiga)
    return WithUnit(OneDecimal(bytes, kGiga), gSizeGigaBytes);
  if (bytes >= kMega)
    return WithUnit(OneDecimal(bytes, kMega), gSizeMegaBytes);
  if (bytes >= kKilo)
    return WithUnit(TString::FromUInt64((bytes + kKilo / 2) / kKilo), gSizeKiloBytes);
  if (bytes >= kKilo / 2)
    return WithUnit(OneDecimal(bytes, kKilo), gSizeKiloBytes);
  return WithUnit(TString::FromUInt64(bytes), gSizeBytes);
}

TString AStringHelper::SRandomHexString(int32_t n) {
  if (n <= 0)
    return TString();
  std::vector<uint8_t> bytes(4 * ((static_cast<size_t>(n) + 7) / 8));
  if (platform::FillRandomBytes(bytes.data(), bytes.size()) != 0)
    FillFromGenerator(bytes);
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  text.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  text.resize(static_cast<size_t>(n));
  return TString::FromStdWString(text);
}

TString AStringHelper::SFourCharCodeToText(uint32_t code) {
  ConvertByteOrder32(&code, KConvertByteOrder);
  char characters[5] = {};
  std::memcpy(characters, &code, 4);
  TString text(characters);
  int32_t length = text.Length();
  while (length > 0 && text.At(length - 1) == u' ')
    --length;
  return text.Substring(0, length);
}

bool AStringHelper::SIsHexString(const TString& text) {
  for (const char16_t unit : text.View()) {
    const bool digit = (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
                       (unit >= u'A' && unit <= u'F');
    if (!digit)
      return false;
  }
  return true;
}

TString AStringHelper::SEncodeSpaces(const TString& text) {
  return text.ReplaceChar(u' ', TString("%20"));
}

TString AStringHelper::SToNonBreakingSpaces(const TString& text) {
  return text.ReplaceChar(u' ', TString(u"\u00A0"));
}

TString AStringHelper::SFromNonBreakingSpaces(const TString& text) {
  return text.ReplaceChar(u'\u00A0', TString(" "));
}

TString AStringHelper::SEscape(const TString& text) {
  if (!text.IsWellFormed())
    return TString("?");
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string escaped;
  escaped.reserve(static_cast<size_t>(text.Length()));
  for (const char16_t unit : text.View()) {
    if (const char16_t letter = EscapeLetter(unit); letter != 0) {
      escaped.push_back(u'\\');
      escaped.push_back(letter);
      continue;
    }
    if (unit < 128) {
      escaped.push_back(unit);
      continue;
    }
    escaped.append(u"\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
      escaped.push_back(kHex[(unit >> shift) & 0x0F]);
  }
  return TString::FromStdWString(escaped);
}

TString AStringHelper::SInsertText(const TString& text, const TString& insertion,
                                   int32_t position) {
  return InsertClamped(text, position, insertion);
}

TString AStringHelper::SInsertRepeated(int32_t position, int32_t count, const TString& text,
                                       char16_t unit) {
  return InsertClamped(text, position, TString::Repeat(count, unit));
}

TString AStringHelper::SPrefixRepeated(int32_t count, const TString& text, char16_t unit) {
  return TString::Repeat(count, unit) + text;
}

TString AStringHelper::SGetDrive(const TString& path) {
  const int32_t colon = path.FindChar(u':');
  if (colon <= 0)
    return TString();
  return path.Substring(colon - 1, 2);
}

TString AStringHelper::SGetAfterLastDot(const TString& text) {
  const int32_t dot = text.FindChar(u'.', false, 0);
  return dot < 0 ? TString() : text.Substring(dot + 1);
}

TString AStringHelper::SGetBaseName(const TString& path) {
  const int32_t dot = path.FindChar(u'.', false, 0);
  return AfterLastSeparator(dot < 0 ? path : path.Substring(0, dot));
}

TString AStringHelper::SGetFolderWithoutDrive(const TString& path) {
  int32_t start = 0;
  while (start < path.Length() && path.At(start) == u' ')
    ++start;
  const TString folder = BeforeLastSeparator(path.Substring(start));
  const int32_t colon = folder.FindChar(u':');
  return colon < 0 ? folder : folder.Substring(colon + 1);
}

TBaseTypeList<TString> AStringHelper::SMakeList(const char* a1, const char* a2, const char* a3,
                                                const char* a4, const char* a5) {
  TBaseTypeList<TString> list;
  for (const char* text : {a1, a2, a3, a4, a5}) {
    if (text == nullptr)
      break;
    list.Append(TString(text));
  }
  return list;
}

TBaseTypeList<TString> AStringHelper::SMatchWildcard(const TString& text, const char* pattern) {
  TBaseTypeList<TString> list;
  const TWildcardPattern& compiled = TWildcardPattern::SCompiled(pattern);
  if (compiled.PartCount() > kInlineWildcardParts) {
    MatchManyParts(list, text, compiled);
    return list;
  }
  std::array<TWildcardPart, kInlineWildcardParts> parts;
  if (compiled.Match(text.View(), parts.data()))
    AppendMatch(list, text, parts.data(), compiled.PartCount());
  return list;
}

} // namespace kestrix
