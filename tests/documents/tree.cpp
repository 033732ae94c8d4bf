// The abstract document tree: node pools and reading scopes, value holders, node editing, path
// lookup, cloning and comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "documents/binstream.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/treereader.h"
#include "environment/memorydevice.h"
#include "tests/documents/sample.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

using test::TSample;

// Every test runs inside a reading scope whose corrupt-document text shows the message alone.
class Tree : public testing::Test {
protected:
  // gtest calls this once, before the first test of the fixture, so the class data is in place by
  // the time any test body creates a node by name.
  static void SetUpTestSuite() { TClassData::SInitAllClasses(); }

  // Members are built in this order and destroyed in reverse, so the text replacement ends before
  // the reading scope does. The third argument is what SGetNoAfterRead reports; here after-read
  // calls stay on.
  TDocumentReadingScope mReading{nullptr, nullptr, false};
  test::TTextScope mText{ACompoundTexts::sErrorDocumentCorrupt, u"$2"};
};

// The returned TPtr keeps the node alive while a raw pointer from Get() is passed on. In a call
// such as InsertElement(Make(...).Get(), ...) the temporary lives until the end of the full
// expression, so the callee sees a live node.
TPtr<AAbstractNode> Make(const char* className, int32_t kind) {
  return LAbstractNode::SCreateNodeByName(TString(className), kind);
}

// Takes the operation as a callable so that it runs, and throws, inside MessageThrownBy instead of
// while the arguments of the expectation are evaluated.
std::string MessageOf(const std::function<void()>& action) {
  return test::MessageThrownBy(action);
}

// Reads the names straight from the member range without sorting, so a test can also see where a
// member ended up.
std::vector<std::string> MemberNames(const AAbstractNode& node) {
  std::vector<std::string> names;
  for (const AAbstractNode::TMember* member : node.GetMemberRange()) {
    names.push_back(member->GetName().ToUtf8StdString());
  }
  return names;
}

// A list "Items" with string elements, ids 0, 1, 2, ... in order.
TPtr<AAbstractNode> StringList(const std::vector<const char*>& values) {
  TPtr<AAbstractNode> list = Make("Items", KListNode);
  for (const char* value : values) {
    // The current count as index means "append": the first value goes to index 0, the next to
    // index 1. With no id given the list hands one out itself, starting at 0 in a new list.
    list->InsertNewElement(TString("String"), KBaseTypeNode, list->GetCount())
        ->SetString(TString(value));
  }
  return list;
}

// Elements of one size fill blocks of 1024, so 1024 allocations need one block and the next one
// opens a second. The pools belong to the set, and only a set that was entered serves
// SAllocateFromPool.
TEST(ThrowAwayPool, BlocksOf1024ElementsReuseFreedSlotsAndGoWhenTheSetIsLeft) {
  TThrowAwayPoolSet set;
  SEnterPoolSet(&set);
  ASSERT_EQ(SGetCurrentPoolSet(), &set);
  std::vector<void*> elements;
  for (int32_t i = 0; i < 1024; ++i) {
    elements.push_back(SAllocateFromPool(40));
  }
  EXPECT_EQ(set.FindPool(40)->GetBlockCount(), 1);
  EXPECT_EQ(set.FindPool(40)->GetElementSize(), 40);
  elements.push_back(SAllocateFromPool(40));
  EXPECT_EQ(set.FindPool(40)->GetBlockCount(), 2);

  // A freed slot is handed out before untouched space in the newest block, so the next request of
  // 40 bytes gets the same address. The size passed to the free call must match the allocation, as
  // it selects the pool.
  SFreeToPool(elements[7], 40);
  EXPECT_EQ(SAllocateFromPool(40), elements[7]);
  // Sizes share no pool; small ones round up to 8 bytes, every element stays 8-byte aligned.
  void* const small = SAllocateFromPool(3);
  EXPECT_EQ(set.FindPool(3)->GetElementSize(), 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(SAllocateFromPool(13)) % 8, 0u);
  SFreeToPool(small, 3);
  // Above 144 bytes the general allocator serves.
  void* const large = SAllocateFromPool(145);
  // 145 is the first size past the limit, so no pool was created for it. Such memory does not go
  // away with the set and has to be freed on its own.
  EXPECT_EQ(set.FindPool(145), nullptr);
  SFreeToPool(large, 145);
  // Leaving frees every block (the sanitizers report any leak at exit).
  SLeavePoolSet(&set);
  // No set was current before this one was entered, so none is now. The set object still exists
  // but has lost its pools, and the pointers in elements dangle from here on.
  EXPECT_EQ(SGetCurrentPoolSet(), nullptr);
  EXPECT_EQ(set.FindPool(40), nullptr);
}

