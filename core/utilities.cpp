// The random generator, byte-order conversion and CRC-16.
//
// The generator's state is one process-wide 32-bit value, 0 until first use and afterwards always
// in 1 .. 2147483646 (unless a caller sets another value); every step is Schrage's form of
// 48271 * state mod (2^31 - 1), which never overflows 32 bits.
#include "core/utilities.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

#include "core/memory.h"
#include "platform/clock.h"

namespace kestrix {
namespace {

constexpr int32_t kModulus = 2147483647;
constexpr int32_t kMultiplier = 48271;
constexpr int32_t kQuotient = 44488; // kModulus / kMultiplier
constexpr int32_t kRemainder = 3399; // kModulus % kMultiplier

std::atomic<int32_t> gRandomState{0};

// The seed taken on first use: the time in seconds shifted left by 8, with the low 8 bits of the
// millisecond clock below, reduced into the generator's range 1 .. kModulus - 1 (a seed of 0 or
// of kModulus itself would make the generator stand still).
int32_t SeedFromClock() {
  const auto seconds = static_cast<uint64_t>(platform::RealtimeSeconds());
  const auto ticks = static_cast<uint64_t>(platform::MonotonicMilliseconds());
  const auto low = static_cast<int32_t>(static_cast<uint32_t>((seconds << 8) | (ticks & 0xFF)));
  int64_t seed = static_cast<int64_t>(low) % kModulus;
  if (seed < 0)
    seed += kModulus;
  return seed == 0 ? 1 : static_cast<int32_t>(seed);
}

int32_t SeededState() {
  int32_t state = gRandomState.load(std::memory_order_relaxed);
  if (state != 0)
    return state;
  int32_t expected = 0;
  const int32_t seed = SeedFromClock();
  if (gRandomState.compare_exchange_strong(expected, seed, std::memory_order_relaxed))
    return seed;
  return expected;
}

int32_t NextState(int32_t state) {
  int32_t next = kMultiplier * (state % kQuotient) - kRemainder * (state / kQuotient);
  if (next <= 0)
    next += kModulus;
  return next;
}

int32_t Advance() {
  const int32_t next = NextState(SeededState());
  gRandomState.store(next, std::memory_order_relaxed);
  return next;
}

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

int32_t RandomNumber() {
  return Advance();
}

int32_t RandomInt() {
  return Advance();
}

float RandomUnit() {
  return static_cast<float>(Advance()) / static_cast<float>(kModulus);
}

int32_t GetRandomState() {
  return SeededState();
}

void SetRandomState(int32_t state) {
  gRandomState.store(state, std::memory_order_relaxed);
}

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

void UpdateCrc16(const void* bytes, size_t length, int32_t* value) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  uint32_t crc = static_cast<uint32_t>(*value);
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1;
  }
  *value = static_cast<int32_t>(crc & 0xFFFF);
}

uint16_t Crc16(const void* bytes, size_t length) {
  int32_t value = 0;
  UpdateCrc16(bytes, length, &value);
  return static_cast<uint16_t>(value);
}

} // namespace kestrix
