// AStringHelper: formatting of localized texts (placeholders, the post-processor, the cut at
// 1999 units), text variables, readable byte sizes, escapes, random and four-character texts,
// insertion, path fragments, lists and the wildcard list.
//
// The first expansion of text variables takes the modifier names once per process: the test that
// looks at it runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/appinfo.h"
#include "core/keys.h"
#include "core/localizedtext.h"
#include "core/stringhelpers.h"
#include "tests/support/childcheck.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

TString U(const char16_t* text) {
  return TString(text);
}

// Copying a TString keeps its buffer, and the sharing tests rely on that: they compare Buffer() of
// these copies with the buffer of the source.
std::vector<TString> Values(const TBaseTypeList<TString>& list) {
  std::vector<TString> values;
  for (const auto* node : list)
    values.push_back(node->Value());
  return values;
}

// A post-processor that marks the texts it saw.
TString Bracket(void* context, const TString& text) {
  // The context is the int that PostProcessorScope was given, so a test can count how often a text
  // really went through the post-processor.
  ++*static_cast<int*>(context);
  return TString("[") + text + "]";
}

// Ignores its context, which is why the scope can install it with a null pointer.
TString Keep(void*, const TString& text) {
  return text;
}

// Installs Bracket for the length of a test. The int must outlive the scope, so tests declare it
// first. Scopes do not nest: the end of an inner one leaves Keep installed, not the Bracket of the
// outer one.
class PostProcessorScope {
public:
  explicit PostProcessorScope(int* calls) {
    AStringHelper::SSetTextPostProcessor({calls, &Bracket});
  }
  // Without this, later tests would get bracketed texts and Bracket would count through a pointer
  // to an int that is gone.
  ~PostProcessorScope() { AStringHelper::SSetTextPostProcessor({nullptr, &Keep}); }
};

TEST(AStringHelper, FormatTextFillsPlaceholdersAndPostProcesses) {
  int calls = 0;
  const PostProcessorScope scope(&calls);
  const TLocalizedText text(TString("File $1 not found"), KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(text, TString("a.txt")), "[File a.txt not found]");
  EXPECT_EQ(calls, 1);

  // Placeholders may stand in any order and repeat: $1 is used twice, so five arguments give six
  // letters.
  const TLocalizedText all(TString("$5$4$3$2$1$1"), KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(all, TString("a"), TString("b"), TString("c"), TString("d"),
                                       TString("e")),
            "[edcbaa]");
  // The digits 1 to 5 make a placeholder. $0, $6, $$ and a $ at the end stay as they are, while $1
  // between them is still filled.
  const TLocalizedText others(TString("$0 $6 $$ $1 $"), KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(others, TString("x")), "[$0 $6 $$ x $]");
  // A placeholder without an argument becomes empty text, and the result still passes the
  // post-processor, hence the brackets.
  const TLocalizedText missing(TString("<$2>"), KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(missing), "[<>]");
}

// A text without $1 to $5 takes a shortcut: no copy, no cut and no post-processor, even when
// arguments are passed. The $6 shows that a $ alone does not end the shortcut.
TEST(AStringHelper, FormatTextWithoutPlaceholderReturnsTheRecordTextItself) {
  int calls = 0;
  const PostProcessorScope scope(&calls);
  const TLocalizedText plain(TString("No placeholder $6 here"), KRawText);
  const TString result = AStringHelper::SFormatText(plain, TString("unused"));
  EXPECT_EQ(result, "No placeholder $6 here");
  // Equal content would not prove the shortcut; the same buffer shows that nothing was built anew.
  EXPECT_EQ(result.Buffer(), plain.GetText().Buffer());

  // Longer than the 1999 units at which formatted texts are cut, yet it comes back whole because
  // nothing is filled in.
  const TString long3000 = TString::Repeat(3000, u'x');
  const TLocalizedText longPlain(long3000, KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(longPlain).Length(), 3000);

  const TLocalizedText empty(TString(""), KRawText);
  EXPECT_TRUE(AStringHelper::SFormatText(empty, TString("x")).IsEmpty());
  // Checked last, so that it covers the three texts above: none of them reached Bracket.
  EXPECT_EQ(calls, 0);
}

