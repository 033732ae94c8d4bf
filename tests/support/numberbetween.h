// Plain comparisons for a line that carries a number the test cannot know (a time, a process id):
// the line must be exactly the text before, one or more digits and the text after.
//
//   EXPECT_FALSE(test::NumberBetween(line, "took ", " us").empty()) << line;
#pragma once

#include <algorithm>
#include <string_view>

namespace kestrix::test {

// The digits when `text` is `before`, one or more digits and `after`; empty otherwise.
inline std::string_view NumberBetween(std::string_view text, std::string_view before,
                                      std::string_view after) {
  if (text.size() <= before.size() + after.size() || !text.starts_with(before) ||
      !text.ends_with(after))
    return {};
  const std::string_view digits =
      text.substr(before.size(), text.size() - before.size() - after.size());
  const bool allDigits =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  return allDigits ? digits : std::string_view();
}

} // namespace kestrix::test
