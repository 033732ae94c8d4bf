// Fixed-capacity engine strings: every operation keeps the terminating 0 inside the buffer.
#include "engine/messages/enginestring.h"

#include <algorithm>
#include <cstring>

#include "core/commandline.h"
#include "engine/memory/exception.h"

namespace kestrix {

// The buffer is stored as a byte distance from this object and must hold capacity + 1 units, since
// buffer[capacity] is written too.
OStringBase::OStringBase(char16_t* buffer, int32_t capacity) : mCapacity(capacity) {
  const ptrdiff_t offset = reinterpret_cast<char*>(buffer) - reinterpret_cast<char*>(this);
  if (offset < INT32_MIN || offset > INT32_MAX || capacity < 0)
    OThrowEngineError("String buffer out of reach.");
  mOffset = static_cast<int32_t>(offset);
  buffer[0] = 0;
  buffer[capacity] = 0;
}

int32_t OStringBase::Length() const {
  const char16_t* const units = Buffer();
  int32_t n = 0;
  while (n < mCapacity && units[n])
    ++n;
  return n;
}

// A negative n gives an empty string, and an n above the capacity is cut to it.
void OStringBase::Assign(const char16_t* units, int32_t n) {
  const int32_t count = std::clamp(n, 0, mCapacity);
  std::memmove(Buffer(), units, sizeof(char16_t) * static_cast<size_t>(count));
  Buffer()[count] = 0;
}

void OStringBase::Assign(const char16_t* text) {
  int32_t n = 0;
  // Stops one unit earlier than the counted overload: with capacity 33 at most 32 units are kept.
  while (n < mCapacity - 1 && text[n])
    ++n;
  Assign(text, n);
}

void OStringBase::Assign(const OStringBase& other) {
  // A text that doesn't fit is refused whole, leaving the old one.
  if (&other == this || other.Length() >= mCapacity)
    return;
  Assign(other.Units(), other.Length());
}

void OStringBase::Append(const OStringBase& other) {
  const int32_t length = Length();
  const int32_t added = other.Length();
  // All or nothing as well: 30 + 3 units at capacity 33 append nothing.
  if (length + added >= mCapacity)
    return;
  std::memmove(Buffer() + length, other.Units(), sizeof(char16_t) * static_cast<size_t>(added));
  Buffer()[length + added] = 0;
}

bool OStringBase::operator==(const OStringBase& other) const {
  const char16_t* a = Units();
  const char16_t* b = other.Units();
  // Capacities play no part; the terminators alone end the walk.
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
    // Steps back to a character's lead byte: a three-byte character at 254 to 256 moves end from
    // 255 to 254, dropping it whole.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
      --end;
    bytes.resize(end);
  }
  return stream << bytes;
}

} // namespace kestrix
