// Files and ancestors of the file database: chains of rows, storing, moving, copying and
// deleting, and the invariants between `files`, `ancestors`, `places` and `metadata` over a
// random sequence of changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "core/exception.h"
#include "environment/filetype.h"
#include "tests/library/filerowstest.h"

namespace kestrix::test {
namespace {

// The file_type column holds the code of a type, not the row number that records carry, so
// expected rows go through this conversion.
std::string Code(int32_t row) {
  return std::to_string(SFileTypeCode(row));
}

// The type is asked of the library by extension, so no test depends on the row number itself. It
// is set before main runs, ahead of any fixture.
const int32_t kWave = SFileTypeOfName(TString("f.wav"));

// The key of the exception the call throws; empty when it returns.
template <class F> std::string ThrownKey(F&& call) {
  // The colon is added even when key and message are empty, so an empty result can only mean that
  // nothing was thrown. Other exception types pass through to the test framework.
  try {
    call();
  } catch (const TException& exception) {
    return exception.GetKey().ToUtf8StdString() + ":" + exception.GetMessage().ToUtf8StdString();
  }
  return std::string();
}

// The closure of parent_id, computed by SQLite alone.
constexpr char kClosureSql[] =
    "WITH RECURSIVE up(file_id, ancestor_id) AS ("
    "  SELECT file_id, parent_id FROM files WHERE parent_id > 0"
    "  UNION"
    "  SELECT up.file_id, p.parent_id FROM up JOIN files p ON p.file_id = up.ancestor_id"
    "   WHERE p.parent_id > 0)"
    "SELECT file_id, ancestor_id FROM up ORDER BY 1, 2";

// Rows whose place_id is not the nearest place above them.
constexpr char kWrongPlaceSql[] =
    "WITH RECURSIVE up(file_id, ancestor_id, depth) AS ("
    "  SELECT file_id, parent_id, 1 FROM files WHERE parent_id > 0"
    "  UNION ALL"
    "  SELECT up.file_id, p.parent_id, up.depth + 1 FROM up"
    "    JOIN files p ON p.file_id = up.ancestor_id WHERE p.parent_id > 0)"
    "SELECT f.file_id, f.place_id FROM files f"
    " WHERE f.place_id != COALESCE((SELECT up.ancestor_id FROM up"
    "   JOIN places pl ON pl.file_id = up.ancestor_id"
    "  WHERE up.file_id = f.file_id ORDER BY up.depth LIMIT 1), 0)";

// Places whose level is not the number of places above them.
constexpr char kWrongLevelSql[] =
    "WITH RECURSIVE up(file_id, ancestor_id) AS ("
    "  SELECT file_id, parent_id FROM files WHERE parent_id > 0"
    "  UNION"
    "  SELECT up.file_id, p.parent_id FROM up JOIN files p ON p.file_id = up.ancestor_id"
    "   WHERE p.parent_id > 0)"
    "SELECT p.file_id, p.level FROM places p JOIN files f ON f.file_id = p.file_id"
    " WHERE p.level != (SELECT COUNT(*) FROM up JOIN places q ON q.file_id = up.ancestor_id"
    "                    WHERE up.file_id = p.file_id)";

// Adds the checks of the table invariants to the fixture. The expected state is recomputed from
// parent_id by plain SQL, independent of the library code that maintains the derived tables.
class FilesTest : public FileRowsTest {
protected:
  void ExpectConsistent(const std::string& step) {
    // Both sides are sorted by the same two columns, so a missing, surplus or stale ancestor row
    // shows as a difference. Place levels are not part of this check.
    EXPECT_EQ(Rows("SELECT file_id, ancestor_id FROM ancestors ORDER BY 1, 2"), Rows(kClosureSql))
        << step;
    // The search for the nearest place starts at the parent, so a place refers to the next place
    // above it and not to itself. A row with no place above it must hold 0.
    EXPECT_EQ(Rows(kWrongPlaceSql), TRows()) << step;
    EXPECT_EQ(Number("SELECT COUNT(*) FROM metadata WHERE file_id NOT IN (SELECT file_id FROM "
                     "files)"),
              0)
        << step;
  }

