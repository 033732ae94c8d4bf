// The text form's device and encoding set-up and its writer: the text of members, class ids,
// strings and numbers, collected in an output buffer and written out in blocks.
#include "documents/textstreamblock.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/exception.h"

namespace kestrix {

// Setting the device it already has changes nothing. A new device starts afresh: bytes still
// collected for the old one are dropped here, not written, so WriteOut has to come first if they
// matter. The encoding is left unset, and until SetEncoding or DetectByteOrderMark chooses one,
// WriteOut discards what is collected.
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
  // The length the device reports is held between 0 and the array's size, so the copy below cannot
  // run past mLineEnd.
  mLineEndLength = std::min(static_cast<size_t>(std::max(length, 0)), mLineEnd.size());
  mLineEnd.fill(0);
  std::copy_n(lineEnd, mLineEndLength, mLineEnd.begin());
  mEncoding = KEncodingNotSet;
}

// Forgets the token, the line place and the block read ahead, so that the next read starts from
// the device's own position. Needed whenever the device is changed or moved directly. The encoding
// and the collected output stay as they are.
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

// Expects the device at its start, since the positions set afterwards are absolute. Without a mark
// it goes back to 0 and leaves the encoding as it was, so the caller still has to choose one.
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
  // Two bytes are enough here, so a document of nothing but the mark is recognised. A third byte,
  // if read, is already text, which is why the position goes back to 2.
  if (actual >= 2 && (AStreamDevice::HasUtf16BeBom(bytes) || AStreamDevice::HasUtf16LeBom(bytes))) {
    SetEncoding(true, AStreamDevice::HasUtf16BeBom(bytes) ? 1 : 0);
    device->SetPosition(2);
    return true;
  }
  device->SetPosition(0);
  return false;
}

void ATextStream::WriteByteOrderMark() {
  // The mark goes straight to the device, past the output buffer, so text collected earlier has to
  // go out first to keep its place.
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

// At least doubles the buffer, starting at 256 bytes: with 250 of 256 used and 10 more wanted, it
// takes max(260, 512) = 512. Only the bytes counted in mOutUsed move over, so a pointer into the
// old buffer, or bytes stored but not yet counted, do not survive the call.
void ATextStream::GrowOut(size_t more) {
  const size_t capacity = std::max(mOutUsed + more, std::max<size_t>(mOutCapacity * 2, 256));
  std::unique_ptr<char[]> larger(new char[capacity]);
  std::copy(mOut.get(), mOut.get() + mOutUsed, larger.get());
  mOut = std::move(larger);
  mOutCapacity = capacity;
}

void ATextStream::AppendUnit(char16_t unit) {
  // Three bytes are the most that one unit takes: U+20AC becomes E2 82 AC in UTF-8, while UTF-16
  // takes two.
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
      // Room for one byte per remaining unit lets the run be copied without further checks. It is
      // asked for again after each unit written by AppendUnit, which may use up that room or move
      // the buffer.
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
    // The cast keeps a byte above 0x7F from being sign-extended into a unit such as 0xFFE9.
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
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  constexpr size_t KDigits = 24;
  char* const at = OutRoom(KDigits);
  mOutUsed += static_cast<size_t>(std::to_chars(at, at + KDigits, value).ptr - at);
}

void ATextStream::AppendNumber(double value) {
  char text[KNumberTextSize];
  AppendAscii(TextOfDouble(value, text));
}

// A float has its own conversion because widening it first would show digits it never had: 0.1f as
// a double is 0.10000000149011612 in shortest form.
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
  // The room includes KSpaceRun bytes beyond the spaces asked for, but only the spaces are
  // counted, so the next append overwrites whatever lies after them.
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
  // Copies the whole array, a fixed size, and counts only the length in use. For "\n" one byte
  // counts and the rest is overwritten by the next append.
  std::memcpy(at, mLineEnd.data(), mLineEnd.size());
  mOutUsed += mLineEndLength;
}

void ATextStream::AppendBodyStart() {
  AppendLineEnd();
  AppendIndentation();
  AppendAscii("{");
  // The depth rises after the opening brace and falls before the closing one in AppendBodyEnd, so
  // both braces stand at the same indentation and the members between them one level deeper.
  IncrementDepth();
  AppendLineEnd();
}

void ATextStream::AppendBodyEnd() {
  --Depth();
  AppendIndentation();
  AppendAscii("}");
}

// Remembers only classes found storable; a refused one is checked again each time. The same name
// held in another buffer may hash elsewhere and be checked once more, which costs time but does
// not change the answer.
bool ATextStream::IsStorableClass(const TClassId& value) {
  // The first of a few slots from the top bits of a multiplicative hash of the name's address and
  // the id; a class found storable goes into the first free one of them, else the first.
  constexpr size_t KSlots = std::tuple_size_v<decltype(mStorableClasses)>;
  constexpr uint64_t KMultiplier = 0x9E3779B97F4A7C15ull;
  constexpr size_t KProbes = 4;
  const uint64_t key =
      reinterpret_cast<uintptr_t>(value.GetName().Data()) ^ static_cast<uint32_t>(value.GetId());
  // The number of slots must be a power of two: the shift keeps its base-2 logarithm of top bits,
  // and the mask below wraps the probes. With 64 slots the shift is 58, and a first slot of 62
  // probes 62, 63, 0 and 1.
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
  // An empty name goes out as a pair of quotes, so that a token still stands where the class
  // belongs.
  if (value.GetName().IsEmpty()) {
    AppendAscii("\"\"");
    return;
  }
  AppendUnits(value.GetName().View());
}

// BeginMember, WriteAssign, a value and WriteMemberEnd, in that order, give a line such as "Item
// first = 5;". The Write methods and this one finish with EndWrite; the Append methods leave that
// to their caller.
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

// The bytes are counted only once the whole text has proved plain, so a false return leaves the
// output as it was and WriteString can start over. A line feed also fails here, because it needs
// its escape.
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
  SNoteDocumentBuild(STextBuildCharge(value.Length()));
  if (mEncoding == KEncodingUtf8 && AppendPlainQuoted(units)) {
    EndWrite();
    return;
  }
  // The checks come before the opening quote, so a text refused by an exception leaves no
  // half-written string in the buffer.
  CheckStorable(value);
  if (units.find_first_of(u"\r\u2028\u2029") != std::u16string_view::npos) {
    ThrowNotStorable(TString("in the text form, a text holding a carriage return or a line or "
                             "paragraph separator"));
  }
  AppendUnit(u'"');
  for (size_t start = 0; start < units.size();) {
    // For a"b the first pass writes a and an escaped quote and goes on at 2; the second finds
    // nothing, takes the size 3 as the end, writes b and stops at 4. Escaping the backslash keeps
    // a stored backslash followed by n distinct from the line feed, which AppendUnits writes as
    // \n.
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

} // namespace kestrix
