// A temporary folder for one test: created empty inside the test run's folder, removed with
// everything in it when the object goes. Tests put real files there instead of touching the
// user's folders.
#pragma once

#include <string>

#include "tests/support/environment.h"
// RemoveTree, which tests use beside their temporary folders.
#include "tests/support/removetree.h"

namespace kestrix::test {

class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder's absolute path, without a trailing '/'.
  const std::string& Path() const { return mPath; }
  // The path of an entry inside the folder.
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
  std::string mPath;
};

// Points HOME and the XDG_* variables at folders inside a temporary folder for the lifetime of
// the object, and restores the previous values afterwards. The home is empty, as on an account
// that never ran a desktop program: ".config", ".local/share" and ".cache" do not exist until
// the code under test makes them.
class TempHome {
public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return mFolder.Path(); }

private:
  TempFolder mFolder;
  EnvironmentScope mEnvironment;
};

// Writes a whole file; returns false when it cannot.
bool WriteFile(const std::string& path, const std::string& content);
// Reads a whole file; returns an empty string when it cannot.
std::string ReadFile(const std::string& path);

} // namespace kestrix::test
