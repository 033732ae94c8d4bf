#include "platform/ostext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/platform/utf8reference.h"

namespace kestrix::platform {
namespace {

// Runs `check` once for each width of vectors the codecs may use, narrowing the limit in turn,
// so that the narrower paths are checked on a processor that has wider ones.
template <typename Check> void ForEachVectorWidth(Check check) {
  for (const Utf8Vectors width :
       {Utf8Vectors::Sse2, Utf8Vectors::Baseline, Utf8Vectors::Avx2, Utf8Vectors::Avx512}) {
    SCOPED_TRACE(testing::Message() << "vectors up to " << static_cast<int>(width));
    const Utf8Vectors before = LimitUtf8Vectors(width);
    check();
    LimitUtf8Vectors(before);
  }
}

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string bytes;
  for (const unsigned v : values)
    bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST(Utf8, DecodesAndEncodesTheTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string units;
    bool encodesBack; // Utf16ToUtf8(units) gives `bytes` again
  };
  const Case cases[] = {
      {"empty", "", u"", true},
      {"ascii", "Hello, world!", u"Hello, world!", true},
      {"latin", Bytes({0xC3, 0xA9, 0x74, 0xC3, 0xA9}), u"\u00E9t\u00E9", true},
      {"euro", Bytes({0xE2, 0x82, 0xAC}), u"\u20AC", true},
      {"cjk", Bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}), u"\u4E2D\u6587", true},
      {"emoji", Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600", true},
      {"highest", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF", true},
      {"lone high surrogate", Bytes({0xED, 0xA0, 0x80}), std::u16string(1, char16_t(0xD800)), true},
      {"lone low surrogate", Bytes({0x41, 0xED, 0xB8, 0x80}),
       u"A" + std::u16string(1, char16_t(0xDE00)), true},
      {"pair as two 3-byte forms", Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), u"\U0001F600",
       false},
      {"cut 3-byte form", Bytes({0xE2, 0x82}), u"?", false},
      {"cut 2-byte form", Bytes({0xC3}), u"?", false},
      {"cut 4-byte form before ascii", Bytes({0xF0, 0x9F, 0x98, 0x41}), u"?A", false},
      {"lead without continuation", Bytes({0xC3, 0x41}), u"?A", false},
      {"stray continuation", Bytes({0x80, 0x41}), u"?A", false},
      {"overlong zero", Bytes({0xC0, 0x80}), u"??", false},
      {"overlong slash", Bytes({0xE0, 0x80, 0xAF}), u"???", false},
      {"overlong 4-byte", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), u"????", false},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), u"????", false},
      {"five-byte form", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), u"?????", false},
      {"fe ff", Bytes({0xFE, 0xFF}), u"??", false},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.bytes), c.units);
    if (c.encodesBack) {
      EXPECT_EQ(Utf16ToUtf8(c.units), c.bytes);
    }
  }
}

TEST(Utf8, ValidityAgreesWithTheDecoder) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {Bytes({0xC3, 0xA9}), true},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), true},
      {Bytes({0xED, 0xA0, 0x80}), true}, // single surrogates written by older versions
      {Bytes({0xC0, 0x80}), false},
      {Bytes({0xE2, 0x82}), false},
      {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {Bytes({0x41, 0xBF}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid)
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(Utf8ToUtf16(c.bytes).find(u'?') == std::u16string::npos, c.valid);
  }
}

// The vector paths convert runs of ASCII in blocks; a non-ASCII character at every offset
// around the block sizes must come out in the right place.
TEST(Utf8, NonAsciiCharacterAtEveryOffsetOfALongRun) {
  // Blocks of 16 and, where the processor allows, of 32 after a first block of 16.
  for (size_t at = 0; at < 100; ++at) {
    std::u16string units(100, u'x');
    units[at] = u'\u00E9';
    units += u"\u4E2D\U0001F600tail-of-ascii-text";
    const std::string bytes = Utf16ToUtf8(units);
    EXPECT_EQ(bytes.size(), units.size() + 1 + 2 + 2); // é, the CJK unit, the pair
    EXPECT_EQ(Utf8ToUtf16(bytes), units) << "offset " << at;
    EXPECT_EQ(OsTextToUtf16(Utf16ToOsText(units)), units);
  }
}

// EncodeUtf8 needs exactly the room Utf8Length gives, also where it converts ASCII in blocks
// (the buffer is sized exactly, so the address checker sees any byte written beyond it).
TEST(Utf8, LengthIsWhatTheEncoderWrites) {
  const std::u16string pieces[] = {u"",
                                   u"a",
                                   u"\u00E9",
                                   u"\u4E2D",
                                   u"\U0001F600",
                                   std::u16string(1, char16_t(0xD800)),
                                   u"ascii-run-of-text"};
  std::mt19937 random(27);
  for (int round = 0; round < 500; ++round) {
    std::u16string units;
    for (int n = round % 12; n > 0; --n)
      units += pieces[random() % std::size(pieces)];
    const size_t length = Utf8Length(units.data(), units.size());
    EXPECT_EQ(length, Utf16ToUtf8(units).size());
    const auto out = std::make_unique<char[]>(length);
    EXPECT_EQ(EncodeUtf8(units.data(), units.size(), out.get()), length);
  }
}

