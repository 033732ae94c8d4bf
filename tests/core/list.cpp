// Intrusive lists: linking, positions, removal, clearing, moving elements between lists, value
// lists and the fatal stop for a position set to an element of another list.
#include <gtest/gtest.h>

#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"

namespace kestrix {
namespace {

// An element that counts its deletions.
class TItem : public TListable {
public:
  // The counter belongs to the test and must outlive the item, because the destructor writes
  // through this pointer. The tests therefore declare the counter before the list or pointer that
  // holds the item.
  TItem(int value, int* deletions) : mValue(value), mDeletions(deletions) {}
  ~TItem() override { ++*mDeletions; }
  int Value() const { return mValue; }

private:
  int mValue;
  int* mDeletions;
};

using TItems = TList<TItem>;

// The values of the list, first to last, walked with range-for.
std::vector<int> Values(const TItems& list) {
  std::vector<int> values;
  for (const TItem* item : list) {
    values.push_back(item->Value());
  }
  return values;
}

// Appends items with the values 0 .. count - 1.
void Fill(TItems& list, int count, int* deletions) {
  // Values equal indexes here: a count of 5 gives 0, 1, 2, 3, 4, which the index checks below rely
  // on.
  for (int value = 0; value < count; ++value) {
    list.Append(new TItem(value, deletions));
  }
}

TEST(UList, InsertBeforeEndOfEmptyListLinksOneElementToTheList) {
  int deletions = 0;
  TItems list;
  auto* const item = new TItem(7, &deletions);

  // A fresh position stands at the end, so inserting before it appends.
  list.InsertBefore(UConstIterator(list), item);

  EXPECT_EQ(list.Count(), 1);
  // Only the list counts as a holder; the raw pointer in the test adds no reference.
  EXPECT_EQ(item->ReferenceCount(), 1);
  EXPECT_EQ(item->Owner(), &list);
  EXPECT_TRUE(list.Contains(item));
  EXPECT_EQ(list.First(), item);
  EXPECT_EQ(list.Last(), item);
  UConstIterator position(list);
  position.SetToObject(item);
  // The ring closes through the list itself, so one step in either direction from a sole element
  // must arrive at the end position, not back at the element.
  position.Next();
  EXPECT_TRUE(position.IsAtEnd()) << "the element's next is the list";
  position.SetToObject(item);
  position.Prev();
  EXPECT_TRUE(position.IsAtEnd()) << "the element's prev is the list";
}

TEST(UList, InsertsAtPositionsAndWalksBothWays) {
  int deletions = 0;
  TItems list;
  UConstIterator position(list);
  // The position stays at the end through all three inserts. From there, after means the front and
  // before means the back, so the list grows as 2, then 1 2, then 1 2 4.
  list.InsertAfter(position, new TItem(2, &deletions));  // at the end: becomes first
  list.InsertAfter(position, new TItem(1, &deletions));  // first again
  list.InsertBefore(position, new TItem(4, &deletions)); // appended
  // Index 2 in 1 2 4 is the element 4, so the 3 goes in just ahead of it.
  position.SetToIndex(2);
  list.InsertBefore(position, new TItem(3, &deletions));

  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));

  std::vector<int> backward;
  position.SetToLast();
  for (; !position.IsAtEnd(); position.Prev()) {
    backward.push_back(TItems::SAt(position)->Value());
  }
  EXPECT_EQ(backward, (std::vector<int>{4, 3, 2, 1}));
  // The loop stopped at the end position, which is a stop between last and first and not a dead
  // end.
  position.Next();
  EXPECT_EQ(TItems::SAt(position), list.First()) << "the walk goes on from the end to the first";
}

