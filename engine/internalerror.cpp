// Writes each place's first internal-error line to the installed log sink.
#include "engine/internalerror.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace kestrix {

void TLogOnce::Log(const char* format, ...) {
  if (mLogged.exchange(true))
    return;
  char text[2000];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  LogToInstalledSink("Internal Error", text);
}

} // namespace kestrix
