/*
 * Lists folder trees built on disk and compares the result with the expected paths, written
 * relative to the listed folder. The tests cover recursion, filtering, links to folders, the sort
 * orders, hidden entries and paths at the system's length limit. Most go through a helper that
 * calls ListEntries with order 0 and turns the list into text, where a trailing slash marks a
 * folder. The tests that need sizes, types or another order call ListEntries themselves.
 */
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "environment/directory.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::FolderOf;
using kestrix::test::TempFolder;
using kestrix::test::TRecordingLog;
using kestrix::test::TSinkScope;
using kestrix::test::WriteFile;

namespace {

// The full paths of the list, relative to `base`.
std::vector<std::string> Listed(const TBaseTypeList<TAttrFileDesc>& list, const std::string& base) {
  // `base` must be the listed folder without a trailing slash; the extra 1 drops the slash that
  // follows it.
  std::vector<std::string> texts;
  for (const TBaseTypeListNode<TAttrFileDesc>* node : list)
    texts.push_back(node->Value().GetFullPath().ToUtf8StdString().substr(base.size() + 1));
  return texts;
}

std::vector<std::string> List(const std::string& folder, bool filesOnly, bool recursive,
                              TEntryFilter filter = SAcceptAllEntries()) {
  // Order 0 sorts by name and KAllFileTypes lets every file through, so only the two flags and the
  // filter shape the result.
  TBaseTypeList<TAttrFileDesc> list;
  TDirectory::ListEntries(FolderOf(folder), list, KAllFileTypes, 0, filesOnly, false, recursive,
                          filter);
  return Listed(list, folder);
}

// top/a.txt, top/b.txt, top/sub/c.txt, top/sub/inner/d.txt, top/z/e.txt
void MakeTree(const TempFolder& temp) {
  // Parents stand before their children because mkdir makes only one level at a time.
  for (const char* folder : {"top", "top/sub", "top/sub/inner", "top/z"})
    mkdir((temp / folder).c_str(), 0755);
  for (const char* file :
       {"top/a.txt", "top/b.txt", "top/sub/c.txt", "top/sub/inner/d.txt", "top/z/e.txt"})
    WriteFile(temp / file, "x");
}

// Rejects the folder "sub" as well as the files directly in it, since the Folder() of a folder's
// entry is that folder itself. The context pointer is not needed.
bool NotSub(void*, const TFileDesc& entry) {
  return entry.Folder().GetName().ToUtf8StdString() != "sub";
}

} // namespace

TEST(FolderListing, FilesOnlyAndFoldersOfOneLevel) {
  TempFolder temp;
  MakeTree(temp);
  const std::string top = temp / "top";
  EXPECT_EQ(List(top, true, false), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(List(top, false, false), (std::vector<std::string>{"a.txt", "b.txt", "sub/", "z/"}));
  TBaseTypeList<TAttrFileDesc> list;
  TDirectory::ListEntries(FolderOf(top), list, KAllFileTypes, 0, false, false, false,
                          SAcceptAllEntries());
  // The last entry is the folder z/, hence -1; the first is a.txt with its single byte.
  EXPECT_EQ(list.Last()->Value().size, -1);
  EXPECT_EQ(list.First()->Value().size, 1);
}

TEST(FolderListing, RecursiveListingIsDepthFirstAfterEachFoldersOwnEntries) {
  TempFolder temp;
  MakeTree(temp);
  const std::string top = temp / "top";
  EXPECT_EQ(List(top, true, true), (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt",
                                                             "sub/inner/d.txt", "z/e.txt"}));
  // Each folder's own entries come as one block, its sub-folders' names among them, and only then
  // the contents of each sub-folder in turn. So z/ stands before sub/c.txt, and z/e.txt comes
  // last.
  EXPECT_EQ(List(top, false, true),
            (std::vector<std::string>{"a.txt", "b.txt", "sub/", "z/", "sub/c.txt", "sub/inner/",
                                      "sub/inner/d.txt", "z/e.txt"}));
  // A rejected folder is not entered either. The file sub/inner/d.txt would pass the filter by
  // itself, as its folder is named "inner", so its absence shows that the walk stopped at sub.
  EXPECT_EQ(List(top, false, true, {nullptr, &NotSub}),
            (std::vector<std::string>{"a.txt", "b.txt", "z/", "z/e.txt"}));
}

