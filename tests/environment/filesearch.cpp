/*
 * Runs the folder search on real files, folders and symbolic links made in a temporary folder, and
 * checks the paths, attributes and targets that come back. Most tests go through one helper that
 * creates a search, starts it, calls Next until it returns false and then stops it, keeping the
 * entries in the order they came. Passing a target descriptor to Next decides how links are
 * reported, so the link tests run the same folder both with and without one. Other checks take
 * their expected values from the system itself, through stat and the find command. Searching the
 * desktop root gives the volumes instead of a folder's entries.
 */
#include "environment/filesearch.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/options.h"
#include "core/ptr.h"
#include "environment/file.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::TempFolder;
using kestrix::test::WriteFile;

namespace {

struct TFound {
  std::string text; // the entry's full path; a sub-folder ends in '/'
  TFileSearchAttributes attributes;
};

// Runs one search from start to end and returns its entries in search order. `targets` gets one
// path per entry, so its indexes match those of the result; pass it only with `wantTarget` true,
// because otherwise Next is given no target to fill and the collected texts mean nothing.
std::vector<TFound> Search(const TDirectory& folder, TFileTypeSet types, bool wantTarget,
                           std::vector<std::string>* targets = nullptr) {
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(folder, types);
  std::vector<TFound> found;
  TFileDesc entry;
  TFileDesc target;
  TFileSearchAttributes attributes;
  while (search->Next(entry, wantTarget ? &target : nullptr, &attributes)) {
    found.push_back({entry.GetFullPath().ToUtf8StdString(), attributes});
    if (targets != nullptr)
      targets->push_back(target.GetFullPath().ToUtf8StdString());
  }
  // The call that ends the search must reset the attributes rather than leave those of the last
  // entry. An empty or missing folder ends on its first Next, so the same values are expected
  // there.
  EXPECT_EQ(attributes.time, 0);
  EXPECT_EQ(attributes.size, -1);
  EXPECT_EQ(attributes.fileType, 0);
  EXPECT_EQ(attributes.hidden, 0);
  search->Stop();
  return found;
}

std::vector<std::string> Texts(const std::vector<TFound>& found) {
  std::vector<std::string> texts;
  for (const TFound& f : found)
    texts.push_back(f.text);
  return texts;
}

// The names `find` gives for the folder's own entries, sorted bytewise.
std::vector<std::string> FindNames(const std::string& folder) {
  // -mindepth 1 leaves out the folder itself and -maxdepth 1 the contents of its sub-folders; %f
  // prints the bare name, with no slash after a folder.
  const std::string command = "find '" + folder + "' -mindepth 1 -maxdepth 1 -printf '%f\\n'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> names;
  char line[4096];
  while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
    std::string name(line);
    // fgets keeps the newline that the format puts after each name, so it has to go before names
    // are compared.
    name.pop_back();
    names.push_back(name);
  }
  if (pipe != nullptr)
    pclose(pipe);
  // find prints in directory order, so a caller has to sort its own names the same way before
  // comparing.
  std::sort(names.begin(), names.end());
  return names;
}

const int32_t kTextType = KTextFileType;

} // namespace

TEST(LFileSearch, TypeSetFiltersFilesButNeverFolders) {
  TempFolder temp;
  WriteFile(temp / "notes.txt", "12345");
  WriteFile(temp / "loop.wav", "x");
  mkdir((temp / "sub").c_str(), 0755);
  const std::vector<TFound> found =
      Search(FolderOf(temp.Path()), TFileTypeSet::SOf({kTextType}), false);
  // loop.wav is left out because its type is not in the set, while the folder comes through
  // although the set says nothing of folders.
  ASSERT_EQ(Texts(found), (std::vector<std::string>{temp / "notes.txt", temp / "sub/"}));
  // The five bytes of "12345".
  EXPECT_EQ(found[0].attributes.size, 5);
  EXPECT_EQ(found[0].attributes.fileType, kTextType);
  struct stat entry {};
  stat((temp / "notes.txt").c_str(), &entry);
  EXPECT_EQ(found[0].attributes.time, entry.st_mtime);
  // A folder has no size or type of its own to report: -1 keeps it apart from an empty file, whose
  // size is 0.
  EXPECT_EQ(found[1].attributes.size, -1);
  EXPECT_EQ(found[1].attributes.fileType, 0);

  // A set that holds row 0 accepts every file.
  EXPECT_EQ(Search(FolderOf(temp.Path()), TFileTypeSet::SOf({0}), false).size(), 3u);
}

