// Large blocks (200 KB and 2 MB) through the general allocator after the program's start-up,
// against the C library's heap with its default settings, the same work in the same order:
// - AllocateFillFree: a block allocated, every byte written, freed;
// - LiveSet: 8 live blocks per thread, the oldest freed after a new one is filled;
// - FreedByAnotherThread: each thread fills a block and leaves it for the next thread, which
//   frees it (the way a channel thread hands a message to its owner).
// Each runs on 1 and 8 threads. The heap's settings are process-wide and cannot be undone, so the
// default side runs in a child process of this program started before any start-up: the parent
// runs the child with the iteration count it chose and reports the child's own time.
// Compare the times of the Program and Defaults rows (processor time per iteration of one thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "bench/support/runbenchmarks.h"
#include "core/memory.h"

namespace {

// Set in the child that runs the default side.
constexpr const char* kDefaultsVariable = "KESTRIX_BENCH_HEAP_DEFAULTS";

enum EPattern : int { KAllocateFillFree, KLiveSet, KFreedByAnotherThread };

constexpr size_t kLiveBlocks = 8;

void* FilledBlock(size_t size, size_t round) {
  void* const block = kestrix::AllocateMemory(size);
  std::memset(block, static_cast<int>(round), size);
  benchmark::DoNotOptimize(block);
  return block;
}

void RunOneThread(EPattern pattern, size_t size, int64_t iterations, size_t thread,
                  std::vector<std::atomic<void*>>& slots) {
  std::deque<void*> live;
  for (int64_t i = 0; i < iterations; ++i) {
    void* const block = FilledBlock(size, static_cast<size_t>(i));
    switch (pattern) {
    case KAllocateFillFree:
      kestrix::FreeMemory(block);
      break;
    case KLiveSet:
      live.push_back(block);
      if (live.size() > kLiveBlocks) {
        kestrix::FreeMemory(live.front());
        live.pop_front();
      }
      break;
    case KFreedByAnotherThread:
      kestrix::FreeMemory(slots[thread].exchange(block));
      kestrix::FreeMemory(slots[(thread + slots.size() - 1) % slots.size()].exchange(nullptr));
      break;
    }
  }
  for (void* block : live)
    kestrix::FreeMemory(block);
}

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time (user and system) in seconds that one of `threads` threads took to run the
// pattern `iterations` times, all of them at once. Processor time, not wall time, so that a
// machine busy with other work changes the figures little; page faults and the system calls of
// mapping and unmapping count.
double RunWorkload(EPattern pattern, size_t size, size_t threads, int64_t iterations) {
  std::vector<std::atomic<void*>> slots(threads);
  std::vector<std::thread> workers;
  const double start = ProcessSeconds();
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { RunOneThread(pattern, size, iterations, t, slots); });
  for (std::thread& worker : workers)
    worker.join();
  const double end = ProcessSeconds();
  for (std::atomic<void*>& slot : slots)
    kestrix::FreeMemory(slot.load());
  return (end - start) / static_cast<double>(threads);
}

std::string ThisProgram() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The same workload in a child process that never ran the start-up.
double RunWorkloadWithDefaults(EPattern pattern, size_t size, size_t threads, int64_t iterations) {
  const std::string command = std::string(kDefaultsVariable) + "=1 '" + ThisProgram() + "' " +
                              std::to_string(pattern) + " " + std::to_string(size) + " " +
                              std::to_string(threads) + " " + std::to_string(iterations);
  FILE* const child = popen(command.c_str(), "r");
  double seconds = -1;
  if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1)
    seconds = -1;
  if (child != nullptr)
    pclose(child);
  return seconds;
}

template <bool kDefaults> void BM_LargeBlock(benchmark::State& state) {
  const auto pattern = static_cast<EPattern>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const auto threads = static_cast<size_t>(state.range(2));
  if (!kDefaults)
    kestrix::bench::StartAsProgram();
  const int64_t iterations = static_cast<int64_t>(state.max_iterations);
  const double seconds = kDefaults ? RunWorkloadWithDefaults(pattern, size, threads, iterations)
                                   : RunWorkload(pattern, size, threads, iterations);
  if (seconds < 0) {
    state.SkipWithError("the child that runs the default side failed");
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(seconds / static_cast<double>(iterations));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size * threads));
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"pattern", "bytes", "threads"});
  for (int pattern : {KAllocateFillFree, KLiveSet, KFreedByAnotherThread})
    for (int size : {200 * 1000, 2 * 1000 * 1000})
      for (int threads : {1, 8})
        benchmark->Args({pattern, size, threads});
  benchmark->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_LargeBlock, false)->Name("BM_LargeBlock/Program")->Apply(Arguments);
BENCHMARK_TEMPLATE(BM_LargeBlock, true)->Name("BM_LargeBlock/Defaults")->Apply(Arguments);

} // namespace

int main(int argc, char** argv) {
  if (std::getenv(kDefaultsVariable) != nullptr) {
    if (argc != 5)
      return 2;
    const double seconds =
        RunWorkload(static_cast<EPattern>(std::atoi(argv[1])), std::strtoul(argv[2], nullptr, 10),
                    std::strtoul(argv[3], nullptr, 10), std::atoll(argv[4]));
    std::printf("%.9f\n", seconds);
    return 0;
  }
  return kestrix::bench::RunBenchmarks(argc, argv);
}
