// The class registry with registered test classes, compound objects, member descriptors and the
// metadata extractor registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/geometry.h"
#include "core/string.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/list.h"
#include "documents/schema.h"
#include "library/metadata.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/testclasses.h"

namespace kestrix {
namespace {

// A base class with a saved and a not-saved member.
class TBase : public ACompound {
  KESTRIX_COMPOUND_CLASS(TBase)
  static void SInitClass();

  TString mTitle;
  // Registered with KMemberNotSaved, which makes it the example of a member that a clone carries
  // but the stored model leaves out.
  int32_t mScratch = 0;
};

// A class derived from it with a member of its own.
class TDerived : public TBase {
  KESTRIX_COMPOUND_CLASS(TDerived)
  static void SInitClass();

  int32_t mExtra = 0;
};

// A member of every base type.
class TAllTypes : public ACompound, public test::TEveryBaseTypeFields {
  KESTRIX_COMPOUND_CLASS(TAllTypes)
  static void SInitClass();
};

// A class whose sub-compound member holds a TAllTypes, and which refers to its own class.
class TOwner : public ACompound {
  KESTRIX_COMPOUND_CLASS(TOwner)
  static void SInitClass();

  TOwner() {
    // Binding comes before the first Attach, so the glue knows which member it is. An unbound glue
    // reports its path as "Unregistered".
    BindMemberDescriptors();
    // Every owner starts with a content of its own, while mpNext stays empty: making another
    // TOwner here would call this constructor without end.
    mpContent.Attach(SMakeCompound<TAllTypes>().Get());
  }

  int32_t mNumber = 0;
  AMemberBase mpContent;
  AMemberBase mpNext;
};

// A member that lies in a part-object pointing back at the compound.
class TWithPart : public ACompound {
public:
  struct TPart {
    // The part lies in memory of its own, so an offset cannot lead from it to the compound. This
    // pointer is the way back and has to be set before a member of the part is asked for its
    // owner.
    TWithPart* mBack = nullptr;
    int32_t mValue = 0;
  };

  KESTRIX_COMPOUND_CLASS(TWithPart)
  static void SInitClass();

  // The initialiser of mpPart has run before this body, so the part already exists.
  TWithPart() { mpPart->mBack = this; }
  // The compound owns the part and has to delete it, since mpPart is a plain pointer.
  ~TWithPart() override { delete mpPart; }

  double mOwn = 0;
  TPart* mpPart = new TPart;
};

// A list class and a class below it.
class TItems : public AListBase {
  KESTRIX_COMPOUND_CLASS(TItems)
};

class TSortedItems : public TItems {
  KESTRIX_COMPOUND_CLASS(TSortedItems)
};

// Marks TOwner as a root of the schema while the classes are initialised.
void MarkOwnerInSchema() {
  // Runs as the second initialisation callback that TOwner registers, after its members have been
  // described.
  TOwner::sClassData.MarkInSchema();
}

TClassData TBase::sClassData("TBase", &ACompound::sClassData, &SMakeCompound<TBase>,
                             &TBase::SInitClass);
TClassData TDerived::sClassData("TDerived", &TBase::sClassData, &SMakeCompound<TDerived>,
                                &TDerived::SInitClass);
TClassData TAllTypes::sClassData("TAllTypes", &ACompound::sClassData, &SMakeCompound<TAllTypes>,
                                 &TAllTypes::SInitClass);
TClassData TOwner::sClassData("TOwner", &ACompound::sClassData, &SMakeCompound<TOwner>,
                              &TOwner::SInitClass);
TClassData TWithPart::sClassData("TWithPart", &ACompound::sClassData, &SMakeCompound<TWithPart>,
                                 &TWithPart::SInitClass);
// The list classes have neither a maker nor an initialisation function: no member is added for
// them and no test creates one.
TClassData TItems::sClassData("TItems", &AListBase::sClassData, nullptr, nullptr, KKindList, true);
TClassData TSortedItems::sClassData("TSortedItems", &TItems::sClassData, nullptr, nullptr,
                                    KKindList, true);

// For members that lie directly in the compound: -1 says that no pointer to a part has to be
// followed, and the 0 for the way back is then unused. Sub-compound members pass type code 0 in
// place of the default.
template <class C, class M>
void AddPlainMember(M C::*member, const char* name, const TClassId& type, int32_t flags = 0,
                    int32_t typeCode = KTypeCodeRegistered) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type, typeCode,
                          flags);
}

