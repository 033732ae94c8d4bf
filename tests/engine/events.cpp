// The event classes and the event replay scheduler, driven by a real scheduler and a test domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "engine/time/events.h"
#include "engine/time/scheduler.h"
#include "tests/engine/schedulertest.h"

namespace kestrix {
namespace {

using Events = test::SchedulerTest;

// Replay entries that record the sample position at which they ran.
struct TRecordedRun {
  int32_t id;
  int64_t position;
  bool operator==(const TRecordedRun&) const = default;
};

// Each entry sits in its own heap slot, so its address holds while mSlots grows: a vector that
// reallocates moves the unique_ptrs, not the slots. The callback's user pointer is the slot, which
// leads back to the owner and the id.
class TReplayEntries {
public:
  TReplayEntries(OScheduler* scheduler, int32_t count) : mScheduler(scheduler) {
    for (int32_t id = 0; id < count; ++id) {
      auto slot = std::make_unique<TSlot>();
      slot->owner = this;
      slot->id = id;
      slot->entry.callback = {
          slot.get(), [](void* user) {
            auto* const self = static_cast<TSlot*>(user);
            self->owner->runs.push_back(
                {self->id, self->owner->mScheduler->CurrentTimeInfo().samplePosition});
          }};
      mSlots.push_back(std::move(slot));
    }
  }
  TReplayEntry* operator[](int32_t id) { return &mSlots[id]->entry; }