  // Ids of the rows; folders only when asked.
  std::vector<int32_t> Ids(bool foldersOnly) {
    std::vector<int32_t> ids;
    // matches_any_folder is no built-in function of SQLite, so this query works only on the
    // database's own connection, not in the sqlite3 program.
    for (const auto& row : Rows("SELECT file_id, matches_any_folder(file_type) FROM files "
                                "ORDER BY file_id")) {
      if (!foldersOnly || row[1] == "1")
        ids.push_back(std::stoi(row[0]));
    }
    return ids;
  }
};

TEST_F(FilesTest, StoringAFileMakesItsChainOfRowsInIdOrder) {
  // Storing /a/b/f.wav in an empty database makes four rows: the root as 1 with parent 0, then a,
  // b and the file as 4. The file's date is also given to its direct folder b, while a and the
  // root keep 0; the size goes to the file alone.
  TFileDbPathRecord record = PathRecord({TString("a"), TString("b")}, TString("f.wav"), kWave);
  record.modificationDate = 1234;
  record.size = 99;
  EXPECT_EQ(db->StorePath(record), 4);
  const std::string folder = Code(KFolderFileType);
  EXPECT_EQ(Rows("SELECT file_id, parent_id, file_type, mod_date, file_size, name, flags "
                 "FROM files ORDER BY file_id"),
            (TRows{{"1", "0", folder, "0", "0", "/", "3"},
                   {"2", "1", folder, "0", "0", "a", "3"},
                   {"3", "2", folder, "1234", "0", "b", "3"},
                   {"4", "3", Code(kWave), "1234", "99", "f.wav", "3"}}));
  // One row for each pair of a file and a folder above it: one for a, two for b and three for the
  // file, six in all.
  EXPECT_EQ(Rows("SELECT file_id, ancestor_id FROM ancestors ORDER BY 1, 2"),
            (TRows{{"2", "1"}, {"3", "1"}, {"3", "2"}, {"4", "1"}, {"4", "2"}, {"4", "3"}}));
  EXPECT_EQ(db->FindPathId(record), 4);
  // With one folder name unknown the whole path counts as not found, although the later names
  // exist.
  record.folders[0] = TString("missing");
  EXPECT_EQ(db->FindPathId(record), 0);
}

TEST_F(FilesTest, StoringAgainKeepsTheIdAndTakesTheParentsVisibility) {
  const TFileDbPathRecord record = PathRecord({TString("a")}, TString("f.wav"), kWave);
  const int32_t id = db->StorePath(record);
  const int64_t firstSearchRow = Number("SELECT aggr_id FROM files WHERE name = 'f.wav'");
  // The folder gets the flags 2 and the file 1, so the 2 expected after the second store can only
  // have come from the parent.
  db->SetVisibilityFlags(db->FindPathId(PathRecord({TString("a")}, TString(), 66)), 2);
  db->SetVisibilityFlags(id, 1);
  EXPECT_EQ(db->StorePath(record), id);
  EXPECT_EQ(Number("SELECT flags FROM files WHERE name = 'f.wav'"), 2);
  // The search row is replaced by one with a new row id, and aggr_id has to follow it. The count
  // of 3 below covers the root, the folder and the file.
  EXPECT_NE(Number("SELECT aggr_id FROM files WHERE name = 'f.wav'"), firstSearchRow);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files"), 3);
}

TEST_F(FilesTest, StoringAnExistingFolderKeepsItsRowAndReplacesItsMetadata) {
  TFileDbPathRecord folder = PathRecord({TString("a"), TString("dev")}, TString(), 68);
  folder.modificationDate = 50;
  const int32_t id = db->StorePath(folder, Metadata({{"device-folder", "One"}}).Get());
  const TRows row = Rows("SELECT file_type, mod_date, file_size FROM files WHERE name = 'dev'");
  EXPECT_EQ(row, (TRows{{Code(68), "50", "0"}}));
  const int64_t searchRow = Number("SELECT aggr_id FROM files WHERE name = 'dev'");
  // The second store arrives with another type and date, neither of which may reach the existing
  // folder row. Only the metadata and the search row are made anew.
  folder.fileType = KFolderFileType;
  folder.modificationDate = 60;
  EXPECT_EQ(db->StorePath(folder, Metadata({{"device-folder", "Two"}}).Get()), id);
  EXPECT_EQ(Rows("SELECT file_type, mod_date, file_size FROM files WHERE name = 'dev'"), row);
  EXPECT_NE(Number("SELECT aggr_id FROM files WHERE name = 'dev'"), searchRow);
  // The join starts from metadata, so a text such as "One" that merely remains in metadata_values
  // without a reference would not show here.
  EXPECT_EQ(Rows("SELECT mv.value FROM metadata md JOIN metadata_values mv ON mv.id = md.value_id"),
            TRows{{"Two"}});
}

TEST_F(FilesTest, MetadataIsStoredByTheKeysTypeAndReadBack) {
  const int32_t id = db->StorePath(
      PathRecord({}, TString("f.wav"), kWave),
      Metadata({{"genre", "House"}, {"genre", "Dub"}, {"uid", "u-1"}, {"new-key", "x"}},
               {{"patch-folder", 7}, {"date-added", 1700000000}})
          .Get());
  // Four texts and two numbers make six rows. A number is held in value_id itself, so the join to
  // metadata_values is limited to the text types; otherwise the 7 of patch-folder could be taken
  // for the id of some stored text.
  EXPECT_EQ(Rows("SELECT mk.name, mk.type, md.value_id, IFNULL(mv.value, '') FROM metadata md "
                 "JOIN metadata_keys mk ON mk.id = md.key_id "
                 "LEFT JOIN metadata_values mv ON mv.id = md.value_id AND mk.type IN "
                 "('string', 'uid') ORDER BY mk.name, mv.value")
                .size(),
            6u);
  EXPECT_EQ(Number("SELECT md.value_id FROM metadata md JOIN metadata_keys mk ON mk.id = md.key_id "
                   "WHERE mk.name = 'patch-folder'"),
            7);
  // A key the database has not met is created on the fly as a string key that may hold several
  // values.
  EXPECT_EQ(Rows("SELECT type, multiple FROM metadata_keys WHERE name = 'new-key'"),
            (TRows{{"string", "1"}}));
  TPtr<TMetadataRec> read = new TMetadataRec;
  db->ReadMetadata(id, *read);
  EXPECT_EQ(read->GetValueCount(KMetadataGenre), 2);
  // The column type of the key is fileid, but it is read back as a plain 32-bit number.
  EXPECT_EQ(read->GetFirstValue(KMetadataPatchFolder)->GetValueType(), typeid(int32_t));
  EXPECT_EQ(read->GetFirstValue(KMetadataDateAdded)->ReadAsNumber(), 1700000000);
  EXPECT_EQ(read->GetFirstValue(KMetadataUid)->ReadAsText(), "u-1");
}

// Interned values are kept for the rest of a transaction; a value that a rollback or the cleanup
// removed is inserted again, never referenced by its old id (which a rollback hands out anew).
TEST_F(FilesTest, AnInternedValueRemovedByARollbackOrTheCleanupIsInsertedAgain) {
  // Reads through a fresh record each time, and a missing genre gives a text that none of the
  // stored values equals.
  const auto genreOf = [this](int32_t id) {
    TPtr<TMetadataRec> read = new TMetadataRec;
    db->ReadMetadata(id, *read);
    const TMetadatum* const genre = read->GetFirstValue(KMetadataGenre);
    return genre == nullptr ? std::string("(none)") : genre->ReadAsText().ToUtf8StdString();
  };
  {
    // The scope is left without Commit, so both the file row and the value "Gone" are rolled back.
    TDbTransactionScope scope(db.Get());
    db->StorePath(PathRecord({}, TString("a.wav"), kWave), Metadata({{"genre", "Gone"}}, {}).Get());
  }
  // "Other" has to be stored before "Gone" is used again: it can receive the id that the rollback
  // freed. If the old id of "Gone" were still remembered, c.wav would then read back as "Other".
  const int32_t other = db->StorePath(PathRecord({}, TString("b.wav"), kWave),
                                      Metadata({{"genre", "Other"}}, {}).Get());
  const int32_t again = db->StorePath(PathRecord({}, TString("c.wav"), kWave),
                                      Metadata({{"genre", "Gone"}}, {}).Get());
  EXPECT_EQ(genreOf(other), "Other");
  EXPECT_EQ(genreOf(again), "Gone");

  int32_t afterCleanup = 0;
  {
    TDbTransactionScope scope(db.Get());
    const int32_t dropped = db->StorePath(PathRecord({}, TString("d.wav"), kWave),
                                          Metadata({{"genre", "Dropped"}}, {}).Get());
    // With the reference deleted directly, "Dropped" is unused and the cleanup may remove it. The
    // next store happens in the same transaction, while remembered values are still in use, so the
    // cleanup has to make the database forget this one too.
    db->Execute(("DELETE FROM metadata WHERE file_id = " + std::to_string(dropped)).c_str());
    db->CleanupMetadataValues();
    afterCleanup = db->StorePath(PathRecord({}, TString("e.wav"), kWave),
                                 Metadata({{"genre", "Dropped"}}, {}).Get());
    scope.Commit();
  }
  EXPECT_EQ(genreOf(afterCleanup), "Dropped");
  // Counts genre references that point at no stored value, which a reused stale id would leave
  // behind.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM metadata md JOIN metadata_keys mk ON mk.id = md.key_id "
                   "WHERE mk.name = 'genre' AND md.value_id NOT IN (SELECT id FROM "
                   "metadata_values)"),
            0);
}

