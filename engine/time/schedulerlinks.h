// `TSchedulerLinks`: where a scheduler stands among the schedulers it follows or that follow it:
// its parent, its children in the order they joined (a list through the children's own links) and
// how many of the children keep a timeline of their own.
//
//   child.Join(parent);                      // the child becomes the parent's last child
//   parent.ForEachChild([](OScheduler* c) { ... });
//   child.Leave();                           // out of the parent's children, no parent
//
// Thread-safety: one thread at a time (the schedulers'). Lifetime: a member of its scheduler; it
// holds no reference on the schedulers it links.
#pragma once

#include <cstdint>

namespace kestrix {

class OScheduler;

class TSchedulerLinks {
public:
  explicit TSchedulerLinks(OScheduler* owner) : mOwner(owner) {}
  TSchedulerLinks(const TSchedulerLinks&) = delete;
  TSchedulerLinks& operator=(const TSchedulerLinks&) = delete;

  // The parent's scheduler; null without one.
  OScheduler* Parent() const { return mParent ? mParent->mOwner : nullptr; }

  // Joins the parent's children as the last (the links are in no family yet).
  void Join(TSchedulerLinks& parent) {
    mParent = &parent;
    mPreviousSibling = parent.mLastChild;
    (parent.mLastChild ? parent.mLastChild->mNextSibling : parent.mFirstChild) = this;
    parent.mLastChild = this;
  }
  // Leaves the parent's children; the links then have no parent.
  void Leave() {
    (mPreviousSibling ? mPreviousSibling->mNextSibling : mParent->mFirstChild) = mNextSibling;
    (mNextSibling ? mNextSibling->mPreviousSibling : mParent->mLastChild) = mPreviousSibling;
    mNextSibling = nullptr;
    mPreviousSibling = nullptr;
    mParent = nullptr;
  }

  // Calls `call` with each child's scheduler in the order they joined; the next child is taken
  // before the call, so that the call may take its own child out.
  template <class Call> void ForEachChild(const Call& call) const {
    for (const TSchedulerLinks* child = mFirstChild; child;) {
      const TSchedulerLinks* const next = child->mNextSibling;
      call(child->mOwner);
      child = next;
    }
  }

  // The children that keep a timeline of their own, counted as they join, leave or change.
  int32_t OwnTimelineChildren() const { return mOwnTimelineChildren; }
  void CountOwnTimelineChild(int32_t change) { mOwnTimelineChildren += change; }

private:
  OScheduler* const mOwner;
  TSchedulerLinks* mParent = nullptr;
  TSchedulerLinks* mFirstChild = nullptr;
  TSchedulerLinks* mLastChild = nullptr;
  TSchedulerLinks* mNextSibling = nullptr;
  TSchedulerLinks* mPreviousSibling = nullptr;
  int32_t mOwnTimelineChildren = 0;
};

} // namespace kestrix
