/*
 * Checks how the application environment lays out a user's folders, imports the preferences of an
 * older version and finds the system's folders. Most of the environment tests share one path: a
 * temporary home is filled with version folders, SCreateAndInstall starts a version on it, and the
 * result is read from the installed environment, the disk and the recorded log. The installed
 * environment is shared by the whole process, so the fixture takes it away after each of its
 * tests. A log sink has to be in place before the start whose lines are checked. The failure tests
 * repeat this start under a file-size limit, at power cuts or as another user, and then look at
 * what is left on the disk.
 */
#include "environment/pcappenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/threadkind.h"
#include "platform/files.h"
#include "platform/openfile.h"
#include "tests/environment/folderof.h"
#include "tests/support/childprocess.h"
#include "tests/support/deepchain.h"
#include "tests/support/environment.h"
#include "tests/support/flushrecord.h"
#include "tests/support/powercutdisk.h"
#include "tests/support/recordinglog.h"
#include "tests/support/resourcelimits.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::LimitFileSize;
using kestrix::test::ReadFile;
using kestrix::test::RunInChild;
using kestrix::test::T;
using kestrix::test::TempFolder;
using kestrix::test::TempHome;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;
using kestrix::test::WriteFile;

namespace {

// An empty name stands for `base` itself. The ASSERT leaves only this function, so a caller goes
// on after a failure, though the test is marked as failed.
void MakeFolders(const std::string& base, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    ASSERT_EQ(platform::MakeFolderWithParents(base + "/" + folder, 0700), 0) << folder;
}

// The names in a folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(platform::ListFolder(folder, names), 0) << folder;
  std::sort(names.begin(), names.end());
  return names;
}

// The maker's name gives the folder "Kestrix", and product and version together the folder inside
// it, such as "Kivo 9.7".
TAppInfo Kivo(const char* version) {
  return TAppInfo("Kestrix", "Kivo", version, version, 1, 0);
}

// The system's folders with the shared configuration folder at a place of the test's choosing.
class TTestPathProvider final : public IPcSystemPathProvider {
public:
  explicit TTestPathProvider(std::string common) : mCommon(std::move(common)) {}
  TDirectory GetUserAppDataDirectory() const override { return mSystem.GetUserAppDataDirectory(); }
  // The one answer that differs from the system's; the other folders still come from `mSystem`,
  // and so follow the test's temporary home.
  TDirectory GetCommonAppDataDirectory() const override { return FolderOf(mCommon); }
  TDirectory GetDocumentsDirectory() const override { return mSystem.GetDocumentsDirectory(); }
  TDirectory GetTempDirectory() const override { return mSystem.GetTempDirectory(); }

private:
  std::string mCommon;
  TPcSystemPathProvider mSystem;
};

struct TAppEnvTest : testing::Test {
  // The body of a destructor runs before the members are destroyed, so the environment is gone
  // before the home folder it points into.
  ~TAppEnvTest() override { NAppEnv::SSetAppEnv(nullptr); }
  TempHome home;
  // Built from `home`, so it has to be declared after it.
  std::string maker = home.Path() + "/.config/Kestrix";
};

} // namespace

TEST(VersionFolders, NewestOlderVersionIsFound) {
  TempFolder temp;
  // The last three are decoys: no version, a longer name, and another case. The two with 9.1 would
  // win over 8.2 in the search from 9.5 if the name were matched loosely.
  MakeFolders(temp.Path(), {"Kivo 9.5", "Kivo 9.6b2", "Kivo 9.7", "Kivo 10.0", "Kivo 8.2", "Kivo",
                            "Kivoo 9.1", "kivo 9.1"});
  // A file with a fitting name, which must not be taken for a version folder.
  WriteFile(temp / "Kivo 9.8", "");
  const TDirectory parent = FolderOf(temp.Path());
  const TDefaultDirMatcher all;
  // Versions compare by number, so 20 finds 10.0 and not 9.7, and a beta comes before its release.
  // A release passes over betas even without `releasesOnly`: 9.7 finds 9.5, while 9.7b1 finds
  // 9.6b2. With `sameMajorOnly` 9.5 finds nothing, since 8.2 has another major number. Without
  // `strictlyOlder` the current version itself may be the answer.
  const struct {
    const char* current;
    bool sameMajorOnly;
    bool releasesOnly;
    bool strictlyOlder;
    const char* expected; // "" when nothing is found
  } cases[] = {
      {"9.7", false, false, true, "9.5"},     {"9.7", false, false, false, "9.7"},
      {"9.7b1", false, false, true, "9.6b2"}, {"9.7b1", false, true, true, "9.5"},
      {"9.5", true, false, true, ""},         {"9.5", false, false, true, "8.2"},
      {"20", false, false, true, "10.0"},     {"8.2", false, false, true, ""},
  };
  for (const auto& c : cases) {
    TDirectory found;
    // A search that finds nothing must leave the caller's text as it was, and this value makes a
    // change visible.
    TString version(u"untouched");
    const bool answer =
        FindVersionDirectoryMatching(parent, T("Kivo"), T(c.current), found, &version,
                                     c.sameMajorOnly, c.releasesOnly, c.strictlyOlder, all);
    const std::string expected = c.expected;
    EXPECT_EQ(answer, !expected.empty()) << c.current;
    EXPECT_EQ(version.ToUtf8StdString(), expected.empty() ? "untouched" : expected) << c.current;
    if (answer) {
      EXPECT_EQ(found.GetPathString().ToUtf8StdString(), temp / ("Kivo " + expected + "/"));
    }
  }
}

