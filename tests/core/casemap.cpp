// The project's case table against the generator's definition, unit by unit over the whole
// Basic Multilingual Plane: Python 3.11's str.lower()/str.upper() where they give one BMP unit.
#include "core/casemap.h"

#include <gtest/gtest.h>

#include "tests/support/childprocess.h"
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// Covers units where the two directions don't undo each other. U+017F has the upper case S but is
// its own lower case, U+212A becomes k yet is its own upper case, and U+01C5 differs from both of
// its mappings. A lone surrogate maps to itself.
TEST(CaseMap, MapsSingleUnits) {
  const struct {
    char16_t unit;
    char16_t lower;
    char16_t upper;
  } cases[] = {
      {u'A', u'a', u'A'},
      {u'z', u'z', u'Z'},
      {u'0', u'0', u'0'},
      {u'\u00C9', u'\u00E9', u'\u00C9'},
      {u'\u00FF', u'\u00FF', u'\u0178'},
      {u'\u00DF', u'\u00DF', u'\u00DF'}, // upper case would be two units
      {u'\u0130', u'\u0130', u'\u0130'}, // lower case would be two units
      {u'\u017F', u'\u017F', u'S'},
      {u'\u212A', u'k', u'\u212A'},
      {u'\u03A3', u'\u03C3', u'\u03A3'},
      {u'\u0416', u'\u0436', u'\u0416'},
      {u'\uFF21', u'\uFF41', u'\uFF21'},
      {char16_t{0xD801}, char16_t{0xD801}, char16_t{0xD801}},
      {u'\u01C5', u'\u01C6', u'\u01C4'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUnit(c.unit), c.lower) << std::hex << int(c.unit);
    EXPECT_EQ(ToUpperUnit(c.unit), c.upper) << std::hex << int(c.unit);
  }
}

TEST(CaseMap, AgreesWithPythonOverTheWholePlane) {
  // Writes four bytes for each unit in ascending order: the lower case and then the upper case,
  // both low byte first. Surrogates skip the case functions and stand for themselves, as does a
  // unit whose mapping isn't a single BMP unit.
  const char* const script =
      "import sys\n"
      "def one(text, unit):\n"
      "    return ord(text) if len(text) == 1 and ord(text) <= 0xFFFF else unit\n"
      "out = bytearray()\n"
      "for unit in range(0x10000):\n"
      "    if 0xD800 <= unit <= 0xDFFF:\n"
      "        lower = upper = unit\n"
      "    else:\n"
      "        lower = one(chr(unit).lower(), unit)\n"
      "        upper = one(chr(unit).upper(), unit)\n"
      "    out += lower.to_bytes(2, 'little') + upper.to_bytes(2, 'little')\n"
      "sys.stdout.buffer.write(out)\n";
  std::string output;
  // The interpreter is named with its version because Python's case data follows the Unicode
  // version it was built with. Another one could differ for some units.
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3.11", "-c", script}, &output), 0);
  // Stops here on short output, since the loop below indexes the table without further checks.
  ASSERT_EQ(output.size(), 4u * 0x10000);
  // Copied to unsigned bytes because char may be signed. A byte such as 0xE9 would then be
  // extended with ones and spoil the combined value.
  const std::vector<uint8_t> table(output.begin(), output.end());

  int32_t mismatches = 0;
  // The counter is wider than a unit: 16 bits would wrap from 0xFFFF to 0 and the loop would not
  // end.
  for (uint32_t unit = 0; unit < 0x10000; ++unit) {
    const uint8_t* const entry = table.data() + 4 * unit;
    // For U+00C9 the entry starts at byte 804 and holds E9 00 C9 00, which gives the lower case
    // 0x00E9 and the upper case 0x00C9.
    const auto lower = static_cast<char16_t>(entry[0] | entry[1] << 8);
    const auto upper = static_cast<char16_t>(entry[2] | entry[3] << 8);
    const auto unit16 = static_cast<char16_t>(unit);
    if (ToLowerUnit(unit16) != lower || ToUpperUnit(unit16) != upper) {
      ADD_FAILURE() << std::hex << "U+" << unit << ": " << int(ToLowerUnit(unit16)) << "/"
                    << int(ToUpperUnit(unit16)) << " expected " << int(lower) << "/" << int(upper);
      // Gives up at the eleventh mismatch, so a wrong table doesn't flood the log with thousands
      // of failures.
      if (++mismatches > 10) {
        return;
      }
    }
  }
}

} // namespace
} // namespace kestrix
