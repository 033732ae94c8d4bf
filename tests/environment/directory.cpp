/*
 * Checks TDirectory, a folder value that holds canonical text ending in '/', stands for the
 * desktop root, or is invalid, together with TFileDesc, TAttrFileDesc and the helpers for path
 * texts and times. Tests of form, comparison and ascent work on text alone; tests of existence,
 * descent and sizes build their entries in a TempFolder. Failures are compared by the key of the
 * thrown text, with an empty key for no exception, and TTextScope puts in a pattern where the
 * message matters. Tests that change the shared options or the error reporter undo that
 * themselves.
 */
#include "environment/directory.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "core/exception.h"
#include "core/options.h"
#include "environment/file.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

using namespace kestrix;
using kestrix::test::KeyThrownBy;
using kestrix::test::MessageThrownBy;
using kestrix::test::TempFolder;
using kestrix::test::TTextScope;
using kestrix::test::WriteFile;

namespace {

TString T(const char16_t* text) {
  return TString(text);
}

TString Utf8(const std::string& text) {
  return TString::FromUtf8StdString(text);
}

std::string Utf8Of(const TString& text) {
  return text.ToUtf8StdString();
}

// A folder value of a temporary folder.
TDirectory FolderOf(const TempFolder& folder) {
  // Goes through TextFromOsPath and not through UTF-8, because OS paths are bytes that need not be
  // valid UTF-8.
  return TDirectory(TextFromOsPath(folder.Path()));
}

TDirectory DesktopRoot() {
  TDirectory root;
  // The desktop root is a state of the value and not a path, so it is set by a call; the text "/"
  // gives the volume root instead.
  root.SetToDesktopRoot();
  return root;
}

} // namespace

// --- Canonical form ------------------------------------------------------------------------

TEST(TDirectory, CanonicalFormResolvesDotsAndSeparatorsByTextAlone) {
  // A ".." removes the name before it, stops at "/" in an absolute path and stays in front of a
  // relative one. In "../../x/.." the last ".." cancels x and leaves "../../"; in "a/../.." the
  // first cancels a and the second remains. A relative path that cancels out becomes "./", while
  // the empty text stays empty and is the invalid folder. Backslashes, blanks and names such as
  // "..." are ordinary characters.
  const struct {
    const char16_t* given;
    const char16_t* canonical;
  } cases[] = {
      {u"/", u"/"},
      {u"/usr", u"/usr/"},
      {u"/usr/", u"/usr/"},
      {u"//usr///lib//", u"/usr/lib/"},
      {u"/a/./b/.", u"/a/b/"},
      {u"/a/b/../c", u"/a/c/"},
      {u"/a/b/../../..", u"/"},
      {u"/..", u"/"},
      {u"/../../a", u"/a/"},
      {u"/Data/Sub", u"/Data/Sub/"},
      {u"/a\\b\\", u"/a\\b\\/"},
      {u"/a/.../..b/b../", u"/a/.../..b/b../"},
      {u"/a/ b /", u"/a/ b /"},
      {u"a/b", u"a/b/"},
      {u"./a//b/.", u"a/b/"},
      {u"a/../..", u"../"},
      {u"../../x/..", u"../../"},
      {u".", u"./"},
      {u"a/..", u"./"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Of(TDirectory(T(c.given)).GetPathString()), Utf8Of(T(c.canonical)))
        << Utf8Of(T(c.given));
  }
}

TEST(TDirectory, CanonicalFormIsAFixedPointAndSharesTheGivenText) {
  for (const char16_t* text : {u"/", u"/usr/lib/", u"../x/", u"./", u"/a\\b/"}) {
    const TString given(text);
    const TDirectory folder(given);
    // Compares the buffer addresses: a text that is already canonical is shared with the folder
    // and not rebuilt.
    EXPECT_EQ(folder.GetPathString().Buffer(), given.Buffer()) << Utf8Of(given);
    EXPECT_EQ(TDirectory(folder.GetPathString()), folder);
  }
}

