// What the fuzz targets share: a private folder of the process and a log that writes nowhere.
#pragma once

#include <cstdlib>
#include <string>

#include "core/log.h"

namespace kestrix::fuzz {

// A private folder of this process below /tmp, made on the first call.
inline const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/kestrix-fuzz-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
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
