// `AStringHelper`: static text utilities used across the framework: localized texts with their
// "$1" ... "$5" and named variables, readable byte sizes and other numbers, escapes, fragments of
// path texts, and wildcard matching that returns what each wildcard matched (core/wildcard.h).
//
//   TString message = AStringHelper::SFormatText(TDirectoryTexts::sErrorCantOpen, path);
//   TBaseTypeList<TString> parts = AStringHelper::SMatchWildcard(name, "report-*.txt");
//
// Thread-safety: any thread, but for two process-wide values that take no lock: the text
// post-processor (replaced only while a language loads) and the text-variable map
// (SSetTextVariable must not run while another thread expands variables). More: core/design.md.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix {

class AStringHelper {
public:
  // --- Localized texts -----------------------------------------------------------------------

  // The record's text with "$1" ... "$5" replaced by the arguments, cut to 1999 units, then passed
  // through the post-processor. A text without such a placeholder is returned as it stands. The
  // same text as a formatted record's (core/localizedtext.h), which does the work.
  static TString SFormatText(const TLocalizedText& text, const TString& a1 = TString(),
                             const TString& a2 = TString(), const TString& a3 = TString(),
                             const TString& a4 = TString(), const TString& a5 = TString());
  // Replaces the post-processor (the start value returns its input); the same as
  // TLocalizedText::SSetPostProcessor.
  static void SSetTextPostProcessor(TTextPostProcessor processor);
  // Replaces each "$" followed by a variable name (ignoring case) with the variable's value;
  // inserted values are not expanded again. The first call sets the built-in variables.
  static void SExpandTextVariables(TString& text);
  // Sets a variable, adding it when new; an empty name is ignored.
  static void SSetTextVariable(const TString& name, const TString& value);
  // Whether the text contains the marker "$Link" (case-sensitive).
  static bool SContainsLink(const TString& text);
  // Turns the typographic quotes U+2018 ... U+201B into ' and U+201C ... U+201F into ".
  static void SNormalizeQuote(char16_t& unit);
  // The text with every unit normalized by SNormalizeQuote.
  static TString SNormalizeQuotes(const TString& text);

  // --- Numbers and identifiers ---------------------------------------------------------------

  // The byte count as a readable size with one decimal at most and a localized unit name:
  // 600 gives "0.6 " + the kilobytes text.
  static TString SFormatByteSize(uint64_t bytes);
  // n lower-case hexadecimal digits from the system's random source (fit to name objects that
  // other processes see); the empty string for n <= 0.
  static TString SRandomHexString(int32_t n);
  // The four characters of a four-character code, most significant byte first, without trailing
  // spaces: 0x54455854 gives "TEXT".
  static TString SFourCharCodeToText(uint32_t code);
  // Whether every unit is a hexadecimal digit; true for the empty string.
  static bool SIsHexString(const TString& text);

  // --- Spaces, escapes and insertion ---------------------------------------------------------

  // Every space replaced by "%20".
  static TString SEncodeSpaces(const TString& text);
  // Every space replaced by U+00A0.
  static TString SToNonBreakingSpaces(const TString& text);
  // Every U+00A0 replaced by a space.
  static TString SFromNonBreakingSpaces(const TString& text);
  // The text with control characters and '\' escaped C-style and units from 128 up as "\uXXXX";
  // "?" for a text that is not well-formed.
  static TString SEscape(const TString& text);
  // The insertion placed before the unit at the position (clamped to 0 ... length).
  static TString SInsertText(const TString& text, const TString& insertion, int32_t position);
  // count copies of the unit inserted at the position (clamped to 0 ... length).
  static TString SInsertRepeated(int32_t position, int32_t count, const TString& text,
                                 char16_t unit);
  // count copies of the unit before the text.
  static TString SPrefixRepeated(int32_t count, const TString& text, char16_t unit);

  // --- Path fragments (texts only; the file system is not touched) ---------------------------

  // The unit before the first ':' and the ':' ("C:"); empty without a ':' or a unit before it.
  static TString SGetDrive(const TString& path);
  // The text after the last '.'; empty without a '.'.
  static TString SGetAfterLastDot(const TString& text);
  // The text before the last '.' (all of it without one), then of that the part after the
  // last '\' (else after the last '/').
  static TString SGetBaseName(const TString& path);
  // Leading spaces removed, the text before the last '\' (else before the last '/'; empty
  // without either), then the part after the first ':' when there is one.
  static TString SGetFolderWithoutDrive(const TString& path);

  // --- Lists and wildcards -------------------------------------------------------------------

  // A list of the texts (sign-extended) in order, up to the first null.
  static TBaseTypeList<TString> SMakeList(const char* a1, const char* a2 = nullptr,
                                          const char* a3 = nullptr, const char* a4 = nullptr,
                                          const char* a5 = nullptr);
  // Empty when the pattern is empty or does not match; on a match the whole text followed by
  // what each wildcard of the pattern matched, in pattern order.
  static TBaseTypeList<TString> SMatchWildcard(const TString& text, const char* pattern);
};

} // namespace kestrix
