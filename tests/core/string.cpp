// TString: buffer sharing, construction, comparison, concatenation, search and sub-strings.
#include "core/string.h"

#include "core/allocation.h"
#include "core/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrix {
namespace {

// Takes the string by reference, so reading the count does not add a holder.
int32_t CountOf(const TString& text) {
  return text.Buffer()->refCount;
}

// Keeps zero units inside the text, so a comparison of the results sees units that TString's own
// comparison would stop before.
std::u16string Units(const TString& text) {
  return text.ToStdWString();
}

TEST(TString, DefaultConstructedStringsShareTheImmortalEmptyBuffer) {
  const TString a;
  // Read before b and c exist, so that the later check shows that neither of them changed it.
  const int32_t count = CountOf(a);
  const TString b;
  const TString c(b);
  EXPECT_EQ(a.Buffer(), b.Buffer());
  EXPECT_EQ(a.Buffer(), TStringBuffer::Immortal());
  EXPECT_EQ(c.Buffer(), TStringBuffer::Immortal());
  EXPECT_EQ(CountOf(a), count) << "the shared empty buffer's count never changes";
  EXPECT_EQ(count, TStringBuffer::kImmortalCount);
  // The byte length includes the terminator: no units and one 0 unit make 2 bytes, while Length
  // leaves the terminator out.
  EXPECT_EQ(a.ByteLength(), 2);
  EXPECT_EQ(a.Length(), 0);
  EXPECT_EQ(a.Data()[0], 0);
}

TEST(TString, EmptyStringStartUpIsCounted) {
  // An assertion rather than an expectation, because the last check dereferences the singleton.
  ASSERT_NE(detail::gEmptyString, nullptr) << "the start-up of this file ran";
  TString* const singleton = detail::gEmptyString;
  InitEmptyStringSingleton();
  ReleaseEmptyStringSingleton();
  EXPECT_EQ(detail::gEmptyString, singleton) << "a balanced pair keeps the singleton";
  EXPECT_EQ(TString().Buffer(), singleton->Buffer());
}

TEST(TString, CopiesShareTheBufferAndCountHolders) {
  TString a("shared text");
  EXPECT_EQ(CountOf(a), 1);
  {
    const TString b(a);
    // c starts on the shared empty buffer; the assignment moves it to a's buffer as the third
    // holder.
    TString c;
    c = b;
    EXPECT_EQ(b.Buffer(), a.Buffer());
    EXPECT_EQ(c.Buffer(), a.Buffer());
    EXPECT_EQ(CountOf(a), 3);
  }
  EXPECT_EQ(CountOf(a), 1);
  // The move hands over a's share instead of adding one, so the count stays at 1.
  TString moved(std::move(a));
  EXPECT_EQ(CountOf(moved), 1);
  EXPECT_TRUE(a.IsEmpty()) << "a moved-from string is empty and still usable";
  a = moved;
  EXPECT_EQ(CountOf(moved), 2);
}

// Each char is widened as a signed value: 0xE9 is -23 and becomes 0xFFE9, while 0x7F stays 0x007F.
// Narrow text above 0x7F therefore does not become the Latin-1 character of the same number.
TEST(TString, NarrowTextIsSignExtended) {
  EXPECT_EQ(Units(TString("A\xE9")), (std::u16string{0x0041, 0xFFE9}));
  EXPECT_EQ(Units(TString("\x7F\x80\xFF")), (std::u16string{0x007F, 0xFF80, 0xFFFF}));
  EXPECT_EQ(TString(static_cast<const char*>(nullptr)).Length(), 0);
  // With an explicit count a zero char is an ordinary unit and does not end the text.
  EXPECT_EQ(Units(TString::FromCharsN("a\0b", 3)), (std::u16string{u'a', 0, u'b'}));
  EXPECT_EQ(TString::FromCharsN("abc", 0).Length(), 0);
}

TEST(TString, WideConstructionStopsAtTheFirstZeroOrTheLimit) {
  const struct {
    const char16_t* text;
    int32_t n;
    std::u16string expected;
  } cases[] = {
      {u"abc", 2, u"ab"},  {u"abc", 10, u"abc"}, {u"abc", 0, u""},
      {u"a\0bc", 4, u"a"}, {nullptr, 3, u""},
  };
  // The limit is an upper bound: 10 units asked of "abc" give 3, and 4 units asked of "a\0bc" give
  // only "a". A null pointer gives an empty string whatever the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(Units(TString::FromWideN(c.text, c.n)), c.expected) << c.n;
  }
  EXPECT_EQ(Units(TString::FromWide(u"wide")), u"wide");
  EXPECT_EQ(Units(TString::FromWideText({u"record", 3})), u"rec");
  EXPECT_EQ(Units(TString(u"literal")), u"literal");
}

