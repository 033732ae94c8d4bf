// Wildcard matching on file names, against fnmatch (the peer a C user would pick; it takes the
// names in UTF-8 and reports no parts) with patterns of '*', '?' and literals, whose meaning is the
// same in both:
// - a folder listing against a list of 1, 10, 80, 300 and 1,000 patterns (an ignore list), each
//   name against each pattern until one matches, on 1 and 8 threads: MatchWildcardParts, which
//   takes the pattern's text on every call as fnmatch does, so that each thread cycles through the
//   whole list for every name; the patterns compiled once and kept by the caller; and
//   AStringHelper::SMatchWildcard (a list of the whole text and its parts);
// - the same lists with each pattern's text made afresh for every call (copied into a string of
//   its own, on both sides), as a caller building patterns from user input does;
// - contains-style patterns ("*a*b*x*", "*2016*") compiled once, on 1 and 8 threads;
// each row runs in turns with fnmatch on the same names and patterns, checks that every answer
// (which pattern matched each name) is fnmatch's, and reports for each side the median, the 99th
// percentile and the worst time of a listing (own_*, fnmatch_*, in microseconds) and
// speed_vs_fnmatch, fnmatch's median over the matcher's (1 or more: at least as fast as fnmatch),
// the figure that stays meaningful on a busy machine, with the ratio of the total times beside
// (speed_vs_fnmatch_total);
// - a list of patterns with sets ("[a-z]*.[ch]"), where a set takes a run and fnmatch's takes one
//   character, against the C library's POSIX regular expressions (regcomp, regexec) with each
//   pattern translated once into an extended expression anchored at both ends and compiled once
//   without sub-matches (a set to "[...]*", '*' to ".*", '?' to "."), the fastest matcher of such
//   patterns at hand, on 1 and 8 threads, answers compared and speed_vs_regexec reported alike;
// - with captures against std::regex, the peer a C++ user would pick for a pattern with groups;
// - the matcher alone on a megabyte text that ends without a match.
#include <benchmark/benchmark.h>

#include <fnmatch.h>
#include <regex.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/inturns.h"
#include "bench/support/random.h"
#include "bench/support/samples.h"
#include "core/stringhelpers.h"
#include "core/wildcard.h"

namespace {

using kestrix::AStringHelper;
using kestrix::TString;

const char16_t* const kNames[] = {
    u"report-2016.txt", u"report-2017-final.txt", u"notes.md",
    u"report-.txt",     u"Report-2018.TXT",       u"archive/report-2019.txt.gz",
};

// An ignore list as a project keeps one.
const char* const kIgnoreList[] = {"*.o",       "*.tmp",     "*~",    "*.bak",  "#*#",
                                   ".DS_Store", "Thumbs.db", "*.pyc", "build*", "core.?*"};

// The lists of 1 to 1,000 patterns; the longer ones add to the ignore list patterns of every kind
// that match none or few of the names.
std::vector<std::string> PatternList(size_t count) {
  std::vector<std::string> patterns(std::begin(kIgnoreList), std::end(kIgnoreList));
  for (size_t i = 0; patterns.size() < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string kinds[] = {"*.x" + n, "cache" + n + "*", "*backup" + n + "*",
                                 "Sample " + n + " Kick*.wav", "*Take ?" + n + ".txt"};
    patterns.push_back(kinds[i % std::size(kinds)]);
  }
  patterns.resize(count);
  return patterns;
}

const char* const kExtensions[] = {".txt", ".cpp", ".o", ".wav", ".tmp", "", ".bak", "~"};
// Those of a source folder, for the patterns with sets.
const char* const kSourceExtensions[] = {".c", ".h", ".cpp", ".o", ".txt", ".hh", "", ".C"};

// 96 names of a folder listing, drawn from stems and extensions, some of which the patterns
// match.
std::vector<std::string> FileNames(const char* const (&extensions)[8] = kExtensions) {
  const char* const stems[] = {"report-2016",    "notes",           "Sample 37 Kick", "main",
                               "alpha_beta_box", "IMG_20160412",    "build-output",   "README",
                               "core",           "Folder 7 Take 3", "about a box x",  "cache12"};
  kestrix::bench::TRandom random(95);
  std::vector<std::string> names;
  for (int i = 0; i < 96; ++i)
    names.push_back(std::string(stems[random.Below(std::size(stems))]) +
                    extensions[random.Below(std::size(extensions))]);
  return names;
}

// The names in each form that a matcher takes.
struct TNames {
  std::vector<std::string> utf8;
  std::vector<std::u16string> wide = Wide(utf8);
  std::vector<TString> strings = Strings(wide);

