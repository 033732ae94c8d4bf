// `TLocalizedText`: a text the framework may show to a user, with the group and key under which
// the language files translate it. Static records register themselves at start-up in one
// process-wide list, which the language-file component walks to set their translations;
// exceptions and message boxes are built from such records, "$1" ... "$5" filled in.
//
//   TLocalizedText TDirectoryTexts::sErrorCantOpen("TDirectory", "sErrorCantOpen",
//                                                  "Can't open ``$1''.");   // namespace scope
//   TException::SThrow(TDirectoryTexts::sErrorCantOpen, path);
//
// Lifetime and threads: static records live until the process ends; records made at run time are
// plain values. The list is built before the program's entry runs and only walked afterwards; a
// record's text is not locked (SetText must not run while another thread reads that record).
#pragma once

#include "core/callback.h"
#include "core/string.h"

namespace kestrix {

// The process-wide hook every formatted localized text passes through: function(context, text).
using TTextPostProcessor = TCallback<TString(const TString& text)>;

// Tag of the constructor that keeps a text exactly as given (no quote conversion).
struct TRawText {};
inline constexpr TRawText KRawText{};

class TLocalizedText {
public:
  // A static record: the default text (ASCII, sign-extended) after quote conversion, registered
  // at the front of the process-wide list. Only for objects that live until the process ends.
  TLocalizedText(const char* group, const char* key, const char* defaultText);
  // An ad-hoc record without group or key; the text goes through the quote conversion.
  explicit TLocalizedText(const TString& text);
  // An ad-hoc record without group or key holding the text exactly as given.
  TLocalizedText(const TString& text, TRawText);
  // An ad-hoc record from a char text (sign-extended) after quote conversion.
  explicit TLocalizedText(const char* text);
  // A record with a key but no group, holding the text as given.
  TLocalizedText(const char* key, const TString& text);
  // The pattern's text with "$1" ... "$5" replaced by the arguments, cut to 1999 units, then
  // passed through the post-processor; a text without such a placeholder as it stands (the text
  // of AStringHelper::SFormatText). It keeps the pattern's key and has no group.
  TLocalizedText(const TLocalizedText& pattern, TString a1, TString a2 = TString(),
                 TString a3 = TString(), TString a4 = TString(), TString a5 = TString());
  // A copy: the same text (shared), group, key and next record; not itself registered.
  TLocalizedText(const TLocalizedText& other) = default;
  // Assignment would splice a registered record out of the list; records are not assigned.
  TLocalizedText& operator=(const TLocalizedText&) = delete;
  ~TLocalizedText() = default;

  // The current text (sharing its buffer).
  TString GetText() const { return mText; }
  // Replaces the text as given (translations; no quote conversion).
  void SetText(const TString& text) { mText = text; }
  // The built-in text a static record was made with, after quote conversion: the English text
  // that stays when no language file gives one. Empty for records made at run time.
  TString GetDefaultText() const;
  // The group, or "" when there is none.
  const char* GetGroup() const { return mGroup != nullptr ? mGroup : ""; }
  // The key, or "OnTheFlyText" when there is none.
  const char* GetKey() const { return mKey != nullptr ? mKey : "OnTheFlyText"; }

  // The most recently registered record; null before the first one.
  static TLocalizedText* SFirst();
  // The record registered before this one, or null for the last one.
  TLocalizedText* GetNext() const { return mNext; }
  // The most recently registered record with this group and key (byte-wise, case-sensitive),
  // or null when there is none.
  static TLocalizedText* SFind(const char* group, const char* key);

  // Whether the key begins with one of the category prefixes ("sError", "sInfoText",
  // "sInfoTextHeader", "sDialog", "sStatus", "sManeuver", "sMenu", "sControl", "sOs", "sDoc",
  // "sSeperator", "sProductText", "sLesson"); false for null.
  static bool IsCategorizedKey(const char* key);

  // Replaces the post-processor of formatted texts (the start value returns its input). Meant for
  // the loading of a language, while no other thread formats texts.
  static void SSetPostProcessor(TTextPostProcessor processor);

  // The quote conversion of default and ad-hoc texts: `` to U+201C, ` to U+2018, '' to U+201D
  // and ' to U+2019.
  static TString SConvertQuotes(const TString& text);

private:
  TString mText;
  const char* mGroup = nullptr;
  const char* mKey = nullptr;
  const char* mDefault = nullptr;
  TLocalizedText* mNext = nullptr;
};

// The copy form of the record interface: the same as the copy constructor.
inline TLocalizedText CopyTextRecord(const TLocalizedText& source) {
  return source;
}

} // namespace kestrix
