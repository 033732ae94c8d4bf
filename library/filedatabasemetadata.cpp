// TFileDbMetadata: the built-in key table, the type words and the key cache over
// `metadata_keys`.
#include "library/filedatabasemetadata.h"

#include "core/assert.h"
#include "core/exception.h"
#include "database/databasecontrol.h"
#include "database/statement.h"
#include "library/filedatabasesql.h"
#include "library/metadata.h"

namespace kestrix {

namespace {

// Indexed by the `EMetadataKeyType` values, so the order has to follow the enum: 0 is "int", 3 is
// "fileid". The words are also what the table stores. Renaming one would make keys already stored
// under it read back as strings.
const char* const KTypeWords[] = {"int", "string", "uid", "fileid"};

} // namespace

TString MetadataKeyTypeName(int32_t type) {
  // Keeps the index inside the four words: -1 and 4 both give the empty string.
  if (type < KMetadataKeyInt || type > KMetadataKeyFileId)
    return TString();
  return TString(KTypeWords[type]);
}

int32_t MetadataKeyTypeOfName(const TString& word) {
  // Both loop ends are enum values, so a type added after `KMetadataKeyFileId` needs this bound,
  // the one in `MetadataKeyTypeName` and the word list changed together.
  for (int32_t type = KMetadataKeyInt; type <= KMetadataKeyFileId; ++type) {
    if (word == KTypeWords[type])
      return type;
  }
  return KMetadataKeyString;
}

const std::vector<TBuiltInMetadataKey>& GetBuiltInMetadataKeys() {
  // Changing the type or the multiple flag of an entry makes `EnsureBuiltInKeys` throw for every
  // database that stores the old one. A new entry is harmless to them: it is inserted at the next
  // open that completes the keys.
  static const std::vector<TBuiltInMetadataKey> keys = {
      {TString("uid"), KMetadataKeyUid, false},
      {TString("name"), KMetadataKeyString, false},
      {TString("date-added"), KMetadataKeyInt, false},
      {TString("public-id"), KMetadataKeyString, false},
      {TString("document-source"), KMetadataKeyString, true},
      {TString("lineage"), KMetadataKeyString, true},
      {TString("limitations"), KMetadataKeyString, false},
      {TString("source-package"), KMetadataKeyString, false},
      {TString("source-vendor"), KMetadataKeyString, false},
      {TString("source-product"), KMetadataKeyString, false},
      {TString("source-prod-short"), KMetadataKeyString, false},
      {TString("source-prod-id"), KMetadataKeyString, false},
      {TString("annotation"), KMetadataKeyString, false},
      {TString("author"), KMetadataKeyString, true},
      {TString("title"), KMetadataKeyString, true},
      {TString("album"), KMetadataKeyString, true},
      {TString("artist"), KMetadataKeyString, true},
      {TString("description"), KMetadataKeyString, true},
      {TString("location"), KMetadataKeyString, true},
      {TString("year"), KMetadataKeyString, true},
      {TString("vendor"), KMetadataKeyString, true},
      {TString("genre"), KMetadataKeyString, true},
      {TString("type"), KMetadataKeyString, true},
      {TString("type-alias"), KMetadataKeyString, true},
      {TString("device-type"), KMetadataKeyString, false},
      {TString("device-name"), KMetadataKeyString, false},
      {TString("device-id"), KMetadataKeyString, false},
      {TString("patch-name"), KMetadataKeyString, false},
      {TString("patch-file"), KMetadataKeyInt, false},
      {TString("patch-folder"), KMetadataKeyFileId, false},
      {TString("patch-folder-mod-date"), KMetadataKeyInt, false},
      {TString("is-protected-folder"), KMetadataKeyInt, false},
      {TString("device-folder"), KMetadataKeyString, false},
      {TString("properties-cfg-moddate"), KMetadataKeyInt, false},
      {TString("is-favourite"), KMetadataKeyInt, false},
      {TString("pack-unique-id"), KMetadataKeyString, false},
      {TString("pack-display-name"), KMetadataKeyString, false},
      {TString("folder-display-name"), KMetadataKeyString, false},
      {TString("folder-hidden-in-browse"), KMetadataKeyInt, false},
  };
  return keys;
}

void TFileDbMetadata::RegisterStatements() {
  // The statements are registered with the same constants that `LoadKeys` and `InsertKey` later
  // pass to `FindStatement`.
  mControl->RegisterStatement({"KGetAllMetadataKeysQuery", KGetAllMetadataKeysQuery});
  mControl->RegisterStatement({"KInsertMetadataKeyStmt", KInsertMetadataKeyStmt});
}

void TFileDbMetadata::ResetCounters() {
  // `InsertKey` takes its ids from this counter. It has to be set before a missing built-in key is
  // added to a stored database, or a new key could get an id already in use.
  mControl->ResetCounterFromTable(TString("metakey"), "metadata_keys", "id");
}

void TFileDbMetadata::CreateCounters() {
  mControl->CreateCounter(TString("metakey"), 1);
}

void TFileDbMetadata::PopulateNewDatabase() {
  // Going through `InsertKey` fills the cache along with the table, so no load is needed
  // afterwards. The hook is not called here, since it reports only keys that a stored database
  // lacked.
  for (const TBuiltInMetadataKey& key : GetBuiltInMetadataKeys())
    InsertKey(key.name, key.type, key.multiple);
}

const TMetadataKeyInfo* TFileDbMetadata::InsertKey(const TString& name, int32_t type,
                                                   bool multiple) {
  const TString typeWord = MetadataKeyTypeName(type);
  const int32_t id = mControl->NextCounterValue(TString("metakey"));
  TScopedDbStatement insert(mControl->FindStatement(KInsertMetadataKeyStmt));
  insert->BindInt(":id", id)
      .BindText(":name", name)
      .BindText(":type", typeWord)
      .BindBool(":multiple", multiple);
  // Runs before the cache is touched, so an exception here cannot leave a name cached with an id
  // that the table does not hold.
  insert->Execute();
  // Map entries keep their address when others are added, so the returned pointer stays good until
  // `mKeys` is cleared. Inserting a cached name again overwrites the entry in place, and pointers
  // handed out earlier then show the new id.
  TMetadataKeyInfo& entry = mKeys[name];
  entry = TMetadataKeyInfo{id, name, multiple, type};
  return &entry;
}

const TMetadataKeyInfo* TFileDbMetadata::FindKey(const TString& name) const {
  const auto found = mKeys.find(name);
  return found == mKeys.end() ? nullptr : &found->second;
}

const TMetadataKeyInfo* TFileDbMetadata::FindOrInsertKey(const TString& name) {
  // A miss writes to the database, so even code that only collects values, such as the search text
  // builder, can add a row to `metadata_keys` here.
  if (const TMetadataKeyInfo* key = FindKey(name))
    return key;
  return InsertKey(name, KMetadataKeyString, true);
}

int32_t TFileDbMetadata::GetKeyId(const TString& name) const {
  const TMetadataKeyInfo* key = FindKey(name);
  // Only built-in keys are asked for, and every open caches them.
  KESTRIX_ASSERT(key != nullptr, "a key id asked for a key that is not cached");
  // The null test matters where the assertion lets execution go on: the caller then gets 0 instead
  // of a read through a null pointer.
  return key == nullptr ? 0 : key->id;
}

void TFileDbMetadata::LoadKeys() {
  TScopedDbStatement query(mControl->FindStatement(KGetAllMetadataKeysQuery));
  while (query->Step()) {
    query->RequireColumns(4);
    TMetadataKeyInfo key;
    TString typeWord;
    query->GetInt(0, key.id);
    query->GetText(1, key.name);
    query->GetText(2, typeWord);
    query->GetBool(3, key.multiple);
    key.type = MetadataKeyTypeOfName(typeWord);
    // Entered by name, so loading again refreshes the entries, and of two rows with the same name
    // the later one stays.
    mKeys[key.name] = key;
  }
}

void TFileDbMetadata::EnsureBuiltInKeys() {
  // Loading comes first, since the loop takes every name absent from the cache for one absent from
  // the table.
  LoadKeys();
  for (const TBuiltInMetadataKey& builtIn : GetBuiltInMetadataKeys()) {
    const TMetadataKeyInfo* key = FindKey(builtIn.name);
    if (key == nullptr) {
      // The hook runs before the insert, so the owner hears of the key even when the insert
      // throws.
      mKeyInserted(builtIn.name);
      InsertKey(builtIn.name, builtIn.type, builtIn.multiple);
      continue;
    }
    // For example, "patch-file" is built in as an int (0). Stored with the word "string" it loads
    // as 1, and the open fails. An unknown word also loads as a string, so it fails for any
    // built-in key of another type.
    if (key->type != builtIn.type || key->multiple != builtIn.multiple) {
      // This also destroys the entry that `key` points to, so nothing may read `key` after this
      // line.
      mKeys.clear();
      ThrowSilentException(TString("filedatabasemetadata"), 242);
    }
  }
}

void TMetadataRec::AddStoredValue(int32_t number, const TString& text, const TString& key,
                                  const TString& typeWord) {
  // The caller hands over both forms of the value and the type word picks one: "fileid" takes the
  // number, "uid" takes the text, and so does an unknown word, because it counts as a string.
  const int32_t type = MetadataKeyTypeOfName(typeWord);
  if (type == KMetadataKeyInt || type == KMetadataKeyFileId)
    AppendIntValue(key, number);
  else
    AppendTextValue(key, text);
}

void TMetadataRec::AppendIntValue(const TString& key, int32_t number) {
  SAddMetadatum(mEntries, key, new TConcreteMetadatum<int32_t>(number), false);
}

void TMetadataRec::AppendTextValue(const TString& key, const TString& text) {
  SAddMetadatum(mEntries, key, new TConcreteMetadatum<TString>(text), false);
}

} // namespace kestrix
