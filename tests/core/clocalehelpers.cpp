/*
 * Checks that formatting and scanning keep to the "C" locale's rules while the process may run
 * under a locale with a decimal comma, together with small helpers for comparing, measuring and
 * widening byte strings. The tests that depend on the locale use the fixture, whose member holds
 * the locale for the length of one test. The others are plain tests, as their results don't
 * involve it.
 */
#include "core/clocalehelpers.h"

#include <gtest/gtest.h>

#include "tests/support/locale.h"

namespace kestrix {
namespace {

// Runs the test with a decimal-comma locale when the machine has one (scripts/setup makes it).
class CLocaleHelpersTest : public testing::Test {
private:
  const test::DecimalCommaLocale mLocale;
};

TEST_F(CLocaleHelpersTest, FormattingUsesADecimalPointUnderAnyLocale) {
  char text[32];
  EXPECT_EQ(CLocaleSprintf(text, "%.2f|%g", 1.5, 0.25), 9);
  EXPECT_STREQ(text, "1.50|0.25");
}

TEST_F(CLocaleHelpersTest, FormattingCutsToTheBufferAndReportsTheWholeLength) {
  char small[5] = "xxxx";
  // Five bytes hold four digits and the terminator. The result still counts all nine digits, so a
  // result not below the buffer size tells the caller that the text was cut.
  EXPECT_EQ(CLocaleSnprintf(small, sizeof small, "%d", 123456789), 9);
  EXPECT_STREQ(small, "1234");
  char untouched = 'x';
  // With size 0 nothing may be written, not even a terminator.
  EXPECT_EQ(CLocaleSnprintf(&untouched, 0, "%s", "abc"), 3);
  EXPECT_EQ(untouched, 'x');
  char exact[4];
  EXPECT_EQ(CLocaleSprintf(exact, "%s", "abc"), 3);
  EXPECT_STREQ(exact, "abc");
}

TEST_F(CLocaleHelpersTest, WideTextOutsideTheCLocaleIsAnErrorNotAnEmptySuccess) {
  const struct {
    const char* format;
    const wchar_t* wide;
    int result;
    const char* text;
  } cases[] = {
      {"%ls", L"cafe", 4, "cafe"},
      {"%s|%ls", L"cafe", 8, "abc|cafe"},
      {"%ls", L"caf\u00e9", -1, ""},
      {"%s|%ls", L"caf\u00e9", -1, ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the empty text expected after an error proves the buffer was
    // cleared. In the last case this also removes the "abc|" that stood ahead of the wide text.
    char text[64] = "unchanged";
    // The second character of the format tells which arguments it needs: "%s|%ls" takes the narrow
    // prefix and "%ls" doesn't.
    const bool withPrefix = c.format[1] == 's';
    const int result = withPrefix ? CLocaleSnprintf(text, sizeof text, c.format, "abc", c.wide)
                                  : CLocaleSnprintf(text, sizeof text, c.format, c.wide);
    EXPECT_EQ(result, c.result) << c.format;
    EXPECT_STREQ(text, c.text) << c.format;
  }
}

TEST_F(CLocaleHelpersTest, ScanningCountsConversionsBeforeParsing) {
  int a = 0;
  int b = 0;
  // The doubled percent sign matches the one in the input, and the starred conversion reads 8
  // without storing it. Two conversions remain, which take 7 and 9.
  EXPECT_EQ(CLocaleSscanf("7 % 8 9", "%d %% %*d %d", &a, &b), 2);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 9);

  double value = 0;
  EXPECT_EQ(CLocaleSscanf("0.5", "%lf", &value), 1);
  EXPECT_EQ(value, 0.5);

  int n[11] = {};
  // Eleven conversions are refused before anything is parsed: the result is 0 and the first target
  // keeps its value.
  EXPECT_EQ(CLocaleSscanf("1 2 3 4 5 6 7 8 9 10 11", "%d %d %d %d %d %d %d %d %d %d %d", &n[0],
                          &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8], &n[9], &n[10]),
            0);
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(CLocaleSscanf("abc", "abc"), 0);
}

// A doubled sign, a starred conversion and a sign at the very end don't count. In "%%%d" the first
// two signs form a pair and the third starts the one conversion.
TEST(CLocaleHelpers, ConversionCountFollowsThePercentSigns) {
  struct {
    const char* format;
    int count;
  } const cases[] = {
      {"%d %% %*d %d", 2}, {"", 0},       {"%%", 0},   {"%", 0},     {"x%", 0},
      {"%*s", 0},          {"%d%s%c", 3}, {"%%%d", 1}, {"%5.2f", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CountScanConversions(c.format), c.count) << c.format;
}

TEST_F(CLocaleHelpersTest, StrtodReadsADecimalPoint) {
  const char* end = nullptr;
  EXPECT_EQ(CLocaleStrtod("2.5x", &end), 2.5);
  EXPECT_STREQ(end, "x");
  EXPECT_EQ(CLocaleStrtod("-1e3", nullptr), -1000.0);
}

TEST(CLocaleHelpers, StricmpIgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ(CLocaleStricmp("Hello", "hELLO"), 0);
  EXPECT_LT(CLocaleStricmp("abc", "ABD"), 0);
  EXPECT_GT(CLocaleStricmp("abcd", "ABC"), 0);
  // The UTF-8 bytes of a capital and a small a with diaeresis. They stay different because case is
  // ignored for ASCII letters alone.
  EXPECT_NE(CLocaleStricmp("\xC3\x84", "\xC3\xA4"), 0);
  EXPECT_EQ(CLocaleStricmp("", ""), 0);
}

TEST(CLocaleHelpers, BoundedLengthStopsAtTheBound) {
  // There is no terminator, so the bound is all that keeps the read inside the array.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(BoundedLength(unterminated, 3), 3u);
  EXPECT_EQ(BoundedLength("ab", 10), 2u);
  EXPECT_EQ(BoundedLength("abc", 0), 0u);
}

TEST(CLocaleHelpers, WideningSignExtendsEachByte) {
  std::vector<char16_t> units;
  EXPECT_EQ(WidenSignExtended("a\xE9\x7F", units), 3u);
  // Read as a signed byte, 0xE9 is negative and widens to 0xFFE9, while 0x7F stays as it is. The
  // vector ends with a zero unit that the returned length leaves out.
  EXPECT_EQ(units, (std::vector<char16_t>{u'a', 0xFFE9, 0x7F, 0}));
  // Null counts as an empty string. The earlier content is replaced, so just the terminator
  // remains.
  EXPECT_EQ(WidenSignExtended(nullptr, units), 0u);
  EXPECT_EQ(units, std::vector<char16_t>{0});
}

} // namespace
} // namespace kestrix
