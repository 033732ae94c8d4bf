// Fixed-capacity UTF-16 strings of the engine: message bodies carry their units, engine objects
// keep names in them. `OStringBase` holds the capacity and the offset of its buffer; `OString`
// (79 units), `OString16` and `OString33` carry the buffer themselves, capacity + 1 units, so the
// last unit is always 0. Nothing ever allocates: a text longer than the capacity is cut.
//
//   OString33 name;
//   name.Assign(u"Audio buffers");
//   if (name == other) ...
//
// The conversions between narrow text and UTF-16 units fill strings and unit buffers: narrow text
// is the system's narrow encoding, UTF-8 (bytes that are not UTF-8 map to U+DC80..U+DCFF and
// back); a conversion that must cut keeps whole characters: a surrogate pair or a UTF-8 sequence
// is never split.
//
//   NarrowTextToString(name, string);         // at most its capacity units, then a 0
//
// Thread-safety: one thread at a time; the conversions act on their arguments only. Strings derive
// from OObject: one made with new lives in the engine object pool and is deleted like any OObject.
#pragma once

#include <cstdint>
#include <ostream>

#include "engine/messages/heap/object.h"

namespace kestrix {

class OStringBase : public OObject {
public:
  // A string over `buffer` of capacity + 1 units; the buffer must lie within 2 GiB of the object.
  OStringBase(char16_t* buffer, int32_t capacity);

  int32_t Capacity() const { return mCapacity; }
  const char16_t* Units() const { return Buffer(); }
  // The buffer of capacity + 1 units, for writers that fill it in place; they keep a 0 within it.
  char16_t* Data() { return Buffer(); }
  // Units in front of the first 0.
  int32_t Length() const;

  // Copies at most the capacity of n units, then a 0.
  void Assign(const char16_t* units, int32_t n);
  // Copies a NUL-terminated text, at most the capacity units including its terminator (so a text
  // of capacity units keeps capacity - 1 of them), then a 0.
  void Assign(const char16_t* text);
  // Takes the other string only when its length is below the capacity; otherwise unchanged.
  void Assign(const OStringBase& other);
  // Appends the other string only when both lengths together are below the capacity.
  void Append(const OStringBase& other);
  void Clear() { Buffer()[0] = 0; }

  // Compares the units up to and including the first 0.
  bool operator==(const OStringBase& other) const;
  bool operator!=(const OStringBase& other) const { return !(*this == other); }

protected:
  char16_t* Buffer() const {
    return reinterpret_cast<char16_t*>(const_cast<char*>(reinterpret_cast<const char*>(this)) +
                                       mOffset);
  }

private:
  int32_t mOffset;
  int32_t mCapacity;
};

// Writes the text as UTF-8, at most 255 bytes, never cutting a sequence.
std::ostream& operator<<(std::ostream& stream, const OStringBase& text);

template <int32_t KCapacity> class OFixedString : public OStringBase {
public:
  OFixedString() : OStringBase(mUnits, KCapacity) {}
  explicit OFixedString(const char16_t* text) : OFixedString() { Assign(text); }

private:
  char16_t mUnits[KCapacity + 1];
};

using OString = OFixedString<79>;
using OString16 = OFixedString<16>;
using OString33 = OFixedString<33>;

// Converts n bytes of narrow text into at most `capacity` units and a 0; returns the units.
int32_t NarrowTextToUnits(const char* text, int32_t n, char16_t* units, int32_t capacity);
// The same for NUL-terminated narrow text (null reads as empty).
int32_t NarrowTextToUnits(const char* text, char16_t* units, int32_t capacity);
// Converts NUL-terminated units into a narrow buffer of n bytes (the last is always 0); returns
// the bytes before the 0.
int32_t UnitsToNarrowText(const char16_t* units, char* text, int32_t n);
// Copies NUL-terminated units into a buffer of n units: at most n - 1 and a 0.
void CopyUnits(const char16_t* units, char16_t* buffer, int32_t n);
// The same with an engine string on one side (at most its capacity units go in).
int32_t NarrowTextToString(const char* text, int32_t n, OStringBase& string);
int32_t NarrowTextToString(const char* text, OStringBase& string);
int32_t StringToNarrowText(const OStringBase& string, char* text, int32_t n);
void CopyString(const OStringBase& string, char16_t* buffer, int32_t n);

} // namespace kestrix
