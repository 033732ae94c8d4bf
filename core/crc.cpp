// CRC-16.
#include "core/crc.h"

namespace kestrix {

void UpdateCrc16(const void* bytes, size_t length, int32_t* value) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  uint32_t crc = static_cast<uint32_t>(*value);
  for (size_t i = 0; i < length; ++i) {
    // The byte enters at bits 8 to 15, so that bit 15 decides each step. Bits shifted above it
    // never come back down and are masked off at the end, which also makes high bits in the
    // incoming value harmless.
    crc ^= static_cast<uint32_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1;
  }
  *value = static_cast<int32_t>(crc & 0xFFFF);
}

uint16_t Crc16(const void* bytes, size_t length) {
  // With a start value of 0, empty input gives 0.
  int32_t value = 0;
  UpdateCrc16(bytes, length, &value);
  return static_cast<uint16_t>(value);
}

} // namespace kestrix