TEST(LFileSearch, EntriesComeInNaturalNameOrder) {
  TempFolder temp;
  for (const char* name : {"a10.txt", "B.txt", "a2.txt", "b.txt", "a1.txt"})
    WriteFile(temp / name, "");
  // Runs of digits compare as numbers, so a2 comes before a10, where a bytewise order would put
  // a10 first. Case does not separate the letters: B.txt follows the a names although 'B' is the
  // smaller byte. Names that differ only in case still have a fixed order, B.txt before b.txt.
  EXPECT_EQ(Texts(Search(FolderOf(temp.Path()), KAllFileTypes, false)),
            (std::vector<std::string>{temp / "a1.txt", temp / "a2.txt", temp / "a10.txt",
                                      temp / "B.txt", temp / "b.txt"}));
}

TEST(LFileSearch, FindsWhatFindFindsHiddenEntriesFlagged) {
  TempFolder temp;
  for (const char* name : {".hidden", "visible", ".dotdir/", "dir/", "with space", "x.y.z"}) {
    const std::string entry = name;
    // A trailing slash in the list above marks an entry to be made as a folder.
    if (entry.back() == '/')
      mkdir((temp / entry).c_str(), 0755);
    else
      WriteFile(temp / entry, "");
  }
  const std::vector<TFound> found = Search(FolderOf(temp.Path()), KAllFileTypes, false);
  std::vector<std::string> names;
  for (const TFound& f : found) {
    // The extra 1 skips the slash between the temporary folder's path and the name.
    std::string name = f.text.substr(temp.Path().size() + 1);
    // The search ends a folder's path in '/', and find does not, so the slash is cut before the
    // two lists meet.
    if (name.back() == '/')
      name.pop_back();
    names.push_back(name);
    EXPECT_EQ(f.attributes.hidden, name[0] == '.' ? 1 : 0) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, FindNames(temp.Path()));
}

TEST(LFileSearch, NameThatIsNotUtf8IsFoundAndOpenedAgain) {
  TempFolder temp;
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name cannot be decoded as such.
  const std::string raw = "bad\xff\xfe name.txt";
  WriteFile(temp / raw, "content");
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(FolderOf(temp.Path()), KAllFileTypes);
  TFileDesc entry;
  // Both the target and the attributes are optional; null for each asks for the entry alone.
  ASSERT_TRUE(search->Next(entry, nullptr, nullptr));
  // The descriptor must give back the exact bytes of the name, or the file could not be opened
  // through it.
  EXPECT_EQ(entry.ToOsPath(), temp / raw);
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(entry);
  file->Open(0);
  // "content" has 7 bytes, which shows that the open reached the file that was written.
  EXPECT_EQ(file->GetSize(), 7);
  file->Close();
}

TEST(LFileSearch, ShortcutsArePlainFilesUnlessATargetIsWanted) {
  TempFolder temp;
  mkdir((temp / "dir").c_str(), 0755);
  WriteFile(temp / "dir/in.txt", "abc");
  ASSERT_EQ(symlink((temp / "dir").c_str(), (temp / "folder.lnk").c_str()), 0);
  ASSERT_EQ(symlink((temp / "dir/in.txt").c_str(), (temp / "file.lnk").c_str()), 0);
  // symlink does not check its target, so a link to a path that does not exist is still created.
  ASSERT_EQ(symlink((temp / "gone").c_str(), (temp / "broken.lnk").c_str()), 0);
  const TDirectory folder = FolderOf(temp.Path());
  const TFileTypeSet textOnly = TFileTypeSet::SOf({kTextType});

  // Without targets: files typed by their own name (".lnk" is not a text file).
  EXPECT_EQ(Texts(Search(folder, textOnly, false)), std::vector<std::string>{temp / "dir/"});
  EXPECT_EQ(Texts(Search(folder, KAllFileTypes, false)),
            (std::vector<std::string>{temp / "broken.lnk", temp / "dir/", temp / "file.lnk",
                                      temp / "folder.lnk"}));

  // With targets: resolved; the broken one skipped; the folder target whatever the set.
  std::vector<std::string> targets;
  const std::vector<TFound> found = Search(folder, textOnly, true, &targets);
  EXPECT_EQ(Texts(found),
            (std::vector<std::string>{temp / "dir/", temp / "file.lnk", temp / "folder.lnk"}));
  EXPECT_EQ(targets, (std::vector<std::string>{temp / "dir/", temp / "dir/in.txt", temp / "dir/"}));
  // Entry 1 is file.lnk, but its size is that of "abc" in dir/in.txt, and its type comes from the
  // target's name, since ".lnk" alone would not pass the text set.
  EXPECT_EQ(found[1].attributes.size, 3);
  EXPECT_EQ(found[1].attributes.fileType, kTextType);
}

