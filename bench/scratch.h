// Scratch folders of the benchmarks. Each lies in $TMPDIR (else /tmp) and is named
// "kestrix-bench-<pid>-<topic>-XXXXXX" after the process that made it. A benchmark that is killed
// leaves its folder behind; the next benchmark program that makes a scratch folder first removes
// those of processes that are gone. Folders of other names (kept caches) are left alone.
// Thread-safety: any thread; the clean-up runs once per process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/endedowners.h"

namespace kestrix::bench {

namespace scratch_detail {

constexpr std::string_view KPrefix = "kestrix-bench-";

inline std::string BaseFolder() {
  const char* const base = std::getenv("TMPDIR");
  return base != nullptr && *base != 0 ? base : "/tmp";
}

inline void RemoveFoldersOfEndedProcesses() {
  test::RemoveWhatEndedOwnersLeft(BaseFolder(), KPrefix, '-', [](const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

} // namespace scratch_detail

// A new, empty scratch folder for the topic (a word without '/'); aborts when it cannot be made.
inline std::string MakeScratchFolder(std::string_view topic) {
  static const bool cleaned = (scratch_detail::RemoveFoldersOfEndedProcesses(), true);
  (void)cleaned;
  std::string pattern = scratch_detail::BaseFolder() + "/" + std::string(scratch_detail::KPrefix) +
                        std::to_string(getpid()) + "-" + std::string(topic) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

// Removes a scratch folder and everything in it.
inline void RemoveScratchFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

} // namespace kestrix::bench