// The extent up to the first 0 unit agrees with the encoder on the units before it, with a unit
// of every kind at every offset around the 16-unit blocks it counts at once (a pair may straddle
// a block's end) and in the ASCII runs it counts after a block of ASCII; the plain length counts
// the 0 units as one byte each.
TEST(Utf8, ExtentToTheFirstZeroUnitIsWhatTheEncoderWritesForTheUnitsBeforeIt) {
  const std::u16string specials[] = {std::u16string(1, u'\0'),
                                     u"\u0080",
                                     u"\u07FF",
                                     u"\u0800",
                                     u"\U0001F600",
                                     std::u16string(1, char16_t(0xDBFF)),
                                     std::u16string(1, char16_t(0xDC00)),
                                     std::u16string(1, u'\0') + u"\u00E9"};
  for (const size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{48},
                            size_t{49}, size_t{80}, size_t{81}, size_t{129}, size_t{200}}) {
    for (const std::u16string& special : specials) {
      for (size_t at = 0; at < size; ++at) {
        std::u16string units(size, u'a');
        units.replace(at, 1, special);
        const size_t zero = std::min(units.find(u'\0'), units.size());
        const Utf8Extent extent = Utf8ExtentToZero(units.data(), units.size());
        const std::string row = std::to_string(size) + "/" + std::to_string(at);
        EXPECT_EQ(extent.units, zero) << row;
        EXPECT_EQ(extent.bytes, Utf16ToUtf8(std::u16string_view(units).substr(0, zero)).size())
            << row;
        EXPECT_EQ(Utf8Length(units.data(), units.size()), Utf16ToUtf8(units).size()) << row;
      }
    }
  }
  // A text longer than the count takes in one round of blocks, its 0 unit near the end.
  std::u16string mixed;
  while (mixed.size() < 200000)
    mixed += u"plain text, caf\u00E9 \u4E2D\u6587 ";
  const size_t zero = mixed.size() - 5;
  mixed[zero] = 0;
  const Utf8Extent extent = Utf8ExtentToZero(mixed.data(), mixed.size());
  EXPECT_EQ(extent.units, zero);
  EXPECT_EQ(extent.bytes, Utf16ToUtf8(std::u16string_view(mixed).substr(0, zero)).size());
  EXPECT_EQ(Utf8Length(mixed.data(), mixed.size()), Utf16ToUtf8(mixed).size());
}

// Expects both encoders to write `units` as they write each piece alone (the unit at `at` is
// one piece of `atLength` units), into buffers of exactly the room needed.
void ExpectEncodedAsPieces(const std::u16string& units, size_t at, size_t atLength) {
  std::string expected;
  std::string expectedOs;
  for (size_t k = 0; k < units.size(); k += k == at ? atLength : 1) {
    const std::u16string_view one(units.data() + k, k == at ? atLength : 1);
    expected += Utf16ToUtf8(one);
    expectedOs += Utf16ToOsText(one);
  }
  const auto out = std::make_unique<char[]>(expected.size());
  ASSERT_EQ(EncodeUtf8(units.data(), units.size(), out.get()), expected.size());
  EXPECT_EQ(std::string(out.get(), expected.size()), expected);
  const auto outOs = std::make_unique<char[]>(expectedOs.size());
  ASSERT_EQ(EncodeOsText(units.data(), units.size(), outOs.get()), expectedOs.size());
  EXPECT_EQ(std::string(outOs.get(), expectedOs.size()), expectedOs);
}

// The encoders write runs of three-byte units (CJK) in blocks; a unit of another length at every
// offset of such a run must come out as it does alone, into a buffer of exactly the room needed.
TEST(Utf8, OtherUnitAtEveryOffsetOfAThreeByteRun) {
  const std::u16string others[] = {u"a", u"\u00E9", u"\U0001F600",
                                   std::u16string(1, char16_t(0xD800)),
                                   std::u16string(1, char16_t(0xDC80))};
  for (const std::u16string& other : others) {
    for (size_t at = 0; at < 30; ++at) {
      std::u16string units(30, u'\u4E2D');
      units.replace(at, 1, other);
      SCOPED_TRACE(testing::Message() << "unit " << int(other[0]) << " at " << at);
      ExpectEncodedAsPieces(units, at, other.size());
    }
  }
}

