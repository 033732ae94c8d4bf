// The paths of the UTF-8 and OS-text codecs, one file per instruction set: what they share (the
// one-sequence scanner and decoder that every path falls back to, the decoder of runs of 3-byte
// forms, the fault handling of the block decoders, the shuffle tables) and what each file offers to
// the dispatch in ostext.cpp, which alone asks the processor and the limit set by LimitUtf8Vectors
// which of them may run.
// - ostext.cpp: the drivers, the one-sequence code and the SSE2 runs that every x86-64
//   processor has (compiled in, never checked);
// - ostextsse.cpp: the paths of processors without AVX2, with SSE2 alone or with SSSE3 (checked
//   at run time);
// - ostextavx2.cpp: AVX2; ostextavx512.cpp: AVX-512 with byte and word compression.
// Each function with a `target` attribute runs only where the dispatch found its instructions.
// Private to the codecs; pure functions of their arguments: safe on any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kestrix::platform::utf8paths {

inline constexpr char16_t kReplacement = u'?';
inline constexpr char32_t kEscapeBase = 0xDC00;

inline bool IsSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}
inline bool IsHighSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// One scanned sequence: `length` bytes; when `valid`, `codePoint` holds the character.
struct Sequence {
  char32_t codePoint;
  size_t length;
  bool valid;
};

// Reads the sequence that starts with the non-ASCII byte at `r` (`available` bytes left). An
// ill-formed sequence reports the length of its maximal part: the lead byte and the continuation
// bytes that were still acceptable. `allowSurrogates` accepts ED A0..BF (single surrogates).
inline Sequence ScanSequence(const unsigned char* r, size_t available, bool allowSurrogates) {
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
// The 3-byte forms in the first 12 bytes of `bytes` (form k in bytes 3k to 3k + 2), each in a
// 32-bit lane: forms 0 and 1 are taken from the lower 64 bits, 2 and 3 from those from byte 6 on.
inline __m128i ThreeByteLanes(__m128i bytes) {
  const __m128i pairs = _mm_unpacklo_epi64(bytes, _mm_srli_si128(bytes, 6));
  const __m128i form = _mm_set1_epi64x(0xFFFFFF);
  return _mm_or_si128(_mm_and_si128(pairs, form),
                      _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(pairs, 24), form), 32));
}

// The characters of the 3-byte forms in the 32-bit lanes `forms`, and in `wellFormed` lanes of -1
// for those that are well-formed (see DecodeThreeByteRun).
template <bool kLossless> inline __m128i ThreeByteCharacters(__m128i forms, __m128i& wellFormed) {
  const __m128i characters =
      _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(forms, _mm_set1_epi32(0x0F)), 12),
                                _mm_and_si128(_mm_srli_epi32(forms, 2), _mm_set1_epi32(0xFC0))),
                   _mm_and_si128(_mm_srli_epi32(forms, 16), _mm_set1_epi32(0x3F)));
  wellFormed = _mm_and_si128(
      _mm_cmpeq_epi32(_mm_and_si128(forms, _mm_set1_epi32(0xC0C0F0)), _mm_set1_epi32(0x8080E0)),
      _mm_cmpgt_epi32(characters, _mm_set1_epi32(0x7FF)));
  if (kLossless) {
    const __m128i surrogate =
        _mm_cmpeq_epi32(_mm_and_si128(characters, _mm_set1_epi32(0xF800)), _mm_set1_epi32(0xD800));
    wellFormed = _mm_andnot_si128(surrogate, wellFormed);
  }
  return characters;
}
#endif

// Decodes the well-formed 3-byte sequences from `r` on into `w`, as long as 4 bytes are left to
// read, and returns where it stopped (one unit written per 3 bytes read). Single surrogates count
// as well-formed only for the codec that reads them back.
template <bool kLossless>
const unsigned char* DecodeThreeByteRun(const unsigned char* r, const unsigned char* end,
                                        char16_t* w) {
#if defined(__SSE2__)
  // Eight at a time while 28 bytes are left (the second load reads bytes 12 to 27).
  while (end - r >= 28) {
    __m128i firstFormed;
    __m128i secondFormed;
    const __m128i first = ThreeByteCharacters<kLossless>(
        ThreeByteLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r))), firstFormed);
    const __m128i second = ThreeByteCharacters<kLossless>(
        ThreeByteLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 12))), secondFormed);
    if (_mm_movemask_epi8(_mm_and_si128(firstFormed, secondFormed)) != 0xFFFF)
      break;
    // The signed pack keeps the characters, 0x800 to 0xFFFF, when they are moved down by 0x8000.
    const __m128i half = _mm_set1_epi32(0x8000);
    const __m128i units = _mm_packs_epi32(_mm_sub_epi32(first, half), _mm_sub_epi32(second, half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_xor_si128(units, _mm_set1_epi16(static_cast<short>(0x8000))));
    r += 24;
    w += 8;
  }
#endif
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

// The block decoders (one per instruction set) take text that mixes ASCII, 2- and 3-byte forms a
// block at a time, at a fixed stride. Where faults come every few characters (emoji between
// words, bytes that are not UTF-8), blocks write few characters for their work: a block that
// meets one within its first kNearFault bytes ends the blocks, and when they wrote less than a
// block's worth, the next kBlockPause bytes go to the one-sequence paths, which decode such text
// as quickly.
inline constexpr int kNearFault = 16;
inline constexpr ptrdiff_t kBlockPause = 256;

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

