// `TFileDbMetadata`: the vocabulary of metadata keys of the file database. It keeps the table
// `metadata_keys`, a cache of it by key name, and the 39 built-in keys every file database carries
// with their value types and multiple flags. Code that binds a key id into SQL asks it by name.
//
//   const int32_t keyId = db->GetMetadataComponent().GetKeyId(TString("device-folder"));
//   const TMetadataKeyInfo* key = db->GetMetadataComponent().FindOrInsertKey(name);
//
// The cache is filled when a database is opened and grows with every key inserted; a built-in key
// stored with another type or multiple flag makes the open fail (the control then makes the
// database anew).
//
// Thread-safety: the thread of the owning database. Lifetime: a member of `TFileDatabase`.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/callback.h"
#include "core/string.h"
#include "library/databasecomponent.h"

namespace kestrix {

// What `metadata.value_id` holds for a key, and the metadatum a stored value becomes.
enum EMetadataKeyType : int32_t {
  KMetadataKeyInt = 0,    // the number itself
  KMetadataKeyString = 1, // an id of `metadata_values`
  KMetadataKeyUid = 2,    // an id of `metadata_values`
  KMetadataKeyFileId = 3, // the number itself, a `file_id` of `files`
};

// The word stored in `metadata_keys.type` for a type; empty for a value out of range.
TString MetadataKeyTypeName(int32_t type);
// The type of a stored word; any word but the four known ones is a string.
int32_t MetadataKeyTypeOfName(const TString& word);

// One cached key.
struct TMetadataKeyInfo {
  int32_t id = 0;
  TString name;
  bool multiple = false;
  int32_t type = KMetadataKeyString;
};

// One built-in key.
struct TBuiltInMetadataKey {
  TString name;
  int32_t type;
  bool multiple;
};

// The 39 built-in keys in the order that gives them their ids in a new database. Built on first
// use, kept for the process.
const std::vector<TBuiltInMetadataKey>& GetBuiltInMetadataKeys();

class TDatabaseControl;

class TFileDbMetadata final : public TNoopDatabaseComponent {
public:
  // What the owner hears of each built-in key that the database did not hold: function(context,
  // the key's name).
  using TKeyInsertedHook = TCallback<void(const TString& name)>;

  // A component of the database that `control` runs (not owned; the file database that holds
  // this component), which tells `keyInserted` of the built-in keys it adds to a stored database.
  TFileDbMetadata(TDatabaseControl* control, TKeyInsertedHook keyInserted)
      : mControl(control), mKeyInserted(keyInserted) {}

  // Reads the keys of an existing database.
  void LoadState() override { LoadKeys(); }
  // Reads the keys and adds the built-in keys that are missing.
  void LoadAndCompleteState() override { EnsureBuiltInKeys(); }
  void RegisterStatements() override;
  // The counter "metakey" continues after the largest id in use.
  void ResetCounters() override;
  void CreateCounters() override;
  // Inserts every built-in key.
  void PopulateNewDatabase() override;
  void ClearCachedState() override { mKeys.clear(); }

  // Inserts a key with the next id of the counter "metakey" and caches it (replacing a cached
  // entry of that name). A database error leaves the cache unchanged.
  const TMetadataKeyInfo* InsertKey(const TString& name, int32_t type, bool multiple);
  // The cached key, or null; no database access.
  const TMetadataKeyInfo* FindKey(const TString& name) const;
  // The cached key, else a new multiple string key.
  const TMetadataKeyInfo* FindOrInsertKey(const TString& name);
  // The id of a cached key (callers ask only for built-in keys, cached after any open).
  int32_t GetKeyId(const TString& name) const;
  // Enters every stored key into the cache (cached keys missing from the table stay).
  void LoadKeys();
  // Loads the keys, then inserts the missing built-in keys; a built-in key stored with another
  // type or multiple flag empties the cache and throws a silent exception.
  void EnsureBuiltInKeys();

private:
  TDatabaseControl* mControl;
  TKeyInsertedHook mKeyInserted;
  std::map<TString, TMetadataKeyInfo> mKeys;
};

} // namespace kestrix
