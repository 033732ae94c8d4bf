// Folder information, folder kinds and the indexing tests of library paths.
#include "library/folderinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "database/statement.h"
#include "environment/pathhelpers.h"
#include "library/filesystem.h"
#include "library/folderproperties.h"
#include "library/metadatareader.h"
#include "platform/files.h"
#include "tests/support/deepchain.h"
#include "tests/support/recordinglog.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Parses "device=<text>" and "pack=<text>" lines of a properties file; counts its calls.
class TTestPropertiesReader final : public TForgetable, public IFolderPropertiesReader {
public:
  // Answers true even when no line is recognised, so a file with other keys counts as read and
  // leaves the information empty.
  bool ReadPropertiesFile(const TFileDesc& file, TFolderInfo& info) override {
    ++calls;
    const std::string text = test::ReadFile(file.ToOsPath());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack a newline; its end is then the end of the text. For
      // "device=Drums\npack=P-1", 21 characters long, the lines are 0 to 12 and 13 to 21, and
      // start becomes 22, which ends the loop.
      end = end == std::string::npos ? text.size() : end;
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a test for the prefix. The value begins right behind the equals sign, at 7 here and
      // at 5 for "pack=".
      if (line.rfind("device=", 0) == 0) {
        info.deviceFolder = TString::FromUtf8StdString(line.substr(7));
      } else if (line.rfind("pack=", 0) == 0) {
        info.packUniqueId = TString::FromUtf8StdString(line.substr(5));
      }
    }
    return true;
  }

  // Lets a test tell whether an answer came from the properties file or from stored data.
  int calls = 0;
};

class FolderKinds : public ::testing::Test {
protected:
  // The installed reader is a process-wide setting. Clearing it here keeps it from reaching the
  // next test, even when this one failed half-way.
  ~FolderKinds() override { SetFolderPropertiesReader({}); }

  // Makes the folder (and its parents) below the temporary folder.
  TFileDesc MakeFolder(const std::string& relative) {
    TDirectory folder;
    // A folder that exists is simply described again, so the tests also use this function to name
    // folders. A folder that does not exist can never be named this way, since asking makes it.
    folder.SetToPathCreating(TString::FromUtf8StdString(mRoot / relative));
    return TFileDesc(folder, TString());
  }
  void WriteProperties(const std::string& relative, const std::string& text) {
    MakeFolder(relative + "/Kestrix Folder Info");
    ASSERT_TRUE(test::WriteFile(mRoot / relative + "/Kestrix Folder Info/Properties.cfg", text));
  }
  // The pointer returned is for looking at the call count while the reader stays installed; the
  // reader itself is handed to the process-wide setting.
  TTestPropertiesReader* InstallReader() {
    auto* reader = new TTestPropertiesReader;
    SetFolderPropertiesReader(TInterfaceRef<IFolderPropertiesReader>(reader));
    return reader;
  }

  test::TempFolder mRoot;
};

TEST_F(FolderKinds, ProjectFoldersAndPlainFoldersWithoutAReader) {
  MakeFolder("project/Kestrix Project Info");
  WriteProperties("project", "device=Drums");
  MakeFolder("fake");
  // A plain file with the name of the project information folder. Only a folder of that name makes
  // a project, so this one stays kind 66.
  ASSERT_TRUE(test::WriteFile(mRoot / "fake/Kestrix Project Info", "a file"));
  WriteProperties("device", "device=Drums");
  EXPECT_EQ(GetFolderKind(MakeFolder("project")), 67);
  EXPECT_EQ(GetFolderKind(MakeFolder("fake")), 66);
  EXPECT_EQ(GetFolderKind(MakeFolder("device")), 66); // no reader installed
  EXPECT_EQ(GetFolderKind(MakeFolder("plain")), 66);
  TFolderInfo info;
  EXPECT_FALSE(ReadFolderInfo(MakeFolder("device"), info));
  EXPECT_TRUE(IsProjectFolder(MakeFolder("project")));
  // The folder is a project, but a file entry in it is not a project folder.
  EXPECT_FALSE(IsProjectFolder(TFileDesc(MakeFolder("project").Folder(), TString("x.wav"))));
}

