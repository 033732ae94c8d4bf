// Localized text records: the process-wide list of static records, the constructors with their
// quote conversion, and the lookup by group and key.
//
// The list head is constant-initialised to null, so records of any source file may register
// during static initialisation whatever the order of the files; registration puts a record at the
// front, so the list holds the records in the reverse order of their construction.
#include "core/localizedtext.h"

#include <array>
#include <cstring>
#include <string>

namespace kestrix {
namespace {

constinit TLocalizedText* gFirstRecord = nullptr;

constexpr char16_t kGraveAccent = u'`';
constexpr char16_t kApostrophe = u'\'';

// Key prefixes of the categories, tested in this order.
constexpr const char* kKeyCategories[] = {
    "sError",     "sInfoText",    "sInfoTextHeader", "sDialog", "sStatus",
    "sManeuver",  "sMenu",        "sControl",        "sOs",     "sDoc",
    "sSeperator", "sProductText", "sLesson",
};

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

TString KeepText(void*, const TString& text) {
  return text;
}

constinit TTextPostProcessor gPostProcessor{nullptr, &KeepText};

// The room of a formatted text: 1999 units and the terminator.
constexpr size_t kFormatBufferUnits = 2000;

// The text with "$1" ... "$5" replaced by the arguments, cut to 1999 units, post-processed; a text
// without such a placeholder as it stands.
TString FillPlaceholders(const TString& source, const std::array<const TString*, 5>& arguments) {
  if (source.IsEmpty())
    return source;
  std::array<char16_t, kFormatBufferUnits> buffer;
  const size_t room = buffer.size() - 1;
  size_t used = 0;
  bool replaced = false;
  const char16_t* units = source.Data();
  for (size_t i = 0; units[i] != 0;) {
    if (units[i] == u'$' && units[i + 1] >= u'1' && units[i + 1] <= u'5') {
      for (const char16_t* from = arguments[units[i + 1] - u'1']->Data(); *from != 0 && used < room;
           ++from)
        buffer[used++] = *from;
      i += 2;
      replaced = true;
      continue;
    }
    if (used == room)
      break;
    buffer[used++] = units[i++];
  }
  if (!replaced)
    return source;
  return gPostProcessor(TString::FromWideN(buffer.data(), static_cast<int32_t>(used)));
}

} // namespace

TLocalizedText::TLocalizedText(const char* group, const char* key, const char* defaultText)
    : mText(SConvertQuotes(TString(defaultText))), mGroup(group), mKey(key), mDefault(defaultText),
      mNext(gFirstRecord) {
  gFirstRecord = this;
}

TString TLocalizedText::GetDefaultText() const {
  return mDefault == nullptr ? TString() : SConvertQuotes(TString(mDefault));
}

TLocalizedText::TLocalizedText(const TString& text) : mText(SConvertQuotes(text)) {}

TLocalizedText::TLocalizedText(const TString& text, TRawText) : mText(text) {}

TLocalizedText::TLocalizedText(const char* text) : mText(SConvertQuotes(TString(text))) {}

TLocalizedText::TLocalizedText(const char* key, const TString& text) : mText(text), mKey(key) {}

TLocalizedText::TLocalizedText(const TLocalizedText& pattern, TString a1, TString a2, TString a3,
                               TString a4, TString a5)
    : mText(FillPlaceholders(pattern.mText, {&a1, &a2, &a3, &a4, &a5})), mKey(pattern.mKey) {}

void TLocalizedText::SSetPostProcessor(TTextPostProcessor processor) {
  gPostProcessor = processor;
}

TLocalizedText* TLocalizedText::SFirst() {
  return gFirstRecord;
}

TLocalizedText* TLocalizedText::SFind(const char* group, const char* key) {
  for (TLocalizedText* record = gFirstRecord; record != nullptr; record = record->mNext) {
    if (std::strcmp(record->GetGroup(), group) == 0 && std::strcmp(record->GetKey(), key) == 0)
      return record;
  }
  return nullptr;
}

bool TLocalizedText::IsCategorizedKey(const char* key) {
  if (key == nullptr)
    return false;
  for (const char* prefix : kKeyCategories) {
    if (StartsWith(key, prefix))
      return true;
  }
  return false;
}

TString TLocalizedText::SConvertQuotes(const TString& text) {
  const std::u16string_view units = text.View();
  if (units.find_first_of(u"`'") == std::u16string_view::npos)
    return text;
  std::u16string converted;
  converted.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit != kGraveAccent && unit != kApostrophe) {
      converted.push_back(unit);
      continue;
    }
    const bool doubled = i + 1 < units.size() && units[i + 1] == unit;
    if (unit == kGraveAccent)
      converted.push_back(doubled ? u'\u201C' : u'\u2018');
    else
      converted.push_back(doubled ? u'\u201D' : u'\u2019');
    if (doubled)
      ++i;
  }
  return TString::FromStdWString(converted);
}

} // namespace kestrix
