// Option and debug-key lookups as every part of the system does them, from one and from eight
// threads at once: SGetOption scans the 50 options of the set in force from its end (the option
// asked for sits in the middle), IsDebugKeyOn searches 50 keys under the registry's lock. The peer
// is what one would write instead: a hash map of lower-cased names under a reader-writer lock.
#include <benchmark/benchmark.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/debugkeys.h"
#include "core/options.h"

namespace {

using namespace kestrix;

constexpr int KOptionCount = 50;

void SetUpOptions() {
  for (int i = 0; i < KOptionCount; ++i) {
    const std::string name = "BenchOption" + std::to_string(i);
    TOptionRegistry::SSetOptionSilently(TOption(name.c_str(), std::to_string(i).c_str()));
  }
}

void SetUpDebugKeys() {
  for (int i = 0; i < KOptionCount; ++i)
    EnableDebugKey(("Trace::Bench" + std::to_string(i)).c_str(), false);
}

void BM_SGetOption(benchmark::State& state) {
  if (state.thread_index() == 0)
    SetUpOptions();
  int64_t sum = 0;
  for (auto _ : state) {
    const TOptionLookup lookup = TOptionRegistry::SGetOption("benchoption25");
    sum += lookup.GetInt(1, 0);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SGetOption)->Threads(1)->Threads(8)->UseRealTime();

void BM_SGetOptionMissing(benchmark::State& state) {
  if (state.thread_index() == 0)
    SetUpOptions();
  for (auto _ : state)
    benchmark::DoNotOptimize(TOptionRegistry::SGetOption("NotThere").found);
}
BENCHMARK(BM_SGetOptionMissing)->Threads(1)->Threads(8)->UseRealTime();

void BM_IsDebugKeyOn(benchmark::State& state) {
  if (state.thread_index() == 0)
    SetUpDebugKeys();
  for (auto _ : state)
    benchmark::DoNotOptimize(IsDebugKeyOn("Trace::Bench25"));
}
BENCHMARK(BM_IsDebugKeyOn)->Threads(1)->Threads(8)->UseRealTime();

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct TPeerOptions {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::string> values;
};

TPeerOptions& PeerOptions() {
  static TPeerOptions options;
  return options;
}

void BM_PeerSharedMutexMap(benchmark::State& state) {
  TPeerOptions& peer = PeerOptions();
  if (state.thread_index() == 0) {
    const std::unique_lock<std::shared_mutex> guard(peer.lock);
    for (int i = 0; i < KOptionCount; ++i)
      peer.values[Lower("BenchOption" + std::to_string(i))] = std::to_string(i);
  }
  int64_t sum = 0;
  for (auto _ : state) {
    const std::string key = Lower("benchoption25");
    const std::shared_lock<std::shared_mutex> guard(peer.lock);
    const auto found = peer.values.find(key);
    sum += found == peer.values.end() ? 0 : std::stoi(found->second);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PeerSharedMutexMap)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
