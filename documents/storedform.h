// What every form of a stored document shares below the document's reading and writing: the
// first bytes by which a reader recognises the form, the gzip layer a document is read through,
// and the write buffer of a save.
//
//   if (IsGzipMagic(head))
//     device = OpenGzipLayer(device);   // the same file, decompressed
//
// Thread-safety: the functions keep no state; a write buffer scope is used by the thread that
// saves.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "documents/stream.h"

namespace kestrix {

class AStreamDevice;

// The size of the write buffer of a binary or XML document save.
inline constexpr int32_t KDocumentWriteBufferSize = 1048576;

// Attaches the document write buffer (gzip level 0: plain) for one save; unless Finish ran, the
// end of the scope drops the buffer unflushed, so that a save that fails writes nothing more when
// the device is closed later and a file device keeps the old file. It also holds the estimate of
// what a reading of the document will build (TDocumentBuildEstimate), which the writers note.
class TDocumentWriteBuffer {
public:
  TDocumentWriteBuffer(AStreamDevice* device, int32_t gzipLevel);
  ~TDocumentWriteBuffer();
  TDocumentWriteBuffer(const TDocumentWriteBuffer&) = delete;
  TDocumentWriteBuffer& operator=(const TDocumentWriteBuffer&) = delete;

  // Flushes the buffer (finishing the compression) and detaches it. A compressed document larger
  // than the readers take from its compressed size (AStream::SGzipExpansionBound), and a document
  // whose reading would build more than the readers' budget for it (AStream::SBuildBudgetOfStored),
  // are refused ("sErrorValueNotStorable") before the device is closed.
  void Finish();

private:
  AStreamDevice* mDevice;
  TDocumentBuildEstimate mEstimate;
};

// The first two bytes of the forms.
bool IsGzipMagic(const uint8_t* head);
bool IsBinaryMagic(const uint8_t* head);
bool IsXmlStart(const uint8_t* head);
// "sErrorDocumentCorrupt" with "Unknown Compound Stream Type".
[[noreturn]] void RaiseUnknownStreamType(AStreamDevice* device);
// The gzip device reading the device's file: the non-file error for a device without a file,
// "Unknown Compound Stream Type" when the device is a gzip device already.
TPtr<AStreamDevice> OpenGzipLayer(AStreamDevice* device);

} // namespace kestrix