// Case matters for Preferences.cfg but not for the options file, which is accepted as
// "options.TXT".
TEST(VersionFolders, PreferencesFilesByName) {
  const TDirectory folder(T("/tmp/"));
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"Preferences.cfg", true}, {"preferences.cfg", false}, {"options.TXT", true},
               {"Template.kvs", true},    {"Language.cfg", true},     {"Bookmarks.cfg", true},
               {"Library.cfg", true},     {"DebugWindows.cfg", true}, {"Other.cfg", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsPreferencesFile(TFileDesc(folder, T(c.name))), c.accepted) << c.name;
  // A description without a file name is not a preferences file.
  EXPECT_FALSE(IsPreferencesFile(TFileDesc(folder, TString())));
}

TEST_F(TAppEnvTest, FirstStartLaysOutTheFoldersAndASecondStartFindsThem) {
  // Nothing may be left installed by an earlier test, or the start below would not be the first.
  EXPECT_EQ(NAppEnv::SGetAppEnv().Get(), nullptr);
  TPcAppEnv::SCreateAndInstall(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0), true);
  const TPtr<TPcAppEnv> first = SGetPcAppEnv();
  ASSERT_NE(first.Get(), nullptr);
  // The empty entry checks the maker's folder itself. The cache lies beside the version folders,
  // not inside one.
  for (const char* folder : {"", "/Updater 1.0", "/Updater 1.0/Preferences", "/Cache"})
    EXPECT_TRUE(platform::IsFolder(maker + folder)) << folder;
  EXPECT_EQ(NAppEnv::SGetPreferencesDirectory().GetPathString().ToUtf8StdString(),
            maker + "/Updater 1.0/Preferences/");
  EXPECT_EQ(first->GetApplicationSupportDirectory(), first->GetUserAppDirectory());
  EXPECT_EQ(first->GetCacheDirectory().GetPathString().ToUtf8StdString(), maker + "/Cache/");
  // Tells whether the Preferences folder was there before this start, not whether it is there now;
  // the start has just made it.
  EXPECT_FALSE(first->HadPreferences());
  // Filled beforehand to show that the text is emptied when nothing was imported, unlike the
  // version text of FindVersionDirectoryMatching, which stays untouched.
  TString from(u"x");
  EXPECT_FALSE(first->WerePreferencesImported(&from));
  EXPECT_TRUE(from.IsEmpty());
  EXPECT_TRUE(first->IsFirstRunOfMajorVersion());
  EXPECT_EQ(first->GetDatabaseDirectory().GetPathString().ToUtf8StdString(),
            maker + "/Updater 1.0/Database/");
  // Asked with false first, while the fresh home has no such folder, which gives an invalid
  // directory. With true the path below Documents is given.
  EXPECT_FALSE(first->GetUserDocumentsDirectory(false).IsValid());
  EXPECT_EQ(first->GetUserDocumentsDirectory(true).GetPathString().ToUtf8StdString(),
            home.Path() + "/Documents/Kestrix/");
  EXPECT_FALSE(first->GetUserName().IsEmpty());

  // The same version again in the same home. It finds the Preferences folder of the first start,
  // so the previous version it reports is its own.
  TPcAppEnv::SCreateAndInstall(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0), true);
  const TPtr<TPcAppEnv> second = SGetPcAppEnv();
  EXPECT_TRUE(second->HadPreferences());
  EXPECT_FALSE(second->IsFirstRunOfMajorVersion());
  EXPECT_EQ(second->GetPreviousVersionText().ToUtf8StdString(), "1.0");
}

