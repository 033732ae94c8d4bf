// Helper applications: the registry, the folders and main scripts of both helpers in a temporary
// install tree, and the launch of the real updater from a host program inside that tree.

#include "host/pythonapphelper.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// The updater's main script: writes its sys.argv as JSON beside itself.
constexpr const char* KMainScript =
    "import json, os, sys\n"
    "with open(os.path.join(os.path.dirname(__file__), 'argv.json'), 'w') as out:\n"
    "    json.dump(sys.argv, out)\n";

// The registry hands out one shared object per kind, so two lookups are compared by address; kinds
// outside the known ones, here 2 and -1, give an empty pointer.
TEST(PythonAppHelper, OneObjectPerKindAndNoneForOtherKinds) {
  const TPtr<APythonAppHelper> updater = GetAppHelper(KAutoUpdaterHelper);
  ASSERT_TRUE(updater);
  EXPECT_EQ(GetAppHelper(KAutoUpdaterHelper).Get(), updater.Get());
  EXPECT_EQ(updater->GetExecutableFileName().ToUtf8StdString(), "Kestrix Updater");
  EXPECT_EQ(GetAppHelper(KWebCourierHelper)->GetShortName().ToUtf8StdString(), "WebCourier");
  EXPECT_FALSE(GetAppHelper(2));
  EXPECT_FALSE(GetAppHelper(-1));
}

TEST(AppHelperNames, ExecutablesCarryNoExtensionAndArgumentsAreKept) {
  EXPECT_EQ(AppendExeExtension(TString(u"Kestrix Updater")).ToUtf8StdString(), "Kestrix Updater");
  EXPECT_EQ(GetTogglerExeName().ToUtf8StdString(), "Kestrix Toggler");
  // A blank, a lone quote, a trailing backslash and an empty string are the texts that
  // command-line quoting or splitting would alter; the list must hold them as they are.
  const char16_t* arguments[] = {u"a b", u"\"", u"c:\\", u""};
  const TBaseTypeList<TString> list = MakeArgumentList(4, arguments);
  std::vector<std::string> texts;
  for (const auto* node : list) {
    texts.push_back(node->Value().ToUtf8StdString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a b", "\"", "c:\\", ""}));
  // The count alone decides how much is read: 0 and -1 both give an empty list although the array
  // holds four entries.
  EXPECT_TRUE(MakeArgumentList(0, arguments).IsEmpty());
  EXPECT_TRUE(MakeArgumentList(-1, arguments).IsEmpty());
}

// An install tree: T/Kivo/{Program,Resources}; the host program in Program, the built updater
// in Resources/Extensions/Updater, its package in Resources/Python.
class AppHelperTree : public testing::Test {
protected:
  // Also called by hand for each case of the table test, so it has to build the whole tree from
  // nothing. The folders come first because copy_file creates no parents, and it throws when its
  // target already exists.
  void SetUp() override {
    fs::create_directories(mResources / "Extensions" / "Updater");
    fs::create_directories(mPackage);
    fs::create_directories(mRoot / "Program");
    fs::copy_file(HelperPath("host_apphelper"), mHost);
    fs::copy_file(KESTRIX_UPDATER_PATH, mUpdater);
    ASSERT_TRUE(WriteFile(mPackage / "main.py", KMainScript));
  }

