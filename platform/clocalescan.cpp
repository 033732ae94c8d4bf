// vsscanf between two uselocale calls; the C locale object is made once and never freed.
#include "platform/clocalescan.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

namespace kestrix::platform {

int ScanInCLocaleV(const char* text, const char* format, va_list args) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t previous = uselocale(cLocale);
  const int assigned = vsscanf(text, format, args);
  uselocale(previous);
  return assigned;
}

} // namespace kestrix::platform