  explicit TNames(std::vector<std::string> names = FileNames()) : utf8(std::move(names)) {}

  static std::vector<std::u16string> Wide(const std::vector<std::string>& names) {
    std::vector<std::u16string> wide;
    for (const std::string& name : names)
      wide.emplace_back(name.begin(), name.end());
    return wide;
  }
  static std::vector<TString> Strings(const std::vector<std::u16string>& wide) {
    std::vector<TString> strings;
    for (const std::u16string& name : wide)
      strings.emplace_back(name.c_str());
    return strings;
  }
};

// For each name, the index of the first pattern that matches it, or the pattern count. Each
// matcher gives these for a list of patterns, keeping what it reuses from call to call as its
// caller would.
using TAnswers = std::vector<size_t>;

// The first of `count` patterns for which `matches` holds; count when none does.
template <typename TMatches> size_t FirstMatch(size_t count, TMatches&& matches) {
  size_t which = 0;
  while (which < count && !matches(which))
    ++which;
  return which;
}

struct TFnmatch {
  explicit TFnmatch(const std::vector<std::string>& patterns) : patterns(patterns) {}
  void operator()(const TNames& names, TAnswers& answers) const {
    for (size_t i = 0; i < names.utf8.size(); ++i)
      answers[i] = FirstMatch(patterns.size(), [&](size_t which) {
        return fnmatch(patterns[which].c_str(), names.utf8[i].c_str(), 0) == 0;
      });
  }
  const std::vector<std::string>& patterns;
};

// Each pattern's text made afresh for every call, as a caller building it from user input does.
struct TFreshFnmatch {
  explicit TFreshFnmatch(const std::vector<std::string>& patterns) : patterns(patterns) {}
  void operator()(const TNames& names, TAnswers& answers) const {
    for (size_t i = 0; i < names.utf8.size(); ++i)
      answers[i] = FirstMatch(patterns.size(), [&](size_t which) {
        const std::string fresh(patterns[which]);
        return fnmatch(fresh.c_str(), names.utf8[i].c_str(), 0) == 0;
      });
  }
  const std::vector<std::string>& patterns;
};

struct TFreshMatchWildcardParts {
  explicit TFreshMatchWildcardParts(const std::vector<std::string>& patterns)
      : patterns(patterns) {}
  void operator()(const TNames& names, TAnswers& answers) {
    for (size_t i = 0; i < names.wide.size(); ++i)
      answers[i] = FirstMatch(patterns.size(), [&](size_t which) {
        const std::string fresh(patterns[which]);
        return kestrix::MatchWildcardParts(names.wide[i], fresh.c_str(), parts);
      });
  }
  const std::vector<std::string>& patterns;
  std::vector<kestrix::TWildcardPart> parts;
};

// The pattern translated to an extended regular expression that must match the whole text: a set
// takes a run of its members, '*' any run, '?' one character, anything else itself (the
// expression's special characters escaped). Enough for the sets of kSetPatterns.
std::string RegexOf(const std::string& pattern) {
  std::string regex = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char byte = pattern[i];
    if (byte == '[') {
      const size_t close = pattern.find(']', i + 1);
      regex += pattern.substr(i, close - i + 1) + "*";
      i = close;
    } else if (byte == '*') {
      regex += ".*";
    } else if (byte == '?') {
      regex += ".";
    } else {
      if (std::string_view(".[]()*+?{}|^$\\").find(byte) != std::string_view::npos)
        regex += '\\';
      regex += byte;
    }
  }
  return regex + "$";
}

