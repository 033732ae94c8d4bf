// Scanning text with scanf formats in the C locale, whatever locale the process or the calling
// thread uses, so that "0.5" reads as one half even where the user's decimal separator is a comma.
// The C locale is made the calling thread's locale for the one call (uselocale).
// Thread-safety: any thread; the thread's locale is as it was afterwards.
#pragma once

#include <cstdarg>

namespace kestrix::platform {

// vsscanf in the C locale: the number of conversions assigned, or EOF when the text ends first.
int ScanInCLocaleV(const char* text, const char* format, va_list args)
    __attribute__((format(scanf, 2, 0)));

} // namespace kestrix::platform