TEST(TString, StdWStringKeepsEmbeddedZeroUnits) {
  const std::u16string text(u"a\0b", 3);
  const TString converted = TString::FromStdWString(text);
  // The length comes from the buffer's size, not from a scan for the first zero. A string with a
  // zero inside keeps all 3 units but is not well formed.
  EXPECT_EQ(converted.Length(), 3);
  EXPECT_EQ(converted.ToStdWString(), text);
  EXPECT_FALSE(converted.IsWellFormed());
  EXPECT_TRUE(TString("ok").IsWellFormed());
  EXPECT_TRUE(TString().IsWellFormed());
}

TEST(TString, SelfRelativeRecordsReadTheirTextAtTheOffset) {
  struct TRecord {
    TSelfRelativeText plain;
    TSelfRelativeTextN counted;
    char16_t text[8];
  } record{};
  // Six units are copied into a zeroed array of eight, so zeros follow the last letter.
  std::u16string_view(u"abc\0de", 6).copy(record.text, 6);
  // Each offset counts from the start of the sub-record that holds it, not from the start of
  // TRecord, so the two fields need different values to reach the same text.
  record.plain.textOffset = offsetof(TRecord, text) - offsetof(TRecord, plain);
  record.counted.textOffset = offsetof(TRecord, text) - offsetof(TRecord, counted);
  // A count of 1 gives the two units "ab", so this field is not the plain number of units.
  record.counted.count = 1;
  EXPECT_EQ(Units(TString::FromSelfRelativeText(record.plain)), u"abc");
  EXPECT_EQ(Units(TString::FromSelfRelativeTextN(record.counted)), u"ab");
}

TEST(TString, AssignWideReusesAnUnsharedBufferOfTheSameSize) {
  TString text("xyz");
  const TStringBuffer* const buffer = text.Buffer();
  // "xyz" and "abc" both need 2 * (3 + 1) = 8 bytes, and text is the only holder, so the buffer is
  // overwritten in place.
  text.AssignWide(u"abc");
  EXPECT_EQ(text.Buffer(), buffer);
  EXPECT_EQ(Units(text), u"abc");

  // From here the buffer has two holders, so an assignment of the same size must go to a new one.
  const TString holder(text);
  text.AssignWideN(u"defg", 3);
  EXPECT_NE(text.Buffer(), buffer) << "a shared buffer is never written";
  EXPECT_EQ(Units(text), u"def");
  EXPECT_EQ(Units(holder), u"abc");

  text.AssignWide(nullptr);
  EXPECT_EQ(text.Length(), 0);
  EXPECT_TRUE(text.IsWellFormed());
}

TEST(TString, FromBoolSharesImmortalConstants) {
  EXPECT_EQ(TString::FromBool(true), "true");
  EXPECT_EQ(TString::FromBool(false), "false");
  // Two separate calls give the same buffer, so the constants are not built again for each call.
  EXPECT_EQ(TString::FromBool(true).Buffer(), TString::FromBool(true).Buffer());
  EXPECT_EQ(CountOf(TString::FromBool(false)), TStringBuffer::kImmortalCount);
}

TEST(TString, AnImmortalStringKeepsItsBufferAndCount) {
  TString constant("channel");
  const TString earlier(constant);
  // With two holders, constant moves to a buffer of its own and gives up its share of the old one,
  // which brings earlier's count from 2 to 1.
  constant.MakeImmortal();
  EXPECT_NE(constant.Buffer(), earlier.Buffer()) << "a shared buffer is not made immortal";
  EXPECT_EQ(CountOf(earlier), 1);
  {
    const TString copy(constant);
    EXPECT_EQ(copy.Buffer(), constant.Buffer());
    EXPECT_EQ(CountOf(copy), TStringBuffer::kImmortalCount);
  }
  const TStringBuffer* const buffer = constant.Buffer();
  // A second call has nothing left to do and must not replace the buffer, as copies may already
  // share it.
  constant.MakeImmortal();
  EXPECT_EQ(constant.Buffer(), buffer);
  EXPECT_EQ(constant, "channel");
  // The copy shares the immortal buffer until MakeUnique gives it a private one to write to.
  TString writable(constant);
  writable.MakeUnique()[0] = u'C';
  EXPECT_EQ(writable, "Channel") << "an immortal buffer is never written";
  EXPECT_EQ(constant, "channel");
}

TEST(TString, RepeatAndCopyUnshared) {
  EXPECT_EQ(TString::Repeat(3, u'-'), "---");
  EXPECT_EQ(TString::Repeat(0, u'-').Length(), 0);
  // A negative count is treated like 0.
  EXPECT_EQ(TString::Repeat(-2, u'-').Length(), 0);

  const TString source("own");
  const TString copy = source.CopyUnshared();
  EXPECT_EQ(copy, source);
  EXPECT_NE(copy.Buffer(), source.Buffer());
  EXPECT_EQ(CountOf(copy), 1);
  // Even an empty string gets a private buffer here, so the result never aliases the shared empty
  // one.
  EXPECT_NE(TString().CopyUnshared().Buffer(), TStringBuffer::Immortal());
}

using TStringDeathTest = testing::Test;

