// Localized text records: registration of static records in the process-wide list, lookup by
// group and key, the quote conversion of default and ad-hoc texts, the forms made at run time,
// key categories, and the records the core registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/localizedtext.h"
#include "core/stringhelpers.h"

namespace kestrix {
namespace {

// Read during this file's static initialisation, before its records are made: the counted
// start-up of core/string.h has run by then.
const bool gEmptyStringReadyBeforeRecords = detail::gEmptyString != nullptr;

// Made in this order during this file's static initialisation.
TLocalizedText gFirstOfFile("LocalizedTextTest", "sInfoTextFirst", "first");
// Objects in one file are initialised from top to bottom and each record here puts itself at the
// head of the list, so its next record is the one defined above it. Changing the order of these
// definitions breaks the checks on GetNext.
TLocalizedText gSecondOfFile("LocalizedTextTest", "sInfoTextSecond", "second");
// Doubled marks: two backquotes open and two apostrophes close a double quotation.
TLocalizedText gQuoted("LocalizedTextTest", "sInfoTextQuoted", "a ``b'' c");
// Single marks: the apostrophe in the word and the closing one both become U+2019, the backquote
// becomes U+2018. The $1 stays in place until a formatted record fills it.
TLocalizedText gApostrophe("LocalizedTextTest", "sInfoTextApostrophe", "don't `-$1'");

// Takes UTF-16 literals, so that expected texts can name typographic quotes by code point whatever
// the encoding of the source file.
TString U(const char16_t* text) {
  return TString(text);
}

TEST(TLocalizedText, StaticRecordsAreMadeAfterTheCountedStartUpOfTheirFile) {
  // The flag was taken during static initialisation. Testing the pointer here would show nothing,
  // because all start-up code has run by the time a test body does.
  EXPECT_TRUE(gEmptyStringReadyBeforeRecords);
  EXPECT_TRUE(gFirstOfFile.GetText().IsWellFormed());
}

TEST(TLocalizedText, LaterStaticRecordsComeFirstInTheList) {
  // Neighbours can be compared directly because no other file's records can come between
  // definitions of this file.
  EXPECT_EQ(gSecondOfFile.GetNext(), &gFirstOfFile);
  EXPECT_EQ(gQuoted.GetNext(), &gSecondOfFile);
  // Walks from the head and stops at the first record of the file. The second one must have been
  // passed by then; running off the end means that the record was not registered.
  bool seenSecond = false;
  for (TLocalizedText* record = TLocalizedText::SFirst(); record != nullptr;
       record = record->GetNext()) {
    if (record == &gSecondOfFile)
      seenSecond = true;
    if (record == &gFirstOfFile) {
      EXPECT_TRUE(seenSecond) << "the first record of the file was found before the second";
      return;
    }
  }
  ADD_FAILURE() << "the static record is not in the list";
}

TEST(TLocalizedText, FindsRecordsByGroupAndKey) {
  EXPECT_EQ(TLocalizedText::SFind("LocalizedTextTest", "sInfoTextSecond"), &gSecondOfFile);
  // The key differs only in one lower-case letter, so the comparison minds case.
  EXPECT_EQ(TLocalizedText::SFind("LocalizedTextTest", "sInfoTextsecond"), nullptr);
  // A matching key is not enough; the group has to match too.
  EXPECT_EQ(TLocalizedText::SFind("Other", "sInfoTextSecond"), nullptr);
  EXPECT_STREQ(gSecondOfFile.GetGroup(), "LocalizedTextTest");
  EXPECT_STREQ(gSecondOfFile.GetKey(), "sInfoTextSecond");
  EXPECT_EQ(gSecondOfFile.GetText(), "second");
}

TEST(TLocalizedText, DefaultTextsGetTypographicQuotes) {
  EXPECT_EQ(gQuoted.GetText(), U(u"a \u201Cb\u201D c"));
  EXPECT_EQ(gApostrophe.GetText(), U(u"don\u2019t \u2018-$1\u2019"));
}

TEST(TLocalizedText, QuoteConversionReplacesPairsOnce) {
  // Pairs are taken from the left before single marks: three apostrophes give one double closing
  // quote and one single, four backquotes give two double opening quotes. A backquote next to an
  // apostrophe is no pair, so each is converted alone.
  const struct {
    const char* text;
    const char16_t* converted;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"'", u"\u2019"},
      {"''", u"\u201D"},
      {"'''", u"\u201D\u2019"},
      {"````", u"\u201C\u201C"},
      {"`'", u"\u2018\u2019"},
      {"it's ``x''", u"it\u2019s \u201Cx\u201D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLocalizedText(c.text).GetText(), U(c.converted)) << c.text;
    // The form that takes a TString must convert just like the narrow one above.
    EXPECT_EQ(TLocalizedText(TString(c.text)).GetText(), U(c.converted)) << c.text;
  }
}

TEST(TLocalizedText, RuntimeFormsHaveNoGroupAndAreNotRegistered) {
  // The head is remembered before the records are made. New records enter at the head, so an
  // unchanged head shows that none of the three was registered.
  TLocalizedText* const head = TLocalizedText::SFirst();
  const TLocalizedText adHoc(TString("it's"));
  // The raw marker switches the quote conversion off, so the straight apostrophe stays.
  const TLocalizedText raw(TString("it's"), KRawText);
  // A text given with a key is kept as it is too, without the marker: the apostrophe in "can't" is
  // still straight below.
  const TLocalizedText keyed("sErrorRead", TString("can't read"));
  EXPECT_EQ(TLocalizedText::SFirst(), head);

  EXPECT_EQ(adHoc.GetText(), U(u"it\u2019s"));
  EXPECT_STREQ(adHoc.GetKey(), "OnTheFlyText");
  EXPECT_STREQ(adHoc.GetGroup(), "");
  EXPECT_EQ(adHoc.GetNext(), nullptr);

  EXPECT_EQ(raw.GetText(), "it's");
  EXPECT_STREQ(raw.GetKey(), "OnTheFlyText");

  EXPECT_EQ(keyed.GetText(), "can't read");
  EXPECT_STREQ(keyed.GetKey(), "sErrorRead");
  EXPECT_STREQ(keyed.GetGroup(), "");
}

TEST(TLocalizedText, SetTextKeepsTranslationsAsGiven) {
  TLocalizedText record(TString("x"));
  // The constructor would turn this apostrophe into U+2019; SetText must leave it straight, since
  // a translation brings its own quotes.
  record.SetText(TString("l'heure"));
  EXPECT_EQ(record.GetText(), "l'heure");
}

TEST(TLocalizedText, FormattedRecordKeepsThePatternKey) {
  const TLocalizedText pattern("sErrorRead", TString("Can't read $1 at $2"));
  // $1 takes the first argument and $2 the second, so the text becomes "Can't read a.txt at 7".
  const TLocalizedText formatted(pattern, TString("a.txt"), TString("7"));
  EXPECT_EQ(formatted.GetText(), "Can't read a.txt at 7");
  EXPECT_STREQ(formatted.GetKey(), "sErrorRead");
  EXPECT_STREQ(formatted.GetGroup(), "");
  EXPECT_EQ(formatted.GetNext(), nullptr);

  // The pattern's quotes were already converted when it was registered, so they surround the
  // filled-in value. The key is carried over, but the group is not, although this pattern has one.
  const TLocalizedText fromStatic(gApostrophe, TString("v"));
  EXPECT_EQ(fromStatic.GetText(), U(u"don\u2019t \u2018-v\u2019"));
  EXPECT_STREQ(fromStatic.GetKey(), "sInfoTextApostrophe");
  EXPECT_STREQ(fromStatic.GetGroup(), "");
}

TEST(TLocalizedText, CopySharesTextAndTakesTheNextRecord) {
  const TLocalizedText copy = CopyTextRecord(gSecondOfFile);
  // Equal buffer addresses show that the characters are shared and not duplicated.
  EXPECT_EQ(copy.GetText().Buffer(), gSecondOfFile.GetText().Buffer());
  EXPECT_STREQ(copy.GetGroup(), "LocalizedTextTest");
  EXPECT_STREQ(copy.GetKey(), "sInfoTextSecond");
  // The copy points into the list, but nothing in the list points to the copy. A lookup therefore
  // still finds the original, and the copy can be destroyed without leaving a dangling link.
  EXPECT_EQ(copy.GetNext(), &gFirstOfFile);
  EXPECT_EQ(TLocalizedText::SFind("LocalizedTextTest", "sInfoTextSecond"), &gSecondOfFile);
}

TEST(TLocalizedText, KnowsTheKeyCategories) {
  // The start of the key decides, and case counts. "sErrorRead" matches with more text behind the
  // category, "sLesson" and "sOs" match as they stand, while "serror" and "Error" fail. A leading
  // s alone is not enough, as "sWarning" shows.
  const struct {
    const char* key;
    bool categorized;
  } cases[] = {
      {"sSeperatorLine", true},
      {"sInfoTextHeaderX", true},
      {"sErrorRead", true},
      {"sControlOk", true},
      {"sManeuverA", true},
      {"sProductTextB", true},
      {"sLesson", true},
      {"sOs", true},
      {"sWarning", false},
      {"serror", false},
      {"", false},
      {"Error", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TLocalizedText::IsCategorizedKey(c.key), c.categorized) << c.key;
  // A null key is a permitted input and belongs to no category.
  EXPECT_FALSE(TLocalizedText::IsCategorizedKey(nullptr));
}

TEST(TLocalizedText, CoreRegistersItsRecords) {
  // Expected texts are given after the quote conversion, with $1 still unfilled.
  const struct {
    const char* group;
    const char* key;
    const char16_t* text;
  } cases[] = {
      {"ACommonTexts", "sControlCancel", u"Cancel"},
      {"ACommonTexts", "sControlOk", u"OK"},
      {"ACommonTexts", "sControlYes", u"Yes"},
      {"ACommonTexts", "sControlNo", u"No"},
      {"ACommonTexts", "sMenuShowInExplorer", u""},
      {"ACommonTexts", "sOsWebScopeName", u""},
      {"ALog", "sErrorUnknownOption",
       u"The options file [Options.txt] contains an unknown option \u2018-$1\u2019 which will be "
       u"ignored."},
      {"ALog", "sErrorDuplicateOption",
       u"The options file [Options.txt] contains an option \u2018-$1\u2019 more than once. Only "
       u"the last instance will have any effect."},
      {"AStringHelper", "sOsSizeBytes", u""},
      {"AStringHelper", "sOsSizeTeraBytes", u""},
      {"TMod", "sInfoTextShiftPc", u""},
      {"TMod", "sInfoTextViewPanMac", u""},
      {"TClassId", "sErrorSyntax", u""},
  };
  for (const auto& c : cases) {
    const TLocalizedText* record = TLocalizedText::SFind(c.group, c.key);
    // Stops the test when a record isn't found, because the next line reads through the pointer.
    ASSERT_NE(record, nullptr) << c.group << "/" << c.key;
    EXPECT_EQ(record->GetText(), U(c.text)) << c.group << "/" << c.key;
  }
}

TEST(TLocalizedText, EveryRegisteredRecordHasGroupKeyAndWellFormedText) {
  int count = 0;
  for (const TLocalizedText* record = TLocalizedText::SFirst(); record != nullptr;
       record = record->GetNext(), ++count) {
    EXPECT_GT(std::strlen(record->GetGroup()), 0u);
    EXPECT_NE(std::strcmp(record->GetKey(), "OnTheFlyText"), 0);
    EXPECT_TRUE(record->GetText().IsWellFormed()) << record->GetGroup() << "/" << record->GetKey();
  }
  // A lower bound of 56, so that further records don't break the test. This file's own static
  // records are in the list and count as well.
  EXPECT_GE(count, 4 + 28 + 2 + 5 + 16 + 1);
}

} // namespace
} // namespace kestrix
