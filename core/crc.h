// CRC-16 over bytes.
//
//   uint16_t crc = Crc16(data, size);
//
// Works on the caller's data only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Continues a CRC-16 (polynomial 0x8005, most significant bit first, no reflection, no final
// XOR; start value 0) over length bytes; the CRC is the low 16 bits of *value.
void UpdateCrc16(const void* bytes, size_t length, int32_t* value);
// The CRC-16 of length bytes: "123456789" gives 0xFEE8.
uint16_t Crc16(const void* bytes, size_t length);

} // namespace kestrix
