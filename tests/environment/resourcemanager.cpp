// Resource managers on a real tree: existence tests, lists, opening files, full and relative
// paths, nested managers, paths that try to leave the tree, and the resource-path texts.
#include "environment/resourcemanager.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/appinfo.h"
#include "core/exception.h"
#include "environment/appenv.h"
#include "environment/bundle.h"
#include "environment/filetype.h"
#include "environment/pcappenv.h"
#include "tests/environment/folderof.h"
#include "tests/environment/streamtest.h"

namespace kestrix {
namespace {

using namespace test::streamnames;
using test::T;
using test::ThrownMessage;

// Copies the nodes in list order and converts each text to UTF-8, so a whole list can be compared
// with one expected vector. Order and duplicates therefore count in every check that uses it.
std::vector<std::string> Strings(const TBaseTypeList<TString>& list) {
  std::vector<std::string> out;
  for (const TBaseTypeListNode<TString>* node : list) {
    out.push_back(node->Value().ToUtf8StdString());
  }
  return out;
}

// A tree "R" with a/b.txt, a/c.wav, a/sub/, top.txt, and the file "secret" beside "R".
class ResourceManagerTest : public testing::Test {
protected:
  void SetUp() override {
    // Parents come before children because mkdir creates a single level: "R/a" fails unless "R" is
    // already there.
    for (const char* folderName : {"R", "R/a", "R/a/sub"}) {
      ASSERT_EQ(mkdir((folder / folderName).c_str(), 0700), 0);
    }
    ASSERT_TRUE(WriteFile(folder / "R/a/b.txt", "bee"));
    ASSERT_TRUE(WriteFile(folder / "R/a/c.wav", "sea"));
    ASSERT_TRUE(WriteFile(folder / "R/top.txt", "top"));
    ASSERT_TRUE(WriteFile(folder / "secret", "outside"));
    // The text is static and shared by the whole test program, so the old value is saved before
    // the overwrite and TearDown puts it back. The short form "Missing $1" lets tests compare a
    // complete message, such as "Missing /a/x", without depending on the real wording.
    mSaved = TResourceManagerTexts::sErrorMissingResource.GetText();
    TResourceManagerTexts::sErrorMissingResource.SetText(T("Missing $1"));
  }
  void TearDown() override { TResourceManagerTexts::sErrorMissingResource.SetText(mSaved); }

  // The closing slash matters: `GetRelativePath` answers "/" for this text but "" for the same
  // folder written without the slash, as the table in MapsFullAndRelativePaths shows.
  std::string Root() const { return folder.Path() + "/R/"; }

  // Reads at most 16 bytes, which is enough because the longest file of the tree holds 7. The
  // count is passed to Read so that a file shorter than the buffer is a normal result, and only
  // the counted bytes are returned.
  std::string Read(AResourceManager& manager, const std::string& path) {
    const TPtr<AStreamDevice> device = manager.OpenFile(T(path));
    char bytes[16] = {};
    int32_t count = 0;
    EXPECT_TRUE(device->Read(bytes, sizeof(bytes), &count));
    device->Close();
    return std::string(bytes, static_cast<size_t>(count));
  }

