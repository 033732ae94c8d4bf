// The error box through the message-box callback or the error stream.
#include "core/errorbox.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/error.h"

namespace kestrix {

// Shows a bounded text by callback or on the error stream. A maximum of 2000 is cut to 1023 before
// the search for the zero unit, so an unterminated buffer is not read past that limit. A null text
// gives an empty message.
void ShowErrorMessageBox(TWideText text, const TString& caption) {
  std::u16string_view units;
  if (text.text) {
    const uint32_t limit = std::min<uint32_t>(text.maximum, KErrorMessageBoxMaxLength);
    units =
        std::u16string_view(text.text, std::find(text.text, text.text + limit, u'\0') - text.text);
  }
  const TString message = TString::FromStdWString(units);
  if (const TMessageBoxCallback callback = GetMessageBoxCallback()) {
    callback(0, caption, message, "ErrorMessageBox", 0, false);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.ToAnsiStdString().c_str(),
               message.ToAnsiStdString().c_str());
  std::fflush(stderr);
}

} // namespace kestrix
