// UTF-8 and OS-text codecs. One scanner reads a UTF-8 sequence and reports either its code
// point or the length of its maximal ill-formed part; the two decoders differ only in what they
// accept (3-byte surrogate forms) and in what they write for an ill-formed part. Runs of ASCII
// are converted sixteen bytes or units at a time (a run that goes on past the first sixteen, 32 at
// a time on processors with AVX2, checked once at run time), and each probe of sixteen that meets
// a non-ASCII unit still converts the ASCII ones before it; the encoder then stays in a loop of its
// own over the non-ASCII run and writes each sequence with one store, and eight units at a time
// where eight in a row take three bytes each (CJK). On processors with a byte shuffle (SSSE3,
// checked once at run time) units that take one or two bytes (Latin text) are also encoded eight
// at a time: each unit's sequence is made in its own 16-bit lane and one shuffle, picked by which
// of the eight take two bytes, packs them; blocks of eight that mix units of one, two and three
// bytes (text that changes script from one character to the next) are encoded with a shuffle per
// four units, picked by their lengths. Runs of 4-byte sequences and of surrogate pairs (emoji) are
// converted four characters at a time. On processors with AVX2, text that mixes ASCII, 2- and
// 3-byte forms is decoded 32 bytes at a time and encoded 16 units at a time whatever its script
// does from one character to the next, and the UTF-8 length is counted 32 units at a time (see
// the comments above DecodeMixedBlocks, EncodeWideBlocks and CountWideBlocks). On processors with
// AVX-512 and its byte and word compression, such text is decoded 64 bytes at a time, to its very
// end, and encoded 32 units at a time, and the length is counted 64 units at a time, surrogate
// pairs included (see DecodeMixedBlocksAvx512, EncodeWidestBlocks and CountWidestBlocks); the
// narrower paths then serve what those leave. `LimitUtf8Vectors` holds the codecs to narrower
// paths, for tests.
#include "platform/ostext.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "platform/cpu.h"

namespace kestrix::platform {
namespace {

constexpr char16_t kReplacement = u'?';
constexpr char32_t kEscapeBase = 0xDC00;

// One scanned sequence: `length` bytes; when `valid`, `codePoint` holds the character.
struct Sequence {
  char32_t codePoint;
  size_t length;
  bool valid;
};

std::atomic<Utf8Vectors> gWidestVectors{Utf8Vectors::Avx512};

// Whether the limit lets the codecs use vectors of `width` (the processor is asked apart).
bool MayUse(Utf8Vectors width) {
  return gWidestVectors.load(std::memory_order_relaxed) >= width;
}

#if defined(__SSE2__)
// Whether the AVX-512 paths may run: the processor has the byte and word instructions, their
// 128- and 256-bit forms, the byte shuffles and permutes across a vector and byte and word
// compression (checked once), and the limit allows them.
bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
  return has && MayUse(Utf8Vectors::Avx512);
}
#endif

// Reads the sequence that starts with the non-ASCII byte at `r` (`available` bytes left). An
// ill-formed sequence reports the length of its maximal part: the lead byte and the continuation
// bytes that were still acceptable. `allowSurrogates` accepts ED A0..BF (single surrogates).
Sequence ScanSequence(const unsigned char* r, size_t available, bool allowSurrogates) {
  const unsigned lead = r[0];
  unsigned low = 0x80;
  unsigned high = 0xBF;
  size_t continuations = 0;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED && !allowSurrogates)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k <= continuations; ++k) {
    if (k >= available || r[k] < low || r[k] > high)
      return {0, k, false};
    codePoint = (codePoint << 6) | (r[k] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {codePoint, continuations + 1, true};
}

// Copies the ASCII bytes at `r` as units to `w`, at least one and at most 16; returns how many.
// Needs 16 readable bytes and room for 16 units.
size_t WidenAsciiRun(const unsigned char* r, char16_t* w) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(bytes, zero));
  const unsigned nonAscii = static_cast<unsigned>(_mm_movemask_epi8(bytes));
  return nonAscii == 0 ? 16 : static_cast<size_t>(__builtin_ctz(nonAscii));
#else
  size_t n = 0;
  while (n < 16 && r[n] < 0x80) {
    w[n] = r[n];
    ++n;
  }
  return n;
#endif
}

#if defined(__SSE2__)
// Long ASCII runs go 32 bytes or units at a time where the processor has AVX2 (checked once at
// run time); the loops below stop at the first block of 32 that is not all ASCII, or before
// fewer than 32 are left, and the sixteen-wide code goes on from there.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && MayUse(Utf8Vectors::Avx2);
}

// Widens the ASCII bytes at `r` to units at `w`, 32 at a time; the count widened.
[[gnu::target("avx2")]] size_t WidenAsciiBlocks(const unsigned char* r, size_t size, char16_t* w) {
  size_t n = 0;
  for (; size - n >= 32; n += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + n));
    if (_mm256_movemask_epi8(bytes) != 0)
      break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + n),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + n + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
  }
  return n;
}

// Narrows the ASCII units at `p` to bytes at `w`, 32 at a time; the count narrowed.
[[gnu::target("avx2")]] size_t NarrowAsciiBlocks(const char16_t* p, size_t count,
                                                 unsigned char* w) {
  const __m256i highBits = _mm256_set1_epi16(static_cast<short>(0xFF80));
  size_t n = 0;
  for (; count - n >= 32; n += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n + 16));
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), highBits))
      break;
    // The pack works in 128-bit halves: the middle quarters change places.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + n),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
  }
  return n;
}

// The units at `p` that are ASCII without 0 units, 32 at a time; the count.
[[gnu::target("avx2")]] size_t CountAsciiBlocks(const char16_t* p, size_t count) {
  const __m256i highBits = _mm256_set1_epi16(static_cast<short>(0xFF80));
  const __m256i zero = _mm256_setzero_si256();
  size_t n = 0;
  for (; count - n >= 32; n += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n + 16));
    const __m256i zeros = _mm256_cmpeq_epi16(_mm256_min_epu16(a, b), zero);
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), highBits) || !_mm256_testz_si256(zeros, zeros))
      break;
  }
  return n;
}
#endif

// Copies the 16 units at `p` as bytes to `w` (those above 0xFF saturated) and returns how many
// of them, from the first, are ASCII. Needs 16 readable units and room for 16 bytes.
size_t NarrowAsciiPrefix(const char16_t* p, unsigned char* w) {
#if defined(__SSE2__)
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(low, high));
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowAscii = _mm_cmpeq_epi16(_mm_and_si128(low, highBits), zero);
  const __m128i highAscii = _mm_cmpeq_epi16(_mm_and_si128(high, highBits), zero);
  const unsigned asciiMask =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lowAscii, highAscii)));
  return asciiMask == 0xFFFF ? 16 : static_cast<size_t>(__builtin_ctz(~asciiMask));
#else
  size_t n = 0;
  while (n < 16 && p[n] < 0x80) {
    w[n] = static_cast<unsigned char>(p[n]);
    ++n;
  }
  return n;
#endif
}

bool IsSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

// Decodes the well-formed 3-byte sequences from `r` on into `w`, as long as 4 bytes are left to
// read, and returns where it stopped (one unit written per 3 bytes read). Single surrogates count
// as well-formed only for the codec that reads them back.
template <bool kLossless>
const unsigned char* DecodeThreeByteRun(const unsigned char* r, const unsigned char* end,
                                        char16_t* w) {
  while (end - r >= 4) {
    uint32_t bytes;
    std::memcpy(&bytes, r, sizeof bytes);
    if ((bytes & 0xC0C0F0) != 0x8080E0)
      break;
    const char32_t u = ((bytes & 0x0F) << 12) | ((bytes >> 2) & 0xFC0) | ((bytes >> 16) & 0x3F);
    if (u < 0x800 || (kLossless && IsSurrogate(u)))
      break;
    *w++ = static_cast<char16_t>(u);
    r += 3;
  }
  return r;
}

// Decodes the well-formed 4-byte sequences from `r` on into `w` as pairs, as long as 4 bytes are
// left to read, and returns where it stopped (two units written per 4 bytes read).
const unsigned char* DecodeFourByteRun(const unsigned char* r, const unsigned char* end,
                                       char16_t* w) {
#if defined(__SSE2__)
  // Four at a time while 16 bytes are left.
  while (end - r >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    const __m128i form = _mm_and_si128(bytes, _mm_set1_epi32(static_cast<int>(0xC0C0C0F8)));
    const __m128i character =
        _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(bytes, _mm_set1_epi32(0x07)), 18),
                                  _mm_slli_epi32(_mm_and_si128(bytes, _mm_set1_epi32(0x3F00)), 4)),
                     _mm_or_si128(_mm_and_si128(_mm_srli_epi32(bytes, 10), _mm_set1_epi32(0xFC0)),
                                  _mm_and_si128(_mm_srli_epi32(bytes, 24), _mm_set1_epi32(0x3F))));
    const __m128i wellFormed =
        _mm_and_si128(_mm_cmpeq_epi32(form, _mm_set1_epi32(static_cast<int>(0x808080F0))),
                      _mm_and_si128(_mm_cmpgt_epi32(character, _mm_set1_epi32(0xFFFF)),
                                    _mm_cmplt_epi32(character, _mm_set1_epi32(0x110000))));
    if (_mm_movemask_epi8(wellFormed) != 0xFFFF)
      break;
    const __m128i offset = _mm_sub_epi32(character, _mm_set1_epi32(0x10000));
    const __m128i high = _mm_add_epi32(_mm_srli_epi32(offset, 10), _mm_set1_epi32(0xD800));
    const __m128i low =
        _mm_or_si128(_mm_and_si128(offset, _mm_set1_epi32(0x3FF)), _mm_set1_epi32(0xDC00));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_or_si128(high, _mm_slli_epi32(low, 16)));
    r += 16;
    w += 8;
  }
