// Scratch folders of the benchmarks. Each lies in $TMPDIR (else /tmp) and is named
// "kestrix-bench-<pid>-<topic>-XXXXXX" after the process that made it. A benchmark that is killed
// leaves its folder behind; the next benchmark program that makes a scratch folder first removes
// those of processes that are gone. Folders of other names (kept caches) are left alone.
// Thread-safety: any thread; the clean-up runs once per process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrix::bench {

namespace scratch_detail {

constexpr std::string_view KPrefix = "kestrix-bench-";

inline std::string BaseFolder() {
  const char* const base = std::getenv("TMPDIR");
  return base != nullptr && *base != 0 ? base : "/tmp";
}

// The process id in a scratch folder's name, or 0 for a name of another form.
inline pid_t OwnerOf(const std::string& name) {
  if (name.rfind(KPrefix, 0) != 0) {
    return 0;
  }
  pid_t pid = 0;
  const char* const digits = name.c_str() + KPrefix.size();
  const auto [end, error] = std::from_chars(digits, name.c_str() + name.size(), pid);
  return error == std::errc() && *end == '-' && pid > 0 ? pid : 0;
}

inline void RemoveFoldersOfEndedProcesses() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(BaseFolder(), error)) {
    const pid_t owner = OwnerOf(entry.path().filename().string());
    if (owner != 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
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
