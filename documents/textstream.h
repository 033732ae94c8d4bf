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
// Writing: every token, indentation and line end goes through PutText, which encodes by the
// stream's encoding and writes a line feed inside a token as backslash and "n"; in UTF-8 every
// UTF-16 unit is encoded by itself, so a character outside the basic plane is two 3-byte forms
// (the reader takes those and 4-byte forms alike). Numbers are written as documents/textnumber.h
// says, so floats and doubles read back bit for bit. Reading: lines are
// taken from the device (a line ends at CR, LF, CR LF, U+2028 or U+2029; a line end separates
// nothing), and tokens are "{", "}", "=", ";", a quoted text or a word. A quoted token is marked
// as such: it never counts or matches as a delimiter, so a string whose text is "}" reads back as
// that text. Unquoted "{" and "}" change the depth.
//
//   TPtr<ATextStream> stream = new ATextStream;
//   stream->SetDevice(device);
//   stream->SetEncoding(false, 0);          // UTF-8
//   stream->ExpectToken(TString("{"));
//
// The stream reads the device ahead in blocks, so the device's position runs ahead of what the
// tokeniser has taken. Thread-safety: none; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/stream.h"

namespace kestrix {

class ATextStream : public AStream {
public:
  // The encodings.
  enum EEncoding : int32_t {
    KEncodingNotSet = 0,
    KEncodingUtf8 = 1,
    KEncodingUtf16 = 2,
  };

  ATextStream() = default;

  // A different device also resets the reading state and the encoding.
  void SetDevice(AStreamDevice* device) override;

  void ReadBoolArray(bool* values, int32_t count) override;
  void ReadFloatArray(float* values, int32_t count) override;
  void ReadUInt32Array(uint32_t* values, int32_t count) override;
  void ReadInt32Array(int32_t* values, int32_t count) override;
  void ReadUInt16Array(uint16_t* values, int32_t count) override;
  void ReadInt16Array(int16_t* values, int32_t count) override;
  void ReadUInt8Array(uint8_t* values, int32_t count) override;
  void ReadInt8Array(int8_t* values, int32_t count) override;
  void ReadCountedBoolArray(TArray<bool>& values) override;
  void ReadCountedFloatArray(TArray<float>& values) override;
  void ReadCountedUInt32Array(TArray<uint32_t>& values) override;
  void ReadCountedInt32Array(TArray<int32_t>& values) override;
  void ReadCountedUInt16Array(TArray<uint16_t>& values) override;
  void ReadCountedInt16Array(TArray<int16_t>& values) override;
  void ReadCountedUInt8Array(TArray<uint8_t>& values) override;
  void ReadCountedInt8Array(TArray<int8_t>& values) override;
  void ReadClassId(TClassId& value) override;
  void ReadRect(TRect32& value) override;
  void ReadPoint(TPoint32& value) override;
  void ReadString(TString& value) override;
  void ReadChar(char16_t& value) override;
  void ReadDouble(double& value) override;
  void ReadFloat(float& value) override;
  void ReadInt64(int64_t& value) override;
  void ReadInt32(int32_t& value) override;
  void ReadBool(bool& value) override;

  void WriteBoolArray(const bool* values, int32_t count) override;
  void WriteFloatArray(const float* values, int32_t count) override;
  void WriteUInt32Array(const uint32_t* values, int32_t count) override;
  void WriteInt32Array(const int32_t* values, int32_t count) override;
  void WriteUInt16Array(const uint16_t* values, int32_t count) override;
  void WriteInt16Array(const int16_t* values, int32_t count) override;
  void WriteUInt8Array(const uint8_t* values, int32_t count) override;
  void WriteInt8Array(const int8_t* values, int32_t count) override;
  void WriteCountedBoolArray(const TArray<bool>& values) override;
  void WriteCountedFloatArray(const TArray<float>& values) override;
  void WriteCountedUInt32Array(const TArray<uint32_t>& values) override;
  void WriteCountedInt32Array(const TArray<int32_t>& values) override;
  void WriteCountedUInt16Array(const TArray<uint16_t>& values) override;
  void WriteCountedInt16Array(const TArray<int16_t>& values) override;
  void WriteCountedUInt8Array(const TArray<uint8_t>& values) override;
  void WriteCountedInt8Array(const TArray<int8_t>& values) override;
  // The class name; an empty class id is written as "" so that it reads back.
  void WriteClassId(const TClassId& value) override;
  void WriteRect(const TRect32& value) override;
  // Also refuses text holding CR, U+2028 or U+2029, which the reader takes for line ends.
  void WriteString(const TString& value) override;
  void WritePoint(const TPoint32& value) override;
  void WriteChar(char16_t value) override;
  void WriteDouble(double value) override;
  void WriteFloat(float value) override;
  void WriteInt64(int64_t value) override;
  void WriteInt32(int32_t value) override;
  void WriteBool(bool value) override;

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
  void PutText(const TString& text);
  void PutIndentation();
  void PutLineEnd();
  // Line end, indentation, "{", depth up, line end.
  void BeginBody();
  // Depth down, indentation, "}".
  void EndBody();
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
  // "{": whether the next token is an unquoted "{", without consuming it; "}" and ";": consumes
  // it when it is that delimiter.
  bool IsNextToken(const TString& delimiter);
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
  // The next decoded character from the device; false at the end of input.
  bool NextDeviceChar(char16_t& unit);
  // The next byte from the read-ahead block; false at the end of input.
  bool NextByte(uint8_t& byte);
  [[noreturn]] void ThrowSyntax(const TString& detail);
  // Writes the pending output to the device.
  void WriteOut();
  // Appends one unit (or, with the next, a surrogate pair) in the encoding to the pending output;
  // a line feed becomes backslash and "n".
  void AppendUnit(char16_t unit);
  void AppendUnits(std::u16string_view units);
  // PutText of units.
  void PutUnits(std::u16string_view units);
  // Writes ASCII text (no line feeds) in the encoding.
  void PutAscii(std::string_view text);
  // The decimal text of an integer.
  template <class T> void PutInteger(T value);
  // The text of one element of a raw or counted array.
  template <class T> void PutElement(T value);
  // The elements one per line, each indented.
  template <class T> void WriteElements(const T* values, int32_t count);
  template <class T> void ReadIntegers(T* values, int32_t count);
  template <class T> void ReadCounted(TArray<T>& values, void (ATextStream::*raw)(T*, int32_t));
  template <class T> void WriteCounted(const TArray<T>& values);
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
  std::string mOut;
  std::vector<uint8_t> mBlock;
  size_t mBlockUsed = 0;
};

} // namespace kestrix