// Only prints and returns; the exit with code 1 that the test expects comes after it, from the
// code that calls the handler.
void PrintStop(TOutOfMemoryMessage message) {
  std::fprintf(stderr, "stopped: %u units\n", message.length);
}

// For INT32_MAX units the sum is 2 * 2147483648 + 8 = 4294967304, which would wrap to 8 in 32 bits
// and yield a tiny buffer for a huge text. The statement runs in a child process, so the handler
// set there does not stay installed for the other tests.
TEST_F(TStringDeathTest, TextTooLongForABufferStopsAsOutOfMemory) {
  // A buffer's byte length is an int32: 2 * (n + 1) + 8 bytes must not wrap around.
  EXPECT_EXIT(
      {
        SetOutOfMemoryHandler(PrintStop);
        TString::Repeat(INT32_MAX, u'x');
      },
      testing::ExitedWithCode(1), "stopped: 13 units\n");
}

TEST(TString, PrepareBufferKeepsOnlyAnUnsharedBufferOfTheRightSize) {
  TString text("abcd");
  const TStringBuffer* const buffer = text.Buffer();
  // "abcd" takes 2 * (4 + 1) = 10 bytes, the size asked for.
  EXPECT_EQ(text.PrepareBuffer(10), buffer->Units()) << "unshared and 10 bytes: kept";
  EXPECT_EQ(text.Buffer(), buffer);

  const TString holder(text);
  // The 3 counts the terminator, hence 6 bytes. The caller fills all the units, the final 0
  // included, before CommitChars.
  char16_t* const units = text.PrepareChars(3);
  EXPECT_NE(text.Buffer(), buffer) << "shared: replaced";
  EXPECT_EQ(text.ByteLength(), 6);
  units[0] = u'o';
  units[1] = u'k';
  units[2] = 0;
  text.CommitChars();
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(holder, "abcd");

  EXPECT_EQ(text.PrepareBuffer(0), nullptr);
  EXPECT_EQ(text, "ok") << "a size of 0 changes nothing";
}

TEST(TString, MakeUniqueCopiesASharedBuffer) {
  TString text("abc");
  const TString holder(text);
  char16_t* const units = text.MakeUnique();
  units[0] = u'X';
  EXPECT_EQ(text, "Xbc");
  EXPECT_EQ(holder, "abc");
  // The second call returns the same pointer, so a pointer taken earlier stays usable while nobody
  // else shares the buffer.
  EXPECT_EQ(text.MakeUnique(), units) << "already unshared";

  TString empty;
  // Writing even a 0 needs a private buffer, since the empty string starts on the one that all
  // default strings share.
  empty.MakeUnique()[0] = 0;
  EXPECT_NE(empty.Buffer(), TStringBuffer::Immortal());
  EXPECT_EQ(TString().Buffer(), TStringBuffer::Immortal());
}

TEST(TString, CopyBytesFromIsClippedToBothBuffers) {
  const TString source("0123456789");
  const struct {
    int32_t sourceOffset;
    int32_t targetOffset;
    int32_t count;
    std::u16string_view expected;
  } cases[] = {
      {0, 0, 4, u"0123ef"},    {4, 2, 100, u"ab4567"}, {18, 0, 100, u"abcdef"},
      {0, 10, 100, u"abcdef"}, {0, 0, 0, u"abcdef"},   {-1, 0, 4, u"abcdef"},
  };
  // The table is in units and the call takes bytes, hence the doubling. In the second case the
  // source offset is 8 bytes and the target offset 4, and the 200 bytes asked for are cut at the
  // target's end. A start past either buffer, such as byte 36 of 22, or a negative one copies
  // nothing.
  for (const auto& c : cases) {
    TString target("abcdef");
    target.CopyBytesFrom(source, 2 * c.sourceOffset, 2 * c.targetOffset, 2 * c.count);
    EXPECT_EQ(target.ByteLength(), 14);
    // Compares six units and leaves out the terminator's place, which a clipped copy may reach.
    EXPECT_EQ(std::u16string_view(target.Data(), 6), c.expected)
        << c.sourceOffset << " " << c.targetOffset << " " << c.count;
  }
  TString self("abcdef");
  const TStringBuffer* const buffer = self.Buffer();
  // Source and target overlap: units 0 and 1 go to 1 and 2. Copying forward unit by unit would
  // read the "a" just written and give "aaadef".
  self.CopyBytesFrom(self, 0, 2, 4);
  EXPECT_EQ(self, "aabdef");
  EXPECT_EQ(self.Buffer(), buffer) << "an unshared buffer is written in place";
}