// Member and element lists grow by doubling: above 144 bytes their blocks come from one pool
// per power of two up to 64 KB, so that a block one list outgrew serves the next.
TEST(ThrowAwayPool, ListBlocksShareAPoolPerPowerOfTwoUpTo64KB) {
  // Each case frees a block of one size and then asks for another size. Getting the same address
  // back shows that both sizes round up to the same power of two.
  TThrowAwayPoolSet set;
  SEnterPoolSet(&set);
  struct TCase {
    size_t size;
    size_t sameBlockAs;
  };
  // 200 and 256 meet at 256, 257 just misses that and goes to 512, 3000 and 4096 meet at 4096, and
  // 65536 and 40000 meet at 65536, the largest pooled size.
  for (const TCase& row :
       std::vector<TCase>{{200, 256}, {257, 512}, {3000, 4096}, {65536, 40000}}) {
    SCOPED_TRACE(row.size);
    void* const block = SAllocateListBlock(row.size);
    // Writing every requested byte lets a sanitizer catch a block that is smaller than asked for.
    std::memset(block, 0x5A, row.size);
    SFreeListBlock(block, row.size);
    void* const again = SAllocateListBlock(row.sameBlockAs);
    EXPECT_EQ(again, block);
    SFreeListBlock(again, row.sameBlockAs);
  }
  // Small ones are the node pools' elements; larger ones come from the general allocator.
  void* const small = SAllocateListBlock(128);
  EXPECT_NE(set.FindPool(128), nullptr);
  SFreeListBlock(small, 128);
  // One byte over 64 KB, the first size that no pool serves.
  void* const large = SAllocateListBlock(65537);
  std::memset(large, 0x5A, 65537);
  SFreeListBlock(large, 65537);
  SLeavePoolSet(&set);
}

// The outer scope has a device and a stream, the inner one only a device and the opposite
// after-read flag, so each piece of current state differs between them and a failed restore would
// show.
TEST(ThrowAwayPool, NestedReadingScopesRestoreTheOuterDocumentAlsoAfterAnException) {
  TPtr<ARawMemory> outerDevice(ARawMemory::SCreate());
  TPtr<ARawMemory> innerDevice(ARawMemory::SCreate());
  TPtr<AStream> outerStream(new ABinStream);
  TDocumentReadingScope outer(outerDevice.Get(), outerStream.Get(), false);
  // Remembered now, because the inner scope replaces the current pool set and the check at the end
  // needs the address to compare with.
  TThrowAwayPoolSet* const outerPools = SGetCurrentPoolSet();
  try {
    // Passing no stream leaves it to SGetObjectStream to make one on first request, instead of
    // falling back to the stream of the outer scope.
    TDocumentReadingScope inner(innerDevice.Get(), nullptr, true);
    EXPECT_NE(SGetCurrentPoolSet(), outerPools);
    EXPECT_EQ(SGetCurrentDocumentDevice(), innerDevice.Get());
    EXPECT_TRUE(SGetNoAfterRead());
    // The inner reading makes its own object stream on its device, after-read calls off.
    AStream* const made = SGetObjectStream();
    EXPECT_NE(made, outerStream.Get());
    EXPECT_EQ(made->GetDevice(), innerDevice.Get());
    EXPECT_FALSE(made->IsAfterReadEnabled());
    // Declared after the inner scope, so unwinding destroys the node first, while the pools it was
    // allocated under still exist. A node that outlived its scope would point into freed blocks.
    TPtr<AAbstractNode> node = Make("Int", KBaseTypeNode);
    throw std::runtime_error("leaves both scopes");
  } catch (const std::runtime_error&) {
  }
  // The handler lies within the lifetime of outer, so its pools, device, stream and flag must all
  // be current again here, though the inner scope was left by an exception.
  EXPECT_EQ(SGetCurrentPoolSet(), outerPools);
  EXPECT_EQ(SGetCurrentDocumentDevice(), outerDevice.Get());
  EXPECT_EQ(SGetObjectStream(), outerStream.Get());
  EXPECT_FALSE(SGetNoAfterRead());
}

