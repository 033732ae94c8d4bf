// `TSchedulerListeners`: a scheduler's two listener groups, the callback lists that run when the
// domain calls them (RunListeners1, RunListeners2) and, for a child scheduler, from its parent's
// groups: while a child's group holds entries, the child's bang stands in the parent's group of
// the same number (the scheduler keeps the bangs in step as its groups and its parent change).
//
//   listeners.Group(1).Add(&entry);          // runs at every run of group 1
//   listeners.Post(&entry);                  // any thread: runs once at the next run of group 1
//   listeners.Unpost(&entry);                // true when it was posted and had not run
//
// Thread-safety: Post from any thread; everything else on the scheduler's thread. Lifetime: a
// member of the scheduler; entries belong to their callers, who take them out before they go.
#pragma once

#include <cstdint>

#include "engine/time/asynconeshotlist.h"

namespace kestrix {

class TSchedulerListeners {
public:
  TSchedulerListeners() = default;
  TSchedulerListeners(const TSchedulerListeners&) = delete;
  TSchedulerListeners& operator=(const TSchedulerListeners&) = delete;

  // Group 1 or 2.
  TAsyncOneShotList& Group(int32_t group) { return group == 1 ? mFirst : mSecond; }
  // Whether the group holds no added entry.
  bool IsEmpty(int32_t group) { return Group(group).First() == nullptr; }
  // Any thread: the entry runs once at the next run of group 1.
  void Post(TAsyncOneShotEntry* entry) { mFirst.Post(entry); }
  // Takes out an entry posted to group 1 that has not run yet; false when there is none.
  bool Unpost(TAsyncOneShotEntry* entry) {
    if (!entry->posted || !mFirst.Holds(entry))
      return false;
    mFirst.Remove(entry);
    return true;
  }
  // Takes every added entry out of both groups.
  void Clear() {
    for (TAsyncOneShotList* group : {&mFirst, &mSecond}) {
      while (TAsyncOneShotEntry* const entry = group->First())
        group->Remove(entry);
    }
  }

private:
  TAsyncOneShotList mFirst;
  TAsyncOneShotList mSecond;
};

} // namespace kestrix
