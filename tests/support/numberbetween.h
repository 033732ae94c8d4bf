// Plain comparisons for a line that carries numbers the test cannot know (a time, a process id, a
// memory figure): the line must be exactly the given texts with a number between each two.
//
//   EXPECT_FALSE(test::NumberBetween(line, "took ", " us").empty()) << line;
//   const auto figures = test::IntegersBetween(line, {"used ", " of ", " bytes"});
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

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

// The integers (each an optional minus sign and one or more digits) when `text` is the first piece,
// an integer, the next piece and so on to the last piece; nothing when the text has another shape.
inline std::optional<std::vector<int64_t>>
IntegersBetween(std::string_view text, std::initializer_list<std::string_view> pieces) {
  std::vector<int64_t> integers;
  bool first = true;
  for (const std::string_view piece : pieces) {
    if (!first) {
      int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc())
        return std::nullopt;
      integers.push_back(value);
      text.remove_prefix(static_cast<size_t>(end - text.data()));
    }
    first = false;
    if (!text.starts_with(piece))
      return std::nullopt;
    text.remove_prefix(piece.size());
  }
  if (!text.empty())
    return std::nullopt;
  return integers;
}

} // namespace kestrix::test
