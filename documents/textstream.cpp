// The text form: the writer, the line and token reader, and the value reads.
#include "documents/textstream.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>

#include "core/exception.h"
#include "documents/documenttexts.h"
#include "documents/textnumber.h"
#include "platform/clocale.h"

namespace kestrix {
namespace {

// The read-ahead block: the bytes of one device read.
constexpr size_t KBlockSize = 65536;

constexpr char16_t KLineSeparator = 0x2028;
constexpr char16_t KParagraphSeparator = 0x2029;

constexpr bool IsDelimiter(char16_t unit) {
  return unit == u';' || unit == u'=' || unit == u'{' || unit == u'}';
}

constexpr bool IsBlank(char16_t unit) {
  return unit == u' ' || unit == u'\t';
}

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
  mToken.clear();
  mTokenAscii = true;
  mPendingDelimiter = 0;
  mTokenReady = false;
  mTokenQuoted = false;
  mDelimiterPending = false;
  mLine = TLinePlace();
  mAfterCarriageReturn = false;
  mHasDecodedAhead = false;
  mBlockEnd = 0;
  mAt = 0;
  mHasOddByte = false;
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
  const size_t spaces = IndentationSpaces();
  if (mEncoding == KEncodingUtf16) {
    for (size_t i = 0; i < spaces; ++i) {
      AppendUnit(u' ');
    }
    return;
  }
  SFillSpaces(OutRoom(spaces + KSpaceRun), spaces);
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

bool ATextStream::IsStorableClass(const TClassId& value) {
  // The first of a few slots from the top bits of a multiplicative hash of the name's address and
  // the id; a class found storable goes into the first free one of them, else the first.
  constexpr size_t KSlots = std::tuple_size_v<decltype(mStorableClasses)>;
  constexpr uint64_t KMultiplier = 0x9E3779B97F4A7C15ull;
  constexpr size_t KProbes = 4;
  const uint64_t key =
      reinterpret_cast<uintptr_t>(value.GetName().Data()) ^ static_cast<uint32_t>(value.GetId());
  const size_t first = (key * KMultiplier) >> (64 - std::countr_zero(KSlots));
  TClassId* free = nullptr;
  for (size_t i = 0; i < KProbes; ++i) {
    TClassId& kept = mStorableClasses[(first + i) & (KSlots - 1)];
    if (!kept.IsDefined()) {
      free = free != nullptr ? free : &kept;
    } else if (value.SharesText(kept)) {
      return true;
    }
  }
  if (!SIsStorableClassId(value)) {
    return false;
  }
  *(free != nullptr ? free : &mStorableClasses[first]) = value;
  return true;
}

void ATextStream::AppendClassId(const TClassId& value) {
  // The class ids of a document repeat; those found storable are not checked again.
  if (!IsStorableClass(value)) {
    CheckStorable(value);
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

bool ATextStream::AppendPlainQuoted(std::u16string_view units) {
  char* const at = OutRoom(units.size() + 2);
  at[0] = '"';
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit < u' ' || unit >= 0x80 || unit == u'"' || unit == u'\\') {
      return false;
    }
    at[i + 1] = static_cast<char>(unit);
  }
  at[units.size() + 1] = '"';
  mOutUsed += units.size() + 2;
  return true;
}

void ATextStream::WriteString(const TString& value) {
  const std::u16string_view units = value.View();
  if (mEncoding == KEncodingUtf8 && AppendPlainQuoted(units)) {
    EndWrite();
    return;
  }
  CheckStorable(value);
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

// --- Reading units and lines -----------------------------------------------------------------

namespace {

// One UTF-8 sequence at `at` (before `end`) as one or two units, as the reader has always taken
// them: the following bytes without a look at their marker bits, a surrogate's own 3-byte form
// as that unit, a 4-byte form as a pair, and "?" for a sequence that gives no unit (a stray
// byte, a 5- or 6-byte form, a 4-byte form outside the planes, a sequence cut by the end).
// Returns the bytes taken.
size_t DecodeSequence(const uint8_t* at, const uint8_t* end, char16_t (&units)[2], int32_t& count) {
  const uint8_t first = *at;
  count = 1;
  units[0] = first;
  if (first < 0x80) {
    return 1;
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
  }
  units[0] = u'?';
  if (following == 0) {
    return 1;
  }
  if (end - at <= following) {
    return static_cast<size_t>(end - at);
  }
  for (int32_t i = 1; i <= following; ++i) {
    code = (code << 6) | (at[i] & 0x3F);
  }
  if (following <= 2) {
    units[0] = static_cast<char16_t>(code);
  } else if (following == 3 && code >= 0x10000 && code <= 0x10FFFF) {
    units[0] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    count = 2;
  }
  return static_cast<size_t>(following) + 1;
}

// The longest UTF-8 sequence DecodeSequence takes.
constexpr size_t KLongestSequence = 6;
// The block's room: a device read, after the few bytes of a sequence cut by the last one.
constexpr size_t KBlockRoom = KBlockSize + 8;

// Byte classes of the plain ASCII bytes the scanners pass over at once.
enum : uint8_t {
  KByteWord = 1,   // part of a word
  KByteQuoted = 2, // part of a quoted text as it stands
};

constexpr std::array<uint8_t, 256> SByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int32_t byte = 0; byte < 0x80; ++byte) {
    const auto unit = static_cast<char16_t>(byte);
    const bool lineEnd = unit == u'\n' || unit == u'\r';
    classes[byte] =
        static_cast<uint8_t>((lineEnd || IsBlank(unit) || IsDelimiter(unit) ? 0 : KByteWord) |
                             (lineEnd || unit == u'"' || unit == u'\\' ? 0 : KByteQuoted));
  }
  return classes;
}
constexpr std::array<uint8_t, 256> KByteClasses = SByteClasses();

// The kept token of a table of kept names (a power of two long) that equals the token (`found`
// set), or the slot for it: the first of the few slots its hash gives that is free or, when none
// is, the first.
template <class T, size_t N>
T& KeptSlotOf(std::array<T, N>& table, std::string_view token, bool& found) {
  static_assert((N & (N - 1)) == 0);
  constexpr size_t KProbes = 4;
  size_t hash = token.size();
  for (const char byte : token) {
    hash = hash * 31 + static_cast<uint8_t>(byte);
  }
  hash ^= hash >> 7;
  T* free = nullptr;
  for (size_t i = 0; i < KProbes; ++i) {
    T& slot = table[(hash + i) & (N - 1)];
    found = !token.empty() && slot.token == token;
    if (found) {
      return slot;
    }
    if (free == nullptr && slot.token.empty()) {
      free = &slot;
    }
  }
  return free != nullptr ? *free : table[hash & (N - 1)];
}

} // namespace

int64_t ATextStream::BytesReadAhead() const {
  return static_cast<int64_t>(mBlockEnd - mAt);
}

int32_t ATextStream::FillBlockFromUtf16(size_t room) {
  // Each unit takes at most 3 bytes of the block.
  const auto wanted = static_cast<int32_t>(room / 3 * 2);
  if (!mDeviceBytes) {
    mDeviceBytes.reset(new uint8_t[KBlockRoom]);
  }
  uint8_t* const bytes = mDeviceBytes.get();
  const int32_t kept = mHasOddByte ? 1 : 0;
  bytes[0] = mOddByte;
  int32_t actual = 0;
  if (!GetDevice()->Read(bytes + kept, wanted, &actual)) {
    GetDevice()->Read(bytes + kept, wanted, nullptr);
  }
  CheckExpansion();
  const int32_t total = kept + actual;
  mHasOddByte = total % 2 != 0;
  if (mHasOddByte) {
    mOddByte = bytes[total - 1];
  }
  const bool bigEndian = GetByteOrderFlag() == 1;
  uint8_t* out = mBlock.get() + mBlockEnd;
  for (int32_t i = 0; i + 1 < total; i += 2) {
    const auto unit = static_cast<char16_t>(bigEndian ? bytes[i] << 8 | bytes[i + 1]
                                                      : bytes[i + 1] << 8 | bytes[i]);
    if (unit < 0x80) {
      *out++ = static_cast<uint8_t>(unit);
    } else if (unit < 0x800) {
      *out++ = static_cast<uint8_t>(0xC0 | (unit >> 6));
      *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    } else {
      *out++ = static_cast<uint8_t>(0xE0 | (unit >> 12));
      *out++ = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    }
  }
  mBlockEnd = static_cast<size_t>(out - mBlock.get());
  return actual;
}

bool ATextStream::FillBlock() {
  if (!mBlock) {
    mBlock.reset(new uint8_t[KBlockRoom]);
  }
  // The units of the current line in the bytes dropped are counted now, for its column.
  const size_t lineEnd = mLine.atLineStart ? mLine.lineEndAt : mAt;
  if (mLine.lineStart < lineEnd) {
    mLine.unitsBefore += UnitsBetween(mLine.lineStart, lineEnd);
  }
  mLine.lineStart = 0;
  mLine.lineEndAt = 0;
  std::memmove(mBlock.get(), mBlock.get() + mAt, mBlockEnd - mAt);
  mBlockEnd -= mAt;
  mAt = 0;
  const size_t room = KBlockRoom - mBlockEnd;
  if (mEncoding == KEncodingUtf16) {
    return FillBlockFromUtf16(room) > 0;
  }
  int32_t actual = 0;
  uint8_t* const out = mBlock.get() + mBlockEnd;
  if (!GetDevice()->Read(out, static_cast<int32_t>(room), &actual)) {
    GetDevice()->Read(out, static_cast<int32_t>(room), nullptr);
  }
  CheckExpansion();
  mBlockEnd += static_cast<size_t>(std::max(actual, 0));
  return actual > 0;
}

bool ATextStream::HaveBytes(size_t count) {
  while (mBlockEnd - mAt < count) {
    if (!FillBlock()) {
      return false;
    }
  }
  return true;
}

int64_t ATextStream::UnitsBetween(size_t from, size_t to) const {
  const uint8_t* at = mBlock.get() + from;
  const uint8_t* const end = mBlock.get() + to;
  int64_t units = 0;
  while (at < end) {
    char16_t decoded[2];
    int32_t count = 0;
    at += DecodeSequence(at, end, decoded, count);
    units += count;
  }
  return units;
}

int64_t ATextStream::Column() const {
  const size_t end = mLine.atLineStart ? mLine.lineEndAt : mAt;
  return mLine.unitsBefore + (mLine.lineStart < end ? UnitsBetween(mLine.lineStart, end) : 0);
}

ATextStream::ETaken ATextStream::TakeUnit(char16_t& unit) {
  for (;;) {
    if (mHasDecodedAhead) {
      mHasDecodedAhead = false;
      unit = mDecodedAhead;
      return KTakenUnit;
    }
    if (!HaveBytes(1)) {
      return KTakenEnd;
    }
    char16_t decoded[2] = {mBlock[mAt], 0};
    int32_t count = 1;
    size_t length = 1;
    if (decoded[0] >= 0x80) {
      HaveBytes(KLongestSequence);
      length = DecodeSequence(mBlock.get() + mAt, mBlock.get() + mBlockEnd, decoded, count);
    }
    const bool lineFeed = decoded[0] == u'\n';
    if (mAfterCarriageReturn) {
      mAfterCarriageReturn = false;
      if (lineFeed) {
        mAt += length;
        continue;
      }
    }
    mLine.BeginAt(mAt);
    mAt += length;
    if (lineFeed || decoded[0] == u'\r' || decoded[0] == KLineSeparator ||
        decoded[0] == KParagraphSeparator) {
      mLine.EndAt(mAt - length);
      mAfterCarriageReturn = decoded[0] == u'\r';
      return KTakenLineEnd;
    }
    unit = decoded[0];
    mDecodedAhead = decoded[1];
    mHasDecodedAhead = count == 2;
    return KTakenUnit;
  }
}

bool ATextStream::NextUnit(char16_t& unit) {
  ETaken taken = KTakenLineEnd;
  while ((taken = TakeUnit(unit)) == KTakenLineEnd) {
  }
  return taken == KTakenUnit;
}

bool ATextStream::FindWordInBlockFrom(size_t from, size_t& stop, size_t& terminator) const {
  const uint8_t* const block = mBlock.get();
  size_t at = from;
  while (at < mBlockEnd && (KByteClasses[block[at]] & KByteWord) != 0) {
    ++at;
  }
  stop = at;
  return stop != from && WordEndsAt(stop, terminator);
}

bool ATextStream::WordEndsAt(size_t stop, size_t& terminator) const {
  if (stop >= mBlockEnd || (KByteClasses[mBlock[stop]] & KByteWord) != 0) {
    return false;
  }
  size_t at = stop;
  if (mBlock[at] == '\n') {
    ++at;
  }
  terminator = at;
  return at < mBlockEnd && (IsBlank(mBlock[at]) || IsDelimiter(mBlock[at]));
}

inline void ATextStream::TakeWordInBlock(size_t stop, size_t terminator) {
  mLine.PassWord(mAt, stop, terminator);
  const uint8_t after = mBlock[terminator];
  if (IsDelimiter(after)) {
    mPendingDelimiter = after;
    mDelimiterPending = true;
  }
  mAt = terminator + 1;
}

inline size_t ATextStream::SSkipBlanks(const uint8_t* block, size_t at, size_t end,
                                       TLinePlace& line) {
  for (;;) {
    const size_t blanks = at;
    // Byte by byte: the indentation of a document's lines repeats, so the processor predicts
    // where each run ends, and the next token's scan need not wait for the bytes to be compared.
    while (at < end && IsBlank(block[at])) {
      ++at;
    }
    if (at > blanks) {
      line.BeginAt(blanks);
    }
    if (at == end || block[at] != '\n') {
      return at;
    }
    line.BeginAt(at);
    line.EndAt(at);
    ++at;
  }
}

inline void ATextStream::SkipBlanksInBlock() {
  if (mAfterCarriageReturn || mHasDecodedAhead) {
    return;
  }
  mAt = SSkipBlanks(mBlock.get(), mAt, mBlockEnd, mLine);
}

bool ATextStream::ReadTokenInBlock() {
  SkipBlanksInBlock();
  if (mAfterCarriageReturn || mHasDecodedAhead || mAt == mBlockEnd) {
    return false;
  }
  const uint8_t* const block = mBlock.get();
  const size_t start = mAt;
  const uint8_t first = block[start];
  if (IsDelimiter(first)) {
    mLine.BeginAt(start);
    mToken += static_cast<char>(first);
    mAt = start + 1;
    return true;
  }
  if (first == '"') {
    mLine.BeginAt(start);
    mAt = start + 1;
    mTokenQuoted = true;
    return true;
  }
  size_t stop = 0;
  size_t terminator = 0;
  if (!FindWordInBlock(stop, terminator)) {
    return false;
  }
  mToken.assign(reinterpret_cast<const char*>(block) + start, stop - start);
  TakeWordInBlock(stop, terminator);
  return true;
}

std::string_view ATextStream::WordInBlock(size_t& stop, size_t& terminator) {
  if (mTokenReady || mDelimiterPending) {
    return {};
  }
  SkipBlanksInBlock();
  if (mAfterCarriageReturn || mHasDecodedAhead || mAt == mBlockEnd || mBlock[mAt] == '"' ||
      !FindWordInBlock(stop, terminator)) {
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(mBlock.get()) + mAt, stop - mAt);
}

bool ATextStream::IsWordNextInBlock() {
  if (mTokenReady || mDelimiterPending) {
    return false;
  }
  SkipBlanksInBlock();
  if (mAfterCarriageReturn || mHasDecodedAhead || mAt == mBlockEnd) {
    return false;
  }
  const uint8_t first = mBlock[mAt];
  return first != '"' && (KByteClasses[first] & KByteWord) != 0;
}

bool ATextStream::TakeDelimiterInBlock(char16_t delimiter) {
  // A "}" that closes more than was opened is left to ReadToken, which reports it.
  if (mTokenReady || (delimiter == u'}' && GetDepth() <= 0)) {
    return false;
  }
  if (mDelimiterPending) {
    if (mPendingDelimiter != delimiter) {
      return false;
    }
    mDelimiterPending = false;
  } else {
    SkipBlanksInBlock();
    if (mAfterCarriageReturn || mHasDecodedAhead || mAt == mBlockEnd || mBlock[mAt] != delimiter) {
      return false;
    }
    mLine.BeginAt(mAt);
    ++mAt;
  }
  if (delimiter == u'{') {
    IncrementDepth();
  } else if (delimiter == u'}') {
    --Depth();
  }
  return true;
}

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

bool ATextStream::ReadLine(TString& line) {
  char16_t unit = 0;
  // The rest of the current line is passed over.
  ETaken taken = KTakenLineEnd;
  if (!mLine.atLineStart) {
    do {
      taken = TakeUnit(unit);
    } while (taken == KTakenUnit);
  }
  mUnits.clear();
  bool any = false;
  while (taken != KTakenEnd && (taken = TakeUnit(unit)) != KTakenEnd) {
    any = true;
    if (taken == KTakenLineEnd) {
      break;
    }
    mUnits += unit;
  }
  if (!any) {
    // No line is left: the column is that of an empty line.
    mLine.EndAt(mAt);
    mLine.lineStart = mAt;
    mLine.unitsBefore = 0;
    return false;
  }
  line = TString::FromStdWString(mUnits);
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

void ATextStream::AppendTokenUnit(char16_t unit) {
  if (unit < 0x80) {
    mToken += static_cast<char>(unit);
    return;
  }
  mTokenAscii = false;
  if (unit < 0x800) {
    mToken += static_cast<char>(0xC0 | (unit >> 6));
  } else {
    mToken += static_cast<char>(0xE0 | (unit >> 12));
    mToken += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  }
  mToken += static_cast<char>(0x80 | (unit & 0x3F));
}

bool ATextStream::ReadToken() {
  mToken.clear();
  mTokenAscii = true;
  mTokenQuoted = false;
  if (mDelimiterPending) {
    mDelimiterPending = false;
    mToken += static_cast<char>(mPendingDelimiter);
  } else if (ReadTokenInBlock()) {
    if (mTokenQuoted && !ReadQuoted()) {
      return false;
    }
  } else if (!ReadTokenByUnits()) {
    return false;
  }
  if (!mTokenQuoted && mToken == "{") {
    IncrementDepth();
  } else if (!mTokenQuoted && mToken == "}" && --Depth() < 0) {
    ThrowSyntax(TString("Parse error at ") + TString::FromInt64(GetMessagePosition()) +
                ": Too many closing brackets");
  }
  mTokenReady = true;
  return true;
}

bool ATextStream::ReadTokenByUnits() {
  // Blanks and line ends before the token.
  char16_t unit = 0;
  do {
    if (!NextUnit(unit)) {
      return false;
    }
  } while (IsBlank(unit));
  if (unit == u'"') {
    mTokenQuoted = true;
    return ReadQuoted();
  }
  if (IsDelimiter(unit)) {
    mToken += static_cast<char>(unit);
    return true;
  }
  AppendTokenUnit(unit);
  return ReadWord();
}

bool ATextStream::ReadQuoted() {
  for (;;) {
    // The plain run of the text in the block at once.
    if (!mAfterCarriageReturn && !mHasDecodedAhead) {
      const size_t start = mAt;
      while (mAt < mBlockEnd && (KByteClasses[mBlock[mAt]] & KByteQuoted) != 0) {
        ++mAt;
      }
      const bool closed = mAt < mBlockEnd && mBlock[mAt] == '"';
      if (mAt > start || closed) {
        // After an escaped line end, the run (or the closing quote) begins the next line.
        mLine.BeginAt(start);
      }
      mToken.append(reinterpret_cast<const char*>(mBlock.get()) + start, mAt - start);
      if (closed) {
        ++mAt;
        return true;
      }
    }
    char16_t unit = 0;
    if (!NextUnit(unit)) {
      return false;
    }
    if (unit == u'"') {
      return true;
    }
    if (unit == u'\\') {
      // An escape takes the unit after it on its line; at a line end it takes nothing.
      const ETaken taken = TakeUnit(unit);
      if (taken == KTakenEnd) {
        return false;
      }
      if (taken == KTakenLineEnd) {
        continue;
      }
      unit = unit == u'n' ? u'\n' : unit;
    }
    AppendTokenUnit(unit);
  }
}

bool ATextStream::ReadWord() {
  for (;;) {
    // The plain run of the word in the block at once; a line end does not end a word.
    if (!mAfterCarriageReturn && !mHasDecodedAhead) {
      const size_t start = mAt;
      while (mAt < mBlockEnd && (KByteClasses[mBlock[mAt]] & KByteWord) != 0) {
        ++mAt;
      }
      mToken.append(reinterpret_cast<const char*>(mBlock.get()) + start, mAt - start);
    }
    char16_t unit = 0;
    if (!NextUnit(unit)) {
      return false;
    }
    if (IsBlank(unit)) {
      return true;
    }
    if (IsDelimiter(unit)) {
      mPendingDelimiter = unit;
      mDelimiterPending = true;
      return true;
    }
    AppendTokenUnit(unit);
  }
}

const std::string& ATextStream::Token() {
  if (!mTokenReady && !ReadToken()) {
    ThrowSyntax(TString("Unexpected end of file."));
  }
  return mToken;
}

TString ATextStream::TokenText() {
  const std::string& token = Token();
  if (mTokenAscii) {
    return TString::FromCharsN(token.data(), static_cast<int32_t>(token.size()));
  }
  // Every unit of the token is in its own 1- to 3-byte form.
  mUnits.clear();
  const auto* at = reinterpret_cast<const uint8_t*>(token.data());
  const uint8_t* const end = at + token.size();
  while (at < end) {
    char16_t decoded[2];
    int32_t count = 0;
    at += DecodeSequence(at, end, decoded, count);
    mUnits += decoded[0];
  }
  return TString::FromStdWString(mUnits);
}

TString ATextStream::PeekToken() {
  return TokenText();
}

bool ATextStream::IsTokenQuoted() {
  Token();
  return mTokenQuoted;
}

void ATextStream::ExpectToken(const TString& expected) {
  const TString text = TokenText();
  const bool delimiter = expected.Length() == 1 && IsDelimiter(expected.At(0));
  if (text == expected && !(delimiter && mTokenQuoted)) {
    ConsumeToken();
    return;
  }
  const TString found = mTokenQuoted ? TString("\"") + text + "\"" : text;
  ThrowSyntax(TString("Parse error at ln ") + TString::FromInt64(GetMessagePosition()) + " col " +
              TString::FromInt64(Column() + 1) + ": Encountered \"" + found + "\"; expected \"" +
              expected + "\".");
}

bool ATextStream::IsNextToken(const TString& delimiter) {
  return delimiter.Length() == 1 && IsNextToken(delimiter.At(0));
}

bool ATextStream::IsNextToken(char16_t delimiter) {
  if (delimiter != u'{' && TakeDelimiterInBlock(delimiter)) {
    return true;
  }
  if (IsWordNextInBlock()) {
    return false;
  }
  const std::string& token = Token();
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
    const bool semicolon = !IsTokenQuoted() && mToken == ";";
    ConsumeToken();
    if (semicolon && GetDepth() == depth) {
      return;
    }
  }
}

template <class TKept, size_t N>
const TKept* ATextStream::TakeKnownToken(std::array<TKept, N>& kept, TKept*& slot) {
  bool found = false;
  size_t stop = 0;
  size_t terminator = 0;
  const std::string_view word = WordInBlock(stop, terminator);
  if (!word.empty()) {
    const TKept& known = KeptSlotOf(kept, word, found);
    if (found) {
      TakeWordInBlock(stop, terminator);
      return &known;
    }
  }
  TKept& known = KeptSlotOf(kept, Token(), found);
  if (found) {
    ConsumeToken();
    return &known;
  }
  slot = &known;
  return nullptr;
}

void ATextStream::ReadMemberHead(TClassId& type, TString& name) {
  ReadClassId(type);
  // The member names of a document repeat: the names read are kept (an entry's id is no name and
  // is not kept).
  TKeptToken<TString>* slot = nullptr;
  if (const TKeptToken<TString>* known = TakeKnownToken(mReadNames, slot)) {
    name = known->value;
    return;
  }
  const std::string& token = Token();
  name = TakeToken();
  if (token.empty() || (token[0] >= '0' && token[0] <= '9')) {
    return;
  }
  slot->token = token;
  slot->value = name;
}

namespace {

// Appends the units to the text when each is a byte of a word; false for any other.
bool AppendWordUnits(std::u16string_view units, std::string& text) {
  for (const char16_t unit : units) {
    if (unit >= 0x80 || (KByteClasses[unit] & KByteWord) == 0) {
      return false;
    }
    text += static_cast<char>(unit);
  }
  return true;
}

// The UTF-8 text of a class name and, when given, one space and a member name (not quoted);
// false when a name is empty or holds a unit that is no byte of a word.
bool ComposeHeadText(const TClassId& type, const TString* name, std::string& text) {
  if (type.GetName().IsEmpty() || !AppendWordUnits(type.GetName().View(), text)) {
    return false;
  }
  if (name == nullptr) {
    return true;
  }
  if (name->IsEmpty() || name->At(0) == u'"') {
    return false;
  }
  text += ' ';
  return AppendWordUnits(name->View(), text);
}

} // namespace

bool ATextStream::IsAtWordInBlock() {
  if (mTokenReady || mDelimiterPending) {
    return false;
  }
  SkipBlanksInBlock();
  return !mAfterCarriageReturn && !mHasDecodedAhead;
}

const std::string& ATextStream::HeadText(const TClassId& type, const TString* name) {
  // The first of a few slots from the top bits of a multiplicative hash of the names' addresses
  // and the id; a new head goes into the first free one of them, else the first.
  constexpr size_t KSlots = std::tuple_size_v<decltype(mKnownHeads)>;
  constexpr uint64_t KMultiplier = 0x9E3779B97F4A7C15ull;
  constexpr size_t KProbes = 4;
  const auto* const nameUnits = name != nullptr ? name->Data() : nullptr;
  const uint64_t key = reinterpret_cast<uintptr_t>(type.GetName().Data()) ^
                       (reinterpret_cast<uintptr_t>(nameUnits) << 1) ^
                       static_cast<uint32_t>(type.GetId());
  const size_t first = (key * KMultiplier) >> (64 - std::countr_zero(KSlots));
  TKnownHead* free = nullptr;
  for (size_t i = 0; i < KProbes; ++i) {
    TKnownHead& kept = mKnownHeads[(first + i) & (KSlots - 1)];
    if (kept.type.SharesText(type) && kept.withName == (name != nullptr) &&
        (name == nullptr || kept.name.Data() == nameUnits)) {
      return kept.text;
    }
    if (free == nullptr && !kept.type.IsDefined()) {
      free = &kept;
    }
  }
  TKnownHead& head = free != nullptr ? *free : mKnownHeads[first];
  head.type = type;
  head.withName = name != nullptr;
  head.name = name != nullptr ? *name : TString();
  head.text.clear();
  if (!ComposeHeadText(type, name, head.text) || !IsStorableClass(type)) {
    head.text.clear();
  }
  return head.text;
}

bool ATextStream::IsHeadTextInBlock(const std::string& text, size_t& terminator) const {
  return !text.empty() && mAt + text.size() < mBlockEnd &&
         std::equal(text.begin(), text.end(), &mBlock[mAt],
                    [](char unit, uint8_t byte) { return static_cast<uint8_t>(unit) == byte; }) &&
         WordEndsAt(mAt + text.size(), terminator);
}

bool ATextStream::TakeMemberHeadIf(const TClassId& type, const TString& name) {
  size_t terminator = 0;
  if (!IsAtWordInBlock() || name.IsEmpty()) {
    return false;
  }
  const std::string& text = HeadText(type, &name);
  if (!IsHeadTextInBlock(text, terminator)) {
    return false;
  }
  TakeWordInBlock(mAt + text.size(), terminator);
  return true;
}

bool ATextStream::TakeClassIdIf(const TClassId& type) {
  size_t terminator = 0;
  if (!IsAtWordInBlock()) {
    return false;
  }
  const std::string& text = HeadText(type, nullptr);
  if (!IsHeadTextInBlock(text, terminator)) {
    return false;
  }
  TakeWordInBlock(mAt + text.size(), terminator);
  return true;
}

TString ATextStream::PositionText() {
  // The line the last token came from: every line taken so far counts, that one included.
  return TString("at line ") + TString::FromInt64(std::max<int64_t>(mLine.linesRead, 1));
}

int64_t ATextStream::GetMessagePosition() {
  return mLine.linesRead + 1;
}

TString ATextStream::TakeToken() {
  const TString token = PeekToken();
  ConsumeToken();
  return token;
}

// --- Value reads -----------------------------------------------------------------------------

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

void ATextStream::ExpectToken(char16_t delimiter) {
  if (TakeDelimiterInBlock(delimiter)) {
    return;
  }
  const std::string& token = Token();
  if (!mTokenQuoted && token.size() == 1 && token[0] == delimiter) {
    ConsumeToken();
    return;
  }
  ExpectToken(TString::FromWideN(&delimiter, 1));
}

template class TTypedStream<ATextStream>;

} // namespace kestrix