TEST_F(FolderKinds, AReaderNamesDevicesAndPacks) {
  TTestPropertiesReader* const reader = InstallReader();
  WriteProperties("device", "device=Drums");
  WriteProperties("pack", "pack=P-1");
  WriteProperties("both", "device=Drums\npack=P-1");
  WriteProperties("neither", "other=1");
  MakeFolder("empty info/Kestrix Folder Info");
  MakeFolder("project/Kestrix Project Info");
  WriteProperties("project", "device=Drums");
  const struct {
    const char* folder;
    int32_t kind;
  } cases[] = {{"device", 68},     {"pack", 69},    {"both", 68},   {"neither", 66},
               {"empty info", 66}, {"project", 67}, {"missing", 66}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetFolderKind(MakeFolder(c.folder)), c.kind) << c.folder;
  }
  EXPECT_EQ(
      GetFolderKind(TFileDesc(TDirectory(TString::FromUtf8StdString(mRoot / "gone/")), TString())),
      66);
  EXPECT_GT(reader->calls, 0);
  // Starts from a record with the protected flag set. The flag must be gone afterwards, which
  // shows that reading replaces the record and does not merge into it.
  TFolderInfo info = TFolderInfo::SProtected();
  EXPECT_TRUE(ReadFolderInfo(MakeFolder("device"), info));
  EXPECT_EQ(info.deviceFolder, "Drums");
  EXPECT_FALSE(info.isProtected); // replaced by the parsed record
}

TEST_F(FolderKinds, FolderReaderStoresTheKindAndTheFileTimeOfTheProperties) {
  InstallReader();
  WriteProperties("device", "device=Drums");
  // The registry is shared by the process. Emptying it first makes sure that only the folder
  // reader answers, and emptying it again below leaves nothing behind for other tests.
  ClearMetadataReaderRegistry();
  RegisterFolderMetadataReader();
  const TFileDesc folder = MakeFolder("device");
  TMetadataReadResult changes;
  ReadMetadataForPath(changes, folder);
  ClearMetadataReaderRegistry();
  EXPECT_EQ(changes.GetFileType(), 68);
  EXPECT_EQ(changes.GetScannerVersion(), 1);
  TPtr<TMetadataRec> record = TMetadataRec::SMetadataRecFromChangeSet(changes);
  EXPECT_EQ(record->GetFirstValue(KMetadataDeviceFolder)->ReadAsText(), "Drums");
  // The time of Properties.cfg is stored with the values read from it, so that a later look can
  // tell whether the stored values still match the file.
  EXPECT_EQ(record->GetFirstValue(KMetadataPropertiesCfgModDate)->ReadAsNumber(),
            GetPropertiesCfgModTime(folder));
  EXPECT_TRUE(HasFolderInfoKeys(*record));
}

TEST_F(FolderKinds, PropertiesFileTimeIsTheFileSystemsTime) {
  WriteProperties("device", "device=Drums");
  const std::string path = mRoot / "device/Kestrix Folder Info/Properties.cfg";
  // The expected time comes from the stat program, independent of the code under test, in whole
  // seconds since 1970. The quotes are needed because the path contains spaces.
  FILE* const stat = popen(("stat -c %Y '" + path + "'").c_str(), "r");
  ASSERT_NE(stat, nullptr);
  long long seconds = 0;
  ASSERT_EQ(fscanf(stat, "%lld", &seconds), 1);
  pclose(stat);
  EXPECT_EQ(GetPropertiesCfgModTime(MakeFolder("device")), seconds);
  EXPECT_EQ(GetPropertiesCfgModTime(MakeFolder("plain")), 0);
  // A folder in the place of the properties file counts as no file: the time is 0 and the file
  // description is empty.
  MakeFolder("file instead/Kestrix Folder Info/Properties.cfg");
  EXPECT_EQ(GetPropertiesCfgModTime(MakeFolder("file instead")), 0);
  EXPECT_TRUE(GetPropertiesCfgFile(MakeFolder("file instead")).GetName().IsEmpty());
}

