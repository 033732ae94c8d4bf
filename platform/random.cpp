// getrandom in a loop (a large request may be served in parts, a signal may interrupt it); the
// UUID sets the version nibble to 4 and the variant bits to 10.
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace kestrix::platform {

int FillRandomBytes(void* buffer, size_t size) {
  auto* next = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(next, size, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    next += got;
    size -= static_cast<size_t>(got);
  }
  return 0;
}

int NewUuidBytes(std::array<uint8_t, 16>& bytes) {
  const int error = FillRandomBytes(bytes.data(), bytes.size());
  if (error != 0)
    return error;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return 0;
}

std::string UuidToText(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string NewUuidText() {
  std::array<uint8_t, 16> bytes{};
  if (NewUuidBytes(bytes) != 0)
    return {};
  return UuidToText(bytes);
}

} // namespace kestrix::platform
