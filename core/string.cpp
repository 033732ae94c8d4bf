// TString: buffers, construction, comparison, concatenation, search and sub-strings.
//
// Invariants: a string made by any constructor refers to a buffer of byte length >= 2 whose last
// unit is 0; a buffer whose count is above 1 (or the immortal empty buffer) is never written, so
// every writer first makes its buffer unshared. Operations that read text "by terminator" (the
// comparisons and searches) see a text up to its first 0 unit; appends and sub-strings copy whole
// units by length, so an embedded 0 unit is carried along rather than leaving unwritten units.
#include "core/string.h"

#include "core/allocation.h"
#include "core/casemap.h"
#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

namespace kestrix {

namespace detail {
constinit TImmortalStringBuffer gImmortalEmptyBuffer = {{TStringBuffer::kImmortalCount, 2}, 0};
constinit TString* gEmptyString = nullptr;
} // namespace detail

namespace {

constexpr int32_t kHeaderSize = sizeof(TStringBuffer);

// The bytes of the block that holds a record of `byteLength` bytes. Below the pool's limit the
// size is rounded up to a multiple of 8, and the sizes from 57 on share the pool's last size:
// records of neighbouring lengths share the chunks of seven sizes instead of starting the pages
// of a new size for almost every length. A program's start makes a few hundred texts of every
// length, most of them static; one fresh size costs it two or three page faults.
constexpr size_t BlockBytes(int32_t byteLength) {
  const size_t bytes = static_cast<size_t>(byteLength) + kHeaderSize;
  if (bytes >= size_t{kSmallBlockLimit}) {
    return bytes;
  }
  return std::min((bytes + 7) & ~size_t{7}, size_t{kSmallBlockLimit} - 1);
}
static_assert(BlockBytes(2) == 16 && BlockBytes(10) == 24 && BlockBytes(48) == 56 &&
              BlockBytes(50) == 63 && BlockBytes(54) == 63 && BlockBytes(56) == 64);

constinit std::atomic<int32_t> gEmptyStringStartUps{0};

char16_t Widen(char byte) {
  return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
}

int32_t UnitLength(const char16_t* text) {
  int32_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

int32_t UnitLengthAtMost(const char16_t* text, int32_t maximum) {
  int32_t n = 0;
  while (n < maximum && text[n] != 0) {
    ++n;
  }
  return n;
}

// The units before the first 0 among the first n, four at a time.
int32_t TextLength(const char16_t* text, int32_t n) {
  constexpr uint64_t kLow = 0x0001000100010001;
  constexpr uint64_t kHigh = 0x8000800080008000;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    if (((word - kLow) & ~word & kHigh) != 0) {
      break;
    }
  }
  while (i < n && text[i] != 0) {
    ++i;
  }
  return i;
}

int32_t CharLength(const char* text) {
  return static_cast<int32_t>(std::strlen(text));
}

int32_t Sign(int32_t value) {
  return (value > 0) - (value < 0);
}

// Three-way ordinal comparison of two 0-terminated texts on unsigned units.
int32_t CompareUnits(const char16_t* a, const char16_t* b) {
  while (*a == *b && *a != 0) {
    ++a;
    ++b;
  }
  return Sign(static_cast<int32_t>(*a) - static_cast<int32_t>(*b));
}

int32_t CompareUnitsNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    const char16_t x = ToLowerUnit(*a);
    const char16_t y = ToLowerUnit(*b);
    if (x != y || x == 0) {
      return Sign(static_cast<int32_t>(x) - static_cast<int32_t>(y));
    }
  }
}

bool IsDigit(char16_t unit) {
  return unit >= u'0' && unit <= u'9';
}

// Compares the digit runs at a and b by value and moves both past their runs.
int32_t CompareDigitRuns(const char16_t*& a, const char16_t*& b) {
  while (*a == u'0') {
    ++a;
  }
  while (*b == u'0') {
    ++b;
  }
  const char16_t* const aStart = a;
  const char16_t* const bStart = b;
  while (IsDigit(*a)) {
    ++a;
  }
  while (IsDigit(*b)) {
    ++b;
  }
  const ptrdiff_t aDigits = a - aStart;
  const ptrdiff_t bDigits = b - bStart;
  if (aDigits != bDigits) {
    return aDigits < bDigits ? -1 : 1;
  }
  for (ptrdiff_t i = 0; i < aDigits; ++i) {
    if (aStart[i] != bStart[i]) {
      return aStart[i] < bStart[i] ? -1 : 1;
    }
  }
  return 0;
}

