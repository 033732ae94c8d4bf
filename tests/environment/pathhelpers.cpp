#include "environment/pathhelpers.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/appinfo.h"
#include "environment/appenv.h"
#include "environment/file.h"
#include "environment/pcappenv.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/environment/installedlayout.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::KeyThrownBy;
using kestrix::test::T;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

std::string U(const TString& text) {
  return text.ToUtf8StdString();
}

std::vector<std::string> Us(const std::vector<TString>& texts) {
  std::vector<std::string> out;
  for (const TString& text : texts)
    out.push_back(U(text));
  return out;
}

const int32_t kWave = SFileTypeIndex(FourCharCode("wav-"));

} // namespace

TEST(PathHelpers, SplitAndJoinPaths) {
  const struct {
    const char* text;
    std::vector<std::string> components;
  } cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"/home//ann/Music/", {"/", "home", "ann", "Music"}},
      {"a/b\\c", {"a", "b\\c"}},
      {"rel/x", {"rel", "x"}},
  };
  for (const auto& c : cases) {
    const std::vector<TString> parts = SplitPath(T(c.text));
    EXPECT_EQ(Us(parts), c.components) << c.text;
    if (!parts.empty()) {
      EXPECT_EQ(SplitPath(SJoinPathComponents(parts)).size(), parts.size()) << c.text;
    }
  }
  EXPECT_EQ(U(SJoinPathComponents(SplitPath(T("/a/b/")))), "/a/b");
  EXPECT_EQ(U(SJoinPathComponents(SplitPath(T("/")))), "/");
  EXPECT_TRUE(IsPrefixOf(SplitPath(T("/a")), SplitPath(T("/a/b"))));
  EXPECT_FALSE(IsPrefixOf(SplitPath(T("/a/b")), SplitPath(T("/a"))));
  EXPECT_TRUE(IsPrefixOf({}, SplitPath(T("/a"))));
  EXPECT_TRUE(ContainsString(T("b"), SplitPath(T("/a/b"))));
  EXPECT_TRUE(IsAbsoluteFolderPath(T("/a/")));
  EXPECT_FALSE(IsAbsoluteFolderPath(T("/a")));
  EXPECT_TRUE(SEndsWithShortcut(SplitPath(T("/a/Set.lnk"))));
}

TEST(PathHelpers, ExtensionsOfFileTypes) {
  TString base;
  TString extension;
  const struct {
    const char* name;
    int32_t type;
    const char* base;
    const char* extension;
  } cases[] = {
      {"a.b.wav", kWave, "a.b", "wav"}, {"Loud.WAV", kWave, "Loud", "WAV"},
      {"a.wav", 0, "a.wav", ""},        {"a.txt", kWave, "a.txt", ""},
      {"noext", kWave, "noext", ""},
  };
  for (const auto& c : cases) {
    SplitFileTypeExtension(T(c.name), c.type, base, extension);
    EXPECT_EQ(U(base), c.base) << c.name;
    EXPECT_EQ(U(extension), c.extension) << c.name;
  }
  EXPECT_EQ(U(EnsureFileTypeExtension(T("Song.WAV"), kWave)), "Song.WAV");
  EXPECT_EQ(U(EnsureFileTypeExtension(T("Song"), kWave)), "Song.wav");
}

TEST(PathHelpers, UniqueNamesNumberOnAndNeverOverflow) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  for (const char* name : {"Take.wav", "Take-1.wav", "Take-7.wav", "Take-8.wav", "data", "data-1"})
    WriteFile(temp / name, "");
  const struct {
    const char* name;
    bool continueNumbering;
    const char* expected;
  } cases[] = {
      {"Take.wav", false, "Take-2.wav"},
      {"Take", false, "Take-2.wav"},
      {"Fresh.wav", false, "Fresh.wav"},
      {"Fresh.wav", true, "Fresh-1.wav"},
      {"Take-7.wav", true, "Take-9.wav"},
      {"Take-x.wav", true, "Take-x-1.wav"},
      {"Big-2147483647.wav", true, "Big-2147483648.wav"},
      {"Huge-9223372036854775807.wav", true, "Huge-9223372036854775807-1.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(SMakeUniqueFileName(folder, T(c.name), kWave, c.continueNumbering)), c.expected)
        << c.name;
  }
  EXPECT_EQ(U(folder.MakeUniqueEntryName(T("data"))), "data-2");
  EXPECT_EQ(U(folder.MakeUniqueEntryName(T("other"))), "other");
}

