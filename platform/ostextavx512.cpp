// The codecs' paths for processors with AVX-512 and its byte and word compression (checked at
// run time by the dispatch in ostext.cpp): text that changes script from one character to the
// next decoded 64 bytes at a time, to its very end, and encoded 32 units at a time, and the UTF-8
// length counted 64 units at a time, surrogate pairs included.
#include "platform/ostextpaths.h"

#if defined(__SSE2__)

#include <algorithm>
#include <bit>

namespace kestrix::platform::utf8paths {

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

namespace {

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
    const bool last = left < kAvx512Block + 2;
    const __m512i bytes =
        last ? _mm512_maskz_loadu_epi8(FirstPositions(left), r) : _mm512_loadu_si512(r);
    const uint64_t nonAscii = _mm512_movepi8_mask(bytes);
    if ((nonAscii | carried) == 0 && !last) {
      WidenAsciiBlockAvx512(r, w);
      r += kAvx512Block;
      w += kAvx512Block;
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
    r += std::min(left, kAvx512Block);
    if (last)
      break;
  }
  if (carried == 0)
    return {{r, w}, -1};
  return takeBack();
}

} // namespace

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

namespace {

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

} // namespace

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

// Where the processor has AVX-512, the count goes 64 units a step through masks: a unit takes one
// byte, one more from 0x80 and another from 0x800, so a surrogate takes three; a pair takes four,
// two less than its units, found as a high surrogate whose next unit is a low one (the last unit
// of a step looks at the first of the next). One test finds the steps of ASCII, another those
// that hold a 0 unit or a unit from 0xD800 on, which alone look for pairs. A step that holds a 0
// unit goes 32 units at a time, as do the last 32 to 63 units; only a 0 unit stops the count.

namespace {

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

} // namespace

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

template DecodePlace DecodeMixedBlocksAvx512<false>(const unsigned char*, const unsigned char*,
                                                    char16_t*);
template DecodePlace DecodeMixedBlocksAvx512<true>(const unsigned char*, const unsigned char*,
                                                   char16_t*);

} // namespace kestrix::platform::utf8paths

#endif
