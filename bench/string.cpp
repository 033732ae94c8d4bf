// TString against std::u16string, the type a user would pick instead: copying (sharing a buffer
// against copying the text), ordinal comparison, hashing and appending, at 10 and 100 units.
#include "core/string.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace {

using kestrix::TString;

std::u16string Text(int64_t units, char16_t last) {
  std::u16string text;
  for (int64_t i = 0; i + 1 < units; ++i) {
    text += static_cast<char16_t>(u'a' + i % 26);
  }
  return text + last;
}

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

void BM_U16StringCompare(benchmark::State& state) {
  const std::u16string a = Text(state.range(0), u'x');
  const std::u16string b = Text(state.range(0), u'y');
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
  }
}
BENCHMARK(BM_U16StringCompare)->Arg(10)->Arg(100);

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

} // namespace
