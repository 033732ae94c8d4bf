// Documents: a compound with all its sub-compounds stored as one file in the binary, text or XML
// form (gzip or not), and read back into new objects of an expected class. A failed read leaves no
// object; a failed save leaves the old file.
//
//   root->Write(device, KStreamTypeBinary, -1, 0, false);         // ACompound::Write
//   TPtr<ACompound> read = SReadDocument(device, TClassId("Item"), false, nullptr);
//
// Documents are read by one thread at a time: a reading begun on a second thread while another
// reads is a fatal stop. Thread-safety: none beyond that. Forms and readings: documents/design.md.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"

namespace kestrix {

class ACompound;
class AStreamDevice;
class TClassData;
class TDirectory;
class TFileDesc;

// The stream types of ACompound::Write.
enum EDocumentStreamType : int32_t {
  KStreamTypeBinary = 0,
  KStreamTypeText = 1,
  KStreamTypeTextWithoutIds = 2,
  KStreamTypeTextUtf16 = 3,
  KStreamTypeXml = 4,
};

// The stream type of the option "DocumentStreamType" ("Binary", "Text" or "XML", any case;
// default XML); another value shows a message box and gives XML.
int32_t SGetDefaultStreamType();

// Reads the document on the device into a new object of the expected class (or a class derived
// from it); with noAfterRead the objects' after-read calls are off; the creator text, when given,
// receives an XML document's creator.
TPtr<ACompound> SReadDocument(AStreamDevice* device, const TClassId& expected, bool noAfterRead,
                              TString* creator);

// Whether objects are being built from a document.
bool IsReadingDocument();
// The number of documents whose objects are being built.
int32_t GetReadingDepth();

// The class dump: a UTF-8 text file with the sections "[ApplicationInfo]", "[Compound]" and
// "[Classes]" (the file name gets the text type's extension).
void SDumpToTextFile(ACompound& compound, const TDirectory& folder, const TString& fileName,
                     bool includeUnsaved);

// The version text of a stored document: "1.<format>.<level>" for a binary document,
// "2.<major>.<minor version>" for an XML document (its root's attributes, unchecked); other forms
// fail ("Unknown Compound Stream Type"; text documents included).
TString GetDocumentVersion(const TFileDesc& file);
// Whether this build reads documents of the version; `wellFormed` (may be null) tells whether
// the text is a version text at all. An XML version is readable when the schema folder holds the
// file of its minor version; a minor version that could name anything outside that folder is not
// looked for.
bool IsDocumentVersionReadable(const TString& version, bool* wellFormed);

} // namespace kestrix