TEST(TString, InsertAndRemoveBytesMoveTheRest) {
  TString text("abcd");
  // The count comes first, then the offset: 4 bytes are opened at byte 2, so "bcd" and the
  // terminator move up two units. The test fills the gap itself before it reads the text.
  text.InsertBytes(4, 2);
  EXPECT_EQ(text.ByteLength(), 14);
  char16_t* const units = text.MakeUnique();
  units[1] = u'X';
  units[2] = u'Y';
  EXPECT_EQ(text, "aXYbcd");

  text.RemoveBytes(4, 2);
  EXPECT_EQ(text, "abcd");
  // An offset of -1 means the end of the buffer. Until the terminator is put back below, only the
  // byte length is checked.
  text.RemoveBytes(2, -1);
  EXPECT_EQ(text.ByteLength(), 8) << "the last two bytes (the terminator) are gone";
  text.InsertBytes(2, -1);
  text.MakeUnique()[4] = 0;
  EXPECT_EQ(text, "abcd");
}

TEST(TString, CuttingTheEndOfALargeBufferLeavesEveryHolderItsText) {
  const std::u16string long_(1000, u'x');
  TString alone = TString::FromStdWString(long_);
  alone.MakeUnique()[10] = 0;
  // The new terminator sits at unit 10, so 2 * (10 + 1) = 22 bytes are kept and the 1980 bytes
  // behind them are removed.
  alone.RemoveBytes(alone.ByteLength() - 22, 22);
  EXPECT_EQ(alone.ByteLength(), 22);
  EXPECT_EQ(alone, TString::FromStdWString(long_.substr(0, 10)));

  TString shared = TString::FromStdWString(long_);
  const TString holder = shared;
  // Removes the last 1800 of 2002 bytes, the terminator among them. The remaining 202 bytes are
  // 101 units without a final 0, so the test looks at the size and not at the text.
  shared.RemoveBytes(2 * 900, -1);
  EXPECT_EQ(holder, TString::FromStdWString(long_)) << "the other holder keeps the whole text";
  EXPECT_EQ(shared.ByteLength(), 2 * 1001 - 2 * 900);
  EXPECT_NE(shared.Buffer(), holder.Buffer());

  TString small("abcdefghijklmnopqrstuvwxyz");
  small.MakeUnique()[3] = 0;
  // Keeps 8 of the 54 bytes: three letters and the terminator.
  small.RemoveBytes(small.ByteLength() - 8, 8);
  EXPECT_EQ(small, "abc") << "a buffer that ends below the pool's limit is built anew";
}

TEST(TString, AppendBuildsANewBufferEveryTime) {
  TString text("abc");
  const TString holder(text);
  EXPECT_EQ(CountOf(holder), 2);
  // Appending an empty string still builds a new buffer, which takes this holder away from the old
  // one.
  text += TString();
  EXPECT_EQ(text, "abc");
  EXPECT_NE(text.Buffer(), holder.Buffer());
  EXPECT_EQ(CountOf(holder), 1) << "the old buffer lost this holder";

  // The right-hand side is the string being replaced, so its old units must stay readable until
  // both halves are copied.
  text += text;
  EXPECT_EQ(text, "abcabc");
  EXPECT_EQ(TString("x") + TString("y") + "z", "xyz");
  EXPECT_EQ(Units(TString("a").AppendAscii("\xE9")), (std::u16string{u'a', 0xFFE9}));
  EXPECT_EQ(TString("a").AppendCString(nullptr), "a");
  EXPECT_EQ(TString("a").AppendChar(u'b'), "ab");

  TString unchanged("a");
  const TStringBuffer* const buffer = unchanged.Buffer();
  // Unlike an empty string passed to +=, a 0 unit leaves the buffer untouched.
  unchanged.AppendChar(0);
  EXPECT_EQ(unchanged.Buffer(), buffer) << "a 0 unit appends nothing";
}

TEST(TString, AppendIntWritesDecimalText) {
  const struct {
    int32_t value;
    const char* expected;
  } cases[] = {
      {0, "n0"}, {-7, "n-7"}, {42, "n42"}, {INT32_MIN, "n-2147483648"}, {INT32_MAX, "n2147483647"}};
  // INT32_MIN has no positive counterpart in an int32_t, so its digits cannot be had by simply
  // negating the value.
  for (const auto& c : cases) {
    EXPECT_EQ(TString("n").AppendInt(c.value), c.expected);
  }
}

TEST(TString, AppendKeepsEmbeddedZeroUnits) {
  TString text = TString::FromStdWString(std::u16string(u"a\0b", 3));
  // The append starts at the stored length, 3, and not at the zero at index 1, so the result has 4
  // units.
  text += TString("c");
  EXPECT_EQ(text.ToStdWString(), std::u16string(u"a\0bc", 4));
}

