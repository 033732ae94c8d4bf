// The error box: shows an error text with a caption. There is no window system: the box goes to
// the installed message-box callback (core/error.h), or to the error stream without one.
//
//   ShowErrorMessageBox(TWideText{text, KErrorMessageBoxMaxLength}, TString("Error"));
//
// Thread-safety: any thread; the callback is installed during start-up.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace kestrix {

// The longest text an error box shows, in units.
inline constexpr int32_t KErrorMessageBoxMaxLength = 1023;
// Shows an error box: the text up to its first zero unit or `text.maximum` units, at most
// KErrorMessageBoxMaxLength; through the message-box callback when one is installed, else on the
// error stream as "<caption>: <text>".
void ShowErrorMessageBox(TWideText text, const TString& caption);

} // namespace kestrix
