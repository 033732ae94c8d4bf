// Intrusive lists: linking, unlinking and positions.
//
// Invariants: following `next` from a list's sentinel visits every element once and returns to
// the sentinel; `count` is the number of elements; every element in the ring has `owner` = the
// list and accounts for one unit of its reference count; an unlisted element has null links and
// owner. A list's own links belong to its membership in another list, never to its own ring.
#include "core/list.h"

#include "core/errorcommon.h"
#include "core/ptr.h"
#include "core/string.h"

namespace kestrix {

void TListable::Unlink() {
  if (mOwner == nullptr) {
    return;
  }
  Detach();
  DropReference();
}

void UConstIterator::SetToLast() {
  mCurrent = mList->mSentinel.mPrev;
}

void UConstIterator::SetToEnd() {
  mCurrent = mList->Sentinel();
}

void UConstIterator::SetToObject(const TListable* element) {
  if (element == nullptr || element->mOwner != mList) {
    FatalError(TString("UConstIterator::SetToObject"));
  }
  mCurrent = const_cast<TListable*>(element);
}

void UConstIterator::SetToIndex(int32_t n) {
  const int32_t count = mList->mCount;
  if (n > count / 2) {
    SetToEnd();
    for (int32_t step = n; step < count; ++step) {
      Prev();
    }
    return;
  }
  SetToFirst();
  for (int32_t step = 0; step < n; ++step) {
    Next();
  }
}

int32_t UConstIterator::GetIndex() const {
  const TListLinks* const sentinel = mList->Sentinel();
  if (mCurrent == sentinel) {
    return mList->mCount;
  }
  if (mCurrent->mNext == sentinel) {
    return mList->mCount - 1;
  }
  int32_t index = 0;
  for (const TListLinks* walk = mCurrent->mPrev; walk != sentinel; walk = walk->mPrev) {
    ++index;
  }
  return index;
}

void UList::InsertAfter(const UConstIterator& position, TListable* element) {
  TListLinks* const current = position.mCurrent;
  Link(element, current, current->mNext);
}

void UList::RemoveAt(UConstIterator& position) {
  TListable* const element = position.Current();
  if (element == nullptr) {
    return;
  }
  position.Next();
  element->Unlink();
}

void UList::Clear() {
  while (TListable* const element = DetachFirst()) {
    element->DropReference();
  }
}

void UList::TakeAllFrom(UList& other) {
  if (&other == this) {
    return;
  }
  UConstIterator position(other);
  while (!other.IsEmpty()) {
    position.SetToFirst();
    const TPtr<TListable> hold = position.Current();
    other.RemoveAt(position);
    InsertBefore(UConstIterator(*this), hold.Get());
  }
}

bool UList::Contains(const TListable* element) const {
  return element != nullptr && element->mOwner == this;
}

int32_t UList::IndexOf(const TListable* element) const {
  UConstIterator position(*this);
  position.SetToObject(element);
  return position.GetIndex();
}

} // namespace kestrix
