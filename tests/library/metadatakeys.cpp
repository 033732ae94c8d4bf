// The metadata keys of the file database: the type words, the key cache over `metadata_keys`, the
// built-in keys on reopening an older file, and stored values read back into a record.
#include "library/filedatabasemetadata.h"

#include <gtest/gtest.h>

#include "core/exception.h"
#include "library/metadata.h"
#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

using MetadataKeys = FileDbTest;

// Within the four pairs the two conversions invert each other. Outside them they differ: an
// unknown word falls back to the string type, while an unknown number gives an empty text. A
// misspelt type therefore cannot be told from a real "string" by its number.
TEST(MetadataKeyTypes, WordsAndTypesConvertBothWays) {
  const struct {
    const char* word;
    int32_t type;
  } cases[] = {{"int", 0}, {"string", 1}, {"uid", 2}, {"fileid", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(MetadataKeyTypeOfName(TString(c.word)), c.type);
    EXPECT_EQ(MetadataKeyTypeName(c.type), c.word);
  }
  EXPECT_EQ(MetadataKeyTypeOfName(TString("float")), KMetadataKeyString);
  // The words are matched with their case, so "Int" falls back to string just as "float" does.
  EXPECT_EQ(MetadataKeyTypeOfName(TString("Int")), KMetadataKeyString);
  // 4 and -1 lie directly outside the range 0 to 3, one on either side.
  EXPECT_EQ(MetadataKeyTypeName(4), "");
  EXPECT_EQ(MetadataKeyTypeName(-1), "");
}

TEST_F(MetadataKeys, NewKeyIsAMultipleStringKeyAndIsCached) {
  TPtr<TFileDatabase> db = OpenInMemory();
  TFileDbMetadata& keys = db->GetMetadataComponent();
  // FindKey only looks and gives null for an unknown name; creating the key is left to
  // FindOrInsertKey.
  EXPECT_EQ(keys.FindKey(TString("mood")), nullptr);
  const TMetadataKeyInfo* mood = keys.FindOrInsertKey(TString("mood"));
  EXPECT_EQ(mood->id, 40);
  EXPECT_TRUE(mood->multiple);
  EXPECT_EQ(mood->type, KMetadataKeyString);
  // SQLite's || joins the three columns to one text: id 40, type "string" and multiple 1 give
  // "40string1".
  EXPECT_EQ(QueryText(*db, "SELECT id || type || multiple FROM metadata_keys WHERE name = 'mood'"),
            "40string1");
  // The row is removed behind the cache's back. The same pointer comes back and the count stays 0,
  // so the second call was answered from memory without writing. SQL that changes this table
  // directly leaves an open database's keys stale.
  db->Execute("DELETE FROM metadata_keys WHERE name = 'mood'");
  EXPECT_EQ(keys.FindOrInsertKey(TString("mood")), mood);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM metadata_keys WHERE name = 'mood'"), 0);
  EXPECT_EQ(keys.GetKeyId(TString("device-folder")), 33);
}

TEST_F(MetadataKeys, UnknownTypeWordIsReadAsString) {
  OpenOnDisk()->Execute("UPDATE metadata_keys SET type = 'float' WHERE name = 'date-added'");
  // Opening directly keeps the altered row. OpenOnDisk makes a file anew when a built-in key has
  // another type, as the test with 'year' shows, and so could hide how the word was read.
  TPtr<TFileDatabase> db = new TFileDatabase(false, false);
  db->Open(DatabaseFile());
  EXPECT_EQ(db->GetMetadataComponent().FindKey(TString("date-added"))->type, KMetadataKeyString);
}

TEST_F(MetadataKeys, MissingBuiltInKeyIsAddedAfterTheLargestIdAndAsksForARescan) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    db->Execute("DELETE FROM metadata_keys WHERE name = 'device-id'");
    // The id 57 belongs to a key that is not built in, yet it still counts as the largest: the key
    // added on reopening gets 57 + 1 = 58.
    db->Execute("INSERT INTO metadata_keys (id, name, type, multiple) VALUES (57, 'x', 'int', 0)");
    // Removing the row does not ask for a rescan by itself; the request comes from the reopening
    // that finds the key missing.
    EXPECT_FALSE(db->IsRescanNeeded());
  }
  TPtr<TFileDatabase> db = OpenOnDisk();
  EXPECT_EQ(db->GetMetadataComponent().GetKeyId(TString("device-id")), 58);
  EXPECT_TRUE(db->IsRescanNeeded());
}