// The most units a buffer can hold: its byte length (terminator included) and the header must
// fit in an int32.
constexpr int64_t kMaxUnits = (INT32_MAX - kHeaderSize) / 2 - 1;

// A buffer of units plus the terminator; a text longer than a buffer can hold is the
// out-of-memory stop, as an exhausted heap is.
TStringBuffer* NewBufferOfUnits(int64_t units) {
  if (units < 0 || units > kMaxUnits) {
    AbortOutOfMemory();
  }
  TStringBuffer* const buffer = TStringBuffer::Allocate(static_cast<int32_t>(2 * (units + 1)));
  buffer->Units()[units] = 0;
  return buffer;
}

// Cuts the buffer to `byteLength` bytes where it lies, without copying, when no other string holds
// it and both its sizes are the general allocator's (the class allocator frees a block by its
// size); whether it did.
bool CutInPlace(TStringBuffer*& buffer, int32_t byteLength) {
  if (TStringBuffer::IsShared(buffer) || BlockBytes(byteLength) < size_t{kSmallBlockLimit}) {
    return false;
  }
  buffer = static_cast<TStringBuffer*>(ReallocateMemory(buffer, byteLength + kHeaderSize));
  buffer->byteLength = byteLength;
  return true;
}

} // namespace

// --- Buffer record --------------------------------------------------------------------------

TStringBuffer* TStringBuffer::Allocate(int32_t byteLength) {
  if (byteLength < 0 || byteLength > INT32_MAX - kHeaderSize) {
    AbortOutOfMemory();
  }
  auto* const buffer = static_cast<TStringBuffer*>(ClassAllocate(BlockBytes(byteLength)));
  buffer->refCount = 1;
  buffer->byteLength = byteLength;
  return buffer;
}

void TStringBuffer::Free(TStringBuffer* buffer) {
  ClassFree(buffer, BlockBytes(buffer->byteLength));
}

// --- Start-up of the empty string -----------------------------------------------------------

void InitEmptyStringSingleton() {
  if (gEmptyStringStartUps.fetch_add(1) != 0) {
    return;
  }
  void* const place = ClassAllocate(sizeof(TString));
  detail::gEmptyString = new (place) TString(TStringBuffer::Immortal());
}

void ReleaseEmptyStringSingleton() {
  if (gEmptyStringStartUps.fetch_sub(1) != 1) {
    return;
  }
  TString* const empty = detail::gEmptyString;
  detail::gEmptyString = nullptr;
  empty->~TString();
  ClassFree(empty, sizeof(TString));
}

// --- Construction ---------------------------------------------------------------------------

TString::TString(const char* text) : TString() {
  if (text != nullptr && text[0] != 0) {
    *this = FromCharsN(text, CharLength(text));
  }
}

TString::TString(const char16_t* text) : TString() {
  if (text != nullptr && text[0] != 0) {
    *this = FromWideN(text, UnitLength(text));
  }
}

TString TString::FromCharsN(const char* text, int32_t n) {
  if (n <= 0) {
    return TString();
  }
  TString result(NewBufferOfUnits(n));
  char16_t* const units = result.mBuffer->Units();
  for (int32_t i = 0; i < n; ++i) {
    units[i] = Widen(text[i]);
  }
  return result;
}

TString TString::FromWide(const char16_t* text) {
  return TString(text);
}

TString TString::FromWideN(const char16_t* text, int32_t n) {
  if (text == nullptr || n <= 0) {
    return TString();
  }
  const int32_t length = UnitLengthAtMost(text, n);
  if (length == 0) {
    return TString();
  }
  TString result(NewBufferOfUnits(length));
  std::memcpy(result.mBuffer->Units(), text, length * sizeof(char16_t));
  return result;
}

TString TString::FromWideText(TWideText text) {
  return FromWideN(text.text, static_cast<int32_t>(std::min<uint32_t>(text.maximum, INT32_MAX)));
}

TString& TString::AssignWide(const char16_t* text) {
  return AssignWideN(text, text == nullptr ? 0 : UnitLength(text));
}

TString& TString::AssignWideN(const char16_t* text, int32_t n) {
  const int32_t length = text == nullptr || n <= 0 ? 0 : UnitLengthAtMost(text, n);
  char16_t* const units = PrepareChars(length + 1);
  if (length > 0) {
    std::memcpy(units, text, length * sizeof(char16_t));
  }
  units[length] = 0;
  return *this;
}

TString TString::FromStdWString(std::u16string_view text) {
  if (text.empty()) {
    return TString();
  }
  TString result(NewBufferOfUnits(static_cast<int64_t>(text.size())));
  std::memcpy(result.mBuffer->Units(), text.data(), text.size() * sizeof(char16_t));
  return result;
}

