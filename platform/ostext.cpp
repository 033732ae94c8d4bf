// UTF-8 and OS-text codecs: the drivers, the dispatch to the paths of each instruction set and
// the paths that every x86-64 processor runs. One scanner reads a UTF-8 sequence and reports
// either its code point or the length of its maximal ill-formed part; the two decoders differ only
// in what they accept (3-byte surrogate forms) and in what they write for an ill-formed part. Runs
// of ASCII are converted sixteen bytes or units at a time (SSE2, compiled in), and each probe of
// sixteen that meets a non-ASCII unit still converts the ASCII ones before it; the encoder then
// stays in a loop of its own over the non-ASCII run and writes each sequence with one store, and
// eight units at a time where eight in a row take three bytes each (CJK). Runs of 4-byte
// sequences and of surrogate pairs (emoji) are converted four characters at a time, runs of
// 3-byte forms decoded eight at a time, ahead of the block decoders below at every width (a block
// takes fewer of them for its work, so that CJK would decode slower with a byte shuffle than
// without). The wider paths sit in files of their own (see
// ostextpaths.h), picked here once per call from what the processor has (asked once) and the
// limit that `LimitUtf8Vectors` or the environment sets:
// - text that mixes ASCII, 2- and 3-byte forms is decoded 16 bytes at a time, and units of one or
//   two bytes (Latin), or one to three (mixed scripts), encoded eight at a time, with SSE2 alone
//   or, quicker, with a byte shuffle (SSSE3);
// - with AVX2, ASCII goes 32 bytes or units at a time, mixed text is decoded 32 bytes and encoded
//   16 units at a time whatever its script does from one character to the next, and the UTF-8
//   length is counted 32 units at a time;
// - with AVX-512 and its byte and word compression, mixed text is decoded 64 bytes at a time, to
//   its very end, and encoded 32 units at a time, and the length is counted 64 units at a time,
//   surrogate pairs included;
// the narrower paths then serve what the wider ones leave.
#include "platform/ostext.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cpu.h"
#include "platform/env.h"
#include "platform/ostextpaths.h"

namespace kestrix::platform {
namespace {

using namespace utf8paths;

// The limit, or kUnlimited until it is first asked for (then read from the environment).
constexpr int kUnlimited = -1;
std::atomic<int> gWidestVectors{kUnlimited};

// The limit that KESTRIX_UTF8_VECTORS names ("sse2", "baseline", "avx2" or "avx512"), else the
// widest.
Utf8Vectors LimitOfEnvironment() {
  const std::optional<std::string> name = GetSecureEnvironment("KESTRIX_UTF8_VECTORS");
  const std::pair<const char*, Utf8Vectors> names[] = {{"sse2", Utf8Vectors::Sse2},
                                                       {"baseline", Utf8Vectors::Baseline},
                                                       {"avx2", Utf8Vectors::Avx2}};
  for (const auto& [text, width] : names) {
    if (name == text)
      return width;
  }
  return Utf8Vectors::Avx512;
}

// The limit, read from the environment the first time.
int WidestVectors() {
  const int widest = gWidestVectors.load(std::memory_order_relaxed);
  if (widest != kUnlimited) [[likely]]
    return widest;
  int unset = kUnlimited;
  gWidestVectors.compare_exchange_strong(unset, static_cast<int>(LimitOfEnvironment()));
  return gWidestVectors.load(std::memory_order_relaxed);
}

// Whether the limit lets the codecs use vectors of `width` (the processor is asked apart).
bool MayUse(Utf8Vectors width) {
  return WidestVectors() >= static_cast<int>(width);
}

#if defined(__SSE2__)
// Whether the processor has what the AVX-512 paths use: the byte and word instructions, their
// 128- and 256-bit forms, the byte shuffles and permutes across a vector and byte and word
// compression (checked once).
bool ProcessorHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
  return has;
}

// Whether the processor has what the AVX2 block decoder uses: AVX2 and POPCNT (checked once).
bool ProcessorHasAvx2BlockDecoder() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has;
}

// Whether the AVX-512 paths may run: the processor has them and the limit allows them.
bool HasAvx512() {
  return ProcessorHasAvx512() && MayUse(Utf8Vectors::Avx512);
}

// Whether the AVX2 paths may run.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && MayUse(Utf8Vectors::Avx2);
}

// Whether the AVX2 block decoder may run.
bool HasAvx2BlockDecoder() {
  return ProcessorHasAvx2BlockDecoder() && MayUse(Utf8Vectors::Avx2);
}

// Whether the paths with a byte shuffle (SSSE3) may run.
bool HasByteShuffle() {
  static const bool has = HasSsse3();
  return has && MayUse(Utf8Vectors::Baseline);
}

// The size of the blocks of the widest block decoder that may run.
ptrdiff_t BlockDecoderBlock() {
  if (HasAvx512())
    return kAvx512Block;
  if (HasAvx2BlockDecoder())
    return kAvx2Block;
  return kBaselineBlock;
}

