// Metadata of library entries: typed values, the metadata record of one entry and change sets.
//
// A value is a `TMetadatum`: a counted list element holding a text, a number or the no-value
// marker (`TConcreteMetadatum<TString>`, `<int32_t>`, `<void*>`). A `TMetadataRec` maps text keys
// to lists of values; a `TMetadataReadResult` (a change set) says which values to take away from a
// record and which to put in. Readers produce change sets, the file database merges them into
// stored records, and observers receive the difference between a record before and after.
//
//   TPtr<TMetadataRec> before = TMetadataRec::SNewMetadataRec();
//   TPtr<TMetadataRec> after = before->Clone();
//   after->AddValue(KMetadataArtist, TConcreteMetadatum<TString>(u"Someone"), false);
//   TMetadataReadResult changes;
//   changes.SetToDifference(before.Get(), after.Get());   // adds "artist" = "Someone"
//
// A value sits in at most one list, so records and change sets store clones of the values they
// are given. Values of different types never compare equal; a value is read as the type it holds
// only after a `GetValueType` check, or through the checked reads `ReadAsNumber`/`ReadAsText`.
//
// Thread-safety: none; reference counts are plain integers, so a record or a change set and its
// values are used by one thread at a time. The key constants and the no-value marker are
// immutable, made at start-up and kept until the process ends; any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <typeinfo>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"

namespace kestrix {

// One metadata value. Born with count 0; a list or a counted reference takes the first unit.
class TMetadatum : public TListable {
public:
  // The run-time identity of the held value type.
  virtual const std::type_info& GetValueType() const = 0;
  // True when the other value holds the same type and an equal value.
  virtual bool Equals(const TMetadatum& other) const = 0;
  // A new value of the same type holding the same value (count 0: the caller takes the first
  // reference). A text clone shares the text buffer.
  virtual TMetadatum* Clone() const = 0;

  // The value as a number: a number as it is, a text holding a decimal number as that number, any
  // other text and the no-value marker as 0.
  int32_t ReadAsNumber() const;
  // The value as text: a text as it is, a number as its decimal text, the no-value marker as "".
  TString ReadAsText() const;
  // Whether this is a no-value marker (its value type is the untyped pointer).
  bool IsNoValueMarker() const;
};

// A value of type T: `TString` (texts and names, compared ordinally), `int32_t` (numbers, flags
// and times) or `void*` (only the no-value marker).
template <class T> class TConcreteMetadatum final : public TMetadatum {
public:
  explicit TConcreteMetadatum(const T& value) : mValue(value) {}

  // A copy of the held value; callers check `GetValueType` first.
  T GetValue() const { return mValue; }

  const std::type_info& GetValueType() const override { return typeid(T); }
  bool Equals(const TMetadatum& other) const override {
    return other.GetValueType() == typeid(T) &&
           static_cast<const TConcreteMetadatum&>(other).mValue == mValue;
  }
  TMetadatum* Clone() const override { return new TConcreteMetadatum(mValue); }

private:
  T mValue;
};

using TMetadataList = TList<TMetadatum>;
// Key -> list of values, keys in ordinal order (unsigned UTF-16 units; a proper prefix first),
// looked up exactly.
using TMetadataMap = std::map<TString, TPtr<TMetadataList>>;

// Appends the value object itself under the key, creating the key's list when absent; with
// `unique`, nothing happens when a listed value `Equals` it. A value that is already listed
// elsewhere is appended as a clone. Returns whether a value was appended.
bool SAddMetadatum(TMetadataMap& map, const TString& key, const TPtr<TMetadatum>& value,
                   bool unique);
// Empties the target, then copies every key of the source with clones of its values.
void SCopyMetadataMap(const TMetadataMap& source, TMetadataMap& target);
// The sum of the list sizes of the map.
int32_t SCountMetadataValues(const TMetadataMap& map);
// Two maps are equal when they hold the same number of keys and every value listed under a key of
// the left map has an `Equals` partner under that key in the right map (list sizes not compared).
bool SMetadataMapsEqual(const TMetadataMap& left, const TMetadataMap& right);

// Walks every (key, value) pair of a map: keys in map order, values in list order. It holds no
// reference: the map must outlive it and must not change during the walk. A key with an empty
// list ends the walk.
class TMetadataMapIterator {
public:
  // Starts at the first pair.
  explicit TMetadataMapIterator(const TMetadataMap& map);