TString TString::FromSelfRelativeText(const TSelfRelativeText& record) {
  const char* const start = reinterpret_cast<const char*>(&record) + record.textOffset;
  return FromWide(reinterpret_cast<const char16_t*>(start));
}

TString TString::FromSelfRelativeTextN(const TSelfRelativeTextN& record) {
  const char* const start = reinterpret_cast<const char*>(&record) + record.textOffset;
  const uint32_t count = std::min<uint32_t>(record.count, INT32_MAX - 1);
  return FromWideN(reinterpret_cast<const char16_t*>(start), static_cast<int32_t>(count) + 1);
}

TString TString::FromBool(bool value) {
  struct TConstants {
    TConstants() {
      yes.MakeImmortal();
      no.MakeImmortal();
    }
    TString yes{"true"};
    TString no{"false"};
  };
  static const TConstants constants;
  return value ? constants.yes : constants.no;
}

TString TString::Repeat(int32_t n, char16_t unit) {
  if (n <= 0) {
    return TString();
  }
  TString result(NewBufferOfUnits(n));
  std::fill_n(result.mBuffer->Units(), n, unit);
  return result;
}

TString TString::CopyUnshared() const {
  TString result;
  result += *this;
  return result;
}

void TString::MakeImmortal() {
  if (mBuffer->refCount < 0) {
    return;
  }
  if (mBuffer->refCount != 1) {
    *this = CopyUnshared();
  }
  mBuffer->refCount = TStringBuffer::kImmortalCount;
}

// --- Buffer primitives ----------------------------------------------------------------------

char16_t* TString::PrepareBuffer(int32_t byteLength) {
  if (byteLength <= 0) {
    return nullptr;
  }
  if (mBuffer != nullptr && !TStringBuffer::IsShared(mBuffer) &&
      mBuffer->byteLength == byteLength) {
    return mBuffer->Units();
  }
  TStringBuffer* const buffer = TStringBuffer::Allocate(byteLength);
  TStringBuffer::Release(mBuffer);
  mBuffer = buffer;
  return buffer->Units();
}

char16_t* TString::MakeUnique() {
  if (mBuffer == nullptr) {
    return nullptr;
  }
  if (TStringBuffer::IsShared(mBuffer)) {
    TStringBuffer* const buffer = TStringBuffer::Allocate(mBuffer->byteLength);
    std::memcpy(buffer->Bytes(), mBuffer->Bytes(), mBuffer->byteLength);
    TStringBuffer::Release(mBuffer);
    mBuffer = buffer;
  }
  return mBuffer->Units();
}

void TString::CopyBytesFrom(const TString& source, int32_t sourceOffset, int32_t targetOffset,
                            int32_t byteCount) {
  if (sourceOffset < 0 || targetOffset < 0) {
    return;
  }
  // When the source is this string, MakeUnique leaves it holding the new copy of the text.
  MakeUnique();
  const int32_t count =
      std::min({byteCount, source.ByteLength() - sourceOffset, ByteLength() - targetOffset});
  if (count <= 0) {
    return;
  }
  std::memmove(mBuffer->Bytes() + targetOffset, source.mBuffer->Bytes() + sourceOffset, count);
}

void TString::InsertBytes(int32_t n, int32_t position) {
  const int32_t length = ByteLength();
  if (n <= 0) {
    return;
  }
  if (position < 0 || position > length) {
    position = length;
  }
  if (n > INT32_MAX - length) {
    AbortOutOfMemory();
  }
  TStringBuffer* const buffer = TStringBuffer::Allocate(length + n);
  if (length > 0) {
    std::memcpy(buffer->Bytes(), mBuffer->Bytes(), position);
    std::memcpy(buffer->Bytes() + position + n, mBuffer->Bytes() + position, length - position);
  }
  TStringBuffer::Release(mBuffer);
  mBuffer = buffer;
}

void TString::RemoveBytes(int32_t n, int32_t position) {
  const int32_t length = ByteLength();
  n = std::min(n, length);
  if (n <= 0) {
    return;
  }
  if (position < 0) {
    position = length - n;
  }
  position = std::min(position, length - n);
  if (position + n == length && CutInPlace(mBuffer, length - n)) {
    return;
  }
  TStringBuffer* const buffer = TStringBuffer::Allocate(length - n);
  std::memcpy(buffer->Bytes(), mBuffer->Bytes(), position);
  std::memcpy(buffer->Bytes() + position, mBuffer->Bytes() + position + n, length - n - position);
  TStringBuffer::Release(mBuffer);
  mBuffer = buffer;
}

// --- Access ---------------------------------------------------------------------------------

