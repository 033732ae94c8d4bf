// The text form: every base type in UTF-8 and both UTF-16 orders, a fixture converted by iconv,
// the number and string texts, the tokeniser with quoted delimiters, its syntax errors, and the
// values the reader could not give back being refused when saving.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "documents/documenttexts.h"
#include "documents/textnumber.h"
#include "documents/textstream.h"
#include "documents/xmlstream.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/values.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TAllValues;
using test::TDocumentRoom;

// One encoding under test. The name labels the failure trace and is also handed to iconv as its
// target, so it must be a name iconv knows. The byte order is the flag that SetEncoding takes and
// GetByteOrderFlag returns: 0 for little-endian, 1 for big-endian, and 0 for UTF-8 as well.
struct TEncoding {
  const char* name;
  bool utf16;
  int32_t byteOrder;
};
// UTF-8 must stay first: the helpers and the tests that need a single encoding take KEncodings[0].
constexpr TEncoding KEncodings[] = {
    {"UTF-8", false, 0}, {"UTF-16LE", true, 0}, {"UTF-16BE", true, 1}};

// The device is set before the encoding, because setting another device puts the encoding back to
// "not set"; the other way round the stream would forget it.
TPtr<ATextStream> StreamOn(AStreamDevice* device, const TEncoding& encoding) {
  TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(device);
  stream->SetEncoding(encoding.utf16, encoding.byteOrder);
  return stream;
}

// Writes each field as a member line and reads them back through the member syntax.
void WriteMembers(ATextStream& stream, TAllValues& values) {
  int32_t index = 0;
  for (const auto& [type, field] : values.Fields()) {
    // The members are called m0, m1 and so on. ReadMembers checks the types and leaves the names
    // alone, so the order of Fields() is what pairs a written line with its field.
    stream.BeginMember(type, TString("m") + TString::FromInt(index++));
    stream.WriteAssign();
    stream.WriteValue(field, type);
    stream.WriteMemberEnd();
  }
}

// Reads what WriteMembers wrote, consuming the "=" and ";" itself, as ReadMemberHead stops after
// the name and ReadValue after the value.
void ReadMembers(ATextStream& stream, TAllValues& values) {
  for (const auto& [type, field] : values.Fields()) {
    TClassId read;
    TString name;
    stream.ReadMemberHead(read, name);
    EXPECT_EQ(read, type);
    stream.ExpectToken(TString("="));
    // The value is read by the type that belongs to the field and not by the one just read: the
    // field is an untyped pointer, and a wrong type would write the wrong kind of value through
    // it.
    stream.ReadValue(field, type);
    stream.ExpectToken(TString(";"));
  }
}

TEST(ATextStream, EveryBaseTypeInEveryEncodingOnMemoryAndFile) {
  for (const TEncoding& encoding : KEncodings) {
    for (const EStorage storage : {EStorage::Memory, EStorage::File}) {
      SCOPED_TRACE(std::string(encoding.name) + " on " + test::StorageName(storage));
      TDocumentRoom room(storage);
      TAllValues written = TAllValues::SSample();
      {
        TPtr<ATextStream> stream = StreamOn(room.OpenForWriting().Get(), encoding);
        stream->WriteByteOrderMark();
        WriteMembers(*stream, written);
        // Must run before the room is opened for reading: for memory it notes how many bytes were
        // written, and for a file it closes the device.
        room.FinishWriting();
      }
      // StreamOn is not used here, since it would set the encoding; this stream has to learn it
      // from the byte order mark alone.
      TPtr<ATextStream> stream(new ATextStream);
      stream->SetDevice(room.OpenForReading().Get());
      // Stops the test on failure, because without a detected encoding none of the reads below
      // would mean anything.
      ASSERT_TRUE(stream->DetectByteOrderMark());
      EXPECT_EQ(stream->GetEncoding(),
                encoding.utf16 ? ATextStream::KEncodingUtf16 : ATextStream::KEncodingUtf8);
      EXPECT_EQ(stream->GetByteOrderFlag(), encoding.byteOrder);
      TAllValues read;
      ReadMembers(*stream, read);
      EXPECT_TRUE(read == written);
    }
  }
}