TEST(UConstIterator, SetToIndexWalksToTheIndexOrTheEnd) {
  int deletions = 0;
  TItems list;
  Fill(list, 5, &deletions);
  // The list has five elements, so 0 to 4 are real indexes. A negative index counts as 0, while 5
  // and everything tried above it give the end position.
  struct {
    int32_t index;
    int expected; // -1: the end position
  } const cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, -1}, {9, -1}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.index);
    UConstIterator position(list);
    position.SetToIndex(test.index);
    if (test.expected < 0) {
      EXPECT_TRUE(position.IsAtEnd());
      // At the end the index reads as the element count, whether 5 or 9 was asked for.
      EXPECT_EQ(position.GetIndex(), 5);
      continue;
    }
    ASSERT_FALSE(position.IsAtEnd());
    EXPECT_EQ(TItems::SAt(position)->Value(), test.expected);
    EXPECT_EQ(position.GetIndex(), test.expected);
    EXPECT_EQ(list.IndexOf(TItems::SAt(position)), test.expected);
  }

  TItems empty;
  UConstIterator position(empty);
  position.SetToIndex(0);
  EXPECT_TRUE(position.IsAtEnd());
  // In an empty list the end has index 0, the same as a first element would have, so the index
  // alone can't tell the two apart; IsAtEnd can.
  EXPECT_EQ(position.GetIndex(), 0);
}

TEST(UList, RemoveAtMovesToTheFollowingElementAndDropsTheListsReference) {
  int deletions = 0;
  TItems list;
  Fill(list, 3, &deletions);
  // A second reference to the element 2, taken before the removals, so that dropping the list's
  // reference doesn't delete it.
  const TPtr<TItem> held = list.Last();
  UConstIterator position(list);

  position.SetToFirst();
  // Takes out 0, which has no other holder. The position must be moved on before the element goes,
  // and then stands at 1.
  list.RemoveAt(position);
  EXPECT_EQ(deletions, 1) << "an element whose only reference was the list is deleted";
  EXPECT_EQ(TItems::SAt(position)->Value(), 1);

  position.SetToLast();
  list.RemoveAt(position);
  EXPECT_TRUE(position.IsAtEnd()) << "removing the last element leaves the position at the end";
  EXPECT_EQ(deletions, 1) << "an element held elsewhere survives";
  // A removed element must not keep pointing at its old list, or a later Unlink would act on a
  // list it isn't in.
  EXPECT_EQ(held->Owner(), nullptr);
  EXPECT_EQ(held->ReferenceCount(), 1);

  list.RemoveAt(position); // at the end: nothing
  EXPECT_EQ(Values(list), (std::vector<int>{1}));
}

TEST(UList, ClearDeletesElementsWithoutOtherReferences) {
  int deletions = 0;
  // A list can itself be an element of a list. The inner one is held by the outer list alone; the
  // outer one is kept alive by the holder below.
  auto* const outer = new TList<UList>;
  const TPtr<TList<UList>> holder = outer;
  auto* const inner = new TItems;
  outer->Append(inner);
  Fill(*inner, 3, &deletions);
  // Keeps element 0 of the inner list alive, so only 1 and 2 can be deleted when the inner list
  // goes.
  const TPtr<TItem> survivor = inner->First();

  outer->Clear();

  EXPECT_TRUE(outer->IsEmpty());
  EXPECT_EQ(deletions, 2) << "clearing the outer list deleted the inner list, which cleared";
  EXPECT_EQ(survivor->Owner(), nullptr);
  EXPECT_EQ(survivor->ReferenceCount(), 1);
  // Unlinking an unlisted element must not release a reference: the count is 1, so a release would
  // delete the element while survivor still points to it.
  survivor->Unlink(); // unlisted: nothing
  EXPECT_EQ(survivor->ReferenceCount(), 1);
}

TEST(UList, ElementsMoveBetweenListsAndStayAlive) {
  int deletions = 0;
  TItems from;
  TItems to;
  Fill(from, 3, &deletions);
  to.Append(new TItem(9, &deletions));

  UConstIterator position(from);
  position.SetToIndex(1);
  // The list holds the only reference until now. Without this pointer RemoveAt would delete the
  // element before it could be prepended to the other list.
  const TPtr<TItem> moving = TItems::SAt(position);
  from.RemoveAt(position);
  to.Prepend(moving.Get());
  EXPECT_EQ(Values(from), (std::vector<int>{0, 2}));
  EXPECT_EQ(Values(to), (std::vector<int>{1, 9}));

  // The remaining 0 and 2 go behind 1 and 9 in their old order. The second call takes from the
  // list itself and must neither loop nor lose elements.
  to.TakeAllFrom(from);
  to.TakeAllFrom(to);
  EXPECT_TRUE(from.IsEmpty());
  EXPECT_EQ(Values(to), (std::vector<int>{1, 9, 0, 2}));
  EXPECT_EQ(deletions, 0);
  for (const TItem* item : to) {
    EXPECT_EQ(item->Owner(), &to);
  }
  // One reference from the new list and one from the pointer; the old list's reference must be
  // gone.
  EXPECT_EQ(moving->ReferenceCount(), 2);
}