// The patterns translated and compiled once, without sub-matches, the peer of the patterns with
// sets. Each matcher thread has its own (regexec may be called on one expression from several
// threads, but the peer a caller keeps is its own).
struct TRegexec {
  explicit TRegexec(const std::vector<std::string>& patterns) : compiled(patterns.size()) {
    for (size_t i = 0; i < patterns.size(); ++i)
      valid = regcomp(&compiled[i], RegexOf(patterns[i]).c_str(), REG_EXTENDED | REG_NOSUB) == 0 &&
              valid;
  }
  ~TRegexec() {
    for (regex_t& expression : compiled)
      regfree(&expression);
  }
  TRegexec(const TRegexec&) = delete;
  TRegexec& operator=(const TRegexec&) = delete;
  void operator()(const TNames& names, TAnswers& answers) const {
    for (size_t i = 0; i < names.utf8.size(); ++i)
      answers[i] = FirstMatch(compiled.size(), [&](size_t which) {
        return regexec(&compiled[which], names.utf8[i].c_str(), 0, nullptr, 0) == 0;
      });
  }
  std::vector<regex_t> compiled;
  bool valid = true;
};

// The pattern's text on every call, as fnmatch takes it.
struct TMatchWildcardParts {
  explicit TMatchWildcardParts(const std::vector<std::string>& patterns) : patterns(patterns) {}
  void operator()(const TNames& names, TAnswers& answers) {
    for (size_t i = 0; i < names.wide.size(); ++i)
      answers[i] = FirstMatch(patterns.size(), [&](size_t which) {
        return kestrix::MatchWildcardParts(names.wide[i], patterns[which].c_str(), parts);
      });
  }
  const std::vector<std::string>& patterns;
  std::vector<kestrix::TWildcardPart> parts;
};

// The patterns compiled once by the caller; the parts go to an array.
struct TCompiledPatterns {
  explicit TCompiledPatterns(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns)
      compiled.emplace_back(pattern.c_str());
  }
  void operator()(const TNames& names, TAnswers& answers) {
    for (size_t i = 0; i < names.wide.size(); ++i)
      answers[i] = FirstMatch(compiled.size(), [&](size_t which) {
        return compiled[which].Match(names.wide[i], parts);
      });
  }
  std::vector<kestrix::TWildcardPattern> compiled;
  kestrix::TWildcardPart parts[8];
};

// A list of the whole text and its parts.
struct TSMatchWildcard {
  explicit TSMatchWildcard(const std::vector<std::string>& patterns) : patterns(patterns) {}
  void operator()(const TNames& names, TAnswers& answers) const {
    for (size_t i = 0; i < names.strings.size(); ++i)
      answers[i] = FirstMatch(patterns.size(), [&](size_t which) {
        return AStringHelper::SMatchWildcard(names.strings[i], patterns[which].c_str()).Count() > 0;
      });
  }
  const std::vector<std::string>& patterns;
};

// The matcher and its peer (fnmatch unless said) in turns on the same names and patterns, every
// answer compared; the iteration time is the matcher's. Each side's median, 99th percentile and
// worst listing (own_*, <peer>_*); speed_vs_<peer> is the peer's median over the matcher's, and
// speed_vs_<peer>_total the ratio of the total times. On several threads each thread has its own
// figures, and the row gives their mean.
template <typename TMatcher, typename TPeer = TFnmatch>
void AgainstPeer(benchmark::State& state, const std::vector<std::string>& patterns,
                 const TNames& names = TNames(), const std::string& peerName = "fnmatch") {
  TMatcher match(patterns);
  const TPeer peer(patterns);
  TAnswers own(names.utf8.size());
  TAnswers expected(names.utf8.size());
  kestrix::bench::TTurns turns;
  kestrix::bench::TSamples ownTimes;
  kestrix::bench::TSamples peerTimes;
  for (auto _ : state) {
    const auto [ownSeconds, peerSeconds] =
        turns.Run([&] { return kestrix::bench::SecondsOf([&] { match(names, own); }); },
                  [&] { return kestrix::bench::SecondsOf([&] { peer(names, expected); }); });
    if (own != expected) {
      state.SkipWithError("an answer differs from the peer's");
      return;
    }
    ownTimes.Add(ownSeconds);
    peerTimes.Add(peerSeconds);
    state.SetIterationTime(ownSeconds);
  }
  kestrix::bench::ReportAgainst(state, "own", ownTimes, peerName, peerTimes,
                                kestrix::bench::KMicroseconds, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.utf8.size()));
}

