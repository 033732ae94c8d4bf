// Documents: a compound with all its sub-compounds stored as one file in the binary, text or XML
// form, and read back into new objects of an expected class.
//
//   root->Write(device, KStreamTypeBinary, -1, 0, false);         // ACompound::Write
//   TPtr<ACompound> read = SReadDocument(device, TClassId("Item"), false, nullptr);
//
// The first two bytes of a stored document choose the form: 1F 8B gzip (the same file read
// through a gzip device, one layer only), C4 7B binary, "<?" XML, a byte-order mark or the
// signature letters text. Inside one reading scope (documents/nodepool.h), a binary document that
// needs no translation is built into objects as its values are read (documents/treereader.h);
// one that needs translation and an XML document are read into the abstract tree, translated, and
// turned into objects. Text documents are read straight into objects. A failed read leaves no
// object and releases every stream, tree and pool it made; a failed save leaves the device
// unclosed and its write buffer unflushed, so a file device keeps the old file.
//
// The reading depth is process-wide. Documents are read by one thread at a time: a reading begun
// on a second thread while another reads is an assertion and a fatal stop (documents/nodepool.h,
// TDocumentReadingClaim). Thread-safety: none beyond that.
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

// The size of the write buffer of a binary or XML document save.
inline constexpr int32_t KDocumentWriteBufferSize = 1048576;

// Attaches the document write buffer (gzip level 0: plain) for one save; unless Finish ran, the
// end of the scope drops the buffer unflushed, so that a save that fails writes nothing more when
// the device is closed later and a file device keeps the old file.
class TDocumentWriteBuffer {
public:
  TDocumentWriteBuffer(AStreamDevice* device, int32_t gzipLevel);
  ~TDocumentWriteBuffer();
  TDocumentWriteBuffer(const TDocumentWriteBuffer&) = delete;
  TDocumentWriteBuffer& operator=(const TDocumentWriteBuffer&) = delete;

  // Flushes the buffer (finishing the compression) and detaches it. A compressed document larger
  // than the readers take from its compressed size (AStream::SGzipExpansionBound) is refused
  // ("sErrorValueNotStorable") before the device is closed.
  void Finish();

private:
  AStreamDevice* mDevice;
};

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

// "sErrorDocumentCorrupt" and "sErrorDocumentIsFromNewerVersion" with the device's display path.
[[noreturn]] void RaiseDocumentCorrupt(AStreamDevice* device, const TString& reason);
[[noreturn]] void RaiseDocumentIsFromNewerVersion(AStreamDevice* device);
// Throws a TException whose message is the text (no text record).
[[noreturn]] void ThrowDocumentText(const char* text);

// A new object of a class read from a document: "Unknown class "$1" found" for a class the
// registry does not know, "Abstract class "$1" found" for one without a factory.
TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassId& type);
// The same for the registry record of a known class.
TPtr<ACompound> MakeDocumentObject(AStreamDevice* device, const TClassData& record);

// The first two bytes of the forms.
bool IsGzipMagic(const uint8_t* head);
bool IsBinaryMagic(const uint8_t* head);
bool IsXmlStart(const uint8_t* head);
// The gzip device reading the device's file: the non-file error for a device without a file,
// "Unknown Compound Stream Type" when the device is a gzip device already.
TPtr<AStreamDevice> OpenGzipLayer(AStreamDevice* device);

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
