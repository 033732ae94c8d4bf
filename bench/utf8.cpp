// UTF-8 decoding and encoding of the framework's codec against glibc's iconv, in turns, on the same
// texts: ASCII, accented Latin, CJK, emoji, and 60% ASCII, 20% accented Latin and 20% CJK
// characters mixed at random, one character at a time or in words; both write into buffers made
// once, and before timing each row checks that the codec's units or bytes equal iconv's. Also the
// codec's length count (which iconv has no match for). Throughput counts the UTF-8 bytes; each
// side's median, 99th percentile and worst conversion (codec_*, iconv_*, in microseconds), and
// speed_vs_iconv, iconv's median over the codec's from the same stretch of time (2 or more: at
// least twice as fast), with the ratio of the total times beside (speed_vs_iconv_total). Every row
// runs with the codec held to each width of vectors in turn (the last part of its name), as on
// processors without the wider instructions. The Wider rows run the codec held to a width and held
// to the width below it in turns, on the same text, both answers checked against iconv's, and
// report speed_vs_narrower, the narrower width's median over the wider one's (1 or more: the wider
// width is no slower), which stays meaningful where the rows apart swing with the machine's load,
// with the figures of both (wider_*, narrower_*).
#include "platform/ostext.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/inturns.h"
#include "bench/support/samples.h"