TEST(TString, CompareIsOrdinalOnUnsignedUnits) {
  const struct {
    TString a;
    TString b;
    int32_t expected;
  } cases[] = {
      {"a", "ab", -1},
      {"b", "ab", 1},
      {"ab", "ab", 0},
      {"", "", 0},
      {"", "a", -1},
      {TString::FromWide(u"\u00E9"), "z", 1},
      {TString::FromWide(u"\uFF80"), TString::FromWide(u"\u00E9"), 1},
      {"B", "a", -1},
      {TString::FromStdWString(std::u16string(u"a\0x", 3)), "a", 0},
  };
  // Compare returns exactly -1, 0 or 1. U+FF80 sorts above U+00E9 although it would be negative as
  // a signed 16-bit value, and "a\0x" equals "a" because the comparison ends at the first zero.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.expected) << c.a.ToStdWString().size();
    EXPECT_EQ(c.b.Compare(c.a), -c.expected);
    EXPECT_EQ(c.a == c.b, c.expected == 0);
    EXPECT_EQ(c.a != c.b, c.expected != 0);
    EXPECT_EQ(c.a < c.b, c.expected < 0);
    EXPECT_EQ(c.a > c.b, c.expected > 0);
    EXPECT_EQ(c.a <= c.b, c.expected <= 0);
    EXPECT_EQ(c.a >= c.b, c.expected >= 0);
  }
}

TEST(TString, EqualsCharTextSignExtended) {
  EXPECT_TRUE(TString("abc") == "abc");
  EXPECT_TRUE("abc" == TString("abc"));
  EXPECT_TRUE(TString("abc") != "abd");
  EXPECT_TRUE(TString("ab") != "abc");
  // The narrow "\xE9" is widened to 0xFFE9 before comparing, so it matches U+FFE9 and not U+00E9.
  EXPECT_TRUE(TString::FromWide(u"\uFFE9") == "\xE9");
  EXPECT_FALSE(TString::FromWide(u"\u00E9") == "\xE9");
  EXPECT_TRUE(TString() == static_cast<const char*>(nullptr));
}

TEST(TString, CaseInsensitiveComparisonsUseTheProjectTable) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int32_t expected;
  } cases[] = {
      {u"ABC", u"abc", 0},
      {u"\u00C4rger", u"\u00E4RGER", 0},
      {u"\u0391\u0392\u0393", u"\u03B1\u03B2\u03B3", 0},
      {u"\u0416", u"\u0436", 0},
      {u"a", u"B", -1},
      {u"Z", u"a", 1},
      {u"abc", u"ABCD", -1},
      {u"_", u"a", -1},
  };
  // "_" (0x5F) sorting before "a" (0x61) shows the direction of folding: letters compare as lower
  // case, since "A" (0x41) would come before it.
  for (const auto& c : cases) {
    const TString a(c.a);
    const TString b(c.b);
    EXPECT_EQ(a.CompareNoCase(b), c.expected) << Units(a).size();
    EXPECT_EQ(b.CompareNoCase(a), -c.expected);
    EXPECT_EQ(a.EqualsNoCase(b), c.expected == 0);
    EXPECT_EQ(a.LessNoCase(b), c.expected < 0);
    EXPECT_EQ(a.GreaterNoCase(b), c.expected > 0);
  }
}

TEST(TString, LogicalOrderComparesDigitRunsByValue) {
  const struct {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"file2", "file10", -1}, {"File10", "file9", 1},
      {"a01", "a1", -1},       {"a1", "a01", 1},
      {"ABC", "abc", -1},      {"abc", "abc", 0},
      {"x", "x1", -1},         {"99", "123456789012345678901234567890", -1},
      {"v1.10", "v1.9", 1},    {"2 apples", "10 apples", -1},
      {"a", "1", 1},           {"", "", 0},
  };
  // Digit runs compare by value and case counts only as a tie-break: "File10" follows "file9", yet
  // "ABC" precedes "abc". With equal values the run with more leading zeros comes first, so "a01"
  // precedes "a1". The 30-digit number shows that a run may exceed what a 64-bit integer holds.
  for (const auto& c : cases) {
    const TString a(c.a);
    const TString b(c.b);
    // Only the sign is compared, so CompareLogical may return any magnitude.
    EXPECT_EQ(a.CompareLogical(b) > 0   ? 1
              : a.CompareLogical(b) < 0 ? -1
                                        : 0,
              c.expected)
        << c.a << " vs " << c.b;
    EXPECT_EQ(b.CompareLogical(a) > 0   ? 1
              : b.CompareLogical(a) < 0 ? -1
                                        : 0,
              -c.expected)
        << c.b << " vs " << c.a;
    EXPECT_EQ(a.LessLogical(b), c.expected < 0);
  }
}

