// The XML writer: the exact markup of elements, attributes and array data (accepted by xmllint),
// texts escaped so that Python's XML reader sees the escaped text and our decoding gives the
// original back, float and double texts that keep every bit, and ints read as "%d" reads them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/ptr.h"
#include "documents/stream.h"
#include "documents/xmlstream.h"
#include "tests/documents/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TDocumentRoom;

// Writes with `write` into a real file and returns the bytes.
template <class F> std::string WriteXml(TDocumentRoom& room, F&& write) {
  // Adds no markup of its own: the callback has to write everything from the declaration to
  // EndDocument.
  TPtr<AXmlStream> xml = AXmlStream::SCreate();
  xml->SetDevice(room.OpenForWriting().Get());
  write(*xml);
  // The writer lets go of the device before the room finishes the file, and the bytes are fetched
  // last, when nothing is left to be written.
  xml->SetDevice(nullptr);
  room.FinishWriting();
  return room.Bytes();
}

TEST(XmlStream, WritesElementsAttributesAndArrayDataAsXmllintAccepts) {
  TDocumentRoom room(EStorage::File);
  // A line of array data holds 40 bytes, or 80 hex digits, so 41 bytes force exactly one break.
  // The values wrap at 256: the last is 40 * 7 = 280, stored as 24 and written as 18 on the second
  // line.
  std::vector<uint8_t> bytes(41);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
  const TArray<uint8_t> array41 = TArray<uint8_t>::SFromElements(bytes.data(), 41);
  const uint16_t u16 = 258;
  const TArray<uint16_t> array258 = TArray<uint16_t>::SFromElements(&u16, 1);
  // Shows both the sign and the byte order: -2 becomes FFFFFFFE, and 0x01020304 is written with
  // its high byte first.
  const int32_t i32[] = {-2, 0x01020304};
  const TArray<int32_t> arrayInt = TArray<int32_t>::SFromElements(i32, 2);
  const float f = 1.5f;
  const TArray<float> arrayFloat = TArray<float>::SFromElements(&f, 1);
  bool flags[83];
  // Flags are written one digit each, 80 to a line, so 83 leave three for the second line: flags
  // 80, 81 and 82 give 010.
  for (int i = 0; i < 83; ++i) {
    flags[i] = i % 3 == 0;
  }
  const TArray<bool> arrayBool = TArray<bool>::SFromElements(flags, 83);
  const TArray<int8_t> empty;
  const TPoint32 point{-3, 4};
  const TRect32 rect{1, 2, 3, 4};
  const TClassId classId("Item");
  const TString text(u"a<b\"&>");
  const int64_t big = INT64_MIN;

  const std::string written = WriteXml(room, [&](AXmlStream& xml) {
    xml.WriteXmlDeclaration();
    xml.BeginElement(TString("Kestrix"));
    // Attributes belong to the start tag, so this has to come before the first child element is
    // begun.
    xml.WriteAttribute("Text", &text, TClassId::SString());
    xml.BeginElement(TString("Item"));
    // The index in brackets is turned into the tag mValues.3, the form the document reader maps
    // back to a member with brackets.
    xml.BeginElement(TString("mValues[3]"));
    xml.WriteBaseTypeMember(&big, TClassId::SInt64());
    xml.EndElement();
    xml.BeginElement(TString("Point"));
    xml.WriteBaseTypeMember(&point, TClassId::SPoint());
    xml.EndElement();
    xml.BeginElement(TString("Rect"));
    xml.WriteBaseTypeMember(&rect, TClassId::SRect());
    xml.EndElement();
    xml.BeginElement(TString("Class"));
    xml.WriteBaseTypeMember(&classId, TClassId::SClassId());
    xml.EndElement();
    xml.BeginElement(TString("Bytes"));
    xml.WriteBaseTypeMember(&array41, TClassId::SArrayU8());
    xml.EndElement();
    xml.BeginElement(TString("U16"));
    xml.WriteBaseTypeMember(&array258, TClassId::SArrayU16());
    xml.EndElement();
    xml.BeginElement(TString("I32"));
    xml.WriteBaseTypeMember(&arrayInt, TClassId::SArray32());
    xml.EndElement();
    xml.BeginElement(TString("F"));
    xml.WriteBaseTypeMember(&arrayFloat, TClassId::SArrayFloat());
    xml.EndElement();
    xml.BeginElement(TString("Flags"));
    xml.WriteBaseTypeMember(&arrayBool, TClassId::SArrayBool());
    xml.EndElement();
    xml.BeginElement(TString("Empty"));
    xml.WriteBaseTypeMember(&empty, TClassId::SArray8());
    xml.EndElement();
    xml.EndElement();
    xml.EndElement();
    // The two calls before this closed Item and the root, so no element is open any more;
    // EndDocument follows only then.
    EXPECT_EQ(xml.GetState(), AXmlStream::KAfterLastEndTag);
    xml.EndDocument();
  });

  // The expected digits are built here by hand, not with the writer's own code, so a mistake there
  // cannot hide itself. The break comes before byte 40 and is followed by three tabs, one more
  // than the element's own indent.
  std::string hex41;
  for (size_t i = 0; i < bytes.size(); ++i) {
    static const char digits[] = "0123456789ABCDEF";
    if (i == 40) {
      hex41 += "\r\n\t\t\t";
    }
    hex41 += digits[bytes[i] >> 4];
    hex41 += digits[bytes[i] & 15];
  }
  std::string bools;
  for (int i = 0; i < 83; ++i) {
    bools += i == 80 ? "\r\n\t\t\t" : "";
    bools += flags[i] ? '1' : '0';
  }
  // Elements without content use the short form, and that includes an empty array. Arrays with
  // data put it on lines of its own, one level deeper than the tags.
  const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                               "<Kestrix Text=\"a&lt;b&quot;&amp;&gt;\">\r\n"
                               "\t<Item>\r\n"
                               "\t\t<mValues.3 Value=\"-9223372036854775808\" />\r\n"
                               "\t\t<Point X=\"-3\" Y=\"4\" />\r\n"
                               "\t\t<Rect Top=\"1\" Left=\"2\" Bottom=\"3\" Right=\"4\" />\r\n"
                               "\t\t<Class Name=\"Item\" />\r\n"
                               "\t\t<Bytes>\r\n\t\t\t" +
                               hex41 +
                               "\r\n\t\t</Bytes>\r\n"
                               "\t\t<U16>\r\n\t\t\t0102\r\n\t\t</U16>\r\n"
                               "\t\t<I32>\r\n\t\t\tFFFFFFFE01020304\r\n\t\t</I32>\r\n"
                               "\t\t<F>\r\n\t\t\t3FC00000\r\n\t\t</F>\r\n"
                               "\t\t<Flags>\r\n\t\t\t" +
                               bools +
                               "\r\n\t\t</Flags>\r\n"
                               "\t\t<Empty />\r\n"
                               "\t</Item>\r\n"
                               "</Kestrix>\r\n";
  EXPECT_EQ(written, expected);
  // The comparison above pins the bytes, while xmllint judges independently that they are
  // well-formed; it exits with 0 only then.
  EXPECT_EQ(test::RunProgram({"/usr/bin/xmllint", "--noout", room.Path()}), 0);
}