TEST(TDirectory, TextsNoFolderCanHaveThrowInvalidPath) {
  // A name of 250 letters stays under NAME_MAX, so the total length alone decides the next two
  // checks.
  const std::string longest = "/" + std::string(250, 'a');
  std::string atLimit;
  // With a PATH_MAX of 4096, 16 names of 251 bytes give 4016; a 17th would pass 4095. The last
  // name then adds 1 + 77 bytes, which makes 4094.
  while (atLimit.size() + longest.size() <= PATH_MAX - 1)
    atLimit += longest;
  // With the '/' that canonicalisation appends, the folder has PATH_MAX - 1 bytes.
  atLimit += "/" + std::string(PATH_MAX - 3 - atLimit.size(), 'b');
  ASSERT_EQ(atLimit.size(), static_cast<size_t>(PATH_MAX - 2));
  EXPECT_EQ(KeyThrownBy([&] { TDirectory{Utf8(atLimit)}; }), "");
  // One more byte makes PATH_MAX bytes with the appended '/', which leaves no room for the
  // terminating null.
  EXPECT_EQ(KeyThrownBy([&] { TDirectory{Utf8(atLimit + "c")}; }), "sErrorInvalidPath");

  // Length counts OS bytes: 2000 two-byte units exceed PATH_MAX, 2000 ASCII ones do not.
  const TString wide = TString(u"/") + TString::Repeat(200, u'\u00e9');
  TString manyWide;
  for (int i = 0; i < 11; ++i)
    manyWide += wide;
  EXPECT_EQ(KeyThrownBy([&] { TDirectory{manyWide}; }), "sErrorInvalidPath");

  const std::string longName = "/tmp/" + std::string(NAME_MAX + 1, 'n');
  EXPECT_EQ(KeyThrownBy([&] { TDirectory{Utf8(longName)}; }), "sErrorInvalidPath");
  // The names are checked as given, before the dots are resolved: the ".." would remove the long
  // name again, yet the text is refused.
  EXPECT_EQ(KeyThrownBy([&] { TDirectory{Utf8(longName + "/..")}; }), "sErrorInvalidPath");
  // The explicit length of 4 keeps the null and the 'b' behind it; a plain literal would end at
  // "/a".
  EXPECT_EQ(KeyThrownBy([] { TDirectory{TString::FromStdWString(std::u16string(u"/a\0b", 4))}; }),
            "sErrorInvalidPath");

  TTextScope text(TDirectoryTexts::sErrorInvalidPath, u"bad: $1");
  // The message carries the text as it was given, without the '/' that the canonical form would
  // add.
  EXPECT_EQ(MessageThrownBy([&] { TDirectory{Utf8(longName)}; }), "bad: " + longName);
}

TEST(TDirectory, FailedSetPathLeavesTheFolderAsItWas) {
  TDirectory folder(T(u"/usr/"));
  // The text is checked before the value changes, so after the exception the folder still holds
  // its old path.
  EXPECT_EQ(KeyThrownBy([&] { folder.SetPath(Utf8("/" + std::string(PATH_MAX, 'x'))); }),
            "sErrorInvalidPath");
  EXPECT_EQ(Utf8Of(folder.GetPathString()), "/usr/");

  TDirectory root = DesktopRoot();
  root.SetPath(T(u"/opt//x/"));
  // A successful SetPath also ends the desktop-root state; otherwise the new path would be hidden
  // behind it.
  EXPECT_FALSE(root.IsDesktopRoot());
  EXPECT_EQ(Utf8Of(root.GetPathString()), "/opt/x/");
}

// --- Comparison ----------------------------------------------------------------------------

TEST(TDirectory, FoldersCompareOrdinallyAndRootsAndInvalidFoldersOnlyWithTheirKind) {
  EXPECT_EQ(TDirectory(T(u"/a//b/../c")), TDirectory(T(u"/a/c/")));
  EXPECT_NE(TDirectory(T(u"/Users/")), TDirectory(T(u"/users/")));
  EXPECT_EQ(DesktopRoot(), DesktopRoot());
  EXPECT_EQ(TDirectory(), TDirectory(T(u"")));
  // The kinds are compared in both directions, so a comparison that looked at the kind of one side
  // alone would show.
  EXPECT_NE(TDirectory(), DesktopRoot());
  EXPECT_NE(DesktopRoot(), TDirectory());
  EXPECT_NE(TDirectory(), TDirectory(T(u"/")));
  EXPECT_NE(DesktopRoot(), TDirectory(T(u"/")));

  // The order goes by code units: 'B' is 0x42 and 'a' is 0x61, so "/B/" comes first, which an
  // order that ignores case would reverse.
  EXPECT_TRUE(TDirectory(T(u"/B/")) < TDirectory(T(u"/a/")));
  EXPECT_FALSE(TDirectory(T(u"/a/")) < TDirectory(T(u"/a/")));
  EXPECT_EQ(Utf8Of(TDirectory(T(u"/Ab/\u00c9/")).GetLowerCasePathString()), "/ab/\u00e9/");
}

// --- Navigation ----------------------------------------------------------------------------

TEST(TDirectory, AscendGoesUpByTextAndFromTheVolumeRootToTheDesktopRoot) {
  // Nothing is read from the disk here. Above "/" comes the desktop root, but above a single
  // relative name or "../" the text tells nothing, so the folder becomes invalid rather than
  // turning into "./" or "../../".
  const struct {
    const char16_t* from;
    const char16_t* to; // null: the desktop root
    bool valid;
  } cases[] = {
      {u"/a/b/", u"/a/", true}, {u"/a/", u"/", true}, {u"/", nullptr, true}, {u"a/b/", u"a/", true},
      {u"a/", u"", false},      {u"../", u"", false}, {u"", u"", false},
  };
  for (const auto& c : cases) {
    TDirectory folder{T(c.from)};
    folder.Ascend();
    EXPECT_EQ(folder.IsValid(), c.valid) << Utf8Of(T(c.from));
    if (c.to == nullptr) {
      EXPECT_EQ(folder, DesktopRoot()) << Utf8Of(T(c.from));
    } else {
      EXPECT_EQ(folder, TDirectory(T(c.to))) << Utf8Of(T(c.from));
    }
  }
  TDirectory root = DesktopRoot();
  // At the desktop root Ascend changes nothing, so a loop that climbs must test for the root to
  // come to an end.
  EXPECT_EQ(root.Ascend(), DesktopRoot());
}

