/*
 * Checks that scanning reads a decimal point under a decimal comma locale, restores the thread's
 * locale and tells an ended text from a mismatch.
 */
#include "platform/clocalescan.h"

#include <gtest/gtest.h>
#include <locale.h>

#include "tests/support/locale.h"

namespace kestrix::platform {
namespace {

int Scan(const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int assigned = ScanInCLocaleV(text, format, args);
  va_end(args);
  return assigned;
}

TEST(CLocaleScan, ReadsADecimalPointUnderADecimalCommaLocale) {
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
  EXPECT_EQ(comma, 0.0);
  // A null argument only queries; the global locale here means no thread locale was left behind.
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
}

TEST(CLocaleScan, ReportsTheEndOfTheText) {
  int value = 0;
  // Text that ends before any conversion gives EOF, a mismatch gives 0.
  EXPECT_EQ(Scan("", "%d", &value), EOF);
  EXPECT_EQ(Scan("x", "%d", &value), 0);
}

} // namespace
} // namespace kestrix::platform