TEST(XmlStream, TextsAreEscapedSoThatPythonReadsTheEscapesAndWeReadTheOriginal) {
  // Two layers are tested. The first writes characters XML cannot carry as %#x and four hex
  // digits, and a literal %#x gets one more percent sign. The second is XML's own: tabs and line
  // ends become character references, because a parser would otherwise turn them into spaces in an
  // attribute. A percent sign right before an escape must be escaped too: "%" and U+0001 would
  // give %%#x0001, which reads back as the literal text %#x0001.
  struct {
    std::u16string original;
    std::u16string escaped; // what an XML reader sees
    const char* encoded;    // the attribute value's bytes, when checked
  } cases[] = {
      {u"a<b", u"a<b", "a&lt;b"},
      {u"\t\n", u"\t\n", "&#x09;&#x0A;"},
      {u"x\ry&\"'>", u"x\ry&\"'>", "x&#x0D;y&amp;&quot;'&gt;"},
      {u"\u0001", u"%#x0001", "%#x0001"},
      {u"%#x", u"%%#x", "%%#x"},
      {u"%#x0041", u"%%#x0041", nullptr},
      {u"%%#x", u"%%%#x", nullptr},
      {u"%\u0001", u"%#x0025%#x0001", nullptr},
      // Every "%" of a run before an escape is escaped too.
      {u"%%\u0002", u"%#x0025%#x0025%#x0002", nullptr},
      {u"%%#x\u0001", u"%%%#x%#x0001", nullptr},
      {u"50%", u"50%", "50%"},
      {u"ab%#", u"ab%#", nullptr},
      {u"\U0001F600", u"%#xD83D%#xDE00", "%#xD83D%#xDE00"},
      {u"\uFFFE\uFFFF\u00E9", u"%#xFFFE%#xFFFF\u00E9", "%#xFFFE%#xFFFF\xC3\xA9"},
      {u"", u"", ""},
  };
  TDocumentRoom room(EStorage::File);
  std::vector<TString> originals;
  for (const auto& c : cases) {
    originals.push_back(TString::FromStdWString(c.original));
  }
  // All texts go into one document, one element each in table order, so line i of Python's output
  // belongs to case i.
  WriteXml(room, [&](AXmlStream& xml) {
    xml.WriteXmlDeclaration();
    xml.BeginElement(TString("Texts"));
    for (const TString& original : originals) {
      xml.BeginElement(TString("T"));
      xml.WriteBaseTypeMember(&original, TClassId::SString());
      xml.EndElement();
    }
    xml.EndElement();
    xml.EndDocument();
  });
  std::string output;
  // Python prints the UTF-8 bytes as hex, so line feeds and other control characters inside a text
  // cannot disturb the splitting into lines.
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3.11", "-c",
                              "import sys, xml.etree.ElementTree as E\n"
                              "for t in E.parse(sys.argv[1]).getroot():\n"
                              "    print(t.get('Value').encode('utf-8').hex())\n",
                              room.Path()},
                             &output),
            0);
  std::vector<std::string> lines;
  // Empty lines count, since the last case is an empty text: "61\n\n" gives "61" and "", and the
  // final line feed adds no third entry.
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const TString escaped = TString::FromStdWString(c.escaped);
    EXPECT_EQ(AXmlStream::SEscapeNonXmlCharacters(originals[i]), escaped);
    std::string hex;
    // The bytes must be unsigned: as a signed char, 0xC3 would be negative and the shift would
    // index before the start of the digits.
    for (unsigned char byte : escaped.ToUtf8StdString()) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    EXPECT_EQ(lines[i], hex);
    // Starts from the escaped text as an XML parser delivers it, with the entities already
    // resolved, so only our own layer is undone.
    EXPECT_EQ(AXmlStream::SUnescapeNonXmlCharacters(escaped), originals[i]);
    if (c.encoded != nullptr) {
      // SEncodeText takes the original and applies both layers in one call: U+0001 becomes %#x0001
      // and "<" becomes &lt;.
      EXPECT_EQ(AXmlStream::SEncodeText(originals[i]), c.encoded);
    }
  }
  // Escapes of either case are read; a mark without four hex digits stays.
  EXPECT_EQ(AXmlStream::SUnescapeNonXmlCharacters(TString("%#xd83d%#xDE00")),
            TString::FromStdWString(u"\U0001F600"));
  EXPECT_EQ(AXmlStream::SUnescapeNonXmlCharacters(TString("%#x00G1 %#x12")),
            TString("%#x00G1 %#x12"));
}