TEST(ATextStream, FixtureConvertedByIconvReadsTheSameInEveryEncoding) {
  const std::string fixture =
      std::string(KESTRIX_SOURCE_DIR) + "/tests/documents/fixtures/values.txt";
  for (const TEncoding& encoding : KEncodings) {
    SCOPED_TRACE(encoding.name);
    std::string bytes;
    ASSERT_EQ(
        test::RunProgram({"/usr/bin/iconv", "-f", "UTF-8", "-t", encoding.name, fixture}, &bytes),
        0);
    TDocumentRoom room(EStorage::File);
    room.SetBytes(bytes);
    // Given the target names UTF-16LE and UTF-16BE, iconv writes no byte order mark, so the
    // encoding is set by hand instead of being detected.
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), encoding);
    TString signature;
    // The signature is taken as a whole line before any token is asked for; the tokeniser starts
    // with the class name on the next line.
    ASSERT_TRUE(stream->ReadLine(signature));
    EXPECT_EQ(signature, "Kestrix#04I");
    TClassId root;
    stream->ReadClassId(root);
    EXPECT_EQ(root, TClassId("Values"));
    stream->ExpectToken(TString("{"));
    bool on = false;
    TString name;
    int32_t count = 0;
    TPoint32 where;
    TArray<uint8_t> bytesRead;
    // The order must match the members of the fixture. The loop reads each value by the type the
    // fixture names, through an untyped pointer, so a member moved in the fixture would be written
    // into a variable of another type.
    void* const fields[] = {&on, &name, &count, &where, &bytesRead};
    for (void* field : fields) {
      TClassId type;
      TString member;
      stream->ReadMemberHead(type, member);
      stream->ExpectToken(TString("="));
      stream->ReadValue(field, type);
      stream->ExpectToken(TString(";"));
    }
    EXPECT_TRUE(stream->IsNextToken(TString("}")));
    EXPECT_TRUE(on);
    // The backslash followed by "n" after the "a" is two characters of the text, while the last
    // one is a real line end: an escaped backslash must not join the "n" after it to make a line
    // end.
    EXPECT_EQ(name, TString::FromWide(u"Caf\u00e9 \"\U0001F600\" a\\nb\n"));
    EXPECT_EQ(count, -12);
    EXPECT_EQ(where, (TPoint32{3, -4}));
    EXPECT_EQ(bytesRead, test::ArrayOf<uint8_t>({7, 255}));
    EXPECT_EQ(stream->GetDepth(), 0);
  }
}

// The text one write produces, in UTF-8.
template <class F> std::string Written(F write) {
  // Runs one write on a fresh memory stream and returns exactly its bytes, with no byte order
  // mark. An exception from the write passes through to the caller, which the tests of refused
  // values rely on.
  TDocumentRoom room(EStorage::Memory);
  TPtr<ATextStream> stream = StreamOn(room.OpenForWriting().Get(), KEncodings[0]);
  write(*stream);
  room.FinishWriting();
  return room.Bytes();
}

TEST(ATextStream, NumbersStringsAndGeometryAreWrittenAsTheFormSays) {
  // A whole number gets no decimal point, and 2 to the power of 30, below, is written out in full
  // without an exponent.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteDouble(3.0); }), "3");
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteDouble(2.5); }), "2.5");
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteDouble(1073741824.0); }), "1073741824");
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteDouble(-1073741824.0); }), "-1073741824");
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteFloat(0.5f); }), "0.5");
  // A character is written as its code number, so 'A' gives 65 and no quotes are needed.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteChar(u'A'); }), "65");
  // The backslash, the quote and the line end each become a backslash and one more character,
  // which keeps the text on one line and its closing quote unmistakable.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteString(TString("a\\\"b\nc")); }),
            "\"a\\\\\\\"b\\nc\"");
  EXPECT_EQ(Written([](ATextStream& s) {
              s.WriteRect(TRect32{1, 2, 3, 4});
            }),
            "{ { 1 2 } { 3 4 } }");
  // An undefined class id still leaves a token, the empty quoted text, so that a reader finds a
  // value where it expects one.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteClassId(TClassId()); }), "\"\"");
  // An empty array keeps its brackets after the count 0, so the reader can go through the same
  // steps for every count.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteCountedInt32Array(TArray<int32_t>()); }),
            "0\n{\n}");
  // Unsigned elements are written as signed numbers with the same 32 bits, so 0xFFFFFFFF appears
  // as -1. At depth 1 the brackets are indented by two blanks and the elements by four.
  EXPECT_EQ(Written([](ATextStream& s) {
              s.IncrementDepth();
              s.WriteCountedUInt32Array(test::ArrayOf<uint32_t>({0xFFFFFFFF}));
            }),
            "1\n  {\n    -1\n  }");
  // A character outside the basic plane is its two surrogates, each in its 3-byte form.
  EXPECT_EQ(Written([](ATextStream& s) { s.WriteString(TString::FromWide(u"\U0001F600")); }),
            "\"\xed\xa0\xbd\xed\xb8\x80\"");
  // The reader takes that form and the 4-byte form alike.
  for (const std::string bytes : {"\"\xed\xa0\xbd\xed\xb8\x80\" ", "\"\xf0\x9f\x98\x80\" "}) {
    TDocumentRoom room(EStorage::Memory);
    room.SetBytes(bytes);
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    TString read;
    stream->ReadString(read);
    EXPECT_EQ(read, TString::FromWide(u"\U0001F600"));
  }
}

