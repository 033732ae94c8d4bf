// The codecs' paths for processors without AVX2: text that changes script from one character to
// the next decoded 16 bytes at a time with SSE2 alone, which every x86-64 processor has, or with
// a byte shuffle (SSSE3, checked at run time by the dispatch in ostext.cpp), and with the shuffle
// units that take one or two bytes (Latin) or one to three (mixed scripts) encoded eight at a
// time.
#include "platform/ostextpaths.h"

#if defined(__SSE2__)

#include <cstring>

namespace kestrix::platform::utf8paths {
namespace {

// Text that changes script every few characters is decoded 16 bytes at a time as the AVX2 path
// decodes it 32 at a time (see the comment above DecodeMixedBlocks in ostextavx2.cpp): each byte
// classed by its top bits, the continuations that the leads call for compared with the block's
// continuation bytes, the ill-formed leads found in the same pass, every position's character
// made in a 16-bit lane from its byte and the two after it, and a byte shuffle per eight lanes,
// picked by which of them start a character, packing the characters. A character cut by the end
// of a block is written with its block and taken back when the next block does not go on with
// it. Every fault lies within a block's first kNearFault bytes, so a fault ends the blocks.

// The positions of the 16 bytes `bytes` (followed by `next`, the same bytes one on) that hold a
// lead byte no well-formed 2- or 3-byte form starts with.
template <bool kLossless>
[[gnu::always_inline]] inline uint32_t IllFormedLeads(__m128i bytes, __m128i next) {
  const __m128i fourOrMore =
      _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(static_cast<char>(0xF0))), bytes);
  const __m128i overlongTwo =
      _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xFE))),
                     _mm_set1_epi8(static_cast<char>(0xC0)));
  // A continuation below A0 has bit 5 clear.
  const __m128i nextBelowA0 =
      _mm_cmpeq_epi8(_mm_and_si128(next, _mm_set1_epi8(0x20)), _mm_setzero_si128());
  const __m128i overlongThree =
      _mm_and_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xE0))), nextBelowA0);
  __m128i faults = _mm_or_si128(_mm_or_si128(fourOrMore, overlongTwo), overlongThree);
  if (kLossless) {
    const __m128i surrogate = _mm_andnot_si128(
        nextBelowA0, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xED))));
    faults = _mm_or_si128(faults, surrogate);
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(faults));
}

// `a` where `mask` is set, else `b`.
[[gnu::always_inline]] inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The bytes that make the character of each of 16 positions: the low six bits of its last byte
// (the byte itself for ASCII) in `low`, the bits of the byte before (the lead's five of a 2-byte
// form, the middle six of a 3-byte one, 0 for ASCII) in `high`, and a 3-byte form's four bits of
// its lead, moved up by four, in `top` (0 for the others): the character is low + 64 * high +
// 256 * top. Lanes of continuation bytes hold what no character takes.
struct TCharacterParts {
  __m128i low;
  __m128i high;
  __m128i top;
};
[[gnu::always_inline]] inline TCharacterParts PartsOf(__m128i bytes, __m128i next, __m128i third) {
  // Signed bytes: ASCII is 0 on, 3-byte leads -32 on.
  const __m128i nonAscii = _mm_cmplt_epi8(bytes, _mm_setzero_si128());
  const __m128i three = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(-33)), nonAscii);
  const __m128i sixBits = _mm_set1_epi8(0x3F);
  const __m128i lastSix = _mm_and_si128(Select(three, third, next), sixBits);
  const __m128i beforeLast = Select(three, next, bytes);
  const __m128i beforeBits =
      _mm_or_si128(_mm_set1_epi8(0x1F), _mm_and_si128(three, _mm_set1_epi8(0x20)));
  return {Select(nonAscii, lastSix, bytes),
          _mm_and_si128(_mm_and_si128(beforeLast, beforeBits), nonAscii),
          _mm_and_si128(three, _mm_and_si128(_mm_slli_epi16(bytes, 4),
                                             _mm_set1_epi8(static_cast<char>(0xF0))))};
}

