// ATextStream: the indented text form of documents, and the tokeniser other text files share.
//
// The text form lists a document's objects member by member between braces, in UTF-8 or UTF-16
// (either byte order):
//
//   Root
//   {
//     Int Count = 3;
//     String Title = "a \"b\"";
//   }
//
// Writing: each operation builds its text in the stream's encoding and hands it to the device in
// one write at its end, so that text written straight to the device between operations stays in
// place; inside a value nested two levels or more (a compound in a compound or list of the
// document) the text is handed over in blocks, and at the latest by the end of the next
// operation of the outer level. A line feed inside a token is written as backslash and "n";
// in UTF-8 every UTF-16 unit is encoded by itself, so a character outside the basic plane is two
// 3-byte forms (the reader takes those and 4-byte forms alike). Numbers are written as
// documents/textnumber.h says, so floats and doubles read back bit for bit. Reading: lines are
// taken from the device (a line ends at CR, LF, CR LF, U+2028 or U+2029; a line end separates
// nothing), and tokens are "{", "}", "=", ";", a quoted text or a word. A quoted token is marked
// as such: it never counts or matches as a delimiter, so a string whose text is "}" reads back as
// that text. Unquoted "{" and "}" change the depth.
//
//   TPtr<ATextStream> stream = new ATextStream;
//   stream->SetDevice(device);
//   stream->SetEncoding(false, 0);          // UTF-8
//   stream->ExpectToken(u'{');
//
// The stream reads the device ahead in blocks, so the device's position runs ahead of what the
// tokeniser has taken. Thread-safety: none; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "documents/stream.h"

namespace kestrix {

class ATextStream : public TTypedStream<ATextStream> {
public:
  // The encodings.
  enum EEncoding : int32_t {
    KEncodingNotSet = 0,
    KEncodingUtf8 = 1,
    KEncodingUtf16 = 2,
  };

  ATextStream() = default;

  // A different device also resets the reading state and the encoding, and drops text not yet
  // handed over (a write that failed inside a nested value).
  void SetDevice(AStreamDevice* device) override;

  void ReadClassId(TClassId& value) override;
  void ReadString(TString& value) override;
  // The class name; an empty class id is written as "" so that it reads back.
  void WriteClassId(const TClassId& value) override;
  // Also refuses text holding CR, U+2028 or U+2029, which the reader takes for line ends.
  void WriteString(const TString& value) override;

  // The lines read plus one.
  int64_t GetMessagePosition() override;
  // "at line N", N the line of the last token read.
  TString PositionText() override;

  // UTF-16 (in the byte order of the flag) or UTF-8.
  void SetEncoding(bool utf16, int32_t byteOrderFlag);
  int32_t GetEncoding() const { return mEncoding; }
  // Reads a byte-order mark at the device's position 0 and sets the encoding from it; without
  // one the device goes back to position 0 and the encoding stays. Returns whether one was found.
  bool DetectByteOrderMark();
  // Writes the byte-order mark of the encoding (UTF-8 when none is set).
  void WriteByteOrderMark();
  void SetListIds(bool listIds) { mListIds = listIds; }
  bool GetListIds() const { return mListIds; }

  // Text output: a text (a line feed becomes backslash and "n"), the indentation, a line end.
  void PutText(const TString& text) {
    AppendUnits(text.View());
    EndWrite();
  }
  void PutIndentation() {
    AppendIndentation();
    EndWrite();
  }
  void PutLineEnd() {
    AppendLineEnd();
    EndWrite();
  }
  // Line end, indentation, "{", depth up, line end.
  void BeginBody() {
    AppendBodyStart();
    EndWrite();
  }
  // Depth down, indentation, "}".
  void EndBody() {
    AppendBodyEnd();
    EndWrite();
  }
  // Indentation, class name, " ", member name.
  void BeginMember(const TClassId& type, const TString& name);
  // Indentation, class name.
  void WriteIndentedClassId(const TClassId& type);
  // " = ".
  void WriteAssign();
  // ";", line end.
  void WriteMemberEnd();

  // The current token, read first when none is ready; "Unexpected end of file." at the end.
  TString PeekToken();
  // The current token (read first when none is ready), consumed.
  TString TakeToken();
  // Whether the current token was quoted text.
  bool IsTokenQuoted();
  // Consumes the current token, which must be the delimiter (unquoted) or the word given.
  void ExpectToken(const TString& expected);
  // ExpectToken of a delimiter, without making a text of it.
  void ExpectToken(char16_t delimiter);
  // "{": whether the next token is an unquoted "{", without consuming it; "}" and ";": consumes
  // it when it is that delimiter.
  bool IsNextToken(const TString& delimiter);
  bool IsNextToken(char16_t delimiter);
  // Consumes tokens until an unquoted ";" at the depth where the skip began.
  void SkipToSemicolon();
  // A class id and a member name.
  void ReadMemberHead(TClassId& type, TString& name);
  // The next line from the device (false at the end of input).
  bool ReadLine(TString& line);
  // Skips count lines.
  void SkipLines(int32_t count);

protected:
  int64_t BytesLeft() override;

private:
  friend class TTypedStream<ATextStream>;

