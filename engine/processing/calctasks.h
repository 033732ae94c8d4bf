// `OCalcTasks`: what the audio calculation workers (engine/processing/audiocalcworkers.h) run in
// a cycle: a set of tasks that any number of workers take at once until all are done. The calc
// plan (engine/processing/calcplan.h) is the one there is; the workers run it through this face,
// so that they need nothing of the plan that calls them.
//
//   tasks.Reset();                           // the audio thread, before the workers join
//   while (tasks.RunReadyTasks(worker)) {}   // every worker of the run, at the same time
//   if (tasks.IsFinished()) ...
//
// Thread-safety: Reset on the audio thread while no worker is in the run; RunReadyTasks and
// IsFinished on every worker of the run at once. Lifetime: the caller of the run keeps the tasks
// alive until the run returns.
#pragma once

#include <cstdint>

namespace kestrix {

class OCalcTasks {
public:
  // Every task waits for its predecessors again.
  virtual void Reset() = 0;
  // Calculates ready tasks until none is ready, as worker `worker` (0 the audio thread), waking
  // the other workers as they are needed. True when its first look found a ready task.
  virtual bool RunReadyTasks(int32_t worker) = 0;
  // Whether the last task is done.
  virtual bool IsFinished() const = 0;

protected:
  ~OCalcTasks() = default;
};

} // namespace kestrix