// A link to a folder is listed by its own name, as a shortcut is, and never walked: a link to
// "/", to the folder above, back to the top, to another folder of the tree or to a tree beside
// it adds its own entry and nothing of what it leads to. Names that differ in case are two
// folders here.
TEST(FolderListing, ALinkToAFolderIsListedByItsNameAndNeverWalked) {
  TempFolder temp;
  MakeTree(temp);
  const std::string top = temp / "top";
  mkdir((temp / "beside").c_str(), 0755);
  WriteFile(temp / "beside/other.txt", "x");
  // "..", the path of `top` and the temporary folder all lead back to a folder that contains the
  // link, so a walk that followed them would go round in circles.
  const struct {
    const char* link;
    std::string target;
  } links[] = {{"top/root", "/"},     {"top/sub/up", ".."},   {"top/above", temp.Path()},
               {"top/sub/back", top}, {"top/zz", top + "/z"}, {"top/beside", temp / "beside"}};
  for (const auto& link : links)
    ASSERT_EQ(symlink(link.target.c_str(), (temp / link.link).c_str()), 0);
  mkdir((top + "/Z").c_str(), 0755);
  WriteFile(top + "/Z/upper.txt", "x");
  // Links count as files here, so a listing of files only still shows them. They are sorted by
  // name among the real files of their folder: sub/back and sub/up stand on either side of
  // sub/c.txt.
  EXPECT_EQ(List(top, true, true),
            (std::vector<std::string>{"a.txt", "above", "b.txt", "beside", "root", "zz", "sub/back",
                                      "sub/c.txt", "sub/up", "sub/inner/d.txt", "Z/upper.txt",
                                      "z/e.txt"}));
  TBaseTypeList<TAttrFileDesc> list;
  TDirectory::ListEntries(FolderOf(top), list, KAllFileTypes, 0, false, false, true,
                          SAcceptAllEntries());
  for (const TBaseTypeListNode<TAttrFileDesc>* node : list) {
    // The link to "/" is listed without a slash but has a folder's values, type 0 and size -1.
    if (node->Value().GetName().ToUtf8StdString() == "root") {
      EXPECT_EQ(node->Value().fileType, 0);
      EXPECT_EQ(node->Value().size, -1);
    }
  }
  // Without recursion a link to a folder is a sub-folder, as the search gives it.
  EXPECT_EQ(List(top + "/sub", false, false),
            (std::vector<std::string>{"back/", "c.txt", "inner/", "up/"}));
}

TEST(FolderListing, EverySortOrder) {
  TempFolder temp;
  mkdir((temp / "s").c_str(), 0755);
  const struct {
    const char* name;
    size_t bytes;
    int64_t time;
  } files[] = {{"a.txt", 10, 3000}, {"B.txt", 0, 1000}, {"c.txt", 5, 2000}};
  for (const auto& file : files) {
    WriteFile(temp / ("s/" + std::string(file.name)), std::string(file.bytes, 'x'));
    // The time is set after writing, because writing the file sets it to the present.
    ASSERT_EQ(platform::SetModificationTime(temp / ("s/" + std::string(file.name)), file.time), 0);
  }
  mkdir((temp / "s/d").c_str(), 0755);
  // The folder gets the oldest time, so its place in the orders by time is known.
  ASSERT_EQ(platform::SetModificationTime(temp / "s/d", 500), 0);
  // 0 and 7 sort by name without regard to case. 2 is bytewise, with 'B' before 'a', and 1 is its
  // reverse. 3 and 4 go by size, falling and rising, where the folder's -1 ranks below the empty
  // B.txt. 5 and 6 go by time, falling and rising. Sizes and times rank these entries alike, so 3
  // matches 5 and 4 matches 6.
  const struct {
    int32_t order;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {"a.txt", "B.txt", "c.txt", "d/"}}, {7, {"a.txt", "B.txt", "c.txt", "d/"}},
      {1, {"d/", "c.txt", "a.txt", "B.txt"}}, {2, {"B.txt", "a.txt", "c.txt", "d/"}},
      {3, {"a.txt", "c.txt", "B.txt", "d/"}}, {4, {"d/", "B.txt", "c.txt", "a.txt"}},
      {5, {"a.txt", "c.txt", "B.txt", "d/"}}, {6, {"d/", "B.txt", "c.txt", "a.txt"}},
  };
  for (const auto& c : cases) {
    TBaseTypeList<TAttrFileDesc> list;
    TDirectory::ListEntries(FolderOf(temp / "s"), list, KAllFileTypes, c.order, false, false, false,
                            SAcceptAllEntries());
    EXPECT_EQ(Listed(list, temp / "s"), c.expected) << "order " << c.order;
  }
}