#endif
  while (end - r >= 4) {
    uint32_t bytes;
    std::memcpy(&bytes, r, sizeof bytes);
    if ((bytes & 0xC0C0C0F8) != 0x808080F0)
      break;
    const char32_t c = ((bytes & 0x07) << 18) | ((bytes & 0x3F00) << 4) | ((bytes >> 10) & 0xFC0) |
                       ((bytes >> 24) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF)
      break;
    *w++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    *w++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    r += 4;
  }
  return r;
}

// Where a decoder has read to and written to.
struct DecodePlace {
  const unsigned char* read;
  char16_t* written;
};

// Decodes the one sequence, well-formed or not, that starts with the non-ASCII byte at `r` into
// `w`. OS text escapes each byte of an ill-formed part, UTF-8 replaces the part.
template <bool kLossless>
[[gnu::always_inline]] inline DecodePlace DecodeSequence(const unsigned char* r,
                                                         const unsigned char* end, char16_t* w) {
  const Sequence s = ScanSequence(r, static_cast<size_t>(end - r), !kLossless);
  if (!s.valid) {
    if (kLossless) {
      *w = static_cast<char16_t>(kEscapeBase + *r);
      return {r + 1, w + 1};
    }
    *w = kReplacement;
    return {r + s.length, w + 1};
  }
  if (s.codePoint < 0x10000) {
    *w = static_cast<char16_t>(s.codePoint);
    return {r + s.length, w + 1};
  }
  const char32_t offset = s.codePoint - 0x10000;
  w[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
  w[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  return {r + s.length, w + 2};
}

#if defined(__SSE2__)
// Text that changes script every few characters (a channel message of words in Latin and CJK)
// is decoded 32 bytes at a time on processors with AVX2. The blocks follow one another at a fixed
// stride, so that where one starts never waits for what the one before holds. Each byte is
// classed by its top bits (ASCII, continuation, lead of two bytes, lead of three); the
// continuations that the leads call for must be exactly the block's continuation bytes, and the
// lead bytes that no well-formed 2- or 3-byte form starts with (C0, C1, F0 and above, E0 before
// 80..9F, and for OS text ED before A0..BF) are found in the same pass. Every position then
// computes its character in a 16-bit lane from its byte and the two after it, as an ASCII, 2- or
// 3-byte form by its lead, and a byte shuffle per eight lanes, picked by which of them start a
// character, packs the characters' lanes. A character cut by the end of a block is written with
// its block (its later bytes are read with it) and its continuations are checked with the next
// block; if that block does not go on with them, the character is taken back. Where a block
// holds a fault (an ill-formed part, a 4-byte form), the characters before the fault's sequence
// are written, the one-sequence code decodes that sequence and the blocks go on after it; a
// block of ASCII goes back to the ASCII path. Where faults come every few characters (emoji
// between words, bytes that are not UTF-8), blocks write few characters for their work: a block
// that meets one within its first kNearFault bytes ends the blocks, and when they wrote less than
// a block's worth, the next kBlockPause bytes go to the one-sequence paths, which decode such
// text as quickly.
constexpr int kNearFault = 16;
constexpr ptrdiff_t kBlockPause = 256;

// Where the characters of a block stop, given its `faults` (some), the continuations that its
// leads and the block before call for (`expected`) and its `leads`: at its first fault, or, where
// a character called for a continuation in the fault's place, at that character's lead; -1 when
// that character is the last one of the block before, cut by that block's end.
template <class TMask> int FaultStop(TMask faults, TMask expected, TMask leads) {
  const int fault = std::countr_zero(faults);
  if (((expected >> fault) & 1) == 0)
    return fault;
  return static_cast<int>(std::bit_width(leads & ((TMask{1} << fault) - 1))) - 1;
}

// Goes past the fault `stop` bytes into the block at `r`, whose characters before the fault are
// written up to `w`. A fault near the block's start ends the blocks (see kBlockPause): returns
// false with `r` at the fault. One further on is decoded here by the one-sequence code and `r`
// and `w` move past it, for the blocks to go on.
template <bool kLossless>
[[nodiscard, gnu::always_inline]] inline bool PassFault(const unsigned char*& r, char16_t*& w,
                                                        int stop, const unsigned char* end) {
  r += stop;
  if (stop < kNearFault)
    return false;
  const DecodePlace after = DecodeSequence<kLossless>(r, end, w);
  r = after.read;
  w = after.written;
  return true;
}

bool HasBlockDecoder() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has && MayUse(Utf8Vectors::Avx2);
}

// For each set of character starts among eight 16-bit lanes (bit k: lane k), the byte shuffle
// that moves those lanes, in order, to the front.
struct StartShuffles {
  alignas(16) uint8_t order[256][16];
};
constexpr StartShuffles MakeStartShuffles() {
  StartShuffles table{};
  for (size_t starts = 0; starts < 256; ++starts) {
    size_t n = 0;
    for (size_t lane = 0; lane < 8; ++lane) {
      if ((starts >> lane) & 1) {
        table.order[starts][n++] = static_cast<uint8_t>(2 * lane);
        table.order[starts][n++] = static_cast<uint8_t>(2 * lane + 1);
      }
    }
    while (n < 16)
      table.order[starts][n++] = 0x80;
  }
  return table;
}
constexpr StartShuffles kStartShuffles = MakeStartShuffles();

// The positions of the 32 bytes `bytes` (followed by `next`, the same bytes one on) that hold a
// lead byte no well-formed 2- or 3-byte form starts with.
template <bool kLossless>
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline uint32_t IllFormedLeads(__m256i bytes,
                                                                                  __m256i next) {
  const __m256i fourOrMore =
      _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, _mm256_set1_epi8(static_cast<char>(0xF0))), bytes);
  const __m256i overlongTwo =
      _mm256_cmpeq_epi8(_mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xFE))),
                        _mm256_set1_epi8(static_cast<char>(0xC0)));
  // A continuation below A0 has bit 5 clear.
  const __m256i nextBelowA0 =
      _mm256_cmpeq_epi8(_mm256_and_si256(next, _mm256_set1_epi8(0x20)), _mm256_setzero_si256());
  const __m256i overlongThree = _mm256_and_si256(
      _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(0xE0))), nextBelowA0);
  __m256i faults = _mm256_or_si256(_mm256_or_si256(fourOrMore, overlongTwo), overlongThree);
  if (kLossless) {
    const __m256i surrogate = _mm256_andnot_si256(
        nextBelowA0, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(0xED))));
    faults = _mm256_or_si256(faults, surrogate);
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(faults));
}

// The character of each position in 16-bit lanes, from lanes holding the position's byte
// (`lead`), the low five bits of that byte above the low six of the next one (`pair`) and the low
// six of the byte after those (`third`): the byte itself below C0, else the 2-byte form below E0,
// else the 3-byte form. Lanes of continuation bytes hold their byte.
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline __m256i
Characters(__m256i lead, __m256i pair, __m256i third) {
  // One multiply-add per lane: the lower byte once plus the upper one times 64.
  const __m256i two = _mm256_maddubs_epi16(pair, _mm256_set1_epi16(0x4001));
  // The shift drops the 2-byte form's top bit of the lead, leaving the 3-byte form's four.
  const __m256i three = _mm256_or_si256(_mm256_slli_epi16(two, 6), third);
  const __m256i isLead = _mm256_cmpgt_epi16(lead, _mm256_set1_epi16(0xBF));
  const __m256i isThree = _mm256_cmpgt_epi16(lead, _mm256_set1_epi16(0xDF));
  return _mm256_blendv_epi8(_mm256_blendv_epi8(lead, two, isLead), three, isThree);
}

// The shuffles for the starts `first` of the lower 128-bit half's eight lanes and `second` of the
// upper half's.
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline __m256i StartShuffle(uint32_t first,
                                                                               uint32_t second) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(kStartShuffles.order[second]),
                             reinterpret_cast<const __m128i*>(kStartShuffles.order[first]));
}

// Writes the characters that start at the positions `starts` of the 32 bytes `bytes` (`next` and
// `third`: the same bytes one and two on) at `w`, and returns the end of them. Stores 32 units
// at most, of which the first popcount(starts) are the characters.
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline char16_t*
StoreCharacters(__m256i bytes, __m256i next, __m256i third, uint32_t starts, char16_t* w) {
  const __m256i zero = _mm256_setzero_si256();
  // Unpacking works in 128-bit halves: positions 0-7 and 16-23 go to `low`, 8-15 and 24-31 to
  // `high`.
  const __m256i six = _mm256_set1_epi8(0x3F);
  const __m256i nextSix = _mm256_and_si256(next, six);
  const __m256i thirdSix = _mm256_and_si256(third, six);
  const __m256i leadFive = _mm256_and_si256(bytes, _mm256_set1_epi8(0x1F));
  const __m256i low =
      Characters(_mm256_unpacklo_epi8(bytes, zero), _mm256_unpacklo_epi8(nextSix, leadFive),
                 _mm256_unpacklo_epi8(thirdSix, zero));
  const __m256i high =
      Characters(_mm256_unpackhi_epi8(bytes, zero), _mm256_unpackhi_epi8(nextSix, leadFive),
                 _mm256_unpackhi_epi8(thirdSix, zero));
  const __m256i lowPacked =
      _mm256_shuffle_epi8(low, StartShuffle(starts & 0xFF, (starts >> 16) & 0xFF));
  const __m256i highPacked =
      _mm256_shuffle_epi8(high, StartShuffle((starts >> 8) & 0xFF, starts >> 24));
  const auto at = [w, starts](uint32_t below) { return w + __builtin_popcount(starts & below); };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm256_castsi256_si128(lowPacked));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at(0xFF)), _mm256_castsi256_si128(highPacked));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at(0xFFFF)), _mm256_extracti128_si256(lowPacked, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at(0xFFFFFF)),
                   _mm256_extracti128_si256(highPacked, 1));
  return w + __builtin_popcount(starts);
}