// Writes the 8 characters of `lanes` that `starts` picks (bit k: lane k) at `w`, 16 bytes stored;
// returns the end of them.
[[gnu::target("ssse3"), gnu::always_inline]] inline char16_t*
PackCharacters(__m128i lanes, uint32_t starts, char16_t* w) {
  const __m128i order =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kStartShuffles.order[starts]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(lanes, order));
  return w + kStartShuffles.bytes[starts] / 2;
}

// Writes the characters that start at the positions `starts` of the 16 bytes `bytes` (`next` and
// `third`: the same bytes one and two on) at `w`, and returns the end of them. Stores 16 units
// at most, of which the first ones are the characters.
[[gnu::target("ssse3"), gnu::always_inline]] inline char16_t*
StoreCharacters(__m128i bytes, __m128i next, __m128i third, uint32_t starts, char16_t* w) {
  const __m128i zero = _mm_setzero_si128();
  const TCharacterParts parts = PartsOf(bytes, next, third);
  // One multiply-add per lane: the lower byte once plus the upper one times 64.
  const __m128i times64 = _mm_set1_epi16(0x4001);
  const __m128i low =
      _mm_or_si128(_mm_maddubs_epi16(_mm_unpacklo_epi8(parts.low, parts.high), times64),
                   _mm_unpacklo_epi8(zero, parts.top));
  const __m128i high =
      _mm_or_si128(_mm_maddubs_epi16(_mm_unpackhi_epi8(parts.low, parts.high), times64),
                   _mm_unpackhi_epi8(zero, parts.top));
  w = PackCharacters(low, starts & 0xFF, w);
  return PackCharacters(high, (starts >> 8) & 0xFF, w);
}

// Moves the byte lanes of `lanes` that are `moving` down by kStep lanes within their group of
// four, into lanes that hold 0 or move on as well, and leaves 0 where they were.
template <int kStep>
[[gnu::always_inline]] inline __m128i SqueezeStep(__m128i lanes, __m128i moving) {
  return _mm_or_si128(_mm_andnot_si128(moving, lanes),
                      _mm_srli_epi32(_mm_and_si128(moving, lanes), 8 * kStep));
}

// Moves the characters' low and high bytes whose count of continuation bytes before them in their
// group of four (`counts`) is odd down by one lane, then those whose count is 2 or 3 down by two:
// the lanes of the second step are found without moving the counts, since a count of 2 has not
// moved in the first and one of 3, which only the last lane of a group has, has moved by one.
[[gnu::always_inline]] inline void SqueezeCharacters(__m128i counts, __m128i& low, __m128i& high) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i odd = _mm_cmpeq_epi8(_mm_and_si128(counts, one), one);
  low = SqueezeStep<1>(low, odd);
  high = SqueezeStep<1>(high, odd);
  const __m128i twoOn = _mm_or_si128(_mm_cmpeq_epi8(counts, _mm_set1_epi8(2)),
                                     _mm_srli_epi32(_mm_cmpeq_epi8(counts, _mm_set1_epi8(3)), 8));
  low = SqueezeStep<2>(low, twoOn);
  high = SqueezeStep<2>(high, twoOn);
}