  // The lines the host program printed for the command.
  std::vector<std::string> Host(std::vector<std::string> arguments) {
    // The program's own path goes in front as argv[0]; the vector was taken by value, so the
    // caller's list is unchanged.
    arguments.insert(arguments.begin(), mHost.string());
    std::string output;
    EXPECT_EQ(RunProgram(arguments, &output), 0) << output;
    std::vector<std::string> lines;
    // For "a\nb\n" the starts are 0, 2 and 4; 4 equals the size, so the final newline adds no
    // empty line. A last line without a newline gives npos as its end, and substr then takes the
    // rest.
    for (size_t start = 0; start < output.size();) {
      const size_t end = output.find('\n', start);
      lines.push_back(output.substr(start, end - start));
      start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
  }

  TempHome mHome;
  TempFolder mFolder;
  // The paths below are initialized from members declared above them, so this order has to stay:
  // folder, root, resources, package.
  fs::path mRoot = fs::path(mFolder.Path()) / "Kivo";
  fs::path mResources = mRoot / "Resources";
  fs::path mPackage = mResources / "Python" / "kes.updater" / "kes" / "updater";
  fs::path mHost = mRoot / "Program" / "host_apphelper";
  fs::path mUpdater = mResources / "Extensions" / "Updater" / "Kestrix Updater";
};

TEST_F(AppHelperTree, ExecutablesAndMainScriptsOfBothHelpers) {
  const std::string updater = mUpdater.string();
  const std::string courier = (mResources / "Extensions" / "WebCourier" / "Kestrix Web Courier");
  const std::string program = (mRoot / "Program").string();
  const std::string scripts = (mResources / "Python" / "scripts").string();
  const std::string package = mPackage.string();
  // Each change edits a freshly built tree. The lambdas capture nothing so that they convert to
  // plain function pointers, which is why the folders are passed in.
  const struct {
    const char* what;
    std::vector<std::string> expected; // updater exe, updater script, courier exe, courier script
    void (*change)(const fs::path& resources, const fs::path& package);
  } cases[] = {
      {"main.py; the courier without its folder and script",
       {updater, package + "/main.py", program + "/Kestrix Web Courier", "none"},
       [](const fs::path&, const fs::path&) {}},
      {"main.pyc beside main.py; the courier's folder and script",
       {updater, package + "/main.py", courier, scripts + "/kestrix_ping.py"},
       [](const fs::path& resources, const fs::path& package) {
         // With both files present the source file wins over the compiled one.
         WriteFile(package / "main.pyc", "");
         // Only the folder is made, with no executable in it, yet the expected path moves there
         // from Program: the folder's existence decides, not the file's.
         fs::create_directories(resources / "Extensions" / "WebCourier");
         fs::create_directories(resources / "Python" / "scripts");
         WriteFile(resources / "Python" / "scripts" / "kestrix_ping.py", "");
       }},
      {"only main.pyc; the courier's script a folder",
       {updater, package + "/main.pyc", program + "/Kestrix Web Courier", "none"},
       [](const fs::path& resources, const fs::path& package) {
         fs::remove(package / "main.py");
         WriteFile(package / "main.pyc", "");
         // A folder that carries the script's name does not count as a script, so the result stays
         // "none".
         fs::create_directories(resources / "Python" / "scripts" / "kestrix_ping.py");
       }},
      {"main.py a folder beside main.pyc",
       {updater, package + "/main.pyc", program + "/Kestrix Web Courier", "none"},
       [](const fs::path&, const fs::path& package) {
         // The file has to go first, since a folder cannot be created over it.
         fs::remove(package / "main.py");
         fs::create_directories(package / "main.py");
         WriteFile(package / "main.pyc", "");
       }},
      {"no Python folder; the updater's folder missing",
       {program + "/Kestrix Updater", "none", program + "/Kestrix Web Courier", "throws"},
       [](const fs::path& resources, const fs::path&) {
         // The two helpers differ here: looking for the updater's script just finds nothing, while
         // the same search for the courier throws.
         fs::remove_all(resources / "Python");
         fs::remove_all(resources / "Extensions" / "Updater");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left behind; without it SetUp would fail on the copied files
    // and old edits would leak into the next case.
    fs::remove_all(mRoot);
    SetUp();
    c.change(mResources, mPackage);
    const std::vector<std::string> lines = Host({"paths"});
    ASSERT_EQ(lines.size(), 4u);
    const char* keys[] = {"updater exe: ", "updater script: ", "courier exe: ", "courier script: "};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i], keys[i] + c.expected[i]);
    }
  }
}

TEST_F(AppHelperTree, LaunchStartsTheUpdaterWithTheScriptAndTheExtrasUnchanged) {
  const std::string extra = "a b\"c\\";
  const std::vector<std::string> lines = Host({"launch", "--check", extra, ""});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ExternalSubProcess: Going to start:Kestrix Updater");
  // The pid varies, so only the prefix is compared: rfind with position 0 can match only at the
  // start. The next check rules out pid 0, which the prefix alone would accept.
  EXPECT_EQ(lines[1].rfind("ExternalSubProcess: Started with pid: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1], "ExternalSubProcess: Started with pid: 0");
  EXPECT_EQ(lines[2], "launched: 1");
  EXPECT_EQ(lines[3], "exit: 0");
  // The "exit: 0" line is printed only after the host has waited for the updater, so the script
  // has finished writing this file.
  const std::string argv = ReadFile(mPackage / "argv.json");
  // The script path is sys.argv[0]. JSON escapes the quote and the backslash of the extra, and the
  // empty argument must survive as its own entry.
  EXPECT_EQ(argv,
            "[\"" + (mPackage / "main.py").string() + "\", \"--check\", \"a b\\\"c\\\\\", \"\"]");
}

TEST_F(AppHelperTree, LaunchWithoutAMainScriptStartsNothing) {
  // SetUp writes no main.pyc, so this leaves no script at all. The single expected line also shows
  // that no start was logged and no child was waited for.
  fs::remove(mPackage / "main.py");
  EXPECT_EQ(Host({"launch"}), (std::vector<std::string>{"launched: 0"}));
}

} // namespace
} // namespace kestrix::test