TEST(PathHelpers, LongNamesAreCutToTheLimits) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  EXPECT_EQ(U(SBuildFileName(folder, T("abc"), T("-2"), TString())), "abc-2");
  // A name is cut to NAME_MAX bytes, never inside a character.
  const std::string longBase(300, 'a');
  const TString cut = SBuildFileName(folder, T(longBase), T("-1"), T("txt"));
  EXPECT_EQ(OsPathFromText(cut).size(), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(U(cut).ends_with("a-1.txt"));
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "\xC3\xA9";
  const std::string wideCut = OsPathFromText(SBuildFileName(folder, T(wide), TString(), T("txt")));
  EXPECT_LE(wideCut.size(), static_cast<size_t>(NAME_MAX));
  EXPECT_EQ(wideCut.substr(wideCut.size() - 6), "\xC3\xA9.txt");
  // Nothing of the base fits: empty, and the unique name reports the path as too long.
  const TString tooLongTail = T(std::string(NAME_MAX, 'e'));
  EXPECT_TRUE(SBuildFileName(folder, T("x"), TString(), tooLongTail).IsEmpty());
  // A folder whose path leaves no room for "b.wav".
  std::string deep = temp.Path();
  while (deep.size() < PATH_MAX - 4) {
    const size_t room = PATH_MAX - 4 - deep.size() - 1;
    deep += "/" + std::string(std::min<size_t>(200, std::max<size_t>(room, 1)), 'd');
    mkdir(deep.c_str(), 0755);
  }
  ASSERT_TRUE(platform::IsFolder(deep)) << deep.size();
  EXPECT_EQ(KeyThrownBy([&] { SMakeUniqueFileName(FolderOf(deep), T("b"), kWave, false); }),
            "sErrorFilePathTooLong");
}

TEST(PathHelpers, LegalNames) {
  const struct {
    const char* name;
    const char* legal;
    bool isLegal;
  } cases[] = {
      {".a:b", "_a_b", false},
      {"   ", "   ", false},
      {"", "", false},
      {"a*b?c\"d<e>f|g\\h/i", "a_b_c_d_e_f_g_h_i", false},
      {"Song 1.wav", "Song 1.wav", true},
      {"tail.", "tail.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(SMakeLegalFileName(T(c.name))), c.legal) << c.name;
    EXPECT_EQ(SIsLegalFileName(T(c.name)), c.isLegal) << c.name;
  }
  EXPECT_FALSE(SIsLegalFileNameChar(u':'));
  EXPECT_TRUE(SIsLegalFileNameChar(u'a'));
  EXPECT_LT(CompareNamesLogically(T("Take 2"), T("take 10")), 0);
}

TEST(PathHelpers, ShortcutNames) {
  EXPECT_EQ(U(SStripShortcutSuffix(T("Set.lnk"))), "Set");
  EXPECT_EQ(U(SStripShortcutSuffix(T("Set.LNK"))), "Set.LNK");
  EXPECT_EQ(U(SStripShortcutSuffix(T(".lnk"))), "");
  EXPECT_EQ(U(SKeepShortcutSuffix(T("a.lnk"), T("b"))), "b.lnk");
  EXPECT_EQ(U(SKeepShortcutSuffix(T("a"), T("b"))), "b");
  EXPECT_TRUE(TFileDesc(TDirectory(T("/")), T("x.lnk")).IsShortcut());
  EXPECT_FALSE(TFileDesc(TDirectory(T("/")), TString()).IsShortcut());
}

TEST(PathHelpers, WalkPathCreatesOrStopsAndRefusesFiles) {
  TempFolder temp;
  mkdir((temp / "a").c_str(), 0755);
  TDirectory walked;
  walked.WalkPath(FolderOf(temp.Path()), T("a/b/c"), false);
  EXPECT_EQ(U(walked.GetPathString()), temp / "a/");
  walked.WalkPath(FolderOf(temp.Path()), T("a/b/c"), true);
  EXPECT_EQ(U(walked.GetPathString()), temp / "a/b/c/");
  EXPECT_TRUE(walked.Exists());

  TDirectory whole;
  whole.SetToPathCreating(T(temp / "x/y"));
  EXPECT_EQ(U(whole.GetPathString()), temp / "x/y/");
  WriteFile(temp / "file", "");
  EXPECT_EQ(KeyThrownBy([&] { whole.SetToPathCreating(T(temp / "file/y")); }),
            "sErrorCantCreateDirectoryExistingFile");
  whole.WalkPath(FolderOf(temp.Path()), T("file/y"), false);
  EXPECT_EQ(U(whole.GetPathString()), temp.Path() + "/");

  const TFileDesc top(FolderOf(temp.Path()), TString());
  EXPECT_EQ(U(top.CreateSubFolders(T("p/q/")).GetFullPath()), temp / "p/q/");
  EXPECT_FALSE(top.CreateSubFolders(T("p/q")).Folder().IsValid());
  EXPECT_FALSE(top.CreateSubFolders(T("file/z/")).Folder().IsValid());
}

TEST(PathHelpers, SmallQueries) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  WriteFile(temp / ".hidden", "12345");
  WriteFile(temp / "shown", "");
  EXPECT_TRUE(folder.IsEntryHidden(T(".hidden")));
  EXPECT_TRUE(folder.HideEntry(T(".hidden")));
  EXPECT_FALSE(folder.HideEntry(T("shown")));
  EXPECT_TRUE(platform::PathExists(temp / "shown"));
  EXPECT_FALSE(folder.HasPresetInfo());
  WriteFile(temp / ".KestrixPresetInfo", "");
  EXPECT_TRUE(folder.HasPresetInfo());
  EXPECT_TRUE(folder.CanCreateEntry(T("new")));
  EXPECT_FALSE(folder.CanCreateEntry(T(".new")));
  EXPECT_FALSE(FolderOf(temp / "missing").CanCreateEntry(T("new")));
  EXPECT_FALSE(folder.CanCreateEntry(T(std::string(NAME_MAX + 1, 'n'))));

  int64_t size = 0;
  int32_t time = 0;
  EXPECT_TRUE(TFileDesc(folder, T(".hidden")).GetSizeAndTime(&size, &time));
  EXPECT_EQ(size, 5);
  EXPECT_GT(time, 0);
  EXPECT_FALSE(TFileDesc(folder, T("none")).GetSizeAndTime(&size, &time));
  EXPECT_EQ(size, -1);
  EXPECT_EQ(time, 0);
  EXPECT_TRUE(TFileDesc(folder, T("none")).GetSizeAndTime(nullptr, nullptr));
  EXPECT_FALSE(folder.IsOnCdRom());
}