// The characters that each set of starts among four lanes (bit k: lane k) holds.
inline constexpr uint8_t kQuarterCharacters[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// As StoreCharacters, with SSE2 alone (no byte shuffle). Each character is made in the byte lane
// of its first byte, as its low byte in `low` and its high byte in `high` (0 in the lanes of
// continuation bytes), and the characters are squeezed together in each group of four lanes in two
// steps (SqueezeCharacters), moving down by 1 and then by 2 lanes those whose count of
// continuation bytes before them in their group has that bit set. No two characters meet on the
// way: two characters k lanes apart have at most k - 1 more continuation bytes before the second.
// The groups are then widened and stored, each where the one before ends.
[[gnu::always_inline]] inline char16_t*
StoreCharactersSse2(__m128i bytes, __m128i next, __m128i third, uint32_t starts, char16_t* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi8(0x3F);
  // Signed bytes: continuations are -128 to -65, leads -64 to -1, 3-byte leads -32 on.
  const __m128i negative = _mm_cmplt_epi8(bytes, zero);
  const __m128i continuation = _mm_cmplt_epi8(bytes, _mm_set1_epi8(-64));
  const __m128i lead = _mm_andnot_si128(continuation, negative);
  const __m128i three = _mm_and_si128(negative, _mm_cmpgt_epi8(bytes, _mm_set1_epi8(-33)));
  // A character's low byte holds the six bits of its last byte under two of the byte before;
  // its high byte the four of that byte above them, under a 3-byte form's four of its lead. The
  // shifts move bits across bytes, which the masks drop.
  const __m128i last = Select(three, third, next);
  const __m128i beforeLast = Select(three, next, bytes);
  const __m128i longLow =
      _mm_or_si128(_mm_and_si128(last, six), _mm_and_si128(_mm_slli_epi16(beforeLast, 6),
                                                           _mm_set1_epi8(static_cast<char>(0xC0))));
  __m128i low = _mm_or_si128(_mm_and_si128(lead, longLow), _mm_andnot_si128(negative, bytes));
  __m128i high = _mm_or_si128(
      _mm_and_si128(lead, _mm_and_si128(_mm_srli_epi16(beforeLast, 2), _mm_set1_epi8(0x0F))),
      _mm_and_si128(
          three, _mm_and_si128(_mm_slli_epi16(bytes, 4), _mm_set1_epi8(static_cast<char>(0xF0)))));
  // The continuation bytes before each lane in its group (0 in the lanes of continuations, which
  // never move): sums of -1 over each lane and those before it in its group.
  __m128i sums = _mm_add_epi8(continuation, _mm_slli_epi32(continuation, 8));
  sums = _mm_add_epi8(sums, _mm_slli_epi32(sums, 16));
  const __m128i counts = _mm_andnot_si128(continuation, _mm_sub_epi8(zero, sums));
  SqueezeCharacters(counts, low, high);
  const __m128i first = _mm_unpacklo_epi8(low, high);
  const __m128i second = _mm_unpackhi_epi8(low, high);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), first);
  w += kQuarterCharacters[starts & 0xF];
  _mm_storeh_pi(reinterpret_cast<__m64*>(w), _mm_castsi128_ps(first));
  w += kQuarterCharacters[(starts >> 4) & 0xF];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), second);
  w += kQuarterCharacters[(starts >> 8) & 0xF];
  _mm_storeh_pi(reinterpret_cast<__m64*>(w), _mm_castsi128_ps(second));
  return w + kQuarterCharacters[(starts >> 12) & 0xF];
}