// Floats and doubles are written with the digits that read back exactly, -0.0 and NaN payloads
// included; the reader gives every bit back, and the C conversion reads every text too.
TEST(ATextStream, NumbersReadBackBitForBitAndStayCParsable) {
  // A NaN shows its sign and its 52 fraction bits: 0x7FF8000000000001 has the fraction
  // 0x8000000000001, and 0xFFF0000000000001 has the sign bit and the fraction 1, giving
  // "-nan(0x1)". The bit pattern 1 is the smallest positive double, for which the single digit of
  // 5e-324 is enough.
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {1234.5678901234, "1234.5678901234"},
      {3.141592653589793, "3.141592653589793"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {double(FLT_MAX), "3.4028234663852886e+38"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::bit_cast<double>(uint64_t{1}), "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::bit_cast<double>(uint64_t{0x7FF8000000000001}), "nan(0x8000000000001)"},
      {std::bit_cast<double>(uint64_t{0xFFF0000000000001}), "-nan(0x1)"},
  };
  for (const auto& c : doubles) {
    const std::string text = Written([&](ATextStream& s) { s.WriteDouble(c.value); });
    EXPECT_EQ(text, c.text);
    TDocumentRoom room(EStorage::Memory);
    // The blank ends the number's token, so that the read does not depend on how the end of the
    // input is treated.
    room.SetBytes(text + " ");
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    double read = 0;
    stream->ReadDouble(read);
    // Bits are compared because == would take 0.0 for -0.0 and would reject every NaN, even one
    // read back perfectly.
    EXPECT_EQ(std::bit_cast<uint64_t>(read), std::bit_cast<uint64_t>(c.value)) << text;
    const double parsed = std::strtod(text.c_str(), nullptr);
    // For a NaN it is enough that strtod gives some NaN, since what it makes of the digits in the
    // brackets is left to the C library.
    EXPECT_TRUE(std::isnan(c.value) ? std::isnan(parsed) : parsed == c.value) << text;
  }
  // The same rules with 23 fraction bits: 0x7FC00001 has the fraction 0x400001. The value 0.1f is
  // written as 0.1, the digits a float needs, and not with the longer digits of the double it
  // converts to.
  const struct {
    float value;
    const char* text;
  } floats[] = {
      {FLT_MAX, "3.4028235e+38"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {std::bit_cast<float>(uint32_t{0x7FC00001}), "nan(0x400001)"},
      {std::bit_cast<float>(uint32_t{0x7F800001}), "nan(0x1)"},
  };
  for (const auto& c : floats) {
    const std::string text = Written([&](ATextStream& s) { s.WriteFloat(c.value); });
    EXPECT_EQ(text, c.text);
    TDocumentRoom room(EStorage::Memory);
    room.SetBytes(text + " ");
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    float read = 0;
    stream->ReadFloat(read);
    EXPECT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(c.value)) << text;
    const float parsed = std::strtof(text.c_str(), nullptr);
    EXPECT_TRUE(std::isnan(c.value) ? std::isnan(parsed) : parsed == c.value) << text;
  }
}

// A float's text reads back to its bits both through strtof and through strtod rounded to a
// float (a reader of float arrays may go through double): the shortest text of 15AE43FD,
// 7.038531e-26, lies so near the half-way point to the next float that the double nearest to it
// rounds up. The texts of both forms, for those values and a sweep of random finite floats.
TEST(ATextStream, FloatTextsReadBackThroughFloatAndThroughDouble) {
  // Both text forms go through the same checks; the form's name is there only to tell in a failure
  // which writer was at fault.
  const struct {
    const char* form;
    std::string (*text)(float);
  } writers[] = {
      {"text", [](float value) { return TextOfFloat(value).ToUtf8StdString(); }},
      {"XML", [](float value) { return AXmlStream::SFloatText(value); }},
  };
  // The known hard value and its negative, the smallest positive float, the one just below the
  // largest, and the float nearest to 0.1; these run whatever the random sweep brings.
  std::vector<uint32_t> patterns = {0x15AE43FD, 0x95AE43FD, 0x00000001, 0x7F7FFFFE, 0x3DCCCCCD};
  // The seed is fixed, so every run tests the same patterns and a failure can be repeated.
  std::mt19937 random(94);
  while (patterns.size() < 200000) {
    const uint32_t bits = static_cast<uint32_t>(random());
    // Patterns with all exponent bits set are infinities or NaNs and are dropped; the loop goes on
    // until the list holds 200000 patterns, 199995 of them random.
    if (std::isfinite(std::bit_cast<float>(bits))) {
      patterns.push_back(bits);
    }
  }
  for (const auto& writer : writers) {
    for (const uint32_t bits : patterns) {
      const std::string text = writer.text(std::bit_cast<float>(bits));
      const float asFloat = std::strtof(text.c_str(), nullptr);
      const auto asDouble = static_cast<float>(std::strtod(text.c_str(), nullptr));
      // An assertion that ends the test, because a broken writer could otherwise print up to
      // 800000 failures: 200000 patterns, two forms, two conversions.
      ASSERT_EQ(std::bit_cast<uint32_t>(asFloat), bits) << writer.form << " " << text;
      ASSERT_EQ(std::bit_cast<uint32_t>(asDouble), bits) << writer.form << " " << text;
    }
  }
  // The text form's own reader and the element of a float array.
  for (const uint32_t bits : {0x15AE43FDu, 0x95AE43FDu}) {
    const float value = std::bit_cast<float>(bits);
    const std::string text = Written([&](ATextStream& s) { s.WriteFloat(value); });
    // One digit more than the shortest text 7.038531e-26, which is what moves it far enough from
    // the half-way point.
    EXPECT_EQ(text, bits == 0x15AE43FD ? "7.0385307e-26" : "-7.0385307e-26");
    TDocumentRoom room(EStorage::Memory);
    room.SetBytes(text + " ");
    float read = 0;
    StreamOn(room.OpenForReading().Get(), KEncodings[0])->ReadFloat(read);
    EXPECT_EQ(std::bit_cast<uint32_t>(read), bits);
  }
}

// Reads tokens until the input ends; quoted tokens in double quotes, the error after "!".
std::vector<std::string> Tokens(const std::string& text) {
  TDocumentRoom room(EStorage::Memory);
  room.SetBytes(text);
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  // Cuts the syntax error down to its second argument, leaving out the name of the document, so
  // that the tables can give the bare message.
  const test::TTextScope syntax(AStreamTexts::sErrorStreamSyntax, u"$2");
  std::vector<std::string> tokens;
  for (;;) {
    std::string token;
    const std::string error = test::MessageThrownBy([&] {
      // The peek comes first because it is what reads the token and may throw; whether the token
      // was quoted can only be asked afterwards.
      token = stream->PeekToken().ToUtf8StdString();
      if (stream->IsTokenQuoted()) {
        token = "\"" + token + "\"";
      }
    });
    // The only way out of the loop: the tokeniser reports the end of the input as an error too, so
    // each expected list ends with an entry starting with "!".
    if (!error.empty()) {
      tokens.push_back("!" + error);
      return tokens;
    }
    // The depth already includes the peeked token, so "{" shows 1 and the "}" matching it shows 0.
    tokens.push_back(token + "@" + std::to_string(stream->GetDepth()));
    stream->TakeToken();
  }
}

TEST(ATextStream, TokeniserTable) {
  using V = std::vector<std::string>;
  // Quoted brackets leave the depth at 1. A line end inside an unquoted word does not split it:
  // "ab", a line end and "cd" give the one token abcd. A "}" with nothing open is an error as soon
  // as it is peeked.
  const struct {
    const char* text;
    V tokens;
  } cases[] = {
      {"Int a=-3;", {"Int@0", "a@0", "=@0", "-3@0", ";@0", "!Unexpected end of file."}},
      {"\"x\\\"y\" \"a\\\\b\" \"l\\nm\"",
       {"\"x\"y\"@0", "\"a\\b\"@0", "\"l\nm\"@0", "!Unexpected end of file."}},
      {"{ \"{\" \"}\" \"=\" \";\" }",
       {"{@1", "\"{\"@1", "\"}\"@1", "\"=\"@1", "\";\"@1", "}@0", "!Unexpected end of file."}},
      {"\"\xf0\x9f\x98\x80\"", {"\"\xf0\x9f\x98\x80\"@0", "!Unexpected end of file."}},
      {"ab\r\ncd;\n", {"abcd@0", ";@0", "!Unexpected end of file."}},
      {"a\n}", {"a@0", "!Parse error at 3: Too many closing brackets"}},
      {"\"open", {"!Unexpected end of file."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text), c.tokens);
  }
}

TEST(ATextStream, SyntaxErrorsNameLineAndColumn) {
  const test::TTextScope syntax(AStreamTexts::sErrorStreamSyntax, u"$1: $2");
  // The column is one more than the units taken on that line. In "{ a ; " the bracket, the blank,
  // the "a" and the blank ending it make four, hence col 5; a quoted token ends with its own
  // quote, so the three units of the second case give col 4.
  const struct {
    const char* text;
    const char* expected;
    const char* error;
  } cases[] = {
      {"\n  x y", "{", "Parse error at ln 3 col 5: Encountered \"x\"; expected \"{\"."},
      {"\"{\" ", "{", "Parse error at ln 2 col 4: Encountered \"\"{\"\"; expected \"{\"."},
      {"{ a ; ", "}", "Parse error at ln 2 col 5: Encountered \"a\"; expected \"}\"."},
      {"Root\n{\n  Int a = 1;\n", "", "Unexpected end of file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A file is used because the message starts with the document's path, which is compared below.
    TDocumentRoom room(EStorage::File);
    room.SetBytes(c.text);
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    // This case looks for the closing bracket from inside a body, so the body is entered first;
    // otherwise "{" would be the token that does not match.
    if (std::string(c.expected) == "}") {
      stream->ExpectToken(TString("{"));
    }
    const std::string message = test::MessageThrownBy([&] {
      // An empty expected token marks the case of a document cut short: it reads the signature
      // line, enters the body and skips its one member, and then looking for the closing bracket
      // runs into the end of the input.
      if (*c.expected == 0) {
        TString line;
        stream->ReadLine(line);
        stream->ExpectToken(TString("{"));
        stream->SkipToSemicolon();
        stream->IsNextToken(TString("}"));
      }
      stream->ExpectToken(TString(c.expected));
    });
    EXPECT_EQ(message, room.Path() + ": " + c.error);
  }
}

// The reader takes the device's bytes in blocks of 64 KiB: a number, a character of several bytes
// or a line's column that the block's end cuts reads as anywhere else, wherever the cut falls.
TEST(ATextStream, ValuesCutByTheEndOfAReadAheadBlockReadWhole) {
  // Has to equal the size of the reader's block; with another value the cuts would no longer fall
  // inside the items and the test would pass without testing them.
  constexpr size_t KBlock = 65536;
  const std::string items = "-12345 \"caf\xc3\xa9 \xf0\x9f\x98\x80\" 2.5; x y";
  const test::TTextScope syntax(AStreamTexts::sErrorStreamSyntax, u"$2");
  // The cut is the number of item bytes that still lie in the first block, from none to all 28. At
  // 12 the two bytes of the accented letter are separated, and at 15 to 17 the four bytes of the
  // emoji.
  for (size_t cut = 0; cut <= items.size(); ++cut) {
    SCOPED_TRACE(cut);
    const size_t padding = KBlock - cut;
    TDocumentRoom room(EStorage::Memory);
    room.SetBytes(std::string(padding, ' ') + items);
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    int32_t number = 0;
    stream->ReadInt32(number);
    EXPECT_EQ(number, -12345);
    TString text;
    stream->ReadString(text);
    EXPECT_EQ(text, TString::FromWide(u"caf\u00e9 \U0001F600"));
    double value = 0;
    stream->ReadDouble(value);
    EXPECT_EQ(value, 2.5);
    stream->ExpectToken(u';');
    // Columns count UTF-16 units: the blank after "x" is the last one taken.
    EXPECT_EQ(test::MessageThrownBy([&] { stream->ExpectToken(TString("{")); }),
              "Parse error at ln 2 col " + std::to_string(padding + 25) +
                  ": Encountered \"x\"; expected \"{\".");
  }
}

// A UTF-8 stream on "{" and the text in the room, inside that body as a compound's or a list's
// reader is when it looks at its next member or entry: it has taken the body's start and looked
// for its end.
TPtr<ATextStream> StreamInBodyOf(TDocumentRoom& room, const std::string& text) {
  // The room holds the bytes that the stream reads, so the caller must keep it alive for as long
  // as the stream.
  room.SetBytes("{" + text);
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  stream->ExpectToken(u'{');
  EXPECT_FALSE(stream->IsNextToken(u'}'));
  return stream;
}

// A member head is taken by its text only when it is that class name, one space and that member
// name ending there; for any other, nothing is taken and the tokens read as before.
TEST(ATextStream, MemberHeadIsTakenByItsTextOnlyWhereItIsThatHead) {
  // Blanks and line ends before the head do not matter, but between the two names only one space
  // will do. "Int Count" at the end of the input is refused as well, as nothing follows to show
  // that the name ends there. After "Int" and a line end the first token is IntCount, because a
  // line end does not split a word.
  const struct {
    const char* text;
    bool taken;
    const char* firstToken;
  } cases[] = {
      {"Int Count = 1;", true, ""},         {"  \n Int Count= 1;", true, ""},
      {"Int Count\n= 1;", true, ""},        {"Int Counts = 1;", false, "Int"},
      {"Int  Count = 1;", false, "Int"},    {"Int\nCount = 1;", false, "IntCount"},
      {"Int\tCount = 1;", false, "Int"},    {"Int64 Count = 1;", false, "Int64"},
      {"Int \"Count\" = 1;", false, "Int"}, {"\"Int\" Count = 1;", false, "Int"},
      {"Int Count", false, "Int"},          {"Int Count\"x\" = 1;", false, "Int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TDocumentRoom room(EStorage::Memory);
    TPtr<ATextStream> stream = StreamInBodyOf(room, c.text);
    // Reading on afterwards is the real check: after a taken head the "=" must come next, and
    // after a refused one the first token must still be there in full.
    EXPECT_EQ(stream->TakeMemberHeadIf(TClassId::SInt(), TString("Count")), c.taken);
    if (c.taken) {
      stream->ExpectToken(u'=');
      int32_t value = 0;
      stream->ReadInt32(value);
      EXPECT_EQ(value, 1);
      stream->ExpectToken(u';');
    } else {
      EXPECT_EQ(stream->PeekToken(), c.firstToken);
    }
  }
}

// A class name is taken by its text only where the next token is that name, unquoted; a list
// that tries the class of the entry before reads each entry's own class.
TEST(ATextStream, ClassNameIsTakenByItsTextOnlyWhereItIsThatName) {
  const TClassId leaf("Leaf");
  // Both a longer name (Leafs) and a shorter one (Lea) are refused. The quoted name and "Leaf:2"
  // are refused by their text too, yet ReadClassId then reads both as the class Leaf, so a refusal
  // means "read it the full way" and not "another class".
  const struct {
    const char* text;
    bool taken;
    // What the class read then is, when nothing was taken.
    const char* read;
  } cases[] = {
      {"Leaf 1", true, ""},        {" \n Leaf{", true, ""}, {"Leaf\n 1", true, ""},
      {"Leafs 1", false, "Leafs"}, {"Lea 1", false, "Lea"}, {"\"Leaf\" 1", false, "Leaf"},
      {"Leaf:2 1", false, "Leaf"}, {"Leaf;", true, ""},     {"Int 1", false, "Int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TDocumentRoom room(EStorage::Memory);
    TPtr<ATextStream> stream = StreamInBodyOf(room, c.text);
    EXPECT_EQ(stream->TakeClassIdIf(leaf), c.taken);
    if (!c.taken) {
      TClassId type;
      stream->ReadClassId(type);
      EXPECT_EQ(type.GetName(), c.read);
    }
  }
  TDocumentRoom room(EStorage::Memory);
  room.SetBytes("{Leaf 1 Leaf 2 Item 3 Item 4 Leaf 5 }");
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  stream->ExpectToken(u'{');
  std::vector<std::string> read;
  TClassId previous;
  while (!stream->IsNextToken(u'}')) {
    TClassId type = previous;
    // Tries the class of the entry before and falls back to the full reading. For Leaf, Leaf,
    // Item, Item, Leaf the full reading runs three times: at the start, where there is no class
    // yet, and at both changes of class.
    if (!previous.IsDefined() || !stream->TakeClassIdIf(previous)) {
      stream->ReadClassId(type);
      previous = type;
    }
    int32_t id = 0;
    stream->ReadInt32(id);
    read.push_back(type.GetName().ToUtf8StdString() + std::to_string(id));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"Leaf1", "Leaf2", "Item3", "Item4", "Leaf5"}));
}

// A stream asked for many member heads, each named by a text of its own that is freed after
// the ask, takes each head only by its own name.
TEST(ATextStream, ManyMemberHeadsAreEachTakenOnlyByTheirOwnName) {
  constexpr int32_t KMembers = 300;
  std::string text;
  for (int32_t i = 0; i < KMembers; ++i) {
    text += "Int m" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  }
  TDocumentRoom room(EStorage::Memory);
  TPtr<ATextStream> stream = StreamInBodyOf(room, text + "}");
  for (int32_t i = 0; i < KMembers; ++i) {
    SCOPED_TRACE(i);
    // At i = 1 the head is "Int m1", and it is asked for as "2" and as "m2" before "m1". The
    // refused asks must neither take anything nor leave something behind that makes the right name
    // fail or a later wrong one match.
    EXPECT_FALSE(stream->TakeMemberHeadIf(TClassId::SInt(), TString::FromInt(i + 1)));
    EXPECT_FALSE(
        stream->TakeMemberHeadIf(TClassId::SInt(), TString("m") + TString::FromInt(i + 1)));
    // Ends the test if the head is not taken, since every later member would then be read out of
    // step.
    ASSERT_TRUE(stream->TakeMemberHeadIf(TClassId::SInt(), TString("m") + TString::FromInt(i)));
    stream->ExpectToken(u'=');
    int32_t value = -1;
    stream->ReadInt32(value);
    EXPECT_EQ(value, i);
    stream->ExpectToken(u';');
  }
  EXPECT_TRUE(stream->IsNextToken(u'}'));
}

// A stream on `items` after blanks that fill the first read-ahead block of 64 KiB but `cut`
// bytes, so that the block's end falls `cut` bytes into the items.
TPtr<ATextStream> StreamOnItemsCutByTheBlockEnd(TDocumentRoom& room, const std::string& items,
                                                size_t cut) {
  constexpr size_t KBlock = 65536;
  // The cut must not be larger than the block, or the unsigned subtraction would wrap round to an
  // enormous count of blanks.
  room.SetBytes(std::string(KBlock - cut, ' ') + items);
  return StreamOn(room.OpenForReading().Get(), KEncodings[0]);
}

// Quoted texts read back whole wherever the block's end cuts them, plain or not.
TEST(ATextStream, QuotedTextsCutByTheEndOfAReadAheadBlockReadWhole) {
  // A plain text, an empty one and one with an escaped quote, side by side, so that the moving cut
  // also falls between a backslash and its quote and between the two quotes of the empty text.
  const std::string items = "\"item name\" \"\" \"a\\\"b\";";
  for (size_t cut = 0; cut <= items.size(); ++cut) {
    SCOPED_TRACE(cut);
    TDocumentRoom room(EStorage::Memory);
    TPtr<ATextStream> stream = StreamOnItemsCutByTheBlockEnd(room, items, cut);
    TString read[3];
    for (TString& text : read) {
      stream->ReadString(text);
    }
    EXPECT_EQ(read[0], "item name");
    EXPECT_EQ(read[1], "");
    EXPECT_EQ(read[2], "a\"b");
    stream->ExpectToken(u';');
    // The blanks and the items hold no line end, so going on to the next block must not be counted
    // as a new line.
    EXPECT_EQ(stream->PositionText(), "at line 1");
  }
}

// Member heads and array elements that the block's end cuts read as anywhere else, and the
// lines are counted as anywhere else.
TEST(ATextStream, MemberHeadsAndArrayElementsCutByTheEndOfAReadAheadBlockReadWhole) {
  const std::string items = "{Int Count = 7;\n  3\n  -4\n  255\n;\nInt Count x;";
  for (size_t cut = 0; cut <= items.size(); ++cut) {
    SCOPED_TRACE(cut);
    TDocumentRoom room(EStorage::Memory);
    TPtr<ATextStream> stream = StreamOnItemsCutByTheBlockEnd(room, items, cut);
    stream->ExpectToken(u'{');
    for (int32_t head = 0; head < 2; ++head) {
      // Type and name start as the head to try and are overwritten by ReadMemberHead when that try
      // is refused, so both ways leave the head that was found and the checks below serve both.
      TClassId type = TClassId::SInt();
      TString name("Count");
      if (stream->IsNextToken(u'}') || !stream->TakeMemberHeadIf(type, name)) {
        stream->ReadMemberHead(type, name);
      }
      EXPECT_EQ(type, TClassId::SInt());
      EXPECT_EQ(name, "Count");
      if (head == 0) {
        stream->ExpectToken(u'=');
        int32_t count = 0;
        stream->ReadInt32(count);
        EXPECT_EQ(count, 7);
        stream->ExpectToken(u';');
        int16_t elements[3] = {};
        stream->ReadInt16Array(elements, 3);
        EXPECT_EQ(std::vector<int16_t>(elements, elements + 3), (std::vector<int16_t>{3, -4, 255}));
        stream->ExpectToken(u';');
      }
    }
    EXPECT_EQ(stream->PeekToken(), "x");
    EXPECT_EQ(stream->PositionText(), "at line 6");
  }
}

TEST(ATextStream, TokensLongerThanAReadAheadBlockReadWhole) {
  // The three periods are primes, so accented letters, quotes and line ends fall at ever-changing
  // distances, and escapes and characters of several bytes meet the block ends in many ways. With
  // 150000 units the text is longer than two blocks even in UTF-8.
  std::u16string units;
  for (int32_t i = 0; i < 150000; ++i) {
    units += i % 997 == 0 ? u'\u00e9' : i % 1009 == 0 ? u'"' : i % 101 == 0 ? u'\n' : u'a';
  }
  const TString text = TString::FromStdWString(units);
  const TString word = TString::FromStdWString(std::u16string(100000, u'w') + u"\u00e9");
  for (const TEncoding& encoding : KEncodings) {
    SCOPED_TRACE(encoding.name);
    TDocumentRoom room(EStorage::File);
    {
      TPtr<ATextStream> stream = StreamOn(room.OpenForWriting().Get(), encoding);
      stream->WriteString(text);
      stream->PutLineEnd();
      // Put without quotes, so that it comes back as one unquoted token; the ";" written after it
      // is what ends it.
      stream->PutText(word);
      stream->WriteMemberEnd();
      room.FinishWriting();
    }
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), encoding);
    TString read;
    stream->ReadString(read);
    // Compared inside EXPECT_TRUE so that a failure does not print both texts of 150000
    // characters.
    EXPECT_TRUE(read == text);
    EXPECT_TRUE(stream->TakeToken() == word);
    stream->ExpectToken(u';');
  }
}