TEST(XmlStream, FloatAndDoubleTextsKeepEveryBit) {
  // Ordinary values are written as decimals. NaN and the infinities have no portable decimal text,
  // so their bits follow a "#" as eight hex digits, and the largest finite value is written as
  // "Invalid".
  struct {
    uint32_t bits;
    const char* text;
  } floats[] = {
      {std::bit_cast<uint32_t>(1.5f), "1.5"},
      {0x7FC00000, "#7FC00000"},
      {0x7F800000, "#7F800000"},
      {0xFF800000, "#FF800000"},
      {0x7F7FFFFF, "Invalid"},
  };
  for (const auto& c : floats) {
    const float value = std::bit_cast<float>(c.bits);
    EXPECT_EQ(AXmlStream::SFloatText(value), c.text);
    float back = 0;
    ASSERT_TRUE(AXmlStream::SReadFloatText(TString(c.text), back)) << c.text;
    // Bits are compared, as NaN is unequal to itself and -0 equals 0, so comparing values would
    // either fail wrongly or miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(back), c.bits) << c.text;
  }
  struct {
    uint64_t bits;
    const char* text;
  } doubles[] = {
      {std::bit_cast<uint64_t>(-0.25), "-0.25"},
      {0x7FF8000000000000, "#7FF8000000000000"},
      {0xFFF0000000000000, "#FFF0000000000000"},
      {0x7FEFFFFFFFFFFFFF, "Invalid"},
  };
  for (const auto& c : doubles) {
    const double value = std::bit_cast<double>(c.bits);
    EXPECT_EQ(AXmlStream::SDoubleText(value), c.text);
    double back = 0;
    ASSERT_TRUE(AXmlStream::SReadDoubleText(TString(c.text), back)) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(back), c.bits) << c.text;
  }

  // Random bits, and the corners: signed zero, the smallest subnormal and normal, -max.
  std::mt19937_64 random(49);
  std::vector<uint64_t> patterns = {0x8000000080000000, 0x0000000100000001, 0x0010000000800000,
                                    0xFFEFFFFFFF7FFFFF};
  for (int i = 0; i < 5000; ++i) {
    patterns.push_back(random());
  }
  for (const uint64_t bits : patterns) {
    // The low half of each pattern serves as the float and the whole as the double. Of the corner
    // patterns, 0x00000001 is the smallest float subnormal, 0x00800000 the smallest normal and
    // 0xFF7FFFFF the largest negative float.
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    float fBack = 0;
    ASSERT_TRUE(AXmlStream::SReadFloatText(TString(AXmlStream::SFloatText(f).c_str()), fBack))
        << AXmlStream::SFloatText(f);
    ASSERT_EQ(std::bit_cast<uint32_t>(fBack), static_cast<uint32_t>(bits))
        << AXmlStream::SFloatText(f);
    const double d = std::bit_cast<double>(bits);
    double dBack = 0;
    ASSERT_TRUE(AXmlStream::SReadDoubleText(TString(AXmlStream::SDoubleText(d).c_str()), dBack))
        << AXmlStream::SDoubleText(d);
    ASSERT_EQ(std::bit_cast<uint64_t>(dBack), bits) << AXmlStream::SDoubleText(d);
  }

  float f = 0;
  double d = 0;
  // The bit form needs exactly eight hex digits, so seven, nine or a G are refused. 1e39 lies
  // above the float maximum of about 3.4e38. The words nan and inf are refused too, although the C
  // library would accept them.
  for (const char* bad :
       {"", "yes", "#7FC0000", "#7FC000000", "#7FC0000G", "1e39", "1.5x", "nan", "inf"}) {
    EXPECT_FALSE(AXmlStream::SReadFloatText(TString(bad), f)) << bad;
  }
  // Here sixteen digits are needed, and 1e309 is above the double maximum of about 1.8e308.
  // "Invalid" must match exactly: a space after it is enough for a refusal.
  for (const char* bad : {"", "#7FF800000000000", "1e309", "Invalid ", "1,5"}) {
    EXPECT_FALSE(AXmlStream::SReadDoubleText(TString(bad), d)) << bad;
  }
}

TEST(XmlStream, IntsAreScannedAsPercentDWithARangeCheck) {
  // White space and a sign may come first, and reading stops at the first character that is no
  // digit: "+3x" gives 3. Leading zeros do not count towards the range, so 61 digits can still
  // mean 1. Callers that want the whole text to be a number must check the rest themselves.
  struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"42", true, 42},
      {"  -7", true, -7},
      {"+3x", true, 3},
      {"\t\n12 5", true, 12},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"0000000000000000000000000000000000000000000000000000000000001", true, 1},
      {"99999999999999999999999999999999999999999999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -99, so a scan that reports success without storing a value is noticed.
    int32_t value = -99;
    EXPECT_EQ(AXmlStream::SScanDecimalInt(TString(c.text), value), c.ok) << c.text;
    // After a failure the value is left unchecked, so callers should not rely on what it holds
    // then.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

} // namespace
} // namespace kestrix
