// ALanguageHelper: which language the user interface speaks (a two-letter code, decided once per
// process), where its language files lie, and the localized text records filled from them. At
// start-up an application fills every text record (core/localizedtext.h) from the files:
//
//   ALanguageHelper::SInitTexts();   // English first, then the current language over it
//
// The caches are made on first use and kept until the process ends. Thread-safety: none; the texts
// and the caches are process-wide and changed without locks, on the main thread at start-up. The
// rules and failures: documents/design.md.
#pragma once

#include <cstdint>

#include "core/list.h"
#include "core/localizedtext.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/resourcemanager.h"

namespace kestrix {

// The file-type row of "Language.cfg" (".cfg", preferences files).
inline constexpr int32_t KLanguageConfigFileType = 13;

// The text records of group "ALanguageHelper".
struct TLanguageHelperTexts {
  static TLocalizedText sErrorInstallationCorrupt;
  static TLocalizedText sErrorReadingLanguageFile;
  static TLocalizedText sErrorWritingLanguageFile;
  static TLocalizedText sInfoLanguageFileWritten;
};

class ALanguageHelper {
public:
  // --- Language selection --------------------------------------------------------------------

  // The current language code, decided on the first call and fixed afterwards.
  static TString SGetCurrentLanguage();
  // The value of the option "_Language" when it is exactly two letters "A".."Z".
  [[nodiscard]] static bool SGetLanguageOption(TString& code);
  // The first two bytes of "Language.cfg" in the preferences folder when both are "A".."Z".
  [[nodiscard]] static bool SReadSavedLanguage(TString& code);
  // Writes the two letters of the code as "Language.cfg" into the preferences folder, for the
  // next process; failures are dropped and the current language stays.
  static void SSaveLanguage(const TString& code);
  // "Language.cfg".
  static TString SLanguageConfigFileName();
  // "Kivo-" + code + ".lng", for every application: the one pattern of listing and loading.
  static TString SLanguageFileName(const TString& code);
  // The code of a language file's name: true when the name is SLanguageFileName of a code of
  // two letters "A".."Z".
  [[nodiscard]] static bool SLanguageCodeOfFileName(const TString& fileName, TString& code);
  // The resource manager of the Resources' "Languages" folder (the default manager's).
  static TPtr<AResourceManager> SGetLanguagesResourceManager();
  // The "Languages" folder of the Resources, for writing; throws the folder error when missing.
  static TDirectory SGetLanguagesDirectory();
  // The installed languages in listing order: the codes and display names of the files named as
  // SLanguageFileName names them (so every language offered is one SLoadLanguage finds) whose
  // display name is not empty.
  static void SGetAvailableLanguages(TBaseTypeList<TString>& codes, TBaseTypeList<TString>& names);
  // The first string of the language file: its display name; empty when it cannot be read.
  static TString SReadLanguageDisplayName(const TString& fileName);

  // --- Localized texts -----------------------------------------------------------------------

  // Resets every text to its built-in one, loads "EN" (throws "sErrorInstallationCorrupt" when
  // that fails), loads the current language over it, then post-processes every text. A record
  // that no file names keeps its built-in English text (empty for most records), so the failure
  // messages of the framework's own records are never empty.
  static void SInitTexts();
  // Gives every record that the code's file names its text from there; true when the file was
  // read. A file that fails to read changes nothing and is reported in a message box. Loading
  // "FR" installs the French post-processor when its file exists.
  [[nodiscard]] static bool SLoadLanguage(const TString& code);
  // Every text back to the record's built-in text (TLocalizedText::GetDefaultText).
  static void SClearTexts();
  // SNormalizeAllQuotes, SExpandAllTextVariables, then SReplaceTextDummies.
  static void SPostProcessTexts();
  // Typographic quotes become straight ones in every text.
  static void SNormalizeAllQuotes();
  // Text variables ("$" and a name) expanded in every text.
  static void SExpandAllTextVariables();
  // Texts beginning with "TextDummy" (any case) lose it, a following ":" and blanks; a text left
  // empty becomes "(Text not available yet)".
  static void SReplaceTextDummies();
  // "TextDummy: " put before every text that does not begin with it.
  static void SMarkTextDummies();
  // Whether a record's text is empty.
  static bool SHasEmptyTexts();
  // Writes every record's current text into the file of the Languages folder, sorted by group
  // and key, and reports in a message box where it went or why it failed.
  static void SWriteLanguageFile(const TString& fileName, const TString& header);
  // French elision: every " de " before a word beginning with a vowel of "aeiouAEIOU" becomes
  // " d'"; texts shorter than four units are unchanged.
  static TString SApplyFrenchElision(const TString& text);
};

} // namespace kestrix
