// The text form: the writer, the line and token reader, and the value reads.
#include "documents/textstream.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstring>

#include "core/exception.h"
#include "documents/documenttexts.h"
#include "documents/textnumber.h"
#include "platform/clocale.h"

namespace kestrix {
namespace {

// The read-ahead block.
constexpr size_t KBlockSize = 4096;

constexpr char16_t KLineSeparator = 0x2028;
constexpr char16_t KParagraphSeparator = 0x2029;

bool IsDelimiter(char16_t unit) {
  return unit == u';' || unit == u'=' || unit == u'{' || unit == u'}';
}

bool IsBlank(char16_t unit) {
  return unit == u' ' || unit == u'\t';
}

// Updates the bool from a token: "true" or "false" in any case; other tokens change nothing.
void ReadBoolToken(const TString& token, bool& value) {
  const TString lower = token.ToLower();
  if (lower == "true") {
    value = true;
  } else if (lower == "false") {
    value = false;
  }
}

} // namespace

void ATextStream::SetDevice(AStreamDevice* device) {
  if (device == GetDevice()) {
    return;
  }
  AStream::SetDevice(device);
  ResetReading();
  mEncoding = KEncodingNotSet;
}

void ATextStream::ResetReading() {
  mLine.clear();
  mToken.clear();
  mPendingDelimiter = 0;
  mLinesRead = 0;
  mColumn = 0;
  mTokenReady = false;
  mTokenQuoted = false;
  mDelimiterPending = false;
  mEndOfInput = false;
  mHeldChar = 0;
  mCharHeld = false;
  mHasDecodedAhead = false;
  mBlock.clear();
  mBlockUsed = 0;
}

void ATextStream::SetEncoding(bool utf16, int32_t byteOrderFlag) {
  SetByteOrderFlag(byteOrderFlag);
  mEncoding = utf16 ? KEncodingUtf16 : KEncodingUtf8;
}

bool ATextStream::DetectByteOrderMark() {
  AStreamDevice* const device = GetDevice();
  ResetReading();
  uint8_t bytes[3] = {};
  int32_t actual = 0;
  device->Read(bytes, 3, &actual);
  if (actual == 3 && AStreamDevice::HasUtf8Bom(bytes)) {
    SetEncoding(false, 0);
    device->SetPosition(3);
    return true;
  }
  if (actual >= 2 && (AStreamDevice::HasUtf16BeBom(bytes) || AStreamDevice::HasUtf16LeBom(bytes))) {
    SetEncoding(true, AStreamDevice::HasUtf16BeBom(bytes) ? 1 : 0);
    device->SetPosition(2);
    return true;
  }
  device->SetPosition(0);
  return false;
}

void ATextStream::WriteByteOrderMark() {
  if (mEncoding == KEncodingUtf16) {
    GetDevice()->WriteUtf16Bom(GetByteOrderFlag());
    return;
  }
  GetDevice()->WriteUtf8Bom();
}

// --- Writing ---------------------------------------------------------------------------------

void ATextStream::WriteOut() {
  if (!mOut.empty()) {
    GetDevice()->Write(mOut.data(), static_cast<int32_t>(mOut.size()));
    mOut.clear();
  }
}

void ATextStream::AppendUnit(char16_t unit) {
  if (mEncoding == KEncodingUtf16) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    const bool bigEndian = GetByteOrderFlag() == 1;
    mOut += bigEndian ? high : low;
    mOut += bigEndian ? low : high;
    return;
  }
  if (unit < 0x80) {
    mOut += static_cast<char>(unit);
  } else if (unit < 0x800) {
    mOut += static_cast<char>(0xC0 | (unit >> 6));
    mOut += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    mOut += static_cast<char>(0xE0 | (unit >> 12));
    mOut += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    mOut += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

void ATextStream::AppendUnits(std::u16string_view units) {
  size_t i = 0;
  while (i < units.size()) {
    // A run of plain ASCII goes over as it is in UTF-8, without a look at each unit's encoding.
    if (mEncoding == KEncodingUtf8) {
      size_t end = i;
      while (end < units.size() && units[end] < 0x80 && units[end] != u'\n') {
        ++end;
      }
      const size_t at = mOut.size();
      mOut.resize(at + (end - i));
      std::copy(units.begin() + static_cast<ptrdiff_t>(i),
                units.begin() + static_cast<ptrdiff_t>(end),
                mOut.begin() + static_cast<ptrdiff_t>(at));
      i = end;
      if (i == units.size()) {
        return;
      }
    }
    const char16_t unit = units[i++];
    if (unit == u'\n') {
      AppendUnit(u'\\');
      AppendUnit(u'n');
    } else {
      AppendUnit(unit);
    }
  }
}

void ATextStream::PutText(const TString& text) {
  PutUnits(text.View());
}

void ATextStream::PutUnits(std::u16string_view units) {
  if (mEncoding == KEncodingNotSet) {
    return;
  }
  AppendUnits(units);
  WriteOut();
}

void ATextStream::PutAscii(std::string_view text) {
  if (mEncoding == KEncodingNotSet) {
    return;
  }
  if (mEncoding == KEncodingUtf8) {
    GetDevice()->Write(text.data(), static_cast<int32_t>(text.size()));
    return;
  }
  for (const char letter : text) {
    AppendUnit(static_cast<uint8_t>(letter));
  }
  WriteOut();
}

template <class T> void ATextStream::PutInteger(T value) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  PutAscii(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
}

void ATextStream::PutIndentation() {
  static constexpr std::string_view KSpaces =
      "                                                                ";
  for (size_t left = static_cast<size_t>(std::max(GetDepth(), 0)) * 2; left > 0;) {
    const size_t piece = std::min(left, KSpaces.size());
    PutAscii(KSpaces.substr(0, piece));
    left -= piece;
  }
}

void ATextStream::PutLineEnd() {
  if (mEncoding == KEncodingNotSet) {
    return;
  }
  const char* text = nullptr;
  int32_t length = 0;
  GetDevice()->GetLineEnd(text, length);
  PutAscii(std::string_view(text, static_cast<size_t>(length)));
}

void ATextStream::BeginBody() {
  PutLineEnd();
  PutIndentation();
  PutAscii("{");
  IncrementDepth();
  PutLineEnd();
}

void ATextStream::EndBody() {
  --Depth();
  PutIndentation();
  PutAscii("}");
}

void ATextStream::BeginMember(const TClassId& type, const TString& name) {
  PutIndentation();
  WriteClassId(type);
  PutAscii(" ");
  PutText(name);
}

void ATextStream::WriteIndentedClassId(const TClassId& type) {
  PutIndentation();
  WriteClassId(type);
}

void ATextStream::WriteAssign() {
  PutAscii(" = ");
}

void ATextStream::WriteMemberEnd() {
  PutAscii(";");
  PutLineEnd();
}

void ATextStream::WriteBool(bool value) {
  PutAscii(value ? "true" : "false");
}

void ATextStream::WriteInt32(int32_t value) {
  PutInteger(value);
}

void ATextStream::WriteInt64(int64_t value) {
  PutInteger(value);
}

void ATextStream::WriteChar(char16_t value) {
  PutInteger(static_cast<int32_t>(value));
}

void ATextStream::WriteDouble(double value) {
  PutText(TextOfDouble(value));
}

void ATextStream::WriteFloat(float value) {
  PutText(TextOfFloat(value));
}

void ATextStream::WriteString(const TString& value) {
  CheckStorable(value);
  const std::u16string_view units = value.View();
  if (units.find_first_of(u"\r\u2028\u2029") != std::u16string_view::npos) {
    ThrowNotStorable(TString("in the text form, a text holding a carriage return or a line or "
                             "paragraph separator"));
  }
  if (mEncoding == KEncodingNotSet) {
    return;
  }
  AppendUnit(u'"');
  for (size_t start = 0; start < units.size();) {
    const size_t escaped = std::min(units.find_first_of(u"\\\"", start), units.size());
    AppendUnits(units.substr(start, escaped - start));
    if (escaped < units.size()) {
      AppendUnit(u'\\');
      AppendUnit(units[escaped]);
    }
    start = escaped + 1;
  }
  AppendUnit(u'"');
  WriteOut();
}

void ATextStream::WritePoint(const TPoint32& value) {
  PutAscii("{ ");
  PutInteger(value.x);
  PutAscii(" ");
  PutInteger(value.y);
  PutAscii(" }");
}

void ATextStream::WriteRect(const TRect32& value) {
  PutAscii("{ ");
  WritePoint(TPoint32{value.top, value.left});
  PutAscii(" ");
  WritePoint(TPoint32{value.bottom, value.right});
  PutAscii(" }");
}

void ATextStream::WriteClassId(const TClassId& value) {
  CheckStorable(value);
  if (value.GetName().IsEmpty()) {
    PutAscii("\"\"");
    return;
  }
  PutText(value.GetName());
}

template <class T> void ATextStream::PutElement(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    WriteBool(value);
  } else if constexpr (std::is_same_v<T, float>) {
    PutText(TextOfFloat(value));
  } else {
    PutInteger(static_cast<int32_t>(value));
  }
}

// One element per line, at the depth.
template <class T> void ATextStream::WriteElements(const T* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    PutIndentation();
    PutElement(values[i]);
    PutLineEnd();
  }
}

