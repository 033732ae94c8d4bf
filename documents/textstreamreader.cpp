// The text form's reader: the read-ahead block filled from the device in UTF-8 or UTF-16, the
// units and lines taken from it, the tokens (words, quoted texts, delimiters) of a document, and
// its member heads and class ids, taken whole from the block when they are the ones expected.
#include "documents/textstreamblock.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/exception.h"
#include "documents/documenttexts.h"

namespace kestrix {
namespace {

using namespace textstream;

// The read-ahead block: the bytes of one device read.
constexpr size_t KBlockSize = 65536;

constexpr char16_t KLineSeparator = 0x2028;
constexpr char16_t KParagraphSeparator = 0x2029;

constexpr size_t KLongestSequence = 6;
// The block's room: a device read, after the few bytes of a sequence cut by the last one.
constexpr size_t KBlockRoom = KBlockSize + 8;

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

} // namespace kestrix