TEST(TDirectory, NamesAndVolumeRoots) {
  // The volume root has no last name, so its name is the separator itself; an invalid folder has
  // an empty name and is no volume root.
  const struct {
    const char16_t* path;
    const char16_t* name;
    bool volumeRoot;
  } cases[] = {
      {u"/", u"/", true},       {u"/a/", u"a", false}, {u"/a/b c/", u"b c", false},
      {u"rel/x/", u"x", false}, {u"", u"", false},
  };
  for (const auto& c : cases) {
    const TDirectory folder{T(c.path)};
    EXPECT_EQ(Utf8Of(folder.GetName()), Utf8Of(T(c.name))) << Utf8Of(T(c.path));
    EXPECT_EQ(folder.IsVolumeRoot(), c.volumeRoot) << Utf8Of(T(c.path));
  }
  EXPECT_EQ(TDirectory(T(u"/x/y/")).GetVolumeRoot(), TDirectory(T(u"/")));
  // A relative path has no known volume, and the desktop root lies above the volumes, so neither
  // gives a volume root.
  EXPECT_FALSE(TDirectory(T(u"x/y/")).GetVolumeRoot().IsValid());
  EXPECT_FALSE(DesktopRoot().GetVolumeRoot().IsValid());
}

TEST(TDirectory, DesktopRootShowsItsDisplayNameAndHasOnlyItselfAsEntry) {
  TTextScope text(TDirectoryTexts::sOsDesktopName, u"Computer");
  const TDirectory root = DesktopRoot();
  EXPECT_TRUE(root.IsValid());
  EXPECT_FALSE(root.IsVolumeRoot());
  // The path text of the root is a display name taken from the text record, not something to open;
  // the OS path stays empty for that reason.
  EXPECT_EQ(Utf8Of(root.GetPathString()), "Computer");
  EXPECT_EQ(Utf8Of(root.GetName()), "Computer");
  EXPECT_TRUE(root.ToOsPath().empty());
  // The root exists as a value but not as a folder on the disk, so code that is about to use the
  // file system has to ask ExistsAsFolder.
  EXPECT_TRUE(root.Exists());
  EXPECT_FALSE(root.ExistsAsFolder());
  EXPECT_FALSE(root.EntryExists(T(u"tmp")));
  EXPECT_EQ(root.GetModificationTime(), 0);
  // GetParent gives an invalid folder here, whereas Ascend leaves the root as it is.
  EXPECT_FALSE(root.GetParent().IsValid());

  bool isFolder = false;
  // A description with an empty name stands for its folder, so this asks for the root itself.
  EXPECT_TRUE(TFileDesc(root, TString()).Exists(&isFolder));
  EXPECT_TRUE(isFolder);
  EXPECT_FALSE(TFileDesc(root, T(u"tmp")).Exists());

  // Nothing is below the root by name: the volumes are folders of their own paths.
  TDirectory descended = root;
  EXPECT_EQ(KeyThrownBy([&] { descended.Descend(T(u"tmp")); }), "sErrorDirectoryNotFound");
  EXPECT_EQ(descended, DesktopRoot());
}

TEST(TDirectory, DescendEntersExistingFoldersAndLinksWithoutResolvingThem) {
  TempFolder temp;
  ASSERT_EQ(platform::MakeFolder(temp / "sub"), 0);
  ASSERT_EQ(platform::MakeFolder(temp / "sub/inner"), 0);
  ASSERT_TRUE(WriteFile(temp / "file", "x"));
  ASSERT_TRUE(WriteFile(temp / "Shortcut.lnk", "x"));
  // The first argument is the target and the second the new link, which lies directly in the
  // temporary folder.
  ASSERT_EQ(platform::MakeSymbolicLink(temp / "sub/inner", temp / "toInner"), 0);
  const TDirectory base = FolderOf(temp);

  TDirectory folder = base;
  // Descend returns the folder itself, so steps can be chained.
  folder.Descend(T(u"sub")).Descend(T(u"inner"));
  EXPECT_EQ(folder.ToOsPath(), temp.Path() + "/sub/inner/");

  TDirectory viaLink = base;
  viaLink.Descend(T(u"toInner"));
  EXPECT_EQ(viaLink.ToOsPath(), temp.Path() + "/toInner/");
  // The path keeps the name of the link, so going up leads back to the folder that holds the link
  // and not to "sub", where its target lies.
  EXPECT_EQ(viaLink.Ascend(), base);

  TTextScope text(TDirectoryTexts::sErrorDirectoryNotFound, u"missing $1");
  TDirectory unchanged = base;
  EXPECT_EQ(MessageThrownBy([&] { unchanged.Descend(T(u"file")); }),
            "missing " + temp.Path() + "/file/");
  // A .lnk file is not followed but refused like another file. The message shows its display name,
  // without the ending.
  EXPECT_EQ(MessageThrownBy([&] { unchanged.Descend(T(u"Shortcut.lnk")); }),
            "missing " + temp.Path() + "/Shortcut/");
  EXPECT_EQ(MessageThrownBy([&] { unchanged.Descend(T(u"nothing")); }),
            "missing " + temp.Path() + "/nothing/");
  EXPECT_EQ(unchanged, base);

  // Descend takes exactly one entry name. Even "sub/inner", which exists, is refused, and with a
  // different key than a missing folder gets.
  for (const char16_t* refused : {u"", u".", u"..", u"sub/inner"}) {
    EXPECT_EQ(KeyThrownBy([&] { unchanged.Descend(T(refused)); }), "sErrorInvalidPath")
        << Utf8Of(T(refused));
  }
  EXPECT_EQ(unchanged, base);
}

