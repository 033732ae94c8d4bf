// The name hash table: bucket count, newest-first lookups, removal and ordinal keys.
#include <gtest/gtest.h>

#include "core/object.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/hashtable.h"

namespace kestrix {
namespace {

// Carries no data: the tests tell values apart by address and watch their reference counts.
class TValue : public TForgetable {};

TEST(UHashTable, BucketCountZeroMeansTheDefault) {
  EXPECT_EQ(UHashTable(0).BucketCount(), 769);
  EXPECT_EQ(UHashTable().BucketCount(), 769);
  EXPECT_EQ(UHashTable(53).BucketCount(), 53);
}

TEST(UHashTable, NewestEntryWinsAndRemoveUncoversTheOlder) {
  UHashTable table(53);
  TPtr<TValue> first(new TValue);
  TPtr<TValue> second(new TValue);
  table.Insert(first.Get(), TString("Name"));
  table.Insert(second.Get(), TString("Name"));
  // One reference belongs to the local pointer and one to the table's entry, so 1 + 1 = 2.
  EXPECT_EQ(first->ReferenceCount(), 2) << "an entry holds one reference";
  EXPECT_EQ(table.Find(TString("Name")), second.Get());

  // Each call takes out a single entry, the newest under that key, so the older value is found
  // again until a second call removes it too.
  table.Remove(TString("Name"));
  EXPECT_EQ(second->ReferenceCount(), 1) << "the removed entry released its value";
  EXPECT_EQ(table.Find(TString("Name")), first.Get());
  table.Remove(TString("Name"));
  EXPECT_EQ(table.Find(TString("Name")), nullptr);
}

TEST(UHashTable, AbsentKeysAndKeysDifferingInCaseAreDistinct) {
  // With a single bucket all keys share it, so only comparing the keys themselves can tell "name"
  // from "NAME".
  UHashTable table(1);
  TPtr<TValue> lower(new TValue);
  TPtr<TValue> upper(new TValue);
  table.Insert(lower.Get(), TString("name"));
  table.Insert(upper.Get(), TString("NAME"));
  EXPECT_EQ(table.Find(TString("name")), lower.Get());
  EXPECT_EQ(table.Find(TString("NAME")), upper.Get());
  EXPECT_EQ(table.Find(TString("Name")), nullptr);

  // The absent key falls into the same bucket as both entries, and neither may be removed for it.
  table.Remove(TString("Name"));
  EXPECT_EQ(table.Find(TString("name")), lower.Get());
  EXPECT_EQ(table.Find(TString("NAME")), upper.Get());
}

TEST(UHashTable, DestructionReleasesEveryValue) {
  TPtr<TValue> value(new TValue);
  {
    // The inner block ends the table's life before the last count is read.
    UHashTable table;
    table.Insert(value.Get(), TString("a"));
    table.Insert(value.Get(), TString("b"));
    // The same object under two keys is counted once per entry: 1 local + 2 entries = 3.
    EXPECT_EQ(value->ReferenceCount(), 3);
  }
  EXPECT_EQ(value->ReferenceCount(), 1);
}

} // namespace
} // namespace kestrix