// The first start of a version imports the newest older preferences: the files with the
// preference names and the tree of user scripts. A link that leads to a file this user can read
// is imported as that file (a user's options kept in a folder of dotfiles); every other entry it
// cannot import is passed over with a line that says why.
TEST_F(TAppEnvTest, FirstStartOfAVersionImportsTheNewestOlderPreferences) {
  MakeFolders(maker, {"", "Kivo 9.5", "Kivo 9.5/Preferences", "Kivo 9.6", "Kivo 9.6/Preferences",
                      "Kivo 9.6/Preferences/Sub", "Kivo 9.6/Preferences/User Remote Scripts",
                      "Kivo 9.6/Preferences/User Remote Scripts/a"});
  MakeFolders(home.Path(), {"dotfiles"});
  const std::string old = maker + "/Kivo 9.6/Preferences/";
  const std::string scripts = old + "User Remote Scripts/";
  // The same file name with other content in an older version. Reading "-A" after the import
  // proves that 9.6 was the source and not 9.5.
  WriteFile(maker + "/Kivo 9.5/Preferences/Options.txt", "old");
  WriteFile(home.Path() + "/dotfiles/Options.txt", "-A");
  WriteFile(home.Path() + "/dotfiles/host.py", "print('host')");
  WriteFile(old + "Preferences.cfg", "prefs");
  // Not a preference name, and Sub is not the scripts folder. Both are passed over without a line,
  // so they are missing from the expected log as well as from the new folder.
  WriteFile(old + "Other.txt", "no");
  WriteFile(old + "Sub/Library.cfg", "no");
  WriteFile(scripts + "a/b.py", "print()");
  // Relative targets count from the folder of the link: "Library.cfg" points to itself, "." is the
  // scripts folder, and ".." from a/ is the scripts folder again. Following a link to a folder
  // could therefore walk in circles or, with "/", over the whole disk, so such a link is left out
  // even where its target is readable.
  const struct {
    std::string target;
    std::string link;
    const char* skipped; // why it is passed over; null when it is imported
  } links[] = {
      {home.Path() + "/dotfiles/Options.txt", old + "Options.txt", nullptr},
      {"Library.cfg", old + "Library.cfg", "a link loop"},
      {"/dev/null", old + "Bookmarks.cfg", "a link to a device"},
      {"missing", old + "Language.cfg", "a link to nothing"},
      {home.Path() + "/dotfiles", old + "DebugWindows.cfg", "a link to a folder"},
      {home.Path() + "/dotfiles/host.py", scripts + "host", nullptr},
      {".", scripts + "loop", "a link to a folder"},
      {maker + "/Kivo 9.5", scripts + "a/outside", "a link to a folder"},
      {"/", scripts + "root", "a link to a folder"},
      {"..", scripts + "a/up", "a link to a folder"},
  };
  for (const auto& link : links)
    ASSERT_EQ(symlink(link.target.c_str(), link.link.c_str()), 0) << link.link;
  // A FIFO under a preference name. Opening one for reading normally waits for a writer, so it has
  // to be recognised by its type before it is opened as a file.
  ASSERT_EQ(mkfifo((old + "Template.kvs").c_str(), 0600), 0);

  TRecordingLog log;
  TSinkScope sink(&log);
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
  const std::string now = maker + "/Kivo 9.7/Preferences/";
  EXPECT_EQ(ReadFile(now + "Options.txt"), "-A");
  EXPECT_EQ(ReadFile(now + "Preferences.cfg"), "prefs");
  EXPECT_EQ(ReadFile(now + "User Remote Scripts/a/b.py"), "print()");
  EXPECT_EQ(ReadFile(now + "User Remote Scripts/host"), "print('host')");
  // The two imported links must have become regular files, so the new preferences no longer depend
  // on the dotfiles folder.
  for (const char* file : {"Options.txt", "User Remote Scripts/host"}) {
    platform::FileStatus status;
    ASSERT_EQ(platform::GetFileStatus(now + file, status), 0);
    EXPECT_TRUE(status.isFile && !status.isLink) << file;
  }
  for (const char* absent :
       {"Other.txt", "Sub", "Library.cfg", "Bookmarks.cfg", "Language.cfg", "DebugWindows.cfg",
        "Template.kvs", "User Remote Scripts/loop", "User Remote Scripts/a/outside",
        "User Remote Scripts/root", "User Remote Scripts/a/up"})
    EXPECT_FALSE(platform::PathExists(now + absent)) << absent;
  // A folder is listed in no fixed order, so lines are compared sorted.
  const auto sorted = [&log](const char* channel) {
    std::vector<std::string> lines = log.MessagesOn(channel);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // The first list is for the preference files, logged on "OldPrefs", and the second for the
  // scripts, logged on "UserRemoteScript".
  std::vector<std::string> expected[2] = {
      {"Copied \"" + old + "Options.txt\" to \"" + now + "Options.txt\"",
       "Copied \"" + old + "Preferences.cfg\" to \"" + now + "Preferences.cfg\"",
       "Skipped \"" + old + "Template.kvs\": a FIFO"},
      {"Copied \"" + scripts + "a/b.py\" to \"" + now + "User Remote Scripts/a/b.py\"",
       "Copied \"" + scripts + "host\" to \"" + now + "User Remote Scripts/host\""},
  };
  for (const auto& link : links) {
    // The bool picks the list: a link below the scripts folder gives 1, such as a/up, and one
    // beside Preferences.cfg gives 0, such as Library.cfg.
    if (link.skipped)
      expected[link.link.starts_with(scripts)].push_back("Skipped \"" + link.link +
                                                         "\": " + link.skipped);
  }
  for (std::vector<std::string>& lines : expected)
    std::sort(lines.begin(), lines.end());
  EXPECT_EQ(sorted("OldPrefs"), expected[0]);
  EXPECT_EQ(sorted("UserRemoteScript"), expected[1]);
  const TPtr<TPcAppEnv> environment = SGetPcAppEnv();
  TString from;
  EXPECT_TRUE(environment->WerePreferencesImported(&from));
  EXPECT_EQ(from.ToUtf8StdString(), "9.6");
  EXPECT_EQ(environment->GetImportSource(), 0);
  EXPECT_EQ(environment->GetPreviousVersionText().ToUtf8StdString(), "9.6");
  // 9.6 and 9.7 share the major number 9, so this is no first run of it; the start of 10.0 at the
  // end is.
  EXPECT_FALSE(environment->IsFirstRunOfMajorVersion());
  TDirectory older;
  TString olderVersion;
  // The 9.7 folder exists by now, yet the search from 9.7 still gives 9.6, since only an older
  // version counts.
  EXPECT_TRUE(
      environment->FindOlderPreferencesDirectory(T("Kivo"), T("9.7"), older, &olderVersion));
  EXPECT_EQ(older.GetPathString().ToUtf8StdString(), old);

  TPcAppEnv::SCreateAndInstall(Kivo("10.0"), true);
  EXPECT_TRUE(SGetPcAppEnv()->IsFirstRunOfMajorVersion());
}

// Scripts nested deeper than a path can name are imported as far as a path reaches; the first
// entry past that is left out with a line saying why, never dropped unseen.
TEST_F(TAppEnvTest, AnImportedEntryTooDeepForAPathIsSkippedWithItsReason) {
  MakeFolders(maker,
              {"", "Kivo 9.6", "Kivo 9.6/Preferences", "Kivo 9.6/Preferences/User Remote Scripts"});
  const std::string scripts = maker + "/Kivo 9.6/Preferences/User Remote Scripts/";
  // The chain is 100 levels deep, more than one path can name, so its lower end cannot be reached
  // by its full path.
  ASSERT_EQ(test::MakeChainPastPathLimit(scripts + "chain"), 100);
  TRecordingLog log;
  TSinkScope sink(&log);
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
  std::vector<std::string> skipped;
  for (const std::string& line : log.MessagesOn("UserRemoteScript")) {
    if (line.starts_with("Skipped"))
      skipped.push_back(line);
  }
  // One line for the whole rest of the chain: the import stops at the first entry that is too deep
  // and does not log those below it. An ASSERT, because the next check reads the first element.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].ends_with(": File name too long")) << skipped[0];
  const std::string copied = maker + "/Kivo 9.7/Preferences/User Remote Scripts/chain";
  // Counts the entries below the copied chain, without its top folder.
  const size_t reached =
      std::stoul(test::CommandOutput("find '" + copied + "' -mindepth 1 | wc -l"));
  // How far a path reaches depends on the length of the temporary home's path, so a range is
  // checked. More than 50 shows that the chain was really followed, fewer than 100 that it was
  // cut.
  EXPECT_GT(reached, 50u);
  EXPECT_LT(reached, 100u);
  // Removing has to cope with folders whose full path is too long to name, so its result is
  // checked here.
  EXPECT_EQ(platform::RemoveTree(scripts + "chain"), 0);
  EXPECT_EQ(platform::RemoveTree(copied), 0);
}

// An import that cannot finish (here the file-size limit stops a copy) leaves an empty
// Preferences folder, so that this start has one, and says why, telling of no file it copied
// before it stopped; the folder's mark is on disk before the folder. The next start imports into
// it again while it is unused, and so does one after an import cut off half-way, whose staging
// folder it finds. A Preferences folder the user has put something in is never imported over.
TEST_F(TAppEnvTest, AnImportThatCannotFinishLeavesAnEmptyFolderTheNextStartFillsUnlessUsed) {
  MakeFolders(maker, {"Kivo 9.6/Preferences/User Remote Scripts"});
  const std::string old = maker + "/Kivo 9.6/Preferences/";
  // Larger than the limit of 1024 bytes set in the child, while Options.txt with its 2 bytes fits.
  // The import can thus copy one file and still fail on another.
  const std::string preferences(4096, 'p');
  WriteFile(old + "Options.txt", "-A");
  WriteFile(old + "Preferences.cfg", preferences);
  WriteFile(old + "User Remote Scripts/a.py", "print()");
  const std::string now = maker + "/Kivo 9.7/Preferences";
  // Runs a start in a child process, because the file-size limit would otherwise hold for the rest
  // of the test program. The folders are on the shared disk, so the parent can look at them
  // afterwards, but the environment installed in the child does not reach the parent.
  const auto failedImport = [&] {
    return RunInChild([&] {
      LimitFileSize(1024);
      TRecordingLog log;
      TSinkScope sink(&log);
      TExceptionModeScope quiet(KExceptionLogNothing);
      test::FlushRecord flushes;
      TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
      const std::vector<std::string> lines = log.MessagesOn("PcEnvInit");
      const bool logged = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.starts_with("The older preferences could not be imported: ") &&
               line.find("File too large") != std::string::npos;
      });
      // Must stay empty: a file copied before the failure is thrown away with the staging folder,
      // so a "Copied" line would name a file that is not there.
      const std::vector<std::string> copied = log.MessagesOn("OldPrefs");
      // The mark has to reach the disk in an earlier flush than the folder. In the other order a
      // power cut between the two could leave the empty folder without the mark that tells the
      // next start to import into it.
      const int marked = flushes.NameFlushed(now + ".unimported");
      const TPtr<TPcAppEnv> environment = SGetPcAppEnv();
      // A bit for each thing that is wrong.
      return (logged ? 0 : 1) | (copied.empty() ? 0 : 2) |
             (marked >= 0 && marked < flushes.NameFlushed(now) ? 0 : 4) |
             (environment->GetPreferencesDirectory().IsValid() &&
                      !environment->WerePreferencesImported(nullptr)
                  ? 0
                  : 8);
    });
  };
  EXPECT_EQ(failedImport(), 0);
  EXPECT_TRUE(platform::IsFolder(now));
  EXPECT_EQ(FolderEntries(now), std::vector<std::string>{});
  EXPECT_FALSE(platform::PathExists(now + ".importing"));

  // This start runs in the parent, without the limit, and so can finish the import into the folder
  // left empty.
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
  EXPECT_TRUE(SGetPcAppEnv()->WerePreferencesImported(nullptr));
  EXPECT_EQ(ReadFile(now + "/Preferences.cfg"), preferences);
  EXPECT_EQ(ReadFile(now + "/User Remote Scripts/a.py"), "print()");

  // Stages an import cut off half-way: no Preferences folder, but a staging folder with a partly
  // written file. Its "cut off" text must not turn up in the result, which shows that the import
  // begins afresh instead of going on from there.
  test::RemoveTree(now);
  MakeFolders(maker, {"Kivo 9.7/Preferences.importing"});
  WriteFile(now + ".importing/Options.txt", "cut off");
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
  EXPECT_TRUE(SGetPcAppEnv()->WerePreferencesImported(nullptr));
  EXPECT_EQ(SGetPcAppEnv()->GetPreferencesDirectory().GetPathString().ToUtf8StdString(), now + "/");
  EXPECT_EQ(ReadFile(now + "/Options.txt"), "-A");
  EXPECT_FALSE(platform::PathExists(now + ".importing"));

  test::RemoveTree(now);
  EXPECT_EQ(failedImport(), 0);
  // One file of the user's is enough to make the folder count as used, although it came from a
  // failed import. The start then reports preferences it had, and the folder listing below shows
  // that Preferences.cfg and the scripts were not added beside it.
  WriteFile(now + "/Options.txt", "-Mine");
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
  EXPECT_TRUE(SGetPcAppEnv()->HadPreferences());
  EXPECT_EQ(ReadFile(now + "/Options.txt"), "-Mine");
  EXPECT_EQ(FolderEntries(now), std::vector<std::string>{"Options.txt"});
}