TEST(FolderListing, IsEmptyCountsHiddenEntries) {
  TempFolder temp;
  mkdir((temp / "empty").c_str(), 0755);
  mkdir((temp / "hidden").c_str(), 0755);
  WriteFile(temp / "hidden/.secret", "");
  EXPECT_TRUE(FolderOf(temp / "empty").IsEmpty(false));
  // The only entry is .secret, so a check that passed over hidden names would call this folder
  // empty.
  EXPECT_FALSE(FolderOf(temp / "hidden").IsEmpty(false));
  TDirectory root;
  root.SetToDesktopRoot();
  // The desktop root counts its volumes as entries, and "/" is one of them.
  EXPECT_FALSE(root.IsEmpty(false));
}

TEST(FolderListing, FoldersBeyondThePathLimitAreLoggedNeverDroppedSilently) {
  TempFolder temp;
  // A chain of long folder names down to a folder that holds a file and two sub-folders: one
  // whose folder path is exactly one byte shorter than the limit and one whose path reaches it
  // (made through its parent's descriptor).
  std::string deep = temp / "top";
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // Leaves about 200 bytes below the limit for the last name, which keeps that name within the 255
  // bytes that Linux file systems commonly allow.
  const size_t depth = PATH_MAX - 200;
  // Each round adds a slash and up to 200 letters until `deep` is `depth` bytes long, or one byte
  // short of it when no room for a letter is left. `room` is unsigned and wraps once `depth` is
  // reached, but the condition then ends the loop before it is used.
  for (size_t room = depth - deep.size() - 1; deep.size() + 1 < depth;
       room = depth - deep.size() - 1) {
    deep += "/" + std::string(std::min<size_t>(room, 200), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  // The 3 stands for the slash before the name, the slash after it and the one byte kept free: the
  // folder path comes to PATH_MAX - 1 bytes. `tooLong` has one letter more and reaches PATH_MAX.
  const std::string fits(PATH_MAX - deep.size() - 3, 'f');
  const std::string tooLong(PATH_MAX - deep.size() - 2, 'x');
  WriteFile(deep + "/file.txt", "x");
  ASSERT_EQ(mkdir((deep + "/" + fits).c_str(), 0755), 0);
  const int parent = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_EQ(mkdirat(parent, tooLong.c_str(), 0755), 0);
  close(parent);

  TRecordingLog log;
  std::vector<std::string> listed;
  {
    // The inner block limits the recording to the listing, so messages from the set-up or the
    // clean-up cannot get into `log`.
    TSinkScope sink(&log);
    listed = List(temp / "top", false, true);
  }
  const std::string below = deep.substr((temp / "top").size() + 1) + "/";
  ASSERT_GE(listed.size(), 2u);
  // The deepest folder's entries end the list. The folder of f's sorts before file.txt since 'f'
  // comes before 'i', and the folder of x's would have come last had it been listed.
  EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()),
            (std::vector<std::string>{below + fits + "/", below + "file.txt"}));
  const std::vector<std::string> expected = {
      "The folder '" + tooLong + "' in " + deep +
      "/ is left out with everything in it: its path is longer than " +
      std::to_string(PATH_MAX - 1) + " bytes"};
  // Exactly one message is expected, so the folder that just fits must not be reported.
  EXPECT_EQ(log.MessagesOn("Directory"), expected);
  // The temporary folder's own clean-up walks by path; this one goes by descriptors.
  EXPECT_EQ(platform::RemoveTree(deep), 0);
}
