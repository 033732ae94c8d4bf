// Text made of "key: value" or "key=value" lines, the form of /proc/meminfo, /proc/cpuinfo,
// /proc/PID/status and /etc/os-release: lines are split at the first separator and both sides
// trimmed of blanks; lines without the separator are skipped.
//
//   const std::string_view state = FieldValue(status, "State");           // "S (sleeping)"
//   ForEachField(cpuinfo, ':', [&](std::string_view key, std::string_view value) { ... });
//
// Thread-safety: any thread; the functions keep no state, and the views they give point into the
// text passed in.
#pragma once

#include <string_view>

namespace kestrix::platform {

// The text without blanks (space, tab, CR, LF) at either end.
std::string_view TrimBlanks(std::string_view text);

// Calls visit(key, value) for each line of the text that holds the separator, in order.
template <typename Visit> void ForEachField(std::string_view text, char separator, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t split = line.find(separator);
    if (split == std::string_view::npos)
      continue;
    visit(TrimBlanks(line.substr(0, split)), TrimBlanks(line.substr(split + 1)));
  }
}

// The value of the first line whose key is `name`; empty when there is none.
std::string_view FieldValue(std::string_view text, std::string_view name, char separator = ':');

} // namespace kestrix::platform