  // A value is one token: a decimal integer, a number text (documents/textnumber.h), or true or
  // false (in any case; another word leaves a bool as it was).
  template <class T> void ReadScalar(T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
      ReadValueToken(value);
    } else {
      value = static_cast<T>(TakeDecimal(std::is_same_v<T, int64_t>));
    }
  }
  template <class T> void WriteScalar(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      AppendAscii(value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendNumber(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      AppendInteger(value);
    } else {
      AppendInteger(static_cast<int32_t>(value));
    }
  }
  // An array's elements one per line, each indented.
  template <class T> void WriteScalars(const T* values, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      AppendIndentation();
      WriteScalar(values[i]);
      AppendLineEnd();
      WriteOutWhenFull();
    }
  }
  // A point, a rectangle and an array's elements are between braces: "{ 1 2 }" on one line, and
  // for the elements the braces on lines of their own.
  void BeginReadGroup() { ExpectToken(u'{'); }
  void EndReadGroup() { ExpectToken(u'}'); }
  void BeginWrittenGroup() { AppendAscii("{ "); }
  void WriteGroupSeparator() { AppendAscii(" "); }
  void EndWrittenGroup() { AppendAscii(" }"); }
  void BeginWrittenElements() { AppendBodyStart(); }
  void EndWrittenElements() { AppendBodyEnd(); }
  // Inside a value nested two levels or more the text waits, up to a block, for the operation
  // of an outer level to hand it over.
  void EndWrite() {
    if (GetNesting() <= 1 || mOutUsed >= KOutBlock) {
      WriteOut();
    }
  }
  // Each element takes at least one byte of text.
  template <class T> static constexpr int64_t SLeastStoredBytes() { return 1; }
  // A bool element whose token is neither true nor false reads as false.
  static constexpr bool KZeroesCountedElements = true;

  // Takes the next token into mToken; false at the end of input.
  bool ReadToken();
  // Consumes the ready token.
  void ConsumeToken() { mTokenReady = false; }
  // The next character of the token text, taking lines as needed; false at the end of input.
  bool TakeChar(char16_t& unit);
  // Takes a line from the device into mLine; false at the end of input.
  bool TakeLine();
  // Appends the ASCII units of the read-ahead block up to the next line end or other byte to
  // mLine (UTF-8 only), setting `any` when it took something; true when it took the line feed
  // that ends the line.
  bool TakeAsciiRun(bool& any);
  // The current token, read first when none is ready; "Unexpected end of file." at the end.
  const std::u16string& Token();
  // The current token as a decimal integer (int64 when wide, else int32), consumed.
  int64_t TakeDecimal(bool wide);
  // The current token as a bool, float or double, consumed.
  void ReadValueToken(bool& value);
  void ReadValueToken(float& value);
  void ReadValueToken(double& value);
  // The next decoded character from the device; false at the end of input.
  bool NextDeviceChar(char16_t& unit);
  // The next byte from the read-ahead block; false at the end of input.
  bool NextByte(uint8_t& byte);
  // Refills the read-ahead block from the device; false when the device has nothing more.
  bool FillBlock();
  [[noreturn]] void ThrowSyntax(const TString& detail);
  // Writes the pending output to the device (or drops it when no encoding is set).
  void WriteOut();
  // WriteOut once the pending output has grown to a block.
  void WriteOutWhenFull() {
    if (mOutUsed >= KOutBlock) {
      WriteOut();
    }
  }
  // Appends one unit (or, with the next, a surrogate pair) in the encoding to the pending output;
  // a line feed becomes backslash and "n".
  void AppendUnit(char16_t unit);
  void AppendUnits(std::u16string_view units);
  // Appends ASCII text (no line feeds) in the encoding.
  void AppendAscii(std::string_view text) {
    if (mEncoding == KEncodingUtf16) {
      AppendAsciiAsUtf16(text);
      return;
    }
    std::memcpy(OutRoom(text.size()), text.data(), text.size());
    mOutUsed += text.size();
  }
  void AppendAsciiAsUtf16(std::string_view text);
  // The pending output with room for `more` bytes after it, where the next bytes go.
  char* OutRoom(size_t more) {
    if (mOutCapacity - mOutUsed < more) {
      GrowOut(more);
    }
    return mOut.get() + mOutUsed;
  }
  void GrowOut(size_t more);
  // Appends the decimal text of an integer, or the number text of a float or double.
  void AppendInteger(int64_t value);
  void AppendNumber(double value);
  void AppendNumber(float value);
  // Appends the indentation of the depth, the device's line end, and the text of a class id.
  void AppendIndentation();
  void AppendLineEnd();
  void AppendClassId(const TClassId& value);
  // BeginBody and EndBody, to the pending output.
  void AppendBodyStart();
  void AppendBodyEnd();
  void ResetReading();

  std::u16string mLine;
  std::u16string mToken;
  char16_t mPendingDelimiter = 0;
  int64_t mLinesRead = 0;
  int32_t mColumn = 0;
  bool mTokenReady = false;
  bool mTokenQuoted = false;
  bool mDelimiterPending = false;
  bool mEndOfInput = false;
  int32_t mEncoding = KEncodingNotSet;
  char16_t mHeldChar = 0;
  bool mCharHeld = false;
  // A character decoded ahead (the second unit of a pair).
  char16_t mDecodedAhead = 0;
  bool mHasDecodedAhead = false;
  bool mListIds = true;
  // The output of one write, in the encoding, kept so that writing allocates once.
  std::unique_ptr<char[]> mOut;
  size_t mOutUsed = 0;
  size_t mOutCapacity = 0;
  // The pending output that is written out within a write of many lines.
  static constexpr size_t KOutBlock = 65536;
  // The device's line end.
  std::array<char, 4> mLineEnd{};
  size_t mLineEndLength = 0;
  // The class name WriteClassId last found storable.
  TString mStorableName;
  // The classes ReadClassId read last, with the tokens they were read from.
  struct TReadClass {
    std::u16string token;
    TClassId value;
  };
  std::array<TReadClass, 8> mReadClasses;
  size_t mNextReadClass = 0;
  // The read-ahead block and how much of it is filled and taken.
  std::unique_ptr<uint8_t[]> mBlock;
  size_t mBlockSize = 0;
  size_t mBlockUsed = 0;
};

extern template class TTypedStream<ATextStream>;

} // namespace kestrix