TEST(AStringHelper, FormattedTextIsCutAt1999Units) {
  // 1990 units leave room for 9 of the 20 inserted ones, so the cut falls inside the argument and
  // "tail" is lost.
  const TLocalizedText head(TString::Repeat(1990, u'x') + "$1" + "tail", KRawText);
  const TString cut = AStringHelper::SFormatText(head, TString::Repeat(20, u'y'));
  ASSERT_EQ(cut.Length(), 1999);
  EXPECT_EQ(cut, TString::Repeat(1990, u'x') + TString::Repeat(9, u'y'));

  // Here the cut falls in the record's own text: 2 units of "ab" and 1997 of the 2500 z make 1999.
  const TLocalizedText front(TString("$1") + TString::Repeat(2500, u'z'), KRawText);
  const TString frontCut = AStringHelper::SFormatText(front, TString("ab"));
  ASSERT_EQ(frontCut.Length(), 1999);
  EXPECT_EQ(frontCut.Substring(0, 3), "abz");

  // Both sides of the limit: 1998 + 1 units just fit, and 1998 + 2 lose the last one.
  const TLocalizedText exact(TString::Repeat(1998, u'x') + "$1", KRawText);
  EXPECT_EQ(AStringHelper::SFormatText(exact, TString("y")).Length(), 1999);
  EXPECT_EQ(AStringHelper::SFormatText(exact, TString("yy")).Length(), 1999);
}

// The variables are filled at the first expansion of the process: the body runs in a fresh one.
TEST(AStringHelper, ExpandsTextVariablesOnce) {
  test::ExpectInChildProcess([] {
    // The application data and modifier texts must be set before the first expansion below, which
    // takes the modifier names for good. $0 stands for the second argument, "Updater".
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F));
    TMod::sInfoTextShiftPc.SetText(TString("Shift"));
    TMod::sInfoTextCommandPc.SetText(TString("Ctrl"));
    // A value that itself contains variables shows that expansion makes one pass: "[$Loop]"
    // becomes "[$0 and $Loop]" and is not expanded again, which would not end.
    AStringHelper::SSetTextVariable(TString("Loop"), TString("$0 and $Loop"));
    // A variable with an empty name must not be stored, or the lone $ in the cases below could be
    // taken for it.
    AStringHelper::SSetTextVariable(TString(""), TString("ignored"));

    // Names match in any case, so $shiftmod and $SHIFTMOD both find ShiftMod. An unknown name
    // keeps its $, while $Deprecated vanishes. In "$$0" the first $ stays and the second starts
    // $0, giving "$Updater".
    const struct {
      const char* text;
      const char* expanded;
    } cases[] = {
        {"Press $shiftmod+T", "Press Shift+T"},
        {"$CommandMod$SHIFTMOD", "CtrlShift"},
        {"$Unknown stays", "$Unknown stays"},
        {"$0 runs", "Updater runs"},
        {"$0", "Updater"},
        {"[$Loop]", "[$0 and $Loop]"},
        {"$Deprecated!", "!"},
        {"end $", "end $"},
        {"$", "$"},
        {"$$0", "$Updater"},
        {"", ""},
    };
    for (const auto& c : cases) {
      TString text(c.text);
      AStringHelper::SExpandTextVariables(text);
      CHILD_EXPECT_EQ(text.ToUtf8StdString(), std::string(c.expanded));
    }

    // The modifier names were taken by the first expansion; a language loaded later does not
    // change them, but a variable set explicitly does.
    TMod::sInfoTextShiftPc.SetText(TString("Umschalt"));
    TString text("$ShiftMod");
    AStringHelper::SExpandTextVariables(text);
    CHILD_EXPECT_EQ(text.ToUtf8StdString(), std::string("Shift"));
    AStringHelper::SSetTextVariable(TString("ShiftMod"), TString("Maj"));
    text = TString("$ShiftMod");
    AStringHelper::SExpandTextVariables(text);
    CHILD_EXPECT_EQ(text.ToUtf8StdString(), std::string("Maj"));
  });
}