// Older preferences of version 9.6 in the maker's folder `maker`: two preference files and a
// user script.
void WriteOlderPreferences(const std::string& maker) {
  // The missing parents are made along the way, so the deepest folder is enough.
  MakeFolders(maker, {"Kivo 9.6/Preferences/User Remote Scripts/a"});
  const std::string old = maker + "/Kivo 9.6/Preferences/";
  WriteFile(old + "Options.txt", "-A");
  WriteFile(old + "Preferences.cfg", "prefs");
  WriteFile(old + "User Remote Scripts/a/b.py", "print()");
}

// Whether the Preferences folder `now` holds the older preferences of WriteOlderPreferences,
// whole, and no staging folder is left.
bool HoldsTheOlderPreferences(const std::string& now) {
  // Exact contents are compared, so a file that exists but was cut short counts as not whole.
  return ReadFile(now + "/Options.txt") == "-A" && ReadFile(now + "/Preferences.cfg") == "prefs" &&
         ReadFile(now + "/User Remote Scripts/a/b.py") == "print()" &&
         !platform::PathExists(now + ".importing");
}

// An import is on disk before its Preferences folder is: each file copied, then each folder,
// flushed before the staging folder is renamed, and the folder that holds it flushed after; so a
// power cut at any moment leaves the older preferences whole, or no Preferences folder, which the
// next start imports again. Watched flush by flush; then, where a cut can be made on a real file
// system, cut at each flush of a first start and after one.
TEST_F(TAppEnvTest, APowerCutAtAnyMomentLeavesTheImportWholeOrToBeDoneAgain) {
  WriteOlderPreferences(maker);
  const std::string now = maker + "/Kivo 9.7/Preferences";
  {
    // Set up before the start, so that it sees the flushes from the first on; the block ends the
    // record before the part with the real disk begins.
    test::FlushRecord flushes;
    TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
    ASSERT_TRUE(HoldsTheOlderPreferences(now));
    // The flush that puts the final name of the folder on disk. Everything inside must be durable
    // at a lower number, because from this point a power cut leaves a folder that counts as
    // imported.
    const int renamed = flushes.NameFlushed(now);
    EXPECT_GE(flushes.DurableFrom(now, maker), 0) << flushes.Missing(now, maker);
    for (const char* entry : {"Options.txt", "Preferences.cfg", "User Remote Scripts",
                              "User Remote Scripts/a", "User Remote Scripts/a/b.py"}) {
      const std::string path = now + "/" + entry;
      // Folders are checked as well as files: a file's content may be on disk while its entry in
      // the folder is not, and the file would then be gone after a cut.
      EXPECT_GE(flushes.DurableFrom(path, now), 0) << flushes.Missing(path, now);
      EXPECT_LT(flushes.DurableFrom(path, now), renamed) << entry;
    }
  }

  // A cut needs a disk of its own that can be mounted. Where that is not possible the test stops
  // here as skipped, after the checks of the order above.
  test::PowerCutDisk disk(home.Path() + "/disk");
  if (!disk.Mounted())
    GTEST_SKIP() << disk.Reason();
  const std::string config = disk.Path() + "/.config";
  // Moves the configuration folder onto that disk for the rest of the test. The variable is given
  // as a pointer into `config`, which is therefore declared before it.
  const test::EnvironmentScope onDisk{{"XDG_CONFIG_HOME", config.c_str()}};
  WriteOlderPreferences(config + "/Kestrix");
  const std::string cutNow = config + "/Kestrix/Kivo 9.7/Preferences";
  TRecordingLog log;
  TSinkScope sink(&log);
  TExceptionModeScope quiet(KExceptionLogNothing);
  // A start without a cut is counted first, to learn at how many places the loop has to cut. With
  // 12 flushes the cuts 0 to 11 fall inside the start and cut 12 after it.
  int flushesOfAStart = 0;
  {
    test::FlushRecord flushes;
    TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
    flushesOfAStart = flushes.Count();
  }
  // The last cut comes after the start, once a later write of the program has flushed.
  for (int cut = 0; cut <= flushesOfAStart; ++cut) {
    SCOPED_TRACE("cut at flush " + std::to_string(cut));
    // Takes away what the round before left, so that each round is a first start of 9.7 again, and
    // settles the disk before anything is cut.
    test::RemoveTree(config + "/Kestrix/Kivo 9.7");
    disk.Settle();
    {
      test::FlushRecord flushes;
      // At the chosen flush the power goes and the flush itself reports EIO, so its data cannot
      // have been written by it. For the other flushes the condition is false and 0 lets them go
      // ahead.
      flushes.BeforeEach([&](int flush) { return flush == cut && disk.Cut() ? EIO : 0; });
      TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
    }
    // No flush of the start was cut in this round. A write to another file flushes first and the
    // cut follows, so the finished import has to last through later activity on the disk.
    if (cut == flushesOfAStart) {
      ASSERT_EQ(platform::AppendToRegularFile(config + "/later", "x"), 0);
      ASSERT_TRUE(disk.Cut());
    }
    ASSERT_TRUE(disk.Restart()) << disk.Reason();
    // The start after the power is back. It may find the import whole or do it again, and the
    // check below accepts either, but not a half-filled folder taken as finished.
    TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
    EXPECT_TRUE(HoldsTheOlderPreferences(cutNow));
  }
}