// Decodes blocks of 32 bytes of ASCII, 2- and 3-byte forms from `r` on into `w` while 34 bytes
// are left to read, up to a block of ASCII or one that starts with a fault; the sequence of a
// fault further on in a block is decoded by the one-sequence code and the blocks go on after it.
// Returns where it stopped (`r` when the first block starts with a fault). Writes at most one unit
// per byte read, and stores no further than 32 units beyond the units written.
template <bool kLossless>
[[gnu::target("avx2,popcnt")]] DecodePlace
DecodeMixedBlocks(const unsigned char* r, const unsigned char* end, char16_t* w) {
  // The continuations that the last character of the block before calls for (bits 0 and 1), and
  // that block's leads.
  uint32_t carried = 0;
  uint32_t lastLeads = 0;
  while (end - r >= 34) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 1));
    const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 2));
    // Bit 7 of each byte, then bit 6 (leads) and bit 5 (leads of three or more).
    const auto nonAscii = static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
    const uint32_t leads =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_add_epi8(bytes, bytes))) & nonAscii;
    const uint32_t continuations = nonAscii & ~leads;
    const uint32_t threeLeads =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 2))) & leads;
    const uint64_t expected =
        (uint64_t{leads} << 1) | (uint64_t{threeLeads} << 2) | uint64_t{carried};
    const uint32_t faults =
        (static_cast<uint32_t>(expected) ^ continuations) | IllFormedLeads<kLossless>(bytes, next);
    if (faults != 0) {
      const int stop = FaultStop(faults, static_cast<uint32_t>(expected), leads);
      // The block before wrote its last character, which is cut: take it back.
      if (stop < 0)
        return {r - 32 + (31 - __builtin_clz(lastLeads)), w - 1};
      w = StoreCharacters(bytes, next, third, ~continuations & ((1u << stop) - 1), w);
      if (!PassFault<kLossless>(r, w, stop, end))
        return {r, w};
      carried = 0;
      continue;
    }
    if (nonAscii == 0)
      return {r, w};
    w = StoreCharacters(bytes, next, third, ~continuations, w);
    carried = static_cast<uint32_t>(expected >> 32);
    lastLeads = leads;
    r += 32;
  }
  if (carried == 0)
    return {r, w};
  return {r - 32 + (31 - __builtin_clz(lastLeads)), w - 1};
}

// On processors with AVX-512 (byte and word lanes, byte permutes and byte compression, checked
// once at run time) the same text is decoded 64 bytes at a time, in blocks that follow one
// another at a fixed stride as above. Each class of byte (ASCII, continuation, lead, lead of
// three, ill-formed lead) is a bit of a 64-bit mask, so that the block is well-formed when its
// continuation mask equals the continuations its leads call for (one position on for every lead,
// two on for a lead of three) and no ill-formed lead is set; those that the block's last two
// positions call for are carried into the next block, and the character they belong to is written
// with its block and taken back as above. Every position computes the low and the high byte of
// its character from its byte and the two after it (three loads one byte apart), as the byte
// itself, a 2-byte or a 3-byte form by its lead masks, so that the arithmetic runs on 64
// positions at once; the low bytes and the high bytes of the positions that start a character are
// each compressed to the front of a register, and a byte permute per 32 units interleaves them
// into units. A block of ASCII has its bytes widened and the blocks go on, so that ASCII words
// longer than a block stay in the blocks. The last block, where fewer than 66 bytes are left,
// loads only the text's bytes (masked loads, zeros after them) and stores only its units, so that
// the blocks take a text to its end and short texts (names, lines) from 34 bytes on. Faults, and
// the pause after them, are met as above.
constexpr ptrdiff_t kWideBlock = 64;

// For each of the two halves of 32 units, the byte permute that interleaves the low bytes of
// those units (indices below 64) with their high bytes (indices from 64).
struct UnitInterleave {
  alignas(64) uint8_t order[2][64];
};
constexpr UnitInterleave MakeUnitInterleave() {
  UnitInterleave table{};
  for (size_t half = 0; half < 2; ++half) {
    for (size_t unit = 0; unit < 32; ++unit) {
      table.order[half][2 * unit] = static_cast<uint8_t>(32 * half + unit);
      table.order[half][2 * unit + 1] = static_cast<uint8_t>(64 + 32 * half + unit);
    }
  }
  return table;
}
constexpr UnitInterleave kUnitInterleave = MakeUnitInterleave();

// The positions of the 64 bytes `bytes` (followed by `next`, the same bytes one on) that hold a
// lead byte (among `leads`) that no well-formed 2- or 3-byte form starts with.
template <bool kLossless>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline uint64_t
IllFormedLeadsAvx512(__m512i bytes, __m512i next, uint64_t leads) {
  // Counted from C2, the leads C0 and C1 wrap round to the top and those of 4 bytes or more lie
  // past EF: both are outside C2..EF.
  const __m512i fromC2 = _mm512_sub_epi8(bytes, _mm512_set1_epi8(static_cast<char>(0xC2)));
  uint64_t faults = _mm512_mask_cmpgt_epu8_mask(leads, fromC2, _mm512_set1_epi8(0xEF - 0xC2));
  const __m512i a0 = _mm512_set1_epi8(static_cast<char>(0xA0));
  const uint64_t e0 = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xE0)));
  faults |= _mm512_mask_cmplt_epu8_mask(e0, next, a0);
  if (kLossless) {
    const uint64_t ed = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xED)));
    faults |= _mm512_mask_cmpge_epu8_mask(ed, next, a0);
  }
  return faults;
}

// The mask of the first `count` of 64 positions (none when `count` is not positive).
uint64_t FirstPositions(ptrdiff_t count) {
  if (count <= 0)
    return 0;
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

// Writes the characters that start at the positions `starts` of the 64 bytes `bytes` (`next` and
// `third`: the same bytes one and two on; `leads` and `threeLeads`: the positions of leads and of
// leads of three) at `w`, and returns the end of them. Stores 64 units, of which the first
// popcount(starts) are the characters, or when `exact` the characters only.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline char16_t*
StoreCharactersAvx512(__m512i bytes, __m512i next, __m512i third, uint64_t leads,
                      uint64_t threeLeads, uint64_t starts, char16_t* w, bool exact) {
  // Shifts work on 16-bit lanes; each mask keeps the bits that stay within their byte. The
  // ternary logic 0xCA takes its second operand's bits where the first has them set and the
  // third's elsewhere.
  const __m512i six = _mm512_set1_epi8(0x3F);
  const __m512i lowTwo = _mm512_ternarylogic_epi32(six, next, _mm512_slli_epi16(bytes, 6), 0xCA);
  const __m512i lowThree = _mm512_ternarylogic_epi32(six, third, _mm512_slli_epi16(next, 6), 0xCA);
  const __m512i highTwo = _mm512_and_si512(_mm512_srli_epi16(bytes, 2), _mm512_set1_epi8(0x07));
  const __m512i highThree = _mm512_ternarylogic_epi32(
      _mm512_set1_epi8(0x0F), _mm512_srli_epi16(next, 2), _mm512_slli_epi16(bytes, 4), 0xCA);
  const __m512i low =
      _mm512_mask_mov_epi8(_mm512_mask_mov_epi8(bytes, leads, lowTwo), threeLeads, lowThree);
  const __m512i high =
      _mm512_maskz_mov_epi8(leads, _mm512_mask_mov_epi8(highTwo, threeLeads, highThree));
  const __m512i lowPacked = _mm512_maskz_compress_epi8(starts, low);
  const __m512i highPacked = _mm512_maskz_compress_epi8(starts, high);
  const int count = __builtin_popcountll(starts);
  for (int half = 0; half < 2; ++half) {
    const __m512i order = _mm512_load_si512(kUnitInterleave.order[half]);
    const __m512i units = _mm512_permutex2var_epi8(lowPacked, order, highPacked);
    if (exact) {
      _mm512_mask_storeu_epi16(w + 32 * half,
                               static_cast<__mmask32>(FirstPositions(count - 32 * half)), units);
    } else {
      _mm512_storeu_si512(w + 32 * half, units);
    }
  }
  return w + count;
}

// Widens the 64 ASCII bytes at `r` to units at `w`.
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline void
WidenAsciiBlockAvx512(const unsigned char* r, char16_t* w) {
  for (size_t half = 0; half < 2; ++half) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32 * half));
    _mm512_storeu_si512(w + 32 * half, _mm512_cvtepu8_epi16(bytes));
  }
}

// Where a run of 64-byte blocks ended: `place`, and when that is the start of a block with a
// fault, how many bytes into it the fault is (else -1).
struct WideBlocksEnd {
  DecodePlace place;
  int fault;
};

// Decodes blocks of 64 bytes of ASCII, 2- and 3-byte forms from `r` on into `w` up to the end of
// the text or a block with a fault, whose characters before the fault it writes. While fewer than
// 66 bytes are left, the last block reads only the bytes of the text, as if zeros (ASCII) came
// after them, so that a character that the text's end cuts is a fault, and it stores only the
// units it writes. Writes at most one unit per byte read, and stores no further than 64 units
// beyond the units written. Kept apart from the code that passes a fault, so that no call within
// its loop makes it load its constants again for every block.
template <bool kLossless>
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::noinline]] WideBlocksEnd
DecodeMixedBlocksUpToFaultAvx512(const unsigned char* r, const unsigned char* end, char16_t* w) {
  // The continuations that the last characters of the block before call for (bits 0 and 1), and
  // that block's leads.
  uint64_t carried = 0;
  uint64_t lastLeads = 0;
  const auto takeBack = [&] {
    return WideBlocksEnd{{r - 64 + (63 - __builtin_clzll(lastLeads)), w - 1}, -1};
  };
  while (r != end) {
    const ptrdiff_t left = end - r;
    const bool last = left < kWideBlock + 2;
    const __m512i bytes =
        last ? _mm512_maskz_loadu_epi8(FirstPositions(left), r) : _mm512_loadu_si512(r);
    const uint64_t nonAscii = _mm512_movepi8_mask(bytes);
    if ((nonAscii | carried) == 0 && !last) {
      WidenAsciiBlockAvx512(r, w);
      r += kWideBlock;
      w += kWideBlock;
      continue;
    }
    const __m512i next =
        last ? _mm512_maskz_loadu_epi8(FirstPositions(left - 1), r + 1) : _mm512_loadu_si512(r + 1);
    const __m512i third =
        last ? _mm512_maskz_loadu_epi8(FirstPositions(left - 2), r + 2) : _mm512_loadu_si512(r + 2);
    const uint64_t leads = _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xC0)));
    const uint64_t threeLeads =
        _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xE0)));
    const uint64_t continuations = nonAscii & ~leads;
    const uint64_t expected = (leads << 1) | (threeLeads << 2) | carried;
    const uint64_t faults =
        (expected ^ continuations) | IllFormedLeadsAvx512<kLossless>(bytes, next, leads);
    if (faults != 0) {
      const int stop = FaultStop(faults, expected, leads);
      if (stop < 0)
        return takeBack();
      w = StoreCharactersAvx512(bytes, next, third, leads, threeLeads,
                                ~continuations & FirstPositions(stop), w, last);
      return {{r, w}, stop};
    }
    w = StoreCharactersAvx512(bytes, next, third, leads, threeLeads,
                              ~continuations & FirstPositions(left), w, last);
    carried = (leads >> 63) | (threeLeads >> 62);
    lastLeads = leads;
    r += std::min(left, kWideBlock);
    if (last)
      break;
  }
  if (carried == 0)
    return {{r, w}, -1};
  return takeBack();
}