  // Must stay declared before `root`: members are initialised in declaration order, and the
  // initialiser of `root` calls Root(), which reads this folder's path. The manager is thus built
  // before SetUp creates "R" on disk.
  TempFolder folder;
  TPtr<AResourceManager> root = new AFileBasedResourceManager(TDirectory(T(Root())));
  TString mSaved;
};

// Leading and doubled slashes are ignored, but a closing slash makes a path match nothing, except
// that "/" and "" both name the root folder. Any "." or ".." part is refused even where the result
// would stay inside, as in "a/../top.txt". The file "secret" really exists beside "R", so its
// false result shows a refusal and not a mere absence.
TEST_F(ResourceManagerTest, ExistenceTestsFollowTheTreeOnly) {
  const struct {
    std::string path;
    bool file, folder;
  } cases[] = {
      {"a/b.txt", true, false},
      {"/a/b.txt", true, false},
      {"a//b.txt", true, false},
      {"a", false, true},
      {"/a/sub", false, true},
      {"a/", false, false},
      {"a/b.txt/", false, false},
      {"/", false, true},
      {"", false, true},
      {"missing", false, false},
      {"a/missing", false, false},
      {"top.txt/x", false, false},
      {"a/../top.txt", false, false},
      {"../secret", false, false},
      {"./top.txt", false, false},
      {"a/./b.txt", false, false},
      {"..", false, false},
      {"a/..", false, false},
  };
  const TPtr<AResourceManager> nested = AResourceManager::SCreateNested(root.Get(), T("/a"));
  for (const auto& c : cases) {
    EXPECT_EQ(root->FileExists(T(c.path)), c.file) << c.path;
    EXPECT_EQ(root->DirectoryExists(T(c.path)), c.folder) << c.path;
  }
  EXPECT_TRUE(nested->FileExists(T("b.txt")));
  EXPECT_TRUE(nested->DirectoryExists(T("sub")));
  EXPECT_FALSE(nested->FileExists(T("../top.txt")));
  // Joined naively, ".." and "secret" would give "../secret", a file that exists. The check must
  // therefore cover the nested manager's own sub-path as well as the path passed to each call.
  const TPtr<AResourceManager> up = AResourceManager::SCreateNested(root.Get(), T(".."));
  EXPECT_FALSE(up->FileExists(T("secret"))) << "a sub-path cannot leave the tree either";
  // For the sub-path "/" no wrapper is made: the very same manager comes back, hence the
  // comparison of pointers.
  EXPECT_EQ(AResourceManager::SCreateNested(root.Get(), T("/")).Get(), root.Get());
}

TEST_F(ResourceManagerTest, OpensFilesAndRefusesTheRest) {
  EXPECT_EQ(Read(*root, "a/b.txt"), "bee");
  EXPECT_EQ(Read(*root, "/top.txt"), "top");
  const TPtr<AResourceManager> nested = AResourceManager::SCreateNested(root.Get(), T("/a"));
  EXPECT_EQ(Read(*nested, "b.txt"), "bee");
  // Each kind of failure has its own key. A folder, including the root as "" or "/", is reported
  // as a directory; a closing slash is refused even though "a/b.txt" exists; a missing file in an
  // existing folder gives "sErrorCantOpen". A missing parent folder and a path with ".." share
  // "OnTheFlyText", so the key alone cannot tell those two apart, and the messages are checked
  // separately below.
  const struct {
    std::string path, key;
  } failures[] = {
      {"a", "sErrorCannotOpenResourceDirectoryForReading"},
      {"", "sErrorCannotOpenResourceDirectoryForReading"},
      {"/", "sErrorCannotOpenResourceDirectoryForReading"},
      {"a/b.txt/", "sErrorResourcePathCannotEndWithSlash"},
      {"a/none.txt", "sErrorCantOpen"},
      {"missing/x.txt", "OnTheFlyText"},
      {"../secret", "OnTheFlyText"},
      {"a/../../secret", "OnTheFlyText"},
      {"a/..", "OnTheFlyText"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(test::ThrownKey([&] { root->OpenFile(T(f.path)); }), f.key) << f.path;
  }
  EXPECT_EQ(ThrownMessage([&] { root->OpenFile(T("missing/x.txt")); }), "Missing missing")
      << "the missing folder is named";
  EXPECT_EQ(ThrownMessage([&] { nested->OpenFile(T("x/y.txt")); }), "Missing /a/x")
      << "nested managers name the path from the outer root";
  // Builds the text without trying to open anything: "q" is joined to the sub-path "/a", and the
  // result takes the place of $1.
  EXPECT_EQ(nested->MissingResourceText(T("q")).ToUtf8StdString(), "Missing /a/q");
}

// Both list calls add to the list they are given and never clear it, so a caller who wants only
// the new names must pass an empty list. They look at one level: "sub" is missing from the files
// of "a", and listing the root's folders gives "a" without "a/sub".
TEST_F(ResourceManagerTest, ListsAppendFilesAndSubFolders) {
  TBaseTypeList<TString> names;
  names.Append(T("kept"));
  root->ListFiles(T("a"), KAllFileTypes, names);
  EXPECT_EQ(Strings(names), (std::vector<std::string>{"kept", "b.txt", "c.wav"}));
  TBaseTypeList<TString> texts;
  // The type filter drops "c.wav", which the unfiltered call above returned.
  root->ListFiles(T("/a"), KTextFileTypes, texts);
  EXPECT_EQ(Strings(texts), std::vector<std::string>{"b.txt"});
  TBaseTypeList<TString> folders;
  root->ListSubDirectories(T(""), folders);
  // Uses the same list as the line before, so "sub" lands behind "a". The "/" here means the
  // nested manager's own root, the folder "a", and not the outer root.
  AResourceManager::SCreateNested(root.Get(), T("a"))->ListSubDirectories(T("/"), folders);
  EXPECT_EQ(Strings(folders), (std::vector<std::string>{"a", "sub"}));
  // "top.txt" exists but is a file, and listing it throws just like a missing folder or a path
  // that leaves the tree. An empty result therefore means an existing folder without matches.
  for (const char* path : {"missing", "..", "a/../..", "top.txt"}) {
    TBaseTypeList<TString> none;
    EXPECT_EQ(test::ThrownKey([&] { root->ListFiles(T(path), KAllFileTypes, none); }),
              "OnTheFlyText")
        << path;
    EXPECT_EQ(test::ThrownKey([&] { root->ListSubDirectories(T(path), none); }), "OnTheFlyText")
        << path;
  }
}

TEST_F(ResourceManagerTest, MapsFullAndRelativePaths) {
  // Mapping to a full path does not ask whether the entry exists: "missing/x" is mapped too.
  // Doubled slashes collapse, and a path that would leave the tree gives an empty text instead of
  // an exception.
  const struct {
    std::string path, full;
  } full[] = {
      {"a/b.txt", Root() + "a/b.txt"},
      {"missing/x", Root() + "missing/x"},
      {"/", Root()},
      {"", Root()},
      {"//a//b", Root() + "a/b"},
      {"../secret", ""},
  };
  for (const auto& c : full) {
    EXPECT_EQ(root->GetFullPath(T(c.path)).ToUtf8StdString(), c.full) << c.path;
  }
  const TPtr<AResourceManager> slashA = AResourceManager::SCreateNested(root.Get(), T("/a"));
  const TPtr<AResourceManager> plainA = AResourceManager::SCreateNested(root.Get(), T("a"));
  EXPECT_EQ(slashA->GetFullPath(T("b.txt")).ToUtf8StdString(), Root() + "a/b.txt");
  // Expected results for one disk path from the root manager, the one nested at "/a" and the one
  // nested at "a". The root's answers begin with "/", so only the sub-path written "/a" matches
  // them; the manager for "a" answers "" in every row. Letter case is ignored: "A/B.txt" lies
  // inside "/a" and gives "B.txt". The nested folder itself gives "/", and anything outside gives
  // "".
  const struct {
    std::string osPath, relative, nested, plain;
  } relative[] = {
      {Root() + "a/b.txt", "/a/b.txt", "b.txt", ""},
      {Root(), "/", "", ""},
      {Root() + "a", "/a", "/", ""},
      {Root() + "A/B.txt", "/A/B.txt", "B.txt", ""},
      {Root() + "top.txt", "/top.txt", "", ""},
      {"/elsewhere/x", "", "", ""},
      {folder.Path() + "/R", "", "", ""},
  };
  for (const auto& c : relative) {
    EXPECT_EQ(root->GetRelativePath(T(c.osPath)).ToUtf8StdString(), c.relative) << c.osPath;
    EXPECT_EQ(slashA->GetRelativePath(T(c.osPath)).ToUtf8StdString(), c.nested) << c.osPath;
    EXPECT_EQ(plainA->GetRelativePath(T(c.osPath)).ToUtf8StdString(), c.plain) << c.osPath;
  }
  // With an invalid root, "/" still counts as an existing folder, yet it has no full path and
  // listing it throws. A true result from DirectoryExists is thus no promise that the folder can
  // be listed.
  const TPtr<AResourceManager> invalid = new AFileBasedResourceManager(TDirectory());
  EXPECT_EQ(invalid->GetRelativePath(T("/x")).ToUtf8StdString(), "");
  EXPECT_TRUE(invalid->DirectoryExists(T("/")));
  EXPECT_FALSE(invalid->FileExists(T("a")));
  // Without a root nothing maps to a place on disk (not even to "/a").
  for (const char* path : {"a", "/", ""}) {
    EXPECT_EQ(invalid->GetFullPath(T(path)).ToUtf8StdString(), "") << path;
    TBaseTypeList<TString> none;
    EXPECT_EQ(test::ThrownKey([&] { invalid->ListFiles(T(path), KAllFileTypes, none); }),
              "OnTheFlyText")
        << path;
  }
}

TEST_F(ResourceManagerTest, DefaultManagerIsKeptUntilReplaced) {
  test::TempHome home;
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  InitAppEnv();
  // This test program has no Resources folder: the default manager stands on an invalid root.
  const TPtr<AResourceManager> first = AResourceManager::SGetDefault();
  ASSERT_TRUE(first);
  EXPECT_EQ(AResourceManager::SGetDefault(), first);
  EXPECT_FALSE(TDirectory::GetResourcesDirectory().IsValid());
  EXPECT_FALSE(first->FileExists(T("a/b.txt")));
  EXPECT_EQ(first->GetFullPath(T("a/b.txt")).ToUtf8StdString(), "");

  const TPtr<AResourceManager> tree = TBundle(TDirectory(T(Root()))).CreateResourceManager();
  AResourceManager::SSetDefault(tree.Get());
  EXPECT_EQ(AResourceManager::SGetDefault(), tree);
  EXPECT_EQ(Read(*AResourceManager::SGetDefault(), "a/b.txt"), "bee");
  // Setting null drops the kept manager, and the next SGetDefault builds a new one. `first` and
  // `tree` are still held here, so the new object cannot reuse their addresses and the two
  // inequality checks are meaningful.
  AResourceManager::SSetDefault(nullptr);
  const TPtr<AResourceManager> remade = AResourceManager::SGetDefault();
  EXPECT_NE(remade, tree);
  EXPECT_NE(remade, first);
  EXPECT_FALSE(TBundle().CreateResourceManager()->FileExists(T("a/b.txt")));
  // The default manager and the app environment outlive this test, so both are cleared to keep
  // later tests from seeing them.
  AResourceManager::SSetDefault(nullptr);
  NAppEnv::SSetAppEnv(nullptr);
}

TEST(ResourcePath, TextOperations) {
  // The suffix starts after the last dot of the whole text, folder names included: "a.b/c" has the
  // suffix "b/c". A closing dot gives an empty suffix, so "name." is stripped to "name" but
  // becomes "name..txt" when "txt" is added. A suffix that already matches apart from case is left
  // as it is: "x/f.TXT" stays.
  const struct {
    std::string path, last, parent, suffix, stripped, withTxt;
  } cases[] = {
      {"a/b/c", "c", "a/b", "", "a/b/c", "a/b/c.txt"},
      {"/a", "a", "", "", "/a", "/a.txt"},
      {"a", "a", "", "", "a", "a.txt"},
      {"/", "", "", "", "/", "/.txt"},
      {"", "", "", "", "", ".txt"},
      {"name.", "name.", "", "", "name", "name..txt"},
      {"x/f.TXT", "f.TXT", "x", "TXT", "x/f", "x/f.TXT"},
      {"x/f.wav", "f.wav", "x", "wav", "x/f", "x/f.txt"},
      {"a.b/c", "c", "a.b", "b/c", "a", "a.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastPathComponent(T(c.path)).ToUtf8StdString(), c.last) << c.path;
    EXPECT_EQ(ParentResourcePath(T(c.path)).ToUtf8StdString(), c.parent) << c.path;
    EXPECT_EQ(GetResourceSuffix(T(c.path)).ToUtf8StdString(), c.suffix) << c.path;
    EXPECT_EQ(StripResourceSuffix(T(c.path)).ToUtf8StdString(), c.stripped) << c.path;
    EXPECT_EQ(WithResourceSuffix(T(c.path), T("txt")).ToUtf8StdString(), c.withTxt) << c.path;
  }
  // The two differ when the sub-path is absolute: joining "a" and "/x" gives "a/x", while
  // resolving gives "/x". Mind the argument order too: JoinResourcePath takes the base first,
  // ResolveResourcePath takes it last.
  const struct {
    std::string base, sub, joined, resolved;
  } joins[] = {
      {"/", "x", "/x", "/x"}, {"a", "/x", "a/x", "/x"}, {"a", "x", "a/x", "a/x"},
      {"a", "", "a", "a"},    {"a", "/", "a", "/"},     {"", "x", "/x", "/x"},
  };
  for (const auto& j : joins) {
    EXPECT_EQ(JoinResourcePath(T(j.base), T(j.sub)).ToUtf8StdString(), j.joined);
    EXPECT_EQ(ResolveResourcePath(T(j.sub), T(j.base)).ToUtf8StdString(), j.resolved);
  }
  EXPECT_TRUE(HasResourceSuffix(T("a.XML"), T("xml")));
  EXPECT_FALSE(HasResourceSuffix(T("a.xmlx"), T("xml")));
  // Inside means strictly below, compared part by part and without regard to case. A folder is not
  // inside itself, and "/ab/c" is not inside "/a" although the text begins the same way.
  EXPECT_TRUE(IsInsideResourceFolder(T("/A/b"), T("/a")));
  EXPECT_FALSE(IsInsideResourceFolder(T("/a"), T("/a")));
  EXPECT_FALSE(IsInsideResourceFolder(T("/ab/c"), T("/a")));
  EXPECT_TRUE(IsInsideResourceFolder(T("x"), T("/")));
  EXPECT_EQ(RelativeToResourceFolder(T("/a/b/c"), T("/a")).ToUtf8StdString(), "b/c");
  // Relative to "/" the path comes back unchanged, leading slash included, whereas relative to
  // "/a" the slash after the folder is cut off as well.
  EXPECT_EQ(RelativeToResourceFolder(T("/a/b"), T("/")).ToUtf8StdString(), "/a/b");
  EXPECT_TRUE(IsAbsoluteResourcePath(T("/a")));
  EXPECT_FALSE(IsAbsoluteResourcePath(T("")));
  EXPECT_TRUE(IsRootResourcePath(T("/")));
  EXPECT_TRUE(IsEmptyResourcePath(T("")));
  EXPECT_TRUE(IsValidResourcePath(T("/")));
  EXPECT_FALSE(IsValidResourcePath(T("a/")));
  EXPECT_EQ(test::ThrownKey([] { CheckResourcePath(T("a/")); }),
            "sErrorResourcePathCannotEndWithSlash");
  TBaseTypeList<TString> parts;
  // Empty parts from leading, doubled and closing slashes are dropped, so a split never yields an
  // empty name here.
  SplitResourcePath(T("//a//b/"), parts);
  EXPECT_EQ(Strings(parts), (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace kestrix
