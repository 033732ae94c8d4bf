// Browser queries of the file database: single files by path and id, data rows, children, files
// by name, rescan records, broken patch references, use counts and virtual folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/exception.h"
#include "environment/filetype.h"
#include "tests/library/filerowstest.h"

namespace kestrix::test {
namespace {

const int32_t kWave = SFileTypeOfName(TString("f.wav"));
// PathRecord takes the type from its caller, not from the name, so the ".kdv" rows below are given
// this one.
constexpr int32_t kDevicePreset = 17;

using QueriesTest = FileRowsTest;

TEST_F(QueriesTest, AFileIsReadBackByPathWithItsMetadata) {
  const TFileDesc file = MakeFile("lib", TString("kick.wav"), 42);
  TPtr<TMetadataRec> stored = Metadata({{"genre", "House"}, {"genre", "Techno"}});
  stored->SetScannerVersion(4);
  const int32_t id = db->InsertOrUpdateFile(file, stored.Get());

  TPtr<TMetadataRec> record;
  // Starting from -1 shows whether the call wrote the id at all.
  int32_t foundId = -1;
  const TAttrFileDesc found = db->GetFileByPath(file, &record, &foundId);
  EXPECT_EQ(found.GetFullPath(), file.GetFullPath());
  EXPECT_EQ(found.size, 42);
  EXPECT_EQ(foundId, id);
  ASSERT_NE(record.Get(), nullptr);
  EXPECT_EQ(record->GetScannerVersion(), 4);
  // The stored record was given a scanner version but no file type, so the type read back was
  // filled in by the database from the file.
  EXPECT_EQ(record->GetFileType(), kWave);
  EXPECT_EQ(record->GetValueCount(TString("genre")), 2);
  EXPECT_EQ(db->GetScannerVersion(id), 4);
  EXPECT_EQ(db->GetFileTypeIndex(id), kWave);
  // An unknown id gives type 0 here, whereas GetFileDataById throws for one.
  EXPECT_EQ(db->GetFileTypeIndex(9999), 0);

  const TFileData data = db->GetFileDataById(id);
  EXPECT_EQ(data.name, "kick.wav");
  EXPECT_EQ(data.size, 42);
  EXPECT_EQ(data.fileType, kWave);
  EXPECT_EQ(db->GetFileData(file).fileId, id);
}

TEST_F(QueriesTest, AFileDeletedOnDiskIsEmptyWithoutRecordAndIdZero) {
  const TFileDesc file = MakeFile("lib", TString("gone.wav"));
  db->InsertOrUpdateFile(file);
  // Only the file on disk goes; its row stays. The look-up by path therefore has to check the disk
  // as well as the table.
  file.Delete(false);
  TPtr<TMetadataRec> record;
  int32_t id = -1;
  const TAttrFileDesc found = db->GetFileByPath(file, &record, &id);
  EXPECT_FALSE(found.Folder().IsValid());
  EXPECT_EQ(found.size, -1);
  EXPECT_EQ(record.Get(), nullptr);
  // The row was found but its file was not, which sets the id to 0. A path without a row does not
  // write the id, so callers must give it a value beforehand to tell the cases apart.
  EXPECT_EQ(id, 0);
  // A path without a row leaves the id alone.
  id = -1;
  db->GetFileByPath(TFileDesc(Folder(), TString("never.wav")), nullptr, &id);
  EXPECT_EQ(id, -1);
}

TEST_F(QueriesTest, AnUnknownIdHasNoFileData) {
  try {
    db->GetFileDataById(77);
    FAIL() << "no exception";
  } catch (const TException& exception) {
    EXPECT_EQ(exception.GetMessage(), "Unknown File Id");
  }
  // Asking by path is milder than asking by id: a path without a row gives empty data with id 0
  // instead of an exception.
  const TFileData data = db->GetFileData(TFileDesc(Folder(), TString("none.wav")));
  EXPECT_TRUE(data.name.IsEmpty());
  EXPECT_EQ(data.fileId, 0);
  EXPECT_FALSE(db->GetFileById(0).Folder().IsValid());
}

TEST_F(QueriesTest, ChildrenAreCountedAndListed) {
  const int32_t a = db->InsertOrUpdateFile(MakeFile("lib", TString("a.wav")));
  const int32_t b = db->InsertOrUpdateFile(MakeFile("lib", TString("b.wav")));
  const int32_t folder = db->GetParentId(a);
  TBaseTypeList<int32_t> children;
  // The list is optional, as the second call shows; the count is returned either way.
  EXPECT_EQ(db->GetChildren(folder, &children), 2);
  std::vector<int32_t> ids;
  for (const auto* node : children)
    ids.push_back(node->Value());
  // The order of the children is not promised, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(db->GetChildren(folder), 2);
  TBaseTypeList<int32_t> none;
  // A file's row is a valid id to ask for; it simply has no children and leaves the list empty.
  EXPECT_EQ(db->GetChildren(a, &none), 0);
  EXPECT_TRUE(none.IsEmpty());
}

TEST_F(QueriesTest, FilesAreFoundByNameBelowRootsOrAFolder) {
  const int32_t kick = db->InsertOrUpdateFile(MakeFile("lib/drums", TString("Kick.wav")));
  db->InsertOrUpdateFile(MakeFile("lib/drums", TString("Snare.wav")));
  const TFileDesc gone = MakeFile("lib/drums", TString("Kick2.wav"));
  db->InsertOrUpdateFile(gone);
  // The row of "Kick2.wav" stays while its file is gone, so the searches below must drop it after
  // matching its name.
  gone.Delete(false);
  const int32_t outside = db->InsertOrUpdateFile(MakeFile("other", TString("Kick3.wav")));
  const int32_t drums = db->GetParentId(kick);
  const int32_t lib = db->GetParentId(drums);
  // Only "lib" is a library folder; "other" has rows but lies outside the library.
  db->SetLibraryFolders({{lib, 0}});

  const auto names = [](const std::vector<TAttrFileDesc>& files) {
    std::vector<std::string> result;
    for (const TAttrFileDesc& file : files)
      result.push_back(file.GetName().ToUtf8StdString());
    std::sort(result.begin(), result.end());
    return result;
  };
  // Folder id 0 searches below the library roots, which leaves out "Kick3.wav". The pattern works
  // as in SQL's LIKE: % stands for any rest, and "kick" matches "Kick".
  EXPECT_EQ(names(db->FindFilesByName(TString("kick%"), 0)), std::vector<std::string>{"Kick.wav"});
  EXPECT_EQ(names(db->FindFilesByName(TString("%"), drums)),
            (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
  // With a folder id the search is bound to that folder instead, and it need not lie in the
  // library.
  EXPECT_EQ(names(db->FindFilesByName(TString("Kick3%"), db->GetParentId(outside))),
            std::vector<std::string>{"Kick3.wav"});
}

TEST_F(QueriesTest, RescanRecordsOfAFolderAndOfAFile) {
  const TDirectory folder = MakeFolder("lib/dev");
  TPtr<TMetadataRec> props = Metadata({}, {{"properties-cfg-moddate", 777}});
  props->SetScannerVersion(3);
  const int32_t folderId = db->InsertOrUpdateFile(TFileDesc(folder, TString()), props.Get());
  const int32_t fileId =
      db->InsertOrUpdateFile(MakeFile("lib/dev", TString("p.wav"), 5), props.Get());

  // The records are those of the direct children of "lib", so "p.wav" inside "dev" is not among
  // them.
  const std::vector<TFileDbRescanRecord> records = db->GetFilesForRescan(db->GetParentId(folderId));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fileId, folderId);
  EXPECT_EQ(records[0].name, "dev");
  EXPECT_EQ(records[0].propertiesModificationDate, 777);
  EXPECT_EQ(records[0].scannerVersion, 3);
  EXPECT_TRUE(records[0].searchRowCurrent);
  EXPECT_TRUE(records[0].visibility.present);
  // 3 is both low visibility bits, which a newly stored row has set.
  EXPECT_EQ(records[0].visibility.flags, 3);

  const TFileDbRescanRecord file = db->GetFileForRescan(fileId);
  EXPECT_EQ(file.fileId, fileId);
  EXPECT_EQ(file.name, "p.wav");
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.fileType, kWave);
  // The file was stored with the same record as the folder, yet the date 777 is reported for the
  // folder only.
  EXPECT_EQ(file.propertiesModificationDate, 0);
  // An unknown id gives an empty record and no exception, so callers must check the id or the
  // name.
  const TFileDbRescanRecord none = db->GetFileForRescan(4242);
  EXPECT_TRUE(none.name.IsEmpty());
  EXPECT_EQ(none.fileId, 0);
  EXPECT_FALSE(none.visibility.present);
}

TEST_F(QueriesTest, BrokenPatchReferencesAreListed) {
  const int32_t patch = db->StorePath(PathRecord({TString("lib")}, TString("patch.wav"), kWave));
  const int32_t user =
      db->StorePath(PathRecord({TString("lib")}, TString("user.kdv"), kDevicePreset),
                    Metadata({}, {{"patch-file", patch}}).Get());
  const int32_t vur = db->StorePath(PathRecord({TString("lib")}, TString("vur.kdv"), kDevicePreset),
                                    Metadata({{"device-name", "Vur Instrument"}}).Get());
  db->StorePath(PathRecord({TString("lib")}, TString("other.kdv"), kDevicePreset),
                Metadata({{"device-name", "Sampler"}}).Get());
  db->SetLibraryFolders({{db->GetParentId(patch), 0}});
  // "vur.kdv" is listed from the start, as its device name comes without a "patch-file" value.
  // "other.kdv" lacks that value too but has another device name, so it is left out.
  EXPECT_EQ(db->GetFilesWithBrokenPatchRefs(), std::vector<int32_t>{vur});
  // Deleting the patch's row leaves the id stored in "user.kdv" pointing at nothing, which adds
  // that file to the list.
  db->DeleteFile(patch, true);
  std::vector<int32_t> broken = db->GetFilesWithBrokenPatchRefs();
  std::sort(broken.begin(), broken.end());
  EXPECT_EQ(broken, (std::vector<int32_t>{user, vur}));
}

TEST_F(QueriesTest, UseCountsStopAtTheLimit) {
  const int32_t id = db->StorePath(PathRecord({}, TString("f.wav"), kWave));
  EXPECT_EQ(db->GetMaxUseCount(), 0);
  for (int32_t expected = 1; expected <= 5; ++expected)
    EXPECT_EQ(db->IncreaseUseCount(id, 5), expected);
  // The sixth call finds the count at the limit and returns 5 without raising it.
  EXPECT_EQ(db->IncreaseUseCount(id, 5), 5);
  EXPECT_EQ(Number("SELECT use_count FROM files WHERE file_id = " + std::to_string(id)), 5);
  // For an unknown id the limit itself comes back, here 8, and nothing is stored: the largest
  // count remains 5. A result equal to the limit does not prove that the file exists.
  EXPECT_EQ(db->IncreaseUseCount(9999, 8), 8);
  EXPECT_EQ(db->GetMaxUseCount(), 5);
}

TEST_F(QueriesTest, VirtualFoldersReplaceTheEarlierOnes) {
  // The folder ids follow the position in the list, 1 and 2, while the group ids 1 and 3 are the
  // caller's own.
  db->SetVirtualFolders(
      {{TString("Kicks"), 1, {TString("Kick"), TString("BD")}}, {TString("Loops"), 3, {}}});
  EXPECT_EQ(Rows("SELECT vfolder_id, group_id, name FROM vfolders ORDER BY 1"),
            (TRows{{"1", "1", "Kicks"}, {"2", "3", "Loops"}}));
  // "Loops" has no patterns and so no row here; "BD" comes first only because the query sorts by
  // name.
  EXPECT_EQ(Rows("SELECT vfolder_id, name FROM vfolder_patterns ORDER BY 1, 2"),
            (TRows{{"1", "BD"}, {"1", "Kick"}}));
  // An empty list clears both tables. Counts cannot be negative, so a sum of 0 proves each of them
  // empty.
  db->SetVirtualFolders({});
  EXPECT_EQ(
      Number("SELECT COUNT(*) FROM vfolders") + Number("SELECT COUNT(*) FROM vfolder_patterns"), 0);
}

} // namespace
} // namespace kestrix::test