// Decodes blocks of 64 bytes as above, up to a block that starts with a fault; the sequence of a
// fault further on in a block is decoded by the one-sequence code and the blocks go on after it.
// Returns where it stopped (`r` when the first block starts with a fault).
template <bool kLossless>
DecodePlace DecodeMixedBlocksAvx512(const unsigned char* r, const unsigned char* end, char16_t* w) {
  for (;;) {
    const WideBlocksEnd blocks = DecodeMixedBlocksUpToFaultAvx512<kLossless>(r, end, w);
    r = blocks.place.read;
    w = blocks.place.written;
    if (blocks.fault < 0 || !PassFault<kLossless>(r, w, blocks.fault, end))
      return {r, w};
  }
}
#endif

template <bool kLossless> size_t Decode(const char* bytes, size_t size, char16_t* out) {
  const auto* r = reinterpret_cast<const unsigned char*>(bytes);
  const auto* const end = r + size;
  char16_t* w = out;
#if defined(__SSE2__)
  const unsigned char* blocksFrom = r;
#endif
  while (r < end) {
    if (*r < 0x80) {
      // Units written never outrun bytes read, so 16 bytes left also means room for 16 units.
      if (end - r >= 16) {
        const size_t n = WidenAsciiRun(r, w);
        r += n;
        w += n;
#if defined(__SSE2__)
        if (n == 16 && HasAvx2()) {
          const size_t more = WidenAsciiBlocks(r, static_cast<size_t>(end - r), w);
          r += more;
          w += more;
        }
#endif
        continue;
      }
      *w++ = *r++;
      continue;
    }
#if defined(__SSE2__)
    // Blocks start at a 2- or 3-byte form: 4-byte forms and ill-formed bytes have paths of
    // their own, which a block would only hand them on to.
    if (r >= blocksFrom && end - r >= 34 && *r >= 0xC2 && *r < 0xF0 && (r[1] & 0xC0) == 0x80 &&
        HasBlockDecoder()) {
      const bool wide = HasAvx512();
      const DecodePlace after = wide ? DecodeMixedBlocksAvx512<kLossless>(r, end, w)
                                     : DecodeMixedBlocks<kLossless>(r, end, w);
      if (after.read - r < (wide ? kWideBlock : 32))
        blocksFrom = after.read + std::min(kBlockPause, end - after.read);
      if (after.read != r) {
        r = after.read;
        w = after.written;
        continue;
      }
    }
#endif
    // A run of 3-byte forms (CJK), each read with one load.
    if (const auto* const after = DecodeThreeByteRun<kLossless>(r, end, w); after != r) {
      w += (after - r) / 3;
      r = after;
      continue;
    }
    // The common 2- and 3-byte forms (Latin, CJK) without range limits on their continuations.
    const unsigned lead = *r;
    if (lead >= 0xC2 && lead <= 0xDF && end - r >= 2 && (r[1] & 0xC0) == 0x80) {
      *w++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (r[1] & 0x3F));
      r += 2;
      continue;
    }
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && end - r >= 3 && (r[1] & 0xC0) == 0x80 &&
        (r[2] & 0xC0) == 0x80) {
      *w++ = static_cast<char16_t>(((lead & 0x0F) << 12) | ((r[1] & 0x3F) << 6) | (r[2] & 0x3F));
      r += 3;
      continue;
    }
    // A run of 4-byte forms (emoji).
    if (const auto* const after = DecodeFourByteRun(r, end, w); after != r) {
      w += (after - r) / 2;
      r = after;
      continue;
    }
    const DecodePlace after = DecodeSequence<kLossless>(r, end, w);
    r = after.read;
    w = after.written;
  }
  return static_cast<size_t>(w - out);
}

bool IsHighSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

static_assert(std::endian::native == std::endian::little, "sequences are stored lowest byte first");

// Writes the bytes of `value`, lowest first: `count` of them, or all four when `wide` (the caller
// knows that the room for later units covers the extra bytes).
unsigned char* PutBytes(unsigned char* w, uint32_t value, size_t count, bool wide) {
  if (wide) {
    std::memcpy(w, &value, sizeof value);
    return w + count;
  }
  for (size_t k = 0; k < count; ++k)
    w[k] = static_cast<unsigned char>(value >> (8 * k));
  return w + count;
}

// Whether the 8 units at `p` each take three bytes: 0x800 and above, no surrogate.
bool IsThreeByteBlock(const char16_t* p) {
#if defined(__SSE2__)
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
  const __m128i shorter = _mm_cmpeq_epi16(top, _mm_setzero_si128());
  const __m128i surrogate = _mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)));
  return _mm_movemask_epi8(_mm_or_si128(shorter, surrogate)) == 0;
#else
  for (size_t k = 0; k < 8; ++k) {
    if (p[k] < 0x800 || IsSurrogate(p[k]))
      return false;
  }
  return true;
#endif
}

// Writes the 24 bytes of 8 units that each take three bytes (IsThreeByteBlock) and 2 bytes beyond
// them, which the caller's room for later units covers.
unsigned char* EncodeThreeByteBlock(const char16_t* p, unsigned char* w) {
#if defined(__SSE2__)
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i continuation = _mm_set1_epi16(0x80);
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0));
  const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), six), continuation);
  const __m128i last = _mm_or_si128(_mm_and_si128(units, six), continuation);
  const __m128i firstTwo = _mm_or_si128(lead, _mm_slli_epi16(middle, 8));
  // Each unit's three bytes in a 32-bit lane; then two lanes' six bytes in each 64-bit half.
  const __m128i lowSix = _mm_set1_epi64x(0xFFFFFF);
  const __m128i highSix = _mm_set1_epi64x(0xFFFFFF000000);
  for (const __m128i sequences :
       {_mm_unpacklo_epi16(firstTwo, last), _mm_unpackhi_epi16(firstTwo, last)}) {
    const __m128i packed = _mm_or_si128(_mm_and_si128(sequences, lowSix),
                                        _mm_and_si128(_mm_srli_epi64(sequences, 8), highSix));
    const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(packed));
    const auto second =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(packed, packed)));
    std::memcpy(w, &first, sizeof first);
    std::memcpy(w + 6, &second, sizeof second);
    w += 12;
  }
  return w;
#else
  for (size_t k = 0; k < 8; ++k) {
    const uint32_t u = p[k];
    const uint32_t sequence =
        (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
    std::memcpy(w + 3 * k, &sequence, sizeof sequence);
  }
  return w + 24;
#endif
}

// Encodes the surrogate pairs from `p` on (emoji), four at a time while eight units or more are
// left, and returns where it stopped; each pair writes its four bytes, none beyond.
unsigned char* EncodePairBlocks(const char16_t*& p, const char16_t* end, unsigned char* w) {
#if defined(__SSE2__)
  const __m128i six = _mm_set1_epi32(0x3F);
  const __m128i continuation = _mm_set1_epi32(0x80);
  while (end - p >= 8) {
    // Each pair in a 32-bit lane, its high surrogate in the lower half.
    const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i kinds = _mm_and_si128(pairs, _mm_set1_epi32(static_cast<int>(0xFC00FC00)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(kinds, _mm_set1_epi32(static_cast<int>(0xDC00D800)))) !=
        0xFFFF)
      break;
    const __m128i c =
        _mm_add_epi32(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(pairs, _mm_set1_epi32(0x3FF)), 10),
                                   _mm_and_si128(_mm_srli_epi32(pairs, 16), _mm_set1_epi32(0x3FF))),
                      _mm_set1_epi32(0x10000));
    const __m128i lead = _mm_or_si128(_mm_srli_epi32(c, 18), _mm_set1_epi32(0xF0));
    const __m128i second = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 12), six), continuation);
    const __m128i third = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 6), six), continuation);
    const __m128i fourth = _mm_or_si128(_mm_and_si128(c, six), continuation);
    const __m128i sequences =
        _mm_or_si128(_mm_or_si128(lead, _mm_slli_epi32(second, 8)),
                     _mm_or_si128(_mm_slli_epi32(third, 16), _mm_slli_epi32(fourth, 24)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), sequences);
    p += 8;
    w += 16;
  }
#else
  static_cast<void>(end);
#endif
  return w;
}

