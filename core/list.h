// Intrusive, circular, doubly linked lists of `TForgetable` objects: an element is a `TListable`,
// a list a `UList` (typed: `TList<T>`; of plain values: `TBaseTypeList<T>`), positions
// `UConstIterator`s. A list holds one counted reference on each element, so an element whose only
// reference is its list is deleted when it leaves the list or the list goes.
//
//   TList<TJob> jobs;
//   jobs.Append(new TJob);                 // the list's reference keeps the job
//   for (TJob* job : jobs) job->Run();
//
// Thread-safety: none; a list and its elements are used by one thread at a time, or under a lock
// held by their owner. Lists cannot be copied, except `TBaseTypeList`, which copies its values.
// The ring, its positions and what is not checked: core/design.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/object.h"

namespace kestrix {

class UList;

// The two links of a ring position: an element's place in its list, or a list's sentinel.
class TListLinks {
private:
  friend class TListable;
  friend class UList;
  friend class UConstIterator;

  TListLinks* mNext = nullptr;
  TListLinks* mPrev = nullptr;
};

// An element of at most one list. A new element is unlisted; copying gives an unlisted element.
class TListable : public TForgetable, private TListLinks {
public:
  TListable() = default;
  TListable(const TListable& other) : TForgetable(other), TListLinks() {}
  TListable& operator=(const TListable&) { return *this; }

  // Unlinks the element from its list.
  void Forget() override { Unlink(); }

  // Leaves the list (nothing when unlisted) and drops the list's reference, which deletes the
  // element when that was the last one. The element may be gone when this returns.
  void Unlink();

  // The list this element is in, or null.
  UList* Owner() const { return mOwner; }

private:
  friend class UList;
  friend class UConstIterator;

  // Leaves the list (which must be set) without dropping the list's reference.
  void Detach();

  UList* mOwner = nullptr;
};

// A position in a list: an element, or the end position (the list's sentinel). Walking past the
// last element reaches the end; walking on from the end reaches the first element again.
class UConstIterator {
public:
  // The end position of the list.
  explicit UConstIterator(const UList& list);

  // Moves to the first element (the end when the list is empty).
  void SetToFirst();
  // Moves to the last element (the end when the list is empty).
  void SetToLast();
  // Moves to the end position.
  void SetToEnd();
  // Moves to the element; a fatal error when it is not in this list.
  void SetToObject(const TListable* element);
  // Moves to the n-th element, walking from the nearer end; n at or above the count gives the end,
  // a negative n the first element.
  void SetToIndex(int32_t n);
  // The number of elements before the position (the count at the end position).
  int32_t GetIndex() const;

  // Moves forward one step.
  void Next() { mCurrent = mCurrent->mNext; }
  // Moves backward one step.
  void Prev() { mCurrent = mCurrent->mPrev; }

  // Whether the position is the end position.
  bool IsAtEnd() const;
  // The element at the position, or null at the end.
  TListable* Current() const;
  // The list walked.
  const UList& List() const { return *mList; }

private:
  friend class UList;

  const UList* mList;
  TListLinks* mCurrent;
};

// An untyped list; see the file comment. A list is itself a `TListable`, so it can be an element
// of another list: its own links serve that membership, and a separate sentinel closes the ring
// of its elements. Destroying a list clears it; it does not unlink the list from a list it is an
// element of (that list holds a reference, so only a list nobody counts can be destroyed listed).
class UList : public TListable {
public:
  UList() { mSentinel.mNext = mSentinel.mPrev = &mSentinel; }
  UList(const UList&) = delete;
  UList& operator=(const UList&) = delete;
  ~UList() override {
    if (!IsEmpty())
      Clear();
  }

  // Links the unlisted element in before the position (at the end position: appends) and takes a
  // reference on it.
  void InsertBefore(const UConstIterator& position, TListable* element) {
    TListLinks* const current = position.mCurrent;
    Link(element, current->mPrev, current);
  }
  // Links the unlisted element in after the position (at the end position: makes it the first).
  void InsertAfter(const UConstIterator& position, TListable* element);
  // Moves the position to the following element (or the end), then unlinks the element that was
  // there. Nothing at the end position.
  void RemoveAt(UConstIterator& position);
  // Unlinks every element, first to last; each is deleted when the list held its last reference.
  void Clear();
  // Moves every element of the other list, in order, to the end of this one; the other list is
  // left empty and the elements keep living throughout.
  void TakeAllFrom(UList& other);

  // Whether the element is non-null and in this list.
  bool Contains(const TListable* element) const;
  // The element's index; a fatal error when it is not in this list.
  int32_t IndexOf(const TListable* element) const;
  // The number of elements.
  int32_t Count() const { return mCount; }
  // Whether the list has no elements.
  bool IsEmpty() const { return mCount == 0; }

protected:
  // Takes the first element out of the list and hands the list's reference on it to the caller,
  // who drops it; null when the list is empty.
  TListable* DetachFirst() {
    TListable* const element = FirstElement();
    if (element != nullptr)
      element->Detach();
    return element;
  }
  // The first element, or null when empty.
  TListable* FirstElement() const { return ElementAt(mSentinel.mNext); }
  // The last element, or null when empty.
  TListable* LastElement() const { return ElementAt(mSentinel.mPrev); }
  // The element after one of this list's elements, or null after the last.
  TListable* ElementAfter(const TListable* element) const { return ElementAt(element->mNext); }

private:
  friend class TListable;
  friend class UConstIterator;