// A folder listing against the list of state.range(0) patterns.
template <typename TMatcher> void BM_PatternList(benchmark::State& state) {
  const std::vector<std::string> patterns = PatternList(static_cast<size_t>(state.range(0)));
  AgainstPeer<TMatcher>(state, patterns);
}

// The list of state.range(0) patterns, each made afresh for every call on both sides.
void BM_FreshPatternList(benchmark::State& state) {
  const std::vector<std::string> patterns = PatternList(static_cast<size_t>(state.range(0)));
  AgainstPeer<TFreshMatchWildcardParts, TFreshFnmatch>(state, patterns);
}

// Patterns with sets, as a source folder's filters use them.
const char* const kSetPatterns[] = {"[a-z]*.[ch]", "[A-Z]*[0-9]*.txt", "*[0-9][0-9]*.o",
                                    "[^.]*.hh",    "core.[0-9]",       "[a-z_]*box*.[ch]"};

// A source folder's listing against the patterns with sets, against regexec.
template <typename TMatcher> void BM_SetsAgainstRegexec(benchmark::State& state) {
  const std::vector<std::string> patterns(std::begin(kSetPatterns), std::end(kSetPatterns));
  const TRegexec compiled(patterns);
  if (!compiled.valid) {
    state.SkipWithError("a pattern did not compile");
    return;
  }
  AgainstPeer<TMatcher, TRegexec>(state, patterns, TNames(FileNames(kSourceExtensions)), "regexec");
}

const char* const kContainsPatterns[] = {"*a*b*x*", "*2016*"};

// The contains-style pattern kContainsPatterns[state.range(0)] alone.
template <typename TMatcher> void BM_Contains(benchmark::State& state) {
  const std::vector<std::string> patterns = {kContainsPatterns[state.range(0)]};
  AgainstPeer<TMatcher>(state, patterns);
}

// The rows of one benchmark: each argument on 1 and 8 threads.
void AddRows(const std::string& name, void (*run)(benchmark::State&), const char* argName,
             std::initializer_list<int64_t> arguments) {
  benchmark::internal::Benchmark* const rows = benchmark::RegisterBenchmark(name.c_str(), run);
  rows->ArgName(argName);
  for (const int64_t argument : arguments)
    rows->Arg(argument);
  rows->Threads(1)->Threads(8)->UseManualTime();
}

const bool kRowsAdded = [] {
  AddRows("BM_PatternList<TMatchWildcardParts>", BM_PatternList<TMatchWildcardParts>, "patterns",
          {1, 10, 80, 300, 1000});
  AddRows("BM_PatternList<TCompiledPatterns>", BM_PatternList<TCompiledPatterns>, "patterns",
          {1, 10, 80, 300, 1000});
  AddRows("BM_FreshPatternList", BM_FreshPatternList, "patterns", {10, 300, 1000});
  AddRows("BM_PatternList<TSMatchWildcard>", BM_PatternList<TSMatchWildcard>, "patterns", {1, 10});
  AddRows("BM_Contains<TCompiledPatterns>", BM_Contains<TCompiledPatterns>, "pattern", {0, 1});
  AddRows("BM_Contains<TMatchWildcardParts>", BM_Contains<TMatchWildcardParts>, "pattern", {0, 1});
  benchmark::RegisterBenchmark("BM_SetsAgainstRegexec<TMatchWildcardParts>",
                               BM_SetsAgainstRegexec<TMatchWildcardParts>)
      ->Threads(1)
      ->Threads(8)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_SetsAgainstRegexec<TCompiledPatterns>",
                               BM_SetsAgainstRegexec<TCompiledPatterns>)
      ->Threads(1)
      ->Threads(8)
      ->UseManualTime();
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