TEST(TDirectory, ParentIsTheAscendedFolderOfAnExistingFolder) {
  TempFolder temp;
  ASSERT_EQ(platform::MakeFolder(temp / "child"), 0);
  TDirectory child = FolderOf(temp);
  child.Descend(T(u"child"));
  EXPECT_EQ(child.GetParent(), FolderOf(temp));
  EXPECT_EQ(TDirectory(T(u"/")).GetParent(), DesktopRoot());
  // GetParent needs the folder to exist, although the parent could be told from the text; Ascend
  // has no such condition.
  EXPECT_FALSE(TDirectory(TextFromOsPath(temp / "gone/")).GetParent().IsValid());
  EXPECT_FALSE(TDirectory().GetParent().IsValid());
}

// --- Existence -----------------------------------------------------------------------------

TEST(TDirectory, ExistenceTestsOnFilesFoldersLinksAndDanglingLinks) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "file", "12345"));
  ASSERT_EQ(platform::MakeFolder(temp / "folder"), 0);
  // The link targets are relative and are resolved from the folder that holds the link, not from
  // the current folder of the process.
  ASSERT_EQ(platform::MakeSymbolicLink("file", temp / "toFile"), 0);
  ASSERT_EQ(platform::MakeSymbolicLink("folder", temp / "toFolder"), 0);
  ASSERT_EQ(platform::MakeSymbolicLink("gone", temp / "dangling"), 0);
  ASSERT_TRUE(WriteFile(temp / "back\\slash", ""));
  const TDirectory folder = FolderOf(temp);

  // A dangling link exists as an entry and counts as a file, because the link itself is there. The
  // names ".", ".." and those with a '/' are no entry names, so they do not exist even where the
  // path would lead to a folder.
  const struct {
    const char16_t* name;
    bool exists, isFolder;
  } cases[] = {
      {u"file", true, false},        {u"folder", true, true},     {u"toFile", true, false},
      {u"toFolder", true, true},     {u"dangling", true, false},  {u"missing", false, false},
      {u"back\\slash", true, false}, {u".", false, false},        {u"..", false, false},
      {u"folder/", false, false},    {u"folder/x", false, false},
  };
  for (const auto& c : cases) {
    const TString name(c.name);
    // Starts with the opposite of the expected value, so a call that leaves the result unset is
    // noticed.
    bool isFolder = !c.isFolder;
    EXPECT_EQ(folder.EntryExists(name, &isFolder), c.exists) << Utf8Of(name);
    if (c.exists) {
      EXPECT_EQ(isFolder, c.isFolder) << Utf8Of(name);
    }
    EXPECT_EQ(folder.SubFolderExists(name), c.exists && c.isFolder) << Utf8Of(name);
    EXPECT_EQ(folder.FileExists(name), c.exists && !c.isFolder) << Utf8Of(name);
    EXPECT_EQ(folder.EntryExistsOrDenied(name), c.exists) << Utf8Of(name);
    EXPECT_EQ(TFileDesc(folder, name).Exists(), c.exists) << Utf8Of(name);
  }
  EXPECT_FALSE(folder.SubFolderExists(TString()));
  EXPECT_FALSE(folder.FileExists(TString()));
  EXPECT_TRUE(folder.Exists());
  EXPECT_TRUE(folder.ExistsAsFolder());
  // A TDirectory exists if its path leads to a folder: a file and a dangling link do not count, a
  // link to a folder does.
  EXPECT_FALSE(TDirectory(TextFromOsPath(temp / "file")).Exists());
  EXPECT_FALSE(TDirectory(TextFromOsPath(temp / "dangling")).Exists());
  EXPECT_TRUE(TDirectory(TextFromOsPath(temp / "toFolder")).Exists());
  EXPECT_FALSE(TDirectory().Exists());
  EXPECT_FALSE(TFileDesc(TDirectory(), T(u"file")).Exists());
}

