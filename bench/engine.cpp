// The cost of one engine cycle around the calculation: a host buffer of 64, 128 or 256 frames
// handed to OEngine::ProcessAudio with nothing to calculate (no calc plan), and with a plan of one
// domain without chains (its scheduler runs, nothing renders). The goal is a cycle under 1% of a
// 128-frame buffer at 48 kHz (26.7 µs). Items/s counts frames.
#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "core/threadkind.h"
#include "engine/engine.h"
#include "engine/memory/area.h"
#include "engine/messages/enginememory.h"
#include "engine/processing/calcplan.h"
#include "engine/processing/enginedomain.h"
#include "engine/time/scheduler.h"

namespace {

using namespace kestrix;

OEngine* StartEngine() {
  static OEngine* const engine = [] {
    bench::StartAsProgram();
    OEngineArea::SSetName(("kestrix-bench.area." + std::to_string(getpid())).c_str());
    if (!OEngineMemory::SStart(false, false))
      return static_cast<OEngine*>(nullptr);
    OEngine* const created = OEngine::SCreate(true);
    OInputBlock block{};
    block.outputChannels[0] = block.outputChannels[1] = 1;
    block.inputChannels[0] = block.inputChannels[1] = 1;
    created->SetInputBlock(block);
    return created;
  }();
  return engine;
}

// A plan of one domain without chains, or none.
void InstallPlan(OEngine& engine, bool withDomain) {
  static OCalcPlan* const plan = [] {
    auto* scheduler = new OScheduler;
    scheduler->Init(false, 48000);
    OEngineDomain* const domain = OEngineDomain::SCreate(scheduler);
    auto* created = new OCalcPlan(OHandleObject::SNewCell(), 1);
    created->AddDomain(0, 1, nullptr);
    created->AddDomain(1, 1, domain);
    created->AddDomain(2, 0, nullptr);
    created->DomainsComplete();
    created->AddNext(0, 1);
    created->AddNext(1, 2);
    created->EndCreate();
    return created;
  }();
  engine.DomainManager().SetCalcPlan(withDomain ? plan : nullptr, 1);
}

void BM_EmptyCycle(benchmark::State& state) {
  OEngine* const engine = StartEngine();
  if (!engine) {
    state.SkipWithError("no engine memory");
    return;
  }
  const auto frames = static_cast<int32_t>(state.range(0));
  engine->SetSampleRateAndBufferSize(48000, frames);
  InstallPlan(*engine, state.range(1) != 0);
  std::vector<float> channels[2] = {std::vector<float>(frames), std::vector<float>(frames)};
  float* pointers[KHostChannels] = {channels[0].data(), channels[1].data()};
  OHostTimeRecord time{0, 0, 0};
  SetCurrentThreadKind(KAudio);
  for (auto _ : state) {
    engine->ProcessAudio(pointers, pointers, frames, &time);
    time.outputTime += frames;
  }
  SetCurrentThreadKind(KGui);
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_EmptyCycle)->ArgNames({"frames", "domain"})->ArgsProduct({{64, 128, 256}, {0, 1}});

} // namespace