TEST_F(Tree, HoldersStartEmptyAndRefuseUnknownBaseTypes) {
  // The call is expected to throw; the delete only matters if it returns, when it keeps a failing
  // test from leaking the holder too.
  EXPECT_EQ(MessageOf([] { delete SCreateBaseTypeHolder(0x34); }), "Unknown base type id 0x34");
  EXPECT_EQ(MessageOf([] { delete SCreateBaseTypeHolder(0); }), "Unknown base type id 0x0");
  // A class id given only a name has the numeric id 0, so as a base type it is refused with the
  // same text as id 0 itself.
  EXPECT_EQ(MessageOf([] {
              TClassId odd;
              odd.SetNameOnly(TString("Odd"));
              LAbstractNode::SCreateNode(odd, KBaseTypeNode);
            }),
            "Unknown base type id 0x0");

  TPtr<AAbstractNode> point = Make("Point", KBaseTypeNode);
  TPtr<AAbstractNode> rect = Make("Rect", KBaseTypeNode);
  TPtr<AAbstractNode> text = Make("String", KBaseTypeNode);
  EXPECT_EQ(point->GetPoint().x, 0);
  EXPECT_EQ(point->GetPoint().y, 0);
  const TRect32 zeros = rect->GetRect();
  // The bitwise OR is zero only when all four coordinates are zero.
  EXPECT_EQ(zeros.top | zeros.left | zeros.bottom | zeros.right, 0);
  EXPECT_TRUE(text->GetString().IsEmpty());
  EXPECT_EQ(Make("Int64", KBaseTypeNode)->GetInt64(), 0);
  // An unknown node kind gives a null pointer, unlike an unknown base type, which throws. Callers
  // have to check for it.
  EXPECT_EQ(LAbstractNode::SCreateNode(TClassId::SInt(), 7), nullptr);
}

// Cloning a value node copies the handle and not the contents: both nodes refer to one buffer, and
// its reference count goes up by one.
TEST_F(Tree, AssignSharesStringAndArrayBuffers) {
  TPtr<AAbstractNode> text = Make("String", KBaseTypeNode);
  text->SetString(TString("shared text that is long enough for a buffer of its own"));
  TPtr<AAbstractNode> values = Make("Array32", KBaseTypeNode);
  const int32_t numbers[] = {1, 2, 3};
  values->SetInt32Array(TArray<int32_t>::SFromElements(numbers, 3));

  TStringBuffer* const textBuffer = text->Value<KTypeString>().Buffer();
  // The count is taken before cloning and compared relatively, so the test does not depend on how
  // many other handles already share the buffer.
  const int32_t textCount = textBuffer->refCount;
  TPtr<AAbstractNode> textCopy = text->Clone();
  EXPECT_EQ(textCopy->Value<KTypeString>().Buffer(), textBuffer);
  EXPECT_EQ(textBuffer->refCount, textCount + 1);

  TStringBuffer* const arrayBuffer = values->Value<KTypeArray32>().Buffer();
  const int32_t arrayCount = arrayBuffer->refCount;
  TPtr<AAbstractNode> valuesCopy = values->Clone();
  EXPECT_EQ(valuesCopy->Value<KTypeArray32>().Buffer(), arrayBuffer);
  EXPECT_EQ(arrayBuffer->refCount, arrayCount + 1);
}

// Kind errors name the class and the kind that the operation needs, while type, member and index
// errors have texts of their own. All the cases share four nodes and run in order, so each relies
// on the earlier ones having changed nothing.
TEST_F(Tree, OperationsOfTheWrongKindOrTypeRaiseTheTableMessages) {
  TPtr<AAbstractNode> compound = Make("Item", KCompoundNode);
  TPtr<AAbstractNode> number = Make("Float", KBaseTypeNode);
  // With one element, index 1 is already out of range for reading and removing. Inserting at 1
  // would append, so the insertion case needs index 2 to fail.
  TPtr<AAbstractNode> list = StringList({"a"});
  TPtr<AAbstractNode> array = Make("Values", KArrayNode);
  compound->AddIntMember("Size", 1);
  struct {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { static_cast<void>(number->GetInt32()); }, "Base type mismatch, class Float"},
      {[&] { static_cast<void>(compound->GetInt32()); },
       "Using class Item as if it were a base type"},
      {[&] { static_cast<void>(number->GetMember(TString("x"))); },
       "Using class Float as if it were a compound"},
      {[&] { static_cast<void>(compound->GetCount()); }, "Using class Item as if it were a list"},
      {[&] { static_cast<void>(compound->GetCompactData()); },
       "Using class Item as if it were a array"},
      {[&] { static_cast<void>(array->GetNextId()); }, "Using class Values as if it were a list"},
      {[&] { compound->ChangeClass(TString("Other"), TString("New")); }, "Class mismatch at Item"},
      {[&] { static_cast<void>(compound->GetMember(TString("Gone"))); },
       "Member \"Gone\" of Class Item is missing"},
      {[&] { compound->RemoveMember(TString("Gone")); },
       "Member \"Gone\" of Class Item is missing"},
      {[&] { compound->RenameMember(TString("Gone"), TString("Here")); },
       "Member \"Gone\" of Class Item is missing"},
      {[&] { compound->AddIntMember("Size", 2); }, "Class Item already has member Size"},
      {[&] { static_cast<void>(list->GetElement(1)); }, "List index out of range, class Items"},
      {[&] { static_cast<void>(list->GetElement(-1)); }, "List index out of range, class Items"},
      {[&] { list->RemoveElement(1); }, "List index out of range, class Items"},
      {[&] { static_cast<void>(list->GetElementId(number.Get())); }, "Object not found in list"},
      {[&] { list->InsertElement(Make("String", KBaseTypeNode).Get(), 2, KAutomaticListId); },
       "List index out of range, class Items"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(c.action), c.message);
  }
  // The failed operations changed nothing.
  EXPECT_EQ(MemberNames(*compound), std::vector<std::string>{"Size"});
  EXPECT_EQ(compound->GetMember(TString("Size"))->GetInt32(), 1);
  EXPECT_EQ(list->GetCount(), 1);
  // Still 1: the refused insertion with an automatic id did not use up an id.
  EXPECT_EQ(list->GetNextId(), 1);
  EXPECT_EQ(compound->GetClassId().GetName(), "Item");
}

