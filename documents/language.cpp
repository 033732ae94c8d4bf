// Language selection: the current language, "Language.cfg", the language files' names and
// folders, and the installed languages.
#include "documents/language.h"

#include <string>

#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"
#include "core/systeminfo.h"
#include "documents/languagefile.h"
#include "documents/textstream.h"
#include "environment/appenv.h"
#include "environment/file.h"
#include "environment/filetype.h"

namespace kestrix {
namespace {

// The word language files are named by, whatever the application.
constexpr char KLanguageFileProduct[] = "Kivo";
// The log channel of the language files' failures that are not shown.
constexpr char KLogChannel[] = "Language";
// The letters of a code.
constexpr int32_t KLanguageCodeLength = 2;

// Lower-case letters do not count, so "en" is not accepted as a code anywhere in this file.
bool IsCodeLetter(char16_t unit) {
  return unit >= u'A' && unit <= u'Z';
}

// Whether the text is exactly two letters "A".."Z".
bool IsLanguageCode(const TString& text) {
  // The length is tested first, so both At calls stay within the text.
  return text.Length() == KLanguageCodeLength && IsCodeLetter(text.At(0)) &&
         IsCodeLetter(text.At(1));
}

// "Language.cfg" in the preferences folder; false when no application environment is installed.
bool LanguageConfigFile(TFileDesc& file) {
  const TPtr<NAppEnv::TBaseAppEnv> environment = NAppEnv::SGetAppEnv();
  if (environment.Get() == nullptr) {
    return false;
  }
  file =
      TFileDesc(environment->GetPreferencesDirectory(), ALanguageHelper::SLanguageConfigFileName());
  return true;
}

// The rules are tried in falling priority: the option, the acceptance test setting, the saved
// file, then the default. A rule that cannot decide returns false and the next one is asked, so a
// result always comes out.
TString ComputeCurrentLanguage() {
  TString code;
  if (ALanguageHelper::SGetLanguageOption(code)) {
    return code;
  }
  // Stands before the saved language so that an acceptance test run does not depend on the user's
  // Language.cfg, yet after the option, which can still choose another language.
  if (TOptionRegistry::SGetOption("AcceptanceTestsRun")) {
    return TString("EN");
  }
  if (ALanguageHelper::SReadSavedLanguage(code)) {
    return code;
  }
  return TString(GetDefaultLanguageCode());
}

} // namespace

TString ALanguageHelper::SGetCurrentLanguage() {
  static TString current;
  // An empty text marks "not computed yet". Once set, the language stays for the whole process, so
  // a later SSaveLanguage does not change what this returns.
  if (current.IsEmpty()) {
    current = ComputeCurrentLanguage();
  }
  return current;
}

bool ALanguageHelper::SGetLanguageOption(TString& code) {
  const TOptionLookup option = TOptionRegistry::SGetOption("_Language");
  if (!option) {
    return false;
  }
  const TString value = TString::FromUtf8(option.GetValueText());
  // A malformed value such as "en" or "ENG" is treated like a missing option, and the caller's
  // code is left unchanged.
  if (!IsLanguageCode(value)) {
    return false;
  }
  code = value;
  return true;
}

bool ALanguageHelper::SReadSavedLanguage(TString& code) {
  TFileDesc file;
  if (!LanguageConfigFile(file)) {
    return false;
  }
  try {
    bool isFolder = false;
    // A folder bearing the file's name counts as no saved language, and no attempt is made to open
    // it.
    if (!file.Exists(&isFolder) || isFolder) {
      return false;
    }
    TPtr<AFile> device = SNewFileDevicePtr();
    device->SetFileDesc(file);
    device->Open(AStreamDevice::KRead);
    char bytes[2] = {};
    // Only the first two bytes matter: a file holding "DE" and a line break still gives "DE". A
    // file of one byte or none gives a shorter text, which the length test in IsLanguageCode
    // rejects.
    const int32_t actual = device->ReadUpTo(bytes, 2);
    device->Close();
    const TString saved = TString::FromCharsN(bytes, actual);
    if (!IsLanguageCode(saved)) {
      return false;
    }
    // Assigned only after the check, so a false result leaves the caller's code untouched.
    code = saved;
    return true;
  } catch (const TException& error) {
    // The next rule decides; the log says why this one could not.
    ALogBase::SCurrentLog().Log(KLogChannel,
                                TString("Language.cfg not read: ") + error.GetMessage());
    return false;
  }
}

void ALanguageHelper::SSaveLanguage(const TString& code) {
  try {
    TFileDesc file;
    // The length must be known before At(0) and At(1) are used below. Leaving here also keeps a
    // previously saved file as it was, because nothing has been opened for writing.
    if (code.Length() < 2 || !LanguageConfigFile(file)) {
      return;
    }
    TPtr<AFile> device = SNewFileDevicePtr();
    device->SetFileDesc(file);
    device->SetFileType(KLanguageConfigFileType);
    device->Open(AStreamDevice::KWrite);
    // Each UTF-16 unit is cut to its low byte, which loses nothing for the letters A to Z. The
    // file is exactly these two bytes, the form SReadSavedLanguage expects.
    const char bytes[2] = {static_cast<char>(code.At(0) & 0xFF),
                           static_cast<char>(code.At(1) & 0xFF)};
    device->Write(bytes, 2);
    device->Close();
  } catch (const TException& error) {
    // The language is only remembered for the next process; this one keeps its language.
    ALogBase::SCurrentLog().Log(KLogChannel,
                                TString("Language.cfg not saved: ") + error.GetMessage());
  }
}

TString ALanguageHelper::SLanguageConfigFileName() {
  return TString("Language.cfg");
}

TString ALanguageHelper::SLanguageFileName(const TString& code) {
  // "DE" gives "Kivo-DE.lng". SLanguageCodeOfFileName compares against this result, so a change of
  // the pattern must also keep its prefix arithmetic right.
  return TString(KLanguageFileProduct) + "-" + code + ".lng";
}

TPtr<AResourceManager> ALanguageHelper::SGetLanguagesResourceManager() {
  static TPtr<AResourceManager> manager;
  // Created on first use and then shared by listing and opening, so the names found by
  // SGetAvailableLanguages are opened in the same folder.
  if (manager.Get() == nullptr) {
    manager = AResourceManager::SCreateNested(AResourceManager::SGetDefault().Get(),
                                              TString("Languages"));
  }
  return manager;
}

TDirectory ALanguageHelper::SGetLanguagesDirectory() {
  // The folder the default resource manager reads, so that a written file is the one read.
  TDirectory folder(AResourceManager::SGetDefault()->GetFullPath(TString("/")));
  // Must be the same folder name as in SGetLanguagesResourceManager, or written files would not be
  // found again.
  folder.Descend(TString("Languages"));
  return folder;
}

void ALanguageHelper::SGetAvailableLanguages(TBaseTypeList<TString>& codes,
                                             TBaseTypeList<TString>& names) {
  TBaseTypeList<TString> files;
  SGetLanguagesResourceManager()->ListFiles(TString("/"), TFileTypeSet::SOf({KLanguageFileType}),
                                            files);
  for (const auto* node : files) {
    const TString& name = node->Value();
    TString code;
    if (!SLanguageCodeOfFileName(name, code)) {
      continue;
    }
    const TString displayName = SReadLanguageDisplayName(name);
    // Covers a file without a name as well as one that could not be read, since
    // SReadLanguageDisplayName answers both with an empty text.
    if (displayName.IsEmpty()) {
      continue;
    }
    // Both lists grow together, after all the skips, so that entries at the same position belong
    // to one language. The lists are not cleared first; the caller passes them empty or gets the
    // languages added at the end.
    codes.Append(code);
    names.Append(displayName);
  }
}

bool ALanguageHelper::SLanguageCodeOfFileName(const TString& fileName, TString& code) {
  // The product word plus the hyphen: 4 + 1 = 5 for "Kivo-".
  const int32_t prefixLength =
      static_cast<int32_t>(std::char_traits<char>::length(KLanguageFileProduct)) + 1;
  // Guarantees that the two letters taken below exist; a name needs at least 5 + 2 = 7 characters
  // to pass.
  if (fileName.Length() < prefixLength + KLanguageCodeLength) {
    return false;
  }
  const TString candidate = fileName.Substring(prefixLength, KLanguageCodeLength);
  // Rebuilding the whole name from the candidate checks prefix, hyphen and ending in one
  // comparison. "Kivo-DE.lng" passes, while "Kivo-DE-old.lng" yields "DE" but fails the
  // comparison.
  if (!IsLanguageCode(candidate) || fileName != SLanguageFileName(candidate)) {
    return false;
  }
  code = candidate;
  return true;
}

TString ALanguageHelper::SReadLanguageDisplayName(const TString& fileName) {
  try {
    TPtr<AStreamDevice> device = SGetLanguagesResourceManager()->OpenFile(fileName);
    if (device.Get() == nullptr) {
      return TString();
    }
    TPtr<ATextStream> stream = new ATextStream;
    stream->SetDevice(device.Get());
    // The encoding is set by hand only when the file carries no byte order mark; otherwise the
    // detected one stays in force.
    if (!stream->DetectByteOrderMark()) {
      stream->SetEncoding(false, 0);
    }
    TString name;
    // Only the first string of the file is read, as that is the language's display name; the rest
    // is left alone.
    stream->ReadString(name);
    device->Close();
    return name;
  } catch (const TException& error) {
    // The language is not offered; the log says why.
    ALogBase::SCurrentLog().Log(KLogChannel, fileName + " not read: " + error.GetMessage());
    return TString();
  }
}

} // namespace kestrix
