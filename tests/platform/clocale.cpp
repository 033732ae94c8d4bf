#include "platform/clocale.h"

#include <gtest/gtest.h>

#include <clocale>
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
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), std::string("de_DE.UTF-8"));
}

TEST(CLocale, LongTextIsNeverCutShort) {
  const std::string text = FormatInCLocale("%.2f", 1e300);
  EXPECT_EQ(text.size(), 301u + 3u);
  EXPECT_EQ(text.substr(0, 5), "10000");
  EXPECT_EQ(text.substr(text.size() - 3), ".00");
  EXPECT_EQ(FormatInCLocale("%s", std::string(1000, 'z').c_str()), std::string(1000, 'z'));
}

} // namespace
} // namespace kestrix::platform