// Encodes the non-ASCII units from `p` on, up to the next ASCII unit or the end; every unit writes
// at least one byte, so a unit that is followed by another may write one byte beyond its own.
// Blocks of 8 three-byte units (CJK) followed by 2 more units are written at once.
template <bool kLossless>
unsigned char* EncodeNonAsciiRun(const char16_t*& p, const char16_t* end, unsigned char* w) {
  while (p < end && *p >= 0x80) {
    const char32_t u = *p;
    const bool followed = end - p >= 2;
    if (u < 0x800) {
      w = PutBytes(w, (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8), 2, false);
      ++p;
      continue;
    }
    if (!IsSurrogate(u)) {
      if (end - p >= 10 && IsThreeByteBlock(p)) {
        w = EncodeThreeByteBlock(p, w);
        p += 8;
        continue;
      }
      w = PutBytes(
          w, (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16),
          3, followed);
      ++p;
      continue;
    }
    if (IsHighSurrogate(u) && followed && IsLowSurrogate(p[1])) {
      if (end - p >= 8) {
        const char16_t* const before = p;
        w = EncodePairBlocks(p, end, w);
        if (p != before)
          continue;
      }
      const char32_t c = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
      w = PutBytes(w,
                   (0xF0 | (c >> 18)) | ((0x80 | ((c >> 12) & 0x3F)) << 8) |
                       ((0x80 | ((c >> 6) & 0x3F)) << 16) | ((0x80 | (c & 0x3F)) << 24),
                   4, true);
      p += 2;
      continue;
    }
    if (kLossless && u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
      *w++ = static_cast<unsigned char>(u - kEscapeBase);
      ++p;
      continue;
    }
    *w++ = static_cast<unsigned char>(0xE0 | (u >> 12));
    *w++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    *w++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    ++p;
  }
  return w;
}

// Encodes units below 0x800 from `p` on, up to `stop` or the first larger unit, with one store
// and no branch on the length of each sequence. Every unit before `stop` must be followed by
// another unit, whose room takes the second byte an ASCII unit stores.
unsigned char* EncodeShortUnits(const char16_t*& p, const char16_t* stop, unsigned char* w) {
  while (p < stop && *p < 0x800) {
    const uint32_t u = *p++;
    const bool twoBytes = u >= 0x80;
    const auto sequence =
        static_cast<uint16_t>(twoBytes ? (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8) : u);
    std::memcpy(w, &sequence, sizeof sequence);
    w += twoBytes ? 2 : 1;
  }
  return w;
}

#if defined(__SSE2__)
// Byte shuffles that pack sequences made in lanes of a vector, one per set of lengths (256 sets):
// lane k, of `width` bytes, gives its first `length(set, k)` bytes; unused positions give 0.
struct SequenceShuffles {
  alignas(16) uint8_t order[256][16];
  // The bytes that the shuffle of each set packs: a table, since the baseline instruction set
  // has no population count and its library call costs more than the shuffle.
  uint8_t bytes[256];
};
template <class TLength>
constexpr SequenceShuffles MakeSequenceShuffles(size_t width, TLength length) {
  SequenceShuffles table{};
  for (size_t set = 0; set < 256; ++set) {
    size_t n = 0;
    for (size_t k = 0; k < 16 / width; ++k) {
      for (size_t b = 0; b < length(set, k); ++b)
        table.order[set][n++] = static_cast<uint8_t>(width * k + b);
    }
    table.bytes[set] = static_cast<uint8_t>(n);
    while (n < 16)
      table.order[set][n++] = 0x80;
  }
  return table;
}

// For each set of the 8 units of a block that take two bytes (bit k: unit k), the shuffle that
// packs the block's 16-bit lanes into its sequences: the lane's low byte, then its high byte for
// a two-byte unit.
constexpr SequenceShuffles kShortUnitShuffles =
    MakeSequenceShuffles(2, [](size_t twoBytes, size_t k) { return 1 + ((twoBytes >> k) & 1); });

bool HasByteShuffle() {
  static const bool has = HasSsse3();
  return has;
}

// Encodes blocks of 8 units that each take one or two bytes, while 16 units or more are left and
// until a block holds no two-byte unit (the ASCII probe goes on from there). A block stores 16
// bytes and writes 8 to 16 of them; the 8 units after it write at least 8, so the stored bytes
// beyond the block's own fall in their room.
__attribute__((target("ssse3"))) unsigned char*
EncodeShortBlocks(const char16_t*& p, const char16_t* end, unsigned char* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(0x3F);
  while (end - p >= 16) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, zero)) != 0xFFFF)
      return w;
    const __m128i twoByteLanes = _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7F));
    const auto twoBytes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(twoByteLanes, zero)));
    if (twoBytes == 0)
      return w;
    // A two-byte unit's lane: 110xxxxx (bits 6-10), then 10xxxxxx (bits 0-5).
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(units, 6), _mm_set1_epi16(0xC0));
    const __m128i trail = _mm_or_si128(_mm_and_si128(units, six), _mm_set1_epi16(0x80));
    const __m128i sequence = _mm_or_si128(lead, _mm_slli_epi16(trail, 8));
    const __m128i lanes =
        _mm_or_si128(_mm_and_si128(twoByteLanes, sequence), _mm_andnot_si128(twoByteLanes, units));
    const __m128i order =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kShortUnitShuffles.order[twoBytes]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(lanes, order));
    w += kShortUnitShuffles.bytes[twoBytes];
    p += 8;
  }
  return w;
}

// For each set of lengths of four units (bit k: unit k takes two bytes or more; bit 4 + k: three),
// the shuffle that packs their 32-bit lanes, each a unit's sequence lowest byte first, into the
// sequences.
constexpr SequenceShuffles kMixedUnitShuffles =
    MakeSequenceShuffles(4, [](size_t lengths, size_t k) {
      return 1 + ((lengths >> k) & 1) + ((lengths >> (4 + k)) & 1);
    });

// Writes the sequences of four units whose lanes `lanes` holds (see kMixedUnitShuffles), 16 bytes
// stored; returns the end of the sequences.
__attribute__((target("ssse3"))) unsigned char* PackSequences(__m128i lanes, unsigned lengths,
                                                              unsigned char* w) {
  const __m128i order =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kMixedUnitShuffles.order[lengths]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(lanes, order));
  return w + kMixedUnitShuffles.bytes[lengths];
}

// Encodes blocks of 8 units that take one to three bytes each (text whose script changes from one
// unit to the next), while 20 units or more are left and until a block holds a surrogate, or no
// unit of three bytes, or only such units. Each unit's first two bytes are made in one 16-bit lane
// and its third in another, the two are interleaved into a 32-bit lane per unit, and a shuffle per
// four units, picked by their lengths, packs them. Each four store 16 bytes and write at least 4;
// the 12 units after the block write at least 12, so the stored bytes beyond a block's own fall in
// their room.
__attribute__((target("ssse3"))) unsigned char*
EncodeMixedBlocks(const char16_t*& p, const char16_t* end, unsigned char* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i continuation = _mm_set1_epi16(0x80);
  while (end - p >= 20) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)))) != 0)
      return w;
    const __m128i ascii =
        _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
    const __m128i short16 = _mm_cmpeq_epi16(top, zero);
    const unsigned longer =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, zero))) & 0xFF;
    if (longer == 0)
      return w;
    const unsigned three =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(short16, zero))) & 0xFF;
    // Blocks of one or two bytes a unit (Latin) and of three (CJK) have quicker paths of their own.
    if (three == 0 || three == 0xFF)
      return w;
    // 1110xxxx 10yyyyyy, or 110yyyyy 10xxxxxx, or the ASCII unit; then 10zzzzzz.
    const __m128i last = _mm_or_si128(_mm_and_si128(units, six), continuation);
    const __m128i threeFirst = _mm_or_si128(
        _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0)),
        _mm_slli_epi16(_mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), six), continuation),
                       8));
    const __m128i twoFirst = _mm_or_si128(
        _mm_or_si128(_mm_srli_epi16(units, 6), _mm_set1_epi16(0xC0)), _mm_slli_epi16(last, 8));
    const __m128i longFirst =
        _mm_or_si128(_mm_and_si128(short16, twoFirst), _mm_andnot_si128(short16, threeFirst));
    const __m128i first =
        _mm_or_si128(_mm_and_si128(ascii, units), _mm_andnot_si128(ascii, longFirst));
    w = PackSequences(_mm_unpacklo_epi16(first, last), (longer & 0xF) | (three & 0xF) << 4, w);
    w = PackSequences(_mm_unpackhi_epi16(first, last), (longer >> 4) | (three & 0xF0), w);
    p += 8;
  }
  return w;
}

// Where the processor has AVX2, text of every script but surrogates goes 16 units at a time in
// one loop that neither branches on the kinds of units a block holds nor leaves when the script
// changes: each unit's sequence is made in a 32-bit lane of two 256-bit vectors (four units in
// each 128-bit half), a byte shuffle per half packs its four sequences by their lengths
// (kMixedUnitShuffles), and each half is stored with 16 bytes. One pass classifies the block: the
// masks of the units below 0x80 and below 0x800, packed to bytes and put in the order of the
// halves, give the four table indexes (complemented) in one movemask.

// Writes the 16 bytes that `packed` holds at `w` and returns `w` moved on by the `bytes` that
// count.
[[gnu::target("avx2")]] unsigned char* PutPacked(__m128i packed, size_t bytes, unsigned char* w) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), packed);
  return w + bytes;
}

// The 32-byte shuffle for two halves of four units each, whose lengths are `low` and `high`
// (indexes of kMixedUnitShuffles).
[[gnu::target("avx2")]] __m256i ShuffleOf(unsigned low, unsigned high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(kMixedUnitShuffles.order[low]))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(kMixedUnitShuffles.order[high])), 1);
}

