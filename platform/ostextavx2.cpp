// The codecs' paths for processors with AVX2 (checked at run time by the dispatch in
// ostext.cpp): ASCII runs 32 bytes or units at a time, text that changes script from one
// character to the next decoded 32 bytes and encoded 16 units at a time, and the UTF-8 length
// counted 32 units at a time.
#include "platform/ostextpaths.h"

#if defined(__SSE2__)

#include <cstring>

namespace kestrix::platform::utf8paths {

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
// that meets one within its first kNearFault bytes ends the blocks (see kBlockPause).

namespace {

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

} // namespace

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

// Where the processor has AVX2, text of every script but surrogates goes 16 units at a time in
// one loop that neither branches on the kinds of units a block holds nor leaves when the script
// changes: each unit's sequence is made in a 32-bit lane of two 256-bit vectors (four units in
// each 128-bit half), a byte shuffle per half packs its four sequences by their lengths
// (kMixedUnitShuffles), and each half is stored with 16 bytes. One pass classifies the block: the
// masks of the units below 0x80 and below 0x800, packed to bytes and put in the order of the
// halves, give the four table indexes (complemented) in one movemask.

namespace {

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

} // namespace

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

// Where the processor has AVX2, the count goes 32 units a step: a unit takes three bytes, less
// one below 0x800 and one more below 0x80, and the steps of a round add those lanes of -1 to
// 16-bit lanes that are summed once a round. One test a step finds a 0 unit or a surrogate, which
// stops the count there unless the step is 16 pairs (emoji, two bytes a unit); runs of ASCII go to
// the ASCII loop, which checks them for 0 units only.

namespace {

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

} // namespace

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

template DecodePlace DecodeMixedBlocks<false>(const unsigned char*, const unsigned char*,
                                              char16_t*);
template DecodePlace DecodeMixedBlocks<true>(const unsigned char*, const unsigned char*, char16_t*);

} // namespace kestrix::platform::utf8paths

#endif
