// Wildcard matching with captures against std::regex, the peer a C++ user would pick for the
// same job (a pattern with groups, matched against whole file names), and the matcher alone on
// a megabyte text that ends without a match.
#include <benchmark/benchmark.h>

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
