// `TTimedEventList<T>`: a scheduler's queue of sample events or of beat events, in time order
// (the lower priority first among equal times; a new event goes after those it does not come
// before).
//
//   TTimedEventList<OSampleEvent> events;
//   events.Insert(event);                    // the search starts at the last event inserted
//   for (OSampleEvent* e = events.First(); e; e = events.SNextOf(e)) ...
//   events.Remove(event);
//
// Events one after another in time are inserted in constant time: the search for the place
// starts at the last event inserted unless the new one comes before it. The list holds no
// reference on its events (see TOList).
//
// Thread-safety: one thread at a time (the scheduler's). Lifetime: a member of the scheduler.
// Header only: an insertion is inlined into the scheduler's own calls.
#pragma once

#include "engine/time/events.h"
#include "engine/time/olist.h"

namespace kestrix {

template <class T> class TTimedEventList {
public:
  TTimedEventList() = default;
  TTimedEventList(const TTimedEventList&) = delete;
  TTimedEventList& operator=(const TTimedEventList&) = delete;

  T* First() const { return mList.First(); }
  static T* SNextOf(const T* event) { return TOList<T>::SNextOf(event); }
  // Puts an event that is in no list at its place.
  void Insert(T* event) {
    T* after = mLastInserted && !SBefore(event, mLastInserted) ? mLastInserted : nullptr;
    for (T* next = after ? SNextOf(after) : mList.First(); next && !SBefore(event, next);
         next = SNextOf(next))
      after = next;
    mList.InsertAfter(after, event);
    mLastInserted = event;
  }
  // Takes an event of this list out.
  void Remove(T* event) {
    mLastInserted = nullptr;
    mList.Remove(event);
  }

private:
  static bool SBefore(const OSampleEvent* a, const OSampleEvent* b) {
    return a->SampleTime() != b->SampleTime() ? a->SampleTime() < b->SampleTime()
                                              : a->Priority() < b->Priority();
  }
  static bool SBefore(const OBeatEvent* a, const OBeatEvent* b) {
    return a->BeatTime() != b->BeatTime() ? a->BeatTime() < b->BeatTime()
                                          : a->Priority() < b->Priority();
  }

  TOList<T> mList;
  // Where the next search starts (null: at the front).
  T* mLastInserted = nullptr;
};

} // namespace kestrix
