// Metadata values, records and change sets: the record operations keep every key non-empty and
// free of equal values; change sets copy deeply so that no value object is ever shared.
#include "library/metadata.h"

#include <utility>

namespace kestrix {

namespace {

// The list of the key, or null when absent.
TMetadataList* FindList(const TMetadataMap& map, const TString& key) {
  // A plain lookup rather than map[key], so that asking for an absent key never inserts one.
  const auto found = map.find(key);
  return found == map.end() ? nullptr : found->second.Get();
}

// The list of the key, created empty when absent.
TMetadataList& ListFor(TMetadataMap& map, const TString& key) {
  // For an absent key the subscript inserts a null pointer, and the reference lets the new list be
  // stored straight into the map entry. A caller must put a value in the list, or the key stays
  // behind with an empty one.
  TPtr<TMetadataList>& list = map[key];
  if (!list) {
    list = new TMetadataList;
  }
  return *list;
}

// The first listed value that `Equals` the given one (listed value first), or null.
TMetadatum* FindEqual(const TMetadataList& list, const TMetadatum& value) {
  for (TMetadatum* listed : list) {
    if (listed->Equals(value)) {
      return listed;
    }
  }
  return nullptr;
}

// A key and one of its values, referring to a record's own value.
struct TKeyedValue {
  TString key;
  TMetadatum* value;
};

// Flattens the record into pairs, key by key and in list order. A null record gives no pairs,
// which lets SetToDifference treat a missing record as one without values. The keys are copied but
// the value pointers are not, so the record must stay alive and unchanged while the pairs are in
// use.
std::vector<TKeyedValue> CollectPairs(const TMetadataRec* record) {
  std::vector<TKeyedValue> pairs;
  if (record == nullptr) {
    return pairs;
  }
  for (const auto& [key, list] : record->GetEntries()) {
    for (TMetadatum* value : *list) {
      pairs.push_back({key, value});
    }
  }
  return pairs;
}

void AddClones(TMetadataMap& map, const std::vector<TKeyedValue>& pairs) {
  for (const TKeyedValue& pair : pairs) {
    // Cloned because the pair's value still belongs to its record. Passing false for unique keeps
    // equal values that occur more than once.
    SAddMetadatum(map, pair.key, pair.value->Clone(), false);
  }
}

} // namespace

// The exact type check is what makes each static_cast valid. Text is parsed, so "12" gives 12;
// text that does not parse and values of other types give 0, which a caller cannot tell from a
// stored 0.
int32_t TMetadatum::ReadAsNumber() const {
  if (GetValueType() == typeid(int32_t)) {
    return static_cast<const TConcreteMetadatum<int32_t>*>(this)->GetValue();
  }
  if (GetValueType() != typeid(TString)) {
    return 0;
  }
  bool valid = false;
  const int32_t number =
      static_cast<const TConcreteMetadatum<TString>*>(this)->GetValue().ToInt(&valid);
  return valid ? number : 0;
}

// The counterpart of ReadAsNumber: numbers are formatted as text, and anything that is neither
// text nor number, such as the no-value marker, reads as an empty string.
TString TMetadatum::ReadAsText() const {
  if (GetValueType() == typeid(TString)) {
    return static_cast<const TConcreteMetadatum<TString>*>(this)->GetValue();
  }
  if (GetValueType() == typeid(int32_t)) {
    return TString::FromInt(static_cast<const TConcreteMetadatum<int32_t>*>(this)->GetValue());
  }
  return TString();
}

// The stored type alone identifies the marker; the pointer it holds is not looked at.
bool TMetadatum::IsNoValueMarker() const {
  return GetValueType() == typeid(void*);
}

// Returns false only when unique is set and an equal value is already listed. In that case the
// list already held something, so a refused value never leaves an empty list behind. The value
// must not be null, since it is dereferenced here.
bool SAddMetadatum(TMetadataMap& map, const TString& key, const TPtr<TMetadatum>& value,
                   bool unique) {
  TMetadataList& list = ListFor(map, key);
  if (unique && FindEqual(list, *value) != nullptr) {
    return false;
  }
  // A value belongs to one list only; linking a listed one again would break both rings.
  list.Append(value->Owner() == nullptr ? value.Get() : value->Clone());
  return true;
}

// The copy is built aside and moved in at the end, so source and target may be the same map, and
// the target keeps its old contents if copying throws.
void SCopyMetadataMap(const TMetadataMap& source, TMetadataMap& target) {
  TMetadataMap copy;
  for (const auto& [key, list] : source) {
    TMetadataList& values = ListFor(copy, key);
    for (const TMetadatum* value : *list) {
      values.Append(value->Clone());
    }
  }
  target = std::move(copy);
}

int32_t SCountMetadataValues(const TMetadataMap& map) {
  int32_t count = 0;
  for (const auto& entry : map) {
    count += entry.second->Count();
  }
  return count;
}

bool SMetadataMapsEqual(const TMetadataMap& left, const TMetadataMap& right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (const auto& [key, list] : left) {
    const TMetadataList* partners = FindList(right, key);
    if (partners == nullptr) {
      return false;
    }
    for (const TMetadatum* value : *list) {
      if (FindEqual(*partners, *value) == nullptr) {
        return false;
      }
    }
  }
  return true;
}

// Only a pointer to the map is kept, so the map must outlive the iterator, and the entry and value
// it stands on must not be removed during the walk.
TMetadataMapIterator::TMetadataMapIterator(const TMetadataMap& map) : mMap(&map) {
  Rewind();
}

void TMetadataMapIterator::Rewind() {
  mKey = mMap->begin();
  SettleOnKey();
}

void TMetadataMapIterator::Next() {
  // A null value means the walk is over, so further calls do nothing.
  if (mValue == nullptr) {
    return;
  }
  ++mPosition;
  if (mPosition != mKey->second->end()) {
    mValue = *mPosition;
    return;
  }
  // The list is used up, so the walk goes on with the next key. With lists {A, B} and {C} the
  // values come out as A, B, C.
  ++mKey;
  SettleOnKey();
}

// Resets the value first, so that running past the last key leaves the null that marks the end.
// Every key must have a non-empty list: the walk does not skip over an empty one.
void TMetadataMapIterator::SettleOnKey() {
  mValue = nullptr;
  if (mKey == mMap->end()) {
    return;
  }
  mPosition = mKey->second->begin();
  mValue = mKey->second->First();
}

TString SMakeMetadataKey(const char* name) {
  TString key(name);
  key.MakeImmortal();
  return key;
}

const std::vector<TString>& GetMetadataKeys() {
  // Built on the first call and then shared, so the returned reference stays good for later
  // callers.
  static const std::vector<TString> keys = {
      KMetadataAny,
      KMetadataAuthor,
      KMetadataTitle,
      KMetadataAlbum,
      KMetadataArtist,
      KMetadataDescription,
      KMetadataLocation,
      KMetadataYear,
      KMetadataVendor,
      KMetadataGenre,
      KMetadataType,
      KMetadataTypeAlias,
      KMetadataDeviceType,
      KMetadataDeviceName,
      KMetadataDeviceId,
      KMetadataUid,
      KMetadataName,
      KMetadataDateAdded,
      KMetadataPublicId,
      KMetadataDocumentSource,
      KMetadataLineage,
      KMetadataLimitations,
      KMetadataSourcePackage,
      KMetadataSourceVendor,
      KMetadataSourceProduct,
      KMetadataSourceProdShort,
      KMetadataSourceProdId,
      KMetadataAnnotation,
      KMetadataPatchName,
      KMetadataPatchFile,
      KMetadataPatchFolder,
      KMetadataPatchFolderModDate,
      KMetadataSize,
      KMetadataDocumentFormat,
      KMetadataIsProtectedFolder,
      KMetadataDeviceFolder,
      KMetadataPropertiesCfgModDate,
      KMetadataIsFavourite,
      KMetadataPackUniqueId,
      KMetadataPackDisplayName,
      KMetadataFolderDisplayName,
      KMetadataFolderHiddenInBrowse,
  };
  return keys;
}

// --- TMetadataRec ------------------------------------------------------------------------------

TPtr<TMetadataRec> TMetadataRec::SNewMetadataRec() {
  return new TMetadataRec;
}

TPtr<TMetadataRec> TMetadataRec::SMetadataRecFromChangeSet(const TMetadataReadResult& changes) {
  TPtr<TMetadataRec> record = new TMetadataRec;
  record->SetScannerVersion(changes.GetScannerVersion());
  for (TMetadataMapIterator it(changes.GetAdded()); !it.IsAtEnd(); it.Next()) {
    // Passing false for replace lets several values of one key gather instead of each displacing
    // the one before. AddValue drops equal ones, so a change set holding the same value twice
    // under a key yields it once.
    record->AddValue(it.GetKey(), *it.GetValue(), false);
  }
  return record;
}

TPtr<TMetadataRec> TMetadataRec::Clone() const {
  TPtr<TMetadataRec> copy = new TMetadataRec;
  copy->mScannerVersion = mScannerVersion;
  copy->mFileType = mFileType;
  SCopyMetadataMap(mEntries, copy->mEntries);
  return copy;
}

// With replace the list is emptied first, so no equal value can be found and the result is true.
// Without it, an equal value already listed makes the call return false and change nothing. The
// record stores a clone, so the caller keeps its own object.
bool TMetadataRec::AddValue(const TString& key, const TMetadatum& value, bool replace) {
  TMetadataList& list = ListFor(mEntries, key);
  if (replace) {
    list.Clear();
  }
  if (FindEqual(list, value) != nullptr) {
    return false;
  }
  list.Append(value.Clone());
  return true;
}

bool TMetadataRec::RemoveValue(const TString& key, const TMetadatum& value) {
  const auto found = mEntries.find(key);
  if (found == mEntries.end()) {
    return false;
  }
  // The match is by equality, so the object taken out is usually not the one passed in.
  TMetadatum* const listed = FindEqual(*found->second, value);
  if (listed == nullptr) {
    return false;
  }
  listed->Unlink();
  // Dropping the key with its last value keeps the rule that a key in a record has at least one
  // value, which TMetadataMapIterator depends on.
  if (found->second->IsEmpty()) {
    mEntries.erase(found);
  }
  return true;
}

bool TMetadataRec::RemoveKey(const TString& key) {
  return mEntries.erase(key) != 0;
}

bool TMetadataRec::Clear() {
  mScannerVersion = -1;
  mFileType = 0;
  // Read before the map is emptied. The result speaks of keys only: resetting just the version or
  // the file type returns false.
  const bool hadKeys = !mEntries.empty();
  mEntries.clear();
  return hadKeys;
}

int32_t TMetadataRec::GetValueCount(const TString& key) const {
  const TMetadataList* list = FindList(mEntries, key);
  return list == nullptr ? 0 : list->Count();
}

TMetadatum* TMetadataRec::GetFirstValue(const TString& key) const {
  const TMetadataList* list = FindList(mEntries, key);
  return list == nullptr ? nullptr : list->First();
}

void TMetadataRec::SetValues(const TString& key, TMetadataList* values) {
  mEntries[key] = values;
}

// --- TMetadataReadResult -----------------------------------------------------------------------

TMetadataReadResult::TMetadataReadResult(const TMetadataReadResult& other)
    : mScannerVersion(other.mScannerVersion), mFileType(other.mFileType) {
  SCopyMetadataMap(other.mRemoved, mRemoved);
  SCopyMetadataMap(other.mAdded, mAdded);
}

TMetadataReadResult& TMetadataReadResult::operator=(const TMetadataReadResult& other) {
  if (this != &other) {
    // The deep copy is finished before this set is touched, so a failure while copying leaves it
    // as it was. The move that follows needs the class to have a move assignment; without one it
    // would call this operator again without end.
    TMetadataReadResult copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const TMetadatum& TMetadataReadResult::SNoValueMarker() {
  // Held by a counted reference that is never released: the marker lives for the process.
  static const TPtr<TMetadatum>* const marker =
      new TPtr<TMetadatum>(new TConcreteMetadatum<void*>(nullptr));
  return **marker;
}

const TString& TMetadataReadResult::SAllKeysKey() {
  static const TString key = SMakeMetadataKey("");
  return key;
}

bool TMetadataReadResult::operator==(const TMetadataReadResult& other) const {
  return mScannerVersion == other.mScannerVersion && mFileType == other.mFileType &&
         SMetadataMapsEqual(mRemoved, other.mRemoved) && SMetadataMapsEqual(mAdded, other.mAdded);
}

// Tests for the state that Clear sets up, so a change set carrying only a version or a file type
// does not count as empty.
bool TMetadataReadResult::IsEmpty() const {
  return mRemoved.empty() && mAdded.empty() && mScannerVersion == -1 && mFileType == 0;
}

void TMetadataReadResult::Clear() {
  mRemoved.clear();
  mAdded.clear();
  mScannerVersion = -1;
  mFileType = 0;
}

// Records one marker under a reserved key instead of one for each key, and leaves removals already
// listed in place.
void TMetadataReadResult::MarkAllRemoved() {
  MarkKeyRemoved(SAllKeysKey());
}

void TMetadataReadResult::MarkKeyRemoved(const TString& key) {
  // The shared marker must not be linked into a list itself, so each key gets a clone. Passing
  // true for unique keeps a repeated call from listing a second equal marker.
  SAddMetadatum(mRemoved, key, SNoValueMarker().Clone(), true);
}

// Adds to what the set already holds, while the version and file type are overwritten, so after
// several calls those of the last record stand. A null record changes nothing.
void TMetadataReadResult::AddRecord(const TMetadataRec* record, bool markKeysRemoved) {
  if (record == nullptr) {
    return;
  }
  if (markKeysRemoved) {
    for (const auto& entry : record->GetEntries()) {
      MarkKeyRemoved(entry.first);
    }
  }
  AddClones(mAdded, CollectPairs(record));
  mScannerVersion = record->GetScannerVersion();
  mFileType = record->GetFileType();
}

// Pairs found in both records cancel out; what is left over becomes the removed and the added
// values. With Rock and Jazz before and Jazz and Pop after, under one key, Rock is removed and Pop
// is added. Both records must stay unchanged during the call, because the pairs point at their
// values.
void TMetadataReadResult::SetToDifference(const TMetadataRec* before, const TMetadataRec* after) {
  mRemoved.clear();
  mAdded.clear();
  std::vector<TKeyedValue> onlyBefore = CollectPairs(before);
  std::vector<TKeyedValue> onlyAfter;
  for (const TKeyedValue& pair : CollectPairs(after)) {
    auto partner = onlyBefore.begin();
    while (partner != onlyBefore.end() &&
           !(partner->key == pair.key && partner->value->Equals(*pair.value))) {
      ++partner;
    }
    if (partner == onlyBefore.end()) {
      onlyAfter.push_back(pair);
    } else {
      // Taking the partner out lets it cancel one pair only: a value listed once before and twice
      // after is reported as added once. The erase invalidates the iterator, which is why the
      // search starts afresh for each pair.
      onlyBefore.erase(partner);
    }
  }
  if (after != nullptr) {
    // A missing earlier record counts as version -1 and file type 0, the same values
    // TMetadataRec::Clear sets.
    const int32_t beforeVersion = before == nullptr ? -1 : before->GetScannerVersion();
    const int32_t beforeType = before == nullptr ? 0 : before->GetFileType();
    if (after->GetScannerVersion() != beforeVersion) {
      mScannerVersion = after->GetScannerVersion();
    }
    if (after->GetFileType() != beforeType) {
      mFileType = after->GetFileType();
    }
  }
  AddClones(mRemoved, onlyBefore);
  AddClones(mAdded, onlyAfter);
}

int32_t TMetadataReadResult::GetAddedValueCount(const TString& key) const {
  const TMetadataList* list = FindList(mAdded, key);
  return list == nullptr ? 0 : list->Count();
}

// An equal value already added under the key is not listed again.
void TMetadataReadResult::AddIntValue(const TString& key, int32_t value) {
  SAddMetadatum(mAdded, key, new TConcreteMetadatum<int32_t>(value), true);
}

void TMetadataReadResult::AddTextValue(const TString& key, const TString& value) {
  SAddMetadatum(mAdded, key, new TConcreteMetadatum<TString>(value), true);
}

// A replacement is written as two entries: a marker for the key on the removed side and the new
// value on the added side.
void TMetadataReadResult::SetIntValue(const TString& key, int32_t value) {
  MarkKeyRemoved(key);
  AddIntValue(key, value);
}

} // namespace kestrix
