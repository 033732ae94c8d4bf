// `TSchedulerListeners`: a scheduler's two listener groups, the callback lists that its domain runs
// before (group 1) and after (group 2) each cycle. A child's groups run from its parent's: while a
// child's group holds entries, the child's bang for that group stands in the parent's group of the
// same number, and so on up to the top scheduler.
//
//   scheduler->Listeners().AddListener1(&entry);    // runs at every run of group 1
//   scheduler->Listeners().PostListener1(&entry);   // any thread: runs once at the next run
//   scheduler->Listeners().RunListeners1();         // the domain, before its cycle
//
// Thread-safety: PostListener1 from any thread; everything else on the scheduler's thread.
// Lifetime: a member of the scheduler; entries belong to their callers, who take them out before
// they go, and the bangs to the scheduler's parent event.
#pragma once

#include <cstdint>

#include "engine/time/asynconeshotlist.h"

namespace kestrix {

class TSchedulerListeners {
public:
  TSchedulerListeners() = default;
  TSchedulerListeners(const TSchedulerListeners&) = delete;
  TSchedulerListeners& operator=(const TSchedulerListeners&) = delete;

  void AddListener1(TAsyncOneShotEntry* entry) { Add(1, entry); }
  void UnlinkListener1(TAsyncOneShotEntry* entry) { Unlink(1, entry); }
  void AddListener2(TAsyncOneShotEntry* entry) { Add(2, entry); }
  void UnlinkListener2(TAsyncOneShotEntry* entry) { Unlink(2, entry); }
  // Any thread: the entry runs once at the next run of group 1.
  void PostListener1(TAsyncOneShotEntry* entry) { mFirst.Post(entry); }
  // Takes out an entry posted to group 1 that has not run yet; false when there is none.
  bool UnpostListener1(TAsyncOneShotEntry* entry) {
    if (!entry->posted || !mFirst.Holds(entry))
      return false;
    mFirst.Remove(entry);
    return true;
  }
  void RunListeners1() { mFirst.Run(); }
  void RunListeners2() { mSecond.Run(); }

  // Joins the listeners of the parent with the child's bangs for groups 1 and 2 (null without a
  // parent event), each standing in the parent's group while the child's group holds entries.
  void JoinParent(TSchedulerListeners& parent, TAsyncOneShotEntry* bang1,
                  TAsyncOneShotEntry* bang2) {
    mParent = &parent;
    mBangs[0] = bang1;
    mBangs[1] = bang2;
    UpdateBang(1);
    UpdateBang(2);
  }
  // Takes the bangs out of the parent's groups and leaves the parent.
  void LeaveParent() {
    TSchedulerListeners* const parent = mParent;
    if (!parent)
      return;
    for (int32_t group : {1, 2}) {
      if (TAsyncOneShotEntry* const bang = mBangs[group - 1])
        parent->Group(group).Remove(bang);
      parent->UpdateBang(group);
    }
    mParent = nullptr;
    mBangs[0] = nullptr;
    mBangs[1] = nullptr;
  }

  // Takes every added entry out of both groups.
  void Clear() {
    for (TAsyncOneShotList* group : {&mFirst, &mSecond}) {
      while (TAsyncOneShotEntry* const entry = group->First())
        group->Remove(entry);
    }
  }

private:
  TAsyncOneShotList& Group(int32_t group) { return group == 1 ? mFirst : mSecond; }

  void Add(int32_t group, TAsyncOneShotEntry* entry) {
    Group(group).Add(entry);
    UpdateBang(group);
  }
  void Unlink(int32_t group, TAsyncOneShotEntry* entry) {
    Group(group).Remove(entry);
    UpdateBang(group);
  }

  // Puts the bang of the group into the parent's group while this group holds an added entry, and
  // takes it out while it holds none; a change travels up to the top scheduler.
  void UpdateBang(int32_t group) {
    TAsyncOneShotEntry* const bang = mBangs[group - 1];
    if (!mParent || !bang)
      return;
    TAsyncOneShotList& parentGroup = mParent->Group(group);
    const bool wanted = Group(group).First() != nullptr;
    if (wanted == (bang->owner == &parentGroup))
      return;
    if (wanted)
      parentGroup.Add(bang);
    else
      parentGroup.Remove(bang);
    mParent->UpdateBang(group);
  }

  TAsyncOneShotList mFirst;
  TAsyncOneShotList mSecond;
  TSchedulerListeners* mParent = nullptr;
  TAsyncOneShotEntry* mBangs[2] = {nullptr, nullptr};
};

} // namespace kestrix