// Units of one and two bytes (Latin text) are also written in blocks where the processor allows;
// every mix of the two, with a longer unit at every offset, must come out as each unit alone.
TEST(Utf8, OtherUnitAtEveryOffsetOfALatinRun) {
  const std::u16string runs[] = {u"d\u00E9j\u00E0 vu, c\u0153ur d'un \u00E9t\u00E9 \u07FF\u0080",
                                 std::u16string(40, u'\u00FC'), std::u16string(100, u'z')};
  const std::u16string others[] = {u"\u00E9", u"\u2019", u"\U0001F600",
                                   std::u16string(1, char16_t(0xD800)),
                                   std::u16string(1, char16_t(0xDC80))};
  for (const std::u16string& run : runs) {
    for (const std::u16string& other : others) {
      for (size_t at = 0; at < run.size(); ++at) {
        std::u16string units = run;
        units.replace(at, 1, other);
        SCOPED_TRACE(testing::Message() << "unit " << int(other[0]) << " at " << at);
        ExpectEncodedAsPieces(units, at, other.size());
      }
    }
  }
  // Every set of two-byte units in a block, at random.
  const char16_t shortUnits[] = {u'a', u'\u007F', u'\u0080', u'\u00E9', u'\u07FF'};
  std::mt19937 random(62);
  for (int round = 0; round < 300; ++round) {
    std::u16string units(16 + random() % 48, u' ');
    for (char16_t& unit : units)
      unit = shortUnits[random() % std::size(shortUnits)];
    ExpectEncodedAsPieces(units, units.size(), 0);
  }
}

// `count` copies of `text` one after the other.
template <class TText> TText Repeated(const TText& text, size_t count) {
  TText repeated;
  for (size_t k = 0; k < count; ++k)
    repeated += text;
  return repeated;
}

// Expects both decoders to write what the plain reference writes for `bytes`, read from a buffer
// that holds them and then `after` (no more) into buffers of exactly one unit per byte: the
// address sanitizer sees a read beyond the buffer or a store beyond the units, and `after` is
// what a read beyond the text, which the sanitizer cannot see in a masked load, would find.
void ExpectDecodedAsReference(const std::string& bytes, const std::string& after = "") {
  const auto in = std::make_unique<char[]>(bytes.size() + after.size());
  std::copy(after.begin(), after.end(), std::copy(bytes.begin(), bytes.end(), in.get()));
  const auto out = std::make_unique<char16_t[]>(bytes.size());
  const size_t units = DecodeUtf8(in.get(), bytes.size(), out.get());
  EXPECT_EQ(std::u16string(out.get(), units), test::ReferenceDecode(bytes, false));
  const size_t osUnits = DecodeOsText(in.get(), bytes.size(), out.get());
  EXPECT_EQ(std::u16string(out.get(), osUnits), test::ReferenceDecode(bytes, true));
}

// Expects both encoders to write what the plain reference writes for `units`, into buffers of
// exactly that size, and the length count to agree.
void ExpectEncodedAsReference(std::u16string_view units) {
  const std::string expected = test::ReferenceEncode(units, false);
  EXPECT_EQ(Utf8Length(units.data(), units.size()), expected.size());
  const auto out = std::make_unique<char[]>(expected.size());
  ASSERT_EQ(EncodeUtf8(units.data(), units.size(), out.get()), expected.size());
  EXPECT_EQ(std::string(out.get(), expected.size()), expected);
  const std::string expectedOs = test::ReferenceEncode(units, true);
  const auto outOs = std::make_unique<char[]>(expectedOs.size());
  ASSERT_EQ(EncodeOsText(units.data(), units.size(), outOs.get()), expectedOs.size());
  EXPECT_EQ(std::string(outOs.get(), expectedOs.size()), expectedOs);
}

// The decoders take runs of one script in blocks of 16 bytes or more (four emoji at a time); a
// sequence that is well-formed, cut, or ill-formed, at every offset of such a run (so across each
// block's end) and at the very end of the text, must read as the plain reference reads it.
TEST(Utf8, SequenceAtEveryOffsetOfARunDecodesAsTheReference) {
  ForEachVectorWidth([] {
    const std::string runs[] = {"a", Bytes({0xC3, 0xA9}), Bytes({0xE4, 0xB8, 0xAD}),
                                Bytes({0xF0, 0x9F, 0x98, 0x80}),
                                "a" + Bytes({0xC3, 0xA9, 0xE4, 0xB8, 0xAD})};
    const std::string sequences[] = {"z",
                                     Bytes({0xC5, 0x93}),
                                     Bytes({0xE2, 0x80, 0x99}),
                                     Bytes({0xF4, 0x8F, 0xBF, 0xBF}),
                                     Bytes({0xC3}),                   // cut 2-byte form
                                     Bytes({0xE4, 0xB8}),             // cut 3-byte form
                                     Bytes({0xF0, 0x9F, 0x98}),       // cut 4-byte form
                                     Bytes({0x80}),                   // stray continuation
                                     Bytes({0xC0, 0x80}),             // overlong 2-byte form
                                     Bytes({0xE0, 0x80, 0xAF}),       // overlong 3-byte form
                                     Bytes({0xF0, 0x8F, 0xBF, 0xBF}), // overlong 4-byte form
                                     Bytes({0xF4, 0x90, 0x80, 0x80}), // above U+10FFFF
                                     Bytes({0xED, 0xA0, 0x80}),       // single surrogate
                                     Bytes({0xED, 0xB0, 0x80}),
                                     Bytes({0xFF})};
    for (const std::string& run : runs) {
      for (const std::string& sequence : sequences) {
        for (size_t count = 0; count * run.size() < 72; ++count) {
          const std::string before = Repeated(run, count);
          SCOPED_TRACE(testing::PrintToString(before + sequence));
          ExpectDecodedAsReference(before + sequence);
          ExpectDecodedAsReference(before + sequence + before + run + run);
        }
      }
    }
  });
}

