// `TSchedulerEventLists`: a scheduler's two time-ordered queues (sample events and beat events)
// and the passes that tell their events of a time change.
//
//   lists.InsertSample(event);               // by sample time, then priority
//   lists.TellTimeChanged();                 // every sample event, then every beat event
//   lists.RemoveBeat(event);                 // also from an event's TimeChanged
//
// A pass may nest: an event's TimeChanged may change the time again, which runs an inner pass.
// Removing an event moves the cursor of every open pass past it, so that no pass visits an event
// that left the list or skips the one after it.
//
// Thread-safety: one thread at a time (the scheduler's). Lifetime: a member of the scheduler; it
// holds no reference on its events. Header only: its calls are inlined into the scheduler's.
#pragma once

#include "engine/time/events.h"
#include "engine/time/timedeventlist.h"

namespace kestrix {

class TSchedulerEventLists {
public:
  TSchedulerEventLists() = default;
  TSchedulerEventLists(const TSchedulerEventLists&) = delete;
  TSchedulerEventLists& operator=(const TSchedulerEventLists&) = delete;

  const TTimedEventList<OSampleEvent>& Samples() const { return mSamples; }
  const TTimedEventList<OBeatEvent>& Beats() const { return mBeats; }
  OSampleEvent* FirstSample() const { return mSamples.First(); }
  OBeatEvent* FirstBeat() const { return mBeats.First(); }

  // Puts an event that is in neither list at its place.
  void InsertSample(OSampleEvent* event) { mSamples.Insert(event); }
  void InsertBeat(OBeatEvent* event) { mBeats.Insert(event); }
  // Takes an event of the list out, moving the open passes on.
  void RemoveSample(OSampleEvent* event) { Remove(mSamples, event); }
  void RemoveBeat(OBeatEvent* event) { Remove(mBeats, event); }

  // One pass: every sample event's TimeChanged, then every beat event's.
  void TellTimeChanged() {
    TPass pass{nullptr, mPass};
    mPass = &pass;
    Tell(mSamples);
    Tell(mBeats);
    mPass = pass.outer;
  }
  // Whether a pass is open (the outermost has not ended).
  bool IsTelling() const { return mPass != nullptr; }

private:
  // An open pass: its cursor is the next event to be told.
  struct TPass {
    OEvent* cursor = nullptr;
    TPass* outer = nullptr;
  };

  template <class T> void Remove(TTimedEventList<T>& list, T* event) {
    OEvent* const next = TTimedEventList<T>::SNextOf(event);
    for (TPass* pass = mPass; pass; pass = pass->outer) {
      if (pass->cursor == event)
        pass->cursor = next;
    }
    list.Remove(event);
  }

  template <class T> void Tell(const TTimedEventList<T>& list) {
    for (T* event = list.First(); event;) {
      mPass->cursor = TTimedEventList<T>::SNextOf(event);
      event->TimeChanged();
      event = static_cast<T*>(mPass->cursor);
    }
  }

  TTimedEventList<OSampleEvent> mSamples;
  TTimedEventList<OBeatEvent> mBeats;
  TPass* mPass = nullptr;
};

} // namespace kestrix