// Each step of a path is read according to the node it starts from: an index in a list, a member
// name in a compound.
TEST_F(Tree, PathsStepThroughMembersAndElements) {
  TPtr<AAbstractNode> root = Make("Root", KCompoundNode);
  // The class name comes first and the member name last. Paths use the member name "a", while the
  // error texts below name the class "Items".
  AAbstractNode* const list = root->AddNewMember(TString("Items"), KListNode, TString("a"));
  for (int32_t i = 0; i < 4; ++i) {
    // The value encodes the index, so "a/2/b" has to give 10 + 2 = 12, and a step to the wrong
    // element would show.
    list->InsertNewElement(TString("Item"), KCompoundNode, i)->AddIntMember("b", 10 + i);
  }
  root->AddStringMember("", TString("nameless"));
  EXPECT_EQ(list->GetNodeAtPath(TString("3")), list->GetElement(3));
  EXPECT_EQ(root->GetNodeAtPath(TString("a/0/b"))->GetInt32(), 10);
  EXPECT_EQ(root->GetNodeAtPath(TString("a/2/b"))->GetInt32(), 12);
  // An empty path is one step with an empty name. It finds the member without a name and does not
  // return the root itself.
  EXPECT_EQ(root->GetNodeAtPath(TString(""))->GetString(), "nameless");
  // The index does not fit in 32 bits. It has to be reported as out of range and not wrap round to
  // an element that exists.
  EXPECT_EQ(MessageOf([&] { static_cast<void>(root->GetNodeAtPath(TString("a/99999999999/b"))); }),
            "List index out of range, class Items");
  // A step that is not a number is looked up as a member name, which a list does not have, so the
  // error is about the kind and not the index.
  EXPECT_EQ(MessageOf([&] { static_cast<void>(root->GetNodeAtPath(TString("a/x"))); }),
            "Using class Items as if it were a compound");
}

TEST_F(Tree, MembersAreRenamedToTheEndAndChangeClassKeepsTheId) {
  TPtr<AAbstractNode> root = Make("Root", KCompoundNode);
  AAbstractNode* const first = root->AddIntMember("First", 1);
  root->AddFloatMember("Second", 2.5f);
  root->AddBoolMember("Third", true);
  // Renaming takes the member out and puts it back at the end, so First, Second, Third becomes
  // Second, Third, Renamed. The node itself is kept, and pointers to it remain valid.
  root->RenameMember(TString("First"), TString("Renamed"));
  EXPECT_EQ(MemberNames(*root), (std::vector<std::string>{"Second", "Third", "Renamed"}));
  EXPECT_EQ(root->GetMember(TString("Renamed")), first);
  root->RemoveMember(TString("Third"));
  EXPECT_FALSE(root->HasMember(TString("Third")));

  AAbstractNode* const item = root->AddNewCompoundMember(TString("Item"), TString("Item"));
  // The first argument is the class name expected now; a different one raises "Class mismatch".
  // Afterwards the new class counts as touched.
  item->ChangeClass(TString("Item"), TString("NewItem"));
  EXPECT_EQ(item->GetClassId().GetName(), "NewItem");
  EXPECT_EQ(item->GetClassId().GetId(), 0);
  EXPECT_TRUE(SIsClassTouched(item->GetClassId()));
}

