// TString against std::u16string, the type a user would pick instead: copying (sharing a buffer
// against copying the text), ordinal comparison, hashing and appending, at 10 and 100 units, and
// a hashed set of 40,000 sample paths that differ early (inserting all, then finding each).
#include "core/string.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using kestrix::TString;

// The first `units` - 1 letters cycle through a to z and `last` closes the text, so Text(10, u'x')
// is "abcdefghix". A count of 1 or less still gives one unit, `last` alone.
std::u16string Text(int64_t units, char16_t last) {
  std::u16string text;
  for (int64_t i = 0; i + 1 < units; ++i) {
    text += static_cast<char16_t>(u'a' + i % 26);
  }
  return text + last;
}

// `copy` dies at the end of each pass, so the time covers making and dropping a copy, here and in
// the std::u16string row.
void BM_TStringCopy(benchmark::State& state) {
  const TString source = TString::FromStdWString(Text(state.range(0), u'x'));
  for (auto _ : state) {
    TString copy(source);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TStringCopy)->Arg(10)->Arg(100);

void BM_U16StringCopy(benchmark::State& state) {
  const std::u16string source = Text(state.range(0), u'x');
  for (auto _ : state) {
    std::u16string copy(source);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_U16StringCopy)->Arg(10)->Arg(100);

// Two texts in buffers of their own that differ only in their last unit.
void BM_TStringCompare(benchmark::State& state) {
  const TString a = TString::FromStdWString(Text(state.range(0), u'x'));
  const TString b = TString::FromStdWString(Text(state.range(0), u'y'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Compare(b));
  }
}
BENCHMARK(BM_TStringCompare)->Arg(10)->Arg(100);

// The texts share all but their last unit, so at 100 units the comparison gets past 99 equal ones
// before x against y decides.
void BM_U16StringCompare(benchmark::State& state) {
  const std::u16string a = Text(state.range(0), u'x');
  const std::u16string b = Text(state.range(0), u'y');
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
  }
}
BENCHMARK(BM_U16StringCompare)->Arg(10)->Arg(100);

// Equal texts of equal length, built by separate calls: neither a length check nor an early
// mismatch can settle the answer.
void BM_TStringEquals(benchmark::State& state) {
  const TString a = TString::FromStdWString(Text(state.range(0), u'x'));
  const TString b = TString::FromStdWString(Text(state.range(0), u'x'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
  }
}
BENCHMARK(BM_TStringEquals)->Arg(10)->Arg(100);

void BM_U16StringEquals(benchmark::State& state) {
  const std::u16string a = Text(state.range(0), u'x');
  const std::u16string b = Text(state.range(0), u'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
  }
}
BENCHMARK(BM_U16StringEquals)->Arg(10)->Arg(100);

void BM_TStringHash(benchmark::State& state) {
  const TString text = TString::FromStdWString(Text(state.range(0), u'x'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.Hash());
  }
}
BENCHMARK(BM_TStringHash)->Arg(10)->Arg(100);

void BM_U16StringHash(benchmark::State& state) {
  const std::u16string text = Text(state.range(0), u'x');
  // The hash object has no state, so one built outside the loop serves every pass, and each call
  // reads the whole text again.
  const std::hash<std::u16string> hash;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(text));
  }
}
BENCHMARK(BM_U16StringHash)->Arg(10)->Arg(100);

// A new string of two texts of the given length each.
void BM_TStringAppend(benchmark::State& state) {
  const TString a = TString::FromStdWString(Text(state.range(0), u'x'));
  const TString b = TString::FromStdWString(Text(state.range(0), u'y'));
  for (auto _ : state) {
    // `a` is the source of every pass, so the append has to go to a copy; appending to `a` itself
    // would make the text longer each time. The result has 20 or 200 units.
    TString joined(a);
    joined += b;
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_TStringAppend)->Arg(10)->Arg(100);

void BM_U16StringAppend(benchmark::State& state) {
  const std::u16string a = Text(state.range(0), u'x');
  const std::u16string b = Text(state.range(0), u'y');
  for (auto _ : state) {
    std::u16string joined(a);
    joined += b;
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_U16StringAppend)->Arg(10)->Arg(100);

// Copies of one process-wide constant made and dropped by 8 threads at once: the constant is
// immortal, so no thread writes its count.
void BM_TStringCopyImmortal(benchmark::State& state) {
  // A function-local static is initialised once even when 8 threads arrive together; the others
  // wait until the lambda has returned, so none can copy the text before it is immortal.
  static const TString source = [] {
    TString text = TString::FromStdWString(Text(100, u'x'));
    text.MakeImmortal();
    return text;
  }();
  for (auto _ : state) {
    TString copy(source);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TStringCopyImmortal)->Threads(1)->Threads(8);

// "Take 1/Kick 01.wav" ... "Take 40000/Kick 01.wav".
std::vector<std::u16string> SamplePaths() {
  std::vector<std::u16string> paths;
  for (int32_t take = 1; take <= 40000; ++take) {
    std::u16string path = u"Take ";
    // std::to_string writes only ASCII digits here, so widening each char gives the right UTF-16
    // unit. The paths come to 18 to 22 units: 5 for "Take ", 1 to 5 digits and 12 for the rest.
    for (const char digit : std::to_string(take)) {
      path += static_cast<char16_t>(digit);
    }
    paths.push_back(path + u"/Kick 01.wav");
  }
  return paths;
}

template <typename TText> void SetOfPaths(benchmark::State& state, std::vector<TText> paths) {
  for (auto _ : state) {
    // A new set each pass, with no space reserved, so the time includes its growth and its
    // destruction as well as the copy of each path that insert makes.
    std::unordered_set<TText> set;
    for (const TText& path : paths) {
      set.insert(path);
    }
    // The paths are all distinct and all inserted, so this ends at 40,000; handing the sum to
    // DoNotOptimize keeps the lookups from being dropped.
    size_t found = 0;
    for (const TText& path : paths) {
      found += set.count(path);
    }
    benchmark::DoNotOptimize(found);
  }
  // One item is one path, inserted and then found, so the rate counts pairs of operations.
  state.SetItemsProcessed(state.iterations() * paths.size());
}

void BM_TStringSetOfPaths(benchmark::State& state) {
  std::vector<TString> paths;
  // The conversion to TString happens before the timed loop in SetOfPaths, so it adds nothing to
  // the row.
  for (const std::u16string& path : SamplePaths()) {
    paths.push_back(TString::FromStdWString(path));
  }
  SetOfPaths(state, std::move(paths));
}
BENCHMARK(BM_TStringSetOfPaths);

void BM_U16StringSetOfPaths(benchmark::State& state) {
  SetOfPaths(state, SamplePaths());
}
BENCHMARK(BM_U16StringSetOfPaths);

} // namespace