// Older preferences holding entries this user cannot read (a file and a scripts folder left by
// a run as root) are imported without them: each is logged with its reason, the rest is copied.
// A staging folder this user cannot remove is passed over under another name.
TEST_F(TAppEnvTest, EntriesThatCannotBeReadAreSkippedAndAStagingFolderThatStaysIsPassedOver) {
  // Root is needed to give files to different owners and then to run the start as another user.
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can leave entries another user cannot read or remove";
  MakeFolders(maker,
              {"Kivo 9.6/Preferences/User Remote Scripts/mine",
               "Kivo 9.6/Preferences/User Remote Scripts/roots", "Kivo 9.7/Preferences.importing"});
  const std::string old = maker + "/Kivo 9.6/Preferences/";
  WriteFile(old + "Options.txt", "-A");
  WriteFile(old + "Preferences.cfg", "root's");
  WriteFile(old + "User Remote Scripts/mine/a.py", "print()");
  WriteFile(old + "User Remote Scripts/roots/b.py", "root's");
  WriteFile(maker + "/Kivo 9.7/Preferences.importing/Options.txt", "another user's");
  // The order matters: the whole home is handed over first, then single entries go back to root,
  // which the recursive change would otherwise undo. Modes 600 and 700 shut out everyone but the
  // owner. The commands are joined with &&, so "ok" is printed only if every step worked.
  ASSERT_EQ(test::CommandOutput("chown -R 65534:65534 '" + home.Path() + "' && cd '" + maker +
                                "' && chown 0:0 'Kivo 9.6/Preferences/Preferences.cfg' && " +
                                "chmod 600 'Kivo 9.6/Preferences/Preferences.cfg' && " +
                                "chown -R 0:0 'Kivo 9.6/Preferences/User Remote Scripts/roots' " +
                                "'Kivo 9.7/Preferences.importing' && " +
                                "chmod 700 'Kivo 9.6/Preferences/User Remote Scripts/roots' && " +
                                "echo ok"),
            "ok");
  const std::string now = maker + "/Kivo 9.7/Preferences/";
  // The result is 0 when everything fits, 1 for wrong lines about the files, and 3 when the
  // staging folder was not mentioned or nothing was imported.
  EXPECT_EQ(
      test::RunAsNobody([&] {
        TRecordingLog log;
        TSinkScope sink(&log);
        TExceptionModeScope quiet(KExceptionLogNothing);
        TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
        const auto sorted = [&log](const char* channel) {
          std::vector<std::string> lines = log.MessagesOn(channel);
          std::sort(lines.begin(), lines.end());
          return lines;
        };
        const std::string scripts = "User Remote Scripts/";
        // The unreadable scripts folder gets one line for itself, with a slash at its end. What
        // lies in it cannot be listed, so b.py is not named.
        const std::vector<std::string> expected[] = {
            {"Copied \"" + old + "Options.txt\" to \"" + now + "Options.txt\"",
             "Skipped \"" + old + "Preferences.cfg\": Permission denied"},
            {"Copied \"" + old + scripts + "mine/a.py\" to \"" + now + scripts + "mine/a.py\"",
             "Skipped \"" + old + scripts + "roots/\": Permission denied"},
        };
        if (sorted("OldPrefs") != expected[0] || sorted("UserRemoteScript") != expected[1]) {
          // The recorded log lives in the child and is lost with it, so the lines are printed
          // before the failure is returned.
          for (const char* channel : {"OldPrefs", "UserRemoteScript"}) {
            for (const std::string& line : log.MessagesOn(channel))
              std::fprintf(stderr, "%s: %s\n", channel, line.c_str());
          }
          return 1;
        }
        const std::vector<std::string> passed = log.MessagesOn("PcEnvInit");
        // The staging folder that could not be removed has to be reported with its reason. The
        // import must succeed all the same, which is checked next.
        const bool told = std::any_of(passed.begin(), passed.end(), [](const auto& line) {
          return line.find("Preferences.importing") != std::string::npos &&
                 line.find("Permission denied") != std::string::npos;
        });
        return told && SGetPcAppEnv()->WerePreferencesImported(nullptr) ? 0 : 3;
      }),
      0);
  EXPECT_EQ(ReadFile(now + "Options.txt"), "-A");
  EXPECT_EQ(ReadFile(now + "User Remote Scripts/mine/a.py"), "print()");
  EXPECT_FALSE(platform::PathExists(now + "Preferences.cfg"));
  EXPECT_FALSE(platform::PathExists(now + "User Remote Scripts/roots"));
  // The other user's staging folder is left as it was, with nothing written into it or taken from
  // it.
  EXPECT_EQ(ReadFile(maker + "/Kivo 9.7/Preferences.importing/Options.txt"), "another user's");
  test::CommandOutput("chown -R 0:0 '" + home.Path() + "'");
}