TEST(ATextStream, BoolsReadInAnyCaseAndOtherWordsLeaveThem) {
  TDocumentRoom room(EStorage::Memory);
  room.SetBytes("TRUE yes False;");
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  bool value = false;
  stream->ReadBool(value);
  EXPECT_TRUE(value);
  // The word "yes" is read while the value is true, so a reader that turned unknown words into
  // false would be noticed.
  stream->ReadBool(value);
  EXPECT_TRUE(value);
  stream->ReadBool(value);
  EXPECT_FALSE(value);
}

TEST(ATextStream, SkipToSemicolonPassesNestedBodiesAndQuotedDelimiters) {
  TDocumentRoom room(EStorage::Memory);
  // Skipping from the head of P has to pass the ";" after a, the quoted ";" and the one after s,
  // and stop behind the one that follows the inner closing bracket; only then is b the next
  // member.
  room.SetBytes("{ Part P = { Int a = 1; String s = \";\"; }; Int b = 2; }");
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  stream->ExpectToken(TString("{"));
  TClassId type;
  TString name;
  stream->ReadMemberHead(type, name);
  stream->SkipToSemicolon();
  stream->ReadMemberHead(type, name);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(stream->GetDepth(), 1);
}

TEST(ATextStream, EdgeValuesReadBackEqualOrAreRefusedWhenSaving) {
  // Texts that look like the form's own delimiters, an empty and a padded one, the characters that
  // need escaping, and surrogates both paired and alone.
  const char16_t* const texts[] = {u"}",        u";",  u"{",  u"=",          u"",
                                   u" padded ", u"\\", u"\"", u"\U0001F600", u"\xD800 lone"};
  for (const TEncoding& encoding : KEncodings) {
    SCOPED_TRACE(encoding.name);
    TDocumentRoom room(EStorage::Memory);
    const TClassId classIds[] = {TClassId(), TClassId("Item"), TClassId::SArrayBool()};
    {
      TPtr<ATextStream> stream = StreamOn(room.OpenForWriting().Get(), encoding);
      stream->BeginBody();
      for (const char16_t* text : texts) {
        stream->WriteString(TString::FromWide(text));
        stream->WriteMemberEnd();
      }
      for (const TClassId& type : classIds) {
        stream->WriteClassId(type);
        stream->WriteMemberEnd();
      }
      stream->WriteDouble(std::nan(""));
      stream->WriteMemberEnd();
      stream->EndBody();
      room.FinishWriting();
    }
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), encoding);
    stream->ExpectToken(TString("{"));
    for (const char16_t* text : texts) {
      TString value;
      stream->ReadString(value);
      EXPECT_EQ(value, TString::FromWide(text));
      stream->ExpectToken(TString(";"));
    }
    for (const TClassId& type : classIds) {
      // Starts as a defined class, so that reading back the undefined id proves that it was really
      // set and not merely left alone.
      TClassId value = TClassId::SDouble();
      stream->ReadClassId(value);
      EXPECT_EQ(value, type);
      stream->ExpectToken(TString(";"));
    }
    double number = 0;
    stream->ReadDouble(number);
    EXPECT_TRUE(std::isnan(number));
    stream->ExpectToken(TString(";"));
    EXPECT_TRUE(stream->IsNextToken(TString("}")));
    // Depth 0 also shows that the quoted brackets among the texts were not counted.
    EXPECT_EQ(stream->GetDepth(), 0);
  }
  // Refused while writing, so that the caller hears of it when saving instead of finding a changed
  // text when the document is read again.
  const char16_t* const refused[] = {u"a\rb", u"a\u2028b", u"a\u2029b"};
  for (const char16_t* text : refused) {
    EXPECT_EQ(test::KeyThrownBy([&] {
                Written([&](ATextStream& s) { s.WriteString(TString::FromWide(text)); });
              }),
              "sErrorValueNotStorable");
  }
  // The length is given because a null character would end a text passed as a bare pointer, and
  // the test would write an empty text instead.
  EXPECT_EQ(test::KeyThrownBy([&] {
              Written([](ATextStream& s) {
                s.WriteString(TString::FromStdWString(std::u16string(u"\0", 1)));
              });
            }),
            "sErrorValueNotStorable");
}