namespace {

using kestrix::bench::ReportAgainst;
using kestrix::bench::SecondsOf;
using kestrix::bench::TSamples;
using kestrix::bench::TTurns;
using kestrix::platform::DecodeUtf8;
using kestrix::platform::EncodeUtf8;
using kestrix::platform::LimitUtf8Vectors;
using kestrix::platform::Utf8ExtentToZero;
using kestrix::platform::Utf8Vectors;

enum Script { kAscii, kLatin, kCjk, kEmoji, kMixed, kMixedWords };

constexpr size_t kTextBytes = 64 * 1024;

// Text in one script, repeated to about kTextBytes.
std::string RepeatedText(std::string_view sample) {
  std::string text;
  while (text.size() < kTextBytes)
    text += sample;
  return text;
}

// Characters drawn at random (one seed, the same text every run), 60% ASCII, 20% accented Latin,
// 20% CJK: in runs of one character each when `longestRun` is 1 (the kind changes at random from
// one character to the next), else in runs of 1 to `longestRun` characters (words; an ASCII run
// ends with a space).
std::string MixedText(unsigned longestRun) {
  static const char* const accented[] = {"\xC3\xA9", "\xC3\xA0", "\xC3\xBC", "\xC3\xB6",
                                         "\xC3\xA7", "\xC5\x93", "\xC3\x9F", "\xC3\xA5"};
  static const char* const cjk[] = {"\xE8\xBD\xAF", "\xE4\xBB\xB6", "\xE6\x9B\xB4", "\xE6\x96\xB0",
                                    "\xE7\xA8\x8B", "\xE5\xBA\x8F", "\xE3\x80\x82", "\xE9\x9F\xB3"};
  std::mt19937 random(95);
  std::string text;
  while (text.size() < kTextBytes) {
    // ASCII three times as often as each other kind.
    const unsigned kind = random() % 5;
    const unsigned length = 1 + random() % longestRun;
    for (unsigned k = 0; k < length; ++k) {
      if (kind < 3) {
        const bool space = longestRun > 1 && k + 1 == length;
        text.push_back(space ? ' ' : static_cast<char>('a' + random() % 26));
      } else if (kind == 3) {
        text += accented[random() % std::size(accented)];
      } else {
        text += cjk[random() % std::size(cjk)];
      }
    }
  }
  return text;
}

std::string MakeText(Script script) {
  switch (script) {
  case kAscii:
    return RepeatedText(
        "The quick brown fox jumps over the lazy dog while the updater checks every file. ");
  case kLatin:
    return RepeatedText(
        "D\xC3\xA9j\xC3\xA0 vu: le c\xC5\x93ur d\xE2\x80\x99un \xC3\xA9t\xC3\xA9 fran\xC3\xA7"
        "ais, gr\xC3\xBC\xC3\x9F"
        "e aus M\xC3\xBCnchen und Sm\xC3\xB6rg\xC3\xA5sbord. ");
  case kCjk:
    return RepeatedText(
        "\xE8\xBD\xAF\xE4\xBB\xB6\xE6\x9B\xB4\xE6\x96\xB0\xE7\xA8\x8B\xE5\xBA\x8F\xE6\xAD\xA3"
        "\xE5\x9C\xA8\xE6\xA3\x80\xE6\x9F\xA5\xE6\xAF\x8F\xE4\xB8\x80\xE4\xB8\xAA\xE6\x96\x87"
        "\xE4\xBB\xB6\xE3\x80\x82\xE9\x9F\xB3\xE9\xA2\x91\xE5\xBA\x93\xE5\xB7\xB2\xE5\x87\x86"
        "\xE5\xA4\x87\xE5\xA5\xBD\xE3\x80\x82");
  case kEmoji:
    return RepeatedText("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x9A\x80"
                        "\xF0\x9F\x8C\x8D\xF0\x9F\x94\xA5\xF0\x9F\x92\xAF\xF0\x9F\xA4\x94");
  case kMixed:
    return MixedText(1);
  case kMixedWords:
    return MixedText(9);
  }
  throw std::logic_error("unknown script");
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

// A script's text in both forms, the UTF-16 one made by iconv.
struct TText {
  std::string bytes;
  std::u16string units;
};

const TText& TextOf(Script script) {
  static TText texts[kMixedWords + 1];
  TText& text = texts[script];
  if (text.bytes.empty()) {
    text.bytes = MakeText(script);
    text.units.resize(text.bytes.size());
    Iconv converter("UTF-16LE", "UTF-8");
    text.units.resize(converter.Convert(text.bytes.data(), text.bytes.size(), text.units.data(),
                                        2 * text.units.size()) /
                      2);
  }
  return text;
}

// Holds the codec to a width of vectors while it lives.
class TVectorsHeld {
public:
  explicit TVectorsHeld(Utf8Vectors width) : mBefore(LimitUtf8Vectors(width)) {}
  ~TVectorsHeld() { LimitUtf8Vectors(mBefore); }
  TVectorsHeld(const TVectorsHeld&) = delete;
  TVectorsHeld& operator=(const TVectorsHeld&) = delete;

private:
  Utf8Vectors mBefore;
};

// Runs `own` and `peer` in turns, each returning how much it wrote, and fails the row when either
// writes another amount than `expected`. The iteration time is the codec's.
template <class TOwn, class TPeer>
void InTurns(benchmark::State& state, size_t expected, size_t textBytes, TOwn own, TPeer peer) {
  TSamples ownTimes;
  TSamples peerTimes;
  TTurns turns;
  for (auto _ : state) {
    size_t ownWritten = 0;
    size_t peerWritten = 0;
    const auto [ownSeconds, peerSeconds] =
        turns.Run([&] { return SecondsOf([&] { ownWritten = own(); }); },
                  [&] { return SecondsOf([&] { peerWritten = peer(); }); });
    if (ownWritten != expected || peerWritten != expected) {
      state.SkipWithError("a converter wrote another length");
      return;
    }
    ownTimes.Add(ownSeconds);
    peerTimes.Add(peerSeconds);
    state.SetIterationTime(ownSeconds);
  }
  ReportAgainst(state, "codec", ownTimes, "iconv", peerTimes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textBytes));
}

void Decode(benchmark::State& state, Script script, Utf8Vectors width) {
  const TVectorsHeld held(width);
  const TText& text = TextOf(script);
  std::u16string own(text.bytes.size(), u'\0');
  std::u16string peer(text.bytes.size(), u'\0');
  Iconv converter("UTF-16LE", "UTF-8");
  own.resize(DecodeUtf8(text.bytes.data(), text.bytes.size(), own.data()));
  if (own != text.units) {
    state.SkipWithError("the units differ from iconv's");
    return;
  }
  InTurns(
      state, text.units.size(), text.bytes.size(),
      [&] { return DecodeUtf8(text.bytes.data(), text.bytes.size(), own.data()); },
      [&] {
        return converter.Convert(text.bytes.data(), text.bytes.size(), peer.data(),
                                 2 * peer.size()) /
               2;
      });
}

void Encode(benchmark::State& state, Script script, Utf8Vectors width) {
  const TVectorsHeld held(width);
  const TText& text = TextOf(script);
  std::string own(3 * text.units.size(), '\0');
  std::string peer(3 * text.units.size(), '\0');
  Iconv converter("UTF-8", "UTF-16LE");
  own.resize(EncodeUtf8(text.units.data(), text.units.size(), own.data()));
  if (own != text.bytes) {
    state.SkipWithError("the bytes differ from iconv's");
    return;
  }
  own.resize(3 * text.units.size());
  InTurns(
      state, text.bytes.size(), text.bytes.size(),
      [&] { return EncodeUtf8(text.units.data(), text.units.size(), own.data()); },
      [&] {
        return converter.Convert(text.units.data(), 2 * text.units.size(), peer.data(),
                                 peer.size());
      });
}

// The length count that precedes an encoding whose length must be known first (a message header).
void Count(benchmark::State& state, Script script, Utf8Vectors width) {
  const TVectorsHeld held(width);
  const TText& text = TextOf(script);
  if (Utf8ExtentToZero(text.units.data(), text.units.size()).bytes != text.bytes.size()) {
    state.SkipWithError("the count differs from iconv's length");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(Utf8ExtentToZero(text.units.data(), text.units.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.bytes.size()));
}

// The codec held to `width` against itself held to `narrower`, in turns: decoding, or encoding
// when `encode`.
void Wider(benchmark::State& state, Script script, Utf8Vectors width, Utf8Vectors narrower,
           bool encode) {
  const TText& text = TextOf(script);
  std::u16string units(text.bytes.size(), u'\0');
  std::string bytes(3 * text.units.size(), '\0');
  // How much the codec held to `held` wrote; the first conversion at each width is checked whole.
  const auto convert = [&](Utf8Vectors held) {
    const TVectorsHeld limit(held);
    return encode ? EncodeUtf8(text.units.data(), text.units.size(), bytes.data())
                  : DecodeUtf8(text.bytes.data(), text.bytes.size(), units.data());
  };
  const size_t expected = encode ? text.bytes.size() : text.units.size();
  for (const Utf8Vectors held : {width, narrower}) {
    if (convert(held) != expected ||
        (encode ? std::string_view(bytes.data(), expected) != text.bytes
                : std::u16string_view(units.data(), expected) != text.units)) {
      state.SkipWithError("a width's answer differs from iconv's");
      return;
    }
  }
  TSamples wideTimes;
  TSamples narrowTimes;
  bool right = true;
  TTurns turns;
  for (auto _ : state) {
    const auto [wideSeconds, narrowSeconds] = turns.Run(
        [&] { return SecondsOf([&] { right = convert(width) == expected && right; }); },
        [&] { return SecondsOf([&] { right = convert(narrower) == expected && right; }); });
    wideTimes.Add(wideSeconds);
    narrowTimes.Add(narrowSeconds);
    state.SetIterationTime(wideSeconds);
  }
  if (!right) {
    state.SkipWithError("a width wrote another length");
    return;
  }
  ReportAgainst(state, "wider", wideTimes, "narrower", narrowTimes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.bytes.size()));
}

// Each of the three kinds of row for every script, held to every width.
const bool kRegistered = [] {
  const std::pair<const char*, Script> scripts[] = {{"Ascii", kAscii}, {"Latin", kLatin},
                                                    {"Cjk", kCjk},     {"Emoji", kEmoji},
                                                    {"Mixed", kMixed}, {"MixedWords", kMixedWords}};
  const std::pair<const char*, Utf8Vectors> widths[] = {{"sse2", Utf8Vectors::Sse2},
                                                        {"baseline", Utf8Vectors::Baseline},
                                                        {"avx2", Utf8Vectors::Avx2},
                                                        {"avx512", Utf8Vectors::Avx512}};
  const auto name = [](const char* kind, const char* script, const char* width) {
    return std::string(kind) + "/" + script + "/" + width;
  };
  for (const auto& [width, limit] : widths) {
    for (const auto& [script, text] : scripts)
      benchmark::RegisterBenchmark(name("Decode", script, width).c_str(), Decode, text, limit)
          ->UseManualTime();
    for (const auto& [script, text] : scripts)
      benchmark::RegisterBenchmark(name("Encode", script, width).c_str(), Encode, text, limit)
          ->UseManualTime();
    for (const auto& [script, text] : scripts)
      benchmark::RegisterBenchmark(name("Count", script, width).c_str(), Count, text, limit);
  }
  for (size_t i = 1; i < std::size(widths); ++i) {
    const std::string pair = std::string(widths[i].first) + "_vs_" + widths[i - 1].first;
    for (const bool encode : {false, true})
      for (const auto& [script, text] : scripts)
        benchmark::RegisterBenchmark(
            name(encode ? "WiderEncode" : "WiderDecode", script, pair.c_str()).c_str(), Wider, text,
            widths[i].second, widths[i - 1].second, encode)
            ->UseManualTime();
  }
  return true;
}();

} // namespace