void TBase::SInitClass() {
  AddPlainMember(&TBase::mTitle, "mTitle", TClassId::SString());
  AddPlainMember(&TBase::mScratch, "mScratch", TClassId::SInt(), KMemberNotSaved);
  // The alias becomes the external name of the model, and GetTypeName returns it in place of
  // "Base".
  sClassData.SetAlias(TString("BaseElement"));
}

void TDerived::SInitClass() {
  AddPlainMember(&TDerived::mExtra, "mExtra", TClassId::SInt());
}

void TAllTypes::SInitClass() {
  test::AddEveryBaseTypeMember<TAllTypes>();
}

void TOwner::SInitClass() {
  AddPlainMember(&TOwner::mNumber, "mNumber", TClassId::SInt(), KMemberXmlAttribute);
  AddPlainMember(&TOwner::mpContent, "mpContent", TClassId("AllTypes"), 0, 0);
  // The class refers to itself by name, so its record does not have to be complete at this point.
  // It also gives the schema a cycle to deal with.
  AddPlainMember(&TOwner::mpNext, "mpNext", TClassId("Owner"), 0, 0);
  sClassData.SetSecondInitCallback(&MarkOwnerInSchema);
}

void TWithPart::SInitClass() {
  AddPlainMember(&TWithPart::mOwn, "mOwn", TClassId::SDouble());
  // The three offsets are the steps to the value and back: the pointer to the part within the
  // compound, the back pointer within the part, and the value within the part. The element name
  // PartValue differs from the member name, so both lookups can be told apart.
  sClassData.AddMember(MemberOffsetOf(&TWithPart::mpPart), MemberOffsetOf(&TPart::mBack),
                       MemberOffsetOf(&TPart::mValue), TString("mValue"), TString("PartValue"),
                       TClassId::SInt(), KTypeCodeRegistered, 0);
}

class Compound : public testing::Test {
protected:
  // Once for the suite, because the records hold no members, descendants or models until the
  // classes are initialised.
  static void SetUpTestSuite() { TClassData::SInitAllClasses(); }
};

std::vector<std::string> MemberNames(const TClassData& record) {
  std::vector<std::string> names;
  for (const AComponentData* member : record.GetMembers()) {
    // Joins name and index, for example "Title@0", so one comparison covers the order, the
    // stripped prefix and the numbering.
    names.push_back(member->GetName().ToUtf8StdString() + "@" + std::to_string(member->GetIndex()));
  }
  return names;
}

std::vector<std::string> DescendantNames(const TBaseTypeList<TClassData*>& records) {
  std::vector<std::string> names;
  for (const auto* node : records) {
    names.push_back(node->Value()->GetClassId().GetName().ToUtf8StdString());
  }
  return names;
}

TEST_F(Compound, InheritedMembersComeFirstWithTheirIndices) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(MemberNames(TBase::sClassData), (Names{"Title@0", "Scratch@1"}));
  EXPECT_EQ(MemberNames(TDerived::sClassData), (Names{"Title@0", "Scratch@1", "Extra@2"}));
  // Numbering goes on after the inherited members: Title is 0, Scratch is 1, and the class's own
  // Extra is 2.
  EXPECT_EQ(TDerived::sClassData.FindMember(TString("Extra"))->GetIndex(), 2);
  EXPECT_EQ(TDerived::sClassData.GetMemberAt(0)->GetName(), "Title");
  EXPECT_EQ(TDerived::sClassData.GetMemberAt(2)->GetName(), "Extra");
  // An index just past the end gives null, so callers can probe for a member without asking for
  // the count first.
  EXPECT_EQ(TDerived::sClassData.GetMemberAt(3), nullptr);
  EXPECT_NE(TDerived::sClassData.GetMemberAt(0), TBase::sClassData.GetMemberAt(0))
      << "inherited descriptors are copies";
  // One member for each of the 18 base types, so ArrayBool, added last, has index 17.
  EXPECT_EQ(TAllTypes::sClassData.GetMembers().Count(), 18);
  EXPECT_EQ(TAllTypes::sClassData.FindMember(TString("ArrayBool"))->GetIndex(), 17);
}