  // Back to the first pair.
  void Rewind();
  // On to the next pair.
  void Next();
  // Whether the walk is past the last pair.
  bool IsAtEnd() const { return mValue == nullptr; }
  // The current key (a copy).
  TString GetKey() const { return mKey->first; }
  // The current value.
  TMetadatum* GetValue() const { return mValue; }
  // The value type of the current value.
  const std::type_info& GetValueType() const { return mValue->GetValueType(); }
  // Whether the current value is a no-value marker.
  bool IsNoValueMarker() const { return mValue->IsNoValueMarker(); }

private:
  void SettleOnKey();

  const TMetadataMap* mMap;
  TMetadataMap::const_iterator mKey;
  TMetadataList::TIterator mPosition;
  TMetadatum* mValue = nullptr;
};

class TMetadataReadResult;

// The metadata of one library entry; shared by counted references. Every key has at least one
// value and no two values of a key are `Equals` (`SetValues` alone installs a list unchecked).
class TMetadataRec : public TForgetable {
public:
  // Walks every (key, value) pair of a record it keeps alive.
  class TValueIterator : public TMetadataMapIterator {
  public:
    explicit TValueIterator(TMetadataRec* record)
        : TMetadataMapIterator(record->GetEntries()), mRecord(record) {}

  private:
    TPtr<TMetadataRec> mRecord;
  };

  // No keys, scanner version -1, file type 0.
  TMetadataRec() = default;

  // A new empty record.
  static TPtr<TMetadataRec> SNewMetadataRec();
  // A new record with the change set's scanner version and every value of its added map (file
  // type and removed map are not taken).
  static TPtr<TMetadataRec> SMetadataRecFromChangeSet(const TMetadataReadResult& changes);

  // A new record with both integers and clones of every value, in the same order.
  TPtr<TMetadataRec> Clone() const;

  int32_t GetScannerVersion() const { return mScannerVersion; }
  void SetScannerVersion(int32_t version) { mScannerVersion = version; }
  int32_t GetFileType() const { return mFileType; }
  void SetFileType(int32_t type) { mFileType = type; }

  // Puts a clone of the value under the key (creating the key; with `replace` emptying its list
  // first). False, and the list unchanged, when a listed value `Equals` it.
  bool AddValue(const TString& key, const TMetadatum& value, bool replace);
  // Removes the first listed value that `Equals` the given one; an emptied key goes. False when
  // the key is absent or no value matched.
  bool RemoveValue(const TString& key, const TMetadatum& value);
  // Erases the key with its values; false when absent.
  bool RemoveKey(const TString& key);
  // Resets the scanner version to -1 and the file type to 0, then erases every key; true only
  // when there were keys.
  bool Clear();

  bool HasKey(const TString& key) const { return mEntries.count(key) != 0; }
  bool HasKeys() const { return !mEntries.empty(); }
  // The number of values of the key; 0 when absent.
  int32_t GetValueCount(const TString& key) const;
  // The first value of the key, or null when the key is absent or its list empty.
  TMetadatum* GetFirstValue(const TString& key) const;
  // Makes the key refer to the given list (shared, not copied); the list must not be null.
  void SetValues(const TString& key, TMetadataList* values);

  // One stored row of the file database (number, text, key, the key's type word) as a value:
  // "int" and "fileid" keys give the number, every other word the text.
  void AddStoredValue(int32_t number, const TString& text, const TString& key,
                      const TString& typeWord);
  // Appends a new value under the key (creating the key); equal values already listed stay.
  void AppendIntValue(const TString& key, int32_t number);
  void AppendTextValue(const TString& key, const TString& text);