TEST_F(FolderKinds, EnclosingProjectFolderIsTheNearestOne) {
  MakeFolder("outer/Kestrix Project Info");
  MakeFolder("outer/inner/Kestrix Project Info");
  // Two folders below inner and three below outer, both of them projects. The search goes upwards
  // and must stop at inner.
  const TDirectory deep = MakeFolder("outer/inner/a/b").Folder();
  EXPECT_EQ(FindEnclosingProjectFolder(deep), MakeFolder("outer/inner").Folder());
  // The search starts with the folder itself, so a project folder is its own answer. Without a
  // project above, the result is an invalid directory.
  EXPECT_EQ(FindEnclosingProjectFolder(MakeFolder("outer").Folder()), MakeFolder("outer").Folder());
  EXPECT_FALSE(FindEnclosingProjectFolder(MakeFolder("elsewhere").Folder()).IsValid());
}

TEST(LayoutNames, NameTheEntriesOfALibraryFolder) {
  // The names are spelled out once more because they are looked up on disk: a changed spelling
  // would no longer find the folders that exist.
  const struct {
    const TString& name;
    const char* text;
  } names[] = {
      {GetFolderInfoFolderName(), "Kestrix Folder Info"},
      {GetPropertiesCfgName(), "Properties.cfg"},
      {GetProjectInfoFolderName(), "Kestrix Project Info"},
      {GetPresetInfoName(), ".KestrixPresetInfo"},
      {GetHiddenEntryPrefix(), "."},
      {GetPreviewsFolderName(), "Previews"},
      {GetDefaultsFolderName(), "Defaults"},
      {GetLessonsFolderName(), "Lessons"},
      {GetMetadataCfgName(), "Metadata.cfg"},
      {GetVirtualFoldersCfgName(), "VirtualFolders.cfg"},
  };
  for (const auto& entry : names) {
    EXPECT_EQ(entry.name, TString(entry.text)) << entry.text;
  }
}

TEST(TFolderInfo, FromMetadataReadsValuesOfEitherTypeWithoutMisreading) {
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  // The values have the other type on purpose. The text "1" counts as true and the number 12
  // becomes the text "12", but the text "yes" is no number and leaves its flag false.
  record->AddValue(KMetadataIsProtectedFolder, TConcreteMetadatum<TString>(TString("1")), false);
  record->AddValue(KMetadataDeviceFolder, TConcreteMetadatum<int32_t>(12), false);
  record->AddValue(KMetadataPackUniqueId, TConcreteMetadatum<TString>(TString("P")), false);
  record->AddValue(KMetadataFolderHiddenInBrowse, TConcreteMetadatum<TString>(TString("yes")),
                   false);
  const TFolderInfo info = TFolderInfo::SFromMetadata(*record);
  EXPECT_TRUE(info.isProtected);
  EXPECT_EQ(info.deviceFolder, "12");
  EXPECT_EQ(info.packUniqueId, "P");
  EXPECT_TRUE(info.deviceType.IsEmpty());
  EXPECT_FALSE(info.hiddenInBrowse);
  // Both a device folder and a pack id are present, and the device decides: 68, not 69.
  EXPECT_EQ(info.GetFolderKind(), 68);
  EXPECT_EQ(info.version, TVersionTriple(0, 0, 0));
}

TEST(FolderPropertiesToChangeSet, EmptyInformationLeavesDeviceKeysAlone) {
  // The folder does not exist, so there is no properties file whose time could be added. The
  // change set then holds only removals and the kind.
  const TMetadataReadResult changes = FolderPropertiesToChangeSet(
      TFileDesc(TDirectory(TString("/nonexistent-kx/")), TString()), TFolderInfo());
  TMetadataReadResult expected;
  // These four keys are marked even when the information is empty, so values from an earlier scan
  // go away. The two device keys are missing from the list and keep what is stored.
  for (const TString& key : {KMetadataIsProtectedFolder, KMetadataPackUniqueId,
                             KMetadataPackDisplayName, KMetadataFolderHiddenInBrowse}) {
    expected.MarkKeyRemoved(key);
  }
  expected.SetFileType(66);
  EXPECT_EQ(changes, expected);
}