// Encodes blocks of 16 units without surrogates, as long as 28 units or more are left and until a
// block is all ASCII (the ASCII loop takes it) or holds a surrogate. Each store of four units'
// sequences writes 16 bytes, at least 4 of them theirs; the 12 units after the block write at
// least 12, so the stored bytes beyond a block's own fall in their room.
[[gnu::target("avx2")]] unsigned char* EncodeWideBlocks(const char16_t*& p, const char16_t* end,
                                                        unsigned char* w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i six = _mm256_set1_epi16(0x3F);
  const __m256i continuation = _mm256_set1_epi16(0x80);
  // In each half, the ASCII bytes then the two-byte bytes of its units to four-unit groups:
  // each group's four ASCII bits, then its four bits of units below 0x800.
  const __m256i groupOrder = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,
                                              0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  while (end - p >= 28) {
    const __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i top = _mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xF800)));
    const __m256i surrogate =
        _mm256_cmpeq_epi16(top, _mm256_set1_epi16(static_cast<short>(0xD800)));
    const __m256i ascii = _mm256_cmpeq_epi16(
        _mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero);
    const __m256i short16 = _mm256_cmpeq_epi16(top, zero);
    const auto kinds = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_shuffle_epi8(_mm256_packs_epi16(ascii, short16), groupOrder)));
    if (kinds == 0xFFFFFFFF || !_mm256_testz_si256(surrogate, surrogate))
      return w;
    // A lead byte and the next, from the unit (two bytes) or from its bits 6-15 (three bytes),
    // or the ASCII unit; then the last byte of a three-byte unit.
    const __m256i high = _mm256_blendv_epi8(_mm256_srli_epi16(units, 6), units, short16);
    const __m256i lead =
        _mm256_or_si256(_mm256_srli_epi16(high, 6),
                        _mm256_or_si256(_mm256_set1_epi16(0xC0),
                                        _mm256_andnot_si256(short16, _mm256_set1_epi16(0x20))));
    const __m256i leadPair = _mm256_or_si256(
        lead, _mm256_slli_epi16(_mm256_or_si256(_mm256_and_si256(high, six), continuation), 8));
    const __m256i first = _mm256_blendv_epi8(leadPair, units, ascii);
    const __m256i last = _mm256_or_si256(_mm256_and_si256(units, six), continuation);
    // Units 0-3 and 8-11, then 4-7 and 12-15; the complemented kinds are the table's indexes.
    const uint32_t lengths = ~kinds;
    const unsigned lengths0 = lengths & 0xFF;
    const unsigned lengths1 = (lengths >> 8) & 0xFF;
    const unsigned lengths2 = (lengths >> 16) & 0xFF;
    const unsigned lengths3 = lengths >> 24;
    const __m256i low =
        _mm256_shuffle_epi8(_mm256_unpacklo_epi16(first, last), ShuffleOf(lengths0, lengths2));
    const __m256i upper =
        _mm256_shuffle_epi8(_mm256_unpackhi_epi16(first, last), ShuffleOf(lengths1, lengths3));
    w = PutPacked(_mm256_castsi256_si128(low), kMixedUnitShuffles.bytes[lengths0], w);
    w = PutPacked(_mm256_castsi256_si128(upper), kMixedUnitShuffles.bytes[lengths1], w);
    w = PutPacked(_mm256_extracti128_si256(low, 1), kMixedUnitShuffles.bytes[lengths2], w);
    w = PutPacked(_mm256_extracti128_si256(upper, 1), kMixedUnitShuffles.bytes[lengths3], w);
    p += 16;
  }
  return w;
}

// Where the processor has AVX-512, text without surrogates goes 32 units a step, whatever its
// script does from one unit to the next. The step's units are put in the order that the 128-bit
// unpacking below undoes, and each unit's bytes are made in its 16-bit lane: the first two (the
// ASCII unit alone, or a lead and a continuation) in one vector and the third (three-byte units
// only, 0 for the others) in another. For a three-byte unit the lanes first hold its bits 6-15
// with bit 11 set, so that one shift picking the bits of each byte of a vector (VBMI) makes the
// lead 110xxxxx of a two-byte unit and 1110xxxx of a three-byte unit alike. Interleaved, each
// unit's sequence sits in a 32-bit lane, lowest byte first, with 0 beyond its length. One compare
// picks the sequences' bytes: every lane's first byte (an ASCII unit may be 0) and the others
// that are not 0. Byte compression (VBMI2) packs them to the front of a register, which is stored
// whole, 64 bytes per 16 units.

// Writes the 64 bytes of `packed` at `w`, or when `kExact` only the first `bytes`.
template <bool kExact>
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")]] void
PutCompressed(__m512i packed, size_t bytes, unsigned char* w) {
  if (kExact) {
    _mm512_mask_storeu_epi8(w, _cvtu64_mask64((uint64_t{1} << bytes) - 1), packed);
    return;
  }
  _mm512_storeu_si512(w, packed);
}

// Writes the sequences of the 16 units in the 32-bit lanes of `sequences` (see above) at `w` and
// returns their end: 64 bytes stored, or when `kExact` only the sequences. `unlikeFirst` holds
// 0xFF in each lane's first byte, which no sequence starts with, and 0 in the others.
template <bool kExact>
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline unsigned char*
PutSequences(__m512i sequences, __m512i unlikeFirst, unsigned char* w) {
  const __mmask64 keep = _mm512_cmpneq_epi8_mask(sequences, unlikeFirst);
  const auto bytes = static_cast<size_t>(std::popcount(_cvtmask64_u64(keep)));
  PutCompressed<kExact>(_mm512_maskz_compress_epi8(keep, sequences), bytes, w);
  return w + bytes;
}

// `value`, no longer known to the compiler as a constant: it would otherwise make each constant of
// a loop's step again in every step from an immediate, two instructions each, instead of keeping
// it in a register.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline __m512i
Kept(__m512i value) {
  asm("" : "+v"(value));
  return value;
}

// The constants of a step, made once for all steps.
struct WidestStepConstants {
  __m512i order;
  __m512i surrogateBits;
  __m512i surrogate;
  __m512i firstTwoByte;
  __m512i lastTwoByte;
  __m512i threeMark;
  __m512i fieldOffsets;
  __m512i sixBits;
  __m512i leadMarks;
  __m512i lastSix;
  __m512i lastMark;
  __m512i unlikeFirst;
};

[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline WidestStepConstants
MakeWidestStepConstants() {
  return {// Units 4i..4i+3 to lanes 8i..8i+3 and units 16+4i..16+4i+3 to lanes 8i+4..8i+7
          // (i = 0..3), which the unpacking of each 128-bit quarter puts back in order.
          _mm512_set_epi16(31, 30, 29, 28, 15, 14, 13, 12, 27, 26, 25, 24, 11, 10, 9, 8, 23, 22, 21,
                           20, 7, 6, 5, 4, 19, 18, 17, 16, 3, 2, 1, 0),
          Kept(_mm512_set1_epi16(static_cast<short>(0xF800))),
          Kept(_mm512_set1_epi16(static_cast<short>(0xD800))), Kept(_mm512_set1_epi16(0x80)),
          Kept(_mm512_set1_epi16(0x7FF)), Kept(_mm512_set1_epi16(2)),
          // Per 16-bit lane: the field at bit 6, then the one at bit 0.
          _mm512_set1_epi64(0x3036202610160006), Kept(_mm512_set1_epi16(0x3F3F)),
          Kept(_mm512_set1_epi16(static_cast<short>(0x80C0))), Kept(_mm512_set1_epi16(0x3F)),
          Kept(_mm512_set1_epi16(0x80)), Kept(_mm512_set1_epi32(0xFF))};
}

// Encodes the 32 units at `p` and returns the end of their bytes, or nullptr when one of them is
// a surrogate or all are ASCII (written by other paths). Stores 64 bytes beyond the start of the
// last 16 units' bytes, or when `kExact` no byte beyond the units' own.
template <bool kExact>
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline unsigned char*
EncodeWidestStep(const WidestStepConstants& c, const char16_t* p, unsigned char* w) {
  const __m512i units = _mm512_permutexvar_epi16(c.order, _mm512_loadu_si512(p));
  const __mmask32 surrogates =
      _mm512_cmpeq_epi16_mask(_mm512_and_si512(units, c.surrogateBits), c.surrogate);
  const __mmask32 ascii = _mm512_cmplt_epu16_mask(units, c.firstTwoByte);
  if (surrogates != 0 || ascii == 0xFFFFFFFF)
    return nullptr;
  const __mmask32 three = _mm512_cmpgt_epu16_mask(units, c.lastTwoByte);
  // A three-byte unit's bits 6-15 with bit 11 set (the funnel shift brings in the 2 above the
  // unit); a two-byte unit as it is.
  const __m512i high = _mm512_mask_shrdi_epi16(units, three, units, c.threeMark, 6);
  // Per 16-bit lane, bits 6-13 then bits 0-7 of `high`; of each, the low six bits below 10 (the
  // lead's six are at most 101111). The form with a mask of all bytes: the compiler's header of
  // the plain one leaves its result's source unset, which the compiler warns about.
  const __m512i fields = _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, c.fieldOffsets, high);
  const __m512i leadPair =
      _mm512_ternarylogic_epi32(fields, c.sixBits, c.leadMarks, 0xEA); // (a & b) | c
  const __m512i first = _mm512_mask_mov_epi16(leadPair, ascii, units);
  const __m512i last =
      _mm512_maskz_mov_epi16(three, _mm512_ternarylogic_epi32(units, c.lastSix, c.lastMark, 0xEA));
  w = PutSequences<kExact>(_mm512_unpacklo_epi16(first, last), c.unlikeFirst, w);
  return PutSequences<kExact>(_mm512_unpackhi_epi16(first, last), c.unlikeFirst, w);
}

// Encodes steps of 32 units without surrogates from `p` on, as long as 32 units or more are left
// and until a step is all ASCII (the ASCII loop takes it) or holds a surrogate. A step's last
// store reaches 48 bytes beyond its units' bytes at most; while 48 units or more follow it, they
// write at least that many, so the stores fall in their room; the last steps store exactly.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")]] unsigned char*
EncodeWidestBlocks(const char16_t*& p, const char16_t* end, unsigned char* w) {
  constexpr ptrdiff_t kStep = 32;
  constexpr ptrdiff_t kStoredBeyond = 48;
  const WidestStepConstants constants = MakeWidestStepConstants();
  // A copy of the caller's place, so that each step does not wait for the last one's store.
  const char16_t* at = p;
  while (end - at >= kStep) {
    unsigned char* const after = end - at >= kStep + kStoredBeyond
                                     ? EncodeWidestStep<false>(constants, at, w)
                                     : EncodeWidestStep<true>(constants, at, w);
    if (after == nullptr)
      break;
    w = after;
    at += kStep;
  }
  p = at;
  return w;
}
#endif

