// UTF-8 encoding and decoding of the framework's codec against glibc's iconv, on the same ASCII,
// Latin and CJK texts, both writing into buffers made once, and the codec's length count (which
// iconv has no match for). Throughput counts the UTF-8 bytes.
#include "platform/ostext.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrix::platform::DecodeUtf8;
using kestrix::platform::EncodeUtf8;
using kestrix::platform::Utf8ExtentToZero;
using kestrix::platform::Utf8ToUtf16;

enum Script { kAscii, kLatin, kCjk };

// About 64 KiB of UTF-8 text in one script.
const std::string& SampleText(Script script) {
  static const std::string samples[] = {
      "The quick brown fox jumps over the lazy dog while the updater checks every file. ",
      "D\xC3\xA9j\xC3\xA0 vu: le c\xC5\x93ur d\xE2\x80\x99un \xC3\xA9t\xC3\xA9 fran\xC3\xA7"
      "ais, gr\xC3\xBC\xC3\x9F"
      "e aus M\xC3\xBCnchen und Sm\xC3\xB6rg\xC3\xA5sbord. ",
      "\xE8\xBD\xAF\xE4\xBB\xB6\xE6\x9B\xB4\xE6\x96\xB0\xE7\xA8\x8B\xE5\xBA\x8F\xE6\xAD\xA3"
      "\xE5\x9C\xA8\xE6\xA3\x80\xE6\x9F\xA5\xE6\xAF\x8F\xE4\xB8\x80\xE4\xB8\xAA\xE6\x96\x87"
      "\xE4\xBB\xB6\xE3\x80\x82\xE9\x9F\xB3\xE9\xA2\x91\xE5\xBA\x93\xE5\xB7\xB2\xE5\x87\x86"
      "\xE5\xA4\x87\xE5\xA5\xBD\xE3\x80\x82",
  };
  static std::string texts[3];
  std::string& text = texts[script];
  while (text.size() < 64 * 1024)
    text += samples[script];
  return text;
}

class Iconv {
public:
  Iconv(const char* to, const char* from) : mHandle(iconv_open(to, from)) {
    if (mHandle == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error("iconv_open failed");
  }
  ~Iconv() { iconv_close(mHandle); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Converts `size` bytes into `out`; returns the bytes written.
  size_t Convert(const void* in, size_t size, void* out, size_t room) {
    char* source = static_cast<char*>(const_cast<void*>(in));
    char* target = static_cast<char*>(out);
    size_t left = size;
    size_t free = room;
    iconv(mHandle, nullptr, nullptr, nullptr, nullptr);
    if (iconv(mHandle, &source, &left, &target, &free) == static_cast<size_t>(-1))
      throw std::runtime_error("iconv failed");
    return room - free;
  }

private:
  iconv_t mHandle;
};

void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void DecodeOwn(benchmark::State& state, Script script) {
  const std::string& text = SampleText(script);
  std::vector<char16_t> out(text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(DecodeUtf8(text.data(), text.size(), out.data()));
  SetBytes(state, text.size());
}

void DecodeIconv(benchmark::State& state, Script script) {
  const std::string& text = SampleText(script);
  std::vector<char16_t> out(text.size());
  Iconv converter("UTF-16LE", "UTF-8");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        converter.Convert(text.data(), text.size(), out.data(), 2 * out.size()));
  SetBytes(state, text.size());
}

void EncodeOwn(benchmark::State& state, Script script) {
  const std::string& text = SampleText(script);
  const std::u16string units = Utf8ToUtf16(text);
  std::vector<char> out(3 * units.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(EncodeUtf8(units.data(), units.size(), out.data()));
  SetBytes(state, text.size());
}

void EncodeIconv(benchmark::State& state, Script script) {
  const std::string& text = SampleText(script);
  const std::u16string units = Utf8ToUtf16(text);
  std::vector<char> out(3 * units.size());
  Iconv converter("UTF-8", "UTF-16LE");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        converter.Convert(units.data(), 2 * units.size(), out.data(), out.size()));
  SetBytes(state, text.size());
}

// The length count that precedes an encoding whose length must be known first (a message header).
void CountOwn(benchmark::State& state, Script script) {
  const std::string& text = SampleText(script);
  const std::u16string units = Utf8ToUtf16(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(Utf8ExtentToZero(units.data(), units.size()));
  SetBytes(state, text.size());
}

BENCHMARK_CAPTURE(DecodeOwn, Ascii, kAscii);
BENCHMARK_CAPTURE(DecodeIconv, Ascii, kAscii);
BENCHMARK_CAPTURE(DecodeOwn, Latin, kLatin);
BENCHMARK_CAPTURE(DecodeIconv, Latin, kLatin);
BENCHMARK_CAPTURE(DecodeOwn, Cjk, kCjk);
BENCHMARK_CAPTURE(DecodeIconv, Cjk, kCjk);
BENCHMARK_CAPTURE(EncodeOwn, Ascii, kAscii);
BENCHMARK_CAPTURE(EncodeIconv, Ascii, kAscii);
BENCHMARK_CAPTURE(EncodeOwn, Latin, kLatin);
BENCHMARK_CAPTURE(EncodeIconv, Latin, kLatin);
BENCHMARK_CAPTURE(EncodeOwn, Cjk, kCjk);
BENCHMARK_CAPTURE(EncodeIconv, Cjk, kCjk);
BENCHMARK_CAPTURE(CountOwn, Ascii, kAscii);
BENCHMARK_CAPTURE(CountOwn, Latin, kLatin);
BENCHMARK_CAPTURE(CountOwn, Cjk, kCjk);

} // namespace
