// ABinStream: the binary form of documents.
//
// Numbers are little-endian in the file when the byte-order flag is 0 and big-endian when it is 1
// (the bytes of the value as they are, or swapped). Strings are an int32 count of UTF-16 units and
// the units; class ids are written in format 4 (an id byte; for a class, a length byte and the
// name's bytes) and read in the stream's format version (1 to 4).
//
//   TPtr<ABinStream> stream = new ABinStream;
//   stream->SetDevice(device);
//   stream->SetByteOrderFlag(1);        // big-endian values
//   stream->WriteInt32(7);              // 00 00 00 07
//
// Reads check every count before allocating (documents/stream.h) and report data that ends inside
// a value as "sErrorDocumentCorrupt". Thread-safety: none; one thread at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "documents/model.h"
#include "documents/stream.h"

namespace kestrix {

static_assert(std::endian::native == std::endian::little, "the byte-order flag assumes it");

namespace detail {

template <size_t N> struct TUnsignedOfSize;
template <> struct TUnsignedOfSize<1> { using Type = uint8_t; };
template <> struct TUnsignedOfSize<2> { using Type = uint16_t; };
template <> struct TUnsignedOfSize<4> { using Type = uint32_t; };
template <> struct TUnsignedOfSize<8> { using Type = uint64_t; };

// The unsigned integer with the bytes of U in the other order.
template <class U> U SwappedBytes(U value) {
  if constexpr (sizeof(U) == 1) {
    return value;
  } else if constexpr (sizeof(U) == 2) {
    return static_cast<U>(__builtin_bswap16(value));
  } else if constexpr (sizeof(U) == 4) {
    return static_cast<U>(__builtin_bswap32(value));
  } else {
    return static_cast<U>(__builtin_bswap64(value));
  }
}

// Whether the two byte runs are equal: eight bytes at a time, then the rest one by one, without a
// library call (class names are short).
inline bool SameBytes(const void* a, const void* b, int32_t aLength, int32_t bLength) {
  if (aLength != bLength) {
    return false;
  }
  const auto* const x = static_cast<const uint8_t*>(a);
  const auto* const y = static_cast<const uint8_t*>(b);
  int32_t at = 0;
  for (; at + 8 <= aLength; at += 8) {
    uint64_t eightX = 0;
    uint64_t eightY = 0;
    std::memcpy(&eightX, x + at, sizeof eightX);
    std::memcpy(&eightY, y + at, sizeof eightY);
    if (eightX != eightY) {
      return false;
    }
  }
  for (; at < aLength; ++at) {
    if (x[at] != y[at]) {
      return false;
    }
  }
  return true;
}

} // namespace detail

class ABinStream final : public TTypedStream<ABinStream> {
public:
  // A class read just before is taken from the read window inline: list entries repeat it.
  void ReadClassId(TClassId& value) override {
    if (!ReadRepeatedClassName(value)) {
      ReadNewClassId(value);
    }
  }
  void ReadString(TString& value) override;
  void WriteClassId(const TClassId& value) override;
  void WriteString(const TString& value) override;

  // The device position.
  int64_t GetMessagePosition() override;

  // The model of the class among the models, found by `find` (which throws when there is none)
  // and kept for the next compound of the same class: a stream reads one document, whose models
  // stay as they were read.
  template <class F>
  const ACompoundModel* ModelOfClass(const TClassData& record, const TCompoundModelMap& models,
                                     F&& find) {
    if (&record != mRecordOfLastModel || &models != mModelsOfLastModel) {
      mLastModel = find();
      mRecordOfLastModel = &record;
      mModelsOfLastModel = &models;
    }
    return mLastModel;
  }

  // WriteValue of a compound's member: the scalars and texts through this form's own writes,
  // without a call through the stream's table or a level counted for them (a value past the
  // nesting limit still goes to WriteValue, which refuses it).
  void WriteMemberValue(const void* address, const TClassId& type) {
    if (GetNesting() >= KMaxNesting) {
      return WriteValue(address, type);
    }
    switch (type.GetId()) {
    case KTypeBool:
      return WriteScalar(*static_cast<const bool*>(address));
    case KTypeInt:
      return WriteScalar(*static_cast<const int32_t*>(address));
    case KTypeFloat:
      return WriteScalar(*static_cast<const float*>(address));
    case KTypeChar:
      return WriteScalar(*static_cast<const char16_t*>(address));
    case KTypeDouble:
      return WriteScalar(*static_cast<const double*>(address));
    case KTypeInt64:
      return WriteScalar(*static_cast<const int64_t*>(address));
    case KTypeString:
      return WriteString(*static_cast<const TString*>(address));
    default:
      return WriteValueOfType(address, type.GetId());
    }
  }

  // Reads past one stored value of a base type (nothing for an id that names none).
  virtual void SkipValue(int32_t type);
  // Moves past n bytes: by position for more than 16 on a device that can seek, else reading
  // them (or, on a device being written, writing n zero bytes) in pieces of at most 1000.
  void SkipBytes(int64_t n);
  // Reads past a run of stored chunks, as a byte bag stores them: each size and its bytes, up to
  // a size that is not positive, which it returns.
  int32_t SkipChunks();

  // Reads exactly n bytes; data that ends first is "sErrorDocumentCorrupt". Small reads come
  // straight from the device's read window when it offers one.
  void ReadBytes(void* out, int64_t n) {
    if (n > KWindowedRead || !GetDevice()->ReadFromWindow(out, static_cast<int32_t>(n))) {
      ReadBytesFromDevice(out, n);
    }
  }