// Unlike the names of text variables, the marker is matched with its case, so "$link" does not
// count.
TEST(AStringHelper, FindsTheLinkMarker) {
  EXPECT_TRUE(AStringHelper::SContainsLink(TString("See $Link here")));
  EXPECT_FALSE(AStringHelper::SContainsLink(TString("See $link here")));
  EXPECT_FALSE(AStringHelper::SContainsLink(TString("")));
}

// U+2018 to U+201B become the straight single quote and U+201C to U+201F the double one. The
// dagger U+2020 comes right after that range and must stay.
TEST(AStringHelper, NormalizesTypographicQuotes) {
  EXPECT_EQ(AStringHelper::SNormalizeQuotes(U(u"\u2018a\u2019 \u201Ab\u201B \u201Cc\u201D "
                                              u"\u201E\u201F \u2020")),
            U(u"'a' 'b' \"c\" \"\" \u2020"));
  // The variant for one unit changes its argument in place instead of returning a new text.
  char16_t unit = u'\u201C';
  AStringHelper::SNormalizeQuote(unit);
  EXPECT_EQ(unit, u'"');
}

// Below 512 the size is in bytes. Under 1 KB one decimal is kept: 600 / 1024 = 0.586 gives 0.6,
// and 1000 / 1024 = 0.977 gives 1 without ".0". From 1 KB on, kilobytes are whole, so 1535 gives 1
// and 1536 gives 2; larger units have a decimal again. MB and GB start at exactly 1024 of the
// smaller unit, but TB starts one byte later: 1099511627776 is still 1024 GB. UINT64_MAX is about
// 2^64 / 2^40 = 2^24 TB.
TEST(AStringHelper, FormatsByteSizes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {100, "100 B"},
      {511, "511 B"},
      {512, "0.5 KB"},
      {600, "0.6 KB"},
      {1000, "1 KB"},
      {1023, "1 KB"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1572864, "1.5 MB"},
      {1048576 + 1024 * 1000, "2 MB"},
      {1073741824, "1 GB"},
      {1099511627776, "1024 GB"},
      {1099511627777, "1 TB"},
      {1099511627776 * 5 / 2, "2.5 TB"},
      {UINT64_MAX, "16777216 TB"},
  };
  const struct {
    const char* key;
    const char16_t* text;
  } units[] = {{"sOsSizeBytes", u"B"},
               {"sOsSizeKiloBytes", u"KB"},
               {"sOsSizeMegaBytes", u"MB"},
               {"sOsSizeGigaBytes", u"GB"},
               {"sOsSizeTeraBytes", u"TB"}};
  // Holds the unit texts in place until the test ends. The next test expects the empty default
  // units, so they must not last longer.
  std::vector<std::unique_ptr<test::TTextScope>> texts;
  for (const auto& unit : units) {
    TLocalizedText* record = TLocalizedText::SFind("AStringHelper", unit.key);
    // Must stop the test here, since the record is dereferenced in the next step.
    ASSERT_NE(record, nullptr) << unit.key;
    texts.push_back(std::make_unique<test::TTextScope>(*record, unit.text));
  }
  for (const auto& c : cases)
    EXPECT_EQ(AStringHelper::SFormatByteSize(c.bytes), c.text) << c.bytes;
}

// The space belongs to the number, not to the unit, so it stays even when the unit text is empty.
TEST(AStringHelper, ByteSizesEndInASpaceWithTheEmptyDefaultUnits) {
  EXPECT_EQ(AStringHelper::SFormatByteSize(100), "100 ");
  EXPECT_EQ(AStringHelper::SFormatByteSize(600), "0.6 ");
}