// A link to a folder that is not named as a shortcut is a sub-folder to a plain search (the
// module path's, which takes linked package folders) and a shortcut to a walk, which asks for
// targets: the link by its name, whatever the type set, never the folder in its place.
TEST(LFileSearch, ALinkToAFolderIsASubFolderUnlessATargetIsWanted) {
  TempFolder temp;
  mkdir((temp / "dir").c_str(), 0755);
  ASSERT_EQ(symlink((temp / "dir").c_str(), (temp / "plain").c_str()), 0);
  ASSERT_EQ(symlink("/", (temp / "root").c_str()), 0);
  const TDirectory folder = FolderOf(temp.Path());
  const TFileTypeSet textOnly = TFileTypeSet::SOf({kTextType});
  EXPECT_EQ(Texts(Search(folder, textOnly, false)),
            (std::vector<std::string>{temp / "dir/", temp / "plain/", temp / "root/"}));
  std::vector<std::string> targets;
  const std::vector<TFound> found = Search(folder, textOnly, true, &targets);
  EXPECT_EQ(Texts(found), (std::vector<std::string>{temp / "dir/", temp / "plain", temp / "root"}));
  // A real folder is its own target, so dir/ appears twice: once for itself and once for the link
  // plain.
  EXPECT_EQ(targets, (std::vector<std::string>{temp / "dir/", temp / "dir/", "/"}));
  // With a target wanted, the link's path has no trailing slash, yet it keeps the type and size of
  // a folder.
  EXPECT_EQ(found[1].attributes.fileType, 0);
  EXPECT_EQ(found[1].attributes.size, -1);
}

TEST(LFileSearch, HasEntriesAndEmptyFolders) {
  TempFolder temp;
  mkdir((temp / "empty").c_str(), 0755);
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  // True here means that the folder can be searched, not that it holds something: an empty folder
  // answers true and only the missing one false.
  EXPECT_TRUE(search->HasEntries(FolderOf(temp / "empty")));
  EXPECT_FALSE(search->HasEntries(FolderOf(temp / "missing")));
  TDirectory root;
  root.SetToDesktopRoot();
  EXPECT_TRUE(search->HasEntries(root));
  EXPECT_TRUE(Search(FolderOf(temp / "empty"), KAllFileTypes, false).empty());
  // A missing folder is no error to the search; it ends at once, as an empty one does.
  EXPECT_TRUE(Search(FolderOf(temp / "missing"), KAllFileTypes, false).empty());
}

// The volume list read once for the start-up's disk lines is the desktop root's, and tells of each
// volume what asking its folder tells.
TEST(LFileSearch, TheVolumeListIsTheDesktopRootsWithWhatEachFolderTellsOfItsRemoval) {
  TDirectory root;
  root.SetToDesktopRoot();
  const std::vector<std::string> searched = Texts(Search(root, KAllFileTypes, false));
  for (const bool withRemovable : {false, true}) {
    const std::vector<TVolumeEntry> volumes = LFileSearch::SListVolumes(withRemovable);
    std::vector<std::string> listed;
    for (const TVolumeEntry& volume : volumes) {
      listed.push_back(volume.path.ToUtf8StdString());
      TDirectory folder;
      folder.SetPath(volume.path);
      // Without `withRemovable` the flag must be false for every volume; with it, the flag must
      // equal the folder's own answer.
      EXPECT_EQ(volume.removable, withRemovable && folder.IsRemovable()) << listed.back();
    }
    // Both lists must agree in order and length, not just in members.
    EXPECT_EQ(listed, searched);
  }
}

TEST(LFileSearch, DesktopRootYieldsTheVolumesRootFirst) {
  TDirectory root;
  root.SetToDesktopRoot();
  TPtr<AFileSearch> search = LFileSearch::SCreate();
  search->Start(root, KAllFileTypes);
  TFileDesc entry;
  TFileDesc target;
  TFileSearchAttributes attributes;
  ASSERT_TRUE(search->Next(entry, &target, &attributes));
  EXPECT_EQ(entry.GetFullPath().ToUtf8StdString(), "/");
  // "/" is a volume found below the desktop root, and must not be taken for the desktop root
  // itself.
  EXPECT_FALSE(entry.Folder().IsDesktopRoot());
  EXPECT_EQ(target, entry);
  EXPECT_EQ(attributes.size, -1);
  std::vector<std::string> rest;
  // Goes on with the same search, so `rest` holds the volumes after the first.
  while (search->Next(entry, nullptr, nullptr)) {
    rest.push_back(entry.GetFullPath().ToUtf8StdString());
    EXPECT_TRUE(entry.IsFolderForm());
  }
  for (const std::string& volume : rest) {
    // rfind with position 0 can match only at the start of the string, so a result other than 0
    // means the path does not begin with this prefix.
    EXPECT_NE(volume.rfind("/proc", 0), 0u) << volume;
    EXPECT_NE(volume.rfind("/sys", 0), 0u) << volume;
    // "/" was already given as the first entry and must not come a second time.
    EXPECT_NE(volume, "/");
  }
}