const char16_t* TString::CopyTo(char16_t* target) const {
  const int32_t units = Length() + 1;
  std::memcpy(target, Data(), units * sizeof(char16_t));
  return Data() + units;
}

bool TString::IsWellFormed() const {
  const int32_t length = Length();
  if (length < 0 || Data()[length] != 0) {
    return false;
  }
  return std::find(Data(), Data() + length, u'\0') == Data() + length;
}

// --- Comparison -----------------------------------------------------------------------------

bool TString::Equals(const TString& other) const {
  if (mBuffer == other.mBuffer) {
    return true;
  }
  const int32_t length = mBuffer->byteLength;
  if (length == other.mBuffer->byteLength &&
      std::memcmp(mBuffer->Bytes(), other.mBuffer->Bytes(), length) == 0) {
    return true;
  }
  return CompareUnits(Data(), other.Data()) == 0;
}

bool TString::EqualsChars(const char* text) const {
  const char16_t* units = Data();
  if (text != nullptr) {
    for (; *text != 0; ++text, ++units) {
      if (*units != Widen(*text)) {
        return false;
      }
    }
  }
  return *units == 0;
}

int32_t TString::Compare(const TString& other) const {
  return mBuffer == other.mBuffer ? 0 : CompareUnits(Data(), other.Data());
}

int32_t TString::CompareNoCase(const TString& other) const {
  return CompareUnitsNoCase(Data(), other.Data());
}

bool TString::EqualsNoCase(const TString& other) const {
  return CompareNoCase(other) == 0;
}

int32_t TString::CompareLogical(const TString& other) const {
  const char16_t* a = Data();
  const char16_t* b = other.Data();
  while (*a != 0 && *b != 0) {
    // Equal units outside digit runs compare equal whatever their case (the common prefix).
    if (*a == *b && !IsDigit(*a)) {
      ++a;
      ++b;
      continue;
    }
    if (IsDigit(*a) && IsDigit(*b)) {
      const int32_t order = CompareDigitRuns(a, b);
      if (order != 0) {
        return order;
      }
      continue;
    }
    const char16_t x = ToLowerUnit(*a);
    const char16_t y = ToLowerUnit(*b);
    if (x != y) {
      return x < y ? -1 : 1;
    }
    ++a;
    ++b;
  }
  if (*a != *b) {
    return *a == 0 ? -1 : 1;
  }
  return Compare(other);
}

uint32_t TString::Hash() const {
  // Each step doubles the hash, so the result is the XOR of every unit shifted left by its
  // distance from the end: units 32 or more places before the end are shifted out, and the
  // terms of the last 32 do not depend on each other.
  const char16_t* const text = Data();
  const int32_t length = TextLength(text, Length());
  uint32_t hash = 0;
  for (int32_t i = std::max(length - 32, 0); i < length; ++i) {
    hash ^= static_cast<uint32_t>(text[i]) << (length - 1 - i);
  }
  return hash;
}

size_t HashAllUnits(const TString& text) noexcept {
  const char16_t* const units = text.Data();
  const int32_t length = TextLength(units, std::max(text.Length(), 0));
  return std::hash<std::u16string_view>{}(std::u16string_view(units, length));
}

// --- Concatenation --------------------------------------------------------------------------

TString& TString::AppendUnits(const char16_t* units, int32_t n) {
  const int32_t length = std::max(Length(), 0);
  TStringBuffer* const buffer = NewBufferOfUnits(int64_t{length} + n);
  if (length > 0) {
    std::memcpy(buffer->Units(), Data(), length * sizeof(char16_t));
  }
  std::memcpy(buffer->Units() + length, units, n * sizeof(char16_t));
  TStringBuffer::Release(mBuffer);
  mBuffer = buffer;
  return *this;
}

TString& TString::operator+=(const TString& other) {
  // AppendUnits copies the other text before it releases this buffer, so other may be *this.
  return AppendUnits(other.Data(), std::max(other.Length(), 0));
}

TString& TString::AppendAscii(const char* text) {
  const int32_t n = text == nullptr ? 0 : CharLength(text);
  const int32_t length = std::max(Length(), 0);
  TStringBuffer* const buffer = NewBufferOfUnits(int64_t{length} + n);
  if (length > 0) {
    std::memcpy(buffer->Units(), Data(), length * sizeof(char16_t));
  }
  char16_t* const tail = buffer->Units() + length;
  for (int32_t i = 0; i < n; ++i) {
    tail[i] = Widen(text[i]);
  }
  TStringBuffer::Release(mBuffer);
  mBuffer = buffer;
  return *this;
}

