// The library file system's query interface: neutral answers without a database, the same answers
// as the database and its components with one, and a use count that swallows database errors.
#include "library/filesystemlibrary.h"

#include <gtest/gtest.h>

#include <vector>

#include "library/devicekinds.h"
#include "library/filesystem.h"
#include "tests/library/labelfixture.h"

namespace kestrix::test {
namespace {

using NFileSystemLibrary::ILibrary;
using NFileSystemLibrary::KUseCountLimit;

// The tests that use this path have no database behind the interface, so it only has to be well
// formed and needs no matching file.
const TFileDesc kNowhere(TDirectory(TString("/nowhere/")), TString("none.wav"));

TEST(FileSystemLibrary, WithoutADatabaseEveryOperationAnswersItsNeutralResult) {
  // Constructed without a database, unlike in the fixture below, so each call has to take its
  // neutral path instead of running a query.
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  const TInterfaceRef<ILibrary> queries = fileSystem->GetLibraryInterface();
  ASSERT_TRUE(queries);
  const TString text("Warm");
  const TDeviceTypeFilter filter;
  // The entry passed in is not echoed back. With a database the same call returns the folders it
  // was given.
  EXPECT_TRUE(queries->SetLibraryFolders({{1, 0}}).empty());
  EXPECT_NO_THROW(queries->SetUnavailPlaces({TString("/gone/")}));
  EXPECT_TRUE(queries->FindFilesByName(text, 0).empty());
  EXPECT_FALSE(queries->IsBelowReadOnlyLibraryRoots(kNowhere));
  EXPECT_TRUE(queries->FindSoundsTagFolders(text, filter).empty());
  EXPECT_TRUE(queries->FindSoundsFilesForTagFolder(text, text, KAllFileTypes).empty());
  EXPECT_TRUE(queries->CountM4KTagFolders(text, filter).empty());
  EXPECT_TRUE(queries->GetM4KPresets(1, text).empty());
  EXPECT_TRUE(queries->GetM4KDevicesOrPatches(text, text, true).empty());
  // The neutral patch reference is a value with an empty name and file id 0, so callers can read
  // it without a separate check.
  const TPatchReference patch = queries->GetMetadataValueOfFile(1);
  EXPECT_TRUE(patch.patchName.IsEmpty());
  EXPECT_EQ(patch.patchFileId, 0);
  EXPECT_TRUE(queries->GetPresetFoldersForDevice(1, text, text).empty());
  EXPECT_TRUE(queries->GetDevices(1, InstrumentDeviceKind(), text, filter).empty());
  EXPECT_TRUE(queries->GetPresetsForDevice(1, text, text, text).empty());
  EXPECT_EQ(queries->GetDeviceClassNameForDeviceFolder(1), "");
  EXPECT_TRUE(queries->GetPresetsForDeviceFolder(text, text).empty());
  EXPECT_FALSE(queries->GetOtherPresetsFolderForDeviceFolder(1, text, text));
  EXPECT_TRUE(queries->GetOtherUserPresetsForDeviceFolder(1, text, text).empty());
  EXPECT_TRUE(queries->GetAllBeatBanks(text, filter, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetBareBeatBanksFromStockLibrary(text, filter).empty());
  EXPECT_TRUE(queries->DoVirtualFoldersExist(text, filter).empty());
  EXPECT_TRUE(queries->FindVirtualFolders(text, filter).empty());
  EXPECT_TRUE(queries->FindFilesInVirtualFolder(text, text, filter).empty());
  EXPECT_TRUE(queries->GetFilesByFileType(text, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetAllResults(text, filter, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetChildren(1, text, filter, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetChildrenExceptEmptyFolders(1, text, filter, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetPackChildren(text, filter, KAllFileTypes).empty());
  EXPECT_FALSE(queries->SelfOrAncestorMatchesSearch(0, 1, text));
  const TFileData data = queries->GetFileData(kNowhere);
  EXPECT_TRUE(data.name.IsEmpty());
  EXPECT_EQ(data.fileId, 0);
  EXPECT_EQ(data.size, 0);
  EXPECT_TRUE(queries->GetPluginPresets(text, text, KAllFileTypes).empty());
  EXPECT_TRUE(queries->GetPresetsWithSearch(text, KAllFileTypes).empty());
  EXPECT_NO_THROW(queries->SetVirtualFolders({{text, 1, {text}}}));
  // The neutral answer here is the limit and not 0, the same value that a failed database update
  // gives. GetMaxUseCount below still answers 0, so the two differ when there is no database.
  EXPECT_EQ(queries->IncreaseUseCount(1), KUseCountLimit);
  EXPECT_EQ(queries->GetMaxUseCount(), 0);
  EXPECT_TRUE(queries->FetchAllUserFolders(filter).empty());
}

// The file system is built over the base fixture's own database, so an answer from queries and one
// taken straight from db describe the same data and can be compared.
class FileSystemLibraryTest : public LabelLibraryTest {
protected:
  FileSystemLibraryTest()
      : fileSystem(new LFileSystem(db.Get())), queries(fileSystem->GetLibraryInterface()) {}

  // Declared before queries because members are initialised in declaration order and queries is
  // obtained from this object.
  TPtr<LFileSystem> fileSystem;
  TInterfaceRef<ILibrary> queries;
};

TEST_F(FileSystemLibraryTest, TheOperationsAnswerWhatTheDatabaseAndItsComponentsAnswer) {
  const TString warm("Warm");
  const TString op("Operator");
  const TDeviceTypeFilter chain(1, InstrumentDeviceKind(), KAllFileTypes);
  // The expected value comes from the component itself, so this checks that the arguments and
  // result pass through unchanged. Sorting the names on both sides keeps the row order out of the
  // comparison.
  EXPECT_EQ(
      SortedNames(queries->GetDevices(1, InstrumentDeviceKind(), TString(), {})),
      SortedNames(db->GetDevicesComponent().GetDevices(1, InstrumentDeviceKind(), TString(), {})));
  EXPECT_EQ(SortedNames(queries->GetAllResults(warm, chain, KPresetFileTypes)),
            SortedNames(db->GetAllResultsComponent().GetAllResults(warm, chain, KPresetFileTypes)));
  // Fixed names are used here and in the next folder queries, so the check also fails if the
  // interface and the database go wrong together.
  EXPECT_EQ(SortedNames(queries->GetOtherUserPresetsForDeviceFolder(1, op, TString())),
            (std::vector<std::string>{"Default Five.kdv", "Odd Warm.kdv", "Six Warm.kdv"}));
  EXPECT_TRUE(queries->GetOtherPresetsFolderForDeviceFolder(1, op, TString()));
  EXPECT_EQ(SortedNames(queries->GetPresetsForDeviceFolder(op, TString())),
            (std::vector<std::string>{"Init Tone.kdv", "My Lead.kdv"}));
  EXPECT_EQ(queries->GetDeviceClassNameForDeviceFolder(
                library.Id("Core Library/Devices/Instruments/Operator")),
            "OperatorDevice");
  EXPECT_EQ(SortedNames(queries->GetPresetsWithSearch(TString("Synth"), KAllFileTypes)),
            (std::vector<std::string>{"plug-1", "plug-2"}));
  EXPECT_EQ(SortedNames(queries->FindVirtualFolders(TString(), {})),
            SortedNames(db->GetDrumsComponent().FindVirtualFolders(TString(), {})));
  // The fixture starts with two user folders. The end of this test relies on that number to show
  // that SetLibraryFolders changes it.
  EXPECT_EQ(queries->FetchAllUserFolders({}).size(), 2u);

  // The folder queries are the file system's own.
  const int32_t core = library.Id("Core Library");
  // The expected side calls GetChildren through the TFileSystem base, not through a database
  // component, because that is where this answer is produced.
  EXPECT_EQ(
      SortedNames(queries->GetChildren(core, TString(), {}, KAllFileTypes)),
      SortedNames(
          static_cast<TFileSystem&>(*fileSystem).GetChildren(core, TString(), {}, KAllFileTypes)));

  const int32_t kick = library.Id("Core Library/Samples/Warm Kick.wav");
  // The call returns the count after the increase: 1, then 2 for the same file. The maximum over
  // the library is then 2, which holds only while no other file in the fixture has a higher count.
  EXPECT_EQ(queries->IncreaseUseCount(kick), 1);
  EXPECT_EQ(queries->IncreaseUseCount(kick), 2);
  EXPECT_EQ(queries->GetMaxUseCount(), 2);
  // The same file as above, written as a directory with leading and trailing slash plus a name,
  // whereas library.Id takes one path without the leading slash.
  const TFileDesc kickPath(TDirectory(TString("/Core Library/Samples/")), TString("Warm Kick.wav"));
  EXPECT_EQ(queries->GetFileData(kickPath).fileId, kick);

  // This comes last because it changes the state the queries above depend on: with core as the
  // only library folder, the user folders drop from two to none.
  const auto roots = queries->SetLibraryFolders({{core, 0}});
  EXPECT_EQ(roots, (std::vector<TLibraryFolderEntry>{{core, 0}}));
  EXPECT_EQ(queries->FetchAllUserFolders({}).size(), 0u);
}

TEST_F(FileSystemLibraryTest, AUseCountTheDatabaseCannotRaiseAnswersTheLimit) {
  // Without its table the update fails inside the database, which is how the test reaches the
  // error path of IncreaseUseCount while a database is still attached.
  db->Execute("DROP TABLE files");
  EXPECT_EQ(queries->IncreaseUseCount(library.Id("Core Library/Samples/Warm Kick.wav")),
            KUseCountLimit);
  // Other operations let the database's error pass.
  EXPECT_THROW(queries->GetMaxUseCount(), TException);
}

} // namespace
} // namespace kestrix::test
