/*
 * Tests how folder values relate to one another and how they convert to text, boost paths and
 * caller-supplied buffers. The tests that depend on the disk build their directories under a
 * temporary folder of their own, because some answers differ between a folder that exists and one
 * that is merely spelled. FolderOf and T turn plain UTF-8 into framework values, U turns results
 * back for comparison, and expected exceptions are matched by the key KeyThrownBy returns.
 */
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "environment/pathhelpers.h"
#include "platform/files.h"
#include "tests/environment/folderof.h"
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

TDirectory Root() {
  TDirectory root;
  root.SetToDesktopRoot();
  return root;
}

} // namespace

TEST(FolderRelations, InsideAndBelow) {
  TempFolder temp;
  for (const char* name : {"a", "a/b", "c"})
    mkdir((temp / name).c_str(), 0755);
  const TDirectory a = FolderOf(temp / "a");
  const TDirectory ab = FolderOf(temp / "a/b");
  const TDirectory c = FolderOf(temp / "c");
  EXPECT_TRUE(ab.IsInside(a));
  EXPECT_TRUE(ab.IsInside(Root()));
  EXPECT_FALSE(ab.IsInside(ab));
  EXPECT_TRUE(ab.IsSameOrInside(ab));
  EXPECT_FALSE(ab.IsInside(c));
  // IsInside needs a folder that exists, so the never created a/missing gives false although its
  // path starts with a. IsBelow on the next line goes by the path alone.
  EXPECT_FALSE(FolderOf(temp / "a/missing").IsInside(a));
  EXPECT_TRUE(FolderOf(temp / "a/missing/x").IsBelow(a));
  // The root counts as below itself, unlike the ordinary folder a, so callers cannot take IsBelow
  // as strict for every folder.
  EXPECT_TRUE(Root().IsBelow(Root()));
  EXPECT_TRUE(TDirectory(T("/")).IsBelow(Root()));
  EXPECT_FALSE(a.IsBelow(a));
  EXPECT_TRUE(a.IsSameOrBelow(a));
  // Names are case-sensitive: /x/A/ is not the folder /x/a/.
  EXPECT_FALSE(FolderOf(temp / "A/b").IsBelow(a));
}

TEST(FolderRelations, RelativeComponentsAndRebase) {
  TempFolder temp;
  for (const char* name : {"x", "x/y", "x/y/z", "new", "new/y"})
    mkdir((temp / name).c_str(), 0755);
  TBaseTypeList<TString> names;
  // The components leave out the base folder: from x to x/y/z they are y, then z.
  ASSERT_TRUE(FolderOf(temp / "x").GetRelativeComponents(FolderOf(temp / "x/y/z"), names));
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(U(names.First()->Value()), "y");
  EXPECT_EQ(U(names.Last()->Value()), "z");
  TBaseTypeList<TString> none;
  EXPECT_FALSE(FolderOf(temp / "x").GetRelativeComponents(FolderOf(temp / "X/y"), none));
  EXPECT_EQ(none.Count(), 0);

  TDirectory moved = FolderOf(temp / "x/y");
  EXPECT_TRUE(moved.Rebase(FolderOf(temp / "x"), FolderOf(temp / "new")));
  EXPECT_EQ(U(moved.GetPathString()), temp / "new/y/");
  // The new place would be new/y/z, which the loop above did not create. Rebase throws then,
  // instead of returning false.
  TDirectory missing = FolderOf(temp / "x/y/z");
  EXPECT_EQ(KeyThrownBy([&] { missing.Rebase(FolderOf(temp / "x"), FolderOf(temp / "new")); }),
            "sErrorDirectoryNotFound");
  TDirectory other = FolderOf(temp / "new");
  // A folder that is not below the old base is left unchanged and gives false, even though the new
  // base c does not exist either.
  EXPECT_FALSE(other.Rebase(FolderOf(temp / "x"), FolderOf(temp / "c")));
  EXPECT_EQ(U(other.GetPathString()), temp / "new/");
}

TEST(FolderRelations, BoostPathsRoundTripAnyName) {
  TempFolder temp;
  // The second name holds bytes that are never valid UTF-8. File names are plain bytes here, so a
  // conversion that replaced them would point to another folder.
  for (const std::string& name :
       {std::string("caf\xC3\xA9 \xF0\x9F\x8E\xB5"), std::string("raw\xFF\xFE")}) {
    mkdir((temp / name).c_str(), 0755);
    const TDirectory folder = FolderOf(temp / name);
    const boost::filesystem::path path = folder.ToWidePath();
    EXPECT_EQ(path.string(), temp / name + "/");
    EXPECT_EQ(TDirectory::SFromWidePath(path), folder);
    EXPECT_EQ(TFileDesc(folder, T("f.txt")).ToWidePath().string(), temp / name + "/f.txt");
    // The path has no trailing slash this time, yet must give an equal folder.
    EXPECT_EQ(TDirectory::SFromWidePath(boost::filesystem::path(temp / name)), folder);
  }
  EXPECT_EQ(WideStdStringToUtf8(Utf8ToWideStdString("\xF0\x9F\x8E\xB5")), "\xF0\x9F\x8E\xB5");
}

TEST(FolderRelations, PathBuffers) {
  TempFolder temp;
  WriteFile(temp / "file", "");
  const TDirectory folder = FolderOf(temp.Path());
  TString buffer;
  folder.ToPathBuffer(buffer);
  TDirectory back;
  EXPECT_TRUE(back.SetFromPathBuffer(buffer));
  EXPECT_EQ(back, folder);
  EXPECT_FALSE(back.SetFromPathBuffer(T(temp / "file")));
  folder.EntryToPathBuffer(T("file"), buffer);
  TString name;
  EXPECT_TRUE(back.SetEntryFromPathBuffer(name, buffer));
  EXPECT_EQ(U(name), "file");
  // Without a slash there is no folder part. The failed call also clears the folder that the
  // earlier success left in back.
  EXPECT_FALSE(back.SetEntryFromPathBuffer(name, T("noslash")));
  EXPECT_FALSE(back.IsValid());

  char16_t out[64];
  const TDirectory root(T("/"));
  // The size includes the terminator: "/etc" takes four units plus one, so 5 fits and 4 throws.
  root.CopyEntryPathToBuffer(T("etc"), out, 5);
  EXPECT_EQ(std::u16string(out), u"/etc");
  EXPECT_EQ(KeyThrownBy([&] { root.CopyEntryPathToBuffer(T("etc"), out, 4); }), "sErrorCantOpen");
  EXPECT_EQ(KeyThrownBy([&] { root.CopyEntryPathToBuffer(T(std::string(511, 'n')), out, 64); }),
            "sErrorCantOpen");
}

TEST(FolderRelations, DebugTexts) {
  // The times swap places in the text: 0 and 1000 go in, 1000:0 comes out.
  const TAttrFileDesc entry(TFileDesc(TDirectory(T("/a/")), T("b.wav")), 0, 1000, 3, true);
  TString text(u">");
  entry.AppendDebugText(text);
  EXPECT_EQ(U(text), ">/a/b.wav[1000:0:3:true]");
  TString times;
  AppendFileTimesText(times, {TFileDesc(TDirectory(T("/a/")), T("c")), -1, 5});
  EXPECT_EQ(U(times), "/a/c[-1:5]");
  TString full;
  AppendFullPath(full, TFileDesc(TDirectory(T("/a/")), T("c")));
  EXPECT_EQ(U(full), "/a/c");
}