TEST_F(FilesTest, ChangeSetsAreMergedIntoARecord) {
  // The starting record holds two values under the multiple key genre and one under the single key
  // name, and each case gets a new copy because merging changes its target in place.
  const auto record = [] {
    return Metadata({{"genre", "House"}, {"genre", "Dub"}, {"type", "Loop"}, {"name", "Old"}});
  };
  const auto genres = [](const TMetadataRec& rec) {
    std::vector<std::string> values;
    if (rec.HasKey(KMetadataGenre)) {
      for (const TMetadatum* value : *rec.GetEntries().at(KMetadataGenre))
        values.push_back(value->ReadAsText().ToUtf8StdString());
    }
    return values;
  };
  // One change set and its outcome: fill writes the changes, changed is the result expected from
  // MergeMetadata, genres lists the values left in their order, and names is the number of values
  // left under the name key.
  struct Case {
    const char* what;
    std::function<void(TMetadataReadResult&)> fill;
    bool changed;
    std::vector<std::string> genres;
    int32_t names;
  };
  const Case cases[] = {
      {"nothing", [](TMetadataReadResult&) {}, false, {"House", "Dub"}, 1},
      {"all keys", [](TMetadataReadResult& c) { c.MarkAllRemoved(); }, true, {}, 0},
      {"one key", [](TMetadataReadResult& c) { c.MarkKeyRemoved(KMetadataGenre); }, true, {}, 1},
      {"one value",
       [](TMetadataReadResult& c) {
         // Removing one value leaves the others of its key: House and Dub without Dub is House.
         SAddMetadatum(c.GetRemoved(), KMetadataGenre,
                       new TConcreteMetadatum<TString>(TString("Dub")), false);
       },
       true,
       {"House"},
       1},
      {"a value not held",
       [](TMetadataReadResult& c) {
         // Pop is not in the record, so its removal changes nothing and must be reported as no
         // change.
         SAddMetadatum(c.GetRemoved(), KMetadataGenre,
                       new TConcreteMetadatum<TString>(TString("Pop")), false);
       },
       false,
       {"House", "Dub"},
       1},
      {"added to a multiple key",
       [](TMetadataReadResult& c) { c.AddTextValue(KMetadataGenre, TString("Techno")); },
       true,
       {"House", "Dub", "Techno"},
       1},
      {"added to a single key",
       [](TMetadataReadResult& c) {
         // A single key never ends up with two values: the old name is replaced and the count
         // stays 1 even though two were added. The table compares counts only; which text wins is
         // checked after the loop.
         c.AddTextValue(KMetadataName, TString("New"));
         c.AddTextValue(KMetadataName, TString("Newer"));
       },
       true,
       {"House", "Dub"},
       1},
      {"a value held already",
       [](TMetadataReadResult& c) { c.AddTextValue(KMetadataGenre, TString("Dub")); },
       false,
       {"House", "Dub"},
       1},
      {"scanner version",
       [](TMetadataReadResult& c) { c.SetScannerVersion(3); },
       true,
       {"House", "Dub"},
       1},
  };
  for (const Case& c : cases) {
    TPtr<TMetadataRec> target = record();
    TMetadataReadResult changes;
    c.fill(changes);
    EXPECT_EQ(db->MergeMetadata(*target, changes), c.changed) << c.what;
    EXPECT_EQ(genres(*target), c.genres) << c.what;
    EXPECT_EQ(target->GetValueCount(KMetadataName), c.names) << c.what;
  }
  TPtr<TMetadataRec> target = record();
  TMetadataReadResult single;
  single.AddTextValue(KMetadataName, TString("New"));
  single.AddTextValue(KMetadataName, TString("Newer"));
  single.SetFileType(kWave);
  db->MergeMetadata(*target, single);
  // Of two values added to a single key the last one stays. The file type set in the change set
  // reaches the record as well.
  EXPECT_EQ(target->GetFirstValue(KMetadataName)->ReadAsText(), "Newer");
  EXPECT_EQ(target->GetFileType(), kWave);
}