template <bool kLossless> size_t Encode(const char16_t* units, size_t count, char* bytes) {
  const char16_t* p = units;
  const char16_t* const end = units + count;
  auto* const out = reinterpret_cast<unsigned char*>(bytes);
  unsigned char* w = out;
  while (p < end) {
    // Each unit writes at least one byte, so 16 units left also means room for 16 bytes.
    if (end - p >= 16) {
      const size_t n = NarrowAsciiPrefix(p, w);
      p += n;
      w += n;
      if (n == 16) {
#if defined(__SSE2__)
        if (HasAvx2()) {
          const size_t more = NarrowAsciiBlocks(p, static_cast<size_t>(end - p), w);
          p += more;
          w += more;
        }
#endif
        continue;
      }
#if defined(__SSE2__)
      if (HasAvx512()) {
        const char16_t* const before = p;
        w = EncodeWidestBlocks(p, end, w);
        if (p != before)
          continue;
      } else if (HasAvx2()) {
        const char16_t* const before = p;
        w = EncodeWideBlocks(p, end, w);
        if (p != before)
          continue;
      }
      if (HasByteShuffle()) {
        const char16_t* const before = p;
        w = EncodeShortBlocks(p, end, w);
        if (p == before)
          w = EncodeMixedBlocks(p, end, w);
        if (p != before)
          continue;
      }
#endif
      // Mixed text (Latin): the rest of those 16 units, while they take one or two bytes.
      w = EncodeShortUnits(p, std::min(p + (16 - n), end - 1), w);
    }
    while (p < end && *p < 0x80)
      *w++ = static_cast<unsigned char>(*p++);
    w = EncodeNonAsciiRun<kLossless>(p, end, w);
  }
  return static_cast<size_t>(w - out);
}

#if defined(__SSE2__)
// Where the processor has AVX2, the count goes 32 units a step: a unit takes three bytes, less
// one below 0x800 and one more below 0x80, and the steps of a round add those lanes of -1 to
// 16-bit lanes that are summed once a round. One test a step finds a 0 unit or a surrogate, which
// stops the count there unless the step is 16 pairs (emoji, two bytes a unit); runs of ASCII go to
// the ASCII loop, which checks them for 0 units only.

// The sum of the 16-bit lanes of `lanes`, read as signed.
[[gnu::target("avx2")]] int64_t SumOfLanes(__m256i lanes) {
  const __m256i pairs = _mm256_madd_epi16(lanes, _mm256_set1_epi16(1));
  const __m128i quads =
      _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
  alignas(16) int32_t sums[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), quads);
  return int64_t{sums[0]} + sums[1] + sums[2] + sums[3];
}

// Whether the 32 units of `a` and `b` are 16 surrogate pairs, each in a 32-bit lane.
[[gnu::target("avx2")]] bool IsPairStep(__m256i a, __m256i b) {
  const __m256i kinds = _mm256_set1_epi32(static_cast<int>(0xFC00FC00));
  const __m256i pair = _mm256_set1_epi32(static_cast<int>(0xDC00D800));
  const __m256i pairs = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(a, kinds), pair),
                                         _mm256_cmpeq_epi32(_mm256_and_si256(b, kinds), pair));
  return _mm256_movemask_epi8(pairs) == -1;
}

// Counts the UTF-8 bytes of the steps of 32 units from `i` on, as CountPlainBlocks does, up to the
// first step that holds a 0 unit or a surrogate other than in 16 pairs, or to the last 31 units;
// adds them to `bytes` and returns where it stopped.
[[gnu::target("avx2")]] size_t CountWideBlocks(const char16_t* units, size_t i, size_t count,
                                               size_t& bytes) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi16(static_cast<short>(0xF800));
  const __m256i highBits = _mm256_set1_epi16(static_cast<short>(0xFF80));
  const __m256i surrogate = _mm256_set1_epi16(static_cast<short>(0xD800));
  // Rounds of at most 4096 steps: each step takes at most 4 from a 16-bit lane.
  constexpr size_t kStepsPerRound = 4096;
  for (;;) {
    const size_t ascii = CountAsciiBlocks(units + i, count - i);
    i += ascii;
    bytes += ascii;
    const size_t start = i;
    __m256i fewer = zero;
    size_t step = 0;
    bool asciiNext = false;
    for (; step < kStepsPerRound && count - i >= 32; ++step, i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i + 16));
      if (_mm256_testz_si256(_mm256_or_si256(a, b), highBits)) {
        asciiNext = true;
        break;
      }
      const __m256i topA = _mm256_and_si256(a, top);
      const __m256i topB = _mm256_and_si256(b, top);
      const __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_min_epu16(a, b), zero),
                                           _mm256_or_si256(_mm256_cmpeq_epi16(topA, surrogate),
                                                           _mm256_cmpeq_epi16(topB, surrogate)));
      if (!_mm256_testz_si256(stop, stop)) {
        // Sixteen pairs (emoji) take two bytes a unit.
        if (!IsPairStep(a, b))
          break;
        fewer = _mm256_add_epi16(fewer, _mm256_set1_epi16(-2));
        continue;
      }
      const __m256i fewerA = _mm256_add_epi16(
          _mm256_cmpeq_epi16(_mm256_and_si256(a, highBits), zero), _mm256_cmpeq_epi16(topA, zero));
      const __m256i fewerB = _mm256_add_epi16(
          _mm256_cmpeq_epi16(_mm256_and_si256(b, highBits), zero), _mm256_cmpeq_epi16(topB, zero));
      fewer = _mm256_add_epi16(fewer, _mm256_add_epi16(fewerA, fewerB));
    }
    if (i == start)
      return i;
    bytes += static_cast<size_t>(static_cast<int64_t>(3 * (i - start)) + SumOfLanes(fewer));
    // The next round goes on after a full round, or at ASCII that the ASCII loop takes: ASCII
    // that it did not take, first in a round, holds a 0 unit.
    if (step < kStepsPerRound && !(asciiNext && step > 0))
      return i;
  }
}

// Where the processor has AVX-512, the count goes 64 units a step through masks: a unit takes one
// byte, one more from 0x80 and another from 0x800, so a surrogate takes three; a pair takes four,
// two less than its units, found as a high surrogate whose next unit is a low one (the last unit
// of a step looks at the first of the next). One test finds the steps of ASCII, another those
// that hold a 0 unit or a unit from 0xD800 on, which alone look for pairs. A step that holds a 0
// unit goes 32 units at a time, as do the last 32 to 63 units; only a 0 unit stops the count.

// Per unit (bit k: unit k), which units of 32 take two bytes or more, which take three, which are
// high surrogates and which are low ones (what a caller does not use, the compiler leaves out).
struct UnitClasses {
  __mmask32 longer;
  __mmask32 three;
  __mmask32 high;
  __mmask32 low;
};
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline UnitClasses
ClassesOf(__m512i units) {
  const __m512i kinds = _mm512_and_si512(units, _mm512_set1_epi16(static_cast<short>(0xFC00)));
  return {_mm512_cmpgt_epu16_mask(units, _mm512_set1_epi16(0x7F)),
          _mm512_cmpgt_epu16_mask(units, _mm512_set1_epi16(0x7FF)),
          _mm512_cmpeq_epi16_mask(kinds, _mm512_set1_epi16(static_cast<short>(0xD800))),
          _mm512_cmpeq_epi16_mask(kinds, _mm512_set1_epi16(static_cast<short>(0xDC00)))};
}

// The number of pairs among `units` units whose high and low surrogates are `high` and `low`,
// the unit after them being a low surrogate when `lowAfter`.
inline int PairsOf(uint64_t high, uint64_t low, bool lowAfter, int units) {
  return std::popcount(high & ((low >> 1) | (uint64_t{lowAfter} << (units - 1))));
}

// Whether the unit at `i` of `count` units is a low surrogate (none is past the end).
inline bool IsLowSurrogateAt(const char16_t* units, size_t i, size_t count) {
  return i < count && IsLowSurrogate(units[i]);
}

// The UTF-8 bytes of the 32 units from `i` on, of `count` units, or -1 when one of them is 0.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"), gnu::noinline]] int64_t
CountWidestStep(const char16_t* units, size_t i, size_t count) {
  const __m512i step = _mm512_loadu_si512(units + i);
  if (_mm512_testn_epi16_mask(step, step) != 0)
    return -1;
  const UnitClasses classes = ClassesOf(step);
  return 32 + std::popcount(_cvtmask32_u32(classes.longer)) +
         std::popcount(_cvtmask32_u32(classes.three)) -
         2 * PairsOf(_cvtmask32_u32(classes.high), _cvtmask32_u32(classes.low),
                     IsLowSurrogateAt(units, i + 32, count), 32);
}

// The units of `units` that are 0 or from 0xD800 on: less one, they are the units from 0xD7FF on.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline __mmask32
ZeroOrFromSurrogates(__m512i units) {
  return _mm512_cmpge_epu16_mask(_mm512_sub_epi16(units, _mm512_set1_epi16(1)),
                                 _mm512_set1_epi16(static_cast<short>(0xD7FF)));
}

// The UTF-8 bytes of 64 units without 0 units and surrogates, the first 32 in `first`.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"),
  gnu::always_inline]] inline int64_t
BytesOf(__m512i first, __m512i second) {
  const UnitClasses lower = ClassesOf(first);
  const UnitClasses upper = ClassesOf(second);
  return 64 + std::popcount(_cvtmask64_u64(_mm512_kunpackd(upper.longer, lower.longer))) +
         std::popcount(_cvtmask64_u64(_mm512_kunpackd(upper.three, lower.three)));
}

