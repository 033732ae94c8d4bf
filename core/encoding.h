// TByteString, the narrow byte string, and the encodings and number texts of TString: UTF-8, the
// system's narrow encoding (UTF-8 on Linux, lossless for any file name), hexadecimal and Base64
// text of bytes, and numbers written and read in the C locale whatever the user's settings.
//
//   const TByteString utf8 = name.ToUtf8();        // bytes, then a 0 byte
//   const TString size = TString::FromInt64(bytes);
//   bool valid = false;
//   const int32_t port = text.ToInt(&valid);       // "4294967297" is not valid
//
// Thread-safety: as TString (copies share a counted buffer); one object is used by one thread at a
// time. The byte string's buffer and the encodings: core/design.md.
#pragma once

#include <cstdint>
#include <string>

#include "core/string.h"

namespace kestrix {

// The kinds of TString::ToByteString.
enum : int32_t {
  KByteStringAnsi = 0,     // the system's narrow encoding (UTF-8, lossless for OS text)
  KByteStringUtf8 = 1,     // UTF-8
  KByteStringLowBytes = 2, // the low byte of every unit, up to the first 0 byte
};

// A counted, shared buffer of bytes: a narrow text with its 0 terminator, or a byte block.
class TByteString {
public:
  // No buffer: Data() is null and ByteLength() is 0.
  TByteString() = default;
  TByteString(const TByteString& other) noexcept : mBuffer(other.mBuffer) {
    TStringBuffer::AddRef(mBuffer);
  }
  TByteString(TByteString&& other) noexcept : mBuffer(other.mBuffer) { other.mBuffer = nullptr; }
  TByteString& operator=(const TByteString& other) noexcept;
  TByteString& operator=(TByteString&& other) noexcept;
  ~TByteString() { TStringBuffer::Release(mBuffer); }

  // A narrow text: the n bytes followed by a 0 byte (byte length n + 1).
  static TByteString SFromText(const char* bytes, int32_t n);
  // A byte block: exactly the n bytes, without terminator.
  static TByteString SFromBlock(const void* bytes, int32_t n);

  // The first byte, or null without a buffer.
  const char* Data() const { return mBuffer == nullptr ? nullptr : mBuffer->Bytes(); }
  // The same as Data (a narrow text is 0-terminated).
  const char* CStr() const { return Data(); }
  // The bytes of the buffer, a text's terminator included; 0 without a buffer.
  int32_t ByteLength() const { return mBuffer == nullptr ? 0 : mBuffer->byteLength; }

private:
  explicit TByteString(TStringBuffer* buffer) : mBuffer(buffer) {}

  TStringBuffer* mBuffer = nullptr;
};

// TString::FromUtf8: the text of UTF-8 bytes up to the first 0 byte.
inline TString FromUtf8(const char* text) {
  return TString::FromUtf8(text);
}
// TString::FromUtf8N: the text of n UTF-8 bytes, up to the first decoded 0 unit.
inline TString FromUtf8N(const char* bytes, int32_t n) {
  return TString::FromUtf8N(bytes, n);
}
// TString::FromUtf8StdString.
inline TString FromUtf8StdString(const std::string& text) {
  return TString::FromUtf8StdString(text);
}
// TString::FromAnsi: the text of narrow system text up to its first 0 byte.
inline TString FromAnsi(const char* text) {
  return TString::FromAnsi(text);
}
// TString::FromAnsiN: the text of exactly n bytes of narrow system text.
inline TString FromAnsiN(const char* text, int32_t n) {
  return TString::FromAnsiN(text, n);
}
// TString::FromAnsiStdString.
inline TString FromAnsiStdString(const std::string& text) {
  return TString::FromAnsiStdString(text);
}
// FromAnsiN under the name the date texts use.
inline TString TStringFromCharsN(const char* text, int32_t n) {
  return TString::FromAnsiN(text, n);
}
// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other unit.
int HexDigitValue(char16_t unit);
// The decimal text of an int32.
inline TString SFromInt(int32_t value) {
  return TString::FromInt(value);
}
// The decimal text of a uint64.
inline TString SFromUInt64(uint64_t value) {
  return TString::FromUInt64(value);
}

} // namespace kestrix
