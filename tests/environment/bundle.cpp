/*
 * Checks how TBundle maps four-character codes to folders, and how the Python folders and the
 * development tree are found. A first lookup needs its home folder, global TAppInfo and
 * application environment set up beforehand, because the registered folders and the logged lines
 * are expected to follow from them. Those lookups run in a child process or through a separately
 * installed program, and their log lines are compared by position. The remaining tests work
 * directly on values built over temporary folders.
 */
#include "environment/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/appinfo.h"
#include "environment/filetype.h"
#include "environment/pcappenv.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/environment/installedlayout.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::KeyThrownBy;
using kestrix::test::T;
using kestrix::test::TempFolder;
using kestrix::test::TempHome;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;
using kestrix::test::WriteFile;

namespace {

// The registration of the folders runs once per process, on the first lookup: the checks of a
// first lookup run in a new process of this program, whatever ran in this one before.
void InNewProcess(const std::function<void()>& checks) {
  // Failures recorded in the child do not reach the parent's results, so the exit status carries
  // them: 1 after a failed check, 0 otherwise. An ASSERT leaves just the checks function, and the
  // exit line still runs. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        checks();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A first lookup of the updater registers every code and logs two lines for each.
void FirstLookupAsTheUpdater() {
  // The temporary home has to stand before the environment is made and the first code is looked
  // up, since the preferences and documents folders are expected below it.
  TempHome home;
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  // The sink goes in after InitAppEnv, so the lines counted below come from the lookup and not
  // from the set-up.
  TRecordingLog log;
  TSinkScope sink(&log);
  // Asking for one code is enough to register all twelve. The entry itself stays empty, because no
  // Python library folder is found for this product.
  const TBundle& library = TBundle::SGet(FourCharCode("pylb"), 1, false);
  EXPECT_FALSE(library.Exists());
  const std::string preferences = home.Path() + "/.config/Kestrix/Updater 1.0/Preferences/";
  const std::vector<std::string> lines = log.MessagesOn("Directories");
  // Two lines for the resources and two for each of the 12 codes make 26. This is an ASSERT
  // because the loop below reads up to index 3 + 2 * 11 = 25.
  ASSERT_EQ(lines.size(), 2u + 2 * 12);
  EXPECT_EQ(lines[0], "Resources: Check");
  EXPECT_EQ(lines[1], "Resources: Ok");
  const char* names[] = {"Application Support",
                         "Documents",
                         "Legal",
                         "Test Files",
                         "OS Desktop",
                         "User Home",
                         "User Support",
                         "Preferences",
                         "Repository Root",
                         "Python Standard Library",
                         "Python Site Pacakges",
                         "Python Library for Kivo"};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(lines[2 + 2 * i], std::string(names[i]) + ": Check");
    // With position 0, rfind tests for a prefix, so the result after the colon stays open here.
    // The results that are fixed are compared below.
    EXPECT_EQ(lines[3 + 2 * i].rfind(std::string(names[i]) + ": ", 0), 0u) << lines[3 + 2 * i];
  }
  EXPECT_EQ(lines[17], "Preferences: " + preferences);
  EXPECT_EQ(lines[19], "Repository Root: Not set");
  EXPECT_EQ(lines[21], "Python Standard Library: Not set");
  // The user-support folder is made in the documents folder.
  EXPECT_TRUE(platform::IsFolder(home.Path() + "/Documents/Kestrix"));
  EXPECT_EQ(TBundle::SGetCodes().size(), 12u);
  // An unregistered code gives the empty entry.
  EXPECT_FALSE(TBundle::SGet(FourCharCode("clog"), 1, true).Exists());
  // The updater has no Resources folder here, so both ways of asking for it give an empty answer
  // instead of throwing.
  EXPECT_FALSE(TBundle::SGetResources().Exists());
  EXPECT_FALSE(TDirectory::GetResourcesDirectory().IsValid());
  EXPECT_FALSE(SWasRunningFromDevelopmentTree());
  // Clears the global environment while the temporary home still exists; the locals are destroyed
  // after this line.
  NAppEnv::SSetAppEnv(nullptr);
}

} // namespace