// Sequences that blocks of mixed text meet: well-formed ones at the edges of their ranges, cut
// ones, and ill-formed ones of every kind the blocks look for.
const std::string kBlockSequences[] = {
    Bytes({0xC2, 0x80}),
    Bytes({0xDF, 0xBF}),
    Bytes({0xE0, 0xA0, 0x80}), // lowest 3-byte form
    Bytes({0xE1, 0x80, 0x80}),
    Bytes({0xED, 0x9F, 0xBF}), // highest below the surrogates
    Bytes({0xEE, 0x80, 0x80}),
    Bytes({0xEF, 0xBF, 0xBF}),
    Bytes({0xF0, 0x9F, 0x98, 0x80}),
    Bytes({0xE4, 0xB8, 0xAD, 0x80}), // a character, then a stray continuation
    Bytes({0x80}),                   // stray continuation
    Bytes({0xC3}),                   // cut 2-byte form
    Bytes({0xE4, 0xB8}),             // cut 3-byte form
    Bytes({0xE4}),
    Bytes({0xF0, 0x9F, 0x98}), // cut 4-byte form
    Bytes({0xC0, 0x80}),       // overlong 2-byte forms
    Bytes({0xC1, 0xBF}),
    Bytes({0xE0, 0x80, 0x80}), // overlong 3-byte forms
    Bytes({0xE0, 0x9F, 0xBF}),
    Bytes({0xED, 0xA0, 0x80}), // single surrogates: read by the UTF-8 decoder only
    Bytes({0xED, 0xBF, 0xBF}),
    Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),
    Bytes({0xFF})};

// Text that changes script every few characters is decoded in blocks of 32 bytes that follow one
// another at a fixed stride from the first non-ASCII byte; a character cut by a block's end is
// written with its block and taken back when the next block does not go on with it. A sequence
// that is well-formed, cut or ill-formed, at every offset of the first blocks, with mixed text
// after it or at the very end, must read as the plain reference reads it.
TEST(Utf8Blocks, SequenceAtEveryOffsetOfMixedTextDecodesAsTheReference) {
  ForEachVectorWidth([] {
    // Per 16 bytes: six ASCII, two accented Latin and two CJK characters.
    const std::string mixed = "ab" + Bytes({0xC3, 0xA9}) + "cd" + Bytes({0xE4, 0xB8, 0xAD}) + "ef" +
                              Bytes({0xC5, 0x93, 0xE6, 0x96, 0x87});
    const std::string leadIns[] = {"", Bytes({0xC3, 0xA9}), Bytes({0xE4, 0xB8, 0xAD})};
    for (const std::string& leadIn : leadIns) {
      for (const std::string& sequence : kBlockSequences) {
        for (size_t offset = 0; offset < 72; ++offset) {
          const std::string before = leadIn + std::string(offset, 'x');
          SCOPED_TRACE(testing::PrintToString(before + sequence));
          ExpectDecodedAsReference(before + sequence);
          ExpectDecodedAsReference(before + sequence + Repeated(mixed, 4));
          ExpectDecodedAsReference(before + sequence + mixed.substr(0, 13));
        }
      }
    }
  });
}