TEST_F(FilesTest, UpdatingAttributesRewritesTheRowAndItsSearchRow) {
  const TFileDesc file = MakeFile("lib", TString("loop.wav"), 30);
  const int32_t id = db->InsertOrUpdateFile(file);
  // The date 1234 and size 31 differ from the file on disk, which has 30 bytes, so the row shows
  // whether the given attributes were stored instead of being read again. The scanner version
  // comes from the metadata record.
  TAttrFileDesc attributes(file, 1234, 31, kWave, false);
  TPtr<TMetadataRec> record = Metadata({{"genre", "Dub"}});
  record->SetScannerVersion(6);
  TAttrFileDesc stored;
  db->UpdateFileAttributes(stored, id, attributes, record.Get());
  EXPECT_EQ(stored.fileType, kWave);
  EXPECT_EQ(Rows("SELECT mod_date, file_size, scanner_version FROM files WHERE file_id = " +
                 std::to_string(id)),
            (TRows{{"1234", "31", "6"}}));
  // Looked up through aggr_id, so this fails both when the new search row lacks the name and when
  // the file row still points to an old one.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_aggregation WHERE sys MATCH 'loop' AND rowid = "
                   "(SELECT aggr_id FROM files WHERE name = 'loop.wav')"),
            1);
}

TEST_F(FilesTest, AMovedFileIsFoundByItsNewName) {
  const int32_t id = db->StorePath(PathRecord({TString("a")}, TString("Kick.wav"), kWave),
                                   Metadata({{"type", "OneShot"}}).Get());
  db->MoveFile(id, TFileDesc(TDirectory(TString("/b/")), TString("Snare.wav")), true);
  // Both words must match in the same sys column: the new name and the type value, which has to
  // survive the rewriting of the search row. The old name Kick cannot satisfy it.
  EXPECT_EQ(Rows("SELECT f.name FROM files f JOIN search_aggregation s ON s.rowid = f.aggr_id "
                 "WHERE s.sys MATCH 'snare oneshot'"),
            TRows{{"Snare.wav"}});
}