TEST_F(FolderKinds, FolderInformationComesFromTheLibraryWhileThePropertiesFileIsUnchanged) {
  TTestPropertiesReader* const reader = InstallReader();
  WriteProperties("device", "device=Drums");
  const TFileDesc folder = MakeFolder("device");
  const TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->OpenInMemory();
  TFileSystem::SSet(fileSystem.Get());
  ClearMetadataReaderRegistry();
  RegisterFolderMetadataReader();
  // Stores the folder together with its device name and the time of its properties file, which the
  // lookups below are compared with.
  fileSystem->RefreshFolderMetadata(folder);
  const int32_t stored = fileSystem->GetFileId(folder);
  ASSERT_GT(stored, 0);

  // The refresh has already used the reader. Counting from 0 again shows that the next answer
  // comes from the stored values alone.
  reader->calls = 0;
  int32_t fileId = 0;
  EXPECT_EQ(GetFolderInfo(*fileSystem, folder, &fileId).deviceFolder, "Drums");
  EXPECT_EQ(fileId, stored);
  EXPECT_EQ(reader->calls, 0);

  const std::string properties = mRoot / "device/Kestrix Folder Info/Properties.cfg";
  // Changes only the time of the file, not its text. A time other than the stored one is enough to
  // have the file read again, once.
  ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06' '" + properties + "'").c_str()), 0);
  EXPECT_EQ(fileSystem->GetFolderProperties(folder, fileId).deviceFolder, "Drums");
  EXPECT_EQ(reader->calls, 1);

  // A folder that does not exist gives empty information and sets the id to 0, overwriting the one
  // from the call before.
  const TFileDesc missing(TDirectory(TString::FromUtf8StdString(mRoot / "gone/")), TString());
  EXPECT_TRUE(GetFolderInfo(*fileSystem, missing, &fileId).deviceFolder.IsEmpty());
  EXPECT_EQ(fileId, 0);
  // With no reader installed the folder no longer appears as a device, although its properties
  // file is still there.
  SetFolderPropertiesReader({});
  EXPECT_TRUE(GetFolderInfo(*fileSystem, folder, &fileId).deviceFolder.IsEmpty());
  ClearMetadataReaderRegistry();
  TFileSystem::SSet(nullptr);
}

// Counts the entries the library adds.
class TAddedCounter final : public TFileSystemObserver {
public:
  // Counts every addition whatever its rename flag, folders as well as files.
  void OnFileAdded(int32_t, bool) override { ++added; }
  int added = 0;
};

TEST_F(FolderKinds, RegisteringAFolderStoresItsTreeAndRefreshesItsFolders) {
  MakeFolder("tree/sub/deeper");
  ASSERT_TRUE(test::WriteFile(mRoot / "tree/a.wav", "x"));
  ASSERT_TRUE(test::WriteFile(mRoot / "tree/sub/b.wav", "x"));
  MakeFolder("empty");
  const TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->OpenInMemory();
  TFileSystem::SSet(fileSystem.Get());
  ClearMetadataReaderRegistry();
  RegisterFolderMetadataReader();
  const TPtr<TAddedCounter> counter = new TAddedCounter;
  fileSystem->AddObserver(counter.Get());

  RegisterFolderContents(MakeFolder("empty"), *fileSystem);
  // A folder with nothing in it announces nothing at all.
  EXPECT_EQ(counter->added, 0);
  RegisterFolderContents(MakeFolder("tree"), *fileSystem);
  TFileDatabase* const db = fileSystem->GetCurrentDatabase();
  for (const char* path : {"tree/a.wav", "tree/sub/b.wav"}) {
    const std::string full = mRoot / path;
    // Splits at the last slash, since the lookup takes the folder and the name apart.
    const size_t slash = full.rfind('/');
    EXPECT_GT(
        db->FindFileId(TFileDesc(TDirectory(TString::FromUtf8StdString(full.substr(0, slash))),
                                 TString::FromUtf8StdString(full.substr(slash + 1)))),
        0)
        << path;
  }
  for (const char* path : {"tree/sub", "tree/sub/deeper"}) {
    const int32_t id = fileSystem->GetFileId(MakeFolder(path));
    ASSERT_GT(id, 0) << path;
    // Version 1 is what the folder reader stores, so it shows that each subfolder was also
    // refreshed and not merely given a row.
    EXPECT_EQ(db->GetScannerVersion(id), 1) << path;
  }
  EXPECT_EQ(fileSystem->GetFileId(MakeFolder("tree")),
            fileSystem->GetParentId(fileSystem->GetFileId(MakeFolder("tree/sub"))));
  // Two files and two subfolders make four. More are allowed, as the folder itself and those above
  // it may need rows too.
  EXPECT_GE(counter->added, 4);
  fileSystem->RemoveObserver(counter.Get());
  ClearMetadataReaderRegistry();
  TFileSystem::SSet(nullptr);
}