TEST(TDirectory, EntriesThatCannotBeLookedAtExistOnlyForTheDeniedTest) {
  TempFolder temp;
  ASSERT_EQ(platform::MakeFolder(temp / "locked"), 0);
  ASSERT_TRUE(WriteFile(temp / "locked/inner", ""));
  // Without search permission on the folder nothing can be learned about its entries. EntryExists
  // then says no, while EntryExistsOrDenied counts the denial as a yes.
  ASSERT_EQ(platform::ChangeMode(temp / "locked", 0), 0);
  // In the child the group is given up before the user, because the right to change the group goes
  // with the superuser. Status 3 marks a failed change of rights and 1 a wrong answer.
  const TDirectory locked(TextFromOsPath(temp / "locked"));
  // A child without the rights of the superuser sees the lock.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
          _exit(3);
        const bool plain = locked.EntryExists(T(u"inner"));
        const bool denied = locked.EntryExistsOrDenied(T(u"inner"));
        _exit(!plain && denied ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Gives the rights back, since without them an ordinary user could not empty the folder during
  // clean-up.
  ASSERT_EQ(platform::ChangeMode(temp / "locked", 0700), 0);
}

TEST(TDirectory, NamesThatAreNotUtf8RoundTripThroughTheValues) {
  TempFolder temp;
  // The bytes e9 and ff cannot stand alone in UTF-8, and c3 in the next name needs a continuation
  // byte, which 28 is not.
  const std::string fileBytes = "caf\xe9 \xff.wav";
  const std::string folderBytes = "dir\xc3\x28";
  ASSERT_TRUE(WriteFile(temp / fileBytes, "abc"));
  ASSERT_EQ(platform::MakeFolder(temp / folderBytes), 0);
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListFolder(temp.Path(), names), 0);
  ASSERT_EQ(names.size(), 2u);

  const TDirectory folder = FolderOf(temp);
  // The listing promises no order, so the loop finds out from the disk which of the two names is
  // the folder.
  for (const std::string& bytes : names) {
    const TString name = TextFromOsPath(bytes);
    EXPECT_EQ(OsPathFromText(name), bytes);
    const TFileDesc entry(folder, name);
    bool isFolder = false;
    EXPECT_TRUE(entry.Exists(&isFolder));
    EXPECT_EQ(entry.ToOsPath(), temp / bytes);
    if (!isFolder) {
      EXPECT_EQ(entry.GetFileType(), 1);
      // The size -1 means not stored, so the three bytes are counted through the converted name,
      // which shows that it still leads to the file.
      EXPECT_EQ(TAttrFileDesc(entry, 0, -1, 1, false).GetSize(), 3);
      continue;
    }
    TDirectory inside = folder;
    inside.Descend(name);
    EXPECT_EQ(inside.ToOsPath(), temp / bytes + "/");
    EXPECT_TRUE(inside.Exists());
    EXPECT_EQ(OsPathFromText(inside.GetName()), bytes);
  }
  // A byte that is not valid UTF-8 is kept as a single low surrogate, 0xDC00 plus the byte: e9
  // becomes 0xDCE9. Valid UTF-8 does not decode to such units, so the way back is unambiguous.
  EXPECT_TRUE(TextFromOsPath(fileBytes).View().find(u'\xdce9') != std::u16string_view::npos);
}

// --- Values from paths and back ------------------------------------------------------------

TEST(TFileDesc, FromPathGivesFolderFormsForFoldersAndFolderAndNameOtherwise) {
  TempFolder temp;
  ASSERT_EQ(platform::MakeFolder(temp / "sub"), 0);
  ASSERT_TRUE(WriteFile(temp / "sub/file.txt", ""));
  const std::string base = temp.Path() + "/";
  // The disk decides the form. A path to an existing folder gives that folder and an empty name;
  // otherwise the last name is split off, even if neither it nor its folder exists. A text without
  // a separator or beyond the path limit gives the default value instead of an exception.
  const struct {
    std::string path;
    std::string folder; // "-": the default value
    std::string name;
  } cases[] = {
      {base + "sub", base + "sub/", ""},
      {base + "sub/", base + "sub/", ""},
      {base + "sub/file.txt", base + "sub/", "file.txt"},
      {base + "sub/nothere.txt", base + "sub/", "nothere.txt"},
      {base + "missing/x", base + "missing/", "x"},
      {base + "sub/..", base, ""},
      {base + "sub/.", base + "sub/", ""},
      {"/", "/", ""},
      {"no-separator", "-", ""},
      {"/" + std::string(PATH_MAX, 'p') + "/x", "-", ""},
  };
  for (const auto& c : cases) {
    const TFileDesc desc = TFileDesc::SFromPath(TextFromOsPath(c.path));
    if (c.folder == "-") {
      EXPECT_FALSE(desc.GetDirectory().IsValid()) << c.path;
    } else {
      EXPECT_EQ(desc.GetDirectory().ToOsPath(), c.folder) << c.path;
    }
    EXPECT_EQ(OsPathFromText(desc.GetName()), c.name) << c.path;
  }
}

TEST(TFileDesc, FromPathKeepsItsRefusedTextsOutOfTheLog) {
  test::TRecordingLog log;
  test::TSinkScope sink(&log);
  // A text that is too long is an ordinary answer here, an invalid folder, so the refusal must
  // leave no line on the Exception channel.
  const TFileDesc desc = TFileDesc::SFromPath(Utf8("/" + std::string(PATH_MAX, 'p') + "/x"));
  EXPECT_FALSE(desc.GetDirectory().IsValid());
  EXPECT_TRUE(log.MessagesOn("Exception").empty());
}