TEST_F(FilesTest, AStoredFileIsFoundAndRebuiltFromItsRow) {
  const TFileDesc file = MakeFile("lib/sub", TString("kick.wav"), 123);
  TAttrFileDesc stored;
  // The third argument receives the attributes as stored, here the size and type of the real file,
  // as no metadata is passed.
  const int32_t id = db->InsertOrUpdateFile(file, nullptr, &stored);
  EXPECT_EQ(stored.size, 123);
  EXPECT_EQ(stored.fileType, kWave);
  EXPECT_EQ(db->FindFileId(file), id);
  const TAttrFileDesc rebuilt = db->GetFileById(id);
  EXPECT_EQ(rebuilt.GetFullPath(), file.GetFullPath());
  EXPECT_EQ(rebuilt.size, 123);
  // A folder is addressed by its directory with an empty name, and its rebuilt full path is the
  // directory's path text.
  const int32_t folderId = db->FindFileId(TFileDesc(file.GetDirectory(), TString()));
  EXPECT_EQ(db->GetParentId(id), folderId);
  EXPECT_TRUE(db->IsFolder(folderId));
  EXPECT_FALSE(db->IsFolder(id));
  EXPECT_EQ(db->GetFileById(folderId).GetFullPath(), file.GetDirectory().GetPathString());
}

TEST_F(FilesTest, ANameThatIsNotUtf8IsStoredFoundAndRebuilt) {
  // The byte 0xff cannot occur in UTF-8. The escape ends before the dot, because a dot is no hex
  // digit.
  const std::string name = "bad\xff.wav";
  std::FILE* handle = std::fopen((mTemp / name).c_str(), "w");
  ASSERT_NE(handle, nullptr);
  std::fclose(handle);
  const TFileDesc file(Folder(), TextFromOsPath(name));
  const int32_t id = db->InsertOrUpdateFile(file);
  // Opening again makes the lookup and the rebuilt path depend on what the file holds, not on
  // anything kept by the earlier object.
  Reopen();
  EXPECT_EQ(db->FindFileId(file), id);
  const TAttrFileDesc rebuilt = db->GetFileById(id);
  // The comparison is made on the path for the operating system, so the odd byte must survive the
  // way into the database and back.
  EXPECT_EQ(rebuilt.ToOsPath(), mTemp / name);
  EXPECT_TRUE(rebuilt.Exists());
}

TEST_F(FilesTest, ACycleOfParentsGivesAnEmptyDescription) {
  const int32_t id = db->InsertOrUpdateFile(MakeFile("a/b", TString("f.wav")));
  const int32_t b = db->GetParentId(id);
  const int32_t a = db->GetParentId(b);
  // Folder b lies in a and a now lies in b, so climbing from f.wav runs a, b, a without meeting
  // the root. The climb has to end and give an invalid folder, and the search must leave out the
  // file whose path cannot be built.
  db->Execute(("UPDATE files SET parent_id = " + std::to_string(b) +
               " WHERE file_id = " + std::to_string(a))
                  .c_str());
  EXPECT_FALSE(db->GetFileById(id).Folder().IsValid());
  EXPECT_FALSE(db->GetFileById(b).Folder().IsValid());
  EXPECT_EQ(db->FindFilesByName(TString("%"), 0).size(), 0u);
}

