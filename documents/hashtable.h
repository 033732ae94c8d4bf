// UHashTable: names (TString) mapped to shared objects (TForgetable) through chained buckets.
//
// The class registry indexes each class's members by name with one (53 buckets), the schema its
// class models by class name and by element name (769 buckets). The bucket count is fixed at
// construction; a key's bucket is its TString::Hash modulo the count. The same key may be entered
// several times: an entry never replaces another, and lookups see the newest.
//
//   UHashTable members(53);
//   members.Insert(descriptor, TString("Variant"));   // the table holds a reference
//   auto* found = static_cast<AComponentData*>(members.Find(TString("Variant")));
//
// The table owns its entries and each entry holds one counted reference to its value, released
// when the entry is removed or the table goes. Keys compare ordinally (case matters).
// Thread-safety: none; one thread at a time. Not copyable.
#pragma once

#include <cstdint>
#include <memory>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"

namespace kestrix {

class UHashTable {
public:
  // One entry: the key and a counted reference to the value.
  class THashElem : public TListable {
  public:
    THashElem(TForgetable* value, const TString& key) : mValue(value), mKey(key) {}

    TForgetable* Value() const { return mValue.Get(); }
    const TString& Key() const { return mKey; }

  private:
    TPtr<TForgetable> mValue;
    TString mKey;
  };

  // The default bucket count, used for a count of 0.
  static constexpr int32_t KDefaultBucketCount = 769;

  // A table with the bucket count (0 or less: 769).
  explicit UHashTable(int32_t bucketCount = 0);
  ~UHashTable();
  UHashTable(const UHashTable&) = delete;
  UHashTable& operator=(const UHashTable&) = delete;

  // Adds an entry at the front of the key's bucket; older entries with the key stay behind it.
  void Insert(TForgetable* value, const TString& key);
  // Removes the newest entry with the key, releasing its value reference; nothing when absent.
  void Remove(const TString& key);
  // The value of the newest entry with the key, or null; no reference is added for the caller.
  TForgetable* Find(const TString& key) const;

  int32_t BucketCount() const { return mBucketCount; }

private:
  TList<THashElem>& BucketOf(const TString& key) const;

  int32_t mBucketCount;
  std::unique_ptr<TList<THashElem>[]> mBuckets;
};

} // namespace kestrix
