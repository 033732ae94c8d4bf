/*
 * Checks the folder lookups by changing environment variables and files, then comparing the
 * strings that come back. The same lookup is called again after a change within one test and must
 * give the new answer, so a result kept from the first call would fail. The folders compared here
 * end in a slash, which is why the expected values carry one even where the variable had none.
 */
#include "platform/knownfolders.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

using namespace kestrix::platform;
using kestrix::test::EnvironmentScope;
using kestrix::test::TempFolder;
using kestrix::test::TempHome;
using kestrix::test::WriteFile;

TEST(KnownFolders, XdgHomesFollowTheirVariablesElseTheHomeFolder) {
  TempHome home;
  const std::string root = home.Path() + "/";
  EXPECT_EQ(HomeFolder(), root);
  EXPECT_EQ(ConfigHome(), root + ".config/");
  EXPECT_EQ(DataHome(), root + ".local/share/");
  EXPECT_EQ(CacheHome(), root + ".cache/");

  // An absolute value is taken and gets its slash; a relative or unset one falls back to the
  // default below the home folder.
  const EnvironmentScope config{{"XDG_CONFIG_HOME", "/somewhere/config"}};
  const EnvironmentScope data{{"XDG_DATA_HOME", "relative/data"}};
  const EnvironmentScope cache{{"XDG_CACHE_HOME", nullptr}};
  EXPECT_EQ(ConfigHome(), "/somewhere/config/");
  EXPECT_EQ(DataHome(), root + ".local/share/");
  EXPECT_EQ(CacheHome(), root + ".cache/");
}

TEST(KnownFolders, HomeComesFromThePasswordDatabaseWithoutHome) {
  TempHome home;
  const EnvironmentScope unset{{"HOME", nullptr}};
  const std::string folder = HomeFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  // The temporary home was set until just now, so getting it back would mean a stale value.
  EXPECT_NE(folder, home.Path() + "/");
}

TEST(KnownFolders, UserDirectoriesComeFromUserDirsElseTheHomeFolder) {
  TempHome home;
  const std::string root = home.Path() + "/";
  EXPECT_EQ(DocumentsFolder(), root + "Documents/");
  EXPECT_EQ(DesktopFolder(), root + "Desktop/");
  EXPECT_EQ(MusicFolder(), root + "Music/");

  ASSERT_EQ(MakeFolderWithParents(ConfigHome(), 0700), 0);
  // Covers the parsing: "$HOME/" must not end in two slashes, \" becomes a plain quote, and blanks
  // around name and value are skipped. A relative path and "$HOMEVideos", where no slash follows
  // $HOME, count as not set.
  ASSERT_TRUE(WriteFile(ConfigHome() + "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\n"
                        "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                        "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n"
                        "  XDG_MUSIC_DIR = \"/srv/music\"   \n"
                        "XDG_PICTURES_DIR=relative\n"
                        "XDG_VIDEOS_DIR=\"$HOMEVideos\"\n"));
  EXPECT_EQ(DesktopFolder(), root);
  EXPECT_EQ(DocumentsFolder(), root + "My \"Docs\"/");
  EXPECT_EQ(MusicFolder(), "/srv/music/");
  EXPECT_EQ(UserDirectory("PICTURES", "Pictures"), root + "Pictures/");
  EXPECT_EQ(UserDirectory("VIDEOS", "Videos"), root + "Videos/");
}

TEST(KnownFolders, TemporaryFolderIsTmpdirElseTmp) {
  const EnvironmentScope tmpdir{{"TMPDIR", "/var/tmp/mine"}};
  EXPECT_EQ(TemporaryFolder(), "/var/tmp/mine/");
  // Set over the absolute value above, which must no longer show.
  const EnvironmentScope relative{{"TMPDIR", "mine"}};
  EXPECT_EQ(TemporaryFolder(), "/tmp/");
  const EnvironmentScope unset{{"TMPDIR", nullptr}};
  EXPECT_EQ(TemporaryFolder(), "/tmp/");
}

TEST(KnownFolders, SystemConfigurationIsUsedOnlyWhenNobodyButRootCanChangeIt) {
  TempFolder folder;
  EXPECT_FALSE(IsTrustedSystemFolder(folder.Path()));
  EXPECT_FALSE(IsTrustedSystemFolder("etc/xdg"));
  EXPECT_FALSE(IsTrustedSystemFolder(""));
  ASSERT_EQ(MakeSymbolicLink("/", folder / "link"), 0);
  EXPECT_FALSE(IsTrustedSystemFolder(folder / "link"));
  // The answer depends on the machine, so only the agreement of the two functions is checked.
  const bool trusted = IsTrustedSystemFolder("/etc/xdg");
  EXPECT_EQ(SystemConfigFolder(), trusted ? "/etc/xdg/" : "");
}

TEST(KnownFolders, ExecutableFolderHoldsTheRunningProgram) {
  const std::string folder = ExecutableFolder();
  std::string expected;
  // Resolved first, since links in the build path would make the strings differ.
  ASSERT_EQ(RealPath(KESTRIX_TEST_BIN_DIR, expected), 0);
  EXPECT_EQ(folder, expected + "/");
  const std::string path = ExecutablePath();
  EXPECT_EQ(path.substr(0, folder.size()), folder);
  EXPECT_EQ(path.substr(folder.size()), "platform_knownfolders");
}