  const TMetadataMap& GetEntries() const { return mEntries; }

private:
  TMetadataMap mEntries;
  int32_t mScannerVersion = -1;
  int32_t mFileType = 0;
};

// A change set: values to take away from a record and values to put in, with an optional new
// scanner version and file type. A value type; copies are deep (no value object is shared).
//
// In the removed map, a no-value marker under a key means "remove that key"; under the all-keys
// key (the empty text) it means "remove every key and reset both integers".
class TMetadataReadResult {
public:
  // The empty change set: both maps empty, scanner version -1, file type 0.
  TMetadataReadResult() = default;
  TMetadataReadResult(const TMetadataReadResult& other);
  TMetadataReadResult& operator=(const TMetadataReadResult& other);
  TMetadataReadResult(TMetadataReadResult&& other) noexcept = default;
  TMetadataReadResult& operator=(TMetadataReadResult&& other) noexcept = default;

  // The process-wide no-value marker (a `TConcreteMetadatum<void*>` holding null).
  static const TMetadatum& SNoValueMarker();
  // The all-keys key: the empty text.
  static const TString& SAllKeysKey();

  // Equal integers and equal maps (by `SMetadataMapsEqual`).
  bool operator==(const TMetadataReadResult& other) const;
  bool operator!=(const TMetadataReadResult& other) const { return !(*this == other); }

  // Both maps empty, scanner version -1 and file type 0.
  bool IsEmpty() const;
  // Back to the empty change set.
  void Clear();

  // Puts the no-value marker under the all-keys key of the removed map (once).
  void MarkAllRemoved();
  // Puts the no-value marker under the key in the removed map (once).
  void MarkKeyRemoved(const TString& key);

  // Nothing for a null record. Otherwise, with `markKeysRemoved`, marks each of the record's
  // keys removed; appends clones of all its values to the added map (no duplicate test) and takes
  // over its scanner version and file type.
  void AddRecord(const TMetadataRec* record, bool markKeysRemoved);
  // Makes this the difference from `before` to `after` (either may be null): values only before
  // go to the removed map, values only after to the added map, each old value pairing with at
  // most one equal new value. The integers are set only where `after` differs from `before`;
  // start from a fresh change set.
  void SetToDifference(const TMetadataRec* before, const TMetadataRec* after);

  void SetScannerVersion(int32_t version) { mScannerVersion = version; }
  int32_t GetScannerVersion() const { return mScannerVersion; }
  bool HasScannerVersion() const { return mScannerVersion != -1; }
  void SetFileType(int32_t type) { mFileType = type; }
  int32_t GetFileType() const { return mFileType; }
  bool HasFileType() const { return mFileType != 0; }

  bool HasAddedKey(const TString& key) const { return mAdded.count(key) != 0; }
  // The number of added values of the key; 0 when absent.
  int32_t GetAddedValueCount(const TString& key) const;
  int32_t GetAddedValueTotal() const { return SCountMetadataValues(mAdded); }
  int32_t GetRemovedValueTotal() const { return SCountMetadataValues(mRemoved); }

  // A new number value under the key in the added map, unless an equal value is listed there.
  void AddIntValue(const TString& key, int32_t value);
  // A new text value under the key in the added map, unless an equal value is listed there.
  void AddTextValue(const TString& key, const TString& value);
  // Marks the key removed, then adds the number.
  void SetIntValue(const TString& key, int32_t value);

