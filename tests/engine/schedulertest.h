// Helpers of the scheduler and event tests: a domain that renders a scheduler's cycles in
// stretches up to the next event (as a domain without an audio chain does), events whose actions
// are functions, and a fixture that starts the engine memory and releases what a test made.
//
// Thread-safety: the test's main thread. Lifetime: nothing outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/time/events.h"
#include "engine/time/scheduler.h"
#include "tests/engine/enginetest.h"

namespace kestrix::test {

// A domain that owns a scheduler's count and up-to-date flag and renders plain stretches.
class TTestDomain : public ISchedulerDomain {
public:
  explicit TTestDomain(OScheduler* scheduler) : mScheduler(scheduler) {
    scheduler->SetDomain(this);
    scheduler->SetCountTarget(&mCount);
    scheduler->SetUpToDateFlag(&mUpToDate);
  }
  ~TTestDomain() override {
    if (mScheduler->Domain() == this) {
      mScheduler->SetCountTarget(nullptr);
      mScheduler->SetUpToDateFlag(nullptr);
      mScheduler->SetDomain(nullptr);
    }
  }
  TTestDomain(const TTestDomain&) = delete;
  TTestDomain& operator=(const TTestDomain&) = delete;

  // One cycle of n samples; returns the lengths of its stretches.
  std::vector<int32_t> Process(int32_t n) {
    std::vector<int32_t> stretches;
    mState = 1;
    mScheduler->ResetSerial();
    mScheduler->Listeners().RunListeners1();
    mState = 2;
    for (int32_t remaining = n; remaining > 0;) {
      for (int32_t runs = 0; mCount == 0; ++runs) {
        if (runs == 1000) {
          ADD_FAILURE() << "the scheduler never leaves a stretch to render";
          return stretches;
        }
        mScheduler->RunDueEvents();
      }
      mUpToDate = 0;
      const int32_t m = std::min(mCount, remaining);
      mCount -= m;
      mRendered += m;
      remaining -= m;
      stretches.push_back(m);
    }
    mState = 5;
    mSampleCounter += n;
    mRendered = 0;
    mScheduler->Listeners().RunListeners2();
    mState = 0;
    return stretches;
  }

  void AddDomainReference() override { ++references; }
  void ReleaseDomainReference() override { --references; }
  void RequestTempo(float base, float effective) override {
    mScheduler->SetTempoPair(base, effective);
  }
  void RequestTimeSignature(const OTimeSignatureRecord& signature) override {
    mScheduler->SetTimeSignature(signature);
  }
  void DropScheduler(OScheduler*) override { dropped = true; }
  bool IsRenderingPerSample() const override { return mState == 3; }
  bool IsBeforeRendering() const override { return mState == 1; }
  bool IsAfterRendering() const override { return mState == 5; }
  int32_t RenderedInCycle() const override { return mRendered; }
  int64_t SampleCounter() const override { return mSampleCounter; }

  int32_t references = 0;
  bool dropped = false;

private:
  OScheduler* mScheduler;
  int32_t mCount = 0;
  int32_t mUpToDate = 1;
  int32_t mState = 0;
  int32_t mRendered = 0;
  int64_t mSampleCounter = 0;
};

// An event of either kind whose actions are functions.
template <class Base> struct TFunctionEvent : Base {
  using Base::Base;
  void Fire() override {
    ++fired;
    if (onFire)
      onFire();
  }
  void TimeChanged() override {
    if (onTimeChanged)
      onTimeChanged();
  }
  int32_t fired = 0;
  std::function<void()> onFire;
  std::function<void()> onTimeChanged;
};
using TBeatEvent = TFunctionEvent<OBeatEvent>;
using TSampleEvent = TFunctionEvent<OSampleEvent>;

// A callback entry that counts its calls and may run a function; it leaves its list when it goes.
struct TCountingEntry {
  TCountingEntry() {
    entry.callback = {this, [](void* user, TAsyncOneShotEntry*) {
                        auto* self = static_cast<TCountingEntry*>(user);
                        ++self->calls;
                        if (self->action)
                          self->action();
                      }};
  }
  ~TCountingEntry() {
    if (entry.owner)
      entry.owner->Remove(&entry);
  }
  TCountingEntry(const TCountingEntry&) = delete;
  TCountingEntry& operator=(const TCountingEntry&) = delete;
  TAsyncOneShotEntry entry;
  int32_t calls = 0;
  std::function<void()> action;
};

// The engine memory for the test; schedulers and events made through the fixture are taken out
// and released at its end, children before parents.
class SchedulerTest : public PrivateEngineTest {
protected:
  static constexpr int32_t KRate = 48000;

  void TearDown() override {
    for (auto it = mEvents.rbegin(); it != mEvents.rend(); ++it)
      (*it)();
    mEvents.clear();
    mDomains.clear();
    for (auto it = mSchedulers.rbegin(); it != mSchedulers.rend(); ++it) {
      (*it)->Detach();
      (*it)->Release();
    }
    mSchedulers.clear();
    PrivateEngineTest::TearDown();
  }

  // A scheduler with its own timeline at 48 kHz and 120 beats per minute (24000 samples a beat),
  // at beat 0, driven by a test domain.
  OScheduler* NewTopScheduler(bool playing = false) {
    auto* scheduler = new OScheduler;
    mSchedulers.push_back(scheduler);
    scheduler->Init(false, KRate);
    mDomains.push_back(std::make_unique<TTestDomain>(scheduler));
    scheduler->SetTempoPair(120, 120);
    scheduler->JumpToBeatTime(0);
    scheduler->Restart();
    if (playing)
      scheduler->SetPlaying(true);
    return scheduler;
  }
  TTestDomain& DomainOf(size_t index = 0) { return *mDomains[index]; }

  // A scheduler that follows its parent or keeps its own timeline at 48 kHz, without a domain.
  OScheduler* NewScheduler(bool follow, OScheduler* parent) {
    auto* scheduler = new OScheduler;
    mSchedulers.push_back(scheduler);
    scheduler->Init(follow, KRate);
    scheduler->SetParentScheduler(parent);
    return scheduler;
  }
  OScheduler* NewChild(OScheduler* parent) { return NewScheduler(true, parent); }

  template <class T, class... Args> T* NewEvent(Args&&... args) {
    T* event = new T(std::forward<Args>(args)...);
    mEvents.push_back([event] {
      if (OScheduler* const scheduler = event->QueuedOn()) {
        if constexpr (std::is_base_of_v<OBeatEvent, T>)
          scheduler->RemoveBeatEvent(event);
        else
          scheduler->RemoveSampleEvent(event);
      }
      event->Release();
    });
    return event;
  }

private:
  std::vector<OScheduler*> mSchedulers;
  std::vector<std::unique_ptr<TTestDomain>> mDomains;
  std::vector<std::function<void()>> mEvents;
};

} // namespace kestrix::test
