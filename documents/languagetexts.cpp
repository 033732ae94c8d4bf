// Localized texts: the text records filled from the language files, their post-processing, the
// language file written from them, and the French elision.
#include "core/error.h"
#include "core/exception.h"
#include "core/stringhelpers.h"
#include "documents/language.h"
#include "documents/languagefile.h"
#include "environment/file.h"

namespace kestrix {

// Group and key are what SLoadLanguage looks up in a file; the third argument is the built-in text
// that SClearTexts restores. This record is needed just when "EN" could not be loaded, so its
// built-in text must stay readable by itself.
TLocalizedText TLanguageHelperTexts::sErrorInstallationCorrupt(
    "ALanguageHelper", "sErrorInstallationCorrupt",
    "The installation is corrupt, please re-install");
// "$1" takes the file name that SLoadLanguage passes to ShowMessage.
TLocalizedText TLanguageHelperTexts::sErrorReadingLanguageFile(
    "ALanguageHelper", "sErrorReadingLanguageFile",
    "Error while reading the language dependent text file ``$1''.");
TLocalizedText
    TLanguageHelperTexts::sErrorWritingLanguageFile("ALanguageHelper", "sErrorWritingLanguageFile",
                                                    "Error while writing language file.");
TLocalizedText
    TLanguageHelperTexts::sInfoLanguageFileWritten("ALanguageHelper", "sInfoLanguageFileWritten",
                                                   "Language file was written to ``$1''");

namespace {

constexpr char16_t KTextDummy[] = u"TextDummy";
// Must equal the length of KTextDummy without its terminator; StripTextDummy uses it both to
// compare and to skip.
constexpr int32_t KTextDummyLength = 9;
// KTextDummy with ": " behind it, a form that StripTextDummy takes off again completely.
constexpr char16_t KTextDummyMark[] = u"TextDummy: ";
constexpr char16_t KTextNotAvailable[] = u"(Text not available yet)";
constexpr char16_t KElisionVowels[] = u"aeiouAEIOU";

// Calls the function with every text record, newest first.
template <class Function> void ForEachRecord(Function function) {
  // The next record is fetched after the call, so the function may change a record's text but must
  // not take the record out of the chain.
  for (TLocalizedText* record = TLocalizedText::SFirst(); record != nullptr;
       record = record->GetNext()) {
    function(*record);
  }
}

TString GroupOf(const TLocalizedText& record) {
  return TString(record.GetGroup());
}

TString KeyOf(const TLocalizedText& record) {
  return TString(record.GetKey());
}

bool IsElisionVowel(char16_t unit) {
  // Only these ten units count: before an accented vowel or an "h", " de " stays as it is.
  return std::u16string_view(KElisionVowels).find(unit) != std::u16string_view::npos;
}

TString ElideFrench(void*, const TString& text) {
  return ALanguageHelper::SApplyFrenchElision(text);
}

// The text without a leading "TextDummy" placeholder (see SReplaceTextDummies); false when it
// does not begin with one.
bool StripTextDummy(const TString& text, TString& rest) {
  // The length is tested first so that Substring never asks for more than the text has.
  // "textdummy:  Open" gives "Open"; "TextDummy" alone leaves nothing and becomes the
  // not-available text. Colon and blanks are optional, so "TextDummyOpen" also gives "Open". On
  // false, rest is not touched.
  if (text.Length() < KTextDummyLength ||
      !text.Substring(0, KTextDummyLength).EqualsNoCase(TString(KTextDummy))) {
    return false;
  }
  int32_t position = KTextDummyLength;
  if (position < text.Length() && text.At(position) == u':') {
    ++position;
  }
  while (position < text.Length() && text.At(position) == u' ') {
    ++position;
  }
  rest = text.Substring(position);
  if (rest.IsEmpty()) {
    rest = TString(KTextNotAvailable);
  }
  return true;
}

} // namespace

void ALanguageHelper::SInitTexts() {
  // Clearing first removes what an earlier run or language left and makes the built-in error texts
  // available to the loads below.
  SClearTexts();
  if (!SLoadLanguage(TString("EN"))) {
    TException::SThrow(TLanguageHelperTexts::sErrorInstallationCorrupt);
  }
  const TString current = SGetCurrentLanguage();
  if (current != "EN") {
    // The result is dropped on purpose: without a usable file for the current language the English
    // texts stay and the start goes on. Keys missing from that file keep their English text too.
    static_cast<void>(SLoadLanguage(current));
  }
  // Runs once, after both loads, so that English texts left in place are processed like the
  // translated ones.
  SPostProcessTexts();
}

bool ALanguageHelper::SLoadLanguage(const TString& code) {
  const TString fileName = SLanguageFileName(code);
  try {
    const TPtr<AResourceManager> manager = SGetLanguagesResourceManager();
    // A missing file is a plain false without a message box; only an exception while opening or
    // reading shows one.
    if (!manager->FileExists(fileName)) {
      return false;
    }
    bool loaded = false;
    if (const TPtr<AStreamDevice> device = manager->OpenFile(fileName); device.Get() != nullptr) {
      // The whole file is parsed before the first record changes, so a syntax error near its end
      // cannot leave half the texts translated.
      const TPtr<ALanguageFileData> data = ALanguageFileData::SNewFromDevice(device.Get());
      ForEachRecord([&data](TLocalizedText& record) {
        TString text;
        if (data->Lookup(GroupOf(record), KeyOf(record), text)) {
          record.SetText(text);
        }
      });
      loaded = true;
    }
    // This depends on the code and on having got past the FileExists test, not on loaded: the
    // elision is installed even when OpenFile returned null.
    if (code == "FR") {
      AStringHelper::SSetTextPostProcessor(TTextPostProcessor{nullptr, &ElideFrench});
    }
    return loaded;
  } catch (const TException& error) {
    error.ShowMessage(TLanguageHelperTexts::sErrorReadingLanguageFile, fileName);
    return false;
  }
}

void ALanguageHelper::SClearTexts() {
  ForEachRecord([](TLocalizedText& record) { record.SetText(record.GetDefaultText()); });
}

void ALanguageHelper::SPostProcessTexts() {
  // The order matters: text brought in by a variable does not pass through the quote step, while
  // the placeholder step sees the expanded text.
  SNormalizeAllQuotes();
  SExpandAllTextVariables();
  SReplaceTextDummies();
}

void ALanguageHelper::SNormalizeAllQuotes() {
  ForEachRecord([](TLocalizedText& record) {
    record.SetText(AStringHelper::SNormalizeQuotes(record.GetText()));
  });
}

void ALanguageHelper::SExpandAllTextVariables() {
  ForEachRecord([](TLocalizedText& record) {
    TString text = record.GetText();
    AStringHelper::SExpandTextVariables(text);
    record.SetText(text);
  });
}

void ALanguageHelper::SReplaceTextDummies() {
  ForEachRecord([](TLocalizedText& record) {
    TString rest;
    // Only marked texts are written back; an empty text without the mark stays empty, and
    // SHasEmptyTexts still finds it.
    if (StripTextDummy(record.GetText(), rest)) {
      record.SetText(rest);
    }
  });
}

void ALanguageHelper::SMarkTextDummies() {
  const TString mark(KTextDummyMark);
  ForEachRecord([&mark](TLocalizedText& record) {
    const TString text = record.GetText();
    // The test is exact, including case, colon and blank, so a second run adds no second mark to
    // texts marked by the first.
    if (!text.StartsWith(mark)) {
      record.SetText(mark + text);
    }
  });
}

bool ALanguageHelper::SHasEmptyTexts() {
  bool empty = false;
  ForEachRecord([&empty](TLocalizedText& record) { empty = empty || record.GetText().IsEmpty(); });
  return empty;
}

void ALanguageHelper::SWriteLanguageFile(const TString& fileName, const TString& header) {
  try {
    const TFileDesc file(SGetLanguagesDirectory(),
                         EnsureTypeExtension(fileName, KLanguageFileType));
    const TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
    // The records are written as they stand now: after SInitTexts, that means with quotes
    // normalized, variables expanded and placeholders replaced. SetText sorts them as they come,
    // so the order of the records does not matter.
    ForEachRecord([&data](TLocalizedText& record) {
      data->SetText(GroupOf(record), KeyOf(record), record.GetText());
    });
    data->WriteFile(file, header);
    static_cast<void>(
        ShowMessageBox(0, TLanguageHelperTexts::sInfoLanguageFileWritten, 0, file.GetFullPath()));
  } catch (const TException& error) {
    error.ShowMessage(TLanguageHelperTexts::sErrorWritingLanguageFile);
  }
}

TString ALanguageHelper::SApplyFrenchElision(const TString& text) {
  if (text.Length() < 4) {
    return text;
  }
  std::u16string units = text.ToStdWString();
  // The size is read anew on each pass because a replacement shortens the text by one unit, and i
  // + 4 below it keeps the vowel test in range. In "nom de ami" the blank is at 3 and the vowel at
  // 7; the three units from 4 on become "d'", giving "nom d'ami".
  for (size_t i = 1; i + 4 < units.size(); ++i) {
    if (units[i] == u' ' && units[i + 1] == u'd' && units[i + 2] == u'e' && units[i + 3] == u' ' &&
        IsElisionVowel(units[i + 4])) {
      units.replace(i + 1, 3, u"d'");
    }
  }
  return TString::FromStdWString(units);
}

} // namespace kestrix
