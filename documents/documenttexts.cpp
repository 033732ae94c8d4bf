// The text records of documents.
#include "documents/documenttexts.h"

#include "core/exception.h"
#include "environment/streamdevice.h"

namespace kestrix {

// The document failures carry their English text, which stays when no language file gives one.
TLocalizedText ACompoundTexts::sErrorDocumentCorrupt("ACompound", "sErrorDocumentCorrupt",
                                                     "The document ``$1'' is corrupt: $2");
// $1 is the document's display path. The text takes no second value, so the level or version that
// was refused doesn't appear in it.
TLocalizedText ACompoundTexts::sErrorDocumentIsFromNewerVersion(
    "ACompound", "sErrorDocumentIsFromNewerVersion",
    "The document ``$1'' was written by a newer version.");
TLocalizedText ACompoundTexts::sErrorClassesMissingFromSchema("ACompound",
                                                              "sErrorClassesMissingFromSchema", "");
TLocalizedText AStreamTexts::sErrorStreamSyntax("AStream", "sErrorStreamSyntax",
                                                "Syntax error in ``$1'': $2");
TLocalizedText
    AStreamTexts::sErrorValueNotStorable("AStream", "sErrorValueNotStorable",
                                         "The document ``$1'' can't be saved: $2 can't be stored.");

TString DisplayPathOf(AStreamDevice* device) {
  return device == nullptr ? TString("???") : device->GetDisplayPath();
}

// The argument order is fixed by the text: the path fills $1 and the detail $2.
void RaiseDocumentCorrupt(AStreamDevice* device, const TString& detail) {
  TException::SThrow(ACompoundTexts::sErrorDocumentCorrupt, DisplayPathOf(device), detail);
}

// Callers count on this not returning: ReadBinaryBody goes straight on to build objects after its
// level check. ReadTextSignature also ends here for version digits "00", not just for higher ones.
void RaiseDocumentIsFromNewerVersion(AStreamDevice* device) {
  TException::SThrow(ACompoundTexts::sErrorDocumentIsFromNewerVersion, DisplayPathOf(device));
}

// The record is built from the text alone and no path is added, so the text must itself say what
// failed.
void ThrowDocumentText(const char* text) {
  TException::SThrow(TLocalizedText(text));
}

} // namespace kestrix
