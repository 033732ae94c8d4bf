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
  mOutUsed = 0;
  AStream::SetDevice(device);
  ResetReading();
  // A device's line end is that of its kind.
  const char* lineEnd = "\n";
  int32_t length = 1;
  if (device != nullptr) {
    device->GetLineEnd(lineEnd, length);
  }
  mLineEndLength = std::min(static_cast<size_t>(std::max(length, 0)), mLineEnd.size());
  mLineEnd.fill(0);
  std::copy_n(lineEnd, mLineEndLength, mLineEnd.begin());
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
  mBlockSize = 0;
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
  WriteOut();
  if (mEncoding == KEncodingUtf16) {
    GetDevice()->WriteUtf16Bom(GetByteOrderFlag());
    return;
  }
  GetDevice()->WriteUtf8Bom();
}

// --- Writing ---------------------------------------------------------------------------------

void ATextStream::WriteOut() {
  if (mEncoding != KEncodingNotSet && mOutUsed > 0) {
    GetDevice()->Write(mOut.get(), static_cast<int32_t>(mOutUsed));
  }
  mOutUsed = 0;
}

void ATextStream::GrowOut(size_t more) {
  const size_t capacity = std::max(mOutUsed + more, std::max<size_t>(mOutCapacity * 2, 256));
  std::unique_ptr<char[]> larger(new char[capacity]);
  std::copy(mOut.get(), mOut.get() + mOutUsed, larger.get());
  mOut = std::move(larger);
  mOutCapacity = capacity;
}

void ATextStream::AppendUnit(char16_t unit) {
  char* const at = OutRoom(3);
  if (mEncoding == KEncodingUtf16) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    const bool bigEndian = GetByteOrderFlag() == 1;
    at[0] = bigEndian ? high : low;
    at[1] = bigEndian ? low : high;
    mOutUsed += 2;
  } else if (unit < 0x80) {
    at[0] = static_cast<char>(unit);
    mOutUsed += 1;
  } else if (unit < 0x800) {
    at[0] = static_cast<char>(0xC0 | (unit >> 6));
    at[1] = static_cast<char>(0x80 | (unit & 0x3F));
    mOutUsed += 2;
  } else {
    at[0] = static_cast<char>(0xE0 | (unit >> 12));
    at[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    at[2] = static_cast<char>(0x80 | (unit & 0x3F));
    mOutUsed += 3;
  }
}