TEST(AStringHelper, EscapesControlCharactersAndUnitsAbove127) {
  const struct {
    const char16_t* text;
    const char16_t* escaped;
  } cases[] = {
      {u"\t", u"\\t"},
      {u"\u00E9", u"\\u00E9"},
      {u"\u20AC\uFFFF", u"\\u20AC\\uFFFF"},
      {u"\a\b\t\n\v\f\r\\", u"\\a\\b\\t\\n\\v\\f\\r\\\\"},
      {u"say \"hi\"\x01\x7F", u"say \"hi\"\x01\x7F"},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AStringHelper::SEscape(U(c.text)), U(c.escaped));
  // The explicit length of 3 carries the 0 unit into the text. Such a text is not escaped in part:
  // the whole result is "?".
  const char16_t withZero[] = {u'a', 0, u'b'};
  EXPECT_EQ(AStringHelper::SEscape(TString::FromStdWString({withZero, 3})), "?");
}

TEST(AStringHelper, MakesRandomHexStrings) {
  std::set<std::u16string> seen;
  // The lengths lie on both sides of 8 and go past 16 and 32, so a result put together from blocks
  // of digits would show a wrong length at the joins.
  for (const int32_t n : {1, 7, 8, 9, 10, 16, 33}) {
    const TString text = AStringHelper::SRandomHexString(n);
    ASSERT_EQ(text.Length(), n);
    for (const char16_t unit : text.View())
      EXPECT_TRUE((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f')) << n;
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(text.ToStdWString()).second);
    }
  }
  // 16 hex digits have 2^64 values, so an equal pair means a broken generator; a single digit
  // would repeat one time in 16.
  EXPECT_NE(AStringHelper::SRandomHexString(16), AStringHelper::SRandomHexString(16));
  EXPECT_TRUE(AStringHelper::SRandomHexString(0).IsEmpty());
  EXPECT_TRUE(AStringHelper::SRandomHexString(-3).IsEmpty());
}

TEST(AStringHelper, TurnsFourCharCodesIntoText) {
  EXPECT_EQ(AStringHelper::SFourCharCodeToText(0x54455854), "TEXT");
  EXPECT_EQ(AStringHelper::SFourCharCodeToText(0x4D494420), "MID");
  EXPECT_EQ(AStringHelper::SFourCharCodeToText(0x20202020), "");
  EXPECT_EQ(AStringHelper::SFourCharCodeToText(0x61207820), "a x");
  EXPECT_EQ(AStringHelper::SFourCharCodeToText(0xE9414141), U(u"\uFFE9AAA"));
}

// Empty text counts as hex, so callers that need digits must check the length themselves. A "0x"
// prefix fails on its x, and the fullwidth digit U+FF10 is no hex digit.
TEST(AStringHelper, RecognisesHexStrings) {
  EXPECT_TRUE(AStringHelper::SIsHexString(TString("")));
  EXPECT_TRUE(AStringHelper::SIsHexString(TString("09afAF")));
  EXPECT_FALSE(AStringHelper::SIsHexString(TString("0x1")));
  EXPECT_FALSE(AStringHelper::SIsHexString(TString("ag")));
  EXPECT_FALSE(AStringHelper::SIsHexString(U(u"\uFF10")));
}

TEST(AStringHelper, ReplacesSpaces) {
  EXPECT_EQ(AStringHelper::SEncodeSpaces(TString("a b  c")), "a%20b%20%20c");
  // Starts with a space so that the ends are covered too; the way back must restore the text
  // exactly.
  const TString nonBreaking = AStringHelper::SToNonBreakingSpaces(TString(" a b"));
  EXPECT_EQ(nonBreaking, U(u"\u00A0a\u00A0b"));
  EXPECT_EQ(AStringHelper::SFromNonBreakingSpaces(nonBreaking), " a b");
}

