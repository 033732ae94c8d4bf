// Starts the audio calculation workers as the engine does (the count from the "MaxAudioThreads"
// rule, the option absent), pins them spread over the processors and prints what the kernel
// reports for each worker, then the processors of worker 1 once the pinning is taken back:
//   workers <count>
//   worker <i> cpus <cpu,...>
//   unpinned <cpu,...>
// Meant to run under `taskset`, so that the allowed processors are known.
#include <cstdio>
#include <sched.h>
#include <string>

#include "engine/processing/audiocalcworkers.h"

namespace {

using kestrix::OAudioCalcWorkers;

std::string CpusOf(int32_t worker) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(static_cast<pid_t>(OAudioCalcWorkers::SWorkerThreadId(worker)), sizeof(set),
                        &set) != 0)
    return "?";
  std::string cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set))
      cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
  }
  return cpus;
}

} // namespace

int main() {
  const int32_t workers = OAudioCalcWorkers::SConfiguredWorkerCount();
  std::printf("workers %d\n", workers);
  if (!OAudioCalcWorkers::SStart(workers))
    return 1;
  OAudioCalcWorkers::SSetWorkerAffinity(true);
  for (int32_t worker = 1; worker <= workers; ++worker)
    std::printf("worker %d cpus %s\n", worker, CpusOf(worker).c_str());
  OAudioCalcWorkers::SSetWorkerAffinity(false);
  std::printf("unpinned %s\n", workers > 0 ? CpusOf(1).c_str() : "-");
  OAudioCalcWorkers::SStop();
  return 0;
}