TEST_F(TAppEnvTest, SharedConfigurationIsUsedOnlyWhenRootAloneCanWriteIt) {
  TempFolder machine;
  // The provider names the machine folder; the environment looks below it for the maker, the
  // common configuration and then the same version folder as in a user's home.
  const std::string shared = machine.Path() + "/Kestrix/CommonConfiguration/Kivo 9.7/Preferences";
  MakeFolders(machine.Path(),
              {"Kestrix", "Kestrix/CommonConfiguration", "Kestrix/CommonConfiguration/Kivo 9.7",
               shared.substr(machine.Path().size() + 1)});
  WriteFile(shared + "/Options.txt", "-Shared");
  // The home has no older preferences, so the shared folder is the one place an import could come
  // from here.
  TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true, new TTestPathProvider(machine.Path()));
  const TPtr<TPcAppEnv> environment = SGetPcAppEnv();
  // The folder is found and reported as valid; being found is not enough for its content to be
  // imported.
  EXPECT_TRUE(environment->GetCommonConfigDirectory().IsValid());
  // The temporary folder lies below the world-writable /tmp: not trusted, nothing imported.
  EXPECT_FALSE(environment->WerePreferencesImported(nullptr));
  EXPECT_FALSE(platform::PathExists(maker + "/Kivo 9.7/Preferences/Options.txt"));
}