// The position of an element and its id are independent: insertion moves elements along, but they
// keep their ids.
TEST_F(Tree, ElementsAreInsertedByIndexWithAllocatedIds) {
  TPtr<AAbstractNode> list = Make("Items", KListNode);
  // SetNextId is called through the list class, so the base pointer is cast down. This holds
  // because the node was made with KListNode.
  auto* const ids = static_cast<LAbstractList*>(list.Get());
  ids->SetNextId(5);
  // Starting from next id 5, an automatic id takes 5 and leaves 6. An explicit 9 lifts the next id
  // to 10, while 2 and -4 lie below it and leave it at 10, so the next id never falls back onto
  // one in use.
  const struct {
    int32_t requested;
    int32_t id;
    int32_t nextId;
  } steps[] = {{KAutomaticListId, 5, 6}, {9, 9, 10}, {2, 2, 10}, {-4, -4, 10}};
  for (const auto& step : steps) {
    // Each element goes in at the front, so after the loop the ids read -4, 2, 9, 5 from index 0
    // to 3.
    list->InsertElement(Make("Int", KBaseTypeNode).Get(), 0, step.requested);
    EXPECT_EQ(list->GetElementId(list->GetElement(0)), step.id);
    EXPECT_EQ(list->GetNextId(), step.nextId);
  }
  // Index = count appends; the list keeps its order.
  AAbstractNode* const last = list->InsertNewElement(TString("Int"), KBaseTypeNode, 4);
  EXPECT_EQ(list->GetElement(4), last);
  // The appended element was given no id, so it took the waiting next id, 10.
  EXPECT_EQ(list->FindElementById(10), last);
  // Id 9 went in second and was pushed back by two later insertions, to index 2.
  EXPECT_EQ(list->FindElementById(9), list->GetElement(2));
  EXPECT_EQ(list->FindElementById(77), nullptr);
  list->RemoveElement(0);
  EXPECT_EQ(list->GetCount(), 4);
  // An id that leaves no next id is corrupt, and the list stays as it was.
  EXPECT_EQ(MessageOf([&] { list->InsertElement(Make("Int", KBaseTypeNode).Get(), 0, INT32_MAX); }),
            "List id 2147483647 leaves no next id, class Items");
  EXPECT_EQ(list->GetCount(), 4);
  // Arrays give every element id 0.
  TPtr<AAbstractNode> array = Make("Values", KArrayNode);
  // The requested id 12 is dropped, since elements of an array are not told apart by id.
  array->InsertElement(Make("Int", KBaseTypeNode).Get(), 0, 12);
  EXPECT_EQ(array->GetMemberRange().First()->GetIntId(), 0);
}

// A walk must survive a callback that edits the tree: members appended ahead of it are visited,
// removed ones are skipped, and nothing is visited twice.
TEST_F(Tree, WalksTakeMembersAddedOnTheWayAndPassOverMembersRemovedElsewhere) {
  TPtr<AAbstractNode> root = Make("Root", KCompoundNode);
  // Enough elements that the list outgrows the pools.
  AAbstractNode* const list = root->AddNewMember(TString("Items"), KListNode, TString("Items"));
  for (int32_t i = 0; i < 20; ++i) {
    list->InsertNewElement(TString("Int"), KBaseTypeNode, i)->SetInt32(i);
  }
  root->AddIntMember("Last", -1);
  std::vector<std::string> visited;
  SWalkTree(root.Get(), [&](AAbstractNode* node) {
    // The root is visited before its members, so "Added" exists, behind "Last", before the walk
    // reaches any of them. The root holds no integer, hence the early return.
    if (node == root.Get()) {
      root->AddIntMember("Added", 99);
      return;
    }
    if (node == list) {
      return;
    }
    visited.push_back(std::to_string(node->GetInt32()));
    if (node->GetInt32() == 3) {
      // Removing index 4 twice takes out the elements 4 and 5, because the second one moves down
      // into the gap. The walk stands at index 3 and has to go on with 6.
      list->RemoveElement(4);
      list->RemoveElement(4);
    }
    if (node->GetInt32() == 8) {
      // Removes a member of the root while the walk is inside the list, so the outer level changes
      // beneath a walk that has yet to return to it.
      root->RemoveMember(TString("Last"));
    }
  });
  std::vector<std::string> expected = {"0", "1", "2", "3"};
  // The elements 6 to 19 follow, then 99 from "Added". The -1 of "Last" must not appear.
  for (int32_t i = 6; i < 20; ++i) {
    expected.push_back(std::to_string(i));
  }
  expected.push_back("99");
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(list->GetCount(), 18);
  EXPECT_EQ(list->GetElement(4)->GetInt32(), 6);
  // Removal closes the gap in the indexes but does not renumber: the element now at index 4 keeps
  // id 6.
  EXPECT_EQ(list->GetElementId(list->GetElement(4)), 6);
}