// Positions are clamped to 0 up to the length 3, so -5 inserts at the front and 99 at the end.
TEST(AStringHelper, InsertsWithClampedPositions) {
  const TString text("abc");
  const struct {
    int32_t position;
    const char* inserted;
    const char* repeated;
  } cases[] = {
      {-5, "XYabc", "--abc"}, {0, "XYabc", "--abc"},  {1, "aXYbc", "a--bc"},
      {3, "abcXY", "abc--"},  {99, "abcXY", "abc--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AStringHelper::SInsertText(text, TString("XY"), c.position), c.inserted);
    EXPECT_EQ(AStringHelper::SInsertRepeated(c.position, 2, text, u'-'), c.repeated);
  }
  // A count of zero or less adds nothing and gives the text back.
  EXPECT_EQ(AStringHelper::SInsertRepeated(1, 0, text, u'-'), "abc");
  EXPECT_EQ(AStringHelper::SPrefixRepeated(3, text, u'0'), "000abc");
  EXPECT_EQ(AStringHelper::SPrefixRepeated(-1, text, u'0'), "abc");
}

// The last dot counts even inside a folder name: "C:\a.b\file" gives "b\file" after the dot and
// "a" as base name. Both slashes separate, blanks before the drive are skipped, and a colon
// without a letter before it is no drive. A folder comes without its closing slash.
TEST(AStringHelper, TakesPathsApart) {
  const struct {
    const char* path;
    const char* drive;
    const char* afterLastDot;
    const char* baseName;
    const char* folderWithoutDrive;
  } cases[] = {
      {"C:\\dir\\file.txt", "C:", "txt", "file", "\\dir"},
      {"C:\\a.b\\file", "C:", "b\\file", "a", "\\a.b"},
      {"  C:\\dir\\file.txt", "C:", "txt", "file", "\\dir"},
      {"/home/user/notes.tar.gz", "", "gz", "notes.tar", "/home/user"},
      {"name", "", "", "name", ""},
      {"", "", "", "", ""},
      {":x", "", "", ":x", ""},
      {"D:/music/a.wav", "D:", "wav", "a", "/music"},
  };
  for (const auto& c : cases) {
    const TString path(c.path);
    EXPECT_EQ(AStringHelper::SGetDrive(path), c.drive) << c.path;
    EXPECT_EQ(AStringHelper::SGetAfterLastDot(path), c.afterLastDot) << c.path;
    EXPECT_EQ(AStringHelper::SGetBaseName(path), c.baseName) << c.path;
    EXPECT_EQ(AStringHelper::SGetFolderWithoutDrive(path), c.folderWithoutDrive) << c.path;
  }
}

// The pattern array keeps its address while its content changes, so a compiled pattern must be
// found by its characters; a lookup by pointer would still match "a*" after the change to "b*".
TEST(AStringHelper, MatchWildcardFollowsARewrittenPatternBufferAndManyPatterns) {
  char pattern[] = "a*";
  EXPECT_EQ(AStringHelper::SMatchWildcard(U(u"abc"), pattern).Count(), 2);
  pattern[0] = 'b';
  EXPECT_EQ(AStringHelper::SMatchWildcard(U(u"abc"), pattern).Count(), 0);
  EXPECT_EQ(AStringHelper::SMatchWildcard(U(u"bc"), pattern).Count(), 2);
  // More patterns than are kept compiled, in turn, and one with more parts than the stack holds.
  const struct {
    const char* pattern;
    int32_t count;
  } cases[] = {{"?", 0}, {"a*", 2}, {"???", 0}, {"*e", 2}, {"?????", 6}, {"*?*?*?*?*", 10}};
  // Later rounds ask again for patterns that others have pushed out in between, so compiling anew
  // must give the same counts.
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases)
      EXPECT_EQ(AStringHelper::SMatchWildcard(U(u"abcde"), c.pattern).Count(), c.count)
          << c.pattern;
}

TEST(AStringHelper, MakesListsOfUpToFiveTexts) {
  EXPECT_EQ(Values(AStringHelper::SMakeList("a")), std::vector<TString>{TString("a")});
  const std::vector<TString> five = {TString("1"), TString("2"), TString("3"), TString("4"),
                                     TString("\xE9")};
  EXPECT_EQ(Values(AStringHelper::SMakeList("1", "2", "3", "4", "\xE9")), five);
  EXPECT_EQ(five[4], U(u"\uFFE9"));
}

