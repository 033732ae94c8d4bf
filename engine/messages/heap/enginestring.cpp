// Fixed-capacity engine strings (every operation keeps the terminating 0 inside the buffer) and
// the conversions of narrow text.
#include "engine/messages/heap/enginestring.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/commandline.h"
#include "engine/memory/exception.h"
#include "platform/ostext.h"

namespace kestrix {
namespace {

// Keeps text in fixed buffers and converts it between UTF-16 units and the system's narrow
// encoding. Writers limit the count first, copy, then write the 0 themselves, so readers may scan
// for it. Copying from another string is all or nothing, whereas raw units and narrow text are cut
// to fit. The string overloads at the end hand their buffer and size to the unit functions, which
// do the work.
bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The units of the character at units[i]: 2 for a surrogate pair, else 1.
int32_t CharacterUnits(const char16_t* units, int32_t i) {
  // Reading one unit ahead stays inside the text: a high surrogate is not 0, so at worst the next
  // unit is the terminator.
  return IsHighSurrogate(units[i]) && IsLowSurrogate(units[i + 1]) ? 2 : 1;
}

int32_t UnitLength(const char16_t* units) {
  int32_t n = 0;
  while (units[n])
    ++n;
  return n;
}

} // namespace

OStringBase::OStringBase(char16_t* buffer, int32_t capacity) : mCapacity(capacity) {
  const ptrdiff_t offset = reinterpret_cast<char*>(buffer) - reinterpret_cast<char*>(this);
  if (offset < INT32_MIN || offset > INT32_MAX || capacity < 0)
    OThrowEngineError("String buffer out of reach.");
  mOffset = static_cast<int32_t>(offset);
  buffer[0] = 0;
  // The units in between stay unset. This last 0 stops scans that check no capacity, such as
  // operator==.
  buffer[capacity] = 0;
}

int32_t OStringBase::Length() const {
  const char16_t* const units = Buffer();
  int32_t n = 0;
  while (n < mCapacity && units[n])
    ++n;
  return n;
}

void OStringBase::Assign(const char16_t* units, int32_t n) {
  // A negative n gives an empty string. Units are copied without looking for a 0, so the source
  // must hold count of them.
  const int32_t count = std::clamp(n, 0, mCapacity);
  std::memmove(Buffer(), units, sizeof(char16_t) * static_cast<size_t>(count));
  Buffer()[count] = 0;
}

void OStringBase::Assign(const char16_t* text) {
  int32_t n = 0;
  while (n < mCapacity - 1 && text[n])
    ++n;
  Assign(text, n);
}

void OStringBase::Assign(const OStringBase& other) {
  // A string of exactly the capacity is refused too: an OString16 takes 15 units from another
  // string, though Assign(units, 16) stores all 16.
  if (&other == this || other.Length() >= mCapacity)
    return;
  Assign(other.Units(), other.Length());
}

void OStringBase::Append(const OStringBase& other) {
  const int32_t length = Length();
  const int32_t added = other.Length();
  if (length + added >= mCapacity)
    return;
  // The 0 is written separately because, when a string is appended to itself, the first copied
  // unit overwrites the old one. In an OString16, 10 + 5 units fit and 10 + 6 leave it unchanged.
  std::memmove(Buffer() + length, other.Units(), sizeof(char16_t) * static_cast<size_t>(added));
  Buffer()[length + added] = 0;
}

bool OStringBase::operator==(const OStringBase& other) const {
  const char16_t* a = Units();
  const char16_t* b = other.Units();
  for (;; ++a, ++b) {
    if (*a != *b)
      return false;
    if (!*a)
      return true;
  }
}

std::ostream& operator<<(std::ostream& stream, const OStringBase& text) {
  constexpr size_t KMaximumBytes = 255;
  std::string bytes = WideToUtf8(text.Units());
  if (bytes.size() > KMaximumBytes) {
    size_t end = KMaximumBytes;
    // bytes[end] is the first byte to be dropped; while it continues a sequence, the cut moves
    // back to that sequence's first byte. A three-byte character at 254 to 256 is dropped whole,
    // leaving 254 bytes.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
      --end;
    bytes.resize(end);
  }
  return stream << bytes;
}

int32_t NarrowTextToUnits(const char* text, int32_t n, char16_t* units, int32_t capacity) {
  if (!units || capacity < 0)
    return 0;
  if (!text || n <= 0) {
    units[0] = 0;
    return 0;
  }
  // Each of the first capacity + 1 units comes from at most 3 bytes, so decoding that many bytes
  // (and a spare character) decides them; the rest of the text is never read.
  const size_t bytes = std::min(static_cast<size_t>(n), 3 * static_cast<size_t>(capacity) + 6);
  // Decoding yields at most one unit per byte, so this buffer is large enough.
  std::u16string decoded(bytes, u'\0');
  decoded.resize(platform::DecodeOsText(text, bytes, decoded.data()));
  int32_t count = static_cast<int32_t>(std::min(decoded.size(), static_cast<size_t>(capacity)));
  // The first unit left out shows whether the cut splits a pair: with capacity 1, a text of one
  // surrogate pair gives count 0.
  if (count > 0 && count < static_cast<int32_t>(decoded.size()) &&
      IsHighSurrogate(decoded[count - 1]) && IsLowSurrogate(decoded[count]))
    --count;
  std::copy_n(decoded.data(), count, units);
  units[count] = 0;
  return count;
}

int32_t NarrowTextToUnits(const char* text, char16_t* units, int32_t capacity) {
  return NarrowTextToUnits(text, text ? static_cast<int32_t>(std::strlen(text)) : 0, units,
                           capacity);
}

int32_t UnitsToNarrowText(const char16_t* units, char* text, int32_t n) {
  if (!text || n <= 0)
    return 0;
  int32_t written = 0;
  for (int32_t i = 0; units && units[i];) {
    const int32_t step = CharacterUnits(units, i);
    char bytes[8];
    const auto size =
        static_cast<int32_t>(platform::EncodeOsText(units + i, static_cast<size_t>(step), bytes));
    // One byte stays reserved for the 0, and the first character that doesn't fit ends the text:
    // two 2-byte characters with n = 4 store only the first and return 2.
    if (written + size > n - 1)
      break;
    std::memcpy(text + written, bytes, static_cast<size_t>(size));
    written += size;
    i += step;
  }
  text[written] = 0;
  return written;
}

void CopyUnits(const char16_t* units, char16_t* buffer, int32_t n) {
  if (!buffer || n <= 0)
    return;
  // Here n includes the 0, unlike the capacity passed to NarrowTextToUnits. Null units count as 0,
  // so the copy never reads them.
  const int32_t count = units ? std::min(UnitLength(units), n - 1) : 0;
  std::copy_n(units, count, buffer);
  buffer[count] = 0;
}

int32_t NarrowTextToString(const char* text, int32_t n, OStringBase& string) {
  return NarrowTextToUnits(text, n, string.Data(), string.Capacity());
}

int32_t NarrowTextToString(const char* text, OStringBase& string) {
  return NarrowTextToUnits(text, string.Data(), string.Capacity());
}

int32_t StringToNarrowText(const OStringBase& string, char* text, int32_t n) {
  return UnitsToNarrowText(string.Units(), text, n);
}

void CopyString(const OStringBase& string, char16_t* buffer, int32_t n) {
  CopyUnits(string.Units(), buffer, n);
}

} // namespace kestrix
