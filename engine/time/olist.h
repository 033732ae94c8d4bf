// The engine's intrusive doubly linked lists: `TOListable<Base>` adds a previous and a next link
// (and the list that holds it) to an engine object base, `TOList<T>` keeps the head and tail.
//
//   TOList<OMyEvent> events;
//   events.InsertAfter(nullptr, event);      // at the front
//   events.InsertAfter(events.Last(), other);
//   events.Remove(event);
//
// A list holds no reference on its members: their owners keep them alive and take them out before
// they go. Insertion and removal take constant time and allocate nothing. Thread-safety: one
// thread at a time (the thread that owns the list). Members and lists are not copyable.
#pragma once

namespace kestrix {

class TOListBase;

// The links of a list member.
class TOListLinks {
public:
  TOListLinks() = default;
  TOListLinks(const TOListLinks&) = delete;
  TOListLinks& operator=(const TOListLinks&) = delete;

  // Whether a list holds the member, and which one.
  bool IsListed() const { return mOwner != nullptr; }
  const TOListBase* ListOwner() const { return mOwner; }

private:
  friend class TOListBase;
  TOListLinks* mNext = nullptr;
  TOListLinks* mPrevious = nullptr;
  TOListBase* mOwner = nullptr;
};

// An engine object base with list links.
template <class Base> class TOListable : public Base, public TOListLinks {
public:
  using Base::Base;
};

class TOListBase {
public:
  TOListBase() = default;
  TOListBase(const TOListBase&) = delete;
  TOListBase& operator=(const TOListBase&) = delete;

  bool IsEmpty() const { return mFirst == nullptr; }
  bool Holds(const TOListLinks* member) const { return member->mOwner == this; }

protected:
  // Puts a member that is in no list after `position` (null: at the front).
  void InsertLinksAfter(TOListLinks* position, TOListLinks* member);
  // Takes a member of this list out; a member of another list is left alone.
  void RemoveLinks(TOListLinks* member);
  static TOListLinks* SNext(const TOListLinks* member) { return member->mNext; }
  static TOListLinks* SPrevious(const TOListLinks* member) { return member->mPrevious; }

  TOListLinks* mFirst = nullptr;
  TOListLinks* mLast = nullptr;
};

// A list of T (a class derived from TOListLinks).
template <class T> class TOList : public TOListBase {
public:
  T* First() const { return Cast(mFirst); }
  T* Last() const { return Cast(mLast); }
  static T* SNextOf(const T* member) { return Cast(SNext(member)); }
  static T* SPreviousOf(const T* member) { return Cast(SPrevious(member)); }
  void InsertAfter(T* position, T* member) { InsertLinksAfter(position, member); }
  void Remove(T* member) { RemoveLinks(member); }

private:
  static T* Cast(TOListLinks* links) { return static_cast<T*>(links); }
};

inline void TOListBase::InsertLinksAfter(TOListLinks* position, TOListLinks* member) {
  member->mOwner = this;
  member->mPrevious = position;
  member->mNext = position ? position->mNext : mFirst;
  if (member->mNext)
    member->mNext->mPrevious = member;
  else
    mLast = member;
  if (position)
    position->mNext = member;
  else
    mFirst = member;
}

inline void TOListBase::RemoveLinks(TOListLinks* member) {
  if (member->mOwner != this)
    return;
  if (member->mPrevious)
    member->mPrevious->mNext = member->mNext;
  else
    mFirst = member->mNext;
  if (member->mNext)
    member->mNext->mPrevious = member->mPrevious;
  else
    mLast = member->mPrevious;
  member->mNext = nullptr;
  member->mPrevious = nullptr;
  member->mOwner = nullptr;
}

} // namespace kestrix
