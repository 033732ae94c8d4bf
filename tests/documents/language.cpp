// Languages: the rules of the current language and the saved language in child processes, the
// installed languages, the text records filled from the English and the current language's files
// on a temporary Resources tree, their post-processing, the written language file and the French
// elision.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/localizedtext.h"
#include "core/options.h"
#include "core/ptr.h"
#include "core/stringhelpers.h"
#include "documents/documenttexts.h"
#include "documents/language.h"
#include "documents/languagefile.h"
#include "environment/appenv.h"
#include "environment/file.h"
#include "environment/pcappenv.h"
#include "environment/resourcemanager.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// These records are static and shared by the whole test program, so a text set or loaded by one
// test is still there for the next. A test therefore sets or loads a record before it checks it.
// The class name and key given here are what a language file must use to fill the record.
TLocalizedText sBoth("LanguageTest", "sBoth", "");
TLocalizedText sEnglishOnly("LanguageTest", "sEnglishOnly", "");
// None of the language files written here names this key, which makes it the probe for a text that
// loading cannot fill.
TLocalizedText sNowhere("LanguageTest", "sNowhere", "");
TLocalizedText sQuote("LanguageTest", "sQuote", "");
TLocalizedText sDummy("LanguageTest", "sDummy", "");
TLocalizedText sVariable("LanguageTest", "sVariable", "");
TLocalizedText sPattern("LanguageTest", "sPattern", "");

std::string Utf8(const TString& text) {
  return text.ToUtf8StdString();
}

// The Resources folder of this test program with its "Languages" folder. The default resource
// manager points at it, the identity and the environment (in a temporary home) are the updater's
// and the option "_Language" makes "DE" the current language, all before the language helper is
// first used.
const test::TempFolder& Resources() {
  // Function statics keep the folder in place until the process ends, because the resource manager
  // set below goes on pointing into it after the first test is over.
  static test::TempFolder folder;
  // The lambda runs once, on the first call, so each test can call Resources() freely. The order
  // inside matters: resource manager, identity and temporary home have to be in place before
  // InitAppEnv() runs.
  static const bool made = [] {
    std::filesystem::create_directory(folder / "Languages");
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder.Path() + "/"))));
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    // Static, so that the temporary home outlasts this lambda. A plain local would be destroyed
    // before the first test used the environment set up in it.
    static test::TempHome home;
    InitAppEnv();
    TOptionRegistry::SSetOption(TOption("_Language", "DE"));
    return true;
  }();
  // Only the side effects of the initializer are wanted; the cast keeps the compiler from
  // reporting an unused variable.
  static_cast<void>(made);
  return folder;
}

std::string LanguagePath(const std::string& name) {
  // Going through Resources() means that asking for a path is enough to set up the whole
  // environment.
  return Resources() / ("Languages/" + name);
}

void PutLanguageFile(const std::string& name, const std::string& bytes) {
  // A fatal assertion needs a function returning void and leaves only that function: after a
  // failed write the calling test is marked failed but still runs on.
  ASSERT_TRUE(test::WriteFile(LanguagePath(name), bytes));
}

// The texts of the message boxes shown while the object lives.
class TBoxRecorder {
public:
  // The list is static and outlives each recorder, so it is emptied here. List and callback are
  // shared, so only one recorder may live at a time: a second would clear the first one's boxes
  // and, when destroyed, take away its callback.
  TBoxRecorder() {
    SBoxes().clear();
    SetMessageBoxCallback(&Record);
  }
  ~TBoxRecorder() { SetMessageBoxCallback(nullptr); }
  // The destructor of a copy would remove the callback while the original was still recording.
  TBoxRecorder(const TBoxRecorder&) = delete;
  TBoxRecorder& operator=(const TBoxRecorder&) = delete;

