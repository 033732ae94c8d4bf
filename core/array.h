// TArray<T>: the value of an array member of a document class, a counted buffer of plain elements
// (integers, floats, bool) in a string record; copies share it, as TString copies do, and writers
// make it unshared first. The record: core/design.md.
//
//   TArray<int32_t> values;
//   int32_t* out = values.PrepareElements(3);   // unshared, 3 elements, contents undefined
//   out[0] = 1; out[1] = 2; out[2] = 3;
//   TArray<int32_t> copy = values;              // shares the record (its count becomes 2)
//
// Thread-safety: as TString; arrays that share a record are copied and released by one thread at
// a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/memory.h"
#include "core/string.h"

namespace kestrix {

template <class T> class TArray {
  static_assert(std::is_trivially_copyable_v<T>, "array elements are plain values");

public:
  TArray() = default;
  TArray(const TArray& other) noexcept : mBuffer(other.mBuffer) { TStringBuffer::AddRef(mBuffer); }
  TArray(TArray&& other) noexcept : mBuffer(std::exchange(other.mBuffer, nullptr)) {}
  ~TArray() { TStringBuffer::Release(mBuffer); }
  // Shares the other array's record.
  TArray& operator=(const TArray& other) noexcept {
    TStringBuffer::AddRef(other.mBuffer);
    TStringBuffer::Release(mBuffer);
    mBuffer = other.mBuffer;
    return *this;
  }
  TArray& operator=(TArray&& other) noexcept {
    if (this != &other) {
      TStringBuffer::Release(mBuffer);
      mBuffer = std::exchange(other.mBuffer, nullptr);
    }
    return *this;
  }

  // An array holding a copy of count elements.
  static TArray SFromElements(const T* elements, int32_t count) {
    TArray made;
    if (count > 0) {
      std::memcpy(made.PrepareElements(count), elements, static_cast<size_t>(count) * sizeof(T));
    }
    return made;
  }

  // The number of elements.
  int32_t Count() const {
    return mBuffer == nullptr ? 0 : mBuffer->byteLength / static_cast<int32_t>(sizeof(T));
  }
  bool IsEmpty() const { return Count() == 0; }
  // The elements, or null when the array is empty.
  const T* Data() const { return mBuffer == nullptr ? nullptr : Elements(mBuffer); }
  // The element at an index below Count.
  const T& operator[](int32_t index) const { return Data()[index]; }
  // The shared record (null when empty); its count tells how many arrays and strings share it.
  TStringBuffer* Buffer() const { return mBuffer; }

  // Makes the record unshared and exactly count elements long; the elements are not kept.
  // Returns the first element, or null (and the array empty) for a count of 0 or less. A size
  // that no record can hold is the out-of-memory stop.
  T* PrepareElements(int32_t count) {
    if (count <= 0) {
      Clear();
      return nullptr;
    }
    const int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T));
    if (bytes > INT32_MAX - 8) {
      AbortOutOfMemory();
    }
    if (mBuffer == nullptr || TStringBuffer::IsShared(mBuffer) || mBuffer->byteLength != bytes) {
      TStringBuffer::Release(mBuffer);
      mBuffer = TStringBuffer::Allocate(static_cast<int32_t>(bytes));
    }
    return Elements(mBuffer);
  }
  // Gives the array a record of its own (a copy when shared); returns the writable elements, or
  // null when empty.
  T* MakeUnique() {
    if (mBuffer == nullptr) {
      return nullptr;
    }
    if (TStringBuffer::IsShared(mBuffer)) {
      TStringBuffer* const copy = TStringBuffer::Allocate(mBuffer->byteLength);
      std::memcpy(copy->Bytes(), mBuffer->Bytes(), static_cast<size_t>(mBuffer->byteLength));
      TStringBuffer::Release(mBuffer);
      mBuffer = copy;
    }
    return Elements(mBuffer);
  }
  // Makes the array empty.
  void Clear() {
    TStringBuffer::Release(mBuffer);
    mBuffer = nullptr;
  }

  // Same count and equal bytes, element by element.
  friend bool operator==(const TArray& a, const TArray& b) {
    const int32_t count = a.Count();
    return count == b.Count() &&
           (count == 0 ||
            std::memcmp(a.Data(), b.Data(), static_cast<size_t>(count) * sizeof(T)) == 0);
  }

private:
  static T* Elements(TStringBuffer* buffer) { return reinterpret_cast<T*>(buffer->Bytes()); }

  TStringBuffer* mBuffer = nullptr;
};

static_assert(sizeof(TArray<int32_t>) == 8, "an array is one pointer to its record");

} // namespace kestrix