TEST_F(Tree, ClonesAreDeepAndEqualExceptWithByteBags) {
  TPtr<AAbstractNode> root = Make("Root", KCompoundNode);
  root->AddStringMember("Name", TString("root"));
  AAbstractNode* const list = root->AddNewMember(TString("Items"), KListNode, TString("Items"));
  // The first element takes id 3, and the explicit id 7 below lifts the next id to 8. A clone that
  // merely inserted copies with fresh ids would lose both the 7 and the 8.
  static_cast<LAbstractList*>(list)->SetNextId(3);
  list->InsertNewElement(TString("Item"), KCompoundNode, 0)->AddIntMember("Size", 4);
  list->InsertElement(Make("Double", KBaseTypeNode).Get(), 1, 7);
  root->AddNewMember(TString("Values"), KArrayNode, TString("Values"))
      ->InsertNewElement(TString("Rect"), KBaseTypeNode, 0);

  TPtr<AAbstractNode> copy = root->Clone();
  TNodeDifference difference;
  EXPECT_TRUE(root->Compare(*copy, &difference));
  EXPECT_TRUE(difference.IsEmpty());
  EXPECT_EQ(copy->GetNodeAtPath(TString("Items"))->GetNextId(), 8);
  EXPECT_EQ(
      copy->GetNodeAtPath(TString("Items"))->GetElementId(copy->GetNodeAtPath(TString("Items/1"))),
      7);
  // The copy is its own tree.
  copy->GetNodeAtPath(TString("Items/0/Size"))->SetInt32(5);
  // Changing the copy leaves the original at 4, so even a value two levels down is not shared as a
  // node.
  EXPECT_EQ(root->GetNodeAtPath(TString("Items/0/Size"))->GetInt32(), 4);

  // The byte bag sits inside a list element, so the refusal has to come up from deep in the
  // recursion and end the clone of the whole tree.
  list->GetElement(0)->AddNewMember(TString("Bag"), KByteBagNode, TString("Bag"));
  EXPECT_EQ(MessageOf([&] { static_cast<void>(root->Clone()); }),
            "Internal error; please report as a bug. (Trying to clone ByteBag Bag.)");
}

// GetValueType tells the two states of a member apart: a type constant while the value is kept in
// the member itself, 0 once there is a node for it.
TEST_F(Tree, ReadMembersKeepSmallValuesUntilTheirNodeIsAskedFor) {
  // A "Pair" read from a binary stream through its model: an int, a string, a rect, a double.
  TCompoundModelMap models;
  TPtr<ACompoundModel> model(new ACompoundModel(TClassId("Pair"), TString(), KKindCompound));
  const std::pair<const char*, TClassId> members[] = {{"Count", TClassId::SInt()},
                                                      {"Name", TClassId::SString()},
                                                      {"Area", TClassId::SRect()},
                                                      {"Ratio", TClassId::SDouble()}};
  // The order of the components is the order in which values are read, so the writes to the stream
  // below must follow it exactly; no names are written there.
  for (const auto& [name, type] : members) {
    model->AppendMember(new AComponentModel(TString(name), TString(), type, TClassId(), 0));
  }
  models[TString("Pair")] = model;
  // Declared before the device that writes into it, so it is destroyed after the device.
  std::vector<char> block(64);
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetWritableBlock(block.data(), static_cast<int64_t>(block.size()));
  memory->Open(AStreamDevice::KReadWrite);
  TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(memory.Get());
  stream->WriteInt32(7);
  stream->WriteString(TString("pair name"));
  stream->WriteRect(TRect32{1, 2, 3, 4});
  stream->WriteDouble(0.25);
  // Writing left the position behind the data; reading has to start at the first value again.
  memory->SetPosition(0);
  const TPtr<AAbstractNode> pair = SReadNode(*stream, TClassId("Pair"), &models);
  std::vector<int32_t> kept;
  for (const AAbstractNode::TMember* member : pair->GetMemberRange()) {
    kept.push_back(member->GetValueType());
  }
  // The rect reports 0 because it is not kept as a small value and gets its node at once.
  EXPECT_EQ(kept, (std::vector<int32_t>{KTypeInt, KTypeString, 0, KTypeDouble}));

  // Growing the members moves the kept values; a node asked for takes its value and stays.
  pair->AddIntMember("Extra", 5);
  AAbstractNode* const name = pair->GetMember(TString("Name"));
  EXPECT_EQ(name->GetString(), TString("pair name"));
  EXPECT_EQ(pair->GetMember(TString("Name")), name);
  // Index 1 is "Name". Asking for it turned the kept string into a node, and the same node is
  // returned on later requests.
  EXPECT_EQ(pair->GetMemberRange().At(1)->GetValueType(), 0);
  EXPECT_EQ(name->GetClassId(), TClassId::SString());
  // "Count" was never asked for, so this removes a member that still holds a bare value.
  pair->RemoveMember(TString("Count"));
  EXPECT_EQ(MemberNames(*pair), (std::vector<std::string>{"Name", "Area", "Ratio", "Extra"}));

  // Copies and comparisons see the kept values as nodes.
  const TPtr<AAbstractNode> copy = pair->Clone();
  EXPECT_TRUE(pair->Compare(*copy, nullptr));
  copy->GetMember(TString("Ratio"))->SetDouble(0.5);
  TNodeDifference difference;
  EXPECT_FALSE(pair->Compare(*copy, &difference));
  EXPECT_EQ(difference.GetPathText(), TString("Ratio"));
  EXPECT_EQ(pair->GetMember(TString("Ratio"))->GetDouble(), 0.25);
}