// Walks blocks of 16 bytes of mixed text at a fixed stride, carrying the continuations that the
// last character of each calls for into the next. The caller writes the characters of each block
// that Read accepts and hands the end of them to Wrote:
//   while (blocks.Read())
//     blocks.Wrote(StoreCharacters(blocks.bytes, ..., blocks.starts, blocks.Written()));
template <bool kLossless> class TMixedBlocks {
public:
  TMixedBlocks(const unsigned char* r, const unsigned char* end, char16_t* w)
      : mRead(r), mEnd(end), mWritten(w) {}

  // Reads the next block: false when the blocks end before it (fewer than 18 bytes left, a block
  // of ASCII with nothing carried into it and another block of ASCII after it, a fault in the
  // block before), else true with the block in `bytes`, `next` and `third` (the same bytes one
  // and two on) and the positions that start the characters to write in `starts` (bit k: byte
  // k), those before the fault if it holds one.
  [[gnu::always_inline]] bool Read() {
    if (mFault || mEnd - mRead < kBaselineBlock + 2)
      return false;
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mRead));
    next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mRead + 1));
    // Bit 7 of each byte, then bit 6 (leads) and bit 5 (leads of three or more).
    const auto nonAscii = static_cast<uint32_t>(_mm_movemask_epi8(bytes));
    if ((nonAscii | mCarried) == 0 && AsciiRunAhead())
      return false;
    const uint32_t leads =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_add_epi8(bytes, bytes))) & nonAscii;
    const uint32_t continuations = nonAscii & ~leads;
    const uint32_t threeLeads =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(bytes, 2))) & leads;
    const uint32_t expected = (leads << 1) | (threeLeads << 2) | mCarried;
    const uint32_t faults =
        ((expected ^ continuations) & 0xFFFF) | IllFormedLeads<kLossless>(bytes, next);
    third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mRead + 2));
    if (faults == 0) {
      starts = ~continuations & 0xFFFF;
      threeByteRun = nonAscii == 0xFFFF && threeLeads == leads;
      mCarried = expected >> 16;
      mLastLeads = leads;
      mStep = kBaselineBlock;
      return true;
    }
    // A fault that cuts the last character of the block before leaves that character to be
    // taken back (Place); one further on ends the blocks at its character's lead.
    const int stop = FaultStop(faults, expected, leads);
    if (stop < 0)
      return false;
    starts = ~continuations & ((1u << stop) - 1);
    threeByteRun = false;
    mCarried = 0;
    mStep = stop;
    mFault = true;
    return true;
  }

  // Whether the block after the one at mRead is ASCII as well (or too near the end to read), which
  // the ASCII run goes on with faster than the blocks; a shorter run is taken by the blocks.
  [[gnu::always_inline]] bool AsciiRunAhead() const {
    if (mEnd - mRead < 2 * kBaselineBlock)
      return true;
    return _mm_movemask_epi8(
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(mRead + kBaselineBlock))) == 0;
  }

  // The end of the characters written before the block read.
  [[gnu::always_inline]] char16_t* Written() const { return mWritten; }

  // The first lead byte of the block read.
  [[gnu::always_inline]] const unsigned char* FirstLead() const {
    return mRead + __builtin_ctz(mLastLeads);
  }

  // Goes on with the blocks from `r`, which starts a character, the characters written up to `w`.
  [[gnu::always_inline]] void Restart(const unsigned char* r, char16_t* w) {
    mRead = r;
    mWritten = w;
    mCarried = 0;
  }

  // Takes the end of the characters of the block read.
  [[gnu::always_inline]] void Wrote(char16_t* w) {
    mWritten = w;
    mRead += mStep;
  }

  // Where the blocks have read to and written to; where the last character written is cut by its
  // block's end, at that character's lead, which is taken back.
  [[gnu::always_inline]] DecodePlace Place() const {
    if (mCarried == 0)
      return {mRead, mWritten};
    return {mRead - kBaselineBlock + (31 - __builtin_clz(mLastLeads)), mWritten - 1};
  }

  __m128i bytes;
  __m128i next;
  __m128i third;
  uint32_t starts = 0;
  // Whether the block read, without a fault, holds 3-byte forms alone.
  bool threeByteRun = false;

private:
  const unsigned char* mRead;
  const unsigned char* const mEnd;
  char16_t* mWritten;
  // The continuations that the last character of the block before calls for (bits 0 and 1), and
  // that block's leads.
  uint32_t mCarried = 0;
  uint32_t mLastLeads = 0;
  // The bytes the block read takes, and whether it ends at a fault.
  int mStep = 0;
  bool mFault = false;
};

} // namespace

// Decodes blocks of 16 bytes of ASCII, 2- and 3-byte forms from `r` on into `w` while 18 bytes
// are left to read, up to two blocks of ASCII in a row or a block with a fault, whose characters
// before the fault's sequence it writes. Returns where it stopped (`r` when the first block starts
// with a fault). Writes at most one unit per byte read, and stores no further than 16 units beyond
// the units written.
template <bool kLossless>
[[gnu::target("ssse3")]] DecodePlace DecodeMixedBlocksSsse3(const unsigned char* r,
                                                            const unsigned char* end, char16_t* w) {
  TMixedBlocks<kLossless> blocks(r, end, w);
  while (blocks.Read())
    blocks.Wrote(
        StoreCharacters(blocks.bytes, blocks.next, blocks.third, blocks.starts, blocks.Written()));
  return blocks.Place();
}

// As DecodeMixedBlocksSsse3, with SSE2 alone. A block of 3-byte forms alone (CJK) starts a run of
// them, decoded eight at a time from its first lead on (its character cut by the block before is
// written), and the blocks go on where the run ends.
template <bool kLossless>
DecodePlace DecodeMixedBlocksSse2(const unsigned char* r, const unsigned char* end, char16_t* w) {
  TMixedBlocks<kLossless> blocks(r, end, w);
  while (blocks.Read()) {
    if (blocks.threeByteRun) {
      const unsigned char* const lead = blocks.FirstLead();
      const unsigned char* const after = DecodeThreeByteRun<kLossless>(lead, end, blocks.Written());
      blocks.Restart(after, blocks.Written() + (after - lead) / 3);
      continue;
    }
    blocks.Wrote(StoreCharactersSse2(blocks.bytes, blocks.next, blocks.third, blocks.starts,
                                     blocks.Written()));
  }
  return blocks.Place();
}