  const std::vector<std::string>& Boxes() const { return SBoxes(); }

private:
  // The callback is a plain function without an object, so the texts are kept in a static it can
  // reach.
  static std::vector<std::string>& SBoxes() {
    static std::vector<std::string> boxes;
    return boxes;
  }
  // Keeps just the text and answers 0 at once, so nothing waits for a user.
  static int32_t Record(int32_t, const TString&, const TString& text, const char*, int32_t, bool) {
    SBoxes().push_back(Utf8(text));
    return 0;
  }
};

// --- Selection, in child processes ------------------------------------------------------------

class LanguageSelection : public testing::Test {
protected:
  // The updater's preferences folder in the temporary home.
  std::string Preferences() const {
    // Has to match the folder that the child program works out from its own identity; otherwise a
    // file placed here would not be found by it.
    return mHome.Path() + "/.config/Kestrix/Updater 1.0/Preferences";
  }

  // What the child prints for the arguments.
  std::string Child(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::HelperPath("documents_languagechild"));
    std::string output;
    // A non-expected exit status marks the test failed but does not stop it; the output is still
    // returned and compared.
    EXPECT_EQ(test::RunProgram(arguments, &output), 0);
    // Cuts at the first line feed, so only the first line counts. Without a line feed, find()
    // returns end() and nothing is erased.
    output.erase(std::find(output.begin(), output.end(), '\n'), output.end());
    return output;
  }

  test::TempHome mHome;
  // The children inherit this environment. Clearing the four locale variables keeps the settings
  // of the machine running the tests from deciding the language; a test then sets just the ones it
  // needs.
  test::EnvironmentScope mLocale{
      {"LANGUAGE", nullptr}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", nullptr}};
};

// The rows walk down the order of the rules. A valid option beats the saved FR. In an acceptance
// run without a valid option the result is EN, even with FR saved, and the value 0 does not switch
// that run off. Without that option, the invalid "DEU" is passed over for the saved IT. The
// lower-case "ja" is no saved language, so LANGUAGE=fr wins over LANG=de_DE. With neither a file
// nor LANGUAGE, LANG decides.
TEST_F(LanguageSelection, TheFirstRuleThatGivesACodeDecides) {
  const struct {
    std::vector<std::string> options;
    const char* saved; // bytes of "Language.cfg"; null: no file
    const char* lang;
    const char* language;
    const char* expected;
  } cases[] = {
      {{"-_Language=DE", "-AcceptanceTestsRun"}, "FR", "it_IT.UTF-8", nullptr, "DE"},
      {{"-_Language=de", "-AcceptanceTestsRun=0"}, "FR", "it_IT.UTF-8", nullptr, "EN"},
      {{"-_Language=DEU"}, "IT\r\n", "de_DE.UTF-8", nullptr, "IT"},
      {{}, "ja", "de_DE.UTF-8", "fr", "FR"},
      {{}, nullptr, "de_DE.UTF-8", nullptr, "DE"},
  };
  for (const auto& c : cases) {
    // Otherwise the file of an earlier row would still be there for a row that wants none.
    std::filesystem::remove_all(Preferences());
    if (c.saved != nullptr) {
      std::filesystem::create_directories(Preferences());
      ASSERT_TRUE(test::WriteFile(Preferences() + "/Language.cfg", c.saved));
    }
    // Lives for one row, so its values do not carry over to the next.
    test::EnvironmentScope locale{{"LANG", c.lang}, {"LANGUAGE", c.language}};
    std::vector<std::string> arguments = c.options;
    arguments.emplace_back("current");
    EXPECT_EQ(Child(arguments), c.expected) << c.expected;
  }
}

