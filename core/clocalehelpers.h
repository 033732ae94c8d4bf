// printf- and scanf-style helpers on narrow text that always use the C locale, so that numbers in
// files, logs and messages read the same for every user (a decimal point, never a comma).
//
//   char line[64];
//   CLocaleSprintf(line, "%.2f ms", 1.5);             // "1.50 ms" under any locale
//   int width = 0, height = 0;
//   CLocaleSscanf("640x480", "%dx%d", &width, &height); // 2
//
// Formatting follows C99 snprintf: the text is cut to the buffer, always terminated, and the
// result is the length the whole text needs, or -1 when the text cannot be formatted (a wide
// argument that does not encode in the C locale), with an empty buffer. CLocaleSprintf takes an
// array, so its bound is always known. Thread-safety: any thread; the calling thread's locale is as
// it was afterwards.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix {

// Formats into buffer (room for count bytes, terminator included); returns the length of the
// whole text, or -1 with an empty buffer when it cannot be formatted.
int CLocaleSnprintf(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The va_list form of CLocaleSnprintf.
int CLocaleVsnprintf(char* buffer, size_t count, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Formats into a character array; the same as CLocaleSnprintf with the array's size.
template <size_t N>
__attribute__((format(printf, 2, 3))) int CLocaleSprintf(char (&buffer)[N], const char* format,
                                                         ...) {
  va_list args;
  va_start(args, format);
  const int length = CLocaleVsnprintf(buffer, N, format, args);
  va_end(args);
  return length;
}

// Parses text with a scanf format. The conversions are counted first: every '%' not followed by
// '%' (the pair is skipped), by '*' or by the end counts once. With no conversion or more than 10
// nothing is parsed and the result is 0; otherwise the result is that of sscanf.
int CLocaleSscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
// The number of conversions CLocaleSscanf counts in a format.
int CountScanConversions(const char* format);

// strtod in the C locale: the number at the start of text; *end (when not null) points past it.
double CLocaleStrtod(const char* text, const char** end);
// Compares two texts ignoring the case of ASCII letters, as stricmp in the C locale: below 0,
// 0 or above 0.
int CLocaleStricmp(const char* a, const char* b);
// The length of text, but at most maxLength (the text need not be terminated within it).
size_t BoundedLength(const char* text, size_t maxLength);

// Widens a narrow text into 16-bit units, each byte sign-extended (0xE9 becomes 0xFFE9), with the
// terminating 0; returns the length without it. A null text gives the empty text.
size_t WidenSignExtended(const char* text, std::vector<char16_t>& units);

} // namespace kestrix
