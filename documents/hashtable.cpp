// The name hash table.
#include "documents/hashtable.h"

namespace kestrix {

// mBucketCount is declared before mBuckets, so the corrected count is already in place when the
// array is sized: a request for -5 buckets allocates 769.
UHashTable::UHashTable(int32_t bucketCount)
    : mBucketCount(bucketCount > 0 ? bucketCount : KDefaultBucketCount),
      mBuckets(std::make_unique<TList<THashElem>[]>(static_cast<size_t>(mBucketCount))) {}

UHashTable::~UHashTable() {
  for (int32_t i = 0; i < mBucketCount; ++i) {
    mBuckets[i].Clear();
  }
}

TList<UHashTable::THashElem>& UHashTable::BucketOf(const TString& key) const {
  // The count is at least 1, so the cast keeps its value and the modulo never divides by zero.
  return mBuckets[key.Hash() % static_cast<uint32_t>(mBucketCount)];
}

void UHashTable::Insert(TForgetable* value, const TString& key) {
  BucketOf(key).Prepend(new THashElem(value, key));
}

void UHashTable::Remove(const TString& key) {
  TList<THashElem>& bucket = BucketOf(key);
  UConstIterator position(bucket);
  for (position.SetToFirst(); !position.IsAtEnd(); position.Next()) {
    if (TList<THashElem>::SAt(position)->Key() == key) {
      bucket.RemoveAt(position);
      // Stop after one removal: the position stood on the entry just removed, and an older entry
      // with the same key has to stay, to be found again by Find.
      return;
    }
  }
}

TForgetable* UHashTable::Find(const TString& key) const {
  for (const THashElem* entry : BucketOf(key)) {
    if (entry->Key() == key) {
      return entry->Value();
    }
  }
  return nullptr;
}

} // namespace kestrix
