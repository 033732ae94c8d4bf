// C-locale printf, scanf and strtod: the C locale object is made once and lives until the process
// ends; each call makes it the calling thread's locale and restores the previous one afterwards.
#include "platform/clocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace kestrix::platform {
namespace {

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Makes the C locale current on this thread for the lifetime of the object.
class CLocaleScope {
public:
  CLocaleScope() : mPrevious(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(mPrevious); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
  locale_t mPrevious;
};

} // namespace

std::string FormatInCLocale(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatInCLocaleV(format, args);
  va_end(args);
  return text;
}

std::string FormatInCLocaleV(const char* format, va_list args) {
  return TryFormatInCLocaleV(format, args).value_or(std::string());
}

std::optional<std::string> TryFormatInCLocaleV(const char* format, va_list args) {
  const CLocaleScope scope;
  char buffer[256];
  va_list first;
  va_copy(first, args);
  const int length = vsnprintf(buffer, sizeof buffer, format, first);
  va_end(first);
  if (length < 0)
    return std::nullopt;
  if (static_cast<size_t>(length) < sizeof buffer)
    return std::string(buffer, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length), '\0');
  va_list second;
  va_copy(second, args);
  const int written = vsnprintf(text.data(), text.size() + 1, format, second);
  va_end(second);
  if (written < 0)
    return std::nullopt;
  return text;
}

double ParseDoubleInCLocale(const char* text, const char** end) {
  char* stop = nullptr;
  const double value = strtod_l(text, &stop, CLocale());
  *end = stop;
  return value;
}

float ParseFloatInCLocale(const char* text, const char** end) {
  char* stop = nullptr;
  const float value = strtof_l(text, &stop, CLocale());
  *end = stop;
  return value;
}

int ScanInCLocaleV(const char* text, const char* format, va_list args) {
  const CLocaleScope scope;
  return vsscanf(text, format, args);
}

} // namespace kestrix::platform
