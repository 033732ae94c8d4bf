// An installed layout in a temporary folder for the tests that run the helper `documents_probe`
// as an installed program: "App/Program/" holds a link to the helper, "App/Resources/" is its
// Resources folder, and HOME and the XDG folders point into the temporary folder while the
// layout exists.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {

class ProbeLayout {
public:
  ProbeLayout() {
    for (const char* folder : {"App", "App/Program", "App/Resources"}) {
      EXPECT_EQ(platform::MakeFolder(mFolder / folder), 0) << folder;
    }
    const std::string helper = HelperPath("documents_probe");
    if (platform::MakeHardLink(helper, Program()) != 0) {
      std::filesystem::copy_file(helper, Program());
    }
  }

  // The path of an entry of the temporary folder.
  std::string operator/(const std::string& name) const { return mFolder / name; }
  // The helper inside the program folder.
  std::string Program() const { return mFolder / "App/Program/documents_probe"; }
  // Runs the helper with the arguments; its output, "exit <code>" appended.
  std::string Run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{Program()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const int code = RunProgram(command, &output);
    return output + "exit " + std::to_string(code);
  }

private:
  TempHome mHome;
  TempFolder mFolder;
};

} // namespace kestrix::test
