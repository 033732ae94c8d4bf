// The timed events of the engine: a beat event waits at a beat time, a sample event at a sample
// time, in a scheduler's list (engine/time/scheduler.h), which fires it when it is due.
//
//   struct OTick : OSampleEvent { void Fire() override { ++ticks; } int ticks = 0; };
//   auto* tick = new OTick;
//   tick->QueueOn(scheduler, 256);          // due 256 samples from now
//   ...
//   scheduler->RemoveSampleEvent(tick);     // the owner takes it out before releasing it
//   tick->Release();
//
// Thread-safety: events belong to the thread that runs their scheduler (the audio thread or the
// worker that renders its domain). A queued event is held by its list without a reference: its
// owner keeps one and removes the event before releasing it. Design: engine/time/design.md.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "engine/messages/heap/object.h"
#include "engine/time/olist.h"

namespace kestrix {

class OScheduler;
struct OTimeInfo;

// Base of every timed event.
class OEvent : public TOListable<OObject2> {
public:
  // Called when the event is due (it is out of its list already); calls Fire.
  virtual void Run() { Fire(); }
  // The event's action.
  virtual void Fire() = 0;
  // Called on every queued event after a time change of its scheduler.
  virtual void TimeChanged() {}
};

// An event at a beat time, ordered by beat time, then priority (lower first), then insertion.
class OBeatEvent : public OEvent {
public:
  explicit OBeatEvent(int32_t priority = 0) : mPriority(priority) {}

  int32_t Priority() const { return mPriority; }
  double BeatTime() const { return mBeatTime; }
  // Sets the beat time of an event that is not queued.
  void SetBeatTime(double beat) { mBeatTime = beat; }
  // The scheduler whose list holds the event; null when it is not queued.
  OScheduler* QueuedOn() const { return mQueuedOn; }

private:
  friend class OScheduler;
  int32_t mPriority;
  double mBeatTime = 0;
  OScheduler* mQueuedOn = nullptr;
};

// An event at a sample time: the offset given when it is queued, absolute once it is queued.
class OSampleEvent : public OEvent {
public:
  explicit OSampleEvent(int32_t priority = 0) : mPriority(priority) {}

  int32_t Priority() const { return mPriority; }
  int32_t SampleTime() const { return mSampleTime; }
  // Sets the offset of an event that is not queued (OScheduler::AddSampleEvent reads it).
  void SetOffset(int32_t offset) { mSampleTime = offset; }
  OScheduler* QueuedOn() const { return mQueuedOn; }

  // Queues the event `offset` samples after the scheduler's current sample time; nothing when it
  // is queued there at that distance already, else it leaves the scheduler it is queued on first.
  void QueueOn(OScheduler* scheduler, int32_t offset);
  // Takes the event out of the scheduler it is queued on.
  void Dequeue();

private:
  friend class OScheduler;
  int32_t mSampleTime = 0;
  int32_t mPriority;
  OScheduler* mQueuedOn = nullptr;
};

// The beat or sample event of a processor: two slots for the processor's data and a queued flag
// that Run clears before Fire.
template <class Base> class OProcessorEvent : public Base {
public:
  using Base::Base;
  void Run() override {
    mQueued = false;
    this->Fire();
  }
  bool IsQueued() const { return mQueued; }
  void SetQueued(bool queued) { mQueued = queued; }
  void* data[2] = {nullptr, nullptr};

private:
  bool mQueued = false;
};
using OProcessorBeatEvent = OProcessorEvent<OBeatEvent>;
using OProcessorSampleEvent = OProcessorEvent<OSampleEvent>;

// What a callback event calls.
using OEventCallback = TCallback<void()>;

// A sample event that calls a function when it fires.
class OCallbackSampleEvent : public OSampleEvent {
public:
  explicit OCallbackSampleEvent(const OEventCallback& callback) : mCallback(callback) {}
  void Fire() override { mCallback(); }

private:
  OEventCallback mCallback;
};

// A sample event that exists to hear of time changes: it stays queued 399999999 samples ahead on
// the scheduler it is attached to (queueing itself again when it fires) and calls its function
// after every time change of that scheduler.
class OCallbackStatusChangedEvent : public OSampleEvent {
public:
  static constexpr int32_t KOffset = 399999999;

  explicit OCallbackStatusChangedEvent(const OEventCallback& callback) : mCallback(callback) {}
  ~OCallbackStatusChangedEvent() override { Detach(); }

  // Leaves the old scheduler and, with a new one, is queued there.
  void AttachTo(OScheduler* scheduler);
  void Detach() { AttachTo(nullptr); }
  bool IsAttached() const { return mScheduler != nullptr; }
  OScheduler* Scheduler() const { return mScheduler; }
  // The attached scheduler's current and previous time info (only while attached).
  const OTimeInfo& CurrentTimeInfo() const;
  const OTimeInfo& PreviousTimeInfo() const;
  void Fire() override { QueueOn(mScheduler, KOffset); }
  void TimeChanged() override { mCallback(); }

private:
  OEventCallback mCallback;
  OScheduler* mScheduler = nullptr;
};

} // namespace kestrix