TEST(TFileDesc, FullPathsJoinFolderAndName) {
  const TDirectory folder(T(u"/data/"));
  EXPECT_EQ(Utf8Of(TFileDesc(folder, T(u"a.txt")).GetFullPath()), "/data/a.txt");
  // An empty name stands for the folder itself, so the path keeps its final '/'.
  EXPECT_EQ(Utf8Of(TFileDesc(folder, TString()).GetFullPath()), "/data/");
  EXPECT_EQ(TFileDesc(folder, T(u"a.txt")).ToOsPath(), "/data/a.txt");
  EXPECT_TRUE(TFileDesc().ToOsPath().empty());
  // The folders are compared in canonical form, so "/data" and "/data/" with the same name are
  // equal.
  EXPECT_TRUE(TFileDesc(folder, T(u"x")) == TFileDesc(TDirectory(T(u"/data")), T(u"x")));
}

TEST(TDirectory, SetFromPathTextSplitsExistingFilesOnly) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "file", ""));
  // The name is split off just when the whole text names an existing file. A missing entry becomes
  // a folder path, unlike in SFromPath, and a final '/' asks for the folder form even after a file
  // name.
  const struct {
    std::string path;
    std::string folder;
    std::string name;
  } cases[] = {
      {temp / "file", temp.Path() + "/", "file"},
      {temp.Path(), temp.Path() + "/", ""},
      {temp / "missing", temp / "missing/", ""},
      {temp / "file/", temp / "file/", ""},
  };
  for (const auto& c : cases) {
    // Starts with the desktop root and an old name, so anything the call fails to replace is
    // noticed.
    TDirectory folder = DesktopRoot();
    TString name(u"old");
    folder.SetFromPathText(TextFromOsPath(c.path), name);
    EXPECT_FALSE(folder.IsDesktopRoot());
    EXPECT_EQ(folder.ToOsPath(), c.folder) << c.path;
    EXPECT_EQ(OsPathFromText(name), c.name) << c.path;
  }
}

TEST(TDirectory, SetIfExistingFolderChangesNothingUnlessTheFolderExists) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "file", ""));
  TDirectory folder(T(u"/before/"));
  EXPECT_FALSE(folder.SetIfExistingFolder(TextFromOsPath(temp / "file")));
  EXPECT_FALSE(folder.SetIfExistingFolder(TextFromOsPath(temp / "missing")));
  EXPECT_FALSE(folder.SetIfExistingFolder(TString()));
  EXPECT_EQ(folder, TDirectory(T(u"/before/")));
  // The text is brought to canonical form as well: the "//." at the end disappears.
  EXPECT_TRUE(folder.SetIfExistingFolder(TextFromOsPath(temp.Path() + "//.")));
  EXPECT_EQ(folder.ToOsPath(), temp.Path() + "/");
}

// --- Times and sizes -----------------------------------------------------------------------

TEST(TDirectory, ModificationTimeOfFoldersAndOfTheRoots) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "file", ""));
  // The time is set after the file was made, because making an entry changes the modification time
  // of its folder.
  ASSERT_EQ(platform::SetModificationTime(temp.Path(), 1234567890), 0);
  EXPECT_EQ(FolderOf(temp).GetModificationTime(), 1234567890);
  // The volume root reports 0 and not the time that the disk has for "/".
  EXPECT_EQ(TDirectory(T(u"/")).GetModificationTime(), 0);
  EXPECT_EQ(KeyThrownBy([&] { TDirectory(TextFromOsPath(temp / "gone")).GetModificationTime(); }),
            "sErrorCantOpen");
  EXPECT_EQ(KeyThrownBy([&] { TDirectory(TextFromOsPath(temp / "file")).GetModificationTime(); }),
            "sErrorCantOpen");
}

TEST(TAttrFileDesc, SizeIsReadFromTheFileOnlyWhenNotStored) {
  TempFolder temp;
  ASSERT_TRUE(WriteFile(temp / "data", "12345"));
  const TFileDesc entry(FolderOf(temp), T(u"data"));
  // The arguments after the entry are the seconds, the size, the file type and the hidden flag. A
  // size of -1 stands for not stored.
  const TAttrFileDesc unread(entry, 0, -1, 0, false);
  EXPECT_EQ(unread.GetSize(), 5);
  ASSERT_TRUE(WriteFile(temp / "data", "1234567"));
  // The size is read again at each call and not kept: after the file grows from 5 to 7 bytes the
  // answer follows, while the field stays -1.
  EXPECT_EQ(unread.GetSize(), 7);
  EXPECT_EQ(unread.size, -1);

  const TFileDesc missing(FolderOf(temp), T(u"missing"));
  // A stored size of 0 is a real size, so the missing file is not looked at; with -1 the same file
  // has to be opened, and that throws.
  EXPECT_EQ(TAttrFileDesc(missing, 0, 0, 0, false).GetSize(), 0);
  EXPECT_EQ(KeyThrownBy([&] { TAttrFileDesc(missing, 0, -1, 0, false).GetSize(); }),
            "sErrorCantOpen");
}