TEST_F(LanguageSelection, ASavedLanguageIsCurrentInTheNextProcess) {
  std::filesystem::create_directories(Preferences());
  ASSERT_TRUE(test::WriteFile(Preferences() + "/Language.cfg", "DE"));
  // Saving does not switch the running process: the child still answers DE for both codes it
  // prints, and only the next process starts with IT.
  EXPECT_EQ(Child({"save", "IT"}), "DE DE");
  EXPECT_EQ(test::ReadFile(Preferences() + "/Language.cfg"), "IT");
  EXPECT_EQ(Child({"current"}), "IT");
  // The option goes before the saved language here too, without an acceptance run.
  EXPECT_EQ(Child({"-_Language=FR", "current"}), "FR");

  // A folder in the file's place: nothing is saved and the rules go on.
  std::filesystem::remove(Preferences() + "/Language.cfg");
  std::filesystem::create_directory(Preferences() + "/Language.cfg");
  // The folder cannot be read as a saved language, so the locale rule is reached and needs a value
  // to give.
  test::EnvironmentScope locale{{"LANG", "fr_FR.UTF-8"}};
  // The child still has to exit with status 0, so a save that fails must not end the program.
  EXPECT_EQ(Child({"save", "DE"}), "FR FR");
  EXPECT_TRUE(std::filesystem::is_directory(Preferences() + "/Language.cfg"));
}

TEST(LanguageRules, TheOptionCountsOnlyAsTwoUpperCaseLetters) {
  Resources();
  // The option has to match as a whole: "DEU" and "DE " are refused and not cut to DE. The last
  // value is two characters, a non-ASCII capital and B, and shows that other capitals do not
  // count. Its literal is split because B is a hex digit and would otherwise be taken into the
  // escape before it.
  const struct {
    const char* value; // null: the option without a value
    const char* expected;
  } cases[] = {{"DE", "DE"},
               {"JA", "JA"},
               {"de", ""},
               {"DEU", ""},
               {"D", ""},
               {"", ""},
               {"D1", ""},
               {"DE ", ""},
               {nullptr, ""},
               {"\xC3\x84"
                "B",
                ""}};
  for (const auto& c : cases) {
    TOptionRegistry::SSetOption(c.value ? TOption("_Language", c.value) : TOption("_Language"));
    // A marker no row can produce: if it is still there after a refusal, the output argument was
    // left alone.
    TString code("--");
    const bool found = ALanguageHelper::SGetLanguageOption(code);
    EXPECT_EQ(found ? Utf8(code) : "", c.expected) << (c.value ? c.value : "(none)");
    // The counterpart to the check above: the code changes exactly when the call reports success.
    EXPECT_EQ(Utf8(code), found ? c.expected : "--");
  }
  // An option that is absent is a case of its own, apart from one present without a value.
  TOptionRegistry::SRemoveOption("_Language");
  TString code;
  EXPECT_FALSE(ALanguageHelper::SGetLanguageOption(code));
  // Puts back the value set by Resources(), since later tests load texts with DE as the current
  // language.
  TOptionRegistry::SSetOption(TOption("_Language", "DE"));
}