TEST_F(FilesTest, MovingAFileKeepsItsIdAndMovesItsAncestry) {
  const int32_t id =
      db->StorePath(PathRecord({TString("a"), TString("b")}, TString("f.wav"), kWave));
  // Neither /c nor /c/d has a row yet, so the move has to create them, drop the ancestor rows for
  // the old folders and add those for the new ones.
  const TFileDesc target(TDirectory(TString("/c/d/")), TString("g.wav"));
  EXPECT_EQ(db->MoveFile(id, target, true), id);
  EXPECT_EQ(db->FindFileId(target), id);
  EXPECT_EQ(Rows("SELECT name FROM files WHERE file_id = " + std::to_string(id) + "")[0][0],
            "g.wav");
  ExpectConsistent("move");
}

TEST_F(FilesTest, MovingOrCopyingOntoAnExistingPath) {
  const int32_t source = db->StorePath(PathRecord({TString("a")}, TString("f.wav"), kWave));
  const TFileDesc target(TDirectory(TString("/b/")), TString("g.wav"));
  const int32_t existing = db->InsertOrUpdateFile(target);
  const TRows before = Dump();
  // With true as the last argument an existing target is refused, for a move as for a copy, and
  // the tables must look as before. The key is compared as a prefix, since the message follows it.
  for (bool copy : {false, true}) {
    const std::string key = ThrownKey([&] {
      copy ? db->CopyFile(source, target, true, true) : db->MoveFile(source, target, true);
    });
    EXPECT_EQ(key.rfind("sErrorDestinationFileAlreadyExists:", 0), 0u) << key;
    EXPECT_EQ(Dump(), before);
  }
  // The counter hands out the id it would have handed out without the failed copy.
  const int32_t next =
      db->InsertOrUpdateFile(TFileDesc(TDirectory(TString("/b/")), TString("n.wav")));
  // The existing target was the last row stored, so its id plus one is the next free one. The row
  // is deleted again at once.
  EXPECT_EQ(next, existing + 1);
  db->DeleteFile(next, true);

  // Now replacing is allowed: the copy takes the path under a new id and the former row goes. The
  // move then replaces that copy but keeps the id of its source, so neither replaced id may
  // remain.
  const int32_t copy = db->CopyFile(source, target, false, false);
  EXPECT_NE(copy, existing);
  EXPECT_EQ(db->FindFileId(target), copy);
  EXPECT_EQ(db->MoveFile(source, target, false), source);
  EXPECT_EQ(db->FindFileId(target), source);
  EXPECT_EQ(Number(("SELECT COUNT(*) FROM files WHERE file_id IN (" + std::to_string(existing) +
                    ", " + std::to_string(copy) + ")")
                       .c_str()),
            0);
  ExpectConsistent("replace");
}

TEST_F(FilesTest, MovesAndCopiesOntoThemselvesLeaveTheDatabaseAsItWas) {
  const int32_t file =
      db->StorePath(PathRecord({TString("a"), TString("b")}, TString("f.wav"), kWave));
  const int32_t b = db->GetParentId(file);
  const int32_t a = db->GetParentId(b);
  const TFileDesc filePath(TDirectory(TString("/a/b/")), TString("f.wav"));
  const TRows before = Dump();

  // Moving something to where it already is returns its id and changes nothing, also for a folder
  // with the flag that otherwise refuses an existing target.
  EXPECT_EQ(db->MoveFile(file, filePath, false), file);
  EXPECT_EQ(db->MoveFile(a, TFileDesc(TDirectory(TString("/a/")), TString()), true), a);
  EXPECT_EQ(Dump(), before);

  // Each of these calls has to fail. Replacing an ancestor would delete the very row being moved
  // or copied, and placing a folder below itself would close its parents into a circle.
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"copy onto itself", [&] { db->CopyFile(file, filePath, false, false); }},
      {"move onto its ancestor",
       [&] { db->MoveFile(file, TFileDesc(TDirectory(TString("/a/")), TString()), false); }},
      {"copy onto its ancestor",
       [&] { db->CopyFile(b, TFileDesc(TDirectory(TString("/a/")), TString()), true, false); }},
      {"move a folder below itself",
       [&] { db->MoveFile(a, TFileDesc(TDirectory(TString("/a/b/c/")), TString()), false); }},
      {"move a folder into itself",
       [&] { db->MoveFile(a, TFileDesc(TDirectory(TString("/a/x/")), TString()), false); }},
      {"copy a folder below itself",
       [&] { db->CopyFile(a, TFileDesc(TDirectory(TString("/a/b/a/")), TString()), true, false); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ThrownKey(c.call), "") << c.what;
    EXPECT_EQ(Dump(), before) << c.what;
  }
  // The ids taken by folders made before a failure are handed out again.
  const int64_t lastId = Number("SELECT MAX(file_id) FROM files");
  // The root already exists, so this store needs exactly one id; a gap after the largest id would
  // mean that a failed call had used some up.
  EXPECT_EQ(db->StorePath(PathRecord({}, TString("n.wav"), kWave)), lastId + 1);
}