namespace {

// For each set of the 8 units of a block that take two bytes (bit k: unit k), the shuffle that
// packs the block's 16-bit lanes into its sequences: the lane's low byte, then its high byte for
// a two-byte unit.
constexpr SequenceShuffles kShortUnitShuffles =
    MakeSequenceShuffles(2, [](size_t twoBytes, size_t k) { return 1 + ((twoBytes >> k) & 1); });

} // namespace

namespace {

// The sequences of 8 units that take one or two bytes each, each in its 16-bit lane (lowest byte
// first, the upper one 0 for ASCII), and which take two (`twoByteLanes`: lanes of -1; `twoBytes`:
// bit k for unit k).
struct TShortSequences {
  __m128i lanes;
  __m128i twoByteLanes;
  unsigned twoBytes;
};

// Makes the sequences of the 8 units at `p` into `sequences`; false when one of them takes three
// bytes or more, or none takes two.
[[gnu::always_inline]] inline bool MakeShortSequences(const char16_t* p,
                                                      TShortSequences& sequences) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, zero)) != 0xFFFF)
    return false;
  sequences.twoByteLanes = _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7F));
  sequences.twoBytes =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(sequences.twoByteLanes, zero)));
  if (sequences.twoBytes == 0)
    return false;
  // A two-byte unit's lane: 110xxxxx (bits 6-10), then 10xxxxxx (bits 0-5).
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(units, 6), _mm_set1_epi16(0xC0));
  const __m128i trail =
      _mm_or_si128(_mm_and_si128(units, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
  sequences.lanes =
      Select(sequences.twoByteLanes, _mm_or_si128(lead, _mm_slli_epi16(trail, 8)), units);
  return true;
}

} // namespace