// For each set of lengths of four units (bit k: unit k takes two bytes or more; bit 4 + k: three),
// the shuffle that packs their 32-bit lanes, each a unit's sequence lowest byte first, into the
// sequences.
inline constexpr SequenceShuffles kMixedUnitShuffles =
    MakeSequenceShuffles(4, [](size_t lengths, size_t k) {
      return 1 + ((lengths >> k) & 1) + ((lengths >> (4 + k)) & 1);
    });

// For each set of character starts among eight 16-bit lanes (bit k: lane k), the byte shuffle
// that moves those lanes, in order, to the front; its bytes are twice the characters.
inline constexpr SequenceShuffles kStartShuffles =
    MakeSequenceShuffles(2, [](size_t starts, size_t k) { return 2 * ((starts >> k) & 1); });

#if defined(__SSE2__)
// SSE2 and SSSE3 (ostextsse.cpp).

// Decodes blocks of 16 bytes of ASCII, 2- and 3-byte forms from `r` on into `w` while 18 bytes
// are left to read, as DecodeMixedBlocks does with 32. Stores no further than 16 units beyond the
// units written.
inline constexpr ptrdiff_t kBaselineBlock = 16;
template <bool kLossless>
[[gnu::target("ssse3")]] DecodePlace DecodeMixedBlocksSsse3(const unsigned char* r,
                                                            const unsigned char* end, char16_t* w);
// Decodes blocks of 16 bytes as DecodeMixedBlocksSsse3 does, with SSE2 alone.
template <bool kLossless>
DecodePlace DecodeMixedBlocksSse2(const unsigned char* r, const unsigned char* end, char16_t* w);
// Encodes blocks of 8 units that each take one or two bytes (Latin), while 16 units or more are
// left, until a block holds no two-byte unit; see the definition for the room it needs.
[[gnu::target("ssse3")]] unsigned char* EncodeShortBlocks(const char16_t*& p, const char16_t* end,
                                                          unsigned char* w);
// Encodes blocks of 8 units of one to three bytes each (mixed scripts), while 20 units or more
// are left, until a block holds a surrogate, or is all ASCII, or all units of three bytes.
[[gnu::target("ssse3")]] unsigned char* EncodeMixedBlocks(const char16_t*& p, const char16_t* end,
                                                          unsigned char* w);
// Encodes blocks of 8 units of one to three bytes each with SSE2 alone, as EncodeShortBlocks and
// EncodeMixedBlocks do, while 16 units or more are left.
unsigned char* EncodeBlocksSse2(const char16_t*& p, const char16_t* end, unsigned char* w);

// AVX2 (ostextavx2.cpp).

// Widens the ASCII bytes at `r` to units at `w`, 32 at a time; the count widened.
[[gnu::target("avx2")]] size_t WidenAsciiBlocks(const unsigned char* r, size_t size, char16_t* w);
// Narrows the ASCII units at `p` to bytes at `w`, 32 at a time; the count narrowed.
[[gnu::target("avx2")]] size_t NarrowAsciiBlocks(const char16_t* p, size_t count, unsigned char* w);
// The units at `p` that are ASCII without 0 units, 32 at a time; the count.
[[gnu::target("avx2")]] size_t CountAsciiBlocks(const char16_t* p, size_t count);
// Decodes blocks of 32 bytes of ASCII, 2- and 3-byte forms while 34 bytes are left to read.
inline constexpr ptrdiff_t kAvx2Block = 32;
template <bool kLossless>
[[gnu::target("avx2,popcnt")]] DecodePlace DecodeMixedBlocks(const unsigned char* r,
                                                             const unsigned char* end, char16_t* w);
// Encodes blocks of 16 units without surrogates, while 28 units or more are left.
[[gnu::target("avx2")]] unsigned char* EncodeWideBlocks(const char16_t*& p, const char16_t* end,
                                                        unsigned char* w);
// Counts the UTF-8 bytes of steps of 32 units from `i` on; adds them to `bytes`, returns where it
// stopped.
[[gnu::target("avx2")]] size_t CountWideBlocks(const char16_t* units, size_t i, size_t count,
                                               size_t& bytes);

// AVX-512 (ostextavx512.cpp).

// Decodes blocks of 64 bytes of ASCII, 2- and 3-byte forms, to the very end of the text.
inline constexpr ptrdiff_t kAvx512Block = 64;
template <bool kLossless>
DecodePlace DecodeMixedBlocksAvx512(const unsigned char* r, const unsigned char* end, char16_t* w);
// Encodes steps of 32 units without surrogates, while 32 units or more are left.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")]] unsigned char*
EncodeWidestBlocks(const char16_t*& p, const char16_t* end, unsigned char* w);
// Counts the UTF-8 bytes of steps of 64 units from `i` on; adds them to `bytes`, returns where it
// stopped.
[[gnu::target("avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")]] size_t
CountWidestBlocks(const char16_t* units, size_t i, size_t count, size_t& bytes);
#endif

} // namespace kestrix::platform::utf8paths