TEST_F(FilesTest, CopyingAFolderWithContentsGivesNewIdsAndScannerVersionZero) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  record->SetScannerVersion(7);
  // The scanner version 7 goes to the two stored files, not to the folders made on the way.
  const int32_t f = db->StorePath(PathRecord({TString("a"), TString("s")}, TString("f.wav"), kWave),
                                  record.Get());
  db->StorePath(PathRecord({TString("a"), TString("s"), TString("t")}, TString("g.wav"), kWave),
                record.Get());
  const int32_t s = db->GetParentId(f);
  const int32_t copy =
      db->CopyFile(s, TFileDesc(TDirectory(TString("/b/s2/")), TString()), true, true);
  // Selecting by ancestor gives the contents without the copied folder itself. In id order a
  // folder precedes what lies in it, so t comes before g.wav.
  EXPECT_EQ(Rows(("SELECT name, scanner_version FROM files WHERE file_id IN (SELECT file_id "
                  "FROM ancestors WHERE ancestor_id = " +
                  std::to_string(copy) + ") ORDER BY file_id")
                     .c_str()),
            (TRows{{"f.wav", "0"}, {"t", "0"}, {"g.wav", "0"}}));
  EXPECT_EQ(Rows(("SELECT name FROM files WHERE file_id = " + std::to_string(copy)).c_str()),
            TRows{{"s2"}});
  // The originals keep their version: two rows with 7 remain, as the copies start from 0.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM files WHERE scanner_version = 7"), 2);
  ExpectConsistent("copy");
}

TEST_F(FilesTest, DeletingAsATreeOrAsALeaf) {
  const int32_t f =
      db->StorePath(PathRecord({TString("a"), TString("s")}, TString("f.wav"), kWave));
  const int32_t g = db->StorePath(
      PathRecord({TString("a"), TString("s"), TString("t")}, TString("g.wav"), kWave));
  const int32_t s = db->GetParentId(f);
  // Removing the leaf g.wav leaves its folder t in place, so the later DeleteTree still has a
  // nested folder to remove along with s and f.wav.
  db->DeleteFile(g, true);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM ancestors WHERE file_id = " + std::to_string(g) + ""), 0);
  ExpectConsistent("leaf");
  const int64_t searchRows = Number("SELECT COUNT(*) FROM search_aggregation");
  db->DeleteTree(s);
  EXPECT_EQ(Rows("SELECT name FROM files ORDER BY file_id"), (TRows{{"/"}, {"a"}}));
  // The search rows have to go with the files; only the root and a are left.
  EXPECT_LT(Number("SELECT COUNT(*) FROM search_aggregation"), searchRows);
  ExpectConsistent("tree");
}