// Counts the UTF-8 bytes of the steps of 64 units from `i` on that hold surrogates and no 0 unit,
// and of the first step after them without surrogates; adds them to `counted` and returns where it
// stopped (before a step that holds a 0 unit).
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"), gnu::noinline]] size_t
CountSurrogateDoubleSteps(const char16_t* units, size_t i, size_t count, size_t& counted) {
  const __m512i kinds = _mm512_set1_epi32(static_cast<int>(0xFC00FC00));
  const __m512i pair = _mm512_set1_epi32(static_cast<int>(0xDC00D800));
  while (count - i >= 64) {
    const __m512i first = _mm512_loadu_si512(units + i);
    const __m512i second = _mm512_loadu_si512(units + i + 32);
    // Thirty-two pairs (emoji), each in a 32-bit lane, take two bytes a unit.
    const __mmask16 firstPairs = _mm512_cmpeq_epi32_mask(_mm512_and_si512(first, kinds), pair);
    const __mmask16 secondPairs = _mm512_cmpeq_epi32_mask(_mm512_and_si512(second, kinds), pair);
    if ((_cvtmask16_u32(firstPairs) & _cvtmask16_u32(secondPairs)) == 0xFFFF) {
      counted += 128;
      i += 64;
      continue;
    }
    if (_kortestz_mask32_u8(_mm512_testn_epi16_mask(first, first),
                            _mm512_testn_epi16_mask(second, second)) == 0)
      break;
    const UnitClasses lower = ClassesOf(first);
    const UnitClasses upper = ClassesOf(second);
    const uint64_t high = _cvtmask64_u64(_mm512_kunpackd(upper.high, lower.high));
    const uint64_t low = _cvtmask64_u64(_mm512_kunpackd(upper.low, lower.low));
    counted +=
        static_cast<size_t>(BytesOf(first, second) -
                            2 * PairsOf(high, low, IsLowSurrogateAt(units, i + 64, count), 64));
    i += 64;
    if ((high | low) == 0)
      break;
  }
  return i;
}

// The units from `i` on that are ASCII but 0, 64 at a time; the count.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"), gnu::always_inline]] inline size_t
CountAsciiSteps(const char16_t* units, size_t i, size_t count) {
  // Less one, ASCII but 0 is below 0x7F.
  const __m512i one = _mm512_set1_epi16(1);
  const __m512i highest = _mm512_set1_epi16(0x7E);
  size_t n = i;
  for (; count - n >= 64; n += 64) {
    const __m512i first = _mm512_sub_epi16(_mm512_loadu_si512(units + n), one);
    const __m512i second = _mm512_sub_epi16(_mm512_loadu_si512(units + n + 32), one);
    if (_kortestz_mask32_u8(_mm512_cmpgt_epu16_mask(first, highest),
                            _mm512_cmpgt_epu16_mask(second, highest)) == 0)
      break;
  }
  return n - i;
}

// Counts the UTF-8 bytes of the steps of 64 units from `i` on that hold no 0 unit and no unit from
// 0xD800 on, and after a step of ASCII the ASCII run; adds them to `counted` and returns where it
// stopped.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt"), gnu::always_inline]] inline size_t
CountPlainDoubleSteps(const char16_t* units, size_t i, size_t count, size_t& counted) {
  for (; count - i >= 64;) {
    const __m512i first = _mm512_loadu_si512(units + i);
    const __m512i second = _mm512_loadu_si512(units + i + 32);
    if (_kortestz_mask32_u8(ZeroOrFromSurrogates(first), ZeroOrFromSurrogates(second)) == 0)
      break;
    const auto step = static_cast<size_t>(BytesOf(first, second));
    counted += step;
    i += 64;
    if (step == 64) {
      const size_t ascii = CountAsciiSteps(units, i, count);
      counted += ascii;
      i += ascii;
    }
  }
  return i;
}

// Counts the UTF-8 bytes of the units from `i` on, up to the first 32 (from `i`, at a stride of
// 32) that hold a 0 unit or to the last 31 units; adds them to `bytes` and returns where it
// stopped. A pair that the last unit counted starts is counted: four bytes, with its low
// surrogate's three counted after it.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")]] size_t
CountWidestBlocks(const char16_t* units, size_t i, size_t count, size_t& bytes) {
  // Summed apart from the caller's count, so that each step does not wait for the last one's store.
  size_t counted = 0;
  for (;;) {
    i = CountPlainDoubleSteps(units, i, count, counted);
    const size_t rare = i;
    i = CountSurrogateDoubleSteps(units, i, count, counted);
    if (i != rare)
      continue;
    if (count - i < 32)
      break;
    const int64_t step = CountWidestStep(units, i, count);
    if (step < 0)
      break;
    counted += static_cast<size_t>(step);
    i += 32;
  }
  bytes += counted;
  return i;
}
#endif

// Counts the UTF-8 bytes of the blocks of 16 units from `i` on, up to the first block that holds
// a 0 unit or a surrogate or to the last 16 units; adds them to `bytes` and returns where it
// stopped. Each unit takes three bytes, less one below 0x800 and one more below 0x80.
size_t CountPlainBlocks(const char16_t* units, size_t i, size_t count, size_t& bytes) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  // Rounds of at most 4096 blocks: each block takes at most 4 from a 16-bit lane.
  constexpr size_t kBlocksPerRound = 4096;
  if (HasAvx512())
    i = CountWidestBlocks(units, i, count, bytes);
  else if (HasAvx2())
    i = CountWideBlocks(units, i, count, bytes);
  for (;;) {
    const size_t start = i;
    size_t ascii = 0;
    __m128i fewer = zero;
    bool stopped = false;
    for (size_t block = 0; block < kBlocksPerRound; ++block) {
      if (count - i < 16) {
        stopped = true;
        break;
      }
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
      // ASCII without 0 units.
      const __m128i zeros = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
      const __m128i below = _mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), highBits), zero);
      if (_mm_movemask_epi8(_mm_andnot_si128(zeros, below)) == 0xFFFF) {
        ascii += 16;
        i += 16;
        if (HasAvx2()) {
          const size_t more = CountAsciiBlocks(units + i, count - i);
          ascii += more;
          i += more;
        }
        continue;
      }
      const __m128i topA = _mm_and_si128(a, top);
      const __m128i topB = _mm_and_si128(b, top);
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
          _mm_or_si128(_mm_cmpeq_epi16(topA, surrogate), _mm_cmpeq_epi16(topB, surrogate)));
      if (_mm_movemask_epi8(stop) != 0) {
        stopped = true;
        break;
      }
      // Lanes of -1 for each unit below 0x80 and each below 0x800.
      const __m128i asciiLanes = _mm_add_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, highBits), zero),
                                               _mm_cmpeq_epi16(_mm_and_si128(b, highBits), zero));
      const __m128i short16 =
          _mm_add_epi16(_mm_cmpeq_epi16(topA, zero), _mm_cmpeq_epi16(topB, zero));
      fewer = _mm_add_epi16(fewer, _mm_add_epi16(asciiLanes, short16));
      i += 16;
    }
    const __m128i sums = _mm_madd_epi16(fewer, _mm_set1_epi16(1));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
    const int64_t less = int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    bytes += ascii + static_cast<size_t>(static_cast<int64_t>(3 * (i - start - ascii)) + less);
    if (stopped)
      return i;
  }
#else
  while (count - i >= 16) {
    size_t block = 0;
    for (size_t k = 0; k < 16; ++k) {
      const char16_t u = units[i + k];
      if (u == 0 || IsSurrogate(u))
        return i;
      block += 1 + (u >= 0x80) + (u >= 0x800);
    }
    bytes += block;
    i += 16;
  }
  return i;
#endif
}

// The bytes EncodeUtf8 writes for the units, up to the first 0 unit when `kToZero`: blocks of 16
// without 0 units and surrogates are counted at once, the rest one unit (or pair) at a time.
template <bool kToZero> Utf8Extent CountUtf8(const char16_t* units, size_t count) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < count) {
    i = CountPlainBlocks(units, i, count, bytes);
    // The units of a block that holds a 0 unit or a surrogate, or of the last 15, one at a time
    // (a pair may end beyond the block).
    for (const size_t stop = std::min(i + 16, count); i < stop; ++i) {
      const char16_t u = units[i];
      if (kToZero && u == 0)
        return {i, bytes};
      if (u < 0x80) {
        bytes += 1;
      } else if (u < 0x800) {
        bytes += 2;
      } else if (IsHighSurrogate(u) && count - i >= 2 && IsLowSurrogate(units[i + 1])) {
        bytes += 4;
        ++i;
      } else {
        bytes += 3;
      }
    }
  }
  return {count, bytes};
}

template <bool kLossless> std::u16string DecodeToString(std::string_view bytes) {
  std::u16string units(bytes.size(), u'\0');
  units.resize(Decode<kLossless>(bytes.data(), bytes.size(), units.data()));
  return units;
}

template <bool kLossless> std::string EncodeToString(std::u16string_view units) {
  std::string bytes(3 * units.size(), '\0');
  bytes.resize(Encode<kLossless>(units.data(), units.size(), bytes.data()));
  return bytes;
}

} // namespace

Utf8Vectors LimitUtf8Vectors(Utf8Vectors widest) {
  return gWidestVectors.exchange(widest);
}

size_t DecodeUtf8(const char* bytes, size_t size, char16_t* out) {
  return Decode<false>(bytes, size, out);
}

size_t EncodeUtf8(const char16_t* units, size_t count, char* out) {
  return Encode<false>(units, count, out);
}

size_t Utf8Length(const char16_t* units, size_t count) {
  return CountUtf8<false>(units, count).bytes;
}

Utf8Extent Utf8ExtentToZero(const char16_t* units, size_t count) {
  return CountUtf8<true>(units, count);
}

size_t DecodeOsText(const char* bytes, size_t size, char16_t* out) {
  return Decode<true>(bytes, size, out);
}

size_t EncodeOsText(const char16_t* units, size_t count, char* out) {
  return Encode<true>(units, count, out);
}

bool IsValidUtf8(const char* bytes, size_t size) {
  const auto* r = reinterpret_cast<const unsigned char*>(bytes);
  const auto* const end = r + size;
  while (r < end) {
    if (*r < 0x80) {
      ++r;
      continue;
    }
    const Sequence s = ScanSequence(r, static_cast<size_t>(end - r), true);
    if (!s.valid)
      return false;
    r += s.length;
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
  return DecodeToString<false>(bytes);
}

std::string Utf16ToUtf8(std::u16string_view units) {
  return EncodeToString<false>(units);
}

std::u16string OsTextToUtf16(std::string_view bytes) {
  return DecodeToString<true>(bytes);
}

std::string Utf16ToOsText(std::u16string_view units) {
  return EncodeToString<true>(units);
}

} // namespace kestrix::platform