// Registering a folder stores its own tree and never what a link to a folder leads to: a link to
// "/", to the folder above or to a tree beside it is no way out of the folder, and the
// registration ends. A chain of folders deeper than a path can name is stored as far as a path
// reaches, the folder left out told on the log.
TEST_F(FolderKinds, RegisteringAFolderNeverFollowsALinkToAFolder) {
  MakeFolder("tree/sub");
  ASSERT_TRUE(test::WriteFile(mRoot / "tree/a.wav", "x"));
  MakeFolder("beside");
  ASSERT_TRUE(test::WriteFile(mRoot / "beside/b.wav", "x"));
  // Each link would lead out of the tree or round in a circle: ".." is taken from the folder that
  // holds the link, so tree/sub/up is tree itself.
  for (const auto& [link, target] : {std::pair<const char*, std::string>{"tree/root", "/"},
                                     {"tree/sub/up", ".."},
                                     {"tree/above", mRoot.Path()},
                                     {"tree/beside", mRoot / "beside"}})
    ASSERT_EQ(symlink(target.c_str(), (mRoot / link).c_str()), 0);
  // The folder paths in this chain grow past the length that a path may have, so the walk has to
  // stop part of the way down and say so.
  ASSERT_EQ(test::MakeChainPastPathLimit(mRoot / "tree/chain"), 100);
  const TPtr<LFileSystem> fileSystem = new LFileSystem;
  fileSystem->OpenInMemory();
  TFileSystem::SSet(fileSystem.Get());
  test::TRecordingLog log;
  {
    // Only the registration runs with the recording log in place, so the messages counted below
    // come from it alone.
    test::TSinkScope sink(&log);
    RegisterFolderContents(MakeFolder("tree"), *fileSystem);
  }
  TFileDatabase* const db = fileSystem->GetCurrentDatabase();
  EXPECT_GT(db->FindFileId(TFileDesc(MakeFolder("tree").Folder(), TString("a.wav"))), 0);
  EXPECT_EQ(db->FindFileId(TFileDesc(MakeFolder("beside").Folder(), TString("b.wav"))), 0);
  const std::vector<std::string> leftOut = log.MessagesOn("Directory");
  // The folder where the walk stops is told once for everything below it, not once for each level.
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_NE(leftOut[0].find("is left out with everything in it"), std::string::npos);
  // The folders of the tree, of the chain as far as a path reaches, and those above the tree.
  TFinalizingDbStatement count(*db->GetDatabase(), "SELECT count(*) FROM files");
  int64_t files = 0;
  ASSERT_TRUE(count->Step());
  count->GetInt64(0, files);
  // An upper limit and not an exact count, because the folders above the tree depend on the
  // machine. A walk that followed the link to "/" would store far more.
  EXPECT_LT(files, 120);
  // Removed here, with the result checked, because the deepest folders cannot be reached by a full
  // path.
  EXPECT_EQ(platform::RemoveTree(mRoot / "tree/chain"), 0);
  TFileSystem::SSet(nullptr);
}

