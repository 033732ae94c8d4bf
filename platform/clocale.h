// Number text in the C locale, whatever locale the process or the calling thread uses.
//
// The framework writes and reads numbers in one fixed form so that stored and exchanged text
// never depends on the user's regional settings (a decimal comma above all). These wrap the C
// library's printf, scanf and strtod families with the C locale made current for the one call
// (uselocale), so they are safe on any thread and leave the thread's locale as it was.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

namespace kestrix::platform {

// The text printf would give for the format and arguments in the C locale, never cut short.
std::string FormatInCLocale(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The va_list form of FormatInCLocale.
std::string FormatInCLocaleV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
// The va_list form that tells an error apart: nothing when printf fails (a wide text that does not
// encode in the C locale).
std::optional<std::string> TryFormatInCLocaleV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
// strtod in the C locale: the value of the number at the start of `text`, `*end` set past it.
double ParseDoubleInCLocale(const char* text, const char** end);
// strtof in the C locale: the value of the number at the start of `text`, `*end` set past it.
float ParseFloatInCLocale(const char* text, const char** end);
// vsscanf in the C locale: the number of conversions assigned, or EOF when the text ends first.
int ScanInCLocaleV(const char* text, const char* format, va_list args)
    __attribute__((format(scanf, 2, 0)));

} // namespace kestrix::platform