  // The element whose links these are, or null for the sentinel.
  TListable* ElementAt(TListLinks* links) const {
    return links == &mSentinel ? nullptr : static_cast<TListable*>(links);
  }
  TListLinks* Sentinel() const { return const_cast<TListLinks*>(&mSentinel); }
  void Link(TListable* element, TListLinks* before, TListLinks* after) {
    element->AddReference();
    TListLinks* const links = element;
    links->mPrev = before;
    links->mNext = after;
    before->mNext = links;
    after->mPrev = links;
    element->mOwner = this;
    ++mCount;
  }

  TListLinks mSentinel;
  int32_t mCount = 0;
};

inline void TListable::Detach() {
  --mOwner->mCount;
  mNext->mPrev = mPrev;
  mPrev->mNext = mNext;
  mNext = nullptr;
  mPrev = nullptr;
  mOwner = nullptr;
}

inline UConstIterator::UConstIterator(const UList& list)
    : mList(&list), mCurrent(list.Sentinel()) {}
inline bool UConstIterator::IsAtEnd() const {
  return mCurrent == mList->Sentinel();
}
inline TListable* UConstIterator::Current() const {
  return mList->ElementAt(mCurrent);
}
inline void UConstIterator::SetToFirst() {
  mCurrent = mList->mSentinel.mNext;
}

// A list of T, a class derived from `TListable`. Range-for walks the elements first to last;
// an element may not be removed while the loop stands on it.
template <class T> class TList : public UList {
  static_assert(std::is_base_of_v<TListable, T>, "list elements derive from TListable");

public:
  class TIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    TIterator() = default;
    TIterator(const TList* list, TListable* element) : mList(list), mElement(element) {}
    T* operator*() const { return static_cast<T*>(mElement); }
    TIterator& operator++() {
      mElement = mList->ElementAfter(mElement);
      return *this;
    }
    TIterator operator++(int) {
      TIterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const TIterator& a, const TIterator& b) {
      return a.mElement == b.mElement;
    }

  private:
    const TList* mList = nullptr;
    TListable* mElement = nullptr;
  };

  TList() = default;

  // Adds the unlisted element at the end.
  void Append(T* element) { InsertBefore(UConstIterator(*this), element); }
  // Adds the unlisted element at the start.
  void Prepend(T* element) { InsertAfter(UConstIterator(*this), element); }

  // The first element, or null when empty.
  T* First() const { return static_cast<T*>(FirstElement()); }
  // The last element, or null when empty.
  T* Last() const { return static_cast<T*>(LastElement()); }
  // The element at the position, or null at the end.
  static T* SAt(const UConstIterator& position) { return static_cast<T*>(position.Current()); }

  TIterator begin() const { return TIterator(this, FirstElement()); }
  TIterator end() const { return TIterator(this, nullptr); }
};

// An element holding a copy of a plain value (a string, a number, a pointer, a small record).
// Final, so that a value list deletes its nodes without going through the virtual table.
template <class T> class TBaseTypeListNode final : public TListable {
public:
  explicit TBaseTypeListNode(const T& value) : mValue(value) {}
  explicit TBaseTypeListNode(T&& value) : mValue(std::move(value)) {}

  // The value held.
  const T& Value() const { return mValue; }
  T& Value() { return mValue; }

private:
  T mValue;
};

// A list of plain values. Copying copies the values; assigning builds the copies first, so a
// failing copy leaves the target untouched, and assigning a list to itself keeps it.
template <class T> class TBaseTypeList : public TList<TBaseTypeListNode<T>> {
public:
  using TNode = TBaseTypeListNode<T>;

  TBaseTypeList() = default;
  TBaseTypeList(const TBaseTypeList& other) : TList<TNode>() { AppendAll(other); }
  // Drops the list's reference on every node, first to last, as clearing does.
  ~TBaseTypeList() override {
    while (TListable* const element = this->DetachFirst())
      SRelease(static_cast<TNode*>(element));
  }
  TBaseTypeList& operator=(const TBaseTypeList& other) {
    TBaseTypeList copy;
    copy.AppendAll(other);
    this->Clear();
    this->TakeAllFrom(copy);
    return *this;
  }

  // Appends a new node holding a copy of the value.
  void Append(const T& value) { TList<TNode>::Append(new TNode(value)); }
  // Appends a new node that takes the value over.
  void Append(T&& value) { TList<TNode>::Append(new TNode(std::move(value))); }
  // The value at the position, which must not be the end.
  static const T& SValueAt(const UConstIterator& position) {
    return TList<TNode>::SAt(position)->Value();
  }

private:
  // Drops the list's reference on a node taken out of it; the last reference deletes the node by
  // the same sequence as TForgetable::SDelete, with the node's class known to the compiler.
  static void SRelease(TNode* node) {
    if (node->ReferenceCount() != 1) {
      node->DropReference();
      return;
    }
    node->NotifyWeakReferences();
    delete node;
  }

  void AppendAll(const TBaseTypeList& other) {
    for (const TNode* node : other) {
      Append(node->Value());
    }
  }
};

} // namespace kestrix
