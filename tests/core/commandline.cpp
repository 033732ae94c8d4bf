/*
 * Checks how command-line arguments, wide or narrow, become system text and UTF-8, one by one and
 * as whole argument lists. The two forms agree for well-formed text and differ for a unit that
 * stands for a raw byte, which system text turns back into that byte.
 */
#include "core/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(CommandLine, WideTextBecomesLosslessSystemTextOrUtf8) {
  const struct {
    const char16_t* text;
    std::string ansi;
    std::string utf8;
  } cases[] = {
      {nullptr, "", ""},
      {u"", "", ""},
      {u"Kivo \u00e9", "Kivo \xc3\xa9", "Kivo \xc3\xa9"},
      {u"\U0001F3B5", "\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
      // A unit that stands for a byte that is not UTF-8 gives that byte back.
      {u"a\xDCFF", "a\xff", "a\xed\xb3\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToAnsi(c.text), c.ansi);
    EXPECT_EQ(WideToUtf8(c.text), c.utf8);
  }
  // A null entry becomes an empty string instead of being dropped, so later arguments keep their
  // positions.
  const char16_t* wide[] = {u"prog", nullptr, u"\u00e9"};
  EXPECT_EQ(ArgvToAnsi(3, wide), (std::vector<std::string>{"prog", "", "\xc3\xa9"}));
  EXPECT_EQ(ArgvToUtf8(3, wide), (std::vector<std::string>{"prog", "", "\xc3\xa9"}));
  // Narrow arguments pass through byte for byte, even where they aren't valid UTF-8.
  const char* narrow[] = {"/opt/Updater", "caf\xc3\xa9", "\xff\xfe raw", ""};
  EXPECT_EQ(ArgvToAnsi(4, narrow),
            (std::vector<std::string>{"/opt/Updater", "caf\xc3\xa9", "\xff\xfe raw", ""}));
  EXPECT_TRUE(ArgvToAnsi(0, narrow).empty());
}

} // namespace
} // namespace kestrix
