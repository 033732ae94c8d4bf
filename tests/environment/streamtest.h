// Helpers of the stream-device tests: the key of the `TException` a call throws, folder values of
// temporary folders, and a listing of a folder's names. A test file that calls them unqualified
// writes `using namespace test::streamnames;` inside its own namespace.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "environment/directory.h"
#include "platform/files.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {

// The key of the `TException` the call throws; "" when it throws none.
inline std::string ThrownKey(const std::function<void()>& call) {
  try {
    call();
  } catch (const TException& e) {
    return e.GetKey().ToUtf8StdString();
  }
  return std::string();
}

// The message of the `TException` the call throws; "" when it throws none.
inline std::string ThrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const TException& e) {
    return e.GetMessage().ToUtf8StdString();
  }
  return std::string();
}

// The folder value of a temporary folder.
inline TDirectory FolderOf(const TempFolder& folder) {
  return TDirectory(TString::FromUtf8StdString(folder.Path() + "/"));
}

// The entry `name` of a temporary folder.
inline TFileDesc FileIn(const TempFolder& folder, const std::string& name) {
  return TFileDesc(FolderOf(folder), TString::FromUtf8StdString(name));
}

// The sorted names of a folder.
inline std::vector<std::string> NamesIn(const TempFolder& folder) {
  std::vector<std::string> names;
  EXPECT_EQ(platform::ListFolder(folder.Path(), names), 0);
  std::sort(names.begin(), names.end());
  return names;
}

// The helpers the stream-device tests call by their short names.
namespace streamnames {
using test::FileIn;
using test::NamesIn;
using test::ReadFile;
using test::TempFolder;
using test::ThrownKey;
using test::WriteFile;
using Names = std::vector<std::string>;
} // namespace streamnames

} // namespace kestrix::test
