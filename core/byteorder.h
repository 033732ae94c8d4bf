// Byte-order conversion of values and arrays in place.
//
//   ConvertByteOrder32(&value, KConvertByteOrder);   // big-endian data read on this machine
//
// Works on the caller's data only; any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// Byte-order argument meaning "convert": the data is big-endian and this machine little-endian.
// Any other value leaves the data as it is.
inline constexpr int32_t KConvertByteOrder = 1;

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

} // namespace kestrix