// Encodes blocks of 8 units that each take one or two bytes, while 16 units or more are left and
// until a block holds no two-byte unit (the ASCII probe goes on from there). A block stores 16
// bytes and writes 8 to 16 of them; the 8 units after it write at least 8, so the stored bytes
// beyond the block's own fall in their room.
[[gnu::target("ssse3")]] unsigned char* EncodeShortBlocks(const char16_t*& p, const char16_t* end,
                                                          unsigned char* w) {
  // The stores through `w` could reach `p` itself: a copy stays in a register.
  const char16_t* units = p;
  TShortSequences sequences;
  for (; end - units >= 16 && MakeShortSequences(units, sequences); units += 8) {
    const __m128i order = _mm_load_si128(
        reinterpret_cast<const __m128i*>(kShortUnitShuffles.order[sequences.twoBytes]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(sequences.lanes, order));
    w += kShortUnitShuffles.bytes[sequences.twoBytes];
  }
  p = units;
  return w;
}

namespace {

// Writes the sequences of 8 units of one or two bytes each at `w` with SSE2 alone and returns the
// end of them. The sequences of two units in a 32-bit lane are joined (where the first is ASCII,
// the second moves down a byte), then those of two such pairs in a 64-bit lane (the second pair
// shifted by the 2 to 4 bytes of the first), and each half of the block is stored with 8 bytes
// where the one before ends: a half writes 4 to 8 of them, so the second stores up to 4 beyond.
[[gnu::always_inline]] inline unsigned char* StoreShortSequences(const TShortSequences& sequences,
                                                                 unsigned char* w) {
  // The bytes of four units (bit k: unit k takes two).
  static constexpr uint8_t kQuadBytes[16] = {4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8};
  const __m128i lanes = sequences.lanes;
  const __m128i firstAscii = _mm_cmpeq_epi32(
      _mm_and_si128(sequences.twoByteLanes, _mm_set1_epi32(0xFFFF)), _mm_setzero_si128());
  const __m128i joined =
      Select(firstAscii,
             _mm_or_si128(_mm_and_si128(lanes, _mm_set1_epi32(0xFF)),
                          _mm_and_si128(_mm_srli_epi32(lanes, 8), _mm_set1_epi32(0xFFFF00))),
             lanes);
  // Minus the two-byte units of each pair, that of the first pair of each half in both of its
  // 32-bit lanes.
  const __m128i pairTwos = _mm_madd_epi16(sequences.twoByteLanes, _mm_set1_epi16(1));
  const __m128i firstTwos = _mm_shuffle_epi32(pairTwos, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i second = _mm_srli_epi64(joined, 32);
  const __m128i first = _mm_and_si128(joined, _mm_set1_epi64x(0xFFFFFFFF));
  const __m128i shifted =
      Select(_mm_cmpeq_epi32(firstTwos, _mm_setzero_si128()), _mm_slli_epi64(second, 16),
             Select(_mm_cmpeq_epi32(firstTwos, _mm_set1_epi32(-1)), _mm_slli_epi64(second, 24),
                    _mm_slli_epi64(second, 32)));
  const __m128i halves = _mm_or_si128(first, shifted);
  const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(halves));
  const auto high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  std::memcpy(w, &low, sizeof low);
  w += kQuadBytes[sequences.twoBytes & 0xF];
  std::memcpy(w, &high, sizeof high);
  return w + kQuadBytes[sequences.twoBytes >> 4];
}

} // namespace

namespace {

// For each set of lengths of four units (bit k: unit k takes two bytes or more; bit 4 + k: three),
// the shuffle that packs their 32-bit lanes, each holding a unit's sequences of every length (see
// MakeSequences): bytes 0 to 2 for three bytes, 1 and 2 for two, byte 3 for one.
constexpr SequenceShuffles MakeFormShuffles() {
  SequenceShuffles table{};
  for (size_t set = 0; set < 256; ++set) {
    size_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t length = 1 + ((set >> k) & 1) + ((set >> (4 + k)) & 1);
      const size_t first = length == 1 ? 3 : 3 - length;
      for (size_t b = 0; b < length; ++b)
        table.order[set][n++] = static_cast<uint8_t>(4 * k + first + b);
    }
    table.bytes[set] = static_cast<uint8_t>(n);
    while (n < 16)
      table.order[set][n++] = 0x80;
  }
  return table;
}
constexpr SequenceShuffles kFormShuffles = MakeFormShuffles();

// Writes the sequences of four units whose lanes `lanes` holds (see kFormShuffles), 16 bytes
// stored; returns the end of the sequences.
[[gnu::target("ssse3")]] unsigned char* PackSequences(__m128i lanes, unsigned lengths,
                                                      unsigned char* w) {
  const __m128i order =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kFormShuffles.order[lengths]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(lanes, order));
  return w + kFormShuffles.bytes[lengths];
}

// The first two bytes of the sequences of the units in the 16-bit lanes of `units`, lowest first:
// 1110xxxx 10yyyyyy, or 110yyyyy 10xxxxxx, or the ASCII unit (lanes of -1 in `ascii`) and 0;
// `last` holds each unit's last byte, 10zzzzzz, and `short16` lanes of -1 for units below 0x800.
[[gnu::always_inline]] inline __m128i FirstTwoBytes(__m128i units, __m128i ascii, __m128i short16,
                                                    __m128i last) {
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i threeFirst = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0)),
      _mm_slli_epi16(
          _mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), six), _mm_set1_epi16(0x80)), 8));
  const __m128i twoFirst = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi16(units, 6), _mm_set1_epi16(0xC0)), _mm_slli_epi16(last, 8));
  return Select(ascii, units, Select(short16, twoFirst, threeFirst));
}

// The sequences of 8 units that take one to three bytes each, those of units 0-3 in the 32-bit
// lanes of `low`, of units 4-7 in those of `high` (see kFormShuffles); which units take two bytes
// or more (`longer`, bit k: unit k) and which three (`three`).
struct TUnitSequences {
  __m128i low;
  __m128i high;
  unsigned longer;
  unsigned three;
};