// A compact array of TSample elements made from pairs.
TPtr<AAbstractNode> SampleArray(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  // Elements go in as compound nodes whose members are named like the fields of the element class;
  // the array stores only their raw form.
  TPtr<LAbstractCompactArray> array =
      LAbstractCompactArray::SCreate(TClassId("SampleArray"), TClassId("Sample"));
  for (const auto& [left, right] : pairs) {
    TPtr<AAbstractNode> element = Make("Sample", KCompoundNode);
    element->AddIntMember("Left", left);
    element->AddIntMember("Right", right);
    // Index and id are 0 every time, yet the raw data ends up in the order of the pairs: a compact
    // array appends and does not insert at the front.
    array->InsertElement(element.Get(), 0, 0);
  }
  return TPtr<AAbstractNode>(array.Get());
}

TEST_F(Tree, CompactArraysKeepRawElementsLoadedThroughTheElementClass) {
  TPtr<AAbstractNode> array = SampleArray({{1, 2}, {3, 4}});
  EXPECT_EQ(array->GetCount(), 2);
  // Two elements of two 32-bit integers each, 16 bytes in all, lie next to each other without
  // headers or padding.
  int32_t raw[4] = {};
  std::memcpy(raw, array->GetCompactData(), sizeof(raw));
  EXPECT_EQ(std::vector<int32_t>(raw, raw + 4), (std::vector<int32_t>{1, 2, 3, 4}));
  // The elements exist only as raw bytes, so there is no node to return. The answer is null and
  // not an exception, and the same goes for cloning.
  EXPECT_EQ(array->GetElement(0), nullptr);
  EXPECT_EQ(array->Clone(), nullptr);
  // Classes that are not registered or offer no raw form have no compact array.
  EXPECT_EQ(LAbstractCompactArray::SCreate(TClassId("X"), TClassId("Unknown")), nullptr);
  EXPECT_EQ(LAbstractCompactArray::SCreate(TClassId("X"), TClassId("Compound")), nullptr);
}

