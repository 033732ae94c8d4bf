// One engine cycle of a calc plan run by the audio thread with 0, 1 or 3 calculation workers,
// against the same domains calculated one after another on one thread (what the engine would do
// without the workers). The plans have 1, 4 or 16 independent domains (node 0 leads to each, each
// leads to the end node) whose cycle is a fixed amount of arithmetic, about 200 µs; a plan of no
// domains measures what a run itself costs. Items/s counts domain cycles.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/threadkind.h"
#include "engine/processing/audiocalcworkers.h"
#include "engine/processing/calcplan.h"

namespace {

using namespace kestrix;

constexpr int32_t KBenchWorkers = 3;

// The arithmetic a domain does per cycle; the result is kept so that it is not optimised away.
uint64_t Work(uint64_t rounds) {
  uint64_t value = 88172645463325252ull;
  for (uint64_t i = 0; i < rounds; ++i) {
    value ^= value << 13;
    value ^= value >> 7;
    value ^= value << 17;
  }
  return value;
}

// The rounds of Work that take about 200 µs on this machine.
uint64_t RoundsFor200Microseconds() {
  static const uint64_t rounds = [] {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Work(1000000));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    return static_cast<uint64_t>(1000000 * 200e-6 / took.count());
  }();
  return rounds;
}

class TFixedDomain final : public OCalcDomain {
public:
  void Process(int32_t) override { benchmark::DoNotOptimize(Work(RoundsFor200Microseconds())); }
  void AddPlanReference() override {}
  void ReleasePlanReference() override {}
};

void StartWorkers() {
  static const bool started = [] {
    if (!OAudioCalcWorkers::SStart(KBenchWorkers))
      std::abort();
    return true;
  }();
  benchmark::DoNotOptimize(started);
}

// A plan of independent domains: 0 -> every domain -> end.
OCalcPlan* FanOutPlan(std::vector<TFixedDomain>& domains) {
  const auto count = static_cast<int32_t>(domains.size());
  auto* const plan = new OCalcPlan(OHandleObject::SNewCell(), count);
  const int32_t end = count + 1;
  // Without domains node 0 leads straight to the end node.
  plan->AddDomain(0, count == 0 ? 1 : count, nullptr);
  for (int32_t node = 1; node <= count; ++node)
    plan->AddDomain(node, 1, &domains[node - 1]);
  plan->AddDomain(end, 0, nullptr);
  plan->DomainsComplete();
  for (int32_t node = 1; node <= count; ++node) {
    plan->AddNext(0, node);
    plan->AddNext(node, end);
  }
  if (count == 0)
    plan->AddNext(0, end);
  plan->EndCreate();
  return plan;
}

void BM_CalcPlan(benchmark::State& state) {
  StartWorkers();
  std::vector<TFixedDomain> domains(static_cast<size_t>(state.range(0)));
  const auto workers = static_cast<int32_t>(state.range(1));
  OCalcPlan* const plan = FanOutPlan(domains);
  {
    const TThreadKindScope audio(KAudio);
    for (auto _ : state)
      plan->Run(workers, 0, 256, false);
  }
  plan->Release();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CalcPlan)
    ->ArgNames({"domains", "workers"})
    ->ArgsProduct({{1, 4, 16}, {0, 1, 3}})
    ->UseRealTime();

void BM_OneAfterAnother(benchmark::State& state) {
  std::vector<TFixedDomain> domains(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (TFixedDomain& domain : domains)
      domain.Process(256);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneAfterAnother)->ArgName("domains")->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_EmptyPlan(benchmark::State& state) {
  StartWorkers();
  std::vector<TFixedDomain> none;
  OCalcPlan* const plan = FanOutPlan(none);
  const auto workers = static_cast<int32_t>(state.range(0));
  {
    const TThreadKindScope audio(KAudio);
    for (auto _ : state)
      plan->Run(workers, 0, 256, false);
  }
  plan->Release();
}
BENCHMARK(BM_EmptyPlan)->ArgName("workers")->Arg(0)->Arg(3)->UseRealTime();

} // namespace
