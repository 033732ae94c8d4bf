// Things a test or benchmark process leaves under a name carrying its process id
// ("<tag><pid><end>", e.g. "kestrix-test.4711." or "kestrix-bench-4711-"), and their clean-up once
// that process has ended: a killed run cannot remove its own, so the next run does. Header only, so
// that the benchmarks use it without the test framework. Thread-safety: any thread; the caller
// keeps other processes from racing over the same names.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrix::test {

// The process id written after `tag` and before `end` in `name`, or 0 for a name of another form.
inline pid_t OwnerIdIn(std::string_view name, std::string_view tag, char end) {
  const size_t at = name.find(tag);
  if (at == std::string_view::npos)
    return 0;
  pid_t pid = 0;
  const char* const digits = name.data() + at + tag.size();
  const char* const last = name.data() + name.size();
  const auto [stop, error] = std::from_chars(digits, last, pid);
  return error == std::errc() && stop != last && *stop == end && pid > 0 ? pid : 0;
}

// True when no process has the id any more.
inline bool ProcessEnded(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Calls `remove` with every entry of `folder` whose name carries the id of an ended process.
template <typename Remove>
void RemoveWhatEndedOwnersLeft(const std::string& folder, std::string_view tag, char end,
                               Remove remove) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const pid_t owner = OwnerIdIn(entry.path().filename().string(), tag, end);
    if (owner != 0 && ProcessEnded(owner))
      remove(entry.path().string());
  }
}

} // namespace kestrix::test
