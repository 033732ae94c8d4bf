// Helpers of the stream tests: devices that a test writes a document into and reads it back from
// (a memory block, a real file, a gzip file in a temporary folder), the values of every base type,
// and the exception texts of the document records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "environment/file.h"
#include "environment/gzipfile.h"
#include "environment/memorydevice.h"
#include "tests/environment/streamtest.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {

enum class EStorage { Memory, File, Gzip };

inline const char* StorageName(EStorage storage) {
  return storage == EStorage::Memory ? "memory" : storage == EStorage::File ? "file" : "gzip";
}

// One document's storage: open it for writing, write, close; then open it for reading.
class TDocumentRoom {
public:
  explicit TDocumentRoom(EStorage storage) : mStorage(storage), mMemory(1 << 20) {}

  TPtr<AStreamDevice> OpenForWriting() {
    mDevice = MakeDevice();
    if (mStorage == EStorage::Memory) {
      static_cast<ARawMemory*>(mDevice.Get())->SetWritableBlock(mMemory.data(), 1 << 20);
    }
    mDevice->Open(AStreamDevice::KWrite);
    return mDevice;
  }
  // Closes the written device (committing a file).
  void FinishWriting() {
    if (mStorage == EStorage::Memory) {
      mUsed = static_cast<size_t>(mDevice->GetPosition());
    }
    mDevice->Close();
    mDevice = nullptr;
  }
  TPtr<AStreamDevice> OpenForReading() {
    mDevice = MakeDevice();
    if (mStorage == EStorage::Memory) {
      static_cast<ARawMemory*>(mDevice.Get())->SetReadOnlyBlock(mMemory.data(), int64_t(mUsed));
    }
    mDevice->Open(AStreamDevice::KRead);
    return mDevice;
  }
  // Puts bytes in place as a written document.
  void SetBytes(const std::string& bytes) {
    if (mStorage == EStorage::Memory) {
      mMemory.assign(bytes.begin(), bytes.end());
      mMemory.resize(1 << 20);
      mUsed = bytes.size();
      return;
    }
    TPtr<AStreamDevice> device = OpenForWriting();
    device->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    FinishWriting();
  }
  // The bytes stored (for a gzip file, the compressed ones).
  std::string Bytes() const {
    if (mStorage == EStorage::Memory) {
      return std::string(mMemory.data(), mUsed);
    }
    return ReadFile(Path());
  }
  std::string Path() const { return mFolder / "document"; }

private:
  TPtr<AStreamDevice> MakeDevice() {
    switch (mStorage) {
    case EStorage::Memory:
      return TPtr<AStreamDevice>(ARawMemory::SCreate());
    case EStorage::File: {
      TPtr<AFile> file(AFile::SCreate());
      file->SetFileDesc(FileIn(mFolder, "document"));
      return TPtr<AStreamDevice>(file.Get());
    }
    case EStorage::Gzip:
    default: {
      TPtr<AZipFile> zip(AZipFile::SCreate());
      zip->SetFileDesc(FileIn(mFolder, "document"));
      return TPtr<AStreamDevice>(zip.Get());
    }
    }
  }

  EStorage mStorage;
  TempFolder mFolder;
  std::vector<char> mMemory;
  size_t mUsed = 0;
  TPtr<AStreamDevice> mDevice;
};

// The bytes a writer puts on a memory device.
inline std::string BytesWrittenBy(const std::function<void(AStreamDevice*)>& write) {
  TDocumentRoom room(EStorage::Memory);
  write(room.OpenForWriting().Get());
  room.FinishWriting();
  return room.Bytes();
}

// A memory device reading the bytes, which the caller keeps alive while it reads.
inline TPtr<AStreamDevice> MemoryReading(const std::string& bytes) {
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(bytes.data(), static_cast<int64_t>(bytes.size()));
  memory->Open(AStreamDevice::KRead);
  return TPtr<AStreamDevice>(memory.Get());
}

} // namespace kestrix::test