TEST(LanguageRules, TheSavedLanguageIsTheFirstTwoBytesOfLanguageCfg) {
  Resources();
  // The file name is appended directly, so the path string has to end with a separator.
  const std::string file =
      NAppEnv::SGetPreferencesDirectory().GetPathString().ToUtf8StdString() + "Language.cfg";
  // Unlike the option, the file may hold more than the code: "FRA" gives FR and a line end after
  // IT is ignored. The two bytes must still be upper-case ASCII letters, so " DE" fails on its
  // leading space. The row with a zero byte passes its length, as a string made from the bare
  // literal would stop at that byte.
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {{"DE", "DE"},
               {"IT\r\n", "IT"},
               {"FRA", "FR"},
               {"ja", ""},
               {"D", ""},
               {"", ""},
               {std::string("D\0", 2), ""},
               {"\xC4"
                "E",
                ""},
               {"1A", ""},
               {" DE", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(test::WriteFile(file, c.bytes));
    TString code;
    EXPECT_EQ(ALanguageHelper::SReadSavedLanguage(code) ? Utf8(code) : "", c.expected) << c.bytes;
  }
  std::filesystem::remove(file);
  TString code;
  EXPECT_FALSE(ALanguageHelper::SReadSavedLanguage(code));
  // Writes the bare code without a line end, which the comparison of the whole file checks.
  ALanguageHelper::SSaveLanguage(TString("ES"));
  EXPECT_EQ(test::ReadFile(file), "ES");
  EXPECT_TRUE(ALanguageHelper::SReadSavedLanguage(code));
  EXPECT_EQ(Utf8(code), "ES");
  // No saved language may stay behind: the next test creates a link under this name, and
  // create_symlink throws when the name is taken.
  std::filesystem::remove(file);
}

// A Language.cfg that opens but cannot be read is no saved language, and the log says why. The
// kernel's file of the process's own memory answers an input/output error at offset 0.
TEST(LanguageRules, ALanguageCfgThatCannotBeReadIsLoggedWithTheReadError) {
  Resources();
  const std::string file =
      NAppEnv::SGetPreferencesDirectory().GetPathString().ToUtf8StdString() + "Language.cfg";
  std::filesystem::create_symlink("/proc/self/mem", file);
  // Gives the read error a known wording for this test, so that the whole log line can be
  // compared. $1 is filled with the path of the file.
  const test::TTextScope read(AFile::sErrorRead, u"cannot read $1");
  test::TRecordingLog log;
  const test::TSinkScope sink(&log);
  TString code;
  EXPECT_FALSE(ALanguageHelper::SReadSavedLanguage(code));
  // Comparing the whole list also checks that the failure is logged once and not repeated.
  EXPECT_EQ(log.MessagesOn("Language"),
            std::vector<std::string>{"Language.cfg not read: cannot read " + file});
  // Removes the link itself, not the file it points to.
  std::filesystem::remove(file);
}

// --- Installed languages ----------------------------------------------------------------------

TEST(Language, TheInstalledLanguagesAreTheFilesLoadingReadsWithADisplayName) {
  // A file counts when its name is "Kivo-", two upper-case letters and ".lng". Lower-case letters,
  // an underscore, three letters, another prefix or another extension each rule a file out. The
  // English one also shows that a byte order mark and carriage returns do no harm.
  const std::pair<const char*, const char*> files[] = {
      {"Kivo-DE.lng", "\"Deutsch\" { };"},
      {"Kivo-EN.lng", "\xEF\xBB\xBF\"English\"\r\n\r\n{\r\n};\r\n"},
      {"Kivo-de.lng", "\"klein\" { };"},
      {"Kivo_FR.lng", "\"Trenner\" { };"},
      {"Kivo-FRA.lng", "\"drei\" { };"},
      {"Kivo-IT.lng", "\"\" { };"},
      {"Kivo-JA.lng", ""},
      {"Updater-ES.lng", "\"Espa\xC3\xB1ol\" { };"},
      {"Kivo-ES.txt", "\"Texto\" { };"},
  };
  for (const auto& [name, bytes] : files) {
    PutLanguageFile(name, bytes);
  }
  TBaseTypeList<TString> codes;
  TBaseTypeList<TString> names;
  ALanguageHelper::SGetAvailableLanguages(codes, names);
  std::vector<std::string> found;
  UConstIterator code(codes);
  UConstIterator name(names);
  // The two lists run in parallel: the name at a position belongs to the code at the same
  // position, so both iterators must move together.
  for (code.SetToFirst(), name.SetToFirst(); !code.IsAtEnd(); code.Next(), name.Next()) {
    found.push_back(Utf8(TBaseTypeList<TString>::SValueAt(code)) + " " +
                    Utf8(TBaseTypeList<TString>::SValueAt(name)));
  }
  // The order in which a folder lists its files is not fixed, so the result is sorted before it is
  // compared.
  std::sort(found.begin(), found.end());
  // Every language offered is one that loading finds: the application's own name plays no part.
  EXPECT_EQ(found, (std::vector<std::string>{"DE Deutsch", "EN English"}));
  // Reading a display name takes a file name as it is and does not apply the naming rule, so this
  // file has one although it was not offered above.
  EXPECT_EQ(Utf8(ALanguageHelper::SReadLanguageDisplayName(TString("Updater-ES.lng"))),
            "Espa\xC3\xB1ol");
  // A file that does not exist gives no name instead of an exception.
  EXPECT_EQ(Utf8(ALanguageHelper::SReadLanguageDisplayName(TString("missing.lng"))), "");
  // Later tests depend on which language files exist, above all the one that needs the English
  // file to be absent.
  for (const auto& [name, bytes] : files) {
    std::filesystem::remove(LanguagePath(name));
  }
}

// --- Localized texts --------------------------------------------------------------------------

const char kEnglish[] =
    "\"English\"\n{\n  LanguageTest\n  {\n"
    "    sBoth = \"both in English\";\n"
    "    sEnglishOnly = \"only English\";\n"
    "    sQuote = \"it\xE2\x80\x99s \xE2\x80\x9Cquoted\xE2\x80\x9D\";\n"
    "    sDummy = \"TextDummy: word\";\n"
    "    sVariable = \"see $LanguageTestLink\";\n"
    "  };\n  ALanguageHelper\n  {\n"
    "    sErrorReadingLanguageFile = \"Not read: \xE2\x80\x9C$1\xE2\x80\x9D.\";\n"
    "  };\n};\n";

class LocalizedTexts : public testing::Test {
protected:
  void SetUp() override {
    Resources();
    // Gives $LanguageTestLink in the English sVariable a value to be replaced with.
    AStringHelper::SSetTextVariable(TString("LanguageTestLink"), TString("http://x.example/"));
  }
  void TearDown() override {
    // Removing a file that does not exist is no error for std::filesystem::remove, so a test may
    // write both files, one or neither.
    std::filesystem::remove(LanguagePath("Kivo-EN.lng"));
    std::filesystem::remove(LanguagePath("Kivo-DE.lng"));
  }
};

TEST_F(LocalizedTexts, TheCurrentLanguageIsLoadedOverEnglishAndPostProcessed) {
  PutLanguageFile("Kivo-EN.lng", kEnglish);
  // Names sBoth alone, so sEnglishOnly shows whether the English text stays where the current
  // language has none.
  PutLanguageFile("Kivo-DE.lng", "\"Deutsch\" { LanguageTest { sBoth = \"beide\"; }; };");
  TBoxRecorder boxes;
  ALanguageHelper::SInitTexts();
  EXPECT_EQ(Utf8(ALanguageHelper::SGetCurrentLanguage()), "DE");
  EXPECT_EQ(Utf8(sBoth.GetText()), "beide");
  EXPECT_EQ(Utf8(sEnglishOnly.GetText()), "only English");
  EXPECT_EQ(Utf8(sNowhere.GetText()), "");
  // sNowhere is enough to make this true.
  EXPECT_TRUE(ALanguageHelper::SHasEmptyTexts());
  // The three post-processing steps, one per text: typographic quotes become straight, the dummy
  // prefix goes and the variable is replaced.
  EXPECT_EQ(Utf8(sQuote.GetText()), "it's \"quoted\"");
  EXPECT_EQ(Utf8(sDummy.GetText()), "word");
  EXPECT_EQ(Utf8(sVariable.GetText()), "see http://x.example/");
  // A text that no file supplies is not reported to the user.
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(LocalizedTexts, ABrokenLanguageFileIsReportedOnceAndTheEnglishTextsStay) {
  PutLanguageFile("Kivo-EN.lng", kEnglish);
  // The semicolon after "beide" is missing, so the syntax error comes after a complete value for
  // sBoth. That value must still not replace the English one.
  PutLanguageFile("Kivo-DE.lng", "\"Deutsch\" { LanguageTest { sBoth = \"beide\" }; };");
  TBoxRecorder boxes;
  ALanguageHelper::SInitTexts();
  EXPECT_EQ(Utf8(sBoth.GetText()), "both in English");
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  // rfind with position 0 is a test for the beginning of the string. The wording comes from the
  // English file, so English must be loaded before the current language is read. Its quotes are
  // still typographic, so the box is shown before the quotes are normalized.
  EXPECT_EQ(boxes.Boxes()[0].rfind("Not read: \xE2\x80\x9CKivo-DE.lng\xE2\x80\x9D.\n\n", 0), 0u)
      << boxes.Boxes()[0];
}

// Without a readable English file the framework's failure texts keep their built-in English:
// the exception and the reading box say what went wrong, and so does a refused save afterwards.
TEST_F(LocalizedTexts, WithoutAReadableEnglishFileTheInstallationIsCorrupt) {
  const std::string corrupt = "The installation is corrupt, please re-install";
  // Loading must clear old texts even when it then fails, so this one may not survive the call.
  sBoth.SetText(TString("kept?"));
  {
    TBoxRecorder boxes;
    EXPECT_EQ(test::MessageThrownBy([] { ALanguageHelper::SInitTexts(); }), corrupt);
    // A missing English file is reported by the exception alone; the box is for a file that exists
    // but cannot be read to its end.
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(Utf8(sBoth.GetText()), "");
  }
  // The file now exists but breaks off in the middle of a value.
  PutLanguageFile("Kivo-EN.lng", "\"English\" { LanguageTest { sBoth = ");
  TBoxRecorder boxes;
  EXPECT_EQ(test::KeyThrownBy([] { ALanguageHelper::SInitTexts(); }), "sErrorInstallationCorrupt");
  EXPECT_EQ(test::MessageThrownBy([] { ALanguageHelper::SInitTexts(); }), corrupt);
  // One box for each of the two calls above.
  ASSERT_EQ(boxes.Boxes().size(), 2u);
  EXPECT_EQ(boxes.Boxes()[0].rfind("Error while reading the language dependent text file "
                                   "\xE2\x80\x9CKivo-EN.lng\xE2\x80\x9D.\n\n",
                                   0),
            0u)
      << boxes.Boxes()[0];
  // After the heading the box gives the detail: the file again, and the reason the reader stopped.
  EXPECT_NE(boxes.Boxes()[0].find("Kivo-EN.lng\xE2\x80\x9D: Unexpected end of file."),
            std::string::npos)
      << boxes.Boxes()[0];
  EXPECT_EQ(Utf8(sBoth.GetText()), "");
}

// A file that names a failure text replaces it; one that does not leaves its English text.
TEST_F(LocalizedTexts, FailureTextsKeepTheirEnglishWhereNoFileNamesThem) {
  PutLanguageFile("Kivo-EN.lng", kEnglish);
  // Valid but without any class, so the current language replaces nothing.
  PutLanguageFile("Kivo-DE.lng", "\"Deutsch\" { };");
  ALanguageHelper::SInitTexts();
  // Comes from the English file, by now with straight quotes. $1 is left in place for the later
  // formatting.
  EXPECT_EQ(Utf8(TLanguageHelperTexts::sErrorReadingLanguageFile.GetText()), "Not read: \"$1\".");
  EXPECT_EQ(Utf8(TLanguageHelperTexts::sErrorInstallationCorrupt.GetText()),
            "The installation is corrupt, please re-install");
  EXPECT_EQ(Utf8(AStreamTexts::sErrorValueNotStorable.GetText()),
            "The document \"$1\" can't be saved: $2 can't be stored.");
  // The contrast: an ordinary text that no file names ends up empty instead of keeping something
  // built in.
  EXPECT_EQ(Utf8(sNowhere.GetText()), "");
}

TEST(LocalizedTextRules, TextDummiesAreReplacedAndMarked) {
  // Replacing ignores case, takes one optional colon and then drops the spaces: "textdummy   word"
  // gives "word", but "TextDummy::x" keeps its second colon. If nothing is left, a fixed notice
  // stands in. Marking is stricter: a text stays as it is only if it begins with exactly
  // "TextDummy: ", so "TextDummyword" gets the prefix in front.
  const struct {
    const char16_t* text;
    const char16_t* replaced;
    const char16_t* marked;
  } cases[] = {
      {u"TextDummy: word", u"word", u"TextDummy: word"},
      {u"textdummy   word", u"word", u"TextDummy: textdummy   word"},
      {u"TextDummyword", u"word", u"TextDummy: TextDummyword"},
      {u"TEXTDUMMY: a b ", u"a b ", u"TextDummy: TEXTDUMMY: a b "},
      {u"TextDummy", u"(Text not available yet)", u"TextDummy: TextDummy"},
      {u"TextDummy:  ", u"(Text not available yet)", u"TextDummy:  "},
      {u"TextDummy::x", u":x", u"TextDummy: TextDummy::x"},
      {u"TextDumm", u"TextDumm", u"TextDummy: TextDumm"},
      {u" TextDummy x", u" TextDummy x", u"TextDummy:  TextDummy x"},
      {u"", u"", u"TextDummy: "},
  };
  for (const auto& c : cases) {
    sDummy.SetText(TString(c.text));
    ALanguageHelper::SReplaceTextDummies();
    EXPECT_EQ(sDummy.GetText(), TString(c.replaced)) << Utf8(TString(c.text));
    // Set again because the replacement above has already changed the record.
    sDummy.SetText(TString(c.text));
    ALanguageHelper::SMarkTextDummies();
    EXPECT_EQ(sDummy.GetText(), TString(c.marked)) << Utf8(TString(c.text));
  }
}

TEST(LocalizedTextRules, TypographicQuotesBecomeStraight) {
  // The first two rows cover U+2018 to U+201B and U+201C to U+201F. The third holds the neighbours
  // on both sides, U+2017 and U+2020, with guillemets and a backtick, which must stay.
  const struct {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {
      {u"\u2018a\u2019b\u201Ac\u201Bd", u"'a'b'c'd"},
      {u"\u201Ca\u201Db\u201Ec\u201Fd", u"\"a\"b\"c\"d"},
      {u"\u2017\u2020\u00AB\u00BB`", u"\u2017\u2020\u00AB\u00BB`"},
  };
  for (const auto& c : cases) {
    sQuote.SetText(TString(c.text));
    ALanguageHelper::SNormalizeAllQuotes();
    EXPECT_EQ(sQuote.GetText(), TString(c.expected)) << Utf8(TString(c.text));
  }
}

TEST(LocalizedTextRules, FrenchElisionJoinsDeToAWordBeginningWithAVowel) {
  // The word "de" must be lower case with a space on both sides and some text before the first
  // one, so "de avion" and " de avion" stay. The next letter may be a capital vowel, but an
  // accented vowel, h and y do not count. Each match is replaced: "a de a de e" becomes "a d'a
  // d'e". The row ending in "de " has no next letter to look at.
  const struct {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {
      {u"le prix de Avion", u"le prix d'Avion"},
      {u"x de Paris", u"x de Paris"},
      {u"de avion", u"de avion"},
      {u" de avion", u" de avion"},
      {u"x De avion", u"x De avion"},
      {u"x de \u00E9t\u00E9", u"x de \u00E9t\u00E9"},
      {u"a de a de e", u"a d'a d'e"},
      {u"x de hiver, y de yeux", u"x de hiver, y de yeux"},
      {u"x de ", u"x de "},
      {u"abc", u"abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ALanguageHelper::SApplyFrenchElision(TString(c.text)), TString(c.expected))
        << Utf8(TString(c.text));
  }
}

TEST_F(LocalizedTexts, TheWrittenLanguageFileIsSortedByGroupAndKey) {
  // Set directly, so no language file is needed for this test.
  sBoth.SetText(TString("B"));
  sEnglishOnly.SetText(TString("E"));
  sDummy.SetText(TString("D"));
  test::TTextScope written(TLanguageHelperTexts::sInfoLanguageFileWritten, u"Written to $1");
  TBoxRecorder boxes;
  // The name is given without an extension; the file appears in the Languages folder as
  // "Written.lng", with the second argument as its header.
  ALanguageHelper::SWriteLanguageFile(TString("Written"), TString("Written texts"));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].rfind("Written to " + LanguagePath("Written.lng"), 0), 0u)
      << boxes.Boxes()[0];

  TString header;
  TPtr<ALanguageFileData> data = ALanguageFileData::SNew();
  ALanguageFileData::SReadFile(
      *data, TFileDesc::SFromPath(TString::FromUtf8StdString(LanguagePath("Written.lng"))),
      &header);
  // Removed before the fatal assertions below, which could leave the test early and the file
  // behind.
  std::filesystem::remove(LanguagePath("Written.lng"));
  EXPECT_EQ(Utf8(header), "Written texts");
  const AClassTextData* previous = nullptr;
  for (const AClassTextData* group : data->GetClasses()) {
    // Only neighbours are compared, which is enough for a sorted list, and equal names are
    // allowed.
    EXPECT_TRUE(previous == nullptr || previous->GetName() <= group->GetName())
        << Utf8(group->GetName());
    const auto pairs = group->GetTextPairs();
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      // Compares keys alone; equal keys next to each other still count as sorted.
      return a.first < b.first;
    })) << Utf8(group->GetName());
    previous = group;
  }
  const AClassTextData* ours = data->FindClass(TString("LanguageTest"));
  ASSERT_NE(ours, nullptr);
  const auto pairs = ours->GetTextPairs();
  // Guards the two indexed accesses that follow.
  ASSERT_GE(pairs.size(), 2u);
  EXPECT_EQ(Utf8(pairs[0].first) + "=" + Utf8(pairs[0].second), "sBoth=B");
  // sEnglishOnly is declared before sDummy, so finding sDummy second shows that the keys are
  // sorted and not in order of declaration.
  EXPECT_EQ(Utf8(pairs[1].first) + "=" + Utf8(pairs[1].second), "sDummy=D");
  TString text;
  EXPECT_TRUE(data->Lookup(TString("LanguageTest"), TString("sEnglishOnly"), text));
  EXPECT_EQ(Utf8(text), "E");
}

