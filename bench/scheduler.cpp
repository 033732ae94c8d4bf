// Beat events through the scheduler against a std::multimap keyed by (beat, priority, serial),
// the structure a caller would otherwise keep: N events (1,000 to 100,000) a 64th of a beat
// apart are added in time order, then cycles of 256 samples are rendered at 48 kHz and 120 beats
// per minute until every event has fired. The multimap side fires the front entries whose beat
// has been reached in each cycle, as a domain would. Compare items_per_second of the two rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "bench/startasprogram.h"
#include "engine/memory/area.h"
#include "engine/messages/enginememory.h"
#include "engine/time/scheduler.h"

namespace {

using namespace kestrix;

constexpr int32_t KCycle = 256;
constexpr double KSamplesPerBeat = 24000;
constexpr double KSpacing = 1.0 / 64;

void StartEngine() {
  static const bool started = [] {
    bench::StartAsProgram();
    OEngineArea::SSetName(("kestrix-bench.area." + std::to_string(getpid())).c_str());
    return OEngineMemory::SStart(false, false);
  }();
  (void)started;
}

struct TCountingEvent : OBeatEvent {
  void Fire() override { ++*fired; }
  int64_t* fired = nullptr;
};

// Renders plain stretches up to the next event, as a domain without an audio chain does.
class TBenchDomain : public ISchedulerDomain {
public:
  explicit TBenchDomain(OScheduler* scheduler) : mScheduler(scheduler) {
    scheduler->SetDomain(this);
    scheduler->SetCountTarget(&mCount);
    scheduler->SetUpToDateFlag(&mUpToDate);
  }
  void Process(int32_t n) {
    for (int32_t remaining = n; remaining > 0;) {
      while (mCount == 0)
        mScheduler->RunDueEvents();
      mUpToDate = 0;
      const int32_t m = std::min(mCount, remaining);
      mCount -= m;
      remaining -= m;
    }
  }
  void AddDomainReference() override {}
  void ReleaseDomainReference() override {}
  void RequestTempo(float base, float effective) override {
    mScheduler->SetTempoPair(base, effective);
  }
  void RequestTimeSignature(const OTimeSignatureRecord& signature) override {
    mScheduler->SetTimeSignature(signature);
  }
  void DropScheduler(OScheduler*) override {}
  bool IsRenderingPerSample() const override { return false; }
  bool IsBeforeRendering() const override { return false; }
  bool IsAfterRendering() const override { return false; }
  int32_t RenderedInCycle() const override { return 0; }
  int64_t SampleCounter() const override { return 0; }

private:
  OScheduler* mScheduler;
  int32_t mCount = 0;
  int32_t mUpToDate = 1;
};

void BM_SchedulerBeatEvents(benchmark::State& state) {
  StartEngine();
  const auto n = static_cast<int32_t>(state.range(0));
  auto* scheduler = new OScheduler;
  scheduler->Init(false, 48000);
  TBenchDomain domain(scheduler);
  scheduler->SetTempoPair(120, 120);
  scheduler->JumpToBeatTime(0);
  scheduler->Restart();
  scheduler->SetPlaying(true);
  int64_t fired = 0;
  std::vector<TCountingEvent*> events(static_cast<size_t>(n));
  for (TCountingEvent*& event : events) {
    event = new TCountingEvent;
    event->fired = &fired;
  }
  for (auto _ : state) {
    fired = 0;
    const double start = scheduler->CurrentBeatTime();
    for (int32_t i = 0; i < n; ++i) {
      events[i]->SetBeatTime(start + (i + 1) * KSpacing);
      scheduler->AddBeatEvent(events[i]);
    }
    while (fired < n)
      domain.Process(KCycle);
  }
  state.SetItemsProcessed(state.iterations() * n);
  scheduler->Detach();
  for (TCountingEvent* event : events)
    event->Release();
  scheduler->Release();
}

void BM_MultimapBeatEvents(benchmark::State& state) {
  StartEngine();
  const auto n = static_cast<int32_t>(state.range(0));
  int64_t fired = 0;
  std::vector<TCountingEvent*> events(static_cast<size_t>(n));
  for (TCountingEvent*& event : events) {
    event = new TCountingEvent;
    event->fired = &fired;
  }
  using TKey = std::tuple<double, int32_t, int64_t>;
  std::multimap<TKey, OEvent*> queue;
  int64_t position = 0;
  int64_t serial = 0;
  for (auto _ : state) {
    fired = 0;
    const double start = static_cast<double>(position) / KSamplesPerBeat;
    for (int32_t i = 0; i < n; ++i) {
      events[i]->SetBeatTime(start + (i + 1) * KSpacing);
      queue.emplace_hint(queue.end(), TKey{events[i]->BeatTime(), events[i]->Priority(), serial++},
                         events[i]);
    }
    while (fired < n) {
      const int64_t end = position + KCycle;
      while (!queue.empty()) {
        const auto first = queue.begin();
        const double beat = std::get<0>(first->first);
        if (static_cast<double>(end) < beat * KSamplesPerBeat)
          break;
        OEvent* const event = first->second;
        queue.erase(first);
        event->Run();
      }
      position = end;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (TCountingEvent* event : events)
    event->Release();
}

BENCHMARK(BM_SchedulerBeatEvents)->RangeMultiplier(10)->Range(1000, 100000);
BENCHMARK(BM_MultimapBeatEvents)->RangeMultiplier(10)->Range(1000, 100000);

} // namespace
