// Byte-order conversion of values and arrays.
#include "core/byteorder.h"

#include <array>
#include <cstring>
#include <immintrin.h>

namespace kestrix {
namespace {

// The vector swap needs SSSE3's byte shuffle; the framework takes it only on processors that
// report SSE4.2, as the scalar loop gives the same result everywhere else.
bool HasVectorSwap() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

// The element's bytes in reverse order.
template <typename T> T Swapped(T value) {
  if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(value);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(value);
  else
    return __builtin_bswap64(value);
}

// The shuffle that reverses the bytes of each T in 16 bytes.
template <typename T>
constexpr std::array<uint8_t, 16> kReverseEach = [] {
  std::array<uint8_t, 16> order{};
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<uint8_t>(i / sizeof(T) * sizeof(T) + sizeof(T) - 1 - i % sizeof(T));
  return order;
}();

// Reverses the bytes of each T in `blocks` runs of 32 bytes.
template <typename T> __attribute__((target("ssse3"))) void SwapBlocks(T* values, int32_t blocks) {
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kReverseEach<T>.data()));
  auto* bytes = reinterpret_cast<uint8_t*>(values);
  for (int32_t i = 0; i < blocks; ++i, bytes += 32) {
    auto* first = reinterpret_cast<__m128i*>(bytes);
    auto* second = reinterpret_cast<__m128i*>(bytes + 16);
    _mm_storeu_si128(first, _mm_shuffle_epi8(_mm_loadu_si128(first), mask));
    _mm_storeu_si128(second, _mm_shuffle_epi8(_mm_loadu_si128(second), mask));
  }
}

template <typename T> void ConvertOne(T* value, int32_t order) {
  if (order == KConvertByteOrder)
    *value = Swapped(*value);
}

template <typename T> void ConvertArray(T* values, int32_t count, int32_t order) {
  if (order != KConvertByteOrder || count <= 0)
    return;
  constexpr int32_t kPerBlock = 32 / sizeof(T);
  int32_t done = 0;
  if (count >= kPerBlock && HasVectorSwap()) {
    SwapBlocks(values, count / kPerBlock);
    done = count / kPerBlock * kPerBlock;
  }
  for (int32_t i = done; i < count; ++i)
    values[i] = Swapped(values[i]);
}

// Reverses the bytes of the T at an address of any alignment; the reversed value.
template <typename T> T SwapInPlace(void* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  v = Swapped(v);
  std::memcpy(value, &v, sizeof v);
  return v;
}

} // namespace

void ConvertByteOrder16(uint16_t* value, int32_t order) {
  ConvertOne(value, order);
}

void ConvertByteOrder16(int16_t* value, int32_t order) {
  ConvertByteOrder16(reinterpret_cast<uint16_t*>(value), order);
}

void ConvertByteOrder32(uint32_t* value, int32_t order) {
  ConvertOne(value, order);
}

void ConvertByteOrder32(int32_t* value, int32_t order) {
  ConvertByteOrder32(reinterpret_cast<uint32_t*>(value), order);
}

void ConvertByteOrder64(uint64_t* value, int32_t order) {
  ConvertOne(value, order);
}

void ConvertByteOrder64(int64_t* value, int32_t order) {
  ConvertByteOrder64(reinterpret_cast<uint64_t*>(value), order);
}

void ConvertByteOrderArray16(uint16_t* values, int32_t count, int32_t order) {
  ConvertArray(values, count, order);
}

void ConvertByteOrderArray16(int16_t* values, int32_t count, int32_t order) {
  ConvertByteOrderArray16(reinterpret_cast<uint16_t*>(values), count, order);
}

void ConvertByteOrderArray32(uint32_t* values, int32_t count, int32_t order) {
  ConvertArray(values, count, order);
}

void ConvertByteOrderArray32(int32_t* values, int32_t count, int32_t order) {
  ConvertByteOrderArray32(reinterpret_cast<uint32_t*>(values), count, order);
}

uint32_t SwapBytes16(void* value) {
  return SwapInPlace<uint16_t>(value);
}

uint32_t SwapBytes32(void* value) {
  return SwapInPlace<uint32_t>(value);
}

uint32_t SwapBytes64(void* value) {
  return static_cast<uint32_t>(SwapInPlace<uint64_t>(value));
}

} // namespace kestrix
