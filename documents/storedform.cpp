// The first bytes of the stored forms, the gzip layer and the write buffer of a save.
#include "documents/storedform.h"

#include <utility>

#include "core/exception.h"
#include "core/string.h"
#include "documents/documenttexts.h"
#include "documents/stream.h"
#include "environment/gzipfile.h"
#include "environment/streamdevice.h"

namespace kestrix {

TDocumentWriteBuffer::TDocumentWriteBuffer(AStreamDevice* device, int32_t gzipLevel)
    : mDevice(device) {
  device->AttachWriteBuffer(KDocumentWriteBufferSize, gzipLevel);
}

TDocumentWriteBuffer::~TDocumentWriteBuffer() {
  if (mDevice != nullptr) {
    mDevice->DropWriteBuffer();
  }
}

void TDocumentWriteBuffer::Finish() {
  AStreamDevice* const device = std::exchange(mDevice, nullptr);
  const TPtr<TStreamDeviceWriteBuffer> buffer(device->GetWriteBuffer());
  device->DetachWriteBuffer();
  const bool compressed = buffer->IsCompressing();
  // The readers hold a gzip document to the bound its compressed size sets: a document past it
  // could never be opened again, so the save is refused before the device is closed.
  const int64_t taken = buffer->GetBytesTaken();
  const int64_t made = buffer->GetBytesMade();
  if (compressed && taken > AStream::SGzipExpansionBound(made)) {
    TException::SThrow(AStreamTexts::sErrorValueNotStorable, DisplayPathOf(device),
                       TString("a document of ") + TString::FromInt64(taken) +
                           " bytes that compresses to " + TString::FromInt64(made) +
                           " bytes (more than its readers take from that)");
  }
  // Nor could a document whose reading builds more than the readers' budget for it. A document
  // written to a gzip file is held to the budget of its plain bytes, which is no larger than the
  // one its readers give it.
  const int64_t stored = compressed ? made : device->GetPosition();
  const int64_t budget = AStream::SBuildBudgetOfStored(stored, compressed);
  const int64_t built = mEstimate.GetNoted();
  if (built > budget) {
    TException::SThrow(AStreamTexts::sErrorValueNotStorable, DisplayPathOf(device),
                       TString("a document whose reading would build ") +
                           TString::FromInt64(built) + " bytes, more than its budget of " +
                           TString::FromInt64(budget) + " bytes (" +
                           AStream::SBuildBudgetTextOfStored(stored, compressed) + ")");
  }
}

[[noreturn]] void RaiseUnknownStreamType(AStreamDevice* device) {
  RaiseDocumentCorrupt(device, TString("Unknown Compound Stream Type"));
}

bool IsGzipMagic(const uint8_t* head) {
  return head[0] == 0x1F && head[1] == 0x8B;
}

bool IsBinaryMagic(const uint8_t* head) {
  return head[0] == 0xC4 && head[1] == 0x7B;
}

bool IsXmlStart(const uint8_t* head) {
  return head[0] == '<' && head[1] == '?';
}

TPtr<AStreamDevice> OpenGzipLayer(AStreamDevice* device) {
  if (dynamic_cast<AZipFile*>(device) != nullptr) {
    RaiseUnknownStreamType(device);
  }
  const TFileDesc file = device->GetFileDesc();
  if (!file.Folder().IsValid()) {
    ThrowDocumentText("Can't read a gzip'ed document from a non-file");
  }
  TPtr<AZipFile> zip(AZipFile::SCreate());
  zip->SetFileDesc(file);
  zip->Open(AStreamDevice::KRead);
  return TPtr<AStreamDevice>(zip.Get());
}

} // namespace kestrix