// Decodes blocks of `block` bytes from `r` on (see BlockDecoderBlock).
template <bool kLossless>
DecodePlace DecodeMixedBlocksOf(ptrdiff_t block, const unsigned char* r, const unsigned char* end,
                                char16_t* w) {
  if (block == kAvx512Block)
    return DecodeMixedBlocksAvx512<kLossless>(r, end, w);
  if (block == kAvx2Block)
    return DecodeMixedBlocks<kLossless>(r, end, w);
  if (HasByteShuffle())
    return DecodeMixedBlocksSsse3<kLossless>(r, end, w);
  return DecodeMixedBlocksSse2<kLossless>(r, end, w);
}
#endif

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

// Whether the three characters at `r` (nine bytes or more left) start with 3-byte leads, as a run
// of 3-byte forms does.
bool StartsThreeByteRun(const unsigned char* r) {
  return (r[0] & 0xF0) == 0xE0 && (r[3] & 0xF0) == 0xE0 && (r[6] & 0xF0) == 0xE0;
}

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
    // their own, which a block would only hand them on to. A block reads two bytes past its end;
    // the wider ones start where 34 bytes are left.
    if (r >= blocksFrom && end - r >= kBaselineBlock + 2 && *r >= 0xC2 && *r < 0xF0 &&
        (r[1] & 0xC0) == 0x80) {
      const ptrdiff_t block = BlockDecoderBlock();
      // A run of 3-byte forms (CJK) goes to the run decoder below, which takes eight at a time
      // for less than a block takes them.
      if (!StartsThreeByteRun(r) && (block == kBaselineBlock || end - r >= kAvx2Block + 2)) {
        const DecodePlace after = DecodeMixedBlocksOf<kLossless>(block, r, end, w);
        if (after.read - r < block)
          blocksFrom = after.read + std::min(kBlockPause, end - after.read);
        if (after.read != r) {
          r = after.read;
          w = after.written;
          continue;
        }
      }
    }
#endif
    // A run of 3-byte forms (CJK), eight at a time.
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
      const char16_t* const before = p;
      if (HasByteShuffle()) {
        w = EncodeShortBlocks(p, end, w);
        if (p == before)
          w = EncodeMixedBlocks(p, end, w);
      } else {
        w = EncodeBlocksSse2(p, end, w);
      }
      if (p != before)
        continue;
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
// The units at `p` that are ASCII without 0 units, 16 at a time (32 with AVX2, when `wide`); the
// count.
size_t CountAsciiRun(const char16_t* p, size_t count, bool wide) {
  if (wide)
    return CountAsciiBlocks(p, count);
  const __m128i zero = _mm_setzero_si128();
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  size_t n = 0;
  for (; count - n >= 16; n += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n + 8));
    const __m128i zeros = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    const __m128i below = _mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), highBits), zero);
    if (_mm_movemask_epi8(_mm_andnot_si128(zeros, below)) != 0xFFFF)
      break;
  }
  return n;
}
#endif

// Counts the UTF-8 bytes of the blocks of 16 units from `i` on, up to the first block that holds
// a 0 unit or a surrogate or to the last 16 units; adds them to `bytes` and returns where it
// stopped. Each unit takes three bytes, less one below 0x800 and one more below 0x80; a block of
// ASCII alone starts a run of them, counted a unit a byte.
size_t CountPlainBlocks(const char16_t* units, size_t i, size_t count, size_t& bytes) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  // Rounds of at most 4096 blocks: each block takes at most 4 from a 16-bit lane.
  constexpr size_t kBlocksPerRound = 4096;
  const bool wide = HasAvx2();
  if (HasAvx512())
    i = CountWidestBlocks(units, i, count, bytes);
  else if (wide)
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
      const __m128i asciiA = _mm_cmpeq_epi16(_mm_and_si128(a, highBits), zero);
      const __m128i asciiB = _mm_cmpeq_epi16(_mm_and_si128(b, highBits), zero);
      const __m128i short16 =
          _mm_add_epi16(_mm_cmpeq_epi16(topA, zero), _mm_cmpeq_epi16(topB, zero));
      fewer = _mm_add_epi16(fewer, _mm_add_epi16(_mm_add_epi16(asciiA, asciiB), short16));
      i += 16;
      if (_mm_movemask_epi8(_mm_and_si128(asciiA, asciiB)) == 0xFFFF) {
        const size_t more = CountAsciiRun(units + i, count - i, wide);
        ascii += more;
        i += more;
      }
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

Utf8Vectors ProcessorUtf8Vectors() {
#if defined(__SSE2__)
  if (ProcessorHasAvx512())
    return Utf8Vectors::Avx512;
  if (ProcessorHasAvx2BlockDecoder())
    return Utf8Vectors::Avx2;
  if (HasSsse3())
    return Utf8Vectors::Baseline;
#endif
  return Utf8Vectors::Sse2;
}

Utf8Vectors LimitUtf8Vectors(Utf8Vectors widest) {
  WidestVectors();
  return static_cast<Utf8Vectors>(gWidestVectors.exchange(static_cast<int>(widest)));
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