void ATextStream::AppendUnits(std::u16string_view units) {
  size_t i = 0;
  while (i < units.size()) {
    // A run of plain ASCII goes over as it is in UTF-8, without a look at each unit's encoding.
    if (mEncoding == KEncodingUtf8) {
      char* const at = OutRoom(units.size() - i);
      size_t end = i;
      while (end < units.size() && units[end] < 0x80 && units[end] != u'\n') {
        at[end - i] = static_cast<char>(units[end]);
        ++end;
      }
      mOutUsed += end - i;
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

void ATextStream::AppendAsciiAsUtf16(std::string_view text) {
  for (const char letter : text) {
    AppendUnit(static_cast<uint8_t>(letter));
  }
}

void ATextStream::AppendInteger(int64_t value) {
  if (mEncoding == KEncodingUtf16) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    AppendAsciiAsUtf16(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
    return;
  }
  constexpr size_t KDigits = 24;
  char* const at = OutRoom(KDigits);
  mOutUsed += static_cast<size_t>(std::to_chars(at, at + KDigits, value).ptr - at);
}

void ATextStream::AppendNumber(double value) {
  char text[KNumberTextSize];
  AppendAscii(TextOfDouble(value, text));
}

void ATextStream::AppendNumber(float value) {
  char text[KNumberTextSize];
  AppendAscii(TextOfFloat(value, text));
}

void ATextStream::AppendIndentation() {
  const size_t spaces = static_cast<size_t>(std::max(GetDepth(), 0)) * 2;
  if (mEncoding == KEncodingUtf16) {
    for (size_t i = 0; i < spaces; ++i) {
      AppendUnit(u' ');
    }
    return;
  }
  // Eight spaces at a time, into room for the last eight.
  constexpr size_t KRun = 8;
  char* const at = OutRoom(spaces + KRun);
  for (size_t i = 0; i < spaces; i += KRun) {
    std::memcpy(at + i, "        ", KRun);
  }
  mOutUsed += spaces;
}

void ATextStream::AppendLineEnd() {
  if (mEncoding == KEncodingNotSet) {
    return;
  }
  if (mEncoding == KEncodingUtf16) {
    AppendAsciiAsUtf16(std::string_view(mLineEnd.data(), mLineEndLength));
    return;
  }
  char* const at = OutRoom(mLineEnd.size());
  std::memcpy(at, mLineEnd.data(), mLineEnd.size());
  mOutUsed += mLineEndLength;
}

void ATextStream::AppendBodyStart() {
  AppendLineEnd();
  AppendIndentation();
  AppendAscii("{");
  IncrementDepth();
  AppendLineEnd();
}

void ATextStream::AppendBodyEnd() {
  --Depth();
  AppendIndentation();
  AppendAscii("}");
}

void ATextStream::AppendClassId(const TClassId& value) {
  // The class names of a document repeat; the last one found storable is not checked again (a
  // name that shares its buffer with the kept one is that text: shared buffers do not change).
  if (value.GetId() != 0 || value.GetName().Data() != mStorableName.Data()) {
    CheckStorable(value);
    if (value.GetId() == 0) {
      mStorableName = value.GetName();
    }
  }
  if (value.GetName().IsEmpty()) {
    AppendAscii("\"\"");
    return;
  }
  AppendUnits(value.GetName().View());
}

void ATextStream::BeginMember(const TClassId& type, const TString& name) {
  AppendIndentation();
  AppendClassId(type);
  AppendAscii(" ");
  AppendUnits(name.View());
  EndWrite();
}

void ATextStream::WriteIndentedClassId(const TClassId& type) {
  AppendIndentation();
  AppendClassId(type);
  EndWrite();
}

void ATextStream::WriteAssign() {
  AppendAscii(" = ");
  EndWrite();
}

void ATextStream::WriteMemberEnd() {
  AppendAscii(";");
  AppendLineEnd();
  EndWrite();
}

void ATextStream::WriteString(const TString& value) {
  CheckStorable(value);
  const std::u16string_view units = value.View();
  if (units.find_first_of(u"\r\u2028\u2029") != std::u16string_view::npos) {
    ThrowNotStorable(TString("in the text form, a text holding a carriage return or a line or "
                             "paragraph separator"));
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
  EndWrite();
}

void ATextStream::WriteClassId(const TClassId& value) {
  AppendClassId(value);
  EndWrite();
}

// --- Reading lines and characters ------------------------------------------------------------

int64_t ATextStream::BytesLeft() {
  const int64_t onDevice = AStream::BytesLeft();
  return onDevice < 0 ? -1 : onDevice + static_cast<int64_t>(mBlockSize - mBlockUsed);
}

bool ATextStream::FillBlock() {
  if (!mBlock) {
    mBlock.reset(new uint8_t[KBlockSize]);
  }
  int32_t actual = 0;
  if (!GetDevice()->Read(mBlock.get(), static_cast<int32_t>(KBlockSize), &actual)) {
    GetDevice()->Read(mBlock.get(), static_cast<int32_t>(KBlockSize), nullptr);
  }
  mBlockSize = static_cast<size_t>(actual);
  mBlockUsed = 0;
  return actual > 0;
}

bool ATextStream::NextByte(uint8_t& byte) {
  if (mBlockUsed == mBlockSize && !FillBlock()) {
    return false;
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
  if (mEncoding != KEncodingUtf8 || mHasDecodedAhead || mBlockUsed == mBlockSize) {
    return false;
  }
  const uint8_t* const begin = mBlock.get() + mBlockUsed;
  const uint8_t* const end = mBlock.get() + mBlockSize;
  const uint8_t* at = begin;
  while (at < end && *at < 0x80 && *at != '\n' && *at != '\r') {
    ++at;
  }
  // Widened in place: an append from a byte range would build a string of its own first.
  const size_t length = mLine.size();
  mLine.resize(length + static_cast<size_t>(at - begin));
  std::copy(begin, at, mLine.begin() + static_cast<ptrdiff_t>(length));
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
    // Blanks and line ends before the token.
    while (static_cast<size_t>(mColumn) < mLine.size() && IsBlank(mLine[mColumn])) {
      ++mColumn;
    }
    char16_t unit = 0;
    do {
      if (!TakeChar(unit)) {
        return false;
      }
    } while (IsBlank(unit));
    if (unit == u'"') {
      mTokenQuoted = true;
      for (;;) {
        // The plain run of the text on this line at once.
        const size_t start = static_cast<size_t>(mColumn);
        size_t stop = start;
        while (stop < mLine.size() && mLine[stop] != u'"' && mLine[stop] != u'\\') {
          ++stop;
        }
        mToken.append(mLine, start, stop - start);
        mColumn = static_cast<int32_t>(stop);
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
  return delimiter.Length() == 1 && IsNextToken(delimiter.At(0));
}

bool ATextStream::IsNextToken(char16_t delimiter) {
  const std::u16string& token = Token();
  if (mTokenQuoted || token.size() != 1 || token[0] != delimiter) {
    return false;
  }
  if (delimiter != u'{') {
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

void ATextStream::ReadValueToken(bool& value) {
  const std::u16string_view token = Token();
  if (token == u"true" || token == u"false") {
    value = token == u"true";
    ConsumeToken();
    return;
  }
  ReadBoolToken(TakeToken(), value);
}

void ATextStream::ReadValueToken(double& value) {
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

void ATextStream::ReadValueToken(float& value) {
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
  // The class names of a document repeat: the classes of the last names read are kept.
  const std::u16string& token = Token();
  for (const TReadClass& known : mReadClasses) {
    if (!known.token.empty() && known.token == token) {
      ConsumeToken();
      value = known.value;
      return;
    }
  }
  value.SetFromText(TakeToken());
  TReadClass& kept = mReadClasses[mNextReadClass++ % mReadClasses.size()];
  kept.token = mToken;
  kept.value = value;
}

void ATextStream::ExpectToken(char16_t delimiter) {
  const std::u16string& token = Token();
  if (!mTokenQuoted && token.size() == 1 && token[0] == delimiter) {
    ConsumeToken();
    return;
  }
  ExpectToken(TString::FromWideN(&delimiter, 1));
}

template class TTypedStream<ATextStream>;

} // namespace kestrix