TEST_F(Compound, NotSavedMemberIsFoundByNameButLeftOutOfTheModel) {
  const AComponentData* const scratch = TDerived::sClassData.FindMember(TString("Scratch"));
  ASSERT_NE(scratch, nullptr);
  EXPECT_EQ(scratch->GetIndex(), 1);
  const ACompoundModel* const model = TDerived::sClassData.GetModel();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->GetClass(), TClassId("Derived"));
  // The record has three members and the model two, because Scratch is left out. Positions in a
  // model are therefore not the indices of the record: Extra is 2 in the record but second in the
  // model.
  EXPECT_EQ(model->GetMembers().Count(), 2);
  EXPECT_EQ(model->FindMember(TString("Scratch")), nullptr);
  EXPECT_EQ(model->FindMember(TString("Extra"))->GetClass(), TClassId::SInt());
  EXPECT_EQ(model->FindMember(TString("Title"))->GetTypeCode(), KTypeCodeRegistered);
  EXPECT_EQ(TBase::sClassData.GetModel()->GetExternalName(), "BaseElement");
  EXPECT_EQ(TItems::sClassData.GetModel()->GetKind(), KKindList);
  EXPECT_EQ(TWithPart::sClassData.GetModel()->FindMemberByElementName(TString("PartValue")),
            TWithPart::sClassData.GetModel()->FindMember(TString("Value")));
}

TEST_F(Compound, DescendantsAreListedByEveryAncestorButTheRoot) {
  using Names = std::vector<std::string>;
  // The root is an ancestor of every class here but keeps no list, so code that wants all classes
  // cannot get them from its descendants.
  EXPECT_TRUE(ACompound::sClassData.GetDescendants().IsEmpty());
  EXPECT_EQ(DescendantNames(TBase::sClassData.GetDescendants()), (Names{"Derived"}));
  EXPECT_EQ(DescendantNames(TItems::sClassData.GetDescendants()), (Names{"SortedItems"}));
  // Both Items and SortedItems are counted: a class is listed by its grandparent as well as by its
  // parent.
  EXPECT_EQ(DescendantNames(AListBase::sClassData.GetDescendants()).size(), 2u);
  EXPECT_TRUE(AByteBag::sClassData.GetDescendants().IsEmpty());
  EXPECT_EQ(TDerived::sClassData.GetParent(), &TBase::sClassData);
  EXPECT_EQ(ACompound::sClassData.GetParent(), &ACompound::sClassData);
}