TEST(UList, ForgetAndReleaseUnlinksAndDeletesAListedElement) {
  int deletions = 0;
  TItems list;
  TPtr<TItem> item = new TItem(1, &deletions);
  list.Append(item.Get());

  // Two references exist, the list's and the pointer's. Both have to go in this call, or the
  // element would stay in the list and the deletion count at 0.
  item.ForgetAndRelease();

  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(deletions, 1);
}

TEST(UList, DestroyingAListDeletesItsElementsAndTellsTheirObservers) {
  int deletions = 0;
  // Declared outside the block so that it can be asked after the list is gone. It holds no
  // reference, so the element is still deleted.
  TWeakPtr<TItem> weak;
  {
    TItems list;
    Fill(list, 2, &deletions);
    weak = list.Last();
  }
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(weak.Get(), nullptr);
}

TEST(TBaseTypeList, CopiesAndAssignsValuesInOrder) {
  TBaseTypeList<TString> list;
  list.Append(TString("one"));
  list.Append(TString("two"));
  list.Append(TString("three"));
  const auto values = [](const TBaseTypeList<TString>& strings) {
    std::vector<TString> result;
    for (const auto* node : strings) {
      result.push_back(node->Value());
    }
    return result;
  };
  const std::vector<TString> expected{TString("one"), TString("two"), TString("three")};

  // Assigning through a reference avoids the warning that some compilers give for a plain
  // self-assignment. Clearing the target before copying would lose all values here.
  TBaseTypeList<TString>& self = list;
  list = self;
  EXPECT_EQ(values(list), expected) << "assigning a list to itself keeps its values";

  TBaseTypeList<TString> copy(list);
  TBaseTypeList<TString> assigned;
  // An old value that must be replaced, not kept in front of the three new ones.
  assigned.Append(TString("old"));
  assigned = list;
  EXPECT_EQ(values(copy), expected);
  EXPECT_EQ(values(assigned), expected);
  UConstIterator position(assigned);
  position.SetToIndex(1);
  EXPECT_EQ(TBaseTypeList<TString>::SValueAt(position), TString("two"));
  EXPECT_EQ(list.Count(), 3);
}

TEST(TBaseTypeList, DestroyingAListDeletesTheNodesOnlyItHeldAndTellsTheirObservers) {
  TPtr<TBaseTypeListNode<TString>> kept;
  TWeakPtr<TBaseTypeListNode<TString>> watched;
  {
    TBaseTypeList<TString> list;
    list.Append(TString("kept"));
    list.Append(TString("gone"));
    // One node gets a counted pointer and the other a weak one, so a single destruction shows both
    // outcomes.
    kept = list.First();
    watched = list.Last();
  }
  EXPECT_EQ(watched.Get(), nullptr);
  ASSERT_NE(kept.Get(), nullptr);
  // The node outlives its list, so its owner must be reset; otherwise it would point to a
  // destroyed list.
  EXPECT_EQ(kept->Owner(), nullptr);
  EXPECT_EQ(kept->ReferenceCount(), 1);
  EXPECT_EQ(kept->Value(), TString("kept"));
}

// The fatal stop's message goes to the log, which these tests do not open: only the exit shows.
TEST(UConstIteratorDeathTest, SetToObjectOfAnotherListIsFatal) {
  int deletions = 0;
  TItems list;
  TItems other;
  Fill(other, 1, &deletions);
  // Lives on the stack and belongs to no list. It must not be appended anywhere, since a list
  // deletes an element when it drops the last reference.
  TItem unlisted(5, &deletions);
  UConstIterator position(list);

  // The statement runs in a child process, so its exit doesn't end the test and the next check
  // still runs. Exit code 1 is required; death by a signal would fail.
  EXPECT_EXIT(position.SetToObject(other.First()), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(position.SetToObject(&unlisted), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(list.IndexOf(other.First()), testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace kestrix
