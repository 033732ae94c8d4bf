/*
 * Runs the operations on folders and files against real entries in a fresh temporary folder, and
 * checks what is on disk afterwards as well as what the call answered. Failures are checked by the
 * key of the thrown text, by its arguments, once a text scope has replaced the wording with
 * "$1|$2", and by the lines a recording log collects while its sink scope lives. The codes in
 * those lines are not errno values: a name already taken is 183, and an injected EIO is 1117.
 * Where order or durability matters, a flush record counts the flushes and can make a chosen one
 * fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/date.h"
#include "environment/directory.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/environment/pinnedfile.h"
#include "tests/support/childprocess.h"
#include "tests/support/deepchain.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/flushrecord.h"
#include "tests/support/recordinglog.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::KeyThrownBy;
using kestrix::test::MessageThrownBy;
using kestrix::test::PinFile;
using kestrix::test::ReadFile;
using kestrix::test::TempFolder;
using kestrix::test::TempHome;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;
using kestrix::test::TTextScope;
using kestrix::test::WriteFile;

namespace {

TString T(const char* text) {
  return TString::FromUtf8(text);
}

// The path of a folder ends in a slash, so the expectations below append a name to it directly.
std::string PathOf(const TDirectory& folder) {
  return folder.GetPathString().ToUtf8StdString();
}

bool Exists(const std::string& path) {
  return platform::PathExists(path);
}

// Uses lstat, so a link is described itself and not its target. The result is not checked: for a
// missing path the zeroed entry comes back, with mode, size and time 0.
struct stat StatOf(const std::string& path) {
  struct stat entry {};
  lstat(path.c_str(), &entry);
  return entry;
}

// A small tree: top/a.txt, top/b.skip, top/sub/c.txt, top/sub/deeper/d.txt.
void MakeTree(const std::string& top) {
  // Each folder is made before what goes into it. The calls are not checked, so a failure here
  // shows up later as a missing entry. Below top there are six entries, four files and two
  // folders.
  mkdir(top.c_str(), 0755);
  mkdir((top + "/sub").c_str(), 0755);
  mkdir((top + "/sub/deeper").c_str(), 0755);
  WriteFile(top + "/a.txt", "alpha");
  WriteFile(top + "/b.skip", "beta");
  WriteFile(top + "/sub/c.txt", "gamma");
  WriteFile(top + "/sub/deeper/d.txt", "delta");
}

} // namespace

// --- Creating ---------------------------------------------------------------------------------

TEST(FileOperations, CreateSubDirectoryLogsAndThrowsForAnExistingOrUnreachableName) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  folder.CreateSubDirectory(T("new"));
  EXPECT_TRUE(platform::IsFolder(temp / "new"));

  TRecordingLog log;
  TSinkScope sink(&log);
  // Reduces the message to its two arguments, so the test sees which name and which folder the
  // exception carries without depending on the wording.
  TTextScope text(TDirectoryTexts::sErrorCantCreateDirectory, u"$1|$2");
  EXPECT_EQ(MessageThrownBy([&] { folder.CreateSubDirectory(T("new")); }), "new|" + PathOf(folder));
  WriteFile(temp / "file", "x");
  EXPECT_EQ(MessageThrownBy([&] { FolderOf(temp / "missing").CreateSubDirectory(T("x")); }),
            "x|" + temp / "missing/");
  // The slash operator of the temporary folder binds tighter than the plus, so the rest of the
  // sentence goes along with the path; the result is still one plain string.
  const std::vector<std::string> expected = {
      "CreateDir on " + PathOf(folder) + "new failed with error code: 183 (already exists)",
      "CreateDir on " + temp / "missing/x failed with error code: 3 (path not found)"};
  EXPECT_EQ(log.MessagesOn("Directory"), expected);
}

TEST(FileOperations, DescendCreatingAndCreateWithAncestorsMakeWhatIsMissing) {
  TempFolder temp;
  TDirectory folder = FolderOf(temp.Path());
  // Moves the folder object itself down into "one", making it on the way. For a folder that is
  // already there it just descends, where CreateSubDirectory throws.
  folder.DescendCreating(T("one"));
  EXPECT_EQ(PathOf(folder), temp / "one/");
  TDirectory again = FolderOf(temp.Path());
  EXPECT_EQ(again.DescendCreating(T("one")), folder);

  const TDirectory deep = FolderOf(temp / "two/three/four");
  deep.CreateWithAncestors();
  EXPECT_TRUE(deep.Exists());
  // A second call finds the whole chain in place and must return without an error.
  deep.CreateWithAncestors();

  WriteFile(temp / "plain", "x");
  TDirectory onFile = FolderOf(temp.Path());
  // A file under the wanted name is neither replaced nor entered.
  EXPECT_EQ(KeyThrownBy([&] { onFile.DescendCreating(T("plain")); }), "sErrorDirectoryNotFound");
}

// --- Renaming and moving ----------------------------------------------------------------------

TEST(FileOperations, RenameOntoAnExistingNameFailsAfterFourAttemptsAndLosesNothing) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  WriteFile(temp / "old.lnk", "old");
  WriteFile(temp / "taken", "taken");
  TRecordingLog log;
  TSinkScope sink(&log);
  TTextScope text(TDirectoryTexts::sErrorCantRenameDirectory, u"$1|$2");
  // The message gives the old name without its .lnk, though the entry on disk has it and keeps it.
  EXPECT_EQ(MessageThrownBy([&] { folder.RenameEntry(T("old.lnk"), T("taken")); }),
            temp / "old|taken");
  // One attempt and three retries make the four attempts, and they leave a single line in the log.
  EXPECT_EQ(log.MessagesOn("Directory"),
            std::vector<std::string>{"Rename failed with error code 183 after 3 retries."});
  EXPECT_EQ(ReadFile(temp / "old.lnk"), "old");
  EXPECT_EQ(ReadFile(temp / "taken"), "taken");

  // Empties the log so that the check below sees the missing entry alone, which throws under its
  // own key and logs nothing.
  log.Clear();
  EXPECT_EQ(KeyThrownBy([&] { folder.RenameEntry(T("gone"), T("other")); }),
            "sErrorCantRenameBecauseResourceNotFound");
  EXPECT_TRUE(log.MessagesOn("Directory").empty());

  folder.RenameEntry(T("old.lnk"), T("new"));
  EXPECT_EQ(ReadFile(temp / "new"), "old");
  // The new name has to be a plain name: one that leads out of the folder is refused as a path.
  EXPECT_EQ(KeyThrownBy([&] { folder.RenameEntry(T("new"), T("../escape")); }),
            "sErrorInvalidPath");
}

// A rename is flushed before it answers; one whose flush fails has renamed the entry all the same,
// and fails as a rename that could not be made sure of, not as one of a missing entry.
TEST(FileOperations, ARenameWhoseFlushFailsFailsWithoutRetryingAMissingEntry) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  WriteFile(temp / "old", "old");
  TRecordingLog log;
  TSinkScope sink(&log);
  test::FlushRecord flushes;
  // Lets every flush fail, while the rename before it goes through.
  flushes.BeforeEach([](int) { return EIO; });
  EXPECT_EQ(KeyThrownBy([&] { folder.RenameEntry(T("old"), T("new")); }),
            "sErrorCantRenameDirectory");
  // A count of one shows that no second rename got as far as its flush. By then "old" is gone, yet
  // the log gives the code of the failed flush, 1117, and not that of a missing entry.
  EXPECT_EQ(flushes.Count(), 1);
  EXPECT_EQ(ReadFile(temp / "new"), "old");
  EXPECT_EQ(log.MessagesOn("Directory"),
            std::vector<std::string>{"Rename failed with error code 1117 after 1 retries."});
}

TEST(FileOperations, RenameOfAFolderItselfFollowsIt) {
  TempFolder temp;
  mkdir((temp / "before").c_str(), 0755);
  TDirectory folder = FolderOf(temp / "before");
  // Renames on disk and then changes the object's own path, so it stays usable afterwards.
  folder.Rename(T("after"));
  EXPECT_EQ(PathOf(folder), temp / "after/");
  EXPECT_TRUE(folder.Exists());
}

TEST(FileOperations, MoveWithinAndAcrossFileSystemsKeepsTheTree) {
  TempFolder temp;
  MakeTree(temp / "tree");
  mkdir((temp / "target").c_str(), 0755);
  const TDirectory folder = FolderOf(temp.Path());
  // An empty new name keeps the old one, hence target/tree. The answer lists the entries that
  // stayed in the source, so empty means a complete move.
  EXPECT_TRUE(folder.MoveEntry(T("tree"), FolderOf(temp / "target"), TString()).empty());
  EXPECT_EQ(ReadFile(temp / "target/tree/sub/deeper/d.txt"), "delta");
  EXPECT_FALSE(Exists(temp / "tree"));

  if (!platform::IsFolder("/dev/shm"))
    GTEST_SKIP() << "no /dev/shm";
  // /dev/shm is shared with other processes, so the name in it has to be unique. It is usually a
  // file system of its own, where a rename cannot reach and the tree has to be copied and then
  // removed.
  const std::string shmName = test::UniqueName("move");
  const TDirectory shm = FolderOf("/dev/shm");
  EXPECT_TRUE(FolderOf(temp / "target").MoveEntry(T("tree"), shm, T(shmName.c_str())).empty())
      << "a move nobody wrote into meanwhile is complete";
  EXPECT_EQ(ReadFile("/dev/shm/" + shmName + "/sub/c.txt"), "gamma");
  EXPECT_FALSE(Exists(temp / "target/tree"));
  // The way back tests the other direction and also clears /dev/shm, which the temporary folder
  // does not cover.
  EXPECT_TRUE(shm.MoveEntry(T(shmName.c_str()), folder, T("back")).empty());
  EXPECT_EQ(ReadFile(temp / "back/a.txt"), "alpha");
  EXPECT_FALSE(Exists("/dev/shm/" + shmName));
}

TEST(FileOperations, AMoveWhoseSourceKeepsAnEntryAnswersItAndLogsIt) {
  TempFolder temp;
  MakeTree(temp / "tree");
  // Needs two different devices: within one file system a single rename moves the tree as a whole,
  // and no entry could stay behind.
  if (!platform::IsFolder("/dev/shm") || StatOf("/dev/shm").st_dev == StatOf(temp.Path()).st_dev)
    GTEST_SKIP() << "no second file system at hand";
  const std::string kept = temp / "tree/sub/c.txt";
  if (!PinFile(kept, true))
    GTEST_SKIP() << "no way to keep a file from being removed here";
  const std::string shmName = test::UniqueName("move-kept");
  TRecordingLog log;
  std::vector<TString> stayed;
  {
    TSinkScope sink(&log);
    stayed = FolderOf(temp.Path()).MoveEntry(T("tree"), FolderOf("/dev/shm"), T(shmName.c_str()));
  }
  // Released before the first ASSERT, which would leave the test on failure with the file still
  // pinned.
  EXPECT_TRUE(PinFile(kept, false));
  // Only the pinned file is answered. The folders tree and tree/sub, which have to stay to hold
  // it, are not listed.
  ASSERT_EQ(stayed.size(), 1u);
  EXPECT_EQ(stayed[0].ToUtf8StdString(), kept);
  EXPECT_EQ(ReadFile(kept), "gamma");
  // Whatever can be removed is gone, the folder "deeper" beside the pinned file included; one
  // entry that stays does not stop the rest.
  EXPECT_FALSE(Exists(temp / "tree/a.txt"));
  EXPECT_FALSE(Exists(temp / "tree/sub/deeper"));
  for (const char* name : {"a.txt", "b.skip", "sub/c.txt", "sub/deeper/d.txt"})
    EXPECT_TRUE(Exists("/dev/shm/" + shmName + "/" + name)) << name;
  const std::vector<std::string> expected = {
      "Move of " + temp.Path() + "/tree to /dev/shm/" + shmName +
      " is incomplete: the copy is whole, but 1 entries stayed in the source (they arrived or "
      "changed while it ran, or could not be removed): " +
      kept};
  EXPECT_EQ(log.MessagesOn("Directory"), expected);
  // The copy lies outside the temporary folder, so it is removed by hand.
  EXPECT_EQ(platform::RemoveTree("/dev/shm/" + shmName), 0);
}

TEST(FileOperations, MoveNeverReplacesAndNamesMissingEntries) {
  TempFolder temp;
  WriteFile(temp / "a", "a");
  mkdir((temp / "dest").c_str(), 0755);
  WriteFile(temp / "dest/a", "kept");
  const TDirectory folder = FolderOf(temp.Path());
  TTextScope text(TDirectoryTexts::sErrorCantMoveDirectory, u"$1|$2");
  // With an empty new name the target is dest/a, which is taken. The message names both full
  // paths, and both files keep their content.
  EXPECT_EQ(
      MessageThrownBy([&] { return folder.MoveEntry(T("a"), FolderOf(temp / "dest"), T("")); }),
      temp / "a|" + temp / "dest/a");
  EXPECT_EQ(ReadFile(temp / "dest/a"), "kept");
  EXPECT_EQ(ReadFile(temp / "a"), "a");
  EXPECT_EQ(
      KeyThrownBy([&] { return folder.MoveEntry(T("none"), FolderOf(temp / "dest"), T("")); }),
      "sErrorFileNotFound");
}

// --- Deleting ---------------------------------------------------------------------------------

TEST(FileOperations, DeleteEntryHandlesMissingEntriesContentsAndLinks) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  // Deleting what is not there is no error, unlike recycling it, which throws in the next test.
  folder.DeleteEntry(T("missing"), false);

  MakeTree(temp / "tree");
  TRecordingLog log;
  TSinkScope sink(&log);
  // Without the recursive flag a folder that has entries is refused as a whole; nothing in it is
  // deleted first.
  EXPECT_EQ(KeyThrownBy([&] { folder.DeleteEntry(T("tree"), false); }), "sErrorCantDeleteFile");
  EXPECT_EQ(log.MessagesOn("Dir"),
            std::vector<std::string>{"[tree] [" + PathOf(folder) + "] Delete error: 145"});
  EXPECT_TRUE(Exists(temp / "tree/a.txt"));

  // A link to a folder goes as a link; what it points at stays.
  ASSERT_EQ(symlink((temp / "tree").c_str(), (temp / "link").c_str()), 0);
  folder.DeleteEntry(T("link"), true);
  EXPECT_FALSE(Exists(temp / "link"));
  EXPECT_TRUE(Exists(temp / "tree/sub/c.txt"));

  folder.DeleteEntry(T("tree"), true);
  EXPECT_FALSE(Exists(temp / "tree"));

  WriteFile(temp / "file", "x");
  TFileDesc(folder, T("file")).Delete(false);
  EXPECT_FALSE(Exists(temp / "file"));
  mkdir((temp / "empty").c_str(), 0755);
  // A descriptor with an empty name stands for the folder itself, so this removes the empty
  // folder.
  EXPECT_TRUE(TryDeleteFileDesc(TFileDesc(FolderOf(temp / "empty"), TString())));
  EXPECT_FALSE(Exists(temp / "empty"));
}

TEST(FileOperations, RecycleEntryWritesTheTrashAndItsInfoFiles) {
  // Gives the test a home folder of its own, so the trash it fills and inspects is not that of the
  // user running it.
  TempHome home;
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  // Recycles the same name twice. The second file gets ".2" after its whole name, extension
  // included, and its info file follows: "note 1.txt.2.trashinfo".
  for (int i = 0; i < 2; ++i) {
    WriteFile(temp / "note 1.txt", "text " + std::to_string(i));
    folder.RecycleEntry(T("note 1.txt"));
    EXPECT_FALSE(Exists(temp / "note 1.txt"));
  }
  const std::string trash = home.Path() + "/.local/share/Trash/";
  ASSERT_TRUE(platform::IsFolder(trash)) << trash;
  EXPECT_EQ(ReadFile(trash + "files/note 1.txt"), "text 0");
  EXPECT_EQ(ReadFile(trash + "files/note 1.txt.2"), "text 1");
  // The info file holds the original full path with the space written as %20. The date depends on
  // the clock, so only its length is checked.
  const std::string info = ReadFile(trash + "info/note 1.txt.trashinfo");
  const std::string expectedStart =
      "[Trash Info]\nPath=" + temp / "note%201.txt" + "\nDeletionDate=";
  EXPECT_EQ(info.substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(info.size(), expectedStart.size() + 20); // YYYY-MM-DDThh:mm:ss and a line end
  EXPECT_TRUE(Exists(trash + "info/note 1.txt.2.trashinfo"));
  EXPECT_EQ(KeyThrownBy([&] { folder.RecycleEntry(T("none")); }), "sErrorFileNotFound");
}

// --- Copying ----------------------------------------------------------------------------------

namespace {

// True means that the entry is copied, so this leaves out the files that end in .skip.
bool SkipSkipFiles(const TFileDesc& entry) {
  return !entry.GetName().View().ends_with(u".skip");
}

// The context is the vector the caller passed along with this function, and it must outlive the
// copy. Each call adds one line, "target path<source path".
void RecordCopy(void* context, const TDirectory& target, const TString& name,
                const TDirectory& source, const TString& sourceName) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      PathOf(target) + name.ToUtf8StdString() + "<" + PathOf(source) +
      sourceName.ToUtf8StdString());
}

} // namespace

TEST(FileOperations, CopyToCopiesTheFilteredTreeAndReportsEachFile) {
  TempFolder temp;
  MakeTree(temp / "tree");
  // A mode and a time that a newly written file would not get by chance, so finding them on the
  // copy means they were carried over.
  chmod((temp / "tree/a.txt").c_str(), 0640);
  ASSERT_EQ(platform::SetModificationTime(temp / "tree/a.txt", 1000000000), 0);
  mkdir((temp / "out").c_str(), 0755);

  std::vector<std::string> copied;
  // Set up after the tree is made and before the copy, so the record covers the copy's flushes.
  test::FlushRecord flushes;
  const TDirectory copy = FolderOf(temp / "tree")
                              .CopyTo(FolderOf(temp / "out"), T("copy"), true, &SkipSkipFiles,
                                      false, {&copied, &RecordCopy});
  // On disk when it returns, every file and folder of it.
  for (const char* entry :
       {"copy", "copy/a.txt", "copy/sub", "copy/sub/c.txt", "copy/sub/deeper/d.txt"}) {
    const std::string path = temp / "out/" + entry;
    // An answer of 0 or more counts as durable up to "out", the folder that was there before;
    // Missing supplies the text for a failure.
    EXPECT_GE(flushes.DurableFrom(path, temp / "out"), 0) << flushes.Missing(path, temp / "out");
  }
  EXPECT_EQ(PathOf(copy), temp / "out/copy/");
  EXPECT_EQ(ReadFile(temp / "out/copy/sub/deeper/d.txt"), "delta");
  EXPECT_FALSE(Exists(temp / "out/copy/b.skip"));
  EXPECT_EQ(StatOf(temp / "out/copy/a.txt").st_mode & 0777, 0640u);
  EXPECT_EQ(StatOf(temp / "out/copy/a.txt").st_mtime, 1000000000);
  // Files are reported and folders are not, a folder's own files before those below it. The
  // filtered b.skip does not appear.
  const std::vector<std::string> expected = {temp / "out/copy/a.txt<" + temp / "tree/a.txt",
                                             temp / "out/copy/sub/c.txt<" + temp / "tree/sub/c.txt",
                                             temp / "out/copy/sub/deeper/d.txt<" +
                                                 temp / "tree/sub/deeper/d.txt"};
  EXPECT_EQ(copied, expected);

  // The flag before the last argument decides about a target folder that exists: false refuses it,
  // true goes into it.
  EXPECT_EQ(KeyThrownBy([&] {
              FolderOf(temp / "tree")
                  .CopyTo(FolderOf(temp / "out"), T("copy"), true, &SAcceptAllFiles, false, {});
            }),
            "sErrorCantCreateDirectory");
  // Reusing the folder still never overwrites a file in it.
  EXPECT_EQ(KeyThrownBy([&] {
              FolderOf(temp / "tree")
                  .CopyTo(FolderOf(temp / "out"), T("copy"), true, &SAcceptAllFiles, true, {});
            }),
            "sErrorCantCopyFile");
}

namespace {

// The number of entries below a folder, as find counts them (it walks by descriptors).
std::string EntriesBelow(const std::string& folder) {
  // -mindepth 1 leaves out the folder itself, and find does not follow links by default, so a link
  // counts as one entry. The count is compared as text.
  return test::CommandOutput("find '" + folder + "' -mindepth 1 | wc -l");
}

} // namespace

// A tree copy and a recursive delete take a link to a folder as a link: to "/", to the folder
// above, back into the tree or to a tree beside it, the copy holds the same link and the delete
// removes the link alone. Both reach entries too deep for a path whole.
TEST(FileOperations, CopyAndDeleteTakeLinksToFoldersAsLinksAndReachPastThePathLimit) {
  TempFolder temp;
  MakeTree(temp / "tree");
  mkdir((temp / "beside").c_str(), 0755);
  WriteFile(temp / "beside/other.txt", "x");
  // Following "/", ".." or one of the two folders that contain the link would lead the walk into
  // itself or out over the whole system; "beside" shows whether a delete reaches through a link.
  const struct {
    const char* link;
    std::string target;
  } links[] = {{"tree/root", "/"},
               {"tree/sub/up", ".."},
               {"tree/above", temp.Path()},
               {"tree/sub/deeper/back", temp / "tree"},
               {"tree/beside", temp / "beside"}};
  for (const auto& link : links)
    ASSERT_EQ(symlink(link.target.c_str(), (temp / link.link).c_str()), 0);
  ASSERT_EQ(test::MakeChainPastPathLimit(temp / "tree/chain"), 100);
  mkdir((temp / "out").c_str(), 0755);
  FolderOf(temp / "tree").CopyTo(FolderOf(temp / "out"), T("copy"), true, nullptr, false, {});
  for (const auto& link : links) {
    // Dropping the first four characters turns "tree/root" into "/root", the place of the link
    // below the copy.
    const std::string copied = temp / "out/copy" + std::string(link.link).substr(4);
    std::string text;
    ASSERT_EQ(platform::ReadLink(copied, text), 0) << copied;
    // Compares the text of the link, not where it leads, so ".." has to arrive as ".." and not as
    // a resolved path.
    EXPECT_EQ(text, link.target);
  }
  EXPECT_EQ(EntriesBelow(temp / "out/copy"), EntriesBelow(temp / "tree"));
  // Six entries come from MakeTree and five are the links, which leaves 101 for the chain. The
  // fixed number guards against a count that falls short in the same way for both trees.
  EXPECT_EQ(EntriesBelow(temp / "tree"), "112");

  const TDirectory folder = FolderOf(temp.Path());
  for (const char* tree : {"tree", "out"}) {
    folder.DeleteEntry(T(tree), true);
    EXPECT_FALSE(Exists(temp / tree));
  }
  // The tree held a link to this folder, and both the tree and its copy have been deleted; the
  // file must still be there.
  EXPECT_EQ(ReadFile(temp / "beside/other.txt"), "x");
}

TEST(FileOperations, CopyFileFromMapsFailuresToTheirTexts) {
  TempFolder temp;
  WriteFile(temp / "a", "a");
  WriteFile(temp / "b", "b");
  const TDirectory folder = FolderOf(temp.Path());
  TTextScope text(TDirectoryTexts::sErrorCantCopyFile, u"$1");
  // The object is the folder copied into, and the arguments are the new name, the source folder
  // and the source name. The existing "b" is not overwritten, and the message names the source.
  EXPECT_EQ(MessageThrownBy([&] { folder.CopyFileFrom(T("b"), folder, T("a")); }), temp / "a");
  EXPECT_EQ(ReadFile(temp / "b"), "b");
  EXPECT_EQ(KeyThrownBy([&] { folder.CopyFileFrom(T("c"), folder, T("none")); }),
            "sErrorFileNotFound");
  folder.CopyFileHere(T("c"), TFileDesc(folder, T("a")));
  EXPECT_EQ(ReadFile(temp / "c"), "a");
}

// --- Links and attributes ---------------------------------------------------------------------

TEST(FileOperations, HardLinksReportInsteadOfThrowing) {
  TempFolder temp;
  WriteFile(temp / "a", "a");
  const TDirectory folder = FolderOf(temp.Path());
  const TFileOpResult<TNoValue> made = folder.CreateHardLink(T("b"), TFileDesc(folder, T("a")));
  EXPECT_TRUE(made.succeeded);
  EXPECT_EQ(made.GetMessage().ToUtf8StdString(), "success");
  // The same inode under both names: a second name for one file, not a copy.
  EXPECT_EQ(StatOf(temp / "a").st_ino, StatOf(temp / "b").st_ino);
  const TFileOpResult<TNoValue> taken = folder.CreateHardLink(T("b"), TFileDesc(folder, T("a")));
  EXPECT_FALSE(taken.succeeded);
  // The number is the translated code, while the words in brackets are the system's own.
  EXPECT_EQ(taken.GetMessage().ToUtf8StdString(), "failed with error 183: (File exists)");
}

TEST(FileOperations, ShortcutsAreSymbolicLinksResolvedToFolderOrFile) {
  TempFolder temp;
  mkdir((temp / "dir").c_str(), 0755);
  WriteFile(temp / "dir/file.txt", "x");
  WriteFile(temp / "taken.lnk", "plain");
  const TDirectory folder = FolderOf(temp.Path());
  // The empty name makes the link point at the folder itself.
  EXPECT_TRUE(folder.CreateShellLink(T("toDir.lnk"), TFileDesc(FolderOf(temp / "dir"), TString())));
  EXPECT_TRUE(
      folder.CreateShellLink(T("toFile.lnk"), TFileDesc(FolderOf(temp / "dir"), T("file.txt"))));
  // A name already taken is answered with false, and the plain file under it keeps its content.
  EXPECT_FALSE(folder.CreateShellLink(T("taken.lnk"), TFileDesc(folder, T("dir"))));
  EXPECT_EQ(ReadFile(temp / "taken.lnk"), "plain");

  TDirectory at = folder;
  TString name = T("toDir.lnk");
  // Changes both the folder and the name. A link to a folder leaves the name empty; a link to a
  // file gives the file's folder and its name.
  ASSERT_TRUE(at.ResolveShellLink(name));
  EXPECT_EQ(PathOf(at), temp / "dir/");
  EXPECT_TRUE(name.IsEmpty());
  at = folder;
  name = T("toFile.lnk");
  ASSERT_TRUE(at.ResolveShellLink(name));
  EXPECT_EQ(PathOf(at), temp / "dir/");
  EXPECT_EQ(name.ToUtf8StdString(), "file.txt");

  // From here on toFile.lnk leads nowhere. It joins a plain file and a missing one as names that
  // do not resolve, and for these both the folder and the name must stay as they were.
  ASSERT_EQ(platform::RemoveFile(temp / "dir/file.txt"), 0);
  for (const char* unresolved : {"toFile.lnk", "taken.lnk", "none.lnk"}) {
    at = folder;
    name = T(unresolved);
    EXPECT_FALSE(at.ResolveShellLink(name)) << unresolved;
    EXPECT_EQ(at, folder);
    EXPECT_EQ(name.ToUtf8StdString(), unresolved);
  }
}

TEST(FileOperations, ReadOnlyAttributeAndFolderFlag) {
  TempFolder temp;
  WriteFile(temp / "locked", "x");
  chmod((temp / "locked").c_str(), 0444);
  const TDirectory folder = FolderOf(temp.Path());
  folder.RemoveReadOnlyAttribute(T("locked"));
  // From 0444 to 0644: write access comes back for the owner alone, not for group and others.
  EXPECT_EQ(StatOf(temp / "locked").st_mode & 0777, 0644u);
  EXPECT_EQ(KeyThrownBy([&] { folder.RemoveReadOnlyAttribute(T("none")); }), "sErrorFileNotFound");
  // A link is not its target: clearing the flag of the link leaves the target's mode alone.
  WriteFile(temp / "target", "x");
  chmod((temp / "target").c_str(), 0444);
  ASSERT_EQ(symlink((temp / "target").c_str(), (temp / "link").c_str()), 0);
  folder.RemoveReadOnlyAttribute(T("link"));
  EXPECT_EQ(StatOf(temp / "target").st_mode & 0777, 0444u);

  mkdir((temp / "custom").c_str(), 0755);
  const TDirectory custom = FolderOf(temp / "custom");
  uint32_t flags = 0;
  // A probe: the folder flag needs user attributes, which not every file system has.
  if (platform::GetFolderFlags(temp / "custom", flags) == EOPNOTSUPP)
    GTEST_SKIP() << "no user attributes here";
  EXPECT_FALSE(custom.GetReadOnlyFlag());
  custom.SetReadOnlyFlag(true);
  EXPECT_TRUE(custom.GetReadOnlyFlag());
  // The flag is kept apart from the mode, so a folder marked read-only still has 0755.
  EXPECT_EQ(StatOf(temp / "custom").st_mode & 0777, 0755u);
  custom.SetReadOnlyFlag(false);
  EXPECT_FALSE(custom.GetReadOnlyFlag());
  EXPECT_EQ(KeyThrownBy([&] { FolderOf(temp / "none").GetReadOnlyFlag(); }), "sErrorFileNotFound");
}

// --- Files with attributes and replacing ------------------------------------------------------

TEST(FileOperations, FromFileMakesAMissingFileOrTouchesAnExistingOne) {
  TempFolder temp;
  const TDirectory folder = FolderOf(temp.Path());
  // The size is used for a missing file, which is made with 1000 bytes. For the existing file
  // below it has no effect, and the five bytes stay.
  const TAttrFileDesc made = TAttrFileDesc::SFromFile(TFileDesc(folder, T("new.txt")), 1000);
  EXPECT_EQ(StatOf(temp / "new.txt").st_size, 1000);
  EXPECT_EQ(made.size, 1000);
  EXPECT_EQ(made.fileType, SFileTypeOfName(T("new.txt")));

  WriteFile(temp / "old.txt", "12345");
  ASSERT_EQ(platform::SetModificationTime(temp / "old.txt", 1000000000), 0);
  const TAttrFileDesc touched = TAttrFileDesc::SFromFile(TFileDesc(folder, T("old.txt")), 1000);
  EXPECT_EQ(touched.size, 5);
  // The time has moved from 1000000000 to now; the five seconds allow for the clock running on
  // between the two calls.
  EXPECT_GE(touched.time, TDate::GetTime32() - 5);
  EXPECT_EQ(StatOf(temp / "old.txt").st_mtime, touched.time);
  EXPECT_EQ(touched.hidden, 0);
}

TEST(FileOperations, ReplaceFileKeepsABackupOrLeavesTheTargetAlone) {
  TempFolder temp;
  WriteFile(temp / "target", "old");
  WriteFile(temp / "new", "new");
  // The arguments are the target, the replacement and the backup. Afterwards the replacement's own
  // name is gone, since the file has moved into place.
  EXPECT_TRUE(SReplaceFile(T((temp / "target").c_str()), T((temp / "new").c_str()),
                           T((temp / "backup").c_str())));
  EXPECT_EQ(ReadFile(temp / "target"), "new");
  EXPECT_EQ(ReadFile(temp / "backup"), "old");
  EXPECT_FALSE(Exists(temp / "new"));

  TRecordingLog log;
  TSinkScope sink(&log);
  // With no replacement to move in, the call must fail before it changes anything: the target
  // stays and no backup is made.
  EXPECT_FALSE(SReplaceFile(T((temp / "target").c_str()), T((temp / "none").c_str()),
                            T((temp / "backup2").c_str())));
  EXPECT_EQ(ReadFile(temp / "target"), "new");
  EXPECT_FALSE(Exists(temp / "backup2"));
  EXPECT_EQ(log.MessagesOn("ReplaceFile"),
            std::vector<std::string>{"ReplaceFile failed with error code 2."});

  EXPECT_TRUE(SMoveFileWriteThrough(T((temp / "backup").c_str()), T((temp / "moved").c_str())));
  // The move does not overwrite: the first call found a free name, this one a taken name.
  EXPECT_FALSE(SMoveFileWriteThrough(T((temp / "moved").c_str()), T((temp / "target").c_str())));
  EXPECT_EQ(ReadFile(temp / "target"), "new");
}

// A replace that keeps a backup in another folder has the backup's name on disk before the target
// changes, and the replacement's data before it takes the target's name. When the flush after the
// replace fails it answers false, and the backup keeps the old file, which the target no longer
// names.
TEST(FileOperations, ReplaceFileHasItsBackupOnDiskFirstAndKeepsItWhenALaterFlushFails) {
  TempFolder temp;
  ASSERT_EQ(mkdir((temp / "backups").c_str(), 0755), 0);
  WriteFile(temp / "target", "old");
  test::FlushRecord flushes;
  platform::File settled;
  ASSERT_EQ(settled.Open(temp / "target", platform::OpenMode::Read), 0);
  // Syncs the old target by hand before the replace, so it stands for a file that is already on
  // disk.
  ASSERT_EQ(settled.Sync(), 0);
  settled.Close();
  WriteFile(temp / "new", "new");
  EXPECT_TRUE(SReplaceFile(T((temp / "target").c_str()), T((temp / "new").c_str()),
                           T((temp / "backups/backup").c_str())));
  const int backupOnDisk = flushes.NameFlushed(temp / "backups/backup");
  EXPECT_GE(backupOnDisk, 0);
  // The numbers give the place of a flush in the record, so greater means later. If the target
  // came first, a crash between the two could leave the old file without a name.
  EXPECT_GT(flushes.NameFlushed(temp / "target"), backupOnDisk);

  TRecordingLog log;
  TSinkScope sink(&log);
  WriteFile(temp / "newer", "newer");
  // The backup's folder, the replacement's data, then the target's folder: that one fails.
  const int failing = flushes.Count() + 2;
  // Flushes are numbered from 0, so the next one has the number Count() and the third from here is
  // Count() + 2. With 3 on record, flushes 3 and 4 pass and 5 fails, which brings the count to 6,
  // failing + 1.
  flushes.BeforeEach([&](int flush) { return flush == failing ? EIO : 0; });
  EXPECT_FALSE(SReplaceFile(T((temp / "target").c_str()), T((temp / "newer").c_str()),
                            T((temp / "backups/second").c_str())));
  EXPECT_EQ(flushes.Count(), failing + 1);
  // The flush that fails comes after the rename, so the target already has the new content
  // although the answer is false. The caller finds the old content under the backup's name.
  EXPECT_EQ(ReadFile(temp / "target"), "newer");
  EXPECT_EQ(ReadFile(temp / "backups/second"), "new");
  EXPECT_EQ(log.MessagesOn("ReplaceFile"),
            std::vector<std::string>{"ReplaceFile failed with error code 1117."});
}

TEST(FileOperations, IsSameEntryComparesDeviceAndInodeWithoutFollowingLinks) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "a.wav.ksd", "real"));
  // The two names differ in the case of one letter and are separate files here, so names compared
  // without regard to case would wrongly call them the same.
  ASSERT_TRUE(WriteFile(temp / "A.wav.ksd", "stale"));
  ASSERT_EQ(link((temp / "a.wav.ksd").c_str(), (temp / "hard").c_str()), 0);
  ASSERT_EQ(symlink((temp / "a.wav.ksd").c_str(), (temp / "soft").c_str()), 0);
  const TDirectory folder = FolderOf(temp.Path());
  const TFileDesc real(folder, TString(u"a.wav.ksd"));
  EXPECT_TRUE(IsSameEntry(real, real));
  EXPECT_TRUE(IsSameEntry(real, TFileDesc(folder, TString(u"hard"))));
  EXPECT_FALSE(IsSameEntry(real, TFileDesc(folder, TString(u"A.wav.ksd"))));
  // The link leads to the same file but has an inode of its own, unlike the hard link, which
  // shares it.
  EXPECT_FALSE(IsSameEntry(real, TFileDesc(folder, TString(u"soft"))));
  EXPECT_FALSE(IsSameEntry(real, TFileDesc(folder, TString(u"missing"))));
  // An empty descriptor, like a missing file, equals nothing and does not throw.
  EXPECT_FALSE(IsSameEntry(real, TFileDesc()));
}