  TMetadataMap& GetRemoved() { return mRemoved; }
  const TMetadataMap& GetRemoved() const { return mRemoved; }
  TMetadataMap& GetAdded() { return mAdded; }
  const TMetadataMap& GetAdded() const { return mAdded; }

private:
  TMetadataMap mRemoved;
  TMetadataMap mAdded;
  int32_t mScannerVersion = -1;
  int32_t mFileType = 0;
};

// An immutable text for a key constant (its count never changes, so any thread may copy it).
TString SMakeMetadataKey(const char* name);

// The library's metadata keys, in their order of declaration. Each is an immutable text made at
// start-up, before the static initialisers of any file that includes this header; "any", "size"
// and "document_format" are declared but not used.
inline const TString KMetadataAny = SMakeMetadataKey("any");
inline const TString KMetadataAuthor = SMakeMetadataKey("author");
inline const TString KMetadataTitle = SMakeMetadataKey("title");
inline const TString KMetadataAlbum = SMakeMetadataKey("album");
inline const TString KMetadataArtist = SMakeMetadataKey("artist");
inline const TString KMetadataDescription = SMakeMetadataKey("description");
inline const TString KMetadataLocation = SMakeMetadataKey("location");
inline const TString KMetadataYear = SMakeMetadataKey("year");
inline const TString KMetadataVendor = SMakeMetadataKey("vendor");
inline const TString KMetadataGenre = SMakeMetadataKey("genre");
inline const TString KMetadataType = SMakeMetadataKey("type");
inline const TString KMetadataTypeAlias = SMakeMetadataKey("type-alias");
inline const TString KMetadataDeviceType = SMakeMetadataKey("device-type");
inline const TString KMetadataDeviceName = SMakeMetadataKey("device-name");
inline const TString KMetadataDeviceId = SMakeMetadataKey("device-id");
inline const TString KMetadataUid = SMakeMetadataKey("uid");
inline const TString KMetadataName = SMakeMetadataKey("name");
inline const TString KMetadataDateAdded = SMakeMetadataKey("date-added");
inline const TString KMetadataPublicId = SMakeMetadataKey("public-id");
inline const TString KMetadataDocumentSource = SMakeMetadataKey("document-source");
inline const TString KMetadataLineage = SMakeMetadataKey("lineage");
inline const TString KMetadataLimitations = SMakeMetadataKey("limitations");
inline const TString KMetadataSourcePackage = SMakeMetadataKey("source-package");
inline const TString KMetadataSourceVendor = SMakeMetadataKey("source-vendor");
inline const TString KMetadataSourceProduct = SMakeMetadataKey("source-product");
inline const TString KMetadataSourceProdShort = SMakeMetadataKey("source-prod-short");
inline const TString KMetadataSourceProdId = SMakeMetadataKey("source-prod-id");
inline const TString KMetadataAnnotation = SMakeMetadataKey("annotation");
inline const TString KMetadataPatchName = SMakeMetadataKey("patch-name");
inline const TString KMetadataPatchFile = SMakeMetadataKey("patch-file");
inline const TString KMetadataPatchFolder = SMakeMetadataKey("patch-folder");
inline const TString KMetadataPatchFolderModDate = SMakeMetadataKey("patch-folder-mod-date");
inline const TString KMetadataSize = SMakeMetadataKey("size");
inline const TString KMetadataDocumentFormat = SMakeMetadataKey("document_format");
inline const TString KMetadataIsProtectedFolder = SMakeMetadataKey("is-protected-folder");
inline const TString KMetadataDeviceFolder = SMakeMetadataKey("device-folder");
inline const TString KMetadataPropertiesCfgModDate = SMakeMetadataKey("properties-cfg-moddate");
inline const TString KMetadataIsFavourite = SMakeMetadataKey("is-favourite");
inline const TString KMetadataPackUniqueId = SMakeMetadataKey("pack-unique-id");
inline const TString KMetadataPackDisplayName = SMakeMetadataKey("pack-display-name");
inline const TString KMetadataFolderDisplayName = SMakeMetadataKey("folder-display-name");
inline const TString KMetadataFolderHiddenInBrowse = SMakeMetadataKey("folder-hidden-in-browse");

// All 42 keys in their order of declaration.
const std::vector<TString>& GetMetadataKeys();

} // namespace kestrix