  // Filled in the order the callbacks run, so comparing it with a list checks order and position
  // together.
  std::vector<TRecordedRun> runs;

private:
  struct TSlot {
    TReplayEntries* owner;
    int32_t id;
    TReplayEntry entry;
  };
  OScheduler* mScheduler;
  std::vector<std::unique_ptr<TSlot>> mSlots;
};

// The distance from the scheduler's sample time to the event's.
int32_t DistanceOf(OScheduler* scheduler, const OSampleEvent* event) {
  // Positive while the event still lies ahead.
  return event->SampleTime() - scheduler->CurrentTimeInfo().sampleTime;
}

TEST_F(Events, ReplayEntriesRunByPositionThenOrderThenInsertion) {
  OScheduler* const scheduler = NewTopScheduler();
  OEventReplayScheduler* const replay = scheduler->ReplayScheduler();
  TReplayEntries entries(scheduler, 5);
  // Each key is {position, order}. Ids 1 and 2 share a key, so only insertion decides between
  // them, and id 0 was added first but follows both because its order is 2.
  const TReplayKey keys[] = {{100, 2}, {100, 1}, {100, 1}, {50, 5}, {200, 0}};
  for (int32_t id = 0; id < 5; ++id)
    replay->Add(entries[id], keys[id]);
  EXPECT_EQ(replay->CallbackEvent()->QueuedOn(), scheduler);
  // One event serves all entries and stands at the earliest, id 3 at 50, although that one was
  // added fourth.
  EXPECT_EQ(DistanceOf(scheduler, replay->CallbackEvent()), 50);

  // The run is cut at each distinct entry position: 50, 100 and 200 split 300 samples into 50 + 50
  // + 100 + 100. The three entries at 100 share one cut.
  EXPECT_EQ(DomainOf().Process(300), (std::vector<int32_t>{50, 50, 100, 100}));
  EXPECT_EQ(entries.runs,
            (std::vector<TRecordedRun>{{3, 50}, {1, 100}, {2, 100}, {0, 100}, {4, 200}}));
  EXPECT_EQ(replay->First(), nullptr);
  EXPECT_EQ(replay->CallbackEvent()->QueuedOn(), nullptr);
  for (int32_t id = 0; id < 5; ++id)
    EXPECT_FALSE(entries[id]->IsLinked()) << id;
}

TEST_F(Events, APassedEntryRunsAtTheNextRunAndTheEventWaitsExactlyForTheNextEntry) {
  OScheduler* const scheduler = NewTopScheduler();
  OEventReplayScheduler* const replay = scheduler->ReplayScheduler();
  // Moves the position to 1000, so that the entry added at 400 is already passed.
  DomainOf().Process(1000);
  TReplayEntries entries(scheduler, 3);
  replay->Add(entries[0], {400, 0});
  replay->Add(entries[1], {1500, 0});
  replay->Add(entries[2], {1700, 0});
  replay->Remove(entries[2]);
  EXPECT_FALSE(entries[2]->IsLinked());
  EXPECT_EQ(entries[2]->key, TReplayKey());

  DomainOf().Process(10);
  // The passed entry reports 1000, where the run began, not its key's 400. After 10 samples the
  // position is 1010, which leaves 490 to the entry at 1500.
  EXPECT_EQ(entries.runs, (std::vector<TRecordedRun>{{0, 1000}}));
  EXPECT_EQ(DistanceOf(scheduler, replay->CallbackEvent()), 490);
  // Ends exactly at 1500. A run excludes its end position, so the entry waits for the one further
  // sample below.
  DomainOf().Process(490);
  EXPECT_EQ(entries.runs.size(), 1u);
  DomainOf().Process(1);
  EXPECT_EQ(entries.runs.back(), (TRecordedRun{1, 1500}));
  EXPECT_EQ(replay->CallbackEvent()->QueuedOn(), nullptr);
}

TEST_F(Events, ReplayKeepsItsDistancesAcrossThe32BitWrapOfPositions) {
  OScheduler* const scheduler = NewTopScheduler();
  OTimeInfo* const info = scheduler->TimeInfoForDirectWrite();
  // The start is 256 samples below 2^32. Entry 1 is 240 samples ahead, before the wrap, and entry
  // 0 is 272 ahead, after it, so a run of 300 reaches both.
  info->samplePosition = 0xFFFFFF00;
  info->samplePositionAtLastChange = 0xFFFFFF00;
  OEventReplayScheduler* const replay = scheduler->ReplayScheduler();
  TReplayEntries entries(scheduler, 3);
  replay->Add(entries[0], {0x100000010, 0});
  replay->Add(entries[1], {0xFFFFFFF0, 0});
  // More than 2^31 samples ahead: far in the future, not in the past.
  replay->Add(entries[2], {0xFFFFFF00 + 3000000000, 0});

  DomainOf().Process(300);
  EXPECT_EQ(entries.runs, (std::vector<TRecordedRun>{{1, 0xFFFFFFF0}, {0, 0x100000010}}));
  // The entry is still 1999999700 samples ahead afterwards. Cut to a signed 32-bit value, its
  // first distance of 3000000000 would have been negative and the entry would have run as passed.
  DomainOf().Process(1000000000);
  EXPECT_EQ(entries.runs.size(), 2u);
  EXPECT_TRUE(entries[2]->IsLinked());
  // The entry is still linked, and its storage ends with this test's locals, before the fixture is
  // torn down.
  replay->Remove(entries[2]);
}

TEST_F(Events, RandomAddsRemovalsAndAdvancesAgreeWithASortedReference) {
  OScheduler* const scheduler = NewTopScheduler();
  OEventReplayScheduler* const replay = scheduler->ReplayScheduler();
  constexpr int32_t KEntries = 48;
  TReplayEntries entries(scheduler, KEntries);
  // The reference: linked entries as (key, insertion serial, id).
  std::vector<std::tuple<int64_t, int64_t, int64_t, int32_t>> reference;
  // The fixed seed makes every run take the same steps, so the step number in a failure message
  // can be reproduced.
  std::mt19937 random(117);
  int64_t serial = 0;
  for (int32_t step = 0; step < 3000; ++step) {
    const int64_t now = scheduler->CurrentTimeInfo().samplePosition;
    // 0 adds and 1 removes; 2 advances, as does 1 when nothing is linked.
    const uint32_t action = random() % 3;
    if (action == 0) {
      std::vector<int32_t> free;
      for (int32_t id = 0; id < KEntries; ++id) {
        if (!entries[id]->IsLinked())
          free.push_back(id);
      }
      if (free.empty())
        continue;
      const int32_t id = free[random() % free.size()];
      // Positions run from now - 50 to now + 349, so some are already passed. With just three
      // orders, equal keys occur and test the insertion rule.
      const TReplayKey key{now - 50 + static_cast<int64_t>(random() % 400),
                           static_cast<int64_t>(random() % 3)};
      replay->Add(entries[id], key);
      // Tuples compare from left to right and the serial is unique, so the id never decides the
      // order.
      reference.emplace_back(key.position, key.order, serial++, id);
    } else if (action == 1 && !reference.empty()) {
      const size_t index = random() % reference.size();
      replay->Remove(entries[std::get<3>(reference[index])]);
      reference.erase(reference.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      const int32_t n = 1 + static_cast<int32_t>(random() % 120);
      std::sort(reference.begin(), reference.end());
      std::vector<TRecordedRun> expected;
      // With now = 1000 and n = 10, an entry at 960 is expected at 1000, one at 1009 at its own
      // position, and one at 1010 stays for a later advance.
      while (!reference.empty() && std::get<0>(reference.front()) < now + n) {
        expected.push_back(
            {std::get<3>(reference.front()), std::max(std::get<0>(reference.front()), now)});
        reference.erase(reference.begin());
      }
      entries.runs.clear();
      DomainOf().Process(n);
      ASSERT_EQ(entries.runs, expected) << "step " << step;
    }
  }
  for (const auto& linked : reference)
    replay->Remove(entries[std::get<3>(linked)]);
}

TEST_F(Events, AStatusChangedEventStaysQueuedAndHearsEachTimeChangeOnce) {
  OScheduler* const scheduler = NewTopScheduler();
  // What the callback read through the event: calls, then the tempo now and before the change.
  struct THeard {
    OCallbackStatusChangedEvent* event = nullptr;
    int32_t calls = 0;
    float tempo = 0;
    float previousTempo = 0;
  } heard;
  auto* const status = NewEvent<OCallbackStatusChangedEvent>(
      OEventCallback{&heard, [](void* user) {
                       auto& h = *static_cast<THeard*>(user);
                       ++h.calls;
                       h.tempo = h.event->CurrentTimeInfo().effectiveTempo;
                       h.previousTempo = h.event->PreviousTimeInfo().effectiveTempo;
                     }});
  // The callback reads through this pointer, so it must be set before the first tempo change.
  heard.event = status;
  int32_t& calls = heard.calls;
  status->AttachTo(scheduler);
  EXPECT_TRUE(status->IsAttached());
  EXPECT_EQ(DistanceOf(scheduler, status), OCallbackStatusChangedEvent::KOffset);

  scheduler->SetTempoPair(100, 100);
  // The same tempo again is no change, so the count stays at 1.
  scheduler->SetTempoPair(100, 100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(heard.tempo, 100);
  // Passes the event's time by 5 samples. The event queues itself again a full KOffset ahead, of
  // which KOffset - 5 remain.
  DomainOf().Process(OCallbackStatusChangedEvent::KOffset + 5);
  EXPECT_EQ(calls, 1) << "firing calls nobody";
  EXPECT_EQ(status->QueuedOn(), scheduler);
  EXPECT_EQ(DistanceOf(scheduler, status), OCallbackStatusChangedEvent::KOffset - 5);
  scheduler->SetTempoPair(90, 90);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(heard.tempo, 90);
  EXPECT_EQ(heard.previousTempo, 100);

  status->Detach();
  EXPECT_EQ(status->QueuedOn(), nullptr);
  scheduler->SetTempoPair(80, 80);
  EXPECT_EQ(calls, 2);
}

template <class Base> struct TProcessorEvent : Base {
  using Base::Base;
  void Fire() override { queuedInFire = this->IsQueued() ? 1 : 0; }
  // -1 means Fire never ran, so the later checks for 0 prove both that the event fired and that
  // its flag was already cleared.
  int32_t queuedInFire = -1;
};

TEST_F(Events, AProcessorEventIsNoLongerQueuedWhenItFires) {
  OScheduler* const scheduler = NewTopScheduler(true);
  auto* const sample = NewEvent<TProcessorEvent<OProcessorSampleEvent>>();
  auto* const beat = NewEvent<TProcessorEvent<OProcessorBeatEvent>>();
  // The flag is set by hand, so that a 0 seen in Fire means it was cleared on the way there.
  sample->SetQueued(true);
  sample->QueueOn(scheduler, 10);
  beat->SetQueued(true);
  beat->SetBeatTime(0.5);
  scheduler->AddBeatEvent(beat);
  DomainOf().Process(24000);
  EXPECT_EQ(sample->queuedInFire, 0);
  EXPECT_EQ(beat->queuedInFire, 0);
  EXPECT_FALSE(sample->IsQueued());
}

} // namespace
} // namespace kestrix