// Words of ASCII, accented Latin, CJK and emoji with ill-formed bytes here and there: every
// fault meets blocks at another offset and after another character cut by a block's end, and
// faults that come often make the blocks pause.
TEST(Utf8Blocks, MixedWordsWithFaultsDecodeAsTheReference) {
  ForEachVectorWidth([] {
    const std::string characters[] = {"a",
                                      " ",
                                      Bytes({0xC3, 0xA9}),
                                      Bytes({0xC5, 0x93}),
                                      Bytes({0xE4, 0xB8, 0xAD}),
                                      Bytes({0xE0, 0xA4, 0x85}),
                                      Bytes({0xED, 0x95, 0x9C}),
                                      Bytes({0xED, 0xA0, 0x80}),
                                      Bytes({0xF0, 0x9F, 0x98, 0x80})};
    const std::string faults[] = {Bytes({0x80}),
                                  Bytes({0xC3}),
                                  Bytes({0xE4, 0xB8}),
                                  Bytes({0xC0, 0x80}),
                                  Bytes({0xE0, 0x80, 0x80}),
                                  Bytes({0xFE})};
    std::mt19937 random(1216);
    for (int round = 0; round < 3000; ++round) {
      std::string bytes;
      // Every eighth text is long enough for the blocks to pause and go on again.
      const size_t words = random() % (round % 8 == 0 ? 240 : 24);
      for (size_t w = 0; w < words; ++w) {
        const std::string& character = characters[random() % std::size(characters)];
        bytes += Repeated(character, 1 + random() % 6);
        if (random() % 8 == 0)
          bytes += faults[random() % std::size(faults)];
      }
      SCOPED_TRACE(testing::PrintToString(bytes));
      ExpectDecodedAsReference(bytes);
    }
  });
}

// `size` bytes of whole characters that change script from one to the next (ASCII, 2- and 3-byte
// forms), starting with a 2-byte form where there is room for one, so that blocks start at the
// text's first byte; ASCII fills the last bytes that no further character fits in.
std::string MixedOfSize(size_t size) {
  const std::string characters[] = {
      Bytes({0xC3, 0xA9}),       "a", Bytes({0xE4, 0xB8, 0xAD}), "bc", Bytes({0xC5, 0x93}),
      Bytes({0xE6, 0x96, 0x87}), "d", Bytes({0xE3, 0x80, 0x82}), "ef"};
  std::string text;
  for (size_t k = 0; text.size() + characters[k % std::size(characters)].size() <= size; ++k)
    text += characters[k % std::size(characters)];
  text.resize(size, 'x');
  return text;
}

// Where the processor has AVX-512 the blocks are 64 bytes long and a block of ASCII stays in the
// blocks. A sequence at every offset of the first three blocks (in both halves of each block and
// across each block's end), at the very end of the text, before more mixed text, or before ASCII
// longer than a block, must read as the plain reference reads it.
TEST(Utf8Blocks, SequenceAtEveryOffsetOfThreeWideBlocksDecodesAsTheReference) {
  ForEachVectorWidth([] {
    const std::string rests[] = {"", MixedOfSize(150), std::string(140, 'y') + MixedOfSize(70)};
    for (const std::string& sequence : kBlockSequences) {
      for (size_t offset = 0; offset <= 140; ++offset) {
        const std::string before = MixedOfSize(offset);
        for (const std::string& rest : rests) {
          SCOPED_TRACE(testing::PrintToString(before + sequence + rest));
          ExpectDecodedAsReference(before + sequence + rest);
        }
      }
    }
  });
}

// A block reads two bytes past its end, for the character cut by it; where fewer are left, the
// narrower blocks stop and the widest one reads only the bytes of the text, and a character that
// the text's end cuts is not written. Text that ends 0 to 3 bytes after the end of its first or
// second block of 16, 32 or 64 bytes, with a sequence at every offset of the last few bytes
// before, must read as the plain reference reads it, also when the bytes after it in memory would
// go on with its last character.
TEST(Utf8Blocks, TextEndingJustAfterABlockDecodesAsTheReference) {
  ForEachVectorWidth([] {
    for (const size_t block : {16, 32, 64}) {
      for (const size_t blocks : {1, 2}) {
        for (size_t size = block * blocks; size < block * blocks + 4; ++size) {
          for (const std::string& sequence : kBlockSequences) {
            for (size_t offset = std::min<size_t>(56, size - 8); offset < size; ++offset) {
              const std::string whole = MixedOfSize(offset) + sequence + MixedOfSize(80);
              const std::string text = whole.substr(0, size);
              SCOPED_TRACE(testing::PrintToString(text));
              ExpectDecodedAsReference(text);
              ExpectDecodedAsReference(text, whole.substr(size));
            }
          }
        }
      }
    }
  });
}

// The encoders take runs of one kind of unit in blocks of 8 units or more (four pairs at a time);
// a unit of another kind, a pair, a lone surrogate or an escaped byte, at every offset of such a
// run and at the very end of the text, must come out as the plain reference writes it.
TEST(Utf8, UnitAtEveryOffsetOfARunEncodesAsTheReference) {
  ForEachVectorWidth([] {
    const std::u16string runs[] = {u"a",          u"\u00E9",        u"\u4E2D",
                                   u"\U0001F600", u"a\u00E9\u4E2D", u"a\u00E9\u4E2D\U0001F600"};
    // Units of every length, the highest pair, lone surrogates, the lowest and highest escapes.
    const std::u16string others[] = {u"z",      u"\u0080", u"\u07FF",
                                     u"\u0800", u"\uFFFF", u"\U0010FFFF"};
    const char16_t lone[] = {0xD800, 0xDBFF, 0xDC00, 0xDC80, 0xDCFF};
    std::vector<std::u16string> units(std::begin(others), std::end(others));
    for (const char16_t unit : lone)
      units.emplace_back(1, unit);
    for (const std::u16string& run : runs) {
      for (const std::u16string& other : units) {
        for (size_t count = 0; count * run.size() < 40; ++count) {
          const std::u16string before = Repeated(run, count);
          SCOPED_TRACE(testing::Message() << "unit " << int(other[0]) << " after " << count);
          ExpectEncodedAsReference(before + other);
          ExpectEncodedAsReference(before + other + before + run + run);
        }
      }
    }
  });
}

