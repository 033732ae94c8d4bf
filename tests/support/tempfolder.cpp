/*
 * Creates a uniquely named folder for each object and removes it on destruction, and builds an
 * empty home on top of it by redirecting environment variables.
 */
#include "tests/support/tempfolder.h"

#include "tests/support/testrun.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrix::test {

TempFolder::TempFolder() {
  std::string pattern = RunFolder() + "/kestrix-test-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own mutable
  // buffer.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a temporary folder");
  mPath = pattern;
}

TempFolder::~TempFolder() {
  RemoveTree(mPath);
}

TempHome::TempHome() {
  // The two arrays pair up by index. mEnvironment is declared after mFolder and so is destroyed
  // first: the variables are restored before the folder is removed.
  const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  const char* folders[] = {"", "/.config", "/.local/share", "/.cache"};
  for (int i = 0; i < 4; ++i) {
    const std::string value = mFolder.Path() + folders[i];
    mEnvironment.Set(names[i], value.c_str());
  }
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace kestrix::test
