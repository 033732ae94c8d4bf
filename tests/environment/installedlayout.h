// An installed layout in a temporary folder for the tests that need a Resources folder: the
// program folder "App/Program/" holding a link to the helper `environment_installed`, and
// "App/Resources/" with "Misc/Kit.ico" (text "ICON") and an "Icons" folder. The helper run from
// there finds that Resources folder as an installed program does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {

class InstalledLayout {
public:
  InstalledLayout() {
    for (const char* folder :
         {"App", "App/Program", "App/Resources", "App/Resources/Misc", "App/Resources/Icons"})
      EXPECT_EQ(platform::MakeFolder(mFolder / folder), 0) << folder;
    EXPECT_TRUE(WriteFile(mFolder / "App/Resources/Misc/Kit.ico", "ICON"));
    const std::string helper = HelperPath("environment_installed");
    if (platform::MakeHardLink(helper, Program()) != 0)
      std::filesystem::copy_file(helper, Program());
  }

  // The path of an entry of the temporary folder.
  std::string operator/(const std::string& name) const { return mFolder / name; }
  // The helper inside the program folder.
  std::string Program() const { return mFolder / "App/Program/environment_installed"; }
  // Runs the helper with the arguments; its output, "exit <code>" appended when it fails.
  std::string Run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{Program()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const int code = RunProgram(command, &output);
    return code == 0 ? output : output + "exit " + std::to_string(code);
  }

private:
  TempFolder mFolder;
};

} // namespace kestrix::test