// The 16-byte block decoders and the 8-unit block encoders pack each block's characters or
// sequences by the lengths in it (with SSE2 alone, by stores where the ones before end, the
// Latin encoder by joining pairs of units). Every mix of lengths in a block of 8 characters
// (with the lowest and highest unit of each length), followed by another mix that ends exactly
// where the blocks need room after them or by more text, must read and write as the plain
// reference does.
TEST(Utf8Blocks, EveryMixOfLengthsInABlockConvertsAsTheReference) {
  ForEachVectorWidth([] {
    const char16_t byLength[3][2] = {{u'a', 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}};
    constexpr int kMixes = 3 * 3 * 3 * 3 * 3 * 3 * 3 * 3;
    // The 8 units of a mix: digit k (base 3) is the length of unit k, less one.
    const auto mix = [&](int number) {
      std::u16string units;
      for (int k = 0; k < 8; ++k, number /= 3)
        units += byLength[number % 3][k % 2];
      return units;
    };
    for (int number = 0; number < kMixes; ++number) {
      const std::u16string block = mix(number);
      const std::u16string units = block + mix(kMixes - 1 - number);
      SCOPED_TRACE(testing::Message() << "mix " << number);
      ExpectEncodedAsReference(units);
      ExpectEncodedAsReference(units + u"xyz");
      const std::string bytes = test::ReferenceEncode(units, false);
      ExpectDecodedAsReference(bytes);
      ExpectDecodedAsReference(bytes + test::ReferenceEncode(block, false));
    }
  });
}

TEST(OsText, EscapesEveryByteThatIsNotUtf8) {
  const struct {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"name.txt", u"name.txt"},
      {Bytes({0x66, 0xE9, 0x65}), std::u16string{u'f', char16_t(0xDCE9), u'e'}},
      {Bytes({0xE2, 0x82}), std::u16string{char16_t(0xDCE2), char16_t(0xDC82)}},
      {Bytes({0xC0, 0x80}), std::u16string{char16_t(0xDCC0), char16_t(0xDC80)}},
      // A surrogate's 3-byte form is not UTF-8 in a file name: escaped, not read as U+D800.
      {Bytes({0xED, 0xA0, 0x80}),
       std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)}},
      {Bytes({0xC3, 0xA9, 0xFF}), std::u16string{u'\u00E9', char16_t(0xDCFF)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsTextToUtf16(c.bytes), c.units) << testing::PrintToString(c.bytes);
    EXPECT_EQ(Utf16ToOsText(c.units), c.bytes);
  }
}

TEST(OsText, UnitsOutsideTheEscapeRangeAreWrittenAsUtf8) {
  // U+DC41 is no escape (escapes stand for bytes 0x80..0xFF), and a pair stays a pair.
  const std::u16string lone{char16_t(0xDC41)};
  EXPECT_EQ(Utf16ToOsText(lone), Bytes({0xED, 0xB1, 0x81}));
  const std::u16string pair{char16_t(0xD800), char16_t(0xDC80)};
  EXPECT_EQ(Utf16ToOsText(pair), Bytes({0xF0, 0x90, 0x82, 0x80}));
}

TEST(OsText, RandomByteStringsRoundTrip) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 80);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string pieces[] = {Bytes({0xC3, 0xA9}), Bytes({0xE4, 0xB8, 0xAD}),
                                Bytes({0xF0, 0x9F, 0x98, 0x80}), Bytes({0xED, 0xA0, 0x80})};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      // Mix valid sequences, ASCII and arbitrary bytes so that both paths meet at every border.
      switch (kind(random)) {
      case 0:
        bytes += pieces[static_cast<size_t>(byte(random)) % 4];
        break;
      case 1:
        bytes.push_back(static_cast<char>(byte(random) & 0x7F));
        break;
      default:
        bytes.push_back(static_cast<char>(byte(random)));
      }
    }
    const std::u16string units = OsTextToUtf16(bytes);
    ASSERT_EQ(Utf16ToOsText(units), bytes) << testing::PrintToString(bytes);
    if (IsValidUtf8(bytes.data(), bytes.size()) && bytes.find('\xED') == std::string::npos) {
      ASSERT_EQ(units, Utf8ToUtf16(bytes));
    }
  }
}

