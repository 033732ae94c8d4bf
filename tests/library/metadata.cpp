// Metadata values, records and change sets.
#include "library/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrix {
namespace {

using TText = TConcreteMetadatum<TString>;
using TNumber = TConcreteMetadatum<int32_t>;

// These shared values live as long as the program, so the tables below can hold plain pointers to
// them. They are never put into a list themselves, because records and change sets receive clones.
// kOne and kNumberOne read as the same text, "1", and differ only in type.
const TText kOne(u"1");
const TNumber kNumberOne(1);
const TText kA(u"a");
const TText kB(u"b");

// The record's values as "key=value" lines (numbers as #n), in walk order.
std::string Describe(const TMetadataMap& map) {
  // Each value gets its own "key=value " piece with a trailing space, so a key with two values
  // appears twice, as in "k=a k=b ", and an empty map gives "". The marker is tested first because
  // it reads as empty text and would otherwise print as a bare "key=". The # keeps number 1
  // distinct from text "1".
  std::string text;
  for (TMetadataMapIterator it(map); !it.IsAtEnd(); it.Next()) {
    text += it.GetKey().ToUtf8StdString() + "=";
    if (it.IsNoValueMarker()) {
      text += "*";
    } else if (it.GetValueType() == typeid(int32_t)) {
      text += "#" + it.GetValue()->ReadAsText().ToUtf8StdString();
    } else {
      text += it.GetValue()->ReadAsText().ToUtf8StdString();
    }
    text += " ";
  }
  return text;
}

// Builds a record from key and value pairs; repeating a key adds another value under it. The
// default integers, -1 and 0, are the ones Clear resets to, so a record made without them looks
// unset.
TPtr<TMetadataRec> Record(std::initializer_list<std::pair<const char*, const TMetadatum*>> values,
                          int32_t scannerVersion = -1, int32_t fileType = 0) {
  TPtr<TMetadataRec> record = TMetadataRec::SNewMetadataRec();
  for (const auto& [key, value] : values) {
    // The result is ignored, so a pair equal to an earlier one is dropped silently: listing kA
    // twice under "k" leaves one value.
    record->AddValue(TString(key), *value, false);
  }
  record->SetScannerVersion(scannerVersion);
  record->SetFileType(fileType);
  return record;
}

TEST(TMetadatum, ValuesOfDifferentTypesNeverCompareEqual) {
  EXPECT_FALSE(kOne.Equals(kNumberOne));
  EXPECT_FALSE(kNumberOne.Equals(kOne));
  EXPECT_TRUE(kOne.Equals(TText(u"1")));
  EXPECT_FALSE(kA.Equals(TText(u"A"))); // ordinal, case-sensitive
  // The marker equals a separately built void* value holding null, so equality rests on type and
  // content, not on being the same object.
  EXPECT_TRUE(TMetadataReadResult::SNoValueMarker().Equals(TConcreteMetadatum<void*>(nullptr)));
  EXPECT_FALSE(TMetadataReadResult::SNoValueMarker().Equals(TNumber(0)));
}

TEST(TMetadatum, CheckedReadsConvertValuesOfTheOtherType) {
  const struct {
    TPtr<TMetadatum> value;
    int32_t number;
    const char* text;
  } cases[] = {
      {new TNumber(-42), -42, "-42"},
      {new TText(u"17"), 17, "17"},
      {new TText(u"17 apples"), 0, "17 apples"},
      {new TText(u""), 0, ""},
      {new TText(u"x"), 0, "x"},
      {new TConcreteMetadatum<void*>(nullptr), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text counts as a number only if the whole of it is one: "17" gives 17, but "17 apples" gives
    // 0, not its leading 17. A result of 0 can therefore mean a real zero or a failed conversion.
    EXPECT_EQ(c.value->ReadAsNumber(), c.number);
    EXPECT_EQ(c.value->ReadAsText(), c.text);
  }
}

TEST(TMetadatum, TextCloneSharesTheBufferAndIsAnUnlistedObject) {
  TText text(u"shared text");
  TPtr<TMetadatum> clone = text.Clone();
  EXPECT_NE(clone.Get(), &text);
  EXPECT_EQ(clone->Owner(), nullptr);
  // Comparing what Buffer returns, not the characters, is what shows that the clone shares
  // storage. The cast is valid because cloning a TText yields another TText.
  EXPECT_EQ(static_cast<TText*>(clone.Get())->GetValue().Buffer(), text.GetValue().Buffer());
}

TEST(TMetadataRec, RecordOperationsOnATable) {
  using TStep = std::function<bool(TMetadataRec&)>;
  const struct {
    const char* name;
    TStep step;
    // The step's own return value. Adding an equal value answers false, yet replacing with an
    // equal value answers true although the content ends up the same.
    bool result;
    const char* after;
    // Steps on single keys and values leave the version at 5; only the clear row expects it back
    // at -1.
    int32_t scannerVersion;
  } cases[] = {
      {"add a new value", [](TMetadataRec& r) { return r.AddValue(TString("k"), kB, false); }, true,
       "k=a k=b ", 5},
      {"add an equal value", [](TMetadataRec& r) { return r.AddValue(TString("k"), kA, false); },
       false, "k=a ", 5},
      {"replace with an equal value",
       [](TMetadataRec& r) { return r.AddValue(TString("k"), kA, true); }, true, "k=a ", 5},
      {"replace with another value",
       [](TMetadataRec& r) { return r.AddValue(TString("k"), kB, true); }, true, "k=b ", 5},
      {"text 1 beside number 1",
       [](TMetadataRec& r) { return r.AddValue(TString("n"), kNumberOne, false); }, true,
       "k=a n=#1 ", 5},
      {"remove the last value of a key",
       [](TMetadataRec& r) { return r.RemoveValue(TString("k"), kA); }, true, "", 5},
      {"remove a value not listed", [](TMetadataRec& r) { return r.RemoveValue(TString("k"), kB); },
       false, "k=a ", 5},
      {"remove from an absent key", [](TMetadataRec& r) { return r.RemoveValue(TString("x"), kA); },
       false, "k=a ", 5},
      {"remove a key", [](TMetadataRec& r) { return r.RemoveKey(TString("k")); }, true, "", 5},
      {"remove an absent key", [](TMetadataRec& r) { return r.RemoveKey(TString("x")); }, false,
       "k=a ", 5},
      {"clear", [](TMetadataRec& r) { return r.Clear(); }, true, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a new record holding k=a, so no step sees the effects of an earlier
    // one.
    TPtr<TMetadataRec> record = Record({{"k", &kA}}, 5, 3);
    EXPECT_EQ(c.step(*record), c.result);
    EXPECT_EQ(Describe(record->GetEntries()), c.after);
    EXPECT_EQ(record->GetScannerVersion(), c.scannerVersion);
  }
}

TEST(TMetadataRec, TextAndNumberOneAreBothKept) {
  TPtr<TMetadataRec> record = Record({{"k", &kOne}, {"k", &kNumberOne}});
  EXPECT_EQ(record->GetValueCount(TString("k")), 2);
}

TEST(TMetadataRec, RemovingTheOnlyValueRemovesTheKey) {
  TPtr<TMetadataRec> record = Record({{"k", &kA}});
  // The argument is a new object, so the stored value is found by equality. When the last value
  // goes, its key goes too, and counting the values of an absent key gives 0.
  EXPECT_TRUE(record->RemoveValue(TString("k"), TText(u"a")));
  EXPECT_FALSE(record->HasKey(TString("k")));
  EXPECT_FALSE(record->HasKeys());
  EXPECT_EQ(record->GetValueCount(TString("k")), 0);
}

TEST(TMetadataRec, ClearWithoutKeysResetsTheIntegersAndAnswersFalse) {
  TPtr<TMetadataRec> record = Record({}, 5, 7);
  // The answer tells only whether there were keys to remove. False does not mean the record is
  // unchanged: here the integers still go from 5 and 7 to -1 and 0.
  EXPECT_FALSE(record->Clear());
  EXPECT_EQ(record->GetScannerVersion(), -1);
  EXPECT_EQ(record->GetFileType(), 0);
}

TEST(TMetadataRec, KeysWalkInOrdinalOrderAndTheRecordStoresClones) {
  TText value(u"v");
  TPtr<TMetadataRec> record =
      Record({{"b", &value}, {"B", &value}, {"a", &value}, {"ab", &value}, {"", &value}});
  // Ordinal order compares character codes: the empty key comes first, "B" (0x42) precedes "a"
  // (0x61), and "a" precedes the longer "ab".
  EXPECT_EQ(Describe(record->GetEntries()), "=v B=v a=v ab=v b=v ");
  // The local value was added five times and still has no owner. This matters because it lives on
  // the stack and must not end up belonging to a list.
  EXPECT_EQ(value.Owner(), nullptr);
  EXPECT_NE(record->GetFirstValue(TString("a")), &value);
}

TEST(TMetadataRec, CloneAndIteratorKeepTheirOwnReferences) {
  TPtr<TMetadataRec> record = Record({{"a", &kA}, {"a", &kB}, {"n", &kNumberOne}}, 4, 9);
  TPtr<TMetadataRec> clone = record->Clone();
  TMetadataRec::TValueIterator it(record.Get());
  // Drops the test's own reference before the iterator is used, so the walk below works only if
  // the iterator holds one itself.
  record = nullptr;
  EXPECT_EQ(Describe(clone->GetEntries()), "a=a a=b n=#1 ");
  EXPECT_EQ(clone->GetScannerVersion(), 4);
  EXPECT_EQ(clone->GetFileType(), 9);
  int32_t count = 0;
  for (; !it.IsAtEnd(); it.Next()) {
    ++count;
  }
  // The iterator steps through values, not keys: two under "a" and one under "n" make 3.
  EXPECT_EQ(count, 3);
  // Rewinding works even from the end and returns to the first value of the first key.
  it.Rewind();
  EXPECT_EQ(it.GetKey(), "a");
}

TEST(TMetadataRec, FromChangeSetTakesTheAddedValuesAndTheScannerVersion) {
  TMetadataReadResult changes;
  changes.AddTextValue(TString("k"), TString("a"));
  changes.MarkKeyRemoved(TString("x"));
  changes.SetScannerVersion(3);
  changes.SetFileType(12);
  // Only the added values and the scanner version carry over. The removal of "x" leaves no trace
  // in the record, and file type 12 is not taken, so it stays at 0.
  TPtr<TMetadataRec> record = TMetadataRec::SMetadataRecFromChangeSet(changes);
  EXPECT_EQ(Describe(record->GetEntries()), "k=a ");
  EXPECT_EQ(record->GetScannerVersion(), 3);
  EXPECT_EQ(record->GetFileType(), 0);
}

TEST(TMetadataReadResult, DifferenceOnATable) {
  TPtr<TMetadataRec> none;
  const struct {
    const char* name;
    TPtr<TMetadataRec> before;
    TPtr<TMetadataRec> after;
    // A changed value shows up on both sides: going from a to b lists k=a as removed and k=b as
    // added.
    const char* removed;
    const char* added;
    // The integers stay at -1 and 0 unless the later record brings a different one. Versions 2 and
    // 3 give 3, while 2 and 2 give -1. A file type going from 5 to 0 also reads 0, the same as no
    // change.
    int32_t scannerVersion;
    int32_t fileType;
  } cases[] = {
      {"no before record", none, Record({{"k", &kA}, {"n", &kNumberOne}}, 2, 5), "", "k=a n=#1 ", 2,
       5},
      {"no before record, default integers", none, Record({{"k", &kA}}), "", "k=a ", -1, 0},
      {"no after record", Record({{"k", &kA}}, 2, 5), none, "k=a ", "", -1, 0},
      {"both null", none, none, "", "", -1, 0},
      {"equal records", Record({{"k", &kA}}, 2, 5), Record({{"k", &kA}}, 2, 5), "", "", -1, 0},
      {"a value changed", Record({{"k", &kA}}, 2, 5), Record({{"k", &kB}}, 3, 5), "k=a ", "k=b ", 3,
       0},
      {"text 1 replaced by number 1", Record({{"k", &kOne}}), Record({{"k", &kNumberOne}}), "k=1 ",
       "k=#1 ", -1, 0},
      {"file type back to none", Record({}, 2, 5), Record({}, 2, 0), "", "", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMetadataReadResult changes;
    // Either side may be null. Without an earlier record everything counts as added, and without a
    // later one every value counts as removed.
    changes.SetToDifference(c.before.Get(), c.after.Get());
    EXPECT_EQ(Describe(changes.GetRemoved()), c.removed);
    EXPECT_EQ(Describe(changes.GetAdded()), c.added);
    EXPECT_EQ(changes.GetScannerVersion(), c.scannerVersion);
    EXPECT_EQ(changes.GetFileType(), c.fileType);
  }
}

TEST(TMetadataReadResult, AValueTwiceBeforeAndOnceAfterIsRemovedOnce) {
  // Records never hold a value twice under a key; the shared list installed by SetValues can.
  TPtr<TMetadataRec> before = TMetadataRec::SNewMetadataRec();
  TPtr<TMetadataList> twice = new TMetadataList;
  // Each append gets its own clone, since a metadatum records a single owning list.
  twice->Append(kA.Clone());
  twice->Append(kA.Clone());
  before->SetValues(TString("k"), twice.Get());
  TPtr<TMetadataRec> after = Record({{"k", &kA}});
  TMetadataReadResult changes;
  // Values are paired off one to one: the single a afterwards cancels one of the two before,
  // leaving 2 - 1 = 1 to remove. Merely asking whether a still occurs would find nothing to
  // remove.
  changes.SetToDifference(before.Get(), after.Get());
  EXPECT_EQ(Describe(changes.GetRemoved()), "k=a ");
  EXPECT_EQ(Describe(changes.GetAdded()), "");
}

TEST(TMetadataReadResult, EmptinessAndMarkers) {
  TMetadataReadResult changes;
  EXPECT_TRUE(changes.IsEmpty());
  changes.MarkAllRemoved();
  changes.MarkAllRemoved();
  EXPECT_FALSE(changes.IsEmpty());
  // The mark for all keys is a no-value marker under the empty key of the removed map, and marking
  // twice still leaves one.
  EXPECT_EQ(Describe(changes.GetRemoved()), "=* ");
  EXPECT_NE(changes, TMetadataReadResult());
  changes.Clear();
  EXPECT_TRUE(changes.IsEmpty());
  // An integer away from its default is enough to make a change set count as non-empty, even with
  // no values in it.
  changes.SetFileType(66);
  EXPECT_FALSE(changes.IsEmpty());
}

TEST(TMetadataReadResult, EqualityOnATable) {
  const auto build = [](std::initializer_list<std::pair<const char*, const TMetadatum*>> added,
                        bool markAll = false, int32_t scannerVersion = -1) {
    TMetadataReadResult changes;
    for (const auto& [key, value] : added) {
      // The value is cloned so that the shared constants stay unlisted. The last argument is not
      // AddValue's replace flag: true refuses an equal value, while false lets the row with kA
      // twice build a list of two.
      SAddMetadatum(changes.GetAdded(), TString(key), value->Clone(), false);
    }
    if (markAll) {
      changes.MarkAllRemoved();
    }
    changes.SetScannerVersion(scannerVersion);
    return changes;
  };
  const struct {
    const char* name;
    TMetadataReadResult left;
    TMetadataReadResult right;
    // Values are matched by presence, not by position or number, so {a, b} equals {b, a} and {a,
    // a} equals {a}. Type, keys, markers and scanner version still have to agree.
    bool equal;
  } cases[] = {
      {"both empty", build({}), build({}), true},
      {"same values in another order", build({{"k", &kA}, {"k", &kB}}),
       build({{"k", &kB}, {"k", &kA}}), true},
      {"text 1 against number 1", build({{"k", &kOne}}), build({{"k", &kNumberOne}}), false},
      {"list sizes are not compared", build({{"k", &kA}, {"k", &kA}}), build({{"k", &kA}}), true},
      {"another key", build({{"k", &kA}}), build({{"j", &kA}}), false},
      {"only the all-keys marker", build({}, true), build({}), false},
      {"all-keys marker on both", build({}, true), build({}, true), true},
      {"scanner versions differ", build({}, false, 1), build({}, false, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left != c.right, !c.equal);
  }
}

TEST(TMetadataReadResult, AddRecordOnNullAndWithMarkers) {
  TMetadataReadResult changes;
  // A null record is accepted and adds nothing, not even markers, although the flag asks for them.
  changes.AddRecord(nullptr, true);
  EXPECT_TRUE(changes.IsEmpty());
  TPtr<TMetadataRec> record = Record({{"k", &kA}, {"j", &kB}}, 4, 6);
  // With true, each key of the record also gets a marker in the removed map, so the change set
  // says to drop the old values of j and k and then add the new ones.
  changes.AddRecord(record.Get(), true);
  EXPECT_EQ(Describe(changes.GetRemoved()), "j=* k=* ");
  EXPECT_EQ(Describe(changes.GetAdded()), "j=b k=a ");
  EXPECT_EQ(changes.GetScannerVersion(), 4);
  EXPECT_EQ(changes.GetFileType(), 6);
  EXPECT_EQ(changes.GetAddedValueTotal(), 2);
  // Markers count as removed values, one for each of the two keys.
  EXPECT_EQ(changes.GetRemovedValueTotal(), 2);
}

TEST(TMetadataReadResult, ValueHelpersKeepOneEqualValue) {
  TMetadataReadResult changes;
  changes.AddIntValue(KMetadataIsProtectedFolder, 1);
  changes.AddIntValue(KMetadataIsProtectedFolder, 1);
  // Setting, unlike adding, also marks the key as removed so that old values give way. That is why
  // only this key appears in the removed map below.
  changes.SetIntValue(KMetadataPropertiesCfgModDate, 7);
  EXPECT_EQ(changes.GetAddedValueCount(KMetadataIsProtectedFolder), 1);
  EXPECT_TRUE(changes.HasAddedKey(KMetadataPropertiesCfgModDate));
  EXPECT_EQ(Describe(changes.GetRemoved()), "properties-cfg-moddate=* ");
}

TEST(TMetadataReadResult, ACopyOutlivesItsSourceWithValuesOfItsOwn) {
  // Allocated on the heap so that it can be destroyed while both copies are still in use.
  auto* source = new TMetadataReadResult;
  source->AddTextValue(TString("k"), TString("a"));
  source->MarkKeyRemoved(TString("j"));
  source->SetFileType(9);
  TMetadataReadResult copy(*source);
  TMetadataReadResult assigned;
  // Assigning to an existing object exercises the assignment operator, where the line above used
  // the copy constructor.
  assigned = *source;
  EXPECT_NE(copy.GetAdded().at(TString("k"))->First(),
            source->GetAdded().at(TString("k"))->First());
  delete source;
  EXPECT_EQ(Describe(copy.GetAdded()), "k=a ");
  EXPECT_EQ(Describe(assigned.GetRemoved()), "j=* ");
  EXPECT_EQ(copy.GetFileType(), 9);
  EXPECT_EQ(copy, assigned);
}

TEST(SAddMetadatum, AListedValueIsAppendedAsAClone) {
  TMetadataMap first;
  TMetadataMap second;
  TPtr<TMetadatum> value = kA.Clone();
  // A value that is in no list yet is taken as it is, so the first map's list becomes its owner.
  EXPECT_TRUE(SAddMetadatum(first, TString("k"), value, true));
  EXPECT_FALSE(SAddMetadatum(first, TString("k"), kA.Clone(), true));
  // The value already belongs to the first list, so the second map receives a clone and the owner
  // stays unchanged.
  EXPECT_TRUE(SAddMetadatum(second, TString("k"), value, true));
  EXPECT_EQ(value->Owner(), first.at(TString("k")).Get());
  EXPECT_NE(second.at(TString("k"))->First(), value.Get());
}

TEST(Metadata, FortyTwoDistinctKeysInDeclarationOrder) {
  const std::vector<TString>& keys = GetMetadataKeys();
  // A fatal check, because the indexing below would run out of range on a shorter list.
  ASSERT_EQ(keys.size(), 42u);
  EXPECT_EQ(keys.front(), "any");
  // Pins a position in the middle, so a key inserted or moved across it is noticed even if both
  // ends stay the same.
  EXPECT_EQ(keys[33], "document_format");
  EXPECT_EQ(keys.back(), "folder-hidden-in-browse");
  for (size_t i = 0; i < keys.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a key with itself: 42 * 41 / 2 = 861
    // comparisons.
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(keys[i], keys[j]);
    }
  }
}

} // namespace
} // namespace kestrix
