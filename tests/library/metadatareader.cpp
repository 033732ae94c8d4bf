// The metadata reader registry and the folder metadata reader.
#include "library/metadatareader.h"

#include <gtest/gtest.h>

#include "environment/filetype.h"
#include "library/folderproperties.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// A reader whose result carries nothing but its version, so that a test can tell from the version
// which reader answered.
class TFixedReader final : public TMetadataReader {
public:
  explicit TFixedReader(int32_t version) : mVersion(version) {}
  int32_t GetVersion() override { return mVersion; }
  void Read(TMetadataReadResult& result, const TFileDesc&) override {
    // Clearing first drops whatever the caller's change set held, so the version is all that is
    // left in it.
    result.Clear();
    result.SetScannerVersion(mVersion);
  }

private:
  int32_t mVersion;
};

class MetadataReader : public ::testing::Test {
protected:
  // The registry belongs to the process, not to the fixture; without this, readers registered by
  // one test would still be found by the next.
  void TearDown() override { ClearMetadataReaderRegistry(); }

  TDirectory Folder() const { return TDirectory(TString::FromUtf8StdString(mFolder.Path())); }

  test::TempFolder mFolder;
};

constexpr int32_t kFolderKinds[] = {66, 67, 68, 69};

TEST_F(MetadataReader, FolderReaderStandsUnderTheFourFolderKinds) {
  RegisterFolderMetadataReader();
  // A plain pointer takes no reference, so the registry keeps the reader alive. It also matters
  // for the count below: one object stands under four kinds and each entry holds one reference,
  // which makes 4.
  TMetadataReader* const reader = FindMetadataReader(66);
  ASSERT_NE(reader, nullptr);
  for (const int32_t kind : kFolderKinds) {
    EXPECT_EQ(FindMetadataReader(kind), reader) << kind;
    EXPECT_EQ(GetMetadataReaderVersion(kind), 1) << kind;
  }
  // Version 0 means that no reader stands under the kind; 65 lies directly below the first folder
  // kind.
  EXPECT_EQ(GetMetadataReaderVersion(1), 0);
  EXPECT_EQ(GetMetadataReaderVersion(65), 0);
  EXPECT_EQ(reader->ReferenceCount(), 4);
}

TEST_F(MetadataReader, ASecondReaderReplacesTheFirstForOneKindOnly) {
  RegisterFolderMetadataReader();
  TMetadataReader* const folderReader = FindMetadataReader(66);
  RegisterMetadataReader(new TFixedReader(7), 68);
  EXPECT_EQ(GetMetadataReaderVersion(68), 7);
  EXPECT_EQ(FindMetadataReader(66), folderReader);
  EXPECT_EQ(FindMetadataReader(67), folderReader);
  EXPECT_EQ(FindMetadataReader(69), folderReader);
  // Replacing the entry for 68 released one of the four references. The other three keep the
  // folder reader alive, so the plain pointer is still valid here.
  EXPECT_EQ(folderReader->ReferenceCount(), 3);
  // Registering null empties the entry, and the kind then answers like one that never had a
  // reader.
  RegisterMetadataReader(nullptr, 69);
  EXPECT_EQ(FindMetadataReader(69), nullptr);
  EXPECT_EQ(GetMetadataReaderVersion(69), 0);
}

TEST_F(MetadataReader, AfterClearingEveryLookUpFindsNothing) {
  RegisterFolderMetadataReader();
  ClearMetadataReaderRegistry();
  for (const int32_t kind : kFolderKinds) {
    EXPECT_EQ(FindMetadataReader(kind), nullptr);
    EXPECT_EQ(GetMetadataReaderVersion(kind), 0);
  }
  TMetadataReadResult changes;
  // The change set starts out filled, so finding it empty afterwards proves that the read cleared
  // it even without a reader.
  changes.MarkAllRemoved();
  ReadMetadataForPath(changes, TFileDesc(Folder(), TString()));
  EXPECT_TRUE(changes.IsEmpty());
  // Clearing is not final: the registry takes readers again afterwards.
  RegisterFolderMetadataReader();
  EXPECT_NE(FindMetadataReader(66), nullptr);
}

TEST_F(MetadataReader, TheInterfaceReferenceKeepsTheProcessRegistry) {
  TInterfaceRef<IMetadataReaderRegistry> registry;
  SGetMetadataReaderRegistryInterface(registry);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry.Get(), &SGetMetadataReaderRegistry());
  // The reader is registered through the free function and asked for through the interface, so
  // both must reach the same registry.
  RegisterMetadataReader(new TFixedReader(3), 5);
  EXPECT_EQ(registry->GetReaderVersion(5), 3);
}

TEST_F(MetadataReader, AFileWithoutAReaderGivesTheEmptyChangeSet) {
  RegisterFolderMetadataReader();
  TMetadataReadResult changes;
  // A leftover from an earlier use, which must not survive the read.
  changes.SetFileType(3);
  ReadMetadataForPath(changes, TFileDesc(Folder(), TString("song.wav")));
  EXPECT_TRUE(changes.IsEmpty());
}

TEST_F(MetadataReader, AFileIsReadByTheReaderOfItsType) {
  const TFileDesc file(Folder(), TString("song.wav"));
  // The type comes from the same description that is read later, so the entry and the look-up use
  // the same number.
  RegisterMetadataReader(new TFixedReader(4), file.GetFileType());
  TMetadataReadResult changes;
  ReadMetadataForPath(changes, file);
  EXPECT_EQ(changes.GetScannerVersion(), 4);
}

TEST_F(MetadataReader, FolderReaderOnAFileRemovesEverythingAndNothingElse) {
  RegisterFolderMetadataReader();
  TMetadataReadResult changes;
  // The reader is called directly, since a look-up by the file's type would not lead to it. The
  // result bears neither version nor type: -1 and 0 are what a change set without them gives.
  FindMetadataReader(66)->Read(changes, TFileDesc(Folder(), TString("song.wav")));
  TMetadataReadResult expected;
  expected.MarkAllRemoved();
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(changes.GetScannerVersion(), -1);
  EXPECT_EQ(changes.GetFileType(), 0);
}

TEST_F(MetadataReader, FolderWithoutInformationReplacesTheFourAlwaysStoredKeys) {
  RegisterFolderMetadataReader();
  TDirectory project = Folder();
  project.DescendCreating(TString("project"));
  // This subfolder is what makes "project" a folder of kind 67; the temporary folder itself, given
  // by the empty name, stays 66.
  project.CreateSubDirectory(TString("Kestrix Project Info"));
  for (const auto& [name, kind] : {std::pair<const char*, int32_t>{"", 66}, {"project", 67}}) {
    TDirectory folder = Folder();
    if (*name != 0) {
      folder.Descend(TString(name));
    }
    TMetadataReadResult changes;
    ReadMetadataForPath(changes, TFileDesc(folder, TString()));
    TMetadataReadResult expected;
    // The four keys are marked removed although no value is added, so values stored earlier under
    // them go when the folder no longer has any.
    for (const TString& key : {KMetadataIsProtectedFolder, KMetadataPackUniqueId,
                               KMetadataPackDisplayName, KMetadataFolderHiddenInBrowse}) {
      expected.MarkKeyRemoved(key);
    }
    expected.SetScannerVersion(1);
    expected.SetFileType(kind);
    EXPECT_EQ(changes, expected) << name;
    EXPECT_EQ(changes.GetAddedValueTotal(), 0);
  }
}

} // namespace
} // namespace kestrix