// The encoders take text that changes script every few units 16 units at a time, and the count
// 32 at a time (16 pairs at a time), where the processor allows: a unit of every kind at every
// offset of such blocks of every mix, in texts of every length around the blocks' need for room
// after them, must come out as the plain reference writes it, into buffers of exactly that size,
// and must be counted as written; a 0 unit ends the extent there.
TEST(Utf8, EveryKindAtEveryOffsetOfMixedBlocksEncodesAsTheReference) {
  ForEachVectorWidth([] {
    const std::u16string backgrounds[] = {
        u"a\u00E9\u4E2D",                            // the length changes at every unit
        u"abcdef\u00E0\u00FC\u8F6F\u4EF6",           // six ASCII, two Latin, two CJK
        u"word \u00E9t\u00E9 \u4E2D\u6587\u3002 ok", // words of each script
        u"\u4E2D",                                   // CJK only
        u"\u07FF\u0080",                             // Latin only, the extremes of two bytes
        u"\u00E9" + std::u16string(47, u'x'),        // ASCII after a block's only other unit
        u"\U0001F600",                               // pairs only (emoji)
    };
    // Units of every length and their limits, lone surrogates, escapes, a 0 unit; and a pair.
    const char16_t singles[] = {0x7F,   0x80,   0x7FF,  0x800,  0xFFFF, 0xD800,
                                0xDBFF, 0xDC00, 0xDC80, 0xDFFF, 0};
    std::vector<std::u16string> kinds{u"\U0010FFFF"};
    for (const char16_t unit : singles)
      kinds.emplace_back(1, unit);
    // Every length, plain; lengths around the ends of blocks and of their room, with each kind.
    for (const std::u16string& background : backgrounds) {
      for (size_t size = 1; size <= 96; ++size)
        ExpectEncodedAsReference(Repeated(background, size).substr(0, size));
      for (const size_t size : {16, 17, 28, 29, 31, 32, 33, 43, 44, 45, 47, 48, 49, 63, 64}) {
        const std::u16string text = Repeated(background, size).substr(0, size);
        for (const std::u16string& kind : kinds) {
          for (size_t at = 0; at < size; ++at) {
            std::u16string units = text;
            units.replace(at, 1, kind);
            SCOPED_TRACE(testing::Message() << "unit " << int(kind[0]) << " at " << at << " of "
                                            << size << " after " << int(background[0]));
            ExpectEncodedAsReference(units);
            const size_t zero = std::min(units.find(u'\0'), units.size());
            const Utf8Extent extent = Utf8ExtentToZero(units.data(), units.size());
            EXPECT_EQ(extent.units, zero);
            EXPECT_EQ(extent.bytes, test::ReferenceEncode(units.substr(0, zero), false).size());
          }
        }
      }
    }
  });
}

// The widest paths encode 32 units a step and store whole vectors, up to 48 bytes beyond a step's
// own, while the units after it have that room, and exactly what a step writes near the end; the
// count takes 64 units a step where none is 0 or from 0xD800 on and looks one unit past each 32
// for the low half of a pair.

// Expects both encoders to write what the plain reference writes for `units` and to leave every
// byte after that as it was, in a buffer with room to spare.
void ExpectWrittenWithinTheirBytes(std::u16string_view units) {
  constexpr char kUntouched = '\xA5';
  constexpr size_t kSpare = 64;
  for (const bool lossless : {false, true}) {
    const std::string expected = test::ReferenceEncode(units, lossless);
    std::string out(expected.size() + kSpare, kUntouched);
    const size_t written = lossless ? EncodeOsText(units.data(), units.size(), out.data())
                                    : EncodeUtf8(units.data(), units.size(), out.data());
    ASSERT_EQ(written, expected.size());
    EXPECT_EQ(out, expected + std::string(kSpare, kUntouched));
  }
}

// A step that ends in ASCII, followed by nothing but ASCII, is the one whose stores reach
// furthest beyond its own bytes: texts of every length whose first step or steps mix the
// lengths and whose rest is ASCII write nothing beyond their bytes.
TEST(Utf8, EncodersWriteNothingBeyondTheirBytes) {
  ForEachVectorWidth([] {
    const std::u16string starts[] = {
        u"\u00E9", u"\u4E2D", Repeated(std::u16string(u"a\u00E9\u4E2D"), 11),
        std::u16string(16, u'\u4E2D') + std::u16string(16, u'x') + u"\u07FF"};
    for (const std::u16string& start : starts) {
      for (size_t size = start.size(); size <= 160; ++size) {
        std::u16string units = start;
        units.resize(size, u'x');
        SCOPED_TRACE(testing::Message() << size << " units after " << int(start[0]));
        ExpectWrittenWithinTheirBytes(units);
      }
    }
  });
}

