// The localized text records of documents, and the document failures they build.
//
//   RaiseDocumentCorrupt(device, TString("Missing compound model for class \"Item\""));
//
// The records are static objects registered at start-up; their default texts are empty except
// where noted (the shown texts come from the language files). Lifetime: until the process ends.
#pragma once

#include "core/localizedtext.h"
#include "core/string.h"

namespace kestrix {

class AStreamDevice;

// Group "ACompound": $1 the device's display path, $2 an English detail.
struct ACompoundTexts {
  static TLocalizedText sErrorDocumentCorrupt;
  static TLocalizedText sErrorDocumentIsFromNewerVersion;
  // Shown once after an XML save that met classes the current schema lacks.
  static TLocalizedText sErrorClassesMissingFromSchema;
};

// Group "AStream".
struct AStreamTexts {
  // $1 the device's display path, $2 the syntax error.
  static TLocalizedText sErrorStreamSyntax;
  // A value that the stored forms could not give back ($1 the display path, $2 the value); it
  // has an English default text, since no language file knows it.
  static TLocalizedText sErrorValueNotStorable;
};

// The display path of a device ("???" without a device).
TString DisplayPathOf(AStreamDevice* device);
// Throws "sErrorDocumentCorrupt" with the device's display path and the detail: every reader of
// every form reports a corrupt document through it.
[[noreturn]] void RaiseDocumentCorrupt(AStreamDevice* device, const TString& detail);
// Throws "sErrorDocumentIsFromNewerVersion" with the device's display path.
[[noreturn]] void RaiseDocumentIsFromNewerVersion(AStreamDevice* device);
// Throws a TException whose message is the text (no text record).
[[noreturn]] void ThrowDocumentText(const char* text);

} // namespace kestrix
