// The event replay scheduler: its sorted ring of entries and the run of the due ones.
#include "engine/time/eventreplayscheduler.h"

#include <algorithm>

namespace kestrix {
namespace {

// The distance from p to a position, cut to the int32 range (a scheduler cuts it further to its
// latest event offset). Computed in 64 bits, so positions beyond the 32-bit range keep their
// distance.
int32_t DistanceFrom(int64_t p, int64_t position) {
  const int64_t d = position - p;
  return static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

} // namespace

void TReplayEntry::Init() {
  key = TReplayKey();
  next = this;
  previous = this;
  callback = {};
}

void TReplayEntry::Unlink() {
  previous->next = next;
  next->previous = previous;
  next = this;
  previous = this;
  key = TReplayKey();
}

OEventReplayScheduler::OEventReplayScheduler(OScheduler* scheduler, TSamplePosition position)
    : mScheduler(scheduler), mPosition(position), mEvent(new OCallbackSampleEvent({this, &SRun})) {}

OEventReplayScheduler::~OEventReplayScheduler() {
  mEvent->Dequeue();
  mEvent->Release();
}

void OEventReplayScheduler::Add(TReplayEntry* entry, const TReplayKey& key) {
  entry->key = key;
  TReplayEntry* after = &mSentinel;
  if (mLastInserted && key.IsAfter(mLastInserted->key))
    after = mLastInserted;
  while (after->next != &mSentinel && !after->next->key.IsAfter(key))
    after = after->next;
  entry->previous = after;
  entry->next = after->next;
  after->next->previous = entry;
  after->next = entry;
  mLastInserted = entry;
  if (mSentinel.next == entry)
    QueueFirst();
}

void OEventReplayScheduler::Remove(TReplayEntry* entry) {
  if (!entry->IsLinked())
    return;
  Unlink(entry);
  if (mSentinel.next != &mSentinel)
    QueueFirst();
  else
    mEvent->Dequeue();
}

void OEventReplayScheduler::Stop() {
  mEvent->Dequeue();
  mScheduler = nullptr;
}

void OEventReplayScheduler::Unlink(TReplayEntry* entry) {
  if (mLastInserted == entry)
    mLastInserted = entry->previous == &mSentinel ? nullptr : entry->previous;
  entry->Unlink();
}

void OEventReplayScheduler::QueueFirst() {
  if (!mScheduler)
    return;
  const int64_t p = mPosition();
  mEvent->QueueOn(mScheduler, DistanceFrom(p, mSentinel.next->key.position));
}

void OEventReplayScheduler::SRun(void* self) {
  static_cast<OEventReplayScheduler*>(self)->RunDue();
}

void OEventReplayScheduler::RunDue() {
  if (!mScheduler)
    return;
  const int64_t p = mPosition();
  while (mSentinel.next != &mSentinel) {
    TReplayEntry* const entry = mSentinel.next;
    const int32_t d = DistanceFrom(p, entry->key.position);
    if (d > 0) {
      mEvent->QueueOn(mScheduler, d);
      return;
    }
    Unlink(entry);
    entry->callback();
  }
  mEvent->Dequeue();
}

} // namespace kestrix
