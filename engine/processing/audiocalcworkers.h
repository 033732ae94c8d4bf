// `OAudioCalcWorkers`: the audio calculation workers, threads named "AudioCalc" that calculate
// the engine's domains beside the audio thread. In every cycle the audio thread runs the cycle's
// calc plan (engine/processing/calcplan.h) as worker 0, and workers 1..n, which sleep on an event
// of their own, are woken as tasks become ready. The workers run the plan through its tasks
// (engine/processing/calctasks.h), so that they stand below the plan that calls them.
//
//   OAudioCalcWorkers::SStart(OAudioCalcWorkers::SConfiguredWorkerCount());   // engine start
//   plan->Run(workers, sampleTime, length, timing);    // audio thread, every cycle
//   OAudioCalcWorkers::SStop();                        // engine shut-down
//
// Thread-safety: SStart, SStop and the settings run while no plan runs; SRun and the timing results
// belong to the audio thread; the wake functions are called by the workers of a run. Lifetime: the
// workers exist from SStart to SStop; the set itself is process-wide.
// Design: engine/processing/design.md.
#pragma once

#include <cstdint>

#include "core/threadkind.h"

namespace kestrix {

class OCalcTasks;

// The thread kind of calculation worker 0; worker i is this | i.
inline constexpr int32_t KAudioCalcWorker = KAudioCalc | (KAudio & ~0xFFFF);

class OAudioCalcWorkers {
public:
  static constexpr int32_t KMaxWorkers = 63;
  static constexpr int32_t KMaxSlots = KMaxWorkers + 1;

  // The "MaxAudioThreads" rule, evaluated now: the option's first value as an integer (63 when
  // it has none), limited to 0..63; without the option, 2 × (processors of the process) − 2,
  // at most 63.
  static int32_t SComputeWorkerCount();
  // The rule's value on the first call, kept for the process's life.
  static int32_t SConfiguredWorkerCount();

  // Starts `workers` (limited to 0..63) threads and returns once each waits for work; false when
  // workers already run or a thread could not be started (those that started stay).
  [[nodiscard]] static bool SStart(int32_t workers);
  // Stops every worker and waits for its thread to end.
  static void SStop();
  // The number of running workers.
  static int32_t SWorkerCount();
  // The kernel thread id of worker i (1..n); 0 for another index.
  static uint64_t SWorkerThreadId(int32_t worker);

  // Runs the tasks on the calling (audio) thread with up to `workers` of the running workers,
  // recording each thread's time when `timing` is set. Returns when the tasks are finished and
  // every worker has left the run.
  static void SRun(OCalcTasks& tasks, int32_t workers, bool timing);

  // Settings, applied only while the engine area is not shared with another process.
  // Pins the audio thread to the first processor (or gives it the process's processors back)
  // at the start of the next run.
  static void SSetSingleCore(bool singleCore);
  // Pins worker i to processor i modulo the processor count (spread), or gives every worker
  // all the process's processors.
  static void SSetWorkerAffinity(bool spread);
  // Whether the audio thread calculates too (first slot 0) or only wakes the workers (1).
  static void SSetAudioThreadComputes(bool computes);
  static int32_t SFirstSlot();

  // Timing results of the last timed run: the ticks (nanoseconds) each slot spent calculating
  // (slot 0 the audio thread), and the ticks of all timed runs together.
  static int64_t SSlotTicks(int32_t slot);
  static int64_t SRunTicks();

  // Called by the worker loop of a run: wakes every slot of the run but `self`; wakes worker 0.
  static void SWakeOthers(int32_t self);
  static void SWakeAudioThread();
};

} // namespace kestrix