// Makes the sequences of the 8 units at `p` into `sequences`; false, when the block holds a
// surrogate, or is all ASCII, or all units of three bytes (each of which has a quicker path of its
// own). Each unit's lane holds its 3-byte form, 1110xxxx 10yyyyyy 10zzzzzz, with the 2-byte form's
// lead, 110yyyyy, in its second byte for a unit below 0x800, and the unit itself in the fourth
// byte, which an ASCII unit takes: the first two bytes are made in one 16-bit lane and the other
// two in another, and the two are interleaved.
[[gnu::always_inline]] inline bool MakeSequences(const char16_t* p, TUnitSequences& sequences) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
  const __m128i surrogate = _mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)));
  const __m128i ascii =
      _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
  const __m128i short16 = _mm_cmpeq_epi16(top, zero);
  // Bits 0-7: the ASCII units; bits 8-15: those below 0x800.
  const auto classes = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, short16)));
  if (_mm_movemask_epi8(surrogate) != 0 || (classes & 0xFF) == 0xFF || (classes >> 8) == 0)
    return false;
  sequences.longer = ~classes & 0xFF;
  sequences.three = ~classes >> 8 & 0xFF;
  // 1110xxxx and 10yyyyyy, the latter 110yyyyy below 0x800.
  const __m128i firstTwo = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(static_cast<short>(0x80E0))),
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(units, 2), _mm_set1_epi16(0x3F00)),
                   _mm_and_si128(short16, _mm_set1_epi16(0x4000))));
  // 10zzzzzz and the unit's low byte.
  const __m128i lastTwo =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(units, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80)),
                   _mm_slli_epi16(units, 8));
  sequences.low = _mm_unpacklo_epi16(firstTwo, lastTwo);
  sequences.high = _mm_unpackhi_epi16(firstTwo, lastTwo);
  return true;
}

} // namespace

// Encodes blocks of 8 units that take one to three bytes each (text whose script changes from one
// unit to the next), while 20 units or more are left and until MakeSequences finds a block it
// leaves to another path; blocks of Latin and ASCII between them stay here. A shuffle per four
// units, picked by their lengths, packs their sequences. Each four store 16 bytes and write at
// least 4; the 12 units after the block write at least 12, so the stored bytes beyond a block's
// own fall in their room.
[[gnu::target("ssse3")]] unsigned char* EncodeMixedBlocks(const char16_t*& p, const char16_t* end,
                                                          unsigned char* w) {
  const char16_t* units = p;
  TUnitSequences sequences;
  for (; end - units >= 20 && MakeSequences(units, sequences); units += 8) {
    const unsigned longer = sequences.longer;
    const unsigned three = sequences.three;
    w = PackSequences(sequences.low, (longer & 0xF) | (three & 0xF) << 4, w);
    w = PackSequences(sequences.high, (longer >> 4) | (three & 0xF0), w);
  }
  p = units;
  return w;
}

namespace {

// The sequences of 8 units that take one to three bytes each, made with SSE2 alone and joined in
// pairs: those of units 2k and 2k + 1 in the 64-bit lane k of `pairs` (units 0-3 in pairs[0]),
// the first one's bytes lowest and 0 above the pair's, and the length of each pair in the 32-bit
// lanes of `pairLengths`.
struct TPairedSequences {
  __m128i pairs[2];
  __m128i pairLengths;
};

// Joins the sequences of units in the 32-bit lanes of `sequences` (0 above their bytes) in pairs:
// each odd one is multiplied by 256 to the power of the length of the one before it, which the
// 32-bit lane of `powers` of that one holds.
[[gnu::always_inline]] inline __m128i JoinPairs(__m128i sequences, __m128i powers) {
  const __m128i second = _mm_mul_epu32(_mm_srli_epi64(sequences, 32), powers);
  return _mm_or_si128(_mm_and_si128(sequences, _mm_set1_epi64x(0xFFFFFFFF)), second);
}

// Makes the sequences of the 8 units at `p` into `sequences`; false when the block holds a
// surrogate, or is all ASCII, or all units of three bytes (each of which has a quicker path of its
// own). Each unit's first two bytes are made in one 16-bit lane and its third in another, and the
// two are interleaved into a 32-bit lane per unit before the pairs are joined.
[[gnu::always_inline]] inline bool MakePairedSequences(const char16_t* p,
                                                       TPairedSequences& sequences) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(0x3F);
  const __m128i continuation = _mm_set1_epi16(0x80);
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
  const __m128i ascii =
      _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
  const __m128i short16 = _mm_cmpeq_epi16(top, zero);
  const __m128i surrogate = _mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)));
  if (_mm_movemask_epi8(surrogate) != 0 || _mm_movemask_epi8(ascii) == 0xFFFF ||
      _mm_movemask_epi8(short16) == 0)
    return false;
  // The last byte, 0 where the unit does not take three.
  const __m128i last = _mm_or_si128(_mm_and_si128(units, six), continuation);
  const __m128i first = FirstTwoBytes(units, ascii, short16, last);
  const __m128i third = _mm_andnot_si128(short16, last);
  // 256 to the power of each unit's length: 0x100 in the lower half for ASCII, else 1 or 0x100
  // in the upper half for two or three bytes.
  const __m128i powerLow = _mm_and_si128(ascii, _mm_set1_epi16(0x100));
  const __m128i powerHigh =
      _mm_or_si128(_mm_and_si128(_mm_andnot_si128(ascii, short16), _mm_set1_epi16(1)),
                   _mm_andnot_si128(short16, _mm_set1_epi16(0x100)));
  sequences.pairs[0] =
      JoinPairs(_mm_unpacklo_epi16(first, third), _mm_unpacklo_epi16(powerLow, powerHigh));
  sequences.pairs[1] =
      JoinPairs(_mm_unpackhi_epi16(first, third), _mm_unpackhi_epi16(powerLow, powerHigh));
  // Three bytes, less one for a unit below 0x800 and one more for ASCII, summed over each pair.
  const __m128i lengths = _mm_add_epi16(_mm_set1_epi16(3), _mm_add_epi16(ascii, short16));
  sequences.pairLengths = _mm_madd_epi16(lengths, _mm_set1_epi16(1));
  return true;
}

