// `TSchedulerLoopBraces`: the two beat events with which a top scheduler meets its loop, the start
// brace at the loop start and the end brace at the loop end. A brace waits in the scheduler's beat
// events while the song has still to reach it and, when it fires, tells its scheduler, which runs
// the loop callbacks or jumps back to the loop start (schedulerevents.cpp). The scheduler places
// them again whenever the loop or the song position changes.
//
//   braces.Make(scheduler);                            // a scheduler of its own timeline
//   if (braces.Start()->IsAhead(loopStart, song)) ...  // queue it at loopStart
//   braces.Release([&](OSchedulerLoopBraceEvent* brace) { scheduler->RemoveBeatEvent(brace); });
//
// Thread-safety: the scheduler's thread. Lifetime: a member of the scheduler, which makes the
// braces when it starts and releases them with its own events.
#pragma once

#include <cstdint>

#include "engine/time/events.h"

namespace kestrix {

class OScheduler;

// A loop brace of a scheduler (OScheduler::OLoopBraceEvent): the start brace runs after the other
// events of its beat (priority 12), the end brace before most of them (priority 4).
class OSchedulerLoopBraceEvent : public OBeatEvent {
public:
  static constexpr int32_t KStartPriority = 12;
  static constexpr int32_t KEndPriority = 4;

  OSchedulerLoopBraceEvent(OScheduler* scheduler, bool start)
      : OBeatEvent(start ? KStartPriority : KEndPriority), mScheduler(scheduler) {}
  // Tells the scheduler that the song reached the loop's start or end.
  void Fire() override;
  bool IsStart() const { return Priority() == KStartPriority; }
  // Whether the brace, at `beat`, is still to come for the song at `song`: after it, or the start
  // brace at it.
  bool IsAhead(double beat, double song) const {
    return beat > song || (IsStart() && beat == song);
  }

private:
  OScheduler* mScheduler;
};

class TSchedulerLoopBraces {
public:
  TSchedulerLoopBraces() = default;
  TSchedulerLoopBraces(const TSchedulerLoopBraces&) = delete;
  TSchedulerLoopBraces& operator=(const TSchedulerLoopBraces&) = delete;

  // Makes both braces (each referenced once) for the scheduler.
  void Make(OScheduler* scheduler) {
    mStart = new OSchedulerLoopBraceEvent(scheduler, true);
    mEnd = new OSchedulerLoopBraceEvent(scheduler, false);
  }
  bool IsMade() const { return mStart != nullptr; }
  OSchedulerLoopBraceEvent* Start() const { return mStart; }
  OSchedulerLoopBraceEvent* End() const { return mEnd; }
  // Hands each brace to `takeOut` (which takes it out of the scheduler's events), releases it and
  // forgets both.
  template <class TakeOut> void Release(const TakeOut& takeOut) {
    for (OSchedulerLoopBraceEvent* brace : {mStart, mEnd}) {
      if (brace) {
        takeOut(brace);
        brace->Release();
      }
    }
    mStart = nullptr;
    mEnd = nullptr;
  }

private:
  OSchedulerLoopBraceEvent* mStart = nullptr;
  OSchedulerLoopBraceEvent* mEnd = nullptr;
};

} // namespace kestrix