// Names do not depend on registration: 'clog' has one here although the updater's lookup above
// gives an empty entry for it. An unknown code gets a fixed fallback text.
TEST(TBundle, NamesOfCodes) {
  EXPECT_STREQ(TBundle::SGetName(FourCharCode("clog")), "Crashlogs");
  EXPECT_STREQ(TBundle::SGetName(FourCharCode("pysp")), "Python Site Pacakges");
  EXPECT_STREQ(TBundle::SGetName(FourCharCode("abcd")), "Unnamed Bundle");
}

TEST(TBundle, PythonFoldersOfAnInstalledLayoutOrTheRepository) {
  TempFolder temp;
  for (const char* folder :
       {"App", "App/Resources", "App/Resources/Python", "App/Resources/Python/lib", "Repo",
        "Repo/modules", "Repo/modules/python", "Repo/modules/python/site-packages"})
    ASSERT_EQ(platform::MakeFolder(temp / folder), 0);
  const TDirectory resources = FolderOf(temp / "App/Resources");
  const TDirectory repository = FolderOf(temp / "Repo");
  // The first list of names is followed below the resources, the second below the repository. Here
  // the first path exists and wins.
  EXPECT_EQ(SGetPythonDirectory(resources, repository, {"Python", "lib"}, {"x"}),
            FolderOf(temp / "App/Resources/Python/lib"));
  // Resources has Python but no site-packages in it, so a partial match does not count and the
  // repository's path is taken.
  EXPECT_EQ(SGetPythonDirectory(resources, repository, {"Python", "site-packages"},
                                {"modules", "python", "site-packages"}),
            FolderOf(temp / "Repo/modules/python/site-packages"));
  EXPECT_FALSE(SGetPythonDirectory(resources, repository, {"Python", "none"}, {"none"}).IsValid());
  // An invalid resources folder ends the search: the result is invalid although Repo/modules
  // exists.
  EXPECT_FALSE(SGetPythonDirectory(TDirectory(), repository, {"Python"}, {"modules"}).IsValid());
}

TEST(TBundle, DevelopmentTreeOnlyInADeveloperBuildAndOnlyForSafeOwners) {
  TempFolder temp;
  for (const char* folder : {"Projects", "XProjects", "bin", "bin/deeper"})
    ASSERT_EQ(platform::MakeFolder(temp / folder), 0);
  chmod(temp.Path().c_str(), 0755);
  // The search climbs from bin/deeper by two levels to the temporary folder, which holds Projects
  // and XProjects beside bin.
  EXPECT_EQ(SFindRepositoryRootFrom(FolderOf(temp / "bin/deeper")), FolderOf(temp.Path()));
  chmod(temp.Path().c_str(), 0777);
  // The layout is unchanged and just the mode differs: a root that everybody may write to is
  // refused.
  EXPECT_FALSE(SFindRepositoryRootFrom(FolderOf(temp / "bin/deeper")).IsValid());
  chmod(temp.Path().c_str(), 0700);
#ifndef KESTRIX_DEVELOPER_BUILD
  EXPECT_FALSE(SGetRepositoryRoot().IsValid());
  EXPECT_FALSE(SIsRunningFromDevelopmentTree());
#endif
}

