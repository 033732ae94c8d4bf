/*
 * Finds a field by having ForEachField trim and visit every line while a callback keeps the first
 * match.
 */
#include "platform/fieldtext.h"

#include <optional>

namespace kestrix::platform {

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // All-blank text ends here, since substr at npos would throw.
  if (first == std::string_view::npos)
    return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string_view FieldValue(std::string_view text, std::string_view name, char separator) {
  std::optional<std::string_view> found;
  ForEachField(text, separator, [&](std::string_view key, std::string_view value) {
    // An optional lets an empty first value still beat later duplicates.
    if (!found && key == name)
      found = value;
  });
  return found.value_or(std::string_view{});
}

} // namespace kestrix::platform