TEST_F(Compound, LookupsByClassIdByNameAndByKind) {
  EXPECT_EQ(TClassData::SFind(TClassId("Derived")), &TDerived::sClassData);
  EXPECT_EQ(TClassData::SFind(TClassId("TDerived")), nullptr);
  // Base types have no record, even though they share the id type with the classes.
  EXPECT_EQ(TClassData::SFind(TClassId::SInt()), nullptr);
  EXPECT_EQ(TClassData::SFindByName(TString("SortedItems")), &TSortedItems::sClassData);
  EXPECT_EQ(TClassData::SFindByName(TString("sorteditems")), nullptr);

  // A class counts as a kind of itself even when it is not registered, as "Unknown" with "Unknown"
  // shows. In every other pair an unregistered name on either side gives false.
  const struct {
    const char* type;
    const char* base;
    bool kind;
  } cases[] = {
      {"Derived", "Base", true},         {"Derived", "Compound", true},
      {"Derived", "Derived", true},      {"Base", "Derived", false},
      {"SortedItems", "ListBase", true}, {"ListBase", "Compound", true},
      {"Compound", "ListBase", false},   {"Unknown", "Unknown", true},
      {"Unknown", "Compound", false},    {"Derived", "Unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.base);
    EXPECT_EQ(TClassData::SIsKindOf(TClassId(c.type), TClassId(c.base)), c.kind);
  }
  EXPECT_TRUE(IsRegisteredClass(TClassId("Owner")));
  EXPECT_FALSE(IsRegisteredClass(TClassId("Nothing")));
  // ListBase is registered but abstract, so the result is null and has to be checked before use.
  EXPECT_EQ(CreateInstance(TClassId("ListBase")).Get(), nullptr);
  EXPECT_EQ(CreateInstance(TClassId("Derived"))->GetClassId(), TClassId("Derived"));
}

TEST_F(Compound, SchemaHoldsTheMarkedClassesAndWhatTheirMembersReach) {
  ASSERT_NE(ASchema::SCurrent(), nullptr);
  std::vector<std::string> names;
  for (const TPtr<ACompoundModel>& model : ASchema::SCurrent()->GetClasses()) {
    names.push_back(model->GetClass().GetName().ToUtf8StdString());
  }
  // Only Owner was marked. AllTypes came in through the member mpContent, and the member mpNext,
  // which leads back to Owner, added no second entry.
  EXPECT_EQ(names, (std::vector<std::string>{"AllTypes", "Owner"}));
  EXPECT_TRUE(TAllTypes::sClassData.IsInSchema());
  EXPECT_FALSE(TDerived::sClassData.IsInSchema());
  EXPECT_EQ(ASchema::SCurrent()->FindClass(TString("Owner")), TOwner::sClassData.GetModel());
  EXPECT_EQ(ASchema::SCurrent()->GetTranslatorCount(), KSchemaCountUnknown);
}

TEST_F(Compound, SecondInitialisationLeavesTheRegistryAsItWas) {
  // The addresses are kept so that the checks below can tell an untouched schema and model from
  // equal ones that were built anew.
  ASchema* const schema = ASchema::SCurrent();
  const ACompoundModel* const model = TDerived::sClassData.GetModel();
  TClassData::SInitAllClasses();
  // Still three: a second pass that ran the initialisation functions again would have added the
  // members twice.
  EXPECT_EQ(TDerived::sClassData.GetMembers().Count(), 3);
  EXPECT_EQ(TBase::sClassData.GetDescendants().Count(), 1);
  EXPECT_EQ(TDerived::sClassData.GetModel(), model);
  EXPECT_EQ(ASchema::SCurrent(), schema);
}

// Compound objects ---------------------------------------------------------------------------

TOwner* MakeChain(TPtr<ACompound>& root) {
  // The caller's pointer keeps the whole chain alive. The result is a plain pointer to the second
  // owner and is valid only as long as root holds the first.
  root = SMakeCompound<TOwner>();
  auto* const owner = static_cast<TOwner*>(root.Get());
  owner->mpNext.Attach(SMakeCompound<TOwner>().Get());
  return static_cast<TOwner*>(owner->mpNext.GetObject());
}

TEST_F(Compound, CompoundsKnowTheirOwnersAndPaths) {
  TPtr<ACompound> root;
  TOwner* const middle = MakeChain(root);
  auto* const leaf = static_cast<TAllTypes*>(middle->mpContent.GetObject());

  EXPECT_EQ(root->GetOwnerDepth(), 0);
  EXPECT_EQ(middle->GetOwnerDepth(), 1);
  EXPECT_EQ(leaf->GetOwnerDepth(), 2);
  EXPECT_EQ(root->GetRoot(), root.Get());
  EXPECT_EQ(leaf->GetRoot(), root.Get());
  EXPECT_EQ(leaf->GetOwner(), middle);
  EXPECT_TRUE(leaf->IsWithin(leaf));
  EXPECT_TRUE(leaf->IsWithin(root.Get()));
  EXPECT_FALSE(root->IsWithin(leaf));
  // The search begins at the owner, not at the compound itself. That is why middle, an Owner too,
  // finds root, and root finds nothing.
  EXPECT_EQ(leaf->FindOwnerOfClass(TClassId("Owner")), middle);
  // A base class matches as well, and the nearest owner wins, so this is middle and not root.
  EXPECT_EQ(leaf->FindOwnerOfClass(TClassId("Compound")), middle);
  EXPECT_EQ(middle->FindOwnerOfClass(TClassId("Owner")), root.Get());
  EXPECT_EQ(root->FindOwnerOfClass(TClassId("Owner")), nullptr);
  EXPECT_TRUE(middle->IsOfClass(TClassId("Compound")));
  EXPECT_FALSE(middle->IsOfClass(TClassId("AllTypes")));

  EXPECT_EQ(root->GetPathComponent(), "");
  // Path components use the member name as it is declared, "mpNext", while GetMemberNameInOwner
  // drops the prefix and gives "Content" for mpContent.
  EXPECT_EQ(middle->GetPathComponent(), "mpNext");
  EXPECT_EQ(leaf->GetPathComponent(), "mpContent");
  // mNumber has index 0, so mpContent has 1.
  EXPECT_EQ(leaf->GetMemberIndexInOwner(), 1);
  EXPECT_EQ(leaf->GetMemberNameInOwner(), "Content");
  EXPECT_EQ(middle->GetGlueFlags(), 0);
  // Never bound to a descriptor and never attached, so it has only a placeholder for a path and no
  // owner.
  AMemberBase unbound;
  EXPECT_EQ(unbound.GetPathComponent(), "Unregistered");
  EXPECT_EQ(unbound.GetOwner(), nullptr);
}

TEST_F(Compound, MembersAreReachedByNameIndexAndPosition) {
  TPtr<ACompound> root;
  TOwner* const middle = MakeChain(root);
  auto* const owner = static_cast<TOwner*>(root.Get());
  EXPECT_EQ(owner->GetMember(TString("Number")), &owner->mNumber);
  // Gives the address of the glue member itself; the compound behind it comes from
  // GetMemberCompound.
  EXPECT_EQ(owner->GetMemberAt(1), &owner->mpContent);
  EXPECT_EQ(owner->GetMember(TString("Missing")), nullptr);
  EXPECT_EQ(owner->GetMemberCompound(TString("Next")), middle);
  EXPECT_EQ(owner->GetMemberCompound(TString("Number")), nullptr) << "a base-type member";
  EXPECT_EQ(owner->GetMemberCompound(TString("Missing")), nullptr);
  EXPECT_EQ(owner->GetMemberCompoundAt(2), middle);
  // The member is declared but empty. A registered index does not mean that there is a compound
  // behind it.
  EXPECT_FALSE(middle->HasMemberCompoundAt(2)) << "the chain ends here";
  EXPECT_TRUE(middle->HasMemberCompoundAt(1));
  EXPECT_EQ(owner->GetPositionOfMember(2), 2);
  // No member has the index 7, and -1 says so without an error.
  EXPECT_EQ(owner->GetPositionOfMember(7), -1);
  EXPECT_EQ(owner->GetTypeName(), "Owner");
  EXPECT_EQ(SMakeCompound<TBase>()->GetTypeName(), "BaseElement");
}

TEST_F(Compound, CloneCopiesEveryMemberAndSharesBuffers) {
  TPtr<ACompound> root;
  MakeChain(root);
  auto* const owner = static_cast<TOwner*>(root.Get());
  owner->mNumber = 5;
  auto* const content = static_cast<TAllTypes*>(owner->mpContent.GetObject());
  content->mBool = true;
  content->mInt = -7;
  content->mFloat = 1.5f;
  content->mChar = u'\u00e9';
  content->mString = TString("text");
  content->mPoint = {3, 4};
  content->mRect = {1, 2, 3, 4};
  content->mDouble = 2.25;
  content->mInt64 = INT64_MIN;
  content->mClassId = TClassId("Owner");
  const int32_t numbers[] = {1, 2, 3};
  content->mArray32 = TArray<int32_t>::SFromElements(numbers, 3);
  const bool flags[] = {true, false};
  content->mArrayBool = TArray<bool>::SFromElements(flags, 2);

  TPtr<ACompound> copy = root->Clone();
  auto* const copied = static_cast<TOwner*>(copy.Get());
  ASSERT_NE(copied, owner);
  EXPECT_EQ(copied->mNumber, 5);
  auto* const copiedContent = static_cast<TAllTypes*>(copied->mpContent.GetObject());
  ASSERT_NE(copiedContent, content);
  // Each copied sub-compound must belong to the copy. If the owner were copied along with the
  // other values, the new content would point back into the original.
  EXPECT_EQ(copiedContent->GetOwner(), copied);
  EXPECT_TRUE(copiedContent->mBool);
  EXPECT_EQ(copiedContent->mInt, -7);
  EXPECT_EQ(copiedContent->mFloat, 1.5f);
  EXPECT_EQ(copiedContent->mChar, u'\u00e9');
  EXPECT_EQ(copiedContent->mPoint, (TBasicPoint<int32_t>{3, 4}));
  EXPECT_EQ(copiedContent->mRect, (TBasicRect<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(copiedContent->mDouble, 2.25);
  EXPECT_EQ(copiedContent->mInt64, INT64_MIN);
  EXPECT_EQ(copiedContent->mClassId, TClassId("Owner"));
  EXPECT_EQ(copiedContent->mString.Buffer(), content->mString.Buffer());
  // One reference from the original and one from the copy. Keeping another handle to the string in
  // this test would raise the number and break the check.
  EXPECT_EQ(content->mString.Buffer()->refCount, 2);
  EXPECT_EQ(copiedContent->mArray32.Buffer(), content->mArray32.Buffer());
  EXPECT_EQ(content->mArray32.Buffer()->refCount, 2);
  EXPECT_EQ(copiedContent->mArrayBool, content->mArrayBool);
  ASSERT_NE(copied->mpNext.GetObject(), nullptr) << "the sub-compound was made and copied";
  EXPECT_EQ(copied->mpNext.GetObject()->GetOwner(), copied);

  // The smart pointer holds the object while the test works with the plain pointer taken from it.
  TPtr<ACompound> keep = SMakeCompound<TBase>();
  auto* const base = static_cast<TBase*>(keep.Get());
  base->mScratch = 9;
  EXPECT_EQ(static_cast<TBase*>(base->Clone().Get())->mScratch, 9) << "not-saved members too";
  TPtr<ACompound> saved = SMakeCompound<TBase>();
  // With false as second argument the members marked as not saved are skipped, so mScratch keeps
  // the 0 it was constructed with.
  saved->CopyFrom(*base, false);
  EXPECT_EQ(static_cast<TBase*>(saved.Get())->mScratch, 0);
}

TEST_F(Compound, TotalSizeAddsEverySubCompound) {
  TPtr<ACompound> root;
  MakeChain(root);
  const int32_t owner = static_cast<int32_t>(sizeof(TOwner));
  const int32_t content = static_cast<int32_t>(sizeof(TAllTypes));
  // The chain has two owners, and each one made a content of its own in its constructor, hence two
  // of both sizes.
  EXPECT_EQ(root->GetTotalSize(), 2 * owner + 2 * content);
  EXPECT_EQ(SMakeCompound<TAllTypes>()->GetTotalSize(), content);
}

TEST_F(Compound, ReleasingAGlueDeletesTheSubCompound) {
  TPtr<ACompound> root = SMakeCompound<TOwner>();
  auto* const owner = static_cast<TOwner*>(root.Get());
  // This second reference keeps the compound alive after the glue lets go, so its state can still
  // be looked at. The count then falls from 2 to 1.
  TPtr<ACompound> watched(owner->mpContent.GetObject());
  EXPECT_EQ(watched->ReferenceCount(), 2);
  owner->mpContent.Release();
  EXPECT_FALSE(watched->HasGlue());
  EXPECT_EQ(watched->ReferenceCount(), 1);
}

TEST_F(Compound, OwnerOfMemberAddressIsTheCompound) {
  TPtr<ACompound> withPart = SMakeCompound<TWithPart>();
  auto* const compound = static_cast<TWithPart*>(withPart.Get());
  const AComponentData* const own = TWithPart::sClassData.FindMember(TString("Own"));
  const AComponentData* const inPart = TWithPart::sClassData.FindMember(TString("Value"));
  ASSERT_NE(inPart, nullptr);
  EXPECT_EQ(own->MemberAddress(compound), &compound->mOwn);
  EXPECT_EQ(inPart->MemberAddress(compound), &compound->mpPart->mValue);
  EXPECT_EQ(own->OwnerOf(own->MemberAddress(compound)), compound);
  // The address leads through mpPart to the value, and the way back goes through mBack. For mOwn
  // above, the offset is enough in both directions.
  EXPECT_EQ(inPart->OwnerOf(inPart->MemberAddress(compound)), compound);
}

// A stored member of a part-object goes into the part-object, also when the scalars of a compound
// are read in place from memory, in one run with a member of the compound itself.
TEST_F(Compound, MembersOfAPartObjectAreReadIntoThePart) {
  TPtr<ACompound> written = SMakeCompound<TWithPart>();
  auto& source = static_cast<TWithPart&>(*written);
  // The two values differ from the zeros of a new object, so a member that was not read would be
  // noticed.
  source.mOwn = 2.5;
  source.mpPart->mValue = 41;
  const std::string bytes = test::BytesWrittenBy(
      [&](AStreamDevice* device) { written->Write(device, KStreamTypeBinary, -1, 0, false); });
  TPtr<ACompound> read =
      SReadDocument(test::MemoryReading(bytes).Get(), TClassId("WithPart"), false, nullptr);
  ASSERT_TRUE(read);
  const auto& copy = static_cast<const TWithPart&>(*read);
  EXPECT_EQ(copy.mOwn, 2.5);
  EXPECT_EQ(copy.mpPart->mValue, 41);
  // The part made by the constructor has to be filled and not replaced or overwritten, or its back
  // pointer would no longer lead to the new compound.
  EXPECT_EQ(copy.mpPart->mBack, &copy);
}

TEST_F(Compound, AbstractClassesMakeNoInstance) {
  const TClassData* const records[] = {&ACompound::sClassData, &AListBase::sClassData,
                                       &AByteBag::sClassData};
  // The kinds stand in the same order as the records above: compound, list, byte bag.
  const int32_t kinds[] = {0, -1, -2};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(records[i]->IsAbstract());
    EXPECT_EQ(ACompound::SNewInstanceOf(*records[i]).Get(), nullptr);
    EXPECT_EQ(records[i]->GetKind(), kinds[i]);
  }
}

// Metadata extractors ------------------------------------------------------------------------

class TExtractor : public ICompoundMetadataExtractor {
public:
  explicit TExtractor(int32_t fileType) : mFileType(fileType) {}
  TMetadataReadResult ExtractMetadata(const ACompound&) override {
    TMetadataReadResult result;
    // The number serves only as a mark that shows which extractor was asked.
    result.SetFileType(mFileType);
    return result;
  }

private:
  int32_t mFileType;
};

TEST_F(Compound, ExtractorsAreFoundThroughBaseClassesAndTheFirstRegistrationStays) {
  // The registry is shared by the whole process, so it is emptied first and holds nothing that
  // another test has registered.
  SResetCompoundMetadataExtractorRegistry();
  ICompoundMetadataExtractorRegistry& registry = SGetCompoundMetadataExtractorRegistry();
  TPtr<TExtractor> first(new TExtractor(3));
  TPtr<TExtractor> second(new TExtractor(4));
  registry.Register(TClassId("Base"), first.Get());
  // The class already has an extractor, so this registration has no effect and no error is raised.
  registry.Register(TClassId("Base"), second.Get());

  // Nothing was registered for Derived; the search goes up to its parent Base. Owner has no such
  // ancestor and gets null.
  EXPECT_EQ(registry.Find(TClassId("Derived")), first.Get());
  EXPECT_EQ(registry.Find(TClassId("Base")), first.Get());
  EXPECT_EQ(registry.Find(TClassId("Owner")), nullptr);
  EXPECT_EQ(registry.Find(TClassId("Unregistered")), nullptr);

  EXPECT_EQ(ExtractMetadata(*SMakeCompound<TDerived>()).GetFileType(), 3);
  EXPECT_EQ(ExtractMetadata(*SMakeCompound<TOwner>()), TMetadataReadResult())
      << "an empty change set without an extractor";
  // Emptied again while both extractors are still alive, so the shared registry does not go on
  // naming them after this test.
  SResetCompoundMetadataExtractorRegistry();
  EXPECT_EQ(SGetCompoundMetadataExtractorRegistry().Find(TClassId("Base")), nullptr);
}

} // namespace
} // namespace kestrix
