// What the fuzz targets share: a private folder of the process and a log that writes nowhere.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"

namespace kestrix::fuzz {

// A private folder of this process below /tmp, made on the first call and removed with what it
// holds when the process exits.
inline const std::string& Folder() {
  struct Owned {
    Owned() {
      char pattern[] = "/tmp/kestrix-fuzz-XXXXXX";
      if (mkdtemp(pattern) == nullptr)
        std::abort();
      path = pattern;
    }
    ~Owned() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Owned folder;
  return folder.path;
}

// Sends every log line nowhere, once per process: the inputs are meant to fail.
inline void SilenceLog() {
  static const bool silenced = [] {
    SetInstalledLogSink(&ADevNullLog::SGet());
    return true;
  }();
  (void)silenced;
}

} // namespace kestrix::fuzz