TEST(TBundle, ChildrenAndEntries) {
  TempFolder temp;
  const TDirectory base = FolderOf(temp.Path());
  // Icons does not exist and the last argument forbids making it, so the entry stands for the base
  // folder itself.
  const TBundle missing = TBundle::SMakeChild(base, T("Icons"), TString(), false);
  EXPECT_TRUE(missing.Exists());
  EXPECT_EQ(missing.GetDirectory(), base);
  // The name and the suffix are joined with a space, giving the one folder "Kivo Reports".
  const TBundle made = TBundle::SMakeChild(base, T("Kivo"), T("Reports"), true);
  EXPECT_EQ(made.GetPathString().ToUtf8StdString(), temp / "Kivo Reports/");
  WriteFile(temp / "file", "");
  // The child's own failure is wrapped in the text once more.
  EXPECT_EQ(KeyThrownBy([&] { TBundle::SMakeChild(base, T("file"), TString(), false); }),
            "sErrorCantAccessFolder / sErrorCantAccessFolder");
  // Here the base is missing, so the call throws even though it may create the child, and the key
  // appears once, without the wrapping.
  EXPECT_EQ(
      KeyThrownBy([&] { TBundle::SMakeChild(FolderOf(temp / "none"), T("x"), TString(), true); }),
      "sErrorCantAccessFolder");

  const TBundle entry(base);
  EXPECT_TRUE(entry.Contains(FolderOf(temp / "Kivo Reports")));
  EXPECT_FALSE(entry.Contains(FolderOf("/usr")));
  EXPECT_FALSE(entry.Descend(T("a/b"), false).Exists());
  // With creation allowed every missing level is made, and the doubled separator counts as one.
  EXPECT_EQ(entry.Descend(T("a//b"), true).GetPathString().ToUtf8StdString(), temp / "a/b/");
  // An entry keeps its folder value but looks at the disk anew when asked: after the removal
  // GetDirectory still answers, while Exists is false and the path text is empty.
  const TBundle gone(FolderOf(temp / "a/b"));
  ASSERT_EQ(platform::RemoveFolder(temp / "a/b"), 0);
  EXPECT_FALSE(gone.Exists());
  EXPECT_EQ(gone.GetDirectory(), FolderOf(temp / "a/b"));
  EXPECT_TRUE(gone.GetPathString().IsEmpty());
}

TEST(TBundle, MainProductRegistersIconsAndReportFolders) {
  TempHome home;
  kestrix::test::InstalledLayout layout;
  const std::string resources = layout / "App/Resources/";
  const std::string maker = home.Path() + "/.config/Kestrix/";
  std::string output = layout.Run({"bundle"});
  std::vector<std::string> lines;
  // Cuts the output at the line ends. What remains must be empty, which shows that the last line
  // was complete: "a\nb\n" gives two lines and leaves nothing.
  for (size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n')) {
    lines.push_back(output.substr(0, end));
    output.erase(0, end + 1);
  }
  EXPECT_EQ(output, "");
  // The main product adds four codes to the common twelve, so 2 + 2 * 16 log lines come first,
  // then two lines printed by the program itself.
  ASSERT_EQ(lines.size(), 2u + 2 * 16 + 2);
  EXPECT_EQ(lines[24], "Python Library for Kivo: Check");
  const std::vector<std::string> tail(lines.begin() + 26, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Icons: Check",
                      "Icons: " + resources + "Icons/",
                      "Kivo Reports: Check",
                      "Kivo Reports: " + maker + "Kivo Reports/",
                      "Kivo Reports Temp: Check",
                      "Kivo Reports Temp: " + maker + "Kivo Reports/Temp/",
                      "Usage: Check",
                      "Usage: " + maker + "Kivo Reports/Usage/",
                      "resources " + resources,
                      "default 1",
                  }));
  EXPECT_TRUE(platform::IsFolder(maker + "Kivo Reports/Usage"));
}

namespace {

// The main product needs its Resources folder for the icons: without one the registration stops
// there and the lookup throws.
void FirstLookupAsTheMainProductWithoutResources() {
  TempHome home;
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Kivo", "1.0", "1.0", 1, 0));
  InitAppEnv();
  // This test program has no Resources folder, so the 'icon' entry cannot be made.
  EXPECT_EQ(KeyThrownBy([] { TBundle::SGet(FourCharCode("pylb"), 1, false); }),
            "sErrorCantAccessFolder");
  // The twelve codes registered before the icons stay registered although the lookup threw.
  EXPECT_EQ(TBundle::SGetCodes().size(), 12u);
  // A second lookup neither throws nor resumes the registration: codes that come after the icons
  // just give the empty entry, and the report folder is not made.
  EXPECT_FALSE(TBundle::SGet(FourCharCode("rpus"), 1, false).Exists());
  EXPECT_FALSE(platform::PathExists(home.Path() + "/.config/Kestrix/Kivo Reports"));
  NAppEnv::SSetAppEnv(nullptr);
}

} // namespace

TEST(TBundle, FirstLookupRegistersAndLogsEveryCodeInOrder) {
  InNewProcess(FirstLookupAsTheUpdater);
}

TEST(TBundle, MainProductWithoutResourcesStopsTheRegistrationAtIcons) {
  InNewProcess(FirstLookupAsTheMainProductWithoutResources);
}