// A high surrogate that ends the units given, with a low one after them in memory, is a lone
// surrogate: counted and written as three bytes, at every length around the steps of 32 and 64.
TEST(Utf8, HighSurrogateAtTheEndIsLoneThoughALowOneFollowsInMemory) {
  ForEachVectorWidth([] {
    const std::u16string backgrounds[] = {u"x", u"a\u00E9\u4E2D", u"\U0001F600"};
    for (const std::u16string& background : backgrounds) {
      for (size_t size = 1; size <= 130; ++size) {
        std::u16string units = Repeated(background, size).substr(0, size - 1);
        units += {char16_t(0xD800), char16_t(0xDC00), u'x'};
        const std::u16string_view given(units.data(), size);
        SCOPED_TRACE(testing::Message() << size << " units of " << int(background[0]));
        ExpectEncodedAsReference(given);
        const Utf8Extent extent = Utf8ExtentToZero(given.data(), given.size());
        EXPECT_EQ(extent.units, size);
        EXPECT_EQ(extent.bytes, test::ReferenceEncode(given, false).size());
      }
    }
  });
}

// The codecs held to one width of vectors, for each width; a width that the processor lacks is
// skipped, since held to it the codecs would run the paths of a narrower one.
class Utf8AtWidth : public testing::TestWithParam<Utf8Vectors> {
protected:
  void SetUp() override {
    if (ProcessorUtf8Vectors() < GetParam())
      GTEST_SKIP() << "this processor lacks the vectors of this width";
    mBefore = LimitUtf8Vectors(GetParam());
  }
  void TearDown() override {
    if (!IsSkipped())
      LimitUtf8Vectors(mBefore);
  }

private:
  Utf8Vectors mBefore = Utf8Vectors::Avx512;
};

// Text of each script, with a sequence that is ill-formed, cut or a surrogate's form across the
// end of each block of 16, 32 and 64 bytes (and of the second of 64), reads as the plain
// reference reads it; units of each script with a lone surrogate, or a pair split by the end of
// each block of 8, 16 and 32 units, write as the reference writes them.
TEST_P(Utf8AtWidth, ScriptsWithFaultsAndSurrogatesAtBlockEndsConvertAsTheReference) {
  const std::u16string scripts[] = {u"plain ascii ",
                                    u"d\u00E9j\u00E0 vu, gr\u00FC\u00DFe ",
                                    u"\u8F6F\u4EF6\u66F4\u65B0",
                                    u"\U0001F600\U0001F389",
                                    u"a\u00E9\u4E2D",
                                    u"word \u00E9t\u00E9 \u4E2D\u6587 "};
  const std::string faults[] = {Bytes({0x80}),
                                Bytes({0xC3}),
                                Bytes({0xE4, 0xB8}),
                                Bytes({0xF0, 0x9F, 0x98}),
                                Bytes({0xC0, 0x80}),
                                Bytes({0xE0, 0x80, 0xAF}),
                                Bytes({0xED, 0xA0, 0x80}),
                                Bytes({0xED, 0xB0, 0x80}),
                                Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),
                                Bytes({0xFF})};
  const std::u16string surrogates[] = {std::u16string(1, char16_t(0xD800)),
                                       std::u16string(1, char16_t(0xDFFF)), u"\U0001F600"};
  for (const std::u16string& script : scripts) {
    const std::u16string units = Repeated(script, 200 / script.size());
    const std::string bytes = test::ReferenceEncode(units, false);
    for (const size_t end : {16, 32, 64, 128}) {
      for (size_t at = end - 3; at <= end + 1; ++at) {
        for (const std::string& fault : faults) {
          std::string text = bytes;
          text.insert(at, fault);
          SCOPED_TRACE(testing::PrintToString(text.substr(0, at + fault.size())));
          ExpectDecodedAsReference(text);
          ExpectDecodedAsReference(text.substr(0, at + fault.size()));
        }
      }
    }
    for (const size_t end : {8, 16, 32, 64}) {
      for (size_t at = end - 2; at <= end; ++at) {
        for (const std::u16string& surrogate : surrogates) {
          std::u16string text = units;
          text.insert(at, surrogate);
          SCOPED_TRACE(testing::Message() << "unit " << int(surrogate[0]) << " at " << at);
          ExpectEncodedAsReference(text);
          ExpectEncodedAsReference(std::u16string_view(text).substr(0, at + 1));
        }
      }
    }
  }
}

// The name of a width in the tests' names.
std::string NameOfWidth(const testing::TestParamInfo<Utf8Vectors>& info) {
  const char* const names[] = {"Sse2", "Ssse3", "Avx2", "Avx512"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Widths, Utf8AtWidth,
                         testing::Values(Utf8Vectors::Sse2, Utf8Vectors::Baseline,
                                         Utf8Vectors::Avx2, Utf8Vectors::Avx512),
                         NameOfWidth);

} // namespace
} // namespace kestrix::platform
