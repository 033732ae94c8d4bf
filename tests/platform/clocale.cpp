/*
 * Checks that formatting, parsing and scanning use the decimal point while the process runs under
 * a locale with a decimal comma. The locale object holds that setting for the length of a test,
 * and the tests also verify that the calls leave the locale as it was. Long results and the end of
 * the input are covered apart from it.
 */
#include "platform/clocale.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tests/support/locale.h"

namespace kestrix::platform {
namespace {

using test::DecimalCommaLocale;

TEST(CLocale, NumbersUseTheDecimalPointUnderADecimalCommaLocale) {
  const DecimalCommaLocale locale;
  ASSERT_TRUE(locale.Active()) << "de_DE.UTF-8 is missing: run scripts/setup";
  char check[32];
  snprintf(check, sizeof check, "%.1f", 2.5);
  ASSERT_STREQ(check, "2,5"); // the locale really is in force

  EXPECT_EQ(FormatInCLocale("%.1f|%g|%d", 2.5, 0.25, 7), "2.5|0.25|7");
  const char* end = nullptr;
  const char* text = "3.75rest";
  EXPECT_EQ(ParseDoubleInCLocale(text, &end), 3.75);
  EXPECT_EQ(end, text + 4);
  EXPECT_EQ(ParseFloatInCLocale(text, &end), 3.75f);
  // A null argument only queries, so this shows the locale is still in force.
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), std::string("de_DE.UTF-8"));
}

TEST(CLocale, LongTextIsNeverCutShort) {
  const std::string text = FormatInCLocale("%.2f", 1e300);
  // 1e300 has 301 digits before the point, and ".00" adds three.
  EXPECT_EQ(text.size(), 301u + 3u);
  EXPECT_EQ(text.substr(0, 5), "10000");
  EXPECT_EQ(text.substr(text.size() - 3), ".00");
  EXPECT_EQ(FormatInCLocale("%s", std::string(1000, 'z').c_str()), std::string(1000, 'z'));
}

int Scan(const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int assigned = ScanInCLocaleV(text, format, args);
  va_end(args);
  return assigned;
}

TEST(CLocale, ScanReadsADecimalPointUnderADecimalCommaLocale) {
  const test::DecimalCommaLocale locale;
  if (!locale.Active())
    GTEST_SKIP() << "the de_DE.UTF-8 locale is missing (scripts/setup makes it)";
  double value = 0;
  int count = 0;
  EXPECT_EQ(Scan("0.5 7", "%lf %d", &value, &count), 2);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(count, 7);
  double comma = 0;
  EXPECT_EQ(Scan("0,5", "%lf", &comma), 1);
  // The number ends at the comma, so 0 is read and still counts as one assignment.
  EXPECT_EQ(comma, 0.0);
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
}

TEST(CLocale, ScanReportsTheEndOfTheText) {
  int value = 0;
  EXPECT_EQ(Scan("", "%d", &value), EOF);
  EXPECT_EQ(Scan("x", "%d", &value), 0);
}

} // namespace
} // namespace kestrix::platform
