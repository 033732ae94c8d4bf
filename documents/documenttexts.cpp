// The text records of documents.
#include "documents/documenttexts.h"

#include "core/exception.h"
#include "environment/streamdevice.h"

namespace kestrix {

TLocalizedText ACompoundTexts::sErrorDocumentCorrupt("ACompound", "sErrorDocumentCorrupt", "");
TLocalizedText ACompoundTexts::sErrorDocumentIsFromNewerVersion("ACompound",
                                                                "sErrorDocumentIsFromNewerVersion",
                                                                "");
TLocalizedText ACompoundTexts::sErrorClassesMissingFromSchema("ACompound",
                                                              "sErrorClassesMissingFromSchema", "");
TLocalizedText AStreamTexts::sErrorStreamSyntax("AStream", "sErrorStreamSyntax", "");
TLocalizedText
    AStreamTexts::sErrorValueNotStorable("AStream", "sErrorValueNotStorable",
                                         "The document ``$1'' can't be saved: $2 can't be stored.");

TString DisplayPathOf(AStreamDevice* device) {
  return device == nullptr ? TString("???") : device->GetDisplayPath();
}

void ThrowDocumentCorrupt(AStreamDevice* device, const TString& detail) {
  TException::SThrow(ACompoundTexts::sErrorDocumentCorrupt, DisplayPathOf(device), detail);
}

} // namespace kestrix
