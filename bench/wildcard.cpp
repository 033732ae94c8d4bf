// Wildcard matching on file names:
// - every entry point against fnmatch on 32 file names, fnmatch taking them in UTF-8 (the peer a C
//   user would pick; it reports no parts), for patterns of '*', '?' and literals, whose meaning is
//   the same in both, on 1 and 8 threads: a compiled pattern shared by the threads, with the
//   parts in an array and in a vector; MatchWildcardParts, which takes the pattern's text on every
//   call as fnmatch does; and AStringHelper::SMatchWildcard (a list of the whole text and its
//   parts). BM_OnFileNames times each alone, BM_AgainstFnmatch each in turns with fnmatch and
//   reports the ratio of the two, the figure that stays meaningful on a busy machine;
// - with captures against std::regex, the peer a C++ user would pick for a pattern with groups;
// - the matcher alone on a megabyte text that ends without a match.
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <chrono>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/stringhelpers.h"
#include "core/wildcard.h"

namespace {

using kestrix::AStringHelper;
using kestrix::TString;

const char16_t* const kNames[] = {
    u"report-2016.txt", u"report-2017-final.txt", u"notes.md",
    u"report-.txt",     u"Report-2018.TXT",       u"archive/report-2019.txt.gz",
};

const char* const kFilePatterns[] = {"*.wav", "Sample * Kick*.wav", "*Take ?.txt"};

// 32 names, some of which each pattern matches.
std::vector<std::string> FileNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i * 37);
    names.push_back("Sample " + n + " Kick" + n + ".wav");
    names.push_back("Folder " + n + " Take " + std::to_string(i) + ".txt");
    names.push_back("Sample " + n + " Snare.aif");
    names.push_back("notes-" + n + ".wav.asd");
  }
  return names;
}

std::vector<std::u16string> WideFileNames() {
  std::vector<std::u16string> names;
  for (const std::string& name : FileNames())
    names.emplace_back(name.begin(), name.end());
  return names;
}

// The names in each form that a matcher takes.
struct TNames {
  std::vector<std::string> utf8 = FileNames();
  std::vector<std::u16string> wide = WideFileNames();
  std::vector<TString> strings = Strings(wide);

  static std::vector<TString> Strings(const std::vector<std::u16string>& wide) {
    std::vector<TString> strings;
    for (const std::u16string& name : wide)
      strings.emplace_back(name.c_str());
    return strings;
  }
};

// Each matcher matches every name against the pattern kFilePatterns[which], keeping what it
// reuses from call to call as its caller would.

// Compiled once and shared by the threads; the parts go to an array.
struct TCompiledPattern {
  static const std::vector<kestrix::TWildcardPattern>& Patterns() {
    static const std::vector<kestrix::TWildcardPattern> patterns(std::begin(kFilePatterns),
                                                                 std::end(kFilePatterns));
    return patterns;
  }
  void operator()(const TNames& names, size_t which) {
    for (const std::u16string& name : names.wide)
      benchmark::DoNotOptimize(Patterns()[which].Match(name, parts));
  }
  kestrix::TWildcardPart parts[4];
};

// The same with the parts in a vector.
struct TCompiledPatternIntoVector {
  void operator()(const TNames& names, size_t which) {
    for (const std::u16string& name : names.wide)
      benchmark::DoNotOptimize(TCompiledPattern::Patterns()[which].Match(name, parts));
  }
  std::vector<kestrix::TWildcardPart> parts;
};

// The pattern's text on every call, as fnmatch takes it.
struct TMatchWildcardParts {
  void operator()(const TNames& names, size_t which) {
    for (const std::u16string& name : names.wide)
      benchmark::DoNotOptimize(kestrix::MatchWildcardParts(name, kFilePatterns[which], parts));
  }
  std::vector<kestrix::TWildcardPart> parts;
};

// A list of the whole text and its parts.
struct TSMatchWildcard {
  void operator()(const TNames& names, size_t which) {
    for (const TString& name : names.strings)
      benchmark::DoNotOptimize(AStringHelper::SMatchWildcard(name, kFilePatterns[which]).Count());
  }
};

