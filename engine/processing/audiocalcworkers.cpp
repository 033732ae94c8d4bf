// The audio calculation workers: their threads, events and settings, and the run of one calc
// plan's tasks on the audio thread together with them.
#include "engine/processing/audiocalcworkers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>

#include "core/atomic.h"
#include "core/log.h"
#include "core/options.h"
#include "core/platformstartup.h"
#include "core/syncpoint.h"
#include "core/thread.h"
#include "engine/memory/area.h"
#include "engine/memory/internalerror.h"
#include "engine/processing/calctasks.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/thread.h"

namespace kestrix {
namespace {

// How long SStart waits for the new workers to reach their wait (the engine's wait limit).
constexpr int64_t KStartWaitMs = 3000;

// The process-wide worker set. Slot 0 is the audio thread, slots 1..count the workers.
struct TWorkerSet {
  TWorkerSet() : processMask(platform::ProcessAffinityMask()) {
    events[0] = std::make_unique<TSingleSyncPoint>(KSyncPointUnnamed, "");
  }

  std::array<std::unique_ptr<TSingleSyncPoint>, OAudioCalcWorkers::KMaxSlots> events;
  std::array<std::unique_ptr<TThread>, OAudioCalcWorkers::KMaxSlots> threads;
  std::array<std::atomic<uint64_t>, OAudioCalcWorkers::KMaxSlots> threadIds{};
  std::array<std::atomic<int64_t>, OAudioCalcWorkers::KMaxSlots> slotTicks{};
  std::atomic<int64_t> runTicks{0};
  std::atomic<int32_t> count{0};
  // Workers that reached their wait since the last start.
  std::atomic<int32_t> waiting{0};
  // The process's processors, read when the set is made and again when workers start.
  uint64_t processMask;
  std::atomic<bool> stop{false};
  std::atomic<bool> affinityPending{false};
  std::atomic<bool> singleCore{false};
  std::atomic<bool> timing{false};
  std::atomic<int32_t> firstSlot{0};
  // The end of the slot range of the current (or last) run: workers used + 1.
  std::atomic<int32_t> end{1};
  std::atomic<OCalcTasks*> tasks{nullptr};
  // 0 closed; 1 open; 1 + the workers inside the run.
  TAtomicState runState;
};

// Never destroyed: a worker still waiting when the process ends must not find its event gone.
TWorkerSet& Set() {
  static TWorkerSet* const set = new TWorkerSet;
  return *set;
}

int64_t Now() {
  return platform::MonotonicNanoseconds();
}

void LogPriority(const platform::PriorityOutcome& outcome) {
  if (outcome.kind == platform::PriorityOutcome::Kind::RealTime)
    return;
  static std::atomic<bool> logged{false};
  if (logged.exchange(true))
    return;
  TLogBase::LogF(ALogBase::SCurrentLog(), "Logging",
                 "AudioCalc threads run without real-time priority (not permitted); nice %d",
                 outcome.value);
}

// One worker's part of an open run: ready tasks until none is left, its time when timed.
void WorkInRun(TWorkerSet& set, int32_t index, TSingleSyncPoint& event) {
  OCalcTasks& tasks = *set.tasks.load(std::memory_order_acquire);
  const bool timing = set.timing.load(std::memory_order_relaxed);
  const int64_t start = timing ? Now() : 0;
  do {
    tasks.RunReadyTasks(index);
    event.Reset();
  } while (tasks.RunReadyTasks(index));
  // The time is added before the worker leaves, so the run's results are whole when it ends.
  if (timing)
    set.slotTicks[index].fetch_add(Now() - start, std::memory_order_relaxed);
  set.runState.Release();
}

uint32_t WorkerMain(void*, TThreadParameter index) {
  TWorkerSet& set = Set();
  LogPriority(ApplyThreadPriority(KThreadPriorityAudio));
  set.threadIds[index].store(platform::GetCurrentThreadId());
  SetCurrentThreadKind(KAudioCalcWorker | index);
  {
    const TFpuDefaultsGuard fpu;
    ArmFpuExceptions();
    TSingleSyncPoint& event = *set.events[index];
    set.waiting.fetch_add(1);
    for (;;) {
      event.Wait();
      if (set.stop.load())
        break;
      if (set.runState.AddRefIfNonZero())
        WorkInRun(set, index, event);
      else
        event.Reset();
    }
  }
  ClearCurrentThreadKind();
  return 0;
}

void ApplyPendingAffinity(TWorkerSet& set) {
  if (!set.affinityPending.exchange(false))
    return;
  const uint64_t mask = set.singleCore.load() ? uint64_t{1} : set.processMask;
  if (platform::SetCurrentThreadAffinity(mask) != 0) {
    static TLogOnce failed;
    failed.Log("The audio thread's processors could not be set (mask 0x%llx)",
               static_cast<unsigned long long>(mask));
  }
}

// The audio thread calculates as worker 0, sleeping while nothing is ready for it.
void ComputeOnAudioThread(TWorkerSet& set, OCalcTasks& tasks, bool timing) {
  TSingleSyncPoint& event = *set.events[0];
  int64_t slotStart = timing ? Now() : 0;
  do {
    tasks.RunReadyTasks(0);
    event.Reset();
    if (!tasks.RunReadyTasks(0) && !tasks.IsFinished()) {
      if (timing)
        set.slotTicks[0].fetch_add(Now() - slotStart, std::memory_order_relaxed);
      event.Wait();
      slotStart = timing ? Now() : 0;
    }
  } while (!tasks.IsFinished());
  if (timing)
    set.slotTicks[0].fetch_add(Now() - slotStart, std::memory_order_relaxed);
}

// The audio thread only wakes the run's workers until the tasks are finished.
void Dispatch(TWorkerSet& set, OCalcTasks& tasks, int32_t end) {
  TSingleSyncPoint& event = *set.events[0];
  event.Reset();
  do {
    for (int32_t slot = 1; slot < end; ++slot)
      set.events[slot]->Signal();
    event.Wait();
  } while (!tasks.IsFinished());
}

} // namespace

int32_t OAudioCalcWorkers::SComputeWorkerCount() {
  if (const TOptionLookup option = TOptionRegistry::SGetOption("MaxAudioThreads"))
    return std::clamp(option.GetInt(1, KMaxWorkers), 0, KMaxWorkers);
  const int32_t processors = std::popcount(platform::ProcessAffinityMask());
  return std::clamp(2 * processors - 2, 0, KMaxWorkers);
}

int32_t OAudioCalcWorkers::SConfiguredWorkerCount() {
  static const int32_t count = SComputeWorkerCount();
  return count;
}

bool OAudioCalcWorkers::SStart(int32_t workers) {
  TWorkerSet& set = Set();
  if (set.count.load() > 0)
    return false;
  workers = std::clamp(workers, 0, KMaxWorkers);
  set.processMask = platform::ProcessAffinityMask();
  set.stop.store(false);
  set.waiting.store(0);
  int32_t started = 0;
  for (int32_t index = 1; index <= workers; ++index) {
    set.events[index] = std::make_unique<TSingleSyncPoint>(KSyncPointUnnamed, "");
    auto thread = std::make_unique<TThread>();
    thread->Init(KThreadPriorityNormal, index, TThreadCallback{nullptr, &WorkerMain}, "AudioCalc");
    if (!thread->Start()) {
      set.events[index].reset();
      break;
    }
    set.threads[index] = std::move(thread);
    started = index;
  }
  set.count.store(started);
  set.end.store(started + 1);
  const int64_t deadline = platform::MonotonicMilliseconds() + KStartWaitMs;
  while (set.waiting.load() < started && platform::MonotonicMilliseconds() < deadline)
    platform::SleepMilliseconds(1);
  return started == workers && set.waiting.load() == started;
}

void OAudioCalcWorkers::SStop() {
  TWorkerSet& set = Set();
  const int32_t count = set.count.load();
  set.stop.store(true);
  for (int32_t index = 1; index <= count; ++index)
    set.events[index]->Signal();
  for (int32_t index = 1; index <= count; ++index) {
    set.threads[index]->Join();
    set.threads[index].reset();
    set.events[index].reset();
    set.threadIds[index].store(0);
  }
  set.count.store(0);
  set.end.store(1);
  set.stop.store(false);
}

int32_t OAudioCalcWorkers::SWorkerCount() {
  return Set().count.load();
}

uint64_t OAudioCalcWorkers::SWorkerThreadId(int32_t worker) {
  if (worker < 1 || worker > SWorkerCount())
    return 0;
  return Set().threadIds[worker].load();
}

void OAudioCalcWorkers::SRun(OCalcTasks& tasks, int32_t workers, bool timing) {
  TWorkerSet& set = Set();
  ApplyPendingAffinity(set);
  const TThreadKindSwitch kind(KAudio, KAudioCalcWorker);
  const int32_t used = std::clamp(workers, 0, set.count.load());
  for (std::atomic<int64_t>& ticks : set.slotTicks)
    ticks.store(0, std::memory_order_relaxed);
  set.timing.store(timing, std::memory_order_relaxed);
  tasks.Reset();
  set.tasks.store(&tasks, std::memory_order_release);
  set.end.store(used + 1);
  const int64_t runStart = timing ? Now() : 0;
  if (used > 0)
    set.runState.SetFailed();
  // Without workers the audio thread calculates whatever the first slot says: no one else would.
  if (set.firstSlot.load() == 0 || used == 0)
    ComputeOnAudioThread(set, tasks, timing);
  else
    Dispatch(set, tasks, used + 1);
  if (used > 0) {
    while (!set.runState.TryClearFailed())
      platform::SpinPause();
  }
  set.tasks.store(nullptr, std::memory_order_relaxed);
  if (timing)
    set.runTicks.fetch_add(Now() - runStart, std::memory_order_relaxed);
}

void OAudioCalcWorkers::SSetSingleCore(bool singleCore) {
  if (OEngineArea::SIsShared())
    return;
  TWorkerSet& set = Set();
  set.singleCore.store(singleCore);
  set.affinityPending.store(true);
}

void OAudioCalcWorkers::SSetWorkerAffinity(bool spread) {
  if (OEngineArea::SIsShared())
    return;
  TWorkerSet& set = Set();
  const int32_t processors = std::max(1, std::popcount(set.processMask));
  const int32_t count = set.count.load();
  for (int32_t index = 1; index <= count; ++index) {
    const uint64_t mask = spread ? uint64_t{1} << (index % processors) : set.processMask;
    if (platform::SetNativeThreadAffinity(set.threads[index]->NativeHandle(), mask) != 0) {
      static TLogOnce failed;
      failed.Log("AudioCalc worker %d could not be pinned (mask 0x%llx)", index,
                 static_cast<unsigned long long>(mask));
    }
  }
}

void OAudioCalcWorkers::SSetAudioThreadComputes(bool computes) {
  if (OEngineArea::SIsShared())
    return;
  Set().firstSlot.store(computes ? 0 : 1);
}

int32_t OAudioCalcWorkers::SFirstSlot() {
  return Set().firstSlot.load();
}

int64_t OAudioCalcWorkers::SSlotTicks(int32_t slot) {
  if (slot < 0 || slot >= KMaxSlots)
    return 0;
  return Set().slotTicks[slot].load(std::memory_order_relaxed);
}

int64_t OAudioCalcWorkers::SRunTicks() {
  return Set().runTicks.load(std::memory_order_relaxed);
}

void OAudioCalcWorkers::SWakeOthers(int32_t self) {
  TWorkerSet& set = Set();
  const int32_t end = set.end.load(std::memory_order_relaxed);
  for (int32_t slot = 0; slot < end; ++slot) {
    if (slot != self)
      set.events[slot]->Signal();
  }
}

void OAudioCalcWorkers::SWakeAudioThread() {
  Set().events[0]->Signal();
}

} // namespace kestrix
