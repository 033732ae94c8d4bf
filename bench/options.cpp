// Option and debug-key lookups as every part of the system does them, from one and from eight
// threads at once: SGetOption scans the 50 options of the set in force from its end (the option
// asked for sits in the middle), IsDebugKeyOn searches 50 keys under the registry's lock. The peer
// is what one would write instead: a hash map of lower-cased names under a reader-writer lock.
//
// Reading an options file of 15 MiB (fifteen times the size start-up accepts, so the text goes
// straight to the reader behind the file) as start-up does: the file's options in one write, then
// the two options the program's entry sets. Three shapes: five million one-letter options (few
// names, many repeats), distinct names with values, and one option of fifteen million commas. Each
// run checks the last value of a name against the text, and reports the process's peak resident
// memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bench/startasprogram.h"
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

constexpr size_t KFileBytes = 15 * 1024 * 1024;

// Five million options "-a" to "-z" in turn, the last one "-z" ... whatever the size leaves.
std::string RepeatedLetters() {
  std::string text;
  text.reserve(KFileBytes);
  for (size_t i = 0; text.size() + 3 <= KFileBytes; ++i) {
    text += '-';
    text += static_cast<char>('a' + i % 26);
    text += '\n';
  }
  return text;
}

// "-Option<i>=<i>" for every i until the size is reached.
std::string DistinctNames() {
  std::string text;
  text.reserve(KFileBytes + 64);
  for (size_t i = 0; text.size() < KFileBytes; ++i)
    text += "-Option" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  return text;
}

std::string ManyCommas() {
  return "-Values=" + std::string(KFileBytes - 8, ',');
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The option's value text as the registry holds it now; "<missing>" when it is not there.
std::string ValueTextOf(const char* name) {
  const TOptionLookup lookup = TOptionRegistry::SGetOption(name);
  return lookup ? lookup.GetValueText() : "<missing>";
}

void ReadLikeStartUp(benchmark::State& state, const std::string& text, const char* name,
                     const std::string& expected) {
  bench::StartAsProgram();
  for (auto _ : state) {
    TOptionRegistry::SSaveOptions();
    TOptionRegistry::SApplyOptionsText(text);
    TOptionRegistry::SSetOption(TOption("BatchMode"));
    TOptionRegistry::SSetOption(TOption("SetAssertMode", "LogAndAbort"));
    state.PauseTiming();
    const std::string found = ValueTextOf(name);
    TOptionRegistry::SRestoreOptions();
    // The next write frees the snapshot the restore dropped.
    TOptionRegistry::SSetOptionSilently(TOption("BenchPurge"));
    state.ResumeTiming();
    if (found != expected) {
      state.SkipWithError(("wrong value of " + std::string(name) + ": " + found).c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["peakRssMiB"] = PeakResidentMiB();
}

void BM_ReadOptionsFile15MiBRepeatedLetters(benchmark::State& state) {
  const std::string text = RepeatedLetters();
  const size_t count = text.size() / 3;
  const char last[] = {static_cast<char>('a' + (count - 1) % 26), '\0'};
  ReadLikeStartUp(state, text, last, "");
}
BENCHMARK(BM_ReadOptionsFile15MiBRepeatedLetters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOptionsFile15MiBDistinctNames(benchmark::State& state) {
  const std::string text = DistinctNames();
  ReadLikeStartUp(state, text, "option12345", "12345");
}
BENCHMARK(BM_ReadOptionsFile15MiBDistinctNames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOptionsFile15MiBOfCommas(benchmark::State& state) {
  const std::string text = ManyCommas();
  ReadLikeStartUp(state, text, "Values", text.substr(8));
}
BENCHMARK(BM_ReadOptionsFile15MiBOfCommas)->Unit(benchmark::kMillisecond)->UseRealTime();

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
