// The text form's value reads: booleans, decimal numbers (one or many, read in the block where
// they stand whole), floating-point numbers, strings and class ids; and the typed operations over
// them.
#include "documents/textstreamblock.h"

#include <cfloat>
#include <charconv>
#include <cstring>

#include "documents/textnumber.h"
#include "platform/clocale.h"

namespace kestrix {
namespace {

using namespace textstream;

// The value of a token that is a plain decimal number of at most `digits` digits, with an optional
// minus sign; false for any other token (which the text conversions read by their own rules).
bool ReadPlainDecimal(std::string_view token, size_t digits, int64_t& value) {
  const bool negative = !token.empty() && token[0] == '-';
  const std::string_view number = token.substr(negative ? 1 : 0);
  if (number.empty() || number.size() > digits) {
    return false;
  }
  int64_t magnitude = 0;
  for (const char digit : number) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    magnitude = magnitude * 10 + (digit - '0');
  }
  value = negative ? -magnitude : magnitude;
  return true;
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

inline bool ATextStream::SScanDecimal(const uint8_t* block, size_t at, size_t end, size_t digits,
                                      int64_t& value, size_t& stop, size_t& terminator) {
  // The digits, read as they are passed; the word must end right after them.
  const bool negative = at < end && block[at] == '-';
  at += negative ? 1 : 0;
  const size_t first = at;
  const size_t most = first + digits;
  // One digit more than the most is read (and refused), which 64 bits hold without sign.
  uint64_t magnitude = 0;
  while (at < end && at <= most && block[at] >= '0' && block[at] <= '9') {
    magnitude = magnitude * 10 + static_cast<uint64_t>(block[at] - '0');
    ++at;
  }
  if (at == first || at > most || at == end || (KByteClasses[block[at]] & KByteWord) != 0) {
    return false;
  }
  stop = at;
  at += block[at] == '\n' ? 1 : 0;
  if (at == end || !(IsBlank(block[at]) || IsDelimiter(block[at]))) {
    return false;
  }
  terminator = at;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ATextStream::TakeDecimalInBlock(bool wide, int64_t& value) {
  if (mTokenReady || mDelimiterPending) {
    return false;
  }
  SkipBlanksInBlock();
  size_t stop = 0;
  size_t terminator = 0;
  if (mAfterCarriageReturn || mHasDecodedAhead ||
      !SScanDecimal(mBlock.get(), mAt, mBlockEnd, wide ? 18 : 9, value, stop, terminator)) {
    return false;
  }
  TakeWordInBlock(stop, terminator);
  return true;
}

template <class T> int32_t ATextStream::TakeDecimalsInBlock(T* values, int32_t count) {
  if (mTokenReady || mDelimiterPending || mAfterCarriageReturn || mHasDecodedAhead) {
    return 0;
  }
  // The position and the lines in locals, so that storing an element (a byte, perhaps) does not
  // make them be read back.
  const uint8_t* const block = mBlock.get();
  const size_t end = mBlockEnd;
  TLinePlace line = mLine;
  size_t at = mAt;
  int32_t taken = 0;
  while (taken < count) {
    at = SSkipBlanks(block, at, end, line);
    int64_t value = 0;
    size_t stop = 0;
    size_t terminator = 0;
    if (!SScanDecimal(block, at, end, 9, value, stop, terminator)) {
      break;
    }
    line.PassWord(at, stop, terminator);
    values[taken++] = static_cast<T>(value);
    at = terminator + 1;
    // A delimiter after the number is the next token.
    if (IsDelimiter(block[terminator])) {
      mPendingDelimiter = block[terminator];
      mDelimiterPending = true;
      break;
    }
  }
  mAt = at;
  mLine = line;
  return taken;
}

template int32_t ATextStream::TakeDecimalsInBlock(int8_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(uint8_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(int16_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(uint16_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(int32_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(uint32_t*, int32_t);
template int32_t ATextStream::TakeDecimalsInBlock(char16_t*, int32_t);

namespace {

// The number tokens the conversions take are shorter than this.
constexpr size_t KLongestNumberWord = 64;

// The token as the number conversions narrow it (units above 0x7F become 0x7F), when it is
// shorter than KLongestNumberWord units and holds no U+0000.
bool NarrowToken(std::string_view token, bool ascii, char (&narrow)[KLongestNumberWord]) {
  size_t units = 0;
  const auto* at = reinterpret_cast<const uint8_t*>(token.data());
  const uint8_t* const end = at + token.size();
  while (at < end && units < sizeof narrow) {
    char16_t decoded[2];
    int32_t count = 1;
    const size_t length = ascii ? 1 : DecodeSequence(at, end, decoded, count);
    narrow[units++] = static_cast<char>(*at < 0x80 ? *at : 0x7F);
    at += length;
  }
  if (at < end || units >= sizeof narrow) {
    return false;
  }
  narrow[units] = 0;
  return !std::memchr(narrow, 0, units);
}

// The value of a narrowed number token: the shortest decimal forms the writer gives are read by
// std::from_chars, anything else (hexadecimal, infinities, a token with more after the number,
// out of range) by the C conversion, which reads them all and gives the same value for the others.
template <class T> bool ReadDecimalNumber(const char* text, size_t length, T& value) {
  const char* const digits = text + (length > 0 && text[0] == '-' ? 1 : 0);
  if (digits == text + length || *digits < '0' || *digits > '9') {
    return false;
  }
  const std::from_chars_result read = std::from_chars(text, text + length, value);
  return read.ec == std::errc() && read.ptr == text + length;
}

} // namespace

template <class T> bool ATextStream::TakeNumberInBlock(T& value) {
  size_t stop = 0;
  size_t terminator = 0;
  const std::string_view word = WordInBlock(stop, terminator);
  T read{};
  if (word.empty() || word.size() >= KLongestNumberWord ||
      !ReadDecimalNumber(word.data(), word.size(), read)) {
    return false;
  }
  TakeWordInBlock(stop, terminator);
  value = read;
  return true;
}

int64_t ATextStream::TakeDecimal(bool wide) {
  int64_t value = 0;
  if (TakeDecimalInBlock(wide, value)) {
    return value;
  }
  if (ReadPlainDecimal(Token(), wide ? 18 : 9, value)) {
    ConsumeToken();
    return value;
  }
  const TString token = TakeToken();
  return wide ? token.ToInt64() : token.ToInt();
}

void ATextStream::ReadValueToken(bool& value) {
  const std::string& token = Token();
  if (token == "true" || token == "false") {
    value = token == "true";
    ConsumeToken();
    return;
  }
  ReadBoolToken(TakeToken(), value);
}

void ATextStream::ReadValueToken(double& value) {
  if (TakeNumberInBlock(value)) {
    return;
  }
  char narrow[KLongestNumberWord];
  if (!NarrowToken(Token(), mTokenAscii, narrow)) {
    value = ReadTextDouble(TakeToken());
    return;
  }
  ConsumeToken();
  const size_t length = std::strlen(narrow);
  if (ReadDecimalNumber(narrow, length, value) || ReadTextNan(narrow, value)) {
    return;
  }
  const char* end = nullptr;
  value = platform::ParseDoubleInCLocale(narrow, &end);
  if (end == narrow) {
    value = DBL_MAX;
  }
}

void ATextStream::ReadValueToken(float& value) {
  if (TakeNumberInBlock(value)) {
    return;
  }
  char narrow[KLongestNumberWord];
  if (!NarrowToken(Token(), mTokenAscii, narrow)) {
    value = ReadTextFloat(TakeToken());
    return;
  }
  ConsumeToken();
  const size_t length = std::strlen(narrow);
  if (ReadDecimalNumber(narrow, length, value) || ReadTextNan(narrow, value)) {
    return;
  }
  const char* end = nullptr;
  value = platform::ParseFloatInCLocale(narrow, &end);
}

bool ATextStream::TakePlainQuotedInBlock(TString& value) {
  if (mTokenReady || mDelimiterPending) {
    return false;
  }
  SkipBlanksInBlock();
  if (mAfterCarriageReturn || mHasDecodedAhead || mAt == mBlockEnd || mBlock[mAt] != '"') {
    return false;
  }
  const uint8_t* const block = mBlock.get();
  size_t close = mAt + 1;
  while (close < mBlockEnd && (KByteClasses[block[close]] & KByteQuoted) != 0) {
    ++close;
  }
  if (close == mBlockEnd || block[close] != '"') {
    return false;
  }
  value = TString::FromCharsN(reinterpret_cast<const char*>(block) + mAt + 1,
                              static_cast<int32_t>(close - mAt - 1));
  mLine.BeginAt(mAt);
  mAt = close + 1;
  return true;
}

void ATextStream::ReadString(TString& value) {
  if (!TakePlainQuotedInBlock(value)) {
    value = TakeToken();
  }
  SChargeDocumentBuild(STextBuildCharge(value.Length()));
}

void ATextStream::ReadClassId(TClassId& value) {
  // The class names of a document repeat: the classes of the names read are kept.
  TKeptToken<TClassId>* slot = nullptr;
  if (const TKeptToken<TClassId>* known = TakeKnownToken(mReadClasses, slot)) {
    value = known->value;
    return;
  }
  const std::string& token = Token();
  value.SetFromText(TakeToken());
  if (!token.empty()) {
    slot->token = token;
    slot->value = value;
  }
}

template class TTypedStream<ATextStream>;

} // namespace kestrix
