// SFormat and TStringBuilder. The builder's storage is a string buffer record owned by the
// builder alone (count 1); its byte length gives the capacity, and only the first mLength units
// are meaningful.
#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

namespace kestrix {
namespace {

// Fills numbered placeholders in format texts and collects UTF-16 text in a growing buffer. A
// format is scanned once, on construction, into a list of placeholder positions. Arguments are
// pushed behind the format in the same vector, so argument n sits at index n, and ToString walks
// the list, copying the text between placeholders into a builder. In the builder, appended text
// goes through Extend, which checks the size, lets Reserve grow the storage and hands out the
// place to write. Arguments have to be added before ToString; a number without one comes out as
// its placeholder text.
constexpr int32_t kFirstCapacity = 32;
// Twice this is 2147483630 bytes, which still fits an int32 byte length.
constexpr int32_t kMaxCapacity = INT32_MAX / 2 - 8;

// Goes through signed char because the signedness of plain char depends on the platform: byte 0xE9
// becomes unit 0xFFE9, while ASCII bytes keep their value.
char16_t Widen(char byte) {
  return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
}

int32_t UnitLength(const char16_t* text) {
  return static_cast<int32_t>(std::char_traits<char16_t>::length(text));
}

} // namespace

// --- SFormat ---------------------------------------------------------------------------------

SFormat::SFormat(const TString& format) : mTexts{format} {
  Scan();
}

SFormat::SFormat(const char* format) : mTexts{TString(format)} {
  Scan();
}

// One pass with a single flag: "a$1b$$" records position 1 with number 1 and position 4 with -1. A
// '$' before any other unit, or at the very end, gets no entry and so stays in the output as plain
// text.
void SFormat::Scan() {
  const TString& format = mTexts.front();
  const int32_t length = format.Length();
  bool afterDollar = false;
  for (int32_t i = 0; i < length; ++i) {
    const char16_t unit = format.At(i);
    if (!afterDollar) {
      afterDollar = unit == u'$';
      continue;
    }
    // Cleared whatever follows the '$', so the second '$' of a pair opens nothing: "$$1" gives the
    // literal text "$1".
    afterDollar = false;
    if (unit == u'$') {
      mPlaceholders.push_back({i - 1, -1});
      continue;
    }
    // One digit only: "$12" is placeholder 1 followed by the text "2".
    if (unit >= u'1' && unit <= u'9') {
      const int32_t number = unit - u'0';
      mPlaceholders.push_back({i - 1, number});
      mHighestNumber = std::max(mHighestNumber, number);
    }
  }
}

SFormat& SFormat::AddStringArgument(const TString& text) {
  mTexts.push_back(text.CopyUnshared());
  return *this;
}

SFormat& SFormat::AddIntArgument(int32_t value) {
  mTexts.push_back(TString::FromInt(value));
  return *this;
}

SFormat& SFormat::AddUInt64Argument(uint64_t value) {
  mTexts.push_back(TString::FromUInt64(value));
  return *this;
}

SFormat& SFormat::PushArgument(const TString& text) {
  mTexts.push_back(text);
  return *this;
}

SFormat& SFormat::AddCStringArgument(const char* text) {
  mTexts.push_back(TString(text));
  return *this;
}

TString SFormat::ToString() const {
  const TString& format = mTexts.front();
  const int32_t arguments = static_cast<int32_t>(mTexts.size()) - 1;
  TStringBuilder text(format.Length());
  int32_t done = 0;
  for (const TPlaceholder& placeholder : mPlaceholders) {
    text.Append(format.Data() + done, placeholder.position - done);
    if (placeholder.number == -1) {
      text.Append(u'$');
    } else if (placeholder.number <= arguments) {
      text.Append(mTexts[static_cast<size_t>(placeholder.number)]);
    } else {
      text.Append(u'$').AppendInt(placeholder.number);
    }
    // Skips both units of the placeholder. Scan records one only after seeing its second unit, so
    // the tail's count below is never negative, which Append would take as "up to the terminator".
    done = placeholder.position + 2;
  }
  text.Append(format.Data() + done, format.Length() - done);
  return text.ToString();
}

// Looks for gaps in the format alone, whatever arguments were added: "$1 $3" gives true because 2
// is absent, and a format without numbered placeholders gives false.
bool SFormat::HasUnusedNumbers() const {
  for (int32_t number = 1; number <= mHighestNumber; ++number) {
    const bool used = std::any_of(mPlaceholders.begin(), mPlaceholders.end(),
                                  [number](const TPlaceholder& p) { return p.number == number; });
    if (!used) {
      return true;
    }
  }
  return false;
}

// --- TStringBuilder --------------------------------------------------------------------------

TStringBuilder::TStringBuilder(int32_t capacity) {
  Reserve(capacity);
}

TStringBuilder::TStringBuilder(const TString& text) {
  Append(text);
}

TStringBuilder::TStringBuilder(const TString& text, int32_t start, int32_t count) {
  const int32_t length = std::max(text.Length(), 0);
  // Clamped before count, whose limit depends on it: with 5 units, start 3 and count 10 append 2
  // units. A negative count becomes 0.
  start = std::clamp(start, 0, length);
  Append(text.Data() + start, std::clamp(count, 0, length - start));
}

TStringBuilder::TStringBuilder(const char16_t* text) {
  Append(text, -1);
}

TStringBuilder::TStringBuilder(const char* text) {
  Append(text, -1);
}

TStringBuilder::TStringBuilder(const TStringBuilder& other) {
  Append(other);
}

TStringBuilder::TStringBuilder(TStringBuilder&& other) noexcept {
  Swap(other);
}

TStringBuilder& TStringBuilder::operator=(const TStringBuilder& other) {
  if (this != &other) {
    Assign(other.Data(), other.Length());
  }
  return *this;
}

// The local takes the other's content and leaves it empty, then carries this builder's old storage
// to its destructor. Moving a builder onto itself keeps its text.
TStringBuilder& TStringBuilder::operator=(TStringBuilder&& other) noexcept {
  TStringBuilder taken(std::move(other));
  Swap(taken);
  return *this;
}

TStringBuilder::~TStringBuilder() {
  TStringBuffer::Release(mStorage);
}

void TStringBuilder::Reserve(int32_t n) {
  const int32_t capacity = Capacity();
  if (capacity >= n) {
    return;
  }
  // A buffer's byte length is an int32: text beyond that cannot be held.
  if (n > kMaxCapacity) {
    throw std::bad_alloc();
  }
  // Asking an empty builder for 100 units steps through 32, 64 and 128. The 64-bit count lets
  // doubling pass kMaxCapacity before it is cut back to it.
  int64_t grown = capacity == 0 ? kFirstCapacity : capacity;
  while (grown < n) {
    grown *= 2;
  }
  grown = std::min<int64_t>(grown, kMaxCapacity);
  TStringBuffer* const storage = TStringBuffer::Allocate(static_cast<int32_t>(2 * grown));
  if (mLength > 0) {
    std::memcpy(storage->Units(), mStorage->Units(), static_cast<size_t>(mLength) * 2);
  }
  // Released only now, because the copy above reads from it.
  TStringBuffer::Release(mStorage);
  mStorage = storage;
}

void TStringBuilder::Assign(const char16_t* units, int32_t n) {
  Reserve(std::max(Capacity(), n));
  if (n > 0) {
    std::memmove(mStorage->Units(), units, static_cast<size_t>(n) * 2);
  }
  mLength = std::max(n, 0);
}

// The returned units already count in mLength but are not yet written: the caller must fill all n,
// and the pointer holds only until the storage is next replaced.
char16_t* TStringBuilder::Extend(int32_t n) {
  // The sum must not wrap around to a capacity the builder already has.
  if (n > kMaxCapacity - mLength) {
    throw std::bad_alloc();
  }
  Reserve(mLength + n);
  char16_t* const place = mStorage->Units() + mLength;
  mLength += n;
  return place;
}

TStringBuilder& TStringBuilder::Append(char16_t unit) {
  *Extend(1) = unit;
  return *this;
}

TStringBuilder& TStringBuilder::Append(const char16_t* units, int32_t n) {
  if (n < 0) {
    n = UnitLength(units);
  }
  // Extend(0) would go through a null mStorage in a builder that has no storage yet.
  if (n == 0) {
    return *this;
  }
  // The source may lie in this builder's own storage, which Extend may replace.
  const bool own =
      mStorage != nullptr && units >= mStorage->Units() && units < mStorage->Units() + Capacity();
  // An offset survives the move to new storage, a pointer would not: a builder of 20 units in 32
  // appended to itself grows to 64, and the source is found again at offset 0.
  const ptrdiff_t offset = own ? units - mStorage->Units() : 0;
  char16_t* const place = Extend(n);
  const char16_t* const source = own ? mStorage->Units() + offset : units;
  std::memmove(place, source, static_cast<size_t>(n) * 2);
  return *this;
}

TStringBuilder& TStringBuilder::Append(const TString& text) {
  return Append(text.Data(), std::max(text.Length(), 0));
}

TStringBuilder& TStringBuilder::Append(const TStringBuilder& other) {
  return Append(other.Data(), other.Length());
}

TStringBuilder& TStringBuilder::Append(const char* text, int32_t n) {
  if (n < 0) {
    n = static_cast<int32_t>(std::strlen(text));
  }
  if (n == 0) {
    return *this;
  }
  std::transform(text, text + n, Extend(n), Widen);
  return *this;
}

TStringBuilder& TStringBuilder::AppendInt(int32_t value) {
  // The longest value, "-2147483648", takes 11 bytes. to_chars writes no terminator, so the length
  // comes from its end pointer.
  char digits[16];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  return Append(digits, static_cast<int32_t>(end.ptr - digits));
}

TStringBuilder& TStringBuilder::AppendBool(bool value) {
  return Append(value ? "true" : "false");
}

bool TStringBuilder::Equals(const TString& text) const {
  return mLength == text.Length() &&
         (mLength == 0 || std::equal(Data(), Data() + mLength, text.Data()));
}

bool TStringBuilder::Equals(const TStringBuilder& other) const {
  return mLength == other.mLength &&
         (mLength == 0 || std::equal(Data(), Data() + mLength, other.Data()));
}

// The other builder must hold exactly n units: "abcd" against "abc" is true for n = 3 and false
// for n = 2.
bool TStringBuilder::EqualsPrefix(int32_t n, const TStringBuilder& other) const {
  return other.mLength == n && n <= mLength &&
         (n == 0 || std::equal(Data(), Data() + n, other.Data()));
}

void TStringBuilder::Swap(TStringBuilder& other) noexcept {
  std::swap(mStorage, other.mStorage);
  std::swap(mLength, other.mLength);
}

TString TStringBuilder::ToString() const {
  // An empty builder may have no storage to read from.
  if (mLength == 0) {
    return TString();
  }
  return TString::FromWideN(mStorage->Units(), mLength);
}

} // namespace kestrix