// Writes the paired sequences of 8 units at `w` with SSE2 alone and returns the end of them: each
// pair is stored with eight bytes where the pairs before it end (the sums of their lengths, made
// in a vector), so that the bytes it does not take are overwritten by the next one; the last one
// stores up to 6 beyond.
[[gnu::always_inline]] inline unsigned char* StorePairs(const TPairedSequences& sequences,
                                                        unsigned char* w) {
  __m128i ends = sequences.pairLengths;
  ends = _mm_add_epi32(ends, _mm_slli_si128(ends, 4));
  ends = _mm_add_epi32(ends, _mm_slli_si128(ends, 8));
  alignas(16) uint32_t places[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(places), _mm_sub_epi32(ends, sequences.pairLengths));
  for (unsigned half = 0; half < 2; ++half) {
    const __m128i pairs = sequences.pairs[half];
    const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(pairs));
    const auto second = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs, pairs)));
    std::memcpy(w + places[2 * half], &first, sizeof first);
    std::memcpy(w + places[2 * half + 1], &second, sizeof second);
  }
  return w + places[3] +
         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sequences.pairLengths, 12)));
}

} // namespace

// Encodes blocks of 8 units that take one to three bytes each with SSE2 alone, as
// EncodeShortBlocks and EncodeMixedBlocks do with a shuffle, while 16 units or more are left and
// until MakePairedSequences finds a block it leaves to another path. A block stores up to 6 bytes
// beyond its own, which the 8 units after it write at least.
unsigned char* EncodeBlocksSse2(const char16_t*& p, const char16_t* end, unsigned char* w) {
  // The stores through `w` could reach `p` itself: a copy stays in a register.
  const char16_t* units = p;
  for (; end - units >= 16; units += 8) {
    TShortSequences shortSequences;
    if (MakeShortSequences(units, shortSequences)) {
      w = StoreShortSequences(shortSequences, w);
      continue;
    }
    TPairedSequences sequences;
    if (!MakePairedSequences(units, sequences))
      break;
    w = StorePairs(sequences, w);
  }
  p = units;
  return w;
}

template DecodePlace DecodeMixedBlocksSsse3<false>(const unsigned char*, const unsigned char*,
                                                   char16_t*);
template DecodePlace DecodeMixedBlocksSsse3<true>(const unsigned char*, const unsigned char*,
                                                  char16_t*);
template DecodePlace DecodeMixedBlocksSse2<false>(const unsigned char*, const unsigned char*,
                                                  char16_t*);
template DecodePlace DecodeMixedBlocksSse2<true>(const unsigned char*, const unsigned char*,
                                                 char16_t*);

} // namespace kestrix::platform::utf8paths

#endif