TEST_F(MetadataKeys, BuiltInKeyOfAnotherTypeMakesTheFileAnew) {
  {
    TPtr<TFileDatabase> db = OpenOnDisk();
    db->Execute("UPDATE metadata_keys SET type = 'int' WHERE name = 'year'");
    // This row is the witness that the whole content was dropped: had just the key's type been
    // repaired, the file would still be counted.
    db->Execute("INSERT INTO files (file_id, name) VALUES (1, 'old')");
  }
  TPtr<TFileDatabase> db = OpenOnDisk();
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM files"), 0);
  EXPECT_EQ(QueryText(*db, "SELECT type FROM metadata_keys WHERE name = 'year'"), "string");
  EXPECT_EQ(db->GetMetadataComponent().FindKey(TString("year"))->type, KMetadataKeyString);
}

TEST_F(MetadataKeys, BuiltInKeyOfAnotherTypeEmptiesTheCacheAndThrowsSilently) {
  TPtr<TFileDatabase> db = OpenInMemory();
  // Here the type stays right and the multiple flag differs, which counts as a mismatch too.
  db->Execute("UPDATE metadata_keys SET multiple = 0 WHERE name = 'genre'");
  TFileDbMetadata& keys = db->GetMetadataComponent();
  try {
    keys.EnsureBuiltInKeys();
    FAIL() << "no exception";
  } catch (const TException& exception) {
    EXPECT_TRUE(exception.IsSilent());
  }
  // "uid" was not touched, but it is gone as well: after the throw the cache holds none of the old
  // keys.
  EXPECT_EQ(keys.FindKey(TString("uid")), nullptr);
}

TEST(StoredValues, RowsBecomeValuesOfTheirKeysType) {
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  record->AddValue(TString("genre"), TConcreteMetadatum<TString>(TString("Bass")), false);
  // The type word decides which argument becomes the value: "fileid" and "int" take the number,
  // "string" and "uid" the text. This row gives 7 and the one for "date-added" gives 5, its text
  // "t" being ignored.
  record->AddStoredValue(7, TString(), TString("patch-folder"), TString("fileid"));
  // The same text is already there under this key and is kept a second time, hence three genres
  // below.
  record->AddStoredValue(0, TString("Bass"), TString("genre"), TString("string"));
  // An unknown type word is treated as string, so "Dub" is kept and the 3 is ignored.
  record->AddStoredValue(3, TString("Dub"), TString("genre"), TString("float"));
  record->AddStoredValue(9, TString("u"), TString("uid"), TString("uid"));
  record->AddStoredValue(5, TString("t"), TString("date-added"), TString("int"));

  const TMetadatum* folder = record->GetFirstValue(TString("patch-folder"));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->GetValueType(), typeid(int32_t));
  EXPECT_EQ(folder->ReadAsNumber(), 7);
  EXPECT_EQ(record->GetValueCount(TString("genre")), 3);
  std::vector<std::string> genres;
  for (TMetadataMapIterator pair(record->GetEntries()); !pair.IsAtEnd(); pair.Next()) {
    if (pair.GetKey() == "genre")
      genres.push_back(pair.GetValue()->ReadAsText().ToUtf8StdString());
  }
  // Values under one key come back in the order they were added.
  EXPECT_EQ(genres, (std::vector<std::string>{"Bass", "Bass", "Dub"}));
  EXPECT_EQ(record->GetFirstValue(TString("uid"))->ReadAsText(), "u");
  EXPECT_EQ(record->GetFirstValue(TString("date-added"))->GetValueType(), typeid(int32_t));
}

} // namespace
} // namespace kestrix::test