TEST_F(FilesTest, ARandomSequenceOfChangesKeepsTheInvariants) {
  // A fixed seed repeats the same sequence with the same standard library, so the step number in a
  // failure message is enough to find it again.
  std::mt19937 random(20261213);
  const auto pick = [&](size_t n) {
    // Gives 0 to n - 1. It must not be called with 0, where n - 1 would wrap around; an empty
    // table therefore leads to a store below.
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };
  const char* folders[] = {"f0", "f1", "f2"};
  const char* files[] = {"x0.wav", "x1.wav"};
  // Nesting ends at two folders below /kx/, which with three names gives 1 + 3 + 9 = 13 folders.
  // So few paths make existing targets and moves into a folder's own contents come up often.
  const auto randomFolder = [&] {
    TString path("/kx/");
    const size_t depth = pick(3);
    for (size_t i = 0; i < depth; ++i)
      path += TString(folders[pick(3)]) + "/";
    return TDirectory(path);
  };
  // A folder target gets one more name and an empty file name, which is how folders are addressed;
  // a file target gets one of two file names.
  const auto randomPath = [&](bool folder) {
    return folder ? TFileDesc(TDirectory(randomFolder().GetPathString() + folders[pick(3)] + "/"),
                              TString())
                  : TFileDesc(randomFolder(), TString(files[pick(2)]));
  };
  for (int step = 0; step < 400; ++step) {
    // Ids and rows are read anew in each step, as any earlier step may have deleted or renumbered
    // them.
    const std::vector<int32_t> ids = Ids(false);
    const std::vector<int32_t> folderIds = Ids(true);
    const TRows before = Dump();
    bool threw = false;
    // Stores 4 in 13, moves and copies 2 each, places 2, the rest 1 each.
    static constexpr int kOps[] = {0, 0, 0, 0, 2, 2, 3, 3, 4, 5, 6, 6, 8};
    // An empty table leaves nothing to move, copy or delete, so such a step stores a path.
    const int op = ids.empty() ? 0 : kOps[pick(std::size(kOps))];
    std::string what = std::to_string(step) + " op " + std::to_string(op);
    try {
      switch (op) {
      case 0:
        db->InsertOrUpdateFile(randomPath(pick(3) == 0));
        break;
      case 2:
      case 3: {
        const int32_t id = ids[pick(ids.size())];
        const bool copy = op == 3;
        // The target is of the same kind as the source, so a folder goes to a folder path and a
        // file to a file path. It may still exist already or lie inside the source, in which case
        // the call may throw.
        const TFileDesc target = randomPath(db->IsFolder(id));
        what += " " + std::to_string(id) + " -> " + target.GetFullPath().ToUtf8StdString();
        copy ? db->CopyFile(id, target, pick(2) == 0, pick(2) == 0)
             : db->MoveFile(id, target, pick(2) == 0);
        break;
      }
      case 4:
        db->DeleteTree(ids[pick(ids.size())]);
        break;
      case 5: {
        const int32_t id = ids[pick(ids.size())];
        // Only a row without children is deleted as a leaf, since its children would otherwise
        // keep a parent that is gone. A row with children makes this step do nothing.
        if (db->GetChildren(id) == 0)
          db->DeleteFile(id, true);
        break;
      }
      case 6: {
        std::vector<TLibraryFolderEntry> places;
        for (const int32_t id : folderIds) {
          // About a third of the folders become places, each with a kind from 0 to 6, so places
          // inside places occur.
          if (pick(3) == 0)
            places.push_back({id, static_cast<int32_t>(pick(7))});
        }
        // One time in ten the list also names an id that was not taken from the table. The step
        // may succeed or throw, and either way the checks below must hold.
        if (pick(10) == 0)
          places.push_back({100000, 0});
        db->SetLibraryFolders(places);
        // Levels are checked right after the places are set and not after the other changes.
        EXPECT_EQ(Rows(kWrongLevelSql), TRows()) << what;
        break;
      }
      default:
        // One of the paths may have a row and the other is not among the paths stored here, so
        // both known and unknown folders are passed.
        db->SetUnavailPlaces({randomFolder().GetPathString(), TString("/nowhere/")});
        break;
      }
    } catch (const TException&) {
      // A refusal is an allowed outcome; what counts is that it leaves no trace. Any other kind of
      // exception ends the test.
      threw = true;
    }
    if (threw) {
      EXPECT_EQ(Dump(), before) << what;
    }
    ExpectConsistent(what);
    // Later steps would build on a broken state and only repeat the failure, so the run ends at
    // the first bad step.
    if (HasFailure())
      return;
  }
}

// Small libraries as seeds of the file-database fuzz target, written into the build tree where
// scripts/fuzz reads them: one sound library and one whose parents run in a circle.
TEST_F(FilesTest, WritesSeedsForTheFuzzTarget) {
  const std::filesystem::path corpus =
      std::filesystem::path(KESTRIX_TEST_BIN_DIR) / "fuzz-seeds/filedatabase";
  std::filesystem::create_directories(corpus);
  const int32_t file =
      db->StorePath(PathRecord({TString("lib"), TString("dev")}, TString("p.wav"), kWave),
                    Metadata({{"genre", "House"}}, {{"properties-cfg-moddate", 9}}).Get());
  // The chain is the root, lib, dev and p.wav, so the parent of dev is lib. Below, lib becomes a
  // place of kind 0 and dev one of kind 2.
  const int32_t dev = db->GetParentId(file);
  db->StorePath(PathRecord({TString("lib"), TString("dev"), TString("sub")}, TString(), 68),
                Metadata({{"device-folder", "Drums"}}).Get());
  db->SetLibraryFolders({{db->GetParentId(dev), 0}, {dev, 2}});
  // The first round saves the library as it was stored. At the end of that round dev is put below
  // its own file p.wav, and the second round saves this circle as cycle.db; the update after it
  // has no further effect on the seeds.
  for (const char* seed : {"library.db", "cycle.db"}) {
    // Small pages keep the seed small for the mutator.
    db->Execute("PRAGMA journal_mode = DELETE; PRAGMA page_size = 512; VACUUM;");
    // Having left WAL mode and closed the database, files.db alone holds all the data, so copying
    // the single file is enough. Opening it again below brings back WAL, which is why each round
    // leaves it anew.
    db->Close();
    std::filesystem::copy_file(DatabasePath(), corpus / seed,
                               std::filesystem::copy_options::overwrite_existing);
    Reopen();
    db->Execute(("UPDATE files SET parent_id = " + std::to_string(file) +
                 " WHERE file_id = " + std::to_string(dev))
                    .c_str());
  }
  EXPECT_TRUE(std::filesystem::exists(corpus / "cycle.db"));
}

} // namespace
} // namespace kestrix::test
