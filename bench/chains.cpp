// One sample of a per-sample domain: its processors' calc functions called once each, with 0%, 50%
// or 90% of them switched off, for 8, 64 and 256 processors. Three ways to do it on the same
// processor objects:
// - Chain: the native-code chain (engine/processing/chain.h), which passes over switched-off
//   processors with one jump per run;
// - PairLoop: a loop over {function, argument} pairs, the empty function standing in for a
//   processor switched off (what a list chain does);
// - Virtual: a loop of virtual calls, a switched-off processor's call doing nothing.
// The processors are heap objects in shuffled order with a small filter state each; the same
// seed switches the same ones off in every variant. Items/s counts processor slots per second;
// the time per iteration is the cost of one sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/processing/chain.h"

namespace {

using namespace kestrix;

struct TProcessor {
  virtual ~TProcessor() = default;
  virtual void Process() noexcept = 0;
  float state = 0;
};

// The calc work of a processor: a one-pole filter step.
[[gnu::noinline]] void Step(TProcessor& processor) noexcept {
  processor.state = processor.state * 0.99f + 1.0f;
}

[[gnu::noinline]] void Calc(void* processor) noexcept {
  Step(*static_cast<TProcessor*>(processor));
}

struct TOnProcessor final : TProcessor {
  [[gnu::noinline]] void Process() noexcept override { Step(*this); }
};

struct TOffProcessor final : TProcessor {
  [[gnu::noinline]] void Process() noexcept override {}
};

// The processors and which of them are off.
struct TSetup {
  std::vector<std::unique_ptr<TProcessor>> processors;
  std::vector<bool> on;

  TSetup(int64_t count, int64_t percentOff) {
    std::mt19937 random(58);
    on.assign(static_cast<size_t>(count), true);
    std::vector<size_t> order(on.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    const auto off = static_cast<size_t>(count * percentOff / 100);
    for (size_t i = 0; i < off; ++i)
      on[order[i]] = false;
    // Allocated in shuffled order, so that neighbours in the chain are not neighbours in memory.
    processors.resize(on.size());
    std::shuffle(order.begin(), order.end(), random);
    for (const size_t i : order) {
      if (on[i])
        processors[i] = std::make_unique<TOnProcessor>();
      else
        processors[i] = std::make_unique<TOffProcessor>();
    }
  }
};

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Chain(benchmark::State& state) {
  TSetup setup(state.range(0), state.range(1));
  auto* const chain = new OChain(static_cast<int32_t>(setup.on.size()), OChain::ECallForm::KFar);
  for (size_t i = 0; i < setup.on.size(); ++i)
    benchmark::DoNotOptimize(chain->AddEntry(setup.processors[i].get(), &Calc));
  chain->Finish();
  chain->Commit();
  for (size_t i = 0; i < setup.on.size(); ++i) {
    if (!setup.on[i])
      chain->SetEntryFunction(static_cast<int32_t>(i), nullptr, true);
  }
  for (auto _ : state)
    chain->Run();
  Report(state);
  chain->Release();
}

void PairLoop(benchmark::State& state) {
  TSetup setup(state.range(0), state.range(1));
  struct TPair {
    TAudioFunc function;
    void* argument;
  };
  std::vector<TPair> pairs;
  for (size_t i = 0; i < setup.on.size(); ++i)
    pairs.push_back({setup.on[i] ? &Calc : &OEmptyAudioFunc, setup.processors[i].get()});
  for (auto _ : state) {
    for (const TPair& pair : pairs)
      pair.function(pair.argument);
    benchmark::ClobberMemory();
  }
  Report(state);
}

void Virtual(benchmark::State& state) {
  TSetup setup(state.range(0), state.range(1));
  for (auto _ : state) {
    for (const auto& processor : setup.processors)
      processor->Process();
    benchmark::ClobberMemory();
  }
  Report(state);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t count : {8, 64, 256}) {
    for (const int64_t percentOff : {0, 50, 90})
      benchmark->Args({count, percentOff});
  }
  benchmark->ArgNames({"processors", "off%"});
}

BENCHMARK(Chain)->Apply(Arguments);
BENCHMARK(PairLoop)->Apply(Arguments);
BENCHMARK(Virtual)->Apply(Arguments);

} // namespace
