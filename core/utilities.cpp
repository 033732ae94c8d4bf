// The random generator, byte-order conversion, CRC-16 and the C-heap allocation of TObject.
//
// The generator's state is one process-wide 32-bit value, 0 until first use and afterwards always
// in 1 .. 2147483646 (unless a caller sets another value); every step is Schrage's form of
// 48271 * state mod (2^31 - 1), which never overflows 32 bits.
#include "core/utilities.h"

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

__attribute__((target("ssse3"))) void SwapBlocks16(uint16_t* values, int32_t blocks) {
  const __m128i mask = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  for (int32_t i = 0; i < blocks; ++i, values += 16) {
    auto* first = reinterpret_cast<__m128i*>(values);
    auto* second = reinterpret_cast<__m128i*>(values + 8);
    _mm_storeu_si128(first, _mm_shuffle_epi8(_mm_loadu_si128(first), mask));
    _mm_storeu_si128(second, _mm_shuffle_epi8(_mm_loadu_si128(second), mask));
  }
}

__attribute__((target("ssse3"))) void SwapBlocks32(uint32_t* values, int32_t blocks) {
  const __m128i mask = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (int32_t i = 0; i < blocks; ++i, values += 8) {
    auto* first = reinterpret_cast<__m128i*>(values);
    auto* second = reinterpret_cast<__m128i*>(values + 4);
    _mm_storeu_si128(first, _mm_shuffle_epi8(_mm_loadu_si128(first), mask));
    _mm_storeu_si128(second, _mm_shuffle_epi8(_mm_loadu_si128(second), mask));
  }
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
  if (order == KConvertByteOrder)
    *value = __builtin_bswap16(*value);
}

void ConvertByteOrder16(int16_t* value, int32_t order) {
  ConvertByteOrder16(reinterpret_cast<uint16_t*>(value), order);
}

void ConvertByteOrder32(uint32_t* value, int32_t order) {
  if (order == KConvertByteOrder)
    *value = __builtin_bswap32(*value);
}

void ConvertByteOrder32(int32_t* value, int32_t order) {
  ConvertByteOrder32(reinterpret_cast<uint32_t*>(value), order);
}

void ConvertByteOrder64(uint64_t* value, int32_t order) {
  if (order == KConvertByteOrder)
    *value = __builtin_bswap64(*value);
}

void ConvertByteOrder64(int64_t* value, int32_t order) {
  ConvertByteOrder64(reinterpret_cast<uint64_t*>(value), order);
}

void ConvertByteOrderArray16(uint16_t* values, int32_t count, int32_t order) {
  if (order != KConvertByteOrder || count <= 0)
    return;
  int32_t done = 0;
  if (count >= 16 && HasVectorSwap()) {
    SwapBlocks16(values, count / 16);
    done = count / 16 * 16;
  }
  for (int32_t i = done; i < count; ++i)
    values[i] = __builtin_bswap16(values[i]);
}

void ConvertByteOrderArray16(int16_t* values, int32_t count, int32_t order) {
  ConvertByteOrderArray16(reinterpret_cast<uint16_t*>(values), count, order);
}

void ConvertByteOrderArray32(uint32_t* values, int32_t count, int32_t order) {
  if (order != KConvertByteOrder || count <= 0)
    return;
  int32_t done = 0;
  if (count >= 8 && HasVectorSwap()) {
    SwapBlocks32(values, count / 8);
    done = count / 8 * 8;
  }
  for (int32_t i = done; i < count; ++i)
    values[i] = __builtin_bswap32(values[i]);
}

void ConvertByteOrderArray32(int32_t* values, int32_t count, int32_t order) {
  ConvertByteOrderArray32(reinterpret_cast<uint32_t*>(values), count, order);
}

uint32_t SwapBytes16(void* value) {
  uint16_t v;
  std::memcpy(&v, value, sizeof v);
  v = __builtin_bswap16(v);
  std::memcpy(value, &v, sizeof v);
  return v;
}

uint32_t SwapBytes32(void* value) {
  uint32_t v;
  std::memcpy(&v, value, sizeof v);
  v = __builtin_bswap32(v);
  std::memcpy(value, &v, sizeof v);
  return v;
}

uint32_t SwapBytes64(void* value) {
  uint64_t v;
  std::memcpy(&v, value, sizeof v);
  v = __builtin_bswap64(v);
  std::memcpy(value, &v, sizeof v);
  return static_cast<uint32_t>(v);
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

void* TObject::operator new(size_t size) {
  return MallocOrDie(size);
}

void TObject::operator delete(void* block) {
  std::free(block);
}

} // namespace kestrix
