/*
 * Checks the parsing of text made of lines with a key, a separator and a value. The separator is a
 * colon unless the caller passes another.
 */
#include "platform/fieldtext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kestrix::platform;

TEST(FieldText, ValuesAreFoundByTheirWholeKeyAndTrimmed) {
  // The text holds a carriage return, tabs inside a value, a line without a colon and a second
  // State, of which the first one counts.
  const std::string status = "Name:\tsleep\nState:\tS (sleeping)\r\nTracerPid:\t0\n"
                             "Uid:\t1000\t1000\t1000\t1000\nVmRSS:\t    1234 kB\nNo separator\n"
                             "State:\tZ (zombie)";
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"State", "S (sleeping)"}, {"TracerPid", "0"}, {"Uid", "1000\t1000\t1000\t1000"},
      {"VmRSS", "1234 kB"},      {"Tracer", ""},     {"Missing", ""},
      {"No separator", ""},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(FieldValue(status, entry.name), entry.value) << entry.name;
}

TEST(FieldText, EachLineWithTheSeparatorIsVisitedInOrder) {
  std::vector<std::pair<std::string, std::string>> fields;
  // The blank line and the one without an equals sign are skipped, while EMPTY= is visited with an
  // empty value. Quotes are left in place.
  ForEachField(
      "NAME=\"Debian\"\n\n comment without it\nID = debian \nEMPTY=", '=',
      [&](std::string_view key, std::string_view value) { fields.emplace_back(key, value); });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NAME", "\"Debian\""}, {"ID", "debian"}, {"EMPTY", ""}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(FieldValue("a=1\nb=2", "b", '='), "2");
  EXPECT_EQ(TrimBlanks(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimBlanks(" \t\r\n"), "");
}