TEST(TAttrFileDesc, ModificationSecondsSaturateToThirtyTwoBits) {
  const TFileDesc entry(TDirectory(T(u"/")), T(u".hidden"));
  // Seconds outside the 32-bit range stop at its ends. Cutting off the upper bits would turn 2^40
  // into 0, and INT32_MAX + 1 into the smallest negative value.
  const struct {
    int64_t seconds;
    int32_t stored;
  } cases[] = {
      {0, 0},
      {1700000000, 1700000000},
      {int64_t{1} << 40, INT32_MAX},
      {int64_t{INT32_MAX} + 1, INT32_MAX},
      {-(int64_t{1} << 40), INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TAttrFileDesc(entry, c.seconds, 1, 0, true).time, c.stored) << c.seconds;
  }
  const TAttrFileDesc attr(entry, 0, 42, 23, true);
  EXPECT_EQ(attr.hidden, 1);
  EXPECT_EQ(attr.fileType, 23);
  const TAttrFileDesc copy = attr;
  EXPECT_EQ(copy.size, 42);
  EXPECT_EQ(Utf8Of(copy.GetName()), ".hidden");
}

TEST(TimeHelpers, FileTimesConvertToAndFromUnixSeconds) {
  // File times count steps of 100 nanoseconds from the start of 1601, and this number is the start
  // of 1970 in them: 11644473600 seconds times 10000000.
  EXPECT_EQ(SecondsFromFileTime(116444736000000000ULL), 0);
  // One step short of 16 seconds still gives 15: the fraction is dropped and not rounded up.
  EXPECT_EQ(SecondsFromFileTime(116444736000000000ULL + 15 * 10000000ULL + 9999999), 15);
  EXPECT_EQ(SecondsFromFileTime(0), -11644473600LL);
  // The values include negative seconds and both ends of the 32-bit range, so times before 1970
  // must survive the way there and back.
  for (const int32_t seconds : {0, 1, -1, 1234567890, INT32_MAX, INT32_MIN}) {
    const TFileTime time = FileTimeFromSeconds(seconds);
    EXPECT_EQ(SecondsFromFileTime(uint64_t{time.high} << 32 | time.low), seconds);
  }
  const TFileTime epoch = FileTimeFromSeconds(0);
  EXPECT_EQ(uint64_t{epoch.high} << 32 | epoch.low, 116444736000000000ULL);
  // The first argument is the upper half. The lower half must be taken as unsigned, or its set top
  // bit would spread into the upper one.
  EXPECT_EQ(MakeInt64(1, 0xFFFFFFFFu), 0x1FFFFFFFFLL);
  EXPECT_EQ(MakeInt64(0x80000000u, 0), INT64_MIN);
}

// --- Path text helpers ---------------------------------------------------------------------

