// `OEventReplayScheduler`: any number of timed callbacks by 64-bit sample position behind a
// single sample event of a scheduler, so that the scheduler's list holds one event for all of them.
// A scheduler with a timeline of its own makes one (OScheduler::ReplayScheduler).
//
//   TReplayEntry entry;                      // owned by its user
//   entry.callback = {this, &SReplay};
//   replay->Add(&entry, {position, order});  // runs once the scheduler reaches the position
//   replay->Remove(&entry);                  // before the user lets the entry go
//
// Entries with the same position run by order, and equal keys in the order they were added.
// The replay scheduler reads its scheduler's sample position through the function the scheduler
// gives it, so that it stands between the events and the scheduler.
//
// Thread-safety: the entries and the replay scheduler belong to the thread that runs their
// scheduler. Lifetime: reference counted (an engine object); its scheduler stops it when it is
// detached and releases it with its own events.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "engine/messages/heap/object.h"
#include "engine/time/events.h"

namespace kestrix {

class OScheduler;

// The key of a replay entry: sample position, then order.
struct TReplayKey {
  int64_t position = -1;
  int64_t order = 0;
  bool operator==(const TReplayKey&) const = default;
  bool IsAfter(const TReplayKey& other) const {
    return position != other.position ? position > other.position : order > other.order;
  }
};

// A timed callback of the replay scheduler, owned by its user.
struct TReplayEntry {
  TReplayKey key;
  TReplayEntry* next = this;
  TReplayEntry* previous = this;
  TCallback<void()> callback;

  TReplayEntry() = default;
  TReplayEntry(const TReplayEntry&) = delete;
  TReplayEntry& operator=(const TReplayEntry&) = delete;

  // Key {-1, 0}, the empty callback, linked to itself.
  void Init();
  bool IsLinked() const { return next != this; }
  // Leaves the ring; the links point at the entry again and the key becomes {-1, 0}.
  void Unlink();
};

// Timed callbacks by sample position behind one callback sample event of a scheduler.
class OEventReplayScheduler : public OObject2 {
public:
  // The scheduler's current sample position.
  using TSamplePosition = TCallback<int64_t()>;

  // Serves the scheduler, whose current sample position `position` gives.
  OEventReplayScheduler(OScheduler* scheduler, TSamplePosition position);
  ~OEventReplayScheduler() override;

  // Inserts the entry with the key after every entry whose key is not greater; a new first entry
  // queues the callback event at its distance.
  void Add(TReplayEntry* entry, const TReplayKey& key);
  // Takes a linked entry out; the callback event follows the new first entry (or leaves).
  void Remove(TReplayEntry* entry);
  // Takes the callback event out and forgets the scheduler.
  void Stop();
  const TReplayEntry* First() const {
    return mSentinel.next == &mSentinel ? nullptr : mSentinel.next;
  }
  OSampleEvent* CallbackEvent() const { return mEvent; }

private:
  static void SRun(void* self);
  void RunDue();
  void Unlink(TReplayEntry* entry);
  void QueueFirst();

  TReplayEntry mSentinel;
  TReplayEntry* mLastInserted = nullptr;
  OScheduler* mScheduler;
  TSamplePosition mPosition;
  OCallbackSampleEvent* mEvent;
};

} // namespace kestrix
