// Signed 24-bit values in three little-endian bytes, as the engine's messages and the channels'
// frames store sample offsets and short lengths.
//
//   uint8_t bytes[3];
//   Pack24(bytes, -2);           // FE FF FF
//   const int32_t value = Unpack24(bytes);   // -2
//
// Pure functions on the caller's bytes: safe on any thread.
#pragma once

#include <cstdint>

namespace kestrix {

// Stores the three low bytes of the value, least significant first.
inline void Pack24(uint8_t* buffer, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  buffer[0] = static_cast<uint8_t>(bits);
  buffer[1] = static_cast<uint8_t>(bits >> 8);
  buffer[2] = static_cast<uint8_t>(bits >> 16);
}

// The three bytes, least significant first, with the third sign-extended: -8388608 to 8388607.
inline int32_t Unpack24(const uint8_t* buffer) {
  const uint32_t bits = buffer[0] | (uint32_t{buffer[1]} << 8) | (uint32_t{buffer[2]} << 16);
  return static_cast<int32_t>(bits ^ 0x800000u) - 0x800000;
}

} // namespace kestrix
