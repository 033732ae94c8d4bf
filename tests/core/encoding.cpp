/*
 * Checks the conversions between the UTF-16 units of a TString and other forms: UTF-8, the narrow
 * system encoding, byte strings, hexadecimal, Base64 and numbers. Many tests walk a table of
 * inputs and expected results, and a trace or a streamed text names the failing row in several of
 * them. Units and Bytes build exact input, so that lone surrogates and malformed sequences can be
 * written down. The parsing tables preset the flag to the opposite of the expected answer, which
 * proves that the parser writes it in both outcomes.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/locale.h"

namespace kestrix {
namespace {

using test::DecimalCommaLocale;

// Takes unsigned values because a braced list of char would reject 0xC3 as narrowing where char is
// signed. The cast keeps the low eight bits.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string bytes;
  for (const unsigned v : values) {
    bytes.push_back(static_cast<char>(v));
  }
  return bytes;
}

TString Units(std::initializer_list<char16_t> units) {
  return TString::FromStdWString(std::u16string(units));
}

// All bytes of a byte string, its terminator included.
std::string AllBytes(const TByteString& bytes) {
  // Passing the length keeps zero bytes inside and at the end, which a construction from the
  // pointer alone would cut off.
  return std::string(bytes.Data(), static_cast<size_t>(bytes.ByteLength()));
}

// --- UTF-8 -------------------------------------------------------------------------------------

TEST(Encoding, Utf8EncodesEveryKindOfTextWithItsTerminator) {
  // The pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one code point in four
  // bytes. A D83D without its partner goes through the plain three-byte rule and gives ED A0 BD.
  // Strict UTF-8 forbids that form, but it lets the text come back unchanged.
  const struct {
    const char* name;
    TString text;
    std::string bytes; // without the terminator
  } cases[] = {
      {"empty", TString(), ""},
      {"ascii", TString("plain text"), "plain text"},
      {"latin", TString(u"\u00E9"), Bytes({0xC3, 0xA9})},
      {"euro", TString(u"\u20AC"), Bytes({0xE2, 0x82, 0xAC})},
      {"cjk", TString(u"\u4E2D\u6587"), Bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87})},
      {"emoji pair as one 4-byte form", Units({0xD83D, 0xDE00}), Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"lone surrogate as a 3-byte form", Units({0xD83D, u'x'}), Bytes({0xED, 0xA0, 0xBD, 0x78})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllBytes(c.text.ToUtf8()), c.bytes + std::string(1, '\0'));
    EXPECT_EQ(c.text.ToUtf8StdString(), c.bytes);
    // Reading the bytes back must give the original units, so each row is a lossless round trip,
    // the lone surrogate included.
    EXPECT_EQ(TString::FromUtf8N(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text);
    EXPECT_EQ(TString::FromUtf8StdString(c.bytes), c.text);
  }
}

TEST(Encoding, Utf8DecodesMalformedBytesToQuestionMarksWithoutLosingNeighbours) {
  // A cut form gives one question mark for all the bytes present, as with E2 82, whereas overlong
  // forms give one for each byte, as with C0 80. In C3 41 the lead is replaced and 41 is read
  // afresh as A, so a damaged character does not swallow its neighbour. The two three-byte halves
  // ED A0 BD and ED B8 80 end up next to each other as D83D DE00, which is a proper pair again.
  const struct {
    const char* name;
    std::string bytes;
    TString text;
  } cases[] = {
      {"cut 3-byte form", Bytes({0xE2, 0x82}), TString("?")},
      {"cut 2-byte form", Bytes({0xC3}), TString("?")},
      {"stray continuation", Bytes({0x80, 0x41}), TString("?A")},
      {"lead before ascii", Bytes({0xC3, 0x41}), TString("?A")},
      {"overlong zero does not end the text", Bytes({0xC0, 0x80, 0x41}), TString("??A")},
      {"overlong slash", Bytes({0xE0, 0x80, 0xAF}), TString("???")},
      {"pair in two 3-byte forms", Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),
       Units({0xD83D, 0xDE00})},
      {"zero byte ends the text", std::string("a\0b", 3), TString("a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TString::FromUtf8N(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text);
  }
  EXPECT_EQ(TString::FromUtf8(nullptr), TString());
}

TEST(Encoding, Utf8ValidityMatchesWhatTheDecoderReads) {
  // Validity is looser than the standard in one point: a surrogate in three bytes passes. Overlong
  // and five-byte forms fail.
  EXPECT_TRUE(TString::IsValidUtf8Z("\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(TString::IsValidUtf8Z("\xED\xA0\x80")); // written by older versions
  EXPECT_FALSE(TString::IsValidUtf8Z("\xC0\x80"));
  EXPECT_FALSE(TString::IsValidUtf8Z("\xF8\x88\x80\x80\x80"));
  // The length decides and not a terminator: two of the three bytes are a cut form, all three are
  // valid.
  EXPECT_FALSE(TString::IsValidUtf8("\xE2\x82\xAC", 2));
  EXPECT_TRUE(TString::IsValidUtf8("\xE2\x82\xAC", 3));
}

TEST(Encoding, Utf8DecoderWritesAtMostOneUnitPerByte) {
  // The marks show which units were written. Four bytes give one pair, so the result is 2, and the
  // mark in out[2] must survive, which also shows that no terminator is added.
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(TString::Utf8ToUtf16("\xF0\x9F\x98\x80", 4, out), 2);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  EXPECT_EQ(out[2], u'#');
}

// --- Narrow system encoding and byte strings ----------------------------------------------------

TEST(Ansi, ForeignBytesSurviveTheRoundTrip) {
  // Mixes E9, which is no valid UTF-8 before a full stop, the valid sequence C3 A9 and a final FF.
  const std::string name = Bytes({'f', 0xE9, '.', 0xC3, 0xA9, 0xFF});
  const TString text = TString::FromAnsi(name.c_str());
  // A byte that does not decode becomes the lone surrogate 0xDC00 + byte, so E9 gives DCE9 and FF
  // gives DCFF, while C3 A9 decodes to the single unit E9. This keeps the two apart, and writing
  // the text back restores the exact bytes.
  EXPECT_EQ(text, Units({u'f', 0xDCE9, u'.', 0xE9, 0xDCFF}));
  EXPECT_EQ(text.ToAnsiStdString(), name);
  EXPECT_EQ(AllBytes(text.ToAnsi()), name + std::string(1, '\0'));
  EXPECT_EQ(AllBytes(text.ToByteString(KByteStringAnsi)), name + std::string(1, '\0'));
  std::ostringstream stream;
  stream << text;
  EXPECT_EQ(stream.str(), name);
  EXPECT_EQ(FromAnsiStdString(name), text);
}

TEST(Ansi, FromAnsiNKeepsEveryByte) {
  // With a given length a zero byte is kept as a unit, unlike in FromUtf8N, where it ends the
  // text.
  const TString text = TString::FromAnsiN("a\0b", 3);
  EXPECT_EQ(text.Length(), 3);
  EXPECT_EQ(text.At(1), 0);
  EXPECT_EQ(TString::FromAnsiN("abc", 0), TString());
}

TEST(Ansi, BufferConversionReportsATooSmallBuffer) {
  char buffer[8];
  // The text needs five bytes and a terminator, which fit into eight.
  EXPECT_TRUE(TString(u"\u00E9t\u00E9").ToAnsiBuffer(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(TString("too long for it").ToAnsiBuffer(buffer, sizeof buffer));
  // Even after a failure the last byte must be a terminator, so that the buffer can still be read
  // as a string.
  EXPECT_EQ(buffer[7], 0);
  // A size of 0 has no room even for the terminator.
  EXPECT_FALSE(TString("x").ToAnsiBuffer(buffer, 0));
}

TEST(ByteString, LowBytesStopAtTheFirstZeroByte) {
  // This form keeps the lower half of each unit, so 00E9 gives E9. The unit 0100 has a zero low
  // byte, which ends the string and loses the B behind it.
  EXPECT_EQ(AllBytes(TString(u"A\u00E9").ToByteString(KByteStringLowBytes)),
            Bytes({0x41, 0xE9, 0}));
  EXPECT_EQ(AllBytes(TString(u"A\u0100B").ToByteString(KByteStringLowBytes)), Bytes({0x41, 0}));
  EXPECT_EQ(AllBytes(TString().ToUtf8()), std::string(1, '\0'));
  // The kind 7 gives no buffer at all, unlike an empty text, whose buffer still holds its
  // terminator.
  EXPECT_EQ(TString("x").ToByteString(7).Data(), nullptr);
}

TEST(ByteString, CopiesShareTheBuffer) {
  const TByteString a = TByteString::SFromText("abc", 3);
  TByteString b = a;
  // Equal pointers prove that copying and moving hand on one buffer instead of duplicating the
  // bytes.
  EXPECT_EQ(a.Data(), b.Data());
  TByteString c = std::move(b);
  EXPECT_EQ(c.Data(), a.Data());
  // A string that was moved from must be empty and must still accept an assignment.
  EXPECT_EQ(b.ByteLength(), 0);
  b = c;
  EXPECT_STREQ(b.CStr(), "abc");
  // A block counts its own bytes only, with no terminator in the length.
  EXPECT_EQ(TByteString::SFromBlock("\x01\x02", 2).ByteLength(), 2);
}

// --- Hexadecimal and Base64 --------------------------------------------------------------------

TEST(Hex, BytesAndNumbers) {
  const TByteString block = TByteString::SFromBlock("\x0A\xFF\x00", 3);
  EXPECT_EQ(TString::FromHexBytes(block, true, false), TString("0AFF00"));
  // Here each byte loses its leading zero: 0A gives a, FF gives ff and 00 gives 0. The bytes
  // cannot be told apart afterwards, since aff0 could also be AF F0.
  EXPECT_EQ(TString::FromHexBytes(block, false, true), TString("aff0"));
  EXPECT_EQ(TString::FromHexBytes(TByteString(), true, false), TString());
  EXPECT_EQ(TString::FromHex(0xBEEF), TString("BEEF"));
  EXPECT_EQ(TString::FromHex(0), TString("0"));
  EXPECT_EQ(TString::FromHex64(255), TString("0x00000000000000FF"));
  EXPECT_EQ(TString::FromHex64(UINT64_MAX), TString("0xFFFFFFFFFFFFFFFF"));
}

TEST(Base64, MatchesTheRfc4648Vectors) {
  // The lengths cover each remainder modulo 3: one byte left over ends in two equals signs, two
  // end in one, none leaves no padding.
  const struct {
    const char* text;
    const char* base64;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(TString(v.text).ToBase64(), TString(v.base64)) << v.text;
  }
  // The 16 bits split into 110000, 111010 and 1001 filled up to 100100, which are w, 6 and k.
  EXPECT_EQ(TString(u"\u00E9").ToBase64(), TString("w6k=")); // the UTF-8 bytes C3 A9
}

// --- Numbers to text ---------------------------------------------------------------------------

TEST(NumberText, IntegersAndFloatingPoint) {
  // FromIntPadded takes a width and a least number of digits: 7 with 5 and 3 gives 007 behind two
  // spaces, and a negative width moves the padding behind the text. The last argument of FromFixed
  // drops trailing zeros after the point, and the point with them, so 2.00 becomes 2 while 100
  // without places keeps its zeros.
  const struct {
    TString actual;
    const char* expected;
  } cases[] = {
      {TString::FromInt(-42), "-42"},
      {TString::FromInt(INT32_MIN), "-2147483648"},
      {SFromInt(0), "0"},
      {TString::FromInt64(INT64_MIN), "-9223372036854775808"},
      {TString::FromUInt64(UINT64_MAX), "18446744073709551615"},
      {SFromUInt64(7), "7"},
      {TString::FromFloat(0.5f), "0.5"},
      {TString::FromDouble(1e20), "1e+20"},
      {TString::FromDouble(2.0 / 3.0), "0.666667"},
      {TString::FromIntPadded(7, 5, 3), "  007"},
      {TString::FromIntPadded(-7, -4, 2), "-07 "},
      {TString::FromIntFormat(5, "-%ld"), "-5"},
      {TString::FromIntFormat(255, "0x%X"), "0xFF"},
      {TString::FromIntFormat(-1, "%lx"), "ffffffff"}, // a 32-bit value, as the format's "long"
      {TString::FromIntFormat(5, "%s"), ""},           // refused: not an integer conversion
      {TString::FromIntFormat(5, "%d%d"), ""},         // refused: two conversions
      {TString::FromDoubleFormat(2.5, "%.2f%%"), "2.50%"},
      {TString::FromDoubleFormat(2.5, "%Lf"), ""},
      {TString::FromFixed(1.5, 0, 3, true), "1.5"},
      {TString::FromFixed(2.0, 0, 2, true), "2"},
      {TString::FromFixed(-0.5, 8, 2, false), "   -0.50"},
      {TString::FromFixed(100.0, 0, 0, true), "100"},
  };
  // A format must hold a single conversion that fits the argument, where %% does not count as one.
  // A wrong or second conversion would make printf read an argument that was not passed, which is
  // undefined behaviour, so the result is an empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, TString(c.expected));
  }
}

TEST(NumberText, HugeValuesGiveTheirWholeText) {
  const TString fixed = TString::FromFixed(1e300, 0, 2, false);
  // 1e300 has 301 digits before the point, and the point with two places adds 3. The digits are
  // those of the nearest double, which is not an exact power of ten.
  EXPECT_EQ(fixed.Length(), 301 + 3);
  EXPECT_TRUE(fixed.StartsWith("1000000000000000052504760255204420248704468581108159154915854"));
  EXPECT_TRUE(fixed.EndsWith(".00"));
  // One character for the sign, 301 digits, then the point and the six default places of %f.
  EXPECT_EQ(TString::FromDoubleFormat(-1e300, "%f").Length(), 1 + 301 + 7);
  EXPECT_EQ(TString::FromIntPadded(1, 500, 0).Length(), 500);
  EXPECT_EQ(TString::FromDoubleRoundTrip(1e300).Length(), 301);
}

TEST(NumberText, RoundTripFormsKeepSignificantDigitsOnly) {
  // The rows show 17 significant digits for a double from 1 upwards and 18 below 1, less any
  // trailing zeros: 1.1 gets 16 places, 0.1 gets 18. A float gets 9 and 10. No exponent is used,
  // and a large value keeps all its integer digits.
  const struct {
    TString actual;
    const char* expected;
  } cases[] = {
      {TString::FromDoubleRoundTrip(0), "0"},
      {TString::FromDoubleRoundTrip(1.5), "1.5"},
      {TString::FromDoubleRoundTrip(100), "100"},
      {TString::FromDoubleRoundTrip(0.25), "0.25"},
      {TString::FromDoubleRoundTrip(-0.25), "-0.25"},
      {TString::FromDoubleRoundTrip(0.1), "0.100000000000000006"},
      {TString::FromDoubleRoundTrip(1.1), "1.1000000000000001"},
      {TString::FromFloatRoundTrip(0.1f), "0.1000000015"},
      {TString::FromFloatRoundTrip(2.5f), "2.5"},
      {TString::FromDoubleRoundTrip(HUGE_VAL), "inf"},
      {TString::FromDoubleRoundTrip(-HUGE_VAL), "-inf"},
      {TString::FromDoubleRoundTrip(-0.0), "-0"},
      {TString::FromFloatRoundTrip(-0.0f), "-0"},
      {TString::FromDoubleRoundTrip(std::nan("")), "nan"},
      {TString::FromDoubleRoundTrip(-std::nan("")), "-nan"},
      {TString::FromDoubleRoundTrip(1e-5), "0.0000100000000000000008"},
      {TString::FromDoubleRoundTrip(1e22), "10000000000000000000000"},
      // Exactly half-way after the last place: the even digit.
      {TString::FromDoubleRoundTrip(1 + std::ldexp(1.0, -17)), "1.0000076293945312"},
      {TString::FromDoubleRoundTrip(1 + 3 * std::ldexp(1.0, -17)), "1.0000228881835938"},
      {TString::FromFloatRoundTrip(123.456f), "123.456001"},
      {TString::FromFloatRoundTrip(std::numeric_limits<float>::denorm_min()),
       "0.000000000000000000000000000000000000000000001401298464"},
      {TString::FromFloatRoundTrip(FLT_MIN), "0.00000000000000000000000000000000000001175494351"},
      {TString::FromFloatRoundTrip(FLT_MAX), "340282346638528859811704183484516925440"},
  };
  // In the half-way rows 1 + 2^-17 is exactly 1.00000762939453125, so the sixteenth place stays 2,
  // while 1.00002288818359375 goes up from 7 to 8.
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, TString(c.expected));
  }
  // The longest texts: the smallest subnormal double and the largest negative double.
  const TString smallest = TString::FromDoubleRoundTrip(std::numeric_limits<double>::denorm_min());
  // Two characters for "0.", 323 zeros and 18 digits.
  EXPECT_EQ(smallest.Length(), 343);
  EXPECT_TRUE(smallest.StartsWith("0.000000000000000"));
  EXPECT_TRUE(smallest.EndsWith("000494065645841246544"));
  const TString largest = TString::FromDoubleRoundTrip(-DBL_MAX);
  EXPECT_EQ(largest.Length(), 310);
  EXPECT_TRUE(largest.StartsWith("-179769313486231570814527423731704356798070567525844996598917"));
}

TEST(NumberText, RoundTripFormsReadBackBitForBit) {
  // The fixed seed gives the same bit patterns on each run. One draw serves as a double with all
  // 64 bits and as a float with the low 32. Infinities and NaNs are skipped.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    const double d = std::bit_cast<double>(bits);
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    bool valid = false;
    if (std::isfinite(d)) {
      const double back = TString::FromDoubleRoundTrip(d).ToDouble(&valid);
      // Compares bits and not values, because -0.0 == 0.0 would hide a lost sign.
      EXPECT_TRUE(valid && std::bit_cast<uint64_t>(back) == bits) << std::hexfloat << d;
    }
    if (std::isfinite(f)) {
      const float back = TString::FromFloatRoundTrip(f).ToFloat(&valid);
      EXPECT_TRUE(valid && std::bit_cast<uint32_t>(back) == std::bit_cast<uint32_t>(f))
          << std::hexfloat << f;
    }
  }
}

// --- Text to numbers ---------------------------------------------------------------------------

TEST(NumberParsing, DecimalIntegersFlagEverythingButAWholeNumberInRange) {
  // Digits read before a fault are still returned, so 12x gives 12 with a false flag. A value out
  // of range gives the nearer limit and not the wrapped bits: 4294967297 is 2^32 + 1 and would
  // otherwise read as 1.
  const struct {
    const char* text;
    int64_t value;
    bool valid;
  } cases[] = {
      {"  -42  ", -42, true},
      {"+17", 17, true},
      {"+", 0, false},
      {"4 2", 4, false},
      {"", 0, false},
      {"12x", 12, false},
      {"x", 0, false},
      {" \t1", 0, false}, // only spaces are skipped
      {"2147483647", INT32_MAX, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", INT32_MAX, false},
      {"4294967297", INT32_MAX, false},
      {"-4294967297", INT32_MIN, false},
      {"99999999999999999999999", INT32_MAX, false},
  };
  for (const auto& c : cases) {
    bool valid = !c.valid;
    EXPECT_EQ(TString(c.text).ToInt(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  EXPECT_EQ(TString("  -42  ").ToInt(), -42);
}

TEST(NumberParsing, Int64RangeIsChecked) {
  // 18446744073709551617 is 2^64 + 1 and would wrap to 1. The last row fails if any step works in
  // 32 bits.
  const struct {
    const char* text;
    int64_t value;
    bool valid;
  } cases[] = {
      {"9223372036854775807", INT64_MAX, true},  {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", INT64_MAX, false}, {"18446744073709551617", INT64_MAX, false},
      {"-4294967297", -4294967297LL, true},
  };
  for (const auto& c : cases) {
    bool valid = !c.valid;
    EXPECT_EQ(TString(c.text).ToInt64(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(NumberParsing, HexadecimalIntegers) {
  // The accepted range is that of 31 bits, from -40000000 to 3FFFFFFF. Failures return INT32_MIN,
  // which lies outside it and so cannot be taken for a parsed value. Spaces may lead but not
  // follow.
  const struct {
    const char* text;
    int32_t value;
    bool valid;
  } cases[] = {
      {"3FFFFFFF", 0x3FFFFFFF, true},
      {"-40000000", -0x40000000, true},
      {"0x1f", 31, true},
      {" 1A", 26, true},
      {"40000000", INT32_MIN, false},
      {"1g", INT32_MIN, false},
      {"", INT32_MIN, false},
      {"1A ", INT32_MIN, false},
      {"-", INT32_MIN, false},
      {"FFFFFFFFFFFFFFFFFFFF", INT32_MIN, false},
  };
  for (const auto& c : cases) {
    bool valid = !c.valid;
    EXPECT_EQ(TString(c.text).ParseHexInt(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  // ParseHex32 differs: spaces may follow, digits before a fault are returned, and a ninth digit
  // clamps the value to FFFFFFFF.
  const struct {
    const char* text;
    uint32_t value;
    bool valid;
  } cases32[] = {
      {"ff", 255, true}, {"0x10", 16, true},    {"FFFFFFFF", 0xFFFFFFFF, true},   {" 7 ", 7, true},
      {"zz", 0, false},  {"12zz", 0x12, false}, {"100000000", 0xFFFFFFFF, false},
  };
  for (const auto& c : cases32) {
    bool valid = !c.valid;
    EXPECT_EQ(TString(c.text).ParseHex32(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(NumberParsing, FloatingPoint) {
  // A text without any number gives DBL_MAX here, while ToFloat gives 0. If something else follows
  // the number, the number is returned with a false flag.
  const struct {
    const char* text;
    double value;
    bool valid;
  } doubles[] =
      {
          {"2.5  ", 2.5, true},  {" 1e3", 1000, true},    {"-0.125", -0.125, true},
          {"2.5x", 2.5, false},  {"abc", DBL_MAX, false}, {"", DBL_MAX, false},
          {"2.5\t", 2.5, false}, // only spaces may follow
      };
  for (const auto& c : doubles) {
    bool valid = !c.valid;
    EXPECT_EQ(TString(c.text).ToDouble(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  bool valid = true;
  // Past the range of a double the result is infinity, again with a false flag.
  EXPECT_TRUE(std::isinf(TString("1e400").ToDouble(&valid)));
  EXPECT_FALSE(valid);
  EXPECT_EQ(TString(u"2.5\u00E9").ToDouble(&valid), 2.5);
  EXPECT_FALSE(valid);

  // A text that reads as FLT_MAX returns that value but with a false flag.
  const struct {
    const char* text;
    float value;
    bool valid;
  } floats[] = {
      {"3.5 ", 3.5f, true},
      {" -2", -2.0f, true},
      {"3.5 x", 3.5f, false},
      {"x", 0.0f, false},
      {"3.4028235e38", FLT_MAX, false},
  };
  for (const auto& c : floats) {
    valid = !c.valid;
    EXPECT_EQ(TString(c.text).ToFloat(&valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  EXPECT_TRUE(std::isinf(TString("1e39").ToFloat(&valid)));
  EXPECT_FALSE(valid);
}

TEST(NumberText, UsesTheDecimalPointWhateverTheUserLocale) {
  // Needs a name to live until the end of the test. A temporary would be gone after its own line.
  const DecimalCommaLocale locale;
  // Stops here if the locale is missing, because the checks below would then pass without testing
  // anything.
  ASSERT_TRUE(locale.Active()) << "de_DE.UTF-8 is missing: run scripts/setup";
  EXPECT_EQ(TString::FromDouble(0.5), TString("0.5"));
  EXPECT_EQ(TString::FromFloat(1.25f), TString("1.25"));
  EXPECT_EQ(TString::FromFixed(1.5, 0, 2, false), TString("1.50"));
  EXPECT_EQ(TString::FromDoubleRoundTrip(0.25), TString("0.25"));
  EXPECT_EQ(TString::FromDoubleFormat(0.5, "%.1f"), TString("0.5"));
  // The apostrophe asks printf for the locale's digit grouping, so plain digits show that the
  // user's locale had no influence.
  EXPECT_EQ(TString::FromIntFormat(1234567, "%'d"), TString("1234567"));

  bool valid = false;
  EXPECT_EQ(TString("2.5").ToDouble(&valid), 2.5);
  EXPECT_TRUE(valid);
  EXPECT_EQ(TString("3.5").ToFloat(&valid), 3.5f);
  EXPECT_TRUE(valid);
  // The comma ends the number even while the locale uses it as the decimal mark.
  EXPECT_EQ(TString("2,5").ToDouble(&valid), 2.0);
  EXPECT_FALSE(valid);
}

} // namespace
} // namespace kestrix