// An empty message stands for equal trees. Compounds are compared by member name, so A, B equals
// B, A, whereas lists and arrays are compared by position.
TEST_F(Tree, ComparisonNamesTheFirstDifferenceAndItsPath) {
  auto compound = [](const std::vector<const char*>& names) {
    TPtr<AAbstractNode> node = Make("Item", KCompoundNode);
    for (const char* name : names) {
      node->AddIntMember(name, 1);
    }
    return node;
  };
  // Puts the value one level down, so that the path of a difference has a member name in front, as
  // in "X/2" for the third string.
  auto underX = [](TPtr<AAbstractNode> value) {
    TPtr<AAbstractNode> node = Make("Holder", KCompoundNode);
    node->AddMember(value.Get(), TString("X"));
    return node;
  };
  auto int16s = [](std::vector<int16_t> values) {
    TPtr<AAbstractNode> node = Make("Array16", KBaseTypeNode);
    node->SetInt16Array(TArray<int16_t>::SFromElements(values.data(), int32_t(values.size())));
    return node;
  };
  // The two lists differ only in the id of their single element. The path names it by its index,
  // 0, and not by its id.
  auto withIds = [](int32_t id) {
    TPtr<AAbstractNode> list = Make("Items", KListNode);
    list->InsertElement(Make("Int", KBaseTypeNode).Get(), 0, id);
    return list;
  };
  auto value = [](const char* type, const std::function<void(AAbstractNode&)>& set) {
    TPtr<AAbstractNode> node = Make(type, KBaseTypeNode);
    set(*node);
    return node;
  };
  // Positions in base-type arrays count elements, in compact arrays bytes: in the second sample
  // the element starts at byte 8 and its right value at byte 12, where 4 and 5 differ.
  const struct {
    TPtr<AAbstractNode> left;
    TPtr<AAbstractNode> right;
    const char* message;
    const char* path;
  } cases[] = {
      {compound({"A", "B"}), compound({"B", "A"}), "", ""},
      {compound({"A"}), compound({"A", "B"}), "member \"B\" does not exist in left node", ""},
      {compound({"A", "B"}), compound({"A"}), "member \"B\" does not exist in right node", ""},
      {Make("Item", KCompoundNode), Make("Other", KCompoundNode), "ClassId \"Item\" != \"Other\"",
       ""},
      {underX(StringList({"a", "b", "c"})), underX(StringList({"a", "b", "d"})),
       "value \"c\" != \"d\"", "X/2"},
      {StringList({"a"}), StringList({"a", "b"}), "number of members 1 != 2", ""},
      {withIds(4), withIds(5), "IntId 4 != 5", "0"},
      {int16s({1, 2, 3}), int16s({1, 2, 3, 4}), "array size 3 != 4", ""},
      {int16s({1, 2, 3}), int16s({1, 2, 4}), "array data differs at position 2", ""},
      {int16s({}), int16s({}), "", ""},
      {SampleArray({{1, 2}, {3, 4}}), SampleArray({{1, 2}, {3, 5}}), "data differs at position 12",
       ""},
      {SampleArray({{1, 2}}), SampleArray({{1, 2}, {3, 5}}), "number of members 1 != 2", ""},
      {value("Bool", [](AAbstractNode& n) { n.SetBool(true); }),
       value("Bool", [](AAbstractNode& n) { n.SetBool(false); }), "value true != false", ""},
      {value("Int64", [](AAbstractNode& n) { n.SetInt64(-5); }),
       value("Int64", [](AAbstractNode& n) { n.SetInt64(1LL << 40); }), "value -5 != 1099511627776",
       ""},
      {value("Double", [](AAbstractNode& n) { n.SetDouble(0.5); }),
       value("Double", [](AAbstractNode& n) { n.SetDouble(1e21); }), "value 0.5 != 1e+21", ""},
      {value("Char", [](AAbstractNode& n) { n.SetChar(u'a'); }),
       value("Char", [](AAbstractNode& n) { n.SetChar(u'b'); }), "value 'a' != 'b'", ""},
      {value("ClassId", [](AAbstractNode& n) { n.SetClassIdValue(TClassId("P")); }),
       value("ClassId", [](AAbstractNode& n) { n.SetClassIdValue(TClassId("Q")); }),
       "value \"P\" != \"Q\"", ""},
      {value("Point",
             [](AAbstractNode& n) {
               n.SetPoint({1, 2});
             }),
       value("Point",
             [](AAbstractNode& n) {
               n.SetPoint({1, 3});
             }),
       "value (1, 2) != (1, 3)", ""},
      {value("Rect",
             [](AAbstractNode& n) {
               n.SetRect({1, 2, 3, 4});
             }),
       value("Rect",
             [](AAbstractNode& n) {
               n.SetRect({1, 2, 3, 5});
             }),
       "value (1, 2, 3, 4) != (1, 2, 3, 5)", ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that a message or path left from an earlier case cannot
    // satisfy the checks.
    TNodeDifference difference;
    EXPECT_EQ(c.left->Compare(*c.right, &difference), std::string(c.message).empty()) << c.message;
    EXPECT_EQ(difference.GetMessage().ToUtf8StdString(), c.message);
    EXPECT_EQ(difference.GetPathText().ToUtf8StdString(), c.path) << c.message;
    // Without a record only the answer is given.
    EXPECT_EQ(c.left->Compare(*c.right, nullptr), std::string(c.message).empty());
  }
}

// Plain == would make a NaN differ from itself, and a clone holding one would never equal its
// source. Values are therefore equal if == says so or if their bits match.
TEST_F(Tree, NaNsAreEqualOnlyToTheSameBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negation flips the sign bit, giving a NaN with other bits.
  const double otherNan = -nan;
  const float floatNan = std::numeric_limits<float>::quiet_NaN();
  auto doubleNode = [](double v) {
    TPtr<AAbstractNode> node = Make("Double", KBaseTypeNode);
    node->SetDouble(v);
    return node;
  };
  auto floats = [](std::vector<float> v) {
    TPtr<AAbstractNode> node = Make("ArrayFloat", KBaseTypeNode);
    node->SetFloatArray(TArray<float>::SFromElements(v.data(), int32_t(v.size())));
    return node;
  };
  EXPECT_TRUE(doubleNode(nan)->Compare(*doubleNode(nan), nullptr));
  EXPECT_FALSE(doubleNode(nan)->Compare(*doubleNode(otherNan), nullptr));
  EXPECT_FALSE(doubleNode(nan)->Compare(*doubleNode(1.0), nullptr));
  EXPECT_FALSE(doubleNode(1.0)->Compare(*doubleNode(nan), nullptr));
  // The bits of the two zeros differ, so a comparison by bits alone would fail here.
  EXPECT_TRUE(doubleNode(0.0)->Compare(*doubleNode(-0.0), nullptr));
  EXPECT_TRUE(floats({1, floatNan})->Compare(*floats({1, floatNan}), nullptr));
  TNodeDifference difference;
  EXPECT_FALSE(floats({1, floatNan})->Compare(*floats({1, 2}), &difference));
  EXPECT_EQ(difference.GetMessage(), "array data differs at position 1");
}

} // namespace
} // namespace kestrix
