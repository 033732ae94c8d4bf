// Small services of the core: the process-wide pseudo-random generator, byte-order conversion of
// values and arrays and CRC-16.
//
// The random generator is the Park-Miller "minimal standard" generator with multiplier 48271
// (the sequence of std::minstd_rand). It is for sort pivots, test data and the engine; text that
// names objects other processes can see draws from the system's random source instead.
//
//   SetRandomState(1);
//   RandomNumber();                      // 48271
//   ConvertByteOrder32(&value, 1);       // big-endian data read on this little-endian machine
//   uint16_t crc = Crc16(data, size);
//
// Thread-safety: the random state is shared by every thread; it is seeded once by a
// compare-and-swap, then advanced with plain stores, so threads calling at the same moment may
// receive the same number. Everything else here works on the caller's data only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Byte-order argument meaning "convert": the data is big-endian and this machine little-endian.
// Any other value leaves the data as it is.
inline constexpr int32_t KConvertByteOrder = 1;

// The next value of the generator, in 1 .. 2147483646; seeds the generator on first use.
int32_t RandomNumber();
// The same as RandomNumber.
int32_t RandomInt();
// The next value of the generator divided by 2147483647: above 0, at most 1.
float RandomUnit();
// The generator's state, seeding it first when it was never used.
int32_t GetRandomState();
// Replaces the generator's state; the next RandomNumber is the step after it.
void SetRandomState(int32_t state);

// Reverse the bytes of one value in place when order is KConvertByteOrder.
void ConvertByteOrder16(uint16_t* value, int32_t order);
void ConvertByteOrder16(int16_t* value, int32_t order);
void ConvertByteOrder32(uint32_t* value, int32_t order);
void ConvertByteOrder32(int32_t* value, int32_t order);
void ConvertByteOrder64(uint64_t* value, int32_t order);
void ConvertByteOrder64(int64_t* value, int32_t order);

// Reverse the bytes of each of count values in place when order is KConvertByteOrder; long
// arrays are swapped with vector instructions where the processor has them.
void ConvertByteOrderArray16(uint16_t* values, int32_t count, int32_t order);
void ConvertByteOrderArray16(int16_t* values, int32_t count, int32_t order);
void ConvertByteOrderArray32(uint32_t* values, int32_t count, int32_t order);
void ConvertByteOrderArray32(int32_t* values, int32_t count, int32_t order);

// Reverse the bytes of a 16-, 32- or 64-bit value in place and return its new low 32 bits.
uint32_t SwapBytes16(void* value);
uint32_t SwapBytes32(void* value);
uint32_t SwapBytes64(void* value);

// Continues a CRC-16 (polynomial 0x8005, most significant bit first, no reflection, no final
// XOR; start value 0) over length bytes; the CRC is the low 16 bits of *value.
void UpdateCrc16(const void* bytes, size_t length, int32_t* value);
// The CRC-16 of length bytes: "123456789" gives 0xFEE8.
uint16_t Crc16(const void* bytes, size_t length);

} // namespace kestrix