TEST(FolderIcons, SetCheckedAndRemoved) {
  test::TempHome home;
  test::InstalledLayout layout;
  ASSERT_EQ(platform::MakeFolder(layout / "F"), 0);
  uint32_t flags = 0;
  if (platform::GetFolderFlags(layout / "F", flags) == EOPNOTSUPP)
    GTEST_SKIP() << "no user attributes here";
  const TDirectory folder = FolderOf(layout / "F");
  EXPECT_FALSE(folder.HasFolderIcon());
  EXPECT_EQ(layout.Run({"icon", layout / "F/", "Kit", "Icons"}), "has-icon 1\n");
  EXPECT_EQ(test::ReadFile(layout / "F/Desktop.ini"),
            "[.ShellClassInfo]\r\nConfirmFileOp=0\r\nNoSharing=0\r\nIconFile=Icons/Kit.ico\r\n"
            "IconIndex=0\r\n");
  EXPECT_EQ(test::ReadFile(layout / "F/Icons/Kit.ico"), "ICON");
  EXPECT_TRUE(folder.GetReadOnlyFlag());
  struct stat status {};
  ASSERT_EQ(stat((layout / "F").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0200, 0200u) << "the flag is no permission bit";
  EXPECT_TRUE(folder.HasFolderIcon());
  // Again: the icon already there is kept, nothing fails.
  EXPECT_EQ(layout.Run({"icon", layout / "F/", "Kit", "Icons"}), "has-icon 1\n");

  folder.RemoveFolderIcon(T("Kit"), T("Icons"));
  EXPECT_FALSE(folder.GetReadOnlyFlag());
  EXPECT_FALSE(folder.HasFolderIcon());
  EXPECT_FALSE(platform::PathExists(layout / "F/Desktop.ini"));
  EXPECT_FALSE(platform::PathExists(layout / "F/Icons/Kit.ico"));
  EXPECT_TRUE(platform::IsFolder(layout / "F/Icons"));
  EXPECT_TRUE(platform::PathExists(layout / "App/Resources/Misc/Kit.ico"));
}

TEST(FolderIcons, PartsThatFailAreSkipped) {
  test::TempHome home;
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  // This test program has no Resources folder: the text is written, no icon is copied.
  folder.SetFolderIcon(T("Kit"), TString());
  EXPECT_EQ(test::ReadFile(temp / "Desktop.ini"),
            "[.ShellClassInfo]\r\nConfirmFileOp=0\r\nNoSharing=0\r\nIconFile=Kit.ico\r\n"
            "IconIndex=0\r\n");
  EXPECT_FALSE(platform::PathExists(temp / "Kit.ico"));
  // A Desktop.ini that is a folder is left alone; a missing folder throws nothing.
  ASSERT_EQ(platform::RemoveFile(temp / "Desktop.ini"), 0);
  ASSERT_EQ(platform::MakeFolder(temp / "Desktop.ini"), 0);
  folder.RemoveFolderIcon(T("Kit"), TString());
  EXPECT_TRUE(platform::IsFolder(temp / "Desktop.ini"));
  const TDirectory missing = FolderOf(temp / "missing");
  missing.SetFolderIcon(T("Kit"), T("Icons"));
  missing.RemoveFolderIcon(T("Kit"), T("Icons"));
  EXPECT_FALSE(missing.HasFolderIcon());
  NAppEnv::SSetAppEnv(nullptr);
}