void ATextStream::WriteBoolArray(const bool* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteFloatArray(const float* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteUInt32Array(const uint32_t* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteInt32Array(const int32_t* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteUInt16Array(const uint16_t* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteInt16Array(const int16_t* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteUInt8Array(const uint8_t* values, int32_t count) {
  WriteElements(values, count);
}
void ATextStream::WriteInt8Array(const int8_t* values, int32_t count) {
  WriteElements(values, count);
}

// The count, then the elements one per line between braces.
template <class T> void ATextStream::WriteCounted(const TArray<T>& values) {
  WriteInt32(values.Count());
  PutLineEnd();
  PutIndentation();
  PutAscii("{");
  PutLineEnd();
  IncrementDepth();
  WriteElements(values.Data(), values.Count());
  --Depth();
  PutIndentation();
  PutAscii("}");
}

void ATextStream::WriteCountedBoolArray(const TArray<bool>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedFloatArray(const TArray<float>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedUInt32Array(const TArray<uint32_t>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedInt32Array(const TArray<int32_t>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedUInt16Array(const TArray<uint16_t>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedInt16Array(const TArray<int16_t>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedUInt8Array(const TArray<uint8_t>& values) {
  WriteCounted(values);
}
void ATextStream::WriteCountedInt8Array(const TArray<int8_t>& values) {
  WriteCounted(values);
}

// --- Reading lines and characters ------------------------------------------------------------

int64_t ATextStream::BytesLeft() {
  const int64_t onDevice = AStream::BytesLeft();
  return onDevice < 0 ? -1 : onDevice + static_cast<int64_t>(mBlock.size() - mBlockUsed);
}

bool ATextStream::NextByte(uint8_t& byte) {
  if (mBlockUsed == mBlock.size()) {
    mBlock.resize(KBlockSize);
    int32_t actual = 0;
    if (!GetDevice()->Read(mBlock.data(), static_cast<int32_t>(KBlockSize), &actual)) {
      GetDevice()->Read(mBlock.data(), static_cast<int32_t>(KBlockSize), nullptr);
    }
    mBlock.resize(static_cast<size_t>(actual));
    mBlockUsed = 0;
    if (actual == 0) {
      return false;
    }
  }
  byte = mBlock[mBlockUsed++];
  return true;
}

bool ATextStream::NextDeviceChar(char16_t& unit) {
  if (mHasDecodedAhead) {
    mHasDecodedAhead = false;
    unit = mDecodedAhead;
    return true;
  }
  uint8_t first = 0;
  if (!NextByte(first)) {
    return false;
  }
  if (mEncoding == KEncodingUtf16) {
    uint8_t second = 0;
    if (!NextByte(second)) {
      return false;
    }
    unit = GetByteOrderFlag() == 1 ? static_cast<char16_t>(first << 8 | second)
                                   : static_cast<char16_t>(second << 8 | first);
    return true;
  }
  if (first < 0x80) {
    unit = first;
    return true;
  }
  int32_t following = 0;
  char32_t code = 0;
  if ((first & 0xE0) == 0xC0) {
    following = 1;
    code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    following = 2;
    code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    following = 3;
    code = first & 0x07;
  } else if ((first & 0xFC) == 0xF8) {
    following = 4;
  } else if ((first & 0xFE) == 0xFC) {
    following = 5;
  } else {
    unit = u'?';
    return true;
  }
  // The following bytes are taken without checking their marker bits.
  for (int32_t i = 0; i < following; ++i) {
    uint8_t next = 0;
    if (!NextByte(next)) {
      unit = u'?';
      return true;
    }
    code = (code << 6) | (next & 0x3F);
  }
  if (following <= 2) {
    unit = static_cast<char16_t>(code);
  } else if (following == 3 && code >= 0x10000 && code <= 0x10FFFF) {
    unit = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    mDecodedAhead = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    mHasDecodedAhead = true;
  } else {
    unit = u'?';
  }
  return true;
}

bool ATextStream::TakeLine() {
  mLine.clear();
  mColumn = 0;
  bool any = false;
  for (;;) {
    char16_t unit = 0;
    if (mCharHeld) {
      mCharHeld = false;
      unit = mHeldChar;
    } else if (TakeAsciiRun(any)) {
      break;
    } else if (!NextDeviceChar(unit)) {
      break;
    }
    any = true;
    if (unit == u'\r') {
      char16_t next = 0;
      if (NextDeviceChar(next) && next != u'\n') {
        mHeldChar = next;
        mCharHeld = true;
      }
      break;
    }
    if (unit == u'\n' || unit == KLineSeparator || unit == KParagraphSeparator) {
      break;
    }
    mLine += unit;
  }
  if (!any) {
    return false;
  }
  ++mLinesRead;
  return true;
}

bool ATextStream::TakeAsciiRun(bool& any) {
  if (mEncoding != KEncodingUtf8 || mHasDecodedAhead || mBlockUsed == mBlock.size()) {
    return false;
  }
  const uint8_t* const begin = mBlock.data() + mBlockUsed;
  const uint8_t* const end = mBlock.data() + mBlock.size();
  const uint8_t* at = begin;
  while (at < end && *at < 0x80 && *at != '\n' && *at != '\r') {
    ++at;
  }
  mLine.append(begin, at);
  mBlockUsed += static_cast<size_t>(at - begin);
  any = any || at > begin;
  if (at == end || *at != '\n') {
    return false;
  }
  ++mBlockUsed;
  any = true;
  return true;
}

bool ATextStream::TakeChar(char16_t& unit) {
  while (static_cast<size_t>(mColumn) >= mLine.size()) {
    if (!TakeLine()) {
      mEndOfInput = true;
      return false;
    }
  }
  unit = mLine[static_cast<size_t>(mColumn++)];
  return true;
}

bool ATextStream::ReadLine(TString& line) {
  if (!TakeLine()) {
    mEndOfInput = true;
    return false;
  }
  line = TString::FromStdWString(mLine);
  mColumn = static_cast<int32_t>(mLine.size());
  return true;
}

void ATextStream::SkipLines(int32_t count) {
  TString dropped;
  for (int32_t i = 0; i < count && ReadLine(dropped); ++i) {
  }
}

// --- Tokens ----------------------------------------------------------------------------------

void ATextStream::ThrowSyntax(const TString& detail) {
  TException::SThrow(AStreamTexts::sErrorStreamSyntax, DisplayPathOf(GetDevice()), detail);
}

bool ATextStream::ReadToken() {
  mToken.clear();
  mTokenQuoted = false;
  if (mDelimiterPending) {
    mDelimiterPending = false;
    mToken = mPendingDelimiter;
  } else {
    char16_t unit = 0;
    do {
      if (!TakeChar(unit)) {
        return false;
      }
    } while (IsBlank(unit));
    if (unit == u'"') {
      mTokenQuoted = true;
      for (;;) {
        if (!TakeChar(unit)) {
          return false;
        }
        if (unit == u'"') {
          break;
        }
        if (unit == u'\\') {
          if (static_cast<size_t>(mColumn) >= mLine.size()) {
            continue;
          }
          unit = mLine[static_cast<size_t>(mColumn++)];
          if (unit == u'n') {
            unit = u'\n';
          }
        }
        mToken += unit;
      }
    } else if (IsDelimiter(unit)) {
      mToken = unit;
    } else {
      mToken = unit;
      for (;;) {
        // The rest of the word on this line at once; a line end does not end a word.
        const size_t start = static_cast<size_t>(mColumn);
        size_t stop = start;
        while (stop < mLine.size() && !IsBlank(mLine[stop]) && !IsDelimiter(mLine[stop])) {
          ++stop;
        }
        mToken.append(mLine, start, stop - start);
        mColumn = static_cast<int32_t>(stop);
        if (!TakeChar(unit)) {
          return false;
        }
        if (IsBlank(unit)) {
          break;
        }
        if (IsDelimiter(unit)) {
          mPendingDelimiter = unit;
          mDelimiterPending = true;
          break;
        }
        mToken += unit;
      }
    }
  }
  if (!mTokenQuoted && mToken == u"{") {
    IncrementDepth();
  } else if (!mTokenQuoted && mToken == u"}" && --Depth() < 0) {
    ThrowSyntax(TString("Parse error at ") + TString::FromInt64(GetMessagePosition()) +
                ": Too many closing brackets");
  }
  mTokenReady = true;
  return true;
}

const std::u16string& ATextStream::Token() {
  if (!mTokenReady && !ReadToken()) {
    ThrowSyntax(TString("Unexpected end of file."));
  }
  return mToken;
}

TString ATextStream::PeekToken() {
  return TString::FromStdWString(Token());
}

bool ATextStream::IsTokenQuoted() {
  Token();
  return mTokenQuoted;
}

void ATextStream::ExpectToken(const TString& expected) {
  const std::u16string_view token = Token();
  const bool delimiter = expected.Length() == 1 && IsDelimiter(expected.At(0));
  if (token == expected.View() && !(delimiter && mTokenQuoted)) {
    ConsumeToken();
    return;
  }
  const TString text = TString::FromStdWString(token);
  const TString found = mTokenQuoted ? TString("\"") + text + "\"" : text;
  ThrowSyntax(TString("Parse error at ln ") + TString::FromInt64(GetMessagePosition()) + " col " +
              TString::FromInt(mColumn + 1) + ": Encountered \"" + found + "\"; expected \"" +
              expected + "\".");
}

bool ATextStream::IsNextToken(const TString& delimiter) {
  const std::u16string_view token = Token();
  if (mTokenQuoted || token != delimiter.View()) {
    return false;
  }
  if (delimiter != "{") {
    ConsumeToken();
  }
  return true;
}

void ATextStream::SkipToSemicolon() {
  const int32_t depth = GetDepth();
  for (;;) {
    const bool semicolon = !IsTokenQuoted() && mToken == u";";
    ConsumeToken();
    if (semicolon && GetDepth() == depth) {
      return;
    }
  }
}

void ATextStream::ReadMemberHead(TClassId& type, TString& name) {
  ReadClassId(type);
  name = TakeToken();
}

TString ATextStream::PositionText() {
  // The line the last token came from: every line taken so far counts, that one included.
  return TString("at line ") + TString::FromInt64(std::max<int64_t>(mLinesRead, 1));
}

int64_t ATextStream::GetMessagePosition() {
  return mLinesRead + 1;
}

TString ATextStream::TakeToken() {
  const TString token = PeekToken();
  ConsumeToken();
  return token;
}

// --- Value reads -----------------------------------------------------------------------------

namespace {

// The value of a token that is a plain decimal number of at most `digits` digits, with an optional
// minus sign; false for any other token (which the text conversions read by their own rules).
bool ReadPlainDecimal(std::u16string_view token, size_t digits, int64_t& value) {
  const bool negative = !token.empty() && token[0] == u'-';
  const std::u16string_view number = token.substr(negative ? 1 : 0);
  if (number.empty() || number.size() > digits) {
    return false;
  }
  int64_t magnitude = 0;
  for (const char16_t unit : number) {
    if (unit < u'0' || unit > u'9') {
      return false;
    }
    magnitude = magnitude * 10 + (unit - u'0');
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// The token as the number conversions narrow it (units above 0x7F become 0x7F), when it is short.
bool NarrowToken(std::u16string_view token, char (&narrow)[64]) {
  if (token.size() >= sizeof narrow) {
    return false;
  }
  std::transform(token.begin(), token.end(), narrow,
                 [](char16_t u) { return static_cast<char>(u < 0x80 ? u : 0x7F); });
  narrow[token.size()] = 0;
  return !std::memchr(narrow, 0, token.size());
}

} // namespace

int64_t ATextStream::TakeDecimal(bool wide) {
  int64_t value = 0;
  if (ReadPlainDecimal(Token(), wide ? 18 : 9, value)) {
    ConsumeToken();
    return value;
  }
  const TString token = TakeToken();
  return wide ? token.ToInt64() : token.ToInt();
}

void ATextStream::ReadBool(bool& value) {
  const std::u16string_view token = Token();
  if (token == u"true" || token == u"false") {
    value = token == u"true";
    ConsumeToken();
    return;
  }
  ReadBoolToken(TakeToken(), value);
}

void ATextStream::ReadInt32(int32_t& value) {
  value = static_cast<int32_t>(TakeDecimal(false));
}

void ATextStream::ReadInt64(int64_t& value) {
  value = TakeDecimal(true);
}

void ATextStream::ReadChar(char16_t& value) {
  value = static_cast<char16_t>(TakeDecimal(false));
}

void ATextStream::ReadDouble(double& value) {
  char narrow[64];
  if (!NarrowToken(Token(), narrow)) {
    value = ReadTextDouble(TakeToken());
    return;
  }
  ConsumeToken();
  if (ReadTextNan(narrow, value)) {
    return;
  }
  const char* end = nullptr;
  value = platform::ParseDoubleInCLocale(narrow, &end);
  if (end == narrow) {
    value = DBL_MAX;
  }
}

void ATextStream::ReadFloat(float& value) {
  char narrow[64];
  if (!NarrowToken(Token(), narrow)) {
    value = ReadTextFloat(TakeToken());
    return;
  }
  ConsumeToken();
  if (ReadTextNan(narrow, value)) {
    return;
  }
  const char* end = nullptr;
  value = platform::ParseFloatInCLocale(narrow, &end);
}

void ATextStream::ReadString(TString& value) {
  value = TakeToken();
}

void ATextStream::ReadClassId(TClassId& value) {
  value.SetFromText(TakeToken());
}

void ATextStream::ReadPoint(TPoint32& value) {
  ExpectToken(TString("{"));
  ReadInt32(value.x);
  ReadInt32(value.y);
  ExpectToken(TString("}"));
}

void ATextStream::ReadRect(TRect32& value) {
  ExpectToken(TString("{"));
  TPoint32 first;
  TPoint32 second;
  ReadPoint(first);
  ReadPoint(second);
  ExpectToken(TString("}"));
  value = TRect32{first.x, first.y, second.x, second.y};
}

template <class T> void ATextStream::ReadIntegers(T* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    values[i] = static_cast<T>(TakeDecimal(false));
  }
}

void ATextStream::ReadBoolArray(bool* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    ReadBool(values[i]);
  }
}

void ATextStream::ReadFloatArray(float* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    ReadFloat(values[i]);
  }
}

void ATextStream::ReadUInt32Array(uint32_t* values, int32_t count) {
  ReadIntegers(values, count);
}
void ATextStream::ReadInt32Array(int32_t* values, int32_t count) {
  ReadIntegers(values, count);
}
void ATextStream::ReadUInt16Array(uint16_t* values, int32_t count) {
  ReadIntegers(values, count);
}
void ATextStream::ReadInt16Array(int16_t* values, int32_t count) {
  ReadIntegers(values, count);
}
void ATextStream::ReadUInt8Array(uint8_t* values, int32_t count) {
  ReadIntegers(values, count);
}
void ATextStream::ReadInt8Array(int8_t* values, int32_t count) {
  ReadIntegers(values, count);
}

template <class T>
void ATextStream::ReadCounted(TArray<T>& values, void (ATextStream::*raw)(T*, int32_t)) {
  int32_t stored = 0;
  ReadInt32(stored);
  // Each element takes at least one byte of text.
  const int32_t count = CheckedCount(stored, sizeof(T), 1);
  ExpectToken(TString("{"));
  if (count > 0) {
    FillCounted(values, count, [&](T* out, int32_t n) {
      std::fill(out, out + n, T{});
      (this->*raw)(out, n);
    });
  }
  ExpectToken(TString("}"));
}

void ATextStream::ReadCountedBoolArray(TArray<bool>& values) {
  ReadCounted(values, &ATextStream::ReadBoolArray);
}
void ATextStream::ReadCountedFloatArray(TArray<float>& values) {
  ReadCounted(values, &ATextStream::ReadFloatArray);
}
void ATextStream::ReadCountedUInt32Array(TArray<uint32_t>& values) {
  ReadCounted(values, &ATextStream::ReadUInt32Array);
}
void ATextStream::ReadCountedInt32Array(TArray<int32_t>& values) {
  ReadCounted(values, &ATextStream::ReadInt32Array);
}
void ATextStream::ReadCountedUInt16Array(TArray<uint16_t>& values) {
  ReadCounted(values, &ATextStream::ReadUInt16Array);
}
void ATextStream::ReadCountedInt16Array(TArray<int16_t>& values) {
  ReadCounted(values, &ATextStream::ReadInt16Array);
}
void ATextStream::ReadCountedUInt8Array(TArray<uint8_t>& values) {
  ReadCounted(values, &ATextStream::ReadUInt8Array);
}
void ATextStream::ReadCountedInt8Array(TArray<int8_t>& values) {
  ReadCounted(values, &ATextStream::ReadInt8Array);
}

} // namespace kestrix