  // One number (an integer, float, double or UTF-16 unit) in the stream's byte order: what the
  // typed reads of such a value do, inline.
  template <class T> T ReadNumber() {
    using U = typename detail::TUnsignedOfSize<sizeof(T)>::Type;
    U bits = 0;
    ReadBytes(&bits, sizeof(U));
    return std::bit_cast<T>(GetByteOrderFlag() == 1 ? detail::SwappedBytes(bits) : bits);
  }

  // Classes of the document whose stored values took no bytes when skipped: such a class holds
  // only such classes, so skipping it again needs no walk (which could grow exponentially).
  bool IsKnownToReadNothing(const TString& className) const {
    return mClassesReadingNothing.count(className) != 0;
  }
  void NoteReadsNothing(const TString& className) { mClassesReadingNothing.insert(className); }

private:
  // The class, the models and the model that ModelOfClass found last.
  const TClassData* mRecordOfLastModel = nullptr;
  const TCompoundModelMap* mModelsOfLastModel = nullptr;
  const ACompoundModel* mLastModel = nullptr;
  friend class TTypedStream<ABinStream>;

  // A value is its bytes in the stream's byte order; a bool one byte, 0 or 1.
  template <class T> void ReadScalar(T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      value = ReadNumber<uint8_t>() != 0;
    } else {
      value = ReadNumber<T>();
    }
  }
  template <class T> void WriteScalar(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      WriteUnsigned(static_cast<uint8_t>(value ? 1 : 0));
    } else {
      WriteUnsigned(std::bit_cast<typename detail::TUnsignedOfSize<sizeof(T)>::Type>(value));
    }
  }
  // An array's elements: their bytes in one piece.
  template <class T> void ReadScalars(T* values, int32_t count) {
    if constexpr (std::is_same_v<T, bool>) {
      ReadBools(values, count);
    } else {
      ReadNumbers(values, count);
    }
  }
  template <class T> void WriteScalars(const T* values, int32_t count) {
    if constexpr (std::is_same_v<T, bool>) {
      WriteBools(values, count);
    } else {
      WriteNumbers(values, count);
    }
  }
  void ReadBools(bool* values, int32_t count);
  void WriteBools(const bool* values, int32_t count);

  // The largest read that ReadBytes tries on the read window.
  static constexpr int64_t KWindowedRead = int64_t{1} << 30;

  // ReadBytes through `AStreamDevice::Read`, in pieces.
  void ReadBytesFromDevice(void* out, int64_t n);
  // Reads a class the stored way ReadClassId last read it, as that class, when the read window
  // holds it whole; false, with nothing read, otherwise (and always in format 1, which stores
  // classes as texts and keeps none).
  [[nodiscard]] bool ReadRepeatedClassName(TClassId& value) {
    if (mReadClassLength == 0 || GetFormatVersion() == 1) {
      return false;
    }
    // A class: the id byte 0, before format 4 one byte more, the length byte, the name's bytes.
    const int32_t head = GetFormatVersion() == 4 ? 2 : 3;
    const uint8_t* const stored = GetDevice()->PeekWindow(head + mReadClassLength);
    if (stored == nullptr || stored[0] != 0 || stored[head - 1] != mReadClassLength ||
        !detail::SameBytes(stored + head, mReadClassBytes.data(), mReadClassLength,
                           mReadClassLength)) {
      return false;
    }
    GetDevice()->SkipWindowBytes(head + mReadClassLength);
    // A caller reading a run of entries mostly holds the class already.
    if (!value.SharesText(mReadClass)) {
      value = mReadClass;
    }
    return true;
  }
  // ReadClassId of a class not read in the way of the one before.
  void ReadNewClassId(TClassId& value);
  // Reads the units of a string of `count` (at least 0) when the read window holds them all;
  // false, with nothing read, otherwise.
  [[nodiscard]] bool ReadStringFromWindow(int32_t count, TString& value);
  template <class U> void WriteUnsigned(U value) {
    const U stored = GetByteOrderFlag() == 1 ? detail::SwappedBytes(value) : value;
    GetDevice()->Write(&stored, sizeof(U));
  }
  template <class T> void ReadNumbers(T* values, int32_t count) {
    if (count <= 0) {
      return;
    }
    ReadBytes(values, static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T)));
    if (GetByteOrderFlag() == 1 && sizeof(T) > 1) {
      SwapNumbers(values, count);
    }
  }
  template <class T> void WriteNumbers(const T* values, int32_t count) {
    if (count <= 0) {
      return;
    }
    const int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T));
    if (GetByteOrderFlag() != 1 || sizeof(T) == 1) {
      WriteBytes(values, bytes);
      return;
    }
    std::vector<T> swapped(values, values + count);
    SwapNumbers(swapped.data(), count);
    WriteBytes(swapped.data(), bytes);
  }
  // Reverses the bytes of each number.
  template <class T> static void SwapNumbers(T* values, int32_t count) {
    using U = typename detail::TUnsignedOfSize<sizeof(T)>::Type;
    for (int32_t i = 0; i < count; ++i) {
      values[i] = std::bit_cast<T>(detail::SwappedBytes(std::bit_cast<U>(values[i])));
    }
  }
  void WriteBytes(const void* data, int64_t n);
  void SkipCounted(int64_t elementBytes);

  std::unordered_set<TString> mClassesReadingNothing;
  // The class name WriteClassId last found storable, and the class ReadClassId last read.
  TString mStorableName;
  TClassId mReadClass;
  // The stored bytes of mReadClass (length 0: none read yet).
  std::array<char, 256> mReadClassBytes{};
  int32_t mReadClassLength = 0;
  // The stored bytes of mStorableName: 0, the length, the units as bytes.
  std::array<uint8_t, 257> mStorableBytes{};
  int32_t mStorableSize = 0;
};

extern template class TTypedStream<ABinStream>;

} // namespace kestrix