TEST_F(LocalizedTexts, AFailedWriteIsReportedInABox) {
  // With the folder gone from its place, the file cannot be created.
  std::filesystem::rename(Resources() / "Languages", Resources() / "Elsewhere");
  test::TTextScope failed(TLanguageHelperTexts::sErrorWritingLanguageFile, u"Not written.");
  TBoxRecorder boxes;
  ALanguageHelper::SWriteLanguageFile(TString("Written"), TString("Written texts"));
  // Put back before the assertion, which could otherwise leave the test with the folder still
  // missing for those that follow.
  std::filesystem::rename(Resources() / "Elsewhere", Resources() / "Languages");
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].rfind("Not written.\n\n", 0), 0u) << boxes.Boxes()[0];
}

// Last: the French post-processor stays once it is installed.
TEST_F(LocalizedTexts, LoadingFrenchInstallsTheElisionOnlyWhenItsFileExists) {
  sPattern.SetText(TString("$1 de $2"));
  // Without a file the call returns false and must change nothing, as the unchanged "de avion"
  // below confirms.
  EXPECT_FALSE(ALanguageHelper::SLoadLanguage(TString("FR")));
  EXPECT_EQ(Utf8(AStringHelper::SFormatText(sPattern, TString("prix"), TString("avion"))),
            "prix de avion");
  // The literal is split because the following "a" is a hex digit and would be taken into the
  // escape.
  PutLanguageFile("Kivo-FR.lng", "\"Fran\xC3\xA7"
                                 "ais\" { };");
  EXPECT_TRUE(ALanguageHelper::SLoadLanguage(TString("FR")));
  std::filesystem::remove(LanguagePath("Kivo-FR.lng"));
  // The vowel comes in with the argument for $2, so the elision has to work on the finished text
  // and not on the pattern.
  EXPECT_EQ(Utf8(AStringHelper::SFormatText(sPattern, TString("prix"), TString("avion"))),
            "prix d'avion");
  EXPECT_EQ(Utf8(AStringHelper::SFormatText(sPattern, TString("prix"), TString("Paris"))),
            "prix de Paris");
}

} // namespace
} // namespace kestrix
