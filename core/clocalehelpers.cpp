// The C-locale helpers over the platform's C-locale formatting and scanning.
#include "core/clocalehelpers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/clocale.h"

namespace kestrix {
namespace {

// The most conversions CLocaleSscanf passes on.
constexpr int kMaxScanConversions = 10;

// Changes just the 26 ASCII capitals; bytes from 0x80 up pass through as they are, whatever the
// locale.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

int CLocaleVsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  va_list copy;
  // The formatter is given a copy, so args is not consumed here and the caller still ends its own
  // list.
  va_copy(copy, args);
  const std::optional<std::string> formatted = platform::TryFormatInCLocaleV(format, copy);
  va_end(copy);
  if (!formatted) {
    if (count > 0)
      buffer[0] = '\0';
    return -1;
  }
  const std::string& text = *formatted;
  // With a count of 0 the buffer is not touched; the call just measures the text.
  if (count == 0)
    return static_cast<int>(text.size());
  // With "hello" and a count of 4, kept is 3: the buffer gets "hel" and the terminator while the
  // result is 5. A result of count or more therefore tells the caller that the text was cut.
  const size_t kept = std::min(text.size(), count - 1);
  std::memcpy(buffer, text.data(), kept);
  buffer[kept] = '\0';
  return static_cast<int>(text.size());
}

int CLocaleSnprintf(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = CLocaleVsnprintf(buffer, count, format, args);
  va_end(args);
  return length;
}

int CountScanConversions(const char* format) {
  int conversions = 0;
  for (const char* c = format; *c; ++c) {
    if (*c != '%')
      continue;
    // Steps over the second '%' as well, so that "%%d" counts nothing instead of counting "%d".
    if (c[1] == '%') {
      ++c;
      continue;
    }
    if (c[1] != '*' && c[1] != '\0')
      ++conversions;
  }
  return conversions;
}

int CLocaleSscanf(const char* text, const char* format, ...) {
  const int conversions = CountScanConversions(format);
  // Returns before va_start, so none of the caller's targets is written.
  if (conversions == 0 || conversions > kMaxScanConversions)
    return 0;
  va_list args;
  va_start(args, format);
  const int assigned = platform::ScanInCLocaleV(text, format, args);
  va_end(args);
  return assigned;
}

double CLocaleStrtod(const char* text, const char** end) {
  const char* stop = nullptr;
  const double value = platform::ParseDoubleInCLocale(text, &stop);
  if (end)
    *end = stop;
  return value;
}

int CLocaleStricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Compared as unsigned bytes, so 0xE9 ranks after 'z' even where plain char is signed. The
    // terminator is 0, so a text sorts before any longer one that begins with it.
    const auto x = static_cast<unsigned char>(LowerAscii(*a));
    const auto y = static_cast<unsigned char>(LowerAscii(*b));
    if (x != y || x == 0)
      return x - y;
  }
}

size_t BoundedLength(const char* text, size_t maxLength) {
  const void* end = std::memchr(text, '\0', maxLength);
  return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : maxLength;
}

size_t WidenSignExtended(const char* text, std::vector<char16_t>& units) {
  units.clear();
  const size_t length = text ? std::strlen(text) : 0;
  units.reserve(length + 1);
  // The step through signed char fixes the sign extension on platforms where plain char is
  // unsigned.
  for (size_t i = 0; i < length; ++i)
    units.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(text[i]))));
  units.push_back(u'\0');
  return length;
}

} // namespace kestrix