// Each folder that is missing is logged with why: the system's reason and the path it names.
TEST_F(TAppEnvTest, FoldersThatCannotBeMadeStayInvalidAndTheEnvironmentIsInstalled) {
  // A file where a folder belongs stops even root from making it.
  const std::string noConfiguration = "there is no configuration folder for the user";
  const std::string exists = "/: File exists";
  // Each case puts a file where one folder belongs and names the damage. A folder missing high up
  // takes those below it along, so without .config both Preferences and Cache are lost for the
  // same reason. A file at Preferences or at Cache costs that folder alone. An empty reason means
  // the folder must be there.
  const struct {
    const char* name;
    std::string fileInTheWay;
    bool makerValid;
    std::string noPreferences; // why the Preferences folder is missing (after the home's path)
    std::string noCache;
  } cases[] = {
      {"no configuration folder", "/.config", false, noConfiguration, noConfiguration},
      {"no maker folder", "/.config/Kestrix", false, "/.config/Kestrix" + exists,
       "/.config/Kestrix" + exists},
      {"no Preferences folder", "/.config/Kestrix/Kivo 9.7/Preferences", true,
       "/.config/Kestrix/Kivo 9.7/Preferences" + exists, ""},
      {"no Cache folder", "/.config/Kestrix/Cache", true, "", "/.config/Kestrix/Cache" + exists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that the file of one does not block the folders of the next.
    TempHome caseHome;
    const std::string file = caseHome.Path() + c.fileInTheWay;
    // Makes the parents of the blocking file but not the place itself: for /.config/Kestrix/Cache
    // the folders down to Kestrix are made, and Cache becomes a file.
    ASSERT_EQ(platform::MakeFolderWithParents(file.substr(0, file.rfind('/')), 0700), 0);
    ASSERT_TRUE(WriteFile(file, ""));
    TRecordingLog log;
    TSinkScope sink(&log);
    TExceptionModeScope quiet(KExceptionLogNothing);
    TPcAppEnv::SCreateAndInstall(Kivo("9.7"), true);
    const TPtr<TPcAppEnv> environment = SGetPcAppEnv();
    ASSERT_NE(environment.Get(), nullptr);
    EXPECT_EQ(environment->GetMakerDirectory().IsValid(), c.makerValid);
    EXPECT_EQ(environment->GetPreferencesDirectory().IsValid(), c.noPreferences.empty());
    EXPECT_EQ(environment->GetCacheDirectory().IsValid(), c.noCache.empty());
    // The text after `start` in the line that starts with it; empty when there is none.
    const auto reason = [&log, &caseHome](const std::string& start) {
      for (const std::string& line : log.MessagesOn("PcEnvInit")) {
        if (line.starts_with(start)) {
          const std::string text = line.substr(start.size());
          return text.starts_with(caseHome.Path()) ? text.substr(caseHome.Path().size()) : text;
        }
      }
      return std::string();
    };
    // Equality works for both outcomes: where no reason is expected, there must be no such line in
    // the log either.
    EXPECT_EQ(reason("The preferences folder is not available: "), c.noPreferences);
    EXPECT_EQ(reason("The cache folder is not available: "), c.noCache);
  }
}

TEST(ShellFolders, TheUsersFoldersAreMadeWithTheirParentsPrivate) {
  const TempHome home;
  const std::string file = home.Path() + "/file";
  ASSERT_TRUE(WriteFile(file, ""));
  // A relative value is ignored in favour of the default below the home. The row with /file/data
  // asks for a folder below a regular file, which cannot be made, and 999 is no known folder
  // number; both give an empty path.
  const struct {
    int32_t csidl;
    const char* variable;
    const char* value;
    std::string expected;
  } cases[] = {
      {KCsidlAppData, "XDG_CONFIG_HOME", "/a/b/config", home.Path() + "/a/b/config/"},
      {KCsidlAppData, "XDG_CONFIG_HOME", "relative/config", home.Path() + "/.config/"},
      {KCsidlLocalAppData, "XDG_DATA_HOME", nullptr, home.Path() + "/.local/share/"},
      {KCsidlPersonal, "XDG_DATA_HOME", nullptr, home.Path() + "/Documents/"},
      {KCsidlLocalAppData, "XDG_DATA_HOME", "/file/data", ""},
      {999, "XDG_DATA_HOME", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // An absolute value is placed inside the temporary home, and a relative one is passed as it
    // stands. A null value leads to an unset variable, which is not the same as an empty one.
    const std::string value =
        c.value && c.value[0] == '/' ? home.Path() + c.value : (c.value ? c.value : "");
    const kestrix::test::EnvironmentScope scope{{c.variable, c.value ? value.c_str() : nullptr}};
    EXPECT_EQ(SGetShellFolderPath(c.csidl).ToUtf8StdString(), c.expected);
    // Climbs from the folder to the home: /a/b/config/, /a/b/, /a/, and then stops, as the home's
    // own path with its slash is no longer than the limit. The search starts two characters before
    // the end to pass over the closing slash. An empty path skips the loop.
    for (std::string folder = c.expected; folder.size() > home.Path().size() + 1;
         folder.resize(folder.rfind('/', folder.size() - 2) + 1)) {
      struct stat status {};
      ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
      // The parents made on the way must be private too, not just the folder asked for.
      EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
  }
}

// Suites whose names end in DeathTest are run first by googletest. The statement runs in a child
// process, so its exit does not end the test program.
TEST(AppEnvDeathTest, ShortcutsWithoutAnEnvironmentStopWithAClearText) {
  EXPECT_EXIT(
      {
        kestrix::test::TStderrLog log;
        TSinkScope sink(&log);
        SetCurrentThreadKind(KGui);
        NAppEnv::SGetPreferencesDirectory();
      },
      testing::ExitedWithCode(1), "no application environment is installed");
}

TEST(ApplicationFolders, TemporaryAndExecutableFolders) {
  const kestrix::test::EnvironmentScope scope{{"TMPDIR", "/var/tmp"}};
  // The variable has no slash at its end; the directory's path has one.
  EXPECT_EQ(SGetTempPath().GetPathString().ToUtf8StdString(), "/var/tmp/");
  // The documents folder is expected to be the parent of the folder that holds the executable.
  TDirectory parent = TDirectory::SExecutableDirectory();
  parent.Ascend();
  EXPECT_EQ(SGetDocsDirectory(), parent);
  // Only the last part of the path is compared: "lib" matches /usr/lib and "usr" does not.
  EXPECT_TRUE(SDirectoryNameEquals(FolderOf("/usr/lib"), T("lib")));
  EXPECT_FALSE(SDirectoryNameEquals(FolderOf("/usr/lib"), T("usr")));
}
