// Random bytes from the kernel's generator, and version-4 UUIDs made from them.
//
//   const std::string id = platform::NewUuidText();   // "1b4e28ba-2fa1-4d2e-a6b1-0c5e6e4f8a3d"
//
// The bytes come from getrandom(2), which blocks only until the kernel's pool is first seeded,
// so they are fit for identifiers other processes or machines see.
// Thread-safety: any thread; nothing here keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrix::platform {

// Fills the buffer with random bytes; 0, or the errno of the failure (the buffer is then not
// fully filled).
[[nodiscard]] int FillRandomBytes(void* buffer, size_t size);

// The 16 bytes of a version-4 UUID (random, RFC 4122 variant); 0 or an errno.
[[nodiscard]] int NewUuidBytes(std::array<uint8_t, 16>& bytes);
// The text of a UUID's bytes: 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
std::string UuidToText(const std::array<uint8_t, 16>& bytes);
// The text of a new version-4 UUID; the empty string when no random bytes can be had.
std::string NewUuidText();

} // namespace kestrix::platform