// The whole text comes first, then the wildcard parts from left to right; no match gives an empty
// list. A set such as [0-9] takes a run of units, "22" in "a1b22", and may take none, which yields
// an empty part for "abc".
TEST(AStringHelper, MatchWildcardListsTheWholeTextAndEachPart) {
  const struct {
    const char16_t* text;
    const char* pattern;
    std::vector<const char16_t*> parts;
  } cases[] = {
      {u"report-2016.txt", "report-*.txt", {u"report-2016.txt", u"2016"}},
      {u"abc", "a?c", {u"abc", u"b"}},
      {u"a1b22", "a[0-9]b[0-9]", {u"a1b22", u"1", u"22"}},
      {u"abc", "a[0-9]bc", {u"abc", u""}},
      {u"abc", "x*", {}},
      {u"abc", "", {}},
      {u"\u00E9", "[^a]", {u"\u00E9", u"\u00E9"}},
      {u"\u00E9", "[a-z]", {}},
  };
  for (const auto& c : cases) {
    std::vector<TString> expected;
    for (const char16_t* part : c.parts)
      expected.push_back(U(part));
    EXPECT_EQ(Values(AStringHelper::SMatchWildcard(U(c.text), c.pattern)), expected) << c.pattern;
  }
}

// A part that is the whole text shares the text's buffer, and a part of one unit below 128 shares
// a constant string that any thread may copy; other parts are copies of their own.
TEST(AStringHelper, MatchWildcardSharesTheWholeTextAndPartsOfOneAsciiUnit) {
  const TString text = U(u"report-7.txt");
  const std::vector<TString> whole = Values(AStringHelper::SMatchWildcard(text, "*"));
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1].Buffer(), text.Buffer());

  const std::vector<TString> first = Values(AStringHelper::SMatchWildcard(text, "report-?.*"));
  const std::vector<TString> second = Values(AStringHelper::SMatchWildcard(text, "report-?.*"));
  ASSERT_EQ(first, (std::vector<TString>{text, U(u"7"), U(u"txt")}));
  EXPECT_EQ(first[1].Buffer(), second[1].Buffer());
  // A count below 0 marks the constant string; a copy of its own counts from 1, as the last check
  // here shows.
  EXPECT_LT(first[1].Buffer()->refCount, 0);
  EXPECT_NE(first[2].Buffer(), second[2].Buffer());

  // The text goes on after its 0 unit: the part before it is a copy, and the list starts with the
  // whole text.
  const TString withZero = TString::FromStdWString(std::u16string_view(u"ab\0cd", 5));
  const std::vector<TString> cut = Values(AStringHelper::SMatchWildcard(withZero, "*"));
  ASSERT_EQ(cut, (std::vector<TString>{withZero, U(u"ab")}));
  EXPECT_NE(cut[1].Buffer(), withZero.Buffer());
  EXPECT_EQ(cut[0].Buffer(), withZero.Buffer());
  // A part of one unit above 127 is a copy of its own.
  const std::vector<TString> high = Values(AStringHelper::SMatchWildcard(U(u"\u00E9-"), "?-"));
  ASSERT_EQ(high, (std::vector<TString>{U(u"\u00E9-"), U(u"\u00E9")}));
  EXPECT_EQ(high[1].Buffer()->refCount, 1);
}

// Threads that match at once copy and release the shared strings of one-unit parts together.
TEST(AStringHelper, MatchWildcardOnSeveralThreadsSharesTheOneUnitParts) {
  std::atomic<int32_t> wrong{0};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 4; ++t)
    threads.emplace_back([&wrong] {
      // Text and expected list belong to one thread, so the strings that cross threads are those
      // the matcher hands out.
      const TString text = U(u"a-b");
      const std::vector<TString> expected = {text, U(u"a"), U(u"b")};
      for (int32_t i = 0; i < 200; ++i)
        if (Values(AStringHelper::SMatchWildcard(text, "?-?")) != expected)
          ++wrong;
    });
  // The threads hold a reference to the counter, so they must end before it is read and goes out
  // of scope.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace kestrix