TEST(PathText, SeparatorsAbsolutePathsAndEntryNames) {
  EXPECT_EQ(GetPathSeparator(), u'/');
  EXPECT_TRUE(IsPathSeparator(u'/'));
  EXPECT_FALSE(IsPathSeparator(u'\\'));
  // With true the search gives the first separator, with false the last: 0 and 2 in "/a/b".
  // Without a separator the result is -1.
  EXPECT_EQ(FindPathSeparator(T(u"/a/b"), true), 0);
  EXPECT_EQ(FindPathSeparator(T(u"/a/b"), false), 2);
  EXPECT_EQ(FindPathSeparator(T(u"a\\b"), false), -1);
  EXPECT_TRUE(IsAbsolutePath(T(u"/")));
  EXPECT_FALSE(IsAbsolutePath(T(u"a/b")));
  EXPECT_FALSE(IsAbsolutePath(T(u"C:\\x")));
  EXPECT_FALSE(IsAbsolutePath(TString()));

  // The limit counts OS bytes and not characters: 128 letters of two bytes each make 256, one more
  // than a NAME_MAX of 255. Names of dots are valid from three dots on, and a null or a '/' makes
  // a name invalid.
  const struct {
    TString name;
    bool valid;
  } names[] = {
      {T(u"a"), true},
      {T(u"..."), true},
      {T(u".hidden"), true},
      {T(u"a\\b"), true},
      {T(u""), false},
      {T(u"."), false},
      {T(u".."), false},
      {T(u"a/b"), false},
      {T(u"/"), false},
      {TString::FromStdWString(std::u16string(u"a\0b", 3)), false},
      {Utf8(std::string(NAME_MAX, 'n')), true},
      {Utf8(std::string(NAME_MAX + 1, 'n')), false},
      {TString::Repeat(128, u'\u00e9'), false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(IsValidEntryName(c.name), c.valid) << Utf8Of(c.name);
  }

  // The ending is cut off in exactly this spelling, so "LNK" stays. A file named just ".lnk" is
  // left with an empty display name.
  EXPECT_EQ(Utf8Of(GetEntryDisplayName(T(u"Drums.lnk"))), "Drums");
  EXPECT_EQ(Utf8Of(GetEntryDisplayName(T(u"Drums.LNK"))), "Drums.LNK");
  EXPECT_EQ(Utf8Of(GetEntryDisplayName(T(u".lnk"))), "");
}

// --- Folders of the running process --------------------------------------------------------

TEST(TDirectory, FoldersOfTheRunningProcess) {
  const TDirectory executable = TDirectory::SExecutableDirectory();
  EXPECT_EQ(executable.ToOsPath(), platform::ExecutableFolder());
  EXPECT_TRUE(executable.Exists());
  // The test program must be built under this name, or the check fails.
  EXPECT_EQ(Utf8Of(TDirectory::SExecutableFileName()), "environment_directory");
  TDirectory set;
  set.SetToExecutableDirectory();
  EXPECT_EQ(set, executable);
  EXPECT_EQ(TDirectory::SExecutableGrandparent(), executable.GetParent().GetParent());

  std::string cwd;
  ASSERT_EQ(platform::GetCurrentFolder(cwd), 0);
  // The current folder comes without a final '/', except at the root, where adding one would give
  // "//".
  EXPECT_EQ(TDirectory::SCurrentDirectory().ToOsPath(), cwd == "/" ? cwd : cwd + "/");
  EXPECT_EQ(TDirectory::SSystemDirectory().ToOsPath(), "/usr/lib/");
}

TEST(TDirectory, ResourcesSubFolderIsInvalidWhenEitherLevelIsMissing) {
  TempFolder temp;
  ASSERT_EQ(platform::MakeFolder(temp / "Resources"), 0);
  ASSERT_EQ(platform::MakeFolder(temp / "Resources/Python"), 0);
  const TDirectory base = FolderOf(temp);
  EXPECT_EQ(TDirectory::SResourcesSubDirectory(base, T(u"Python")).ToOsPath(),
            temp / "Resources/Python/");
  // From here on the missing folders are expected, so their exceptions are kept out of the log.
  TExceptionModeScope quiet(KExceptionLogNothing);
  EXPECT_FALSE(TDirectory::SResourcesSubDirectory(base, T(u"Misc")).IsValid());
  TDirectory inside = base;
  inside.Descend(T(u"Resources"));
  // Here the first level is missing, because Resources has no Resources folder in it; with "Misc"
  // above it was the second.
  EXPECT_FALSE(TDirectory::SResourcesSubDirectory(inside, T(u"Python")).IsValid());
}

TEST(TDirectory, DirectoryOptionGivesTheOptionsFolderOrTheDefault) {
  const TDirectory fallback(T(u"/fallback/"));
  // The option registry is shared by the whole process, so the test starts by removing the option
  // and does so again at the end.
  TOptionRegistry::SRemoveOption("TestFolderOption");
  EXPECT_EQ(GetDirectoryOption("TestFolderOption", fallback), fallback);
  TOptionRegistry::SSetOption(TOption("TestFolderOption", "/var//logs/x/../"));
  // The option's text goes through the canonical form: the double '/' shrinks and "x/.." cancels
  // out.
  EXPECT_EQ(GetDirectoryOption("TestFolderOption", fallback).ToOsPath(), "/var/logs/");
  TOptionRegistry::SSetOption(TOption("TestFolderOption", "/caf\xe9"));
  // The option's value is taken as OS bytes, so a byte that is not valid UTF-8 reaches the path
  // unchanged.
  EXPECT_EQ(GetDirectoryOption("TestFolderOption", fallback).ToOsPath(), "/caf\xe9/");
  TOptionRegistry::SRemoveOption("TestFolderOption");
}

// --- Error reports and text records --------------------------------------------------------

namespace {

struct TReported {
  std::string key;
  std::string folder;
  void* pointer = nullptr;
  uint64_t value = 0;
};
// The reporter is installed as a plain function pointer, which cannot carry a target of its own,
// so it leaves its values in this global.
TReported gReported;

void RecordReport(TLocalizedText text, TDirectory folder, void* pointer, uint64_t value) {
  gReported = {text.GetKey(), Utf8Of(folder.GetPathString()), pointer, value};
}

} // namespace

TEST(TDirectory, ErrorReportsReachTheInstalledReporterWithTheirValues) {
  TDirectory::SSetErrorReporter(&RecordReport);
  int marker = 0;
  // The value needs more than 32 bits, so a narrower type on its way to the reporter would show.
  TDirectory::ReportError(TDirectoryTexts::sErrorDiskFull, TDirectory(T(u"/tmp/x/")), &marker,
                          0x123456789ULL);
  // Takes the reporter out again before the checks, so later reports in this process do not end up
  // in the global.
  TDirectory::SSetErrorReporter(nullptr);
  EXPECT_EQ(gReported.key, "sErrorDiskFull");
  EXPECT_EQ(gReported.folder, "/tmp/x/");
  EXPECT_EQ(gReported.pointer, &marker);
  EXPECT_EQ(gReported.value, 0x123456789ULL);
}

TEST(TDirectory, TextRecordsOfTheFileOperationsAreRegistered) {
  // Records are found by group and key together, so the same key may stand in two groups, as the
  // first two rows show. Each row is checked to be found at run time by its names.
  const struct {
    const char* group;
    const char* key;
  } records[] = {
      {"AFile", "sErrorSharingViolation"},
      {"TDirectory", "sErrorSharingViolation"},
      {"TVolumeId", "sErrorCantGetDiskId"},
      {"AResourceFile", "sErrorFileHasNoResourceFork"},
      {"AResourceFile", "sErrorNoResourceFilesOnThisPlatform"},
  };
  for (const auto& record : records) {
    EXPECT_NE(TLocalizedText::SFind(record.group, record.key), nullptr) << record.key;
  }
}
