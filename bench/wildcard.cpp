// Wildcard matching on file names:
// - a compiled pattern matched against 32 file names, with the parts each wildcard took, against
//   fnmatch on the same names in UTF-8 (the peer a C user would pick; it reports no parts), for
//   patterns of '*', '?' and literals, whose meaning is the same in both; on 1 and 8 threads
//   sharing the pattern, with the parts in an array and in a vector;
// - MatchWildcardParts, which takes the pattern's text on every call as fnmatch does, and
//   AStringHelper::SMatchWildcard (a list of the whole text and its parts) on the same names;
// - with captures against std::regex, the peer a C++ user would pick for a pattern with groups;
// - the matcher alone on a megabyte text that ends without a match.
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <regex>
#include <string>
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

// The compiled patterns matched against the names, with the parts in the caller's array or vector.
template <typename TParts> void MatchCompiledOnFileNames(benchmark::State& state, TParts& parts) {
  // Compiled once and shared by the threads.
  static const std::vector<kestrix::TWildcardPattern> patterns(std::begin(kFilePatterns),
                                                               std::end(kFilePatterns));
  const std::vector<std::u16string> names = WideFileNames();
  size_t next = 0;
  for (auto _ : state) {
    const kestrix::TWildcardPattern& pattern = patterns[next++ % patterns.size()];
    for (const std::u16string& name : names)
      benchmark::DoNotOptimize(pattern.Match(name, parts));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}

void BM_WildcardPatternOnFileNames(benchmark::State& state) {
  kestrix::TWildcardPart parts[4];
  MatchCompiledOnFileNames(state, parts);
}
BENCHMARK(BM_WildcardPatternOnFileNames)->Threads(1)->Threads(8)->UseRealTime();

void BM_WildcardPatternIntoVectorOnFileNames(benchmark::State& state) {
  std::vector<kestrix::TWildcardPart> parts;
  MatchCompiledOnFileNames(state, parts);
}
BENCHMARK(BM_WildcardPatternIntoVectorOnFileNames)->Threads(1)->Threads(8)->UseRealTime();

// The pattern's text on every call, as fnmatch takes it.
void BM_MatchWildcardPartsOnFileNames(benchmark::State& state) {
  const std::vector<std::u16string> names = WideFileNames();
  std::vector<kestrix::TWildcardPart> parts;
  size_t next = 0;
  for (auto _ : state) {
    const char* const pattern = kFilePatterns[next++ % std::size(kFilePatterns)];
    for (const std::u16string& name : names)
      benchmark::DoNotOptimize(kestrix::MatchWildcardParts(name, pattern, parts));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_MatchWildcardPartsOnFileNames)->Threads(1)->Threads(8)->UseRealTime();

void BM_FnmatchOnFileNames(benchmark::State& state) {
  const std::vector<std::string> names = FileNames();
  size_t next = 0;
  for (auto _ : state) {
    const char* const pattern = kFilePatterns[next++ % std::size(kFilePatterns)];
    for (const std::string& name : names)
      benchmark::DoNotOptimize(fnmatch(pattern, name.c_str(), 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FnmatchOnFileNames)->Threads(1)->Threads(8)->UseRealTime();

void BM_SMatchWildcardOnFileNames(benchmark::State& state) {
  std::vector<TString> names;
  for (const std::u16string& name : WideFileNames())
    names.emplace_back(name.c_str());
  size_t next = 0;
  for (auto _ : state) {
    const char* const pattern = kFilePatterns[next++ % std::size(kFilePatterns)];
    for (const TString& name : names)
      benchmark::DoNotOptimize(AStringHelper::SMatchWildcard(name, pattern).Count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_SMatchWildcardOnFileNames)->Threads(1)->Threads(8)->UseRealTime();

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