TString& TString::AppendInt(int32_t value) {
  char digits[16];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits) - 1, value);
  *end.ptr = 0;
  return AppendAscii(digits);
}

TString& TString::AppendChar(char16_t unit) {
  if (unit == 0) {
    return *this;
  }
  return AppendUnits(&unit, 1);
}

// --- Search ---------------------------------------------------------------------------------

// The searches run over the stored length; a 0 unit inside the text ends it, so a match counts
// only when no 0 unit comes before its end.
int32_t TString::Find(const TString& sub, int32_t start) const {
  const int32_t length = Length();
  if (start < 0 || start > length) {
    return -1;
  }
  const std::u16string_view text(Data() + start, static_cast<size_t>(length - start));
  const char16_t* const pattern = sub.Data();
  const std::u16string_view wanted(pattern, TextLength(pattern, std::max(sub.Length(), 0)));
  const size_t found = text.find(wanted);
  if (found == std::u16string_view::npos ||
      text.substr(0, found + wanted.size()).find(u'\0') != std::u16string_view::npos) {
    return -1;
  }
  return start + static_cast<int32_t>(found);
}

int32_t TString::FindChar(char16_t unit, bool forward, int32_t start) const {
  const int32_t length = Length();
  if (start < 0 || start > length) {
    return -1;
  }
  // With the terminator, so that a search for 0 finds the end of the text.
  const std::u16string_view text(Data() + start, static_cast<size_t>(length - start) + 1);
  if (!forward) {
    const std::u16string_view tail = unit == 0 ? text : text.substr(0, text.find(u'\0'));
    const size_t found = tail.rfind(unit);
    return found == std::u16string_view::npos ? -1 : start + static_cast<int32_t>(found);
  }
  const size_t found = text.find(unit);
  if (found == std::u16string_view::npos ||
      (unit != 0 && text.substr(0, found).find(u'\0') != std::u16string_view::npos)) {
    return -1;
  }
  return start + static_cast<int32_t>(found);
}

int32_t TString::FindCharBefore(char16_t unit, int32_t position) const {
  const int32_t length = Length();
  if (position < 0 || position > length) {
    position = length;
  }
  for (int32_t i = position - 1; i >= 0; --i) {
    if (Data()[i] == unit) {
      return i;
    }
  }
  return -1;
}

bool TString::StartsWith(const TString& prefix) const {
  const int32_t n = prefix.Length();
  if (Length() < n) {
    return false;
  }
  const char16_t* a = Data();
  const char16_t* b = prefix.Data();
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
    if (a[i] == 0) {
      return true;
    }
  }
  return true;
}

bool TString::StartsWith(const char* prefix) const {
  const int32_t n = prefix == nullptr ? 0 : CharLength(prefix);
  if (Length() < n) {
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (Data()[i] != Widen(prefix[i])) {
      return false;
    }
  }
  return true;
}

bool TString::EndsWith(const TString& suffix) const {
  const int32_t n = suffix.Length();
  const int32_t length = Length();
  if (length < n) {
    return false;
  }
  return CompareUnits(Data() + length - n, suffix.Data()) == 0;
}

bool TString::EndsWith(const char* suffix) const {
  const int32_t n = suffix == nullptr ? 0 : CharLength(suffix);
  const int32_t length = Length();
  if (length < n) {
    return false;
  }
  const char16_t* const tail = Data() + length - n;
  for (int32_t i = 0; i < n; ++i) {
    if (tail[i] != Widen(suffix[i])) {
      return false;
    }
  }
  return true;
}

// --- Sub-strings ----------------------------------------------------------------------------

TString TString::Substring(int32_t start, int32_t count) const {
  const int32_t length = Length();
  if (start < 0) {
    // Only the part of the range that lies in the text counts.
    count = count < INT32_MIN - start ? 0 : count + start;
    start = 0;
  }
  if (start > length) {
    return TString();
  }
  count = std::max(std::min(count, length - start), 0);
  if (start == 0 && count == length) {
    return *this;
  }
  if (count == 0) {
    return TString();
  }
  TString result(NewBufferOfUnits(count));
  char16_t* const target = result.mBuffer->Units();
  const char16_t* const source = Data() + start;
  // A 0 unit ends the copy; the rest is padded with 0.
  const int32_t copied = UnitLengthAtMost(source, count);
  std::memcpy(target, source, copied * sizeof(char16_t));
  std::fill(target + copied, target + count, u'\0');
  return result;
}

TString TString::SubstringRange(int32_t from, int32_t to) const {
  if (from == to) {
    return TString();
  }
  return Substring(from, to - from);
}

} // namespace kestrix
