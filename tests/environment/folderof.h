// Folder and text values made from the plain UTF-8 paths and texts the tests work with.
#pragma once

#include <string>

#include "core/string.h"
#include "environment/directory.h"

namespace kestrix::test {

// The folder at a path given as the file system spells it.
inline TDirectory FolderOf(const std::string& path) {
  return TDirectory(TextFromOsPath(path));
}

// A UTF-8 text as a framework string.
inline TString T(const std::string& text) {
  return TString::FromUtf8StdString(text);
}

} // namespace kestrix::test