TEST(TString, HashDoublesAndXorsEachUnit) {
  // 'a' is 0x61; doubled it is 0xC2, and 0xC2 ^ 0x62 gives 0xA0.
  EXPECT_EQ(TString("ab").Hash(), 0xA0u);
  EXPECT_EQ(TString().Hash(), 0u);
  uint32_t expected = 0;
  const TString text = TString::Repeat(40, u'\uFFFF');
  // Forty units shift the early ones past bit 31, where uint32_t arithmetic loses them.
  for (int32_t i = 0; i < 40; ++i) {
    expected = (expected << 1) ^ 0xFFFFu;
  }
  EXPECT_EQ(text.Hash(), expected) << "the top bit is dropped";
  const TString stopped = TString::FromStdWString(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(stopped.Hash(), 0xA0u) << "the hash ends at the first 0 unit";
  TString mixed;
  uint32_t mixedExpected = 0;
  for (int32_t i = 0; i < 70; ++i) {
    // The sum passes 0xFFFF from i = 63 on, and the cast keeps its low 16 bits. None of the 70
    // units comes out as 0, which AppendChar would ignore.
    const auto unit = static_cast<char16_t>(0x1234 + 977 * i);
    mixed.AppendChar(unit);
    mixedExpected = (mixedExpected << 1) ^ unit;
  }
  EXPECT_EQ(mixed.Hash(), mixedExpected);
}

TEST(TString, HashedContainersHashEveryUnit) {
  // Paths that differ only far from their end all hash alike with Hash.
  std::unordered_set<size_t> hashes;
  std::unordered_set<TString> paths;
  for (int32_t i = 0; i < 40000; ++i) {
    TString path("Take ");
    path.AppendInt(i);
    // This tail has 53 units, so with Hash the number before it would be shifted out of the 32
    // bits completely.
    path.AppendAscii("/Kick 01.wav with a tail longer than thirty-two units");
    hashes.insert(std::hash<TString>()(path));
    paths.insert(path);
  }
  // The small margin allows for chance collisions; the set of paths below must still hold every
  // one.
  EXPECT_GT(hashes.size(), 39990u);
  EXPECT_EQ(paths.size(), 40000u);
  EXPECT_EQ(paths.count(TString("Take 17/Kick 01.wav with a tail longer than thirty-two units")),
            1u);
  const TString stopped = TString::FromStdWString(std::u16string(u"ab\0cd", 5));
  // The set relies on this: == stops at the first zero, so a hash of the units behind it would
  // tell equal strings apart.
  EXPECT_EQ(std::hash<TString>()(stopped), std::hash<TString>()(TString("ab")))
      << "equal texts hash alike: the text ends at its first 0 unit";
}

TEST(TString, FindCharSearchesForwardOrBackward) {
  const TString text("a.b.c");
  const struct {
    char16_t unit;
    bool forward;
    int32_t start;
    int32_t expected;
  } cases[] = {
      {u'.', false, 0, 3}, {u'.', true, 0, 1},   {u'.', true, 2, 3},  {u'.', true, 4, -1},
      {u'x', true, 0, -1}, {u'a', false, 1, -1}, {u'c', false, 4, 4}, {u'.', true, 5, -1},
  };
  // The start index is a lower bound in both directions. Backward from 0 scans the whole text from
  // its end and finds 3, while backward from 1 never reaches the "a" at index 0.
  for (const auto& c : cases) {
    EXPECT_EQ(text.FindChar(c.unit, c.forward, c.start), c.expected)
        << char(c.unit) << c.forward << c.start;
  }
}

TEST(TString, FindCharBeforeSearchesBelowThePosition) {
  const TString text("a.b.c");
  // The position itself is excluded: below 3 the nearest dot is at 1, although there is one at 3.
  EXPECT_EQ(text.FindCharBefore(u'.', 3), 1);
  EXPECT_EQ(text.FindCharBefore(u'.', 4), 3);
  // A position of -1 searches from the end of the text; 0 leaves nothing to search.
  EXPECT_EQ(text.FindCharBefore(u'.', -1), 3);
  EXPECT_EQ(text.FindCharBefore(u'.', 1), -1);
  EXPECT_EQ(text.FindCharBefore(u'a', 0), -1);
}

TEST(TString, SearchesStepThroughEveryOccurrenceOfALongText) {
  constexpr int32_t kFields = 40000;
  const TString text = TString::FromStdWString([] {
    std::u16string units;
    for (int32_t i = 0; i < kFields; ++i) {
      units += u"field/x";
      units += static_cast<char16_t>(u'a' + i % 26);
    }
    return units;
  }());
  int32_t found = 0;
  for (int32_t at = text.FindChar(u'/'); at != -1; at = text.FindChar(u'/', true, at + 1)) {
    // Each field has 8 units with its slash at index 5, so the hits are 5, 13, 21 and so on. The
    // assertion ends the test at the first wrong step.
    ASSERT_EQ(at, found * 8 + 5);
    ++found;
  }
  EXPECT_EQ(found, kFields);
  found = 0;
  // Restarting at at + 1 is enough to pass the hit just found; "d/x" begins one unit before each
  // slash.
  for (int32_t at = text.Find(TString("d/x")); at != -1; at = text.Find(TString("d/x"), at + 1)) {
    ASSERT_EQ(at, found * 8 + 4);
    ++found;
  }
  EXPECT_EQ(found, kFields);
}

TEST(TString, SearchesEndAtTheFirstZeroUnit) {
  const TString text = TString::FromStdWString(std::u16string(u"ab\0cb", 5));
  EXPECT_EQ(text.FindChar(u'b'), 1);
  // The backward search starts at the first zero, not at the buffer's end, or it would find the
  // "b" at index 4.
  EXPECT_EQ(text.FindChar(u'b', false), 1);
  EXPECT_EQ(text.FindChar(u'c'), -1);
  EXPECT_EQ(text.FindChar(u'b', true, 2), -1);
  // Searching for 0 gives the index at which the text ends.
  EXPECT_EQ(text.FindChar(0), 2);
  EXPECT_EQ(text.Find(TString("cb")), -1);
  EXPECT_EQ(text.Find(TString("ab")), 0);
  EXPECT_EQ(TString("xcb").Find(TString::FromStdWString(std::u16string(u"c\0z", 3))), 1)
      << "the sub-string too ends at its first 0 unit";
}

TEST(TString, FindFollowsSubstringSearch) {
  const TString text("abcabc");
  EXPECT_EQ(text.Find(TString("bc")), 1);
  // The hit at 1 lies before the start index, so the next one counts; the result is still measured
  // from the start of the text.
  EXPECT_EQ(text.Find(TString("bc"), 2), 4);
  EXPECT_EQ(text.Find(TString("bd")), -1);
  EXPECT_EQ(text.Find(TString(), 3), 3) << "an empty sub-string is found at the start index";
  // The start index equals the length, which leaves no room for a sub-string that is not empty.
  EXPECT_EQ(text.Find(TString("c"), 6), -1);
  EXPECT_TRUE(text.ContainsString("cab"));
  EXPECT_FALSE(text.ContainsString(TString("cc")));
}

TEST(TString, StartsWithAndEndsWith) {
  const struct {
    const char* text;
    const char* affix;
    bool starts;
    bool ends;
  } cases[] = {
      {"ab", "abc", false, false}, {"abc", "", true, true},    {"abc", "ab", true, false},
      {"abc", "bc", false, true},  {"abc", "abc", true, true}, {"", "", true, true},
      {"", "a", false, false},     {"abc", "B", false, false},
  };
  // An empty affix matches at both ends, even of an empty text; an affix longer than the text does
  // not match, and case matters. Each row runs through both the TString and the char overloads.
  for (const auto& c : cases) {
    const TString text(c.text);
    EXPECT_EQ(text.StartsWith(TString(c.affix)), c.starts) << c.text << "/" << c.affix;
    EXPECT_EQ(text.StartsWith(c.affix), c.starts) << c.text << "/" << c.affix;
    EXPECT_EQ(text.EndsWith(TString(c.affix)), c.ends) << c.text << "/" << c.affix;
    EXPECT_EQ(text.EndsWith(c.affix), c.ends) << c.text << "/" << c.affix;
  }
}

TEST(TString, SubstringOfWholeStringSharesTheBuffer) {
  const TString hello("hello");
  EXPECT_EQ(hello.Substring(0, 100).Buffer(), hello.Buffer());
  EXPECT_EQ(hello.Substring(0).Buffer(), hello.Buffer());
  // Units 0 to 4 remain of the range -2 to 4, which is the whole text, so the buffer is shared
  // rather than copied.
  EXPECT_EQ(hello.Substring(-2, 7).Buffer(), hello.Buffer());
  const TString tail = hello.Substring(1, 100);
  EXPECT_EQ(tail, "ello");
  EXPECT_NE(tail.Buffer(), hello.Buffer());
}

TEST(TString, SubstringClipsTheCount) {
  const TString hello("hello");
  const struct {
    int32_t start;
    int32_t count;
    const char* expected;
  } cases[] = {
      {5, 3, ""},          {1, 3, "ell"}, {2, 0, ""}, {2, -4, ""},
      {4, INT32_MAX, "o"}, {-2, 3, "h"},  {9, 1, ""},
  };
  // A negative start uses up part of the count: three units from -2 leave only "h". A start of 4
  // with INT32_MAX must not overflow when the end is worked out.
  for (const auto& c : cases) {
    EXPECT_EQ(hello.Substring(c.start, c.count), c.expected) << c.start << "," << c.count;
  }
  // The second argument is an end index and is excluded: 1 to 3 gives two units.
  EXPECT_EQ(hello.SubstringRange(1, 3), "el");
  EXPECT_EQ(hello.SubstringRange(2, 2), "");
  EXPECT_EQ(hello.SubstringRange(0, 5).Buffer(), hello.Buffer());
}

TEST(TString, SubstringStopsAtAZeroUnitAndPads) {
  const TString text = TString::FromStdWString(std::u16string(u"ab\0cd", 5));
  // Copying stops at the zero behind "b", yet the result keeps the requested length. The "c" in
  // the range is replaced by a zero.
  const TString part = text.Substring(1, 3);
  EXPECT_EQ(part.Length(), 3);
  EXPECT_EQ(part.ToStdWString(), std::u16string(u"b\0\0", 3));
}

TEST(TString, CopyToWritesUnitsAndTerminator) {
  const TString text("copy");
  char16_t target[8];
  // The filler shows where writing ends: five units are written, the terminator included, and the
  // sixth is untouched.
  std::fill(std::begin(target), std::end(target), u'#');
  const char16_t* const end = text.CopyTo(target);
  EXPECT_EQ(std::u16string_view(target, 5), std::u16string_view(u"copy", 5));
  EXPECT_EQ(target[5], u'#');
  // The returned pointer is into the source, just past its terminator, and not into the target.
  EXPECT_EQ(end, text.Data() + 5);
}

TEST(TString, TextOfUpTo26UnitsComesFromThePool) {
  // Blocks in use are the blocks of all chunks minus the free ones, so the figure does not depend
  // on how many chunks exist.
  const auto used = [] {
    const TSmallBlockPoolState state = GetSmallBlockPoolState(63);
    return state.chunkCount * state.blocksPerChunk - state.freeBlockCount;
  };
  // 26 units: byte length 54, a record of 62 bytes in a block of the pool's last size, 63; 27
  // units need 64 bytes.
  const int32_t before = used();
  const TString text = TString::Repeat(26, u'x');
  EXPECT_EQ(used(), before + 1);
  // The string is named so that it is still alive when the blocks are counted again.
  const TString longer = TString::Repeat(27, u'x');
  EXPECT_EQ(used(), before + 1);
}

// Eight threads build, copy, append and drop strings at once, copy the immortal constants, and
// hand unshared strings to the next thread by moving them through a locked mailbox. Every buffer
// comes back to the heap of the thread that made it: no count is lost or taken twice.
TEST(TString, EightThreadsCreateAndDropStringsAtOnce) {
  // Takes the used blocks for each size from 1 to 63, indexed by size; entry 0 stays 0. Two such
  // lists can be compared as a whole.
  const auto usedBlocks = [] {
    std::vector<int32_t> used(64);
    for (size_t size = 1; size < 64; ++size) {
      const TSmallBlockPoolState state = GetSmallBlockPoolState(size);
      used[size] = state.chunkCount * state.blocksPerChunk - state.freeBlockCount;
    }
    return used;
  };
  TString constant("immortal constant");
  // Done before the threads start, so they copy a buffer whose count no longer changes.
  constant.MakeImmortal();
  // Makes the first call here, so that whatever it sets up happens before a thread takes its
  // starting figures.
  TString::FromBool(true);

  constexpr int32_t kThreads = 8;
  struct TMailbox {
    std::mutex lock;
    std::vector<TString> texts;
  } mailboxes[kThreads];
  std::atomic<int32_t> failures{0};
  std::atomic<bool> go{false};
  std::barrier<> loopsDone(kThreads);
  std::barrier<> mailboxesEmptied(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads back until all are created, so that their loops overlap as much as
      // possible.
      while (!go.load()) {
        std::this_thread::yield();
      }
      // Taken inside the thread, because the figures are compared with those of the same thread at
      // the end.
      const std::vector<int32_t> before = usedBlocks();
      std::vector<TString> mine;
      for (int32_t i = 0; i < 20000; ++i) {
        TString own("item ");
        own.AppendInt(t * 100000 + i);
        mine.push_back(own);
        mine.push_back(constant);
        mine.push_back(TString::FromBool(i % 2 == 0));
        mine.push_back(TString() + own.Substring(2));
        if (i % 16 == 0) {
          // `mine` still shares own's buffer: the next thread gets a buffer of its own.
          TString handed = own.CopyUnshared();
          // The copy is made before the lock is taken, so the lock covers only the move into the
          // mailbox.
          const std::lock_guard<std::mutex> scope(mailboxes[(t + 1) % kThreads].lock);
          mailboxes[(t + 1) % kThreads].texts.push_back(std::move(handed));
        }
        // Each round adds four strings, so the list is dropped at 68, every 17 rounds, and buffers
        // are reused throughout the loop.
        if (mine.size() > 64) {
          mine.clear();
        }
        std::vector<TString> received;
        {
          const std::lock_guard<std::mutex> scope(mailboxes[t].lock);
          // Swapping empties the mailbox quickly under the lock; the strings are checked and
          // dropped after it is released. Dropping them here frees buffers that another thread
          // made.
          received.swap(mailboxes[t].texts);
        }
        for (const TString& text : received) {
          failures += text.StartsWith("item ") ? 0 : 1;
        }
      }
      failures += constant == "immortal constant" ? 0 : 1;
      mine.clear();
      // No thread hands over anything after this point. Without the wait, a neighbour still in its
      // loop could refill a mailbox that was just emptied.
      loopsDone.arrive_and_wait();
      {
        const std::lock_guard<std::mutex> scope(mailboxes[t].lock);
        mailboxes[t].texts.clear();
      }
      // The strings this thread handed on are dropped by the next thread, so the final count has
      // to wait until every mailbox is empty.
      mailboxesEmptied.arrive_and_wait();
      failures += usedBlocks() == before ? 0 : 1;
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0) << "a text was damaged or a buffer did not come back";
}

} // namespace
} // namespace kestrix