TEST(FolderPropertiesToChangeSet, DevicesAndPacksSetTheirKeysAndKind) {
  const TFileDesc folder(TDirectory(TString("/nonexistent-kx/")), TString());
  TFolderInfo device;
  device.deviceFolder = TString("Drums");
  device.deviceType = TString("Kit");
  TFolderInfo pack;
  pack.packUniqueId = TString("P-1");
  pack.packDisplayName = TString("Pack One");
  pack.isProtected = true;
  pack.hiddenInBrowse = true;
  const TMetadataReadResult deviceChanges = FolderPropertiesToChangeSet(folder, device);
  EXPECT_EQ(deviceChanges.GetFileType(), 68);
  // A device adds its folder and its type. It removes those two keys as well as the four that are
  // marked in any case, which makes six; a value is replaced by removing its key and adding it
  // anew.
  EXPECT_EQ(deviceChanges.GetAddedValueTotal(), 2);
  EXPECT_EQ(deviceChanges.GetRemoved().size(), 6u);
  const TMetadataReadResult packChanges = FolderPropertiesToChangeSet(folder, pack);
  EXPECT_EQ(packChanges.GetFileType(), 69);
  // The pack id, its display name and the two flags. All four belong to the keys that are marked
  // anyway, so no further removal is added.
  EXPECT_EQ(packChanges.GetAddedValueTotal(), 4);
  EXPECT_EQ(packChanges.GetRemoved().size(), 4u);
  EXPECT_FALSE(packChanges.HasAddedKey(KMetadataDeviceFolder));
}

TEST(IsIndexablePath, LinuxPathsOnATable) {
  // A file is refused for its ending (run.log), for having none (song), or for a hidden or
  // reserved name anywhere in its path. Reserved names are compared with their exact case, so the
  // lower-case folder further down is indexed.
  const struct {
    const char* path;
    bool isFolder;
    bool indexable;
  } cases[] = {
      {"/home/ann/Music/", true, true},
      {"/home/ann/Music/song.wav", false, true},
      {"/home/ann/Music/notes.txt", false, true},
      {"/home/ann/Music/run.log", false, false},
      {"/home/ann/Music/song", false, false},
      {"/home/ann/.cache/song.wav", false, false},
      {"/home/ann/.local/share/Trash/files/song.wav", false, false},
      {"/home/ann/Music/.hidden/", true, false},
      {"/home/ann/Music/Kestrix Folder Info/", true, false},
      {"/home/ann/Music/Kestrix Folder Info/song.wav", false, false},
      {"/home/ann/Music/kestrix folder info/song.wav", false, true},
      {"/home/ann/Music/Kestrix Project Info/", true, false},
      {"/home/ann/Music/.KestrixPresetInfo", false, false},
      {"/", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIndexablePath(SplitPath(TString(c.path)), c.isFolder), c.indexable) << c.path;
  }
  // An empty list of components is refused, while the root folder "/" in the table is accepted. An
  // empty file description is refused as well.
  EXPECT_FALSE(IsIndexablePath({}, true));
  EXPECT_FALSE(IsIndexable(TFileDesc()));
  EXPECT_TRUE(IsIndexable(TFileDesc(TDirectory(TString("/home/ann/")), TString("a.wav"))));
}

TEST(IsRecycleBinPath, OnlyTheSecondComponentBelowADriveCounts) {
  const auto path = [](std::initializer_list<const char*> names) {
    std::vector<TString> components;
    for (const char* name : names) {
      components.emplace_back(name);
    }
    return components;
  };
  // Bin names are compared without regard to case and count only directly below a drive: "C:" then
  // "$RECYCLE.BIN" matches, "C:", "a", "$recycle.bin" does not.
  EXPECT_TRUE(IsRecycleBinPath(path({"C:", "$RECYCLE.BIN", "x"})));
  EXPECT_TRUE(IsRecycleBinPath(path({"C:", "Recycled"})));
  EXPECT_TRUE(IsRecycleBinPath(path({"D:", "recycler"})));
  EXPECT_FALSE(IsRecycleBinPath(path({"C:", "a", "$recycle.bin"})));
  EXPECT_FALSE(IsRecycleBinPath(path({"$recycle.bin"})));
  // The root of a Linux path is no drive, so a folder of that name directly below it is an
  // ordinary one.
  EXPECT_FALSE(IsRecycleBinPath(path({"/", "$recycle.bin"})));
  // Unlike the bin names, the reserved names must match in case, so this spelling is not hidden. A
  // leading dot hides any name.
  EXPECT_FALSE(IsHiddenEntryName(TString("kestrix project info")));
  EXPECT_TRUE(IsHiddenEntryName(TString(".x")));
}

} // namespace
} // namespace kestrix