struct TFnmatch {
  void operator()(const TNames& names, size_t which) {
    for (const std::string& name : names.utf8)
      benchmark::DoNotOptimize(fnmatch(kFilePatterns[which], name.c_str(), 0));
  }
};

template <typename TMatcher> void BM_OnFileNames(benchmark::State& state) {
  const TNames names;
  TMatcher match;
  size_t next = 0;
  for (auto _ : state)
    match(names, next++ % std::size(kFilePatterns));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.utf8.size()));
}
// The matcher and fnmatch in turns on the same names and pattern in every iteration, so that a
// busy machine slows both alike; the iteration time is the matcher's, and speed_vs_fnmatch is
// fnmatch's time over the matcher's (1 or more: at least as fast as fnmatch).
template <typename TMatcher> void BM_AgainstFnmatch(benchmark::State& state) {
  using TClock = std::chrono::steady_clock;
  const TNames names;
  TMatcher match;
  TFnmatch peer;
  std::chrono::duration<double> own{0};
  std::chrono::duration<double> fnmatchTime{0};
  size_t next = 0;
  for (auto _ : state) {
    const size_t which = next++ % std::size(kFilePatterns);
    const TClock::time_point start = TClock::now();
    match(names, which);
    const TClock::time_point middle = TClock::now();
    peer(names, which);
    fnmatchTime += TClock::now() - middle;
    own += middle - start;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.counters["speed_vs_fnmatch"] =
      benchmark::Counter(fnmatchTime / own, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.utf8.size()));
}
// The rows of a matcher: alone, and in turns with fnmatch.
template <typename TMatcher> void AddRows(const std::string& name) {
  benchmark::RegisterBenchmark(("BM_OnFileNames<" + name + ">").c_str(), BM_OnFileNames<TMatcher>)
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime();
  if (std::is_same_v<TMatcher, TFnmatch>)
    return;
  benchmark::RegisterBenchmark(("BM_AgainstFnmatch<" + name + ">").c_str(),
                               BM_AgainstFnmatch<TMatcher>)
      ->Threads(1)
      ->Threads(8)
      ->UseManualTime();
}

const bool kRowsAdded = [] {
  AddRows<TCompiledPattern>("TCompiledPattern");
  AddRows<TCompiledPatternIntoVector>("TCompiledPatternIntoVector");
  AddRows<TMatchWildcardParts>("TMatchWildcardParts");
  AddRows<TSMatchWildcard>("TSMatchWildcard");
  AddRows<TFnmatch>("TFnmatch");
  return true;
}();

void BM_SMatchWildcard(benchmark::State& state) {
  std::vector<TString> names;
  for (const char16_t* name : kNames)
    names.emplace_back(name);
  for (auto _ : state) {
    for (const TString& name : names)
      benchmark::DoNotOptimize(AStringHelper::SMatchWildcard(name, "report-*.[a-z]*").Count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_SMatchWildcard);

void BM_StdRegexMatch(benchmark::State& state) {
  std::vector<std::wstring> names;
  for (const char16_t* name : kNames)
    names.emplace_back(std::u16string_view(name).begin(), std::u16string_view(name).end());
  const std::wregex regex(L"report-([^\\x00]*)\\.([a-z]*)([^\\x00]*)");
  for (auto _ : state) {
    for (const std::wstring& name : names) {
      std::wsmatch match;
      benchmark::DoNotOptimize(std::regex_match(name, match, regex));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_StdRegexMatch);

void BM_MatchWildcardMegabyteWithoutMatch(benchmark::State& state) {
  const std::u16string text(1 << 20, u'a');
  std::vector<kestrix::TWildcardPart> parts;
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrix::MatchWildcardParts(text, "*a*a*b", parts));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_MatchWildcardMegabyteWithoutMatch)->Unit(benchmark::kMillisecond);

} // namespace