TEST(ATextStream, CountedArraysTheDocumentCannotHoldAreCorrupt) {
  for (const EStorage storage : {EStorage::File, EStorage::Gzip}) {
    SCOPED_TRACE(test::StorageName(storage));
    TDocumentRoom room(storage);
    // The count is 2 to the power of 30 plus 1. At 4 bytes an element that is 4294967300 bytes,
    // which cut to 32 bits is just 4, so a size reckoned in 32 bits would seem to fit.
    room.SetBytes("1073741825 { 1 2 3 }");
    TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
    TArray<int32_t> values;
    EXPECT_EQ(test::KeyThrownBy([&] { stream->ReadCountedInt32Array(values); }),
              "sErrorDocumentCorrupt");
    TDocumentRoom shorter(storage);
    shorter.SetBytes("1000 { 1 2 3 }");
    stream = StreamOn(shorter.OpenForReading().Get(), KEncodings[0]);
    const std::string key = test::KeyThrownBy([&] { stream->ReadCountedInt32Array(values); });
    // Either error will do: the count may be refused at once, or the elements may be read until
    // "}" stands where a number is due.
    EXPECT_TRUE(key == "sErrorDocumentCorrupt" || key == "sErrorStreamSyntax") << key;
  }
  // The message says on which line the count stands.
  TDocumentRoom room(EStorage::File);
  room.SetBytes("\n\n1000 { 1 2 3 }");
  TPtr<ATextStream> stream = StreamOn(room.OpenForReading().Get(), KEncodings[0]);
  const test::TTextScope corrupt(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  TArray<int32_t> values;
  EXPECT_EQ(test::MessageThrownBy([&] { stream->ReadCountedInt32Array(values); }),
            "A value of 1000 elements is longer than the data left (at line 3)");
}

TEST(ATextStream, SetDeviceResetsTheReadingStateOnlyForAnotherDevice) {
  TDocumentRoom first(EStorage::Memory);
  first.SetBytes("a b");
  TDocumentRoom second(EStorage::Memory);
  second.SetBytes("c;");
  // Kept in a variable because the same device is given to the stream a second time below.
  TPtr<AStreamDevice> device = first.OpenForReading();
  TPtr<ATextStream> stream = StreamOn(device.Get(), KEncodings[0]);
  EXPECT_EQ(stream->PeekToken(), "a");
  // Giving the same device again must change nothing: the peeked "a" has already been read from it
  // and would be lost if the reading state were dropped.
  stream->SetDevice(device.Get());
  EXPECT_EQ(stream->PeekToken(), "a");
  EXPECT_EQ(stream->GetEncoding(), ATextStream::KEncodingUtf8);
  // Another device drops the peeked "a" and the encoding, so the encoding has to be set again
  // before the next token is read.
  stream->SetDevice(second.OpenForReading().Get());
  EXPECT_EQ(stream->GetEncoding(), ATextStream::KEncodingNotSet);
  stream->SetEncoding(false, 0);
  EXPECT_EQ(stream->PeekToken(), "c");
  // The position counts within the new text only; nothing taken from the first device is added to
  // it.
  EXPECT_EQ(stream->GetMessagePosition(), 2);
}

} // namespace
} // namespace kestrix
