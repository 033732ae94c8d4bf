// The sub-stream device: a range [offset, offset + length) of another device shown as a device
// of its own, positions counted from the range's start. The file digests read a region of a file
// through it.
//
//   TPtr<ASubStreamDevice> region = new ASubStreamDevice;
//   region->SetSource(file.Get(), 100, 50);
//   region->Open(AStreamDevice::KRead);       // opens the file; position 0 is byte 100
//   region->Read(buffer, 60, &n);             // n == 50
//
// The device is read-only: writes are dropped silently. It has no size and no location of its
// own. Reading moves the source's position, so the source is not used directly meanwhile.
// Ownership: holds a counted reference to the source and releases it (without closing it) when
// destroyed. Thread-safety: one thread at a time, together with its source.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "environment/streamdevice.h"

namespace kestrix {

class ASubStreamDevice : public AStreamDevice {
public:
  ASubStreamDevice() = default;
  ~ASubStreamDevice() override;

  // Shows the source's bytes [offset, offset + length); releases a previous source. A negative
  // offset or length throws "sErrorSeek" (group "AFile").
  void SetSource(AStreamDevice* source, int64_t offset, int64_t length);
  // The source, or null.
  AStreamDevice* GetSource() const { return mSource.Get(); }

  bool IsReadable() override { return mSource->IsReadable(); }
  bool IsWritable() override { return mSource->IsWritable(); }
  bool CanSeek() override { return mSource->CanSeek(); }
  // The source's position minus the offset.
  int64_t GetPosition() override;
  // Positions 0 ... length; others throw "sErrorSeek" (group "AFile") with the source's path.
  void SetPosition(int64_t position) override;
  // The source's own position.
  int64_t Tell() override { return mSource->GetPosition(); }
  // Opens the source in the same mode and goes to position 0.
  void Open(int32_t mode) override;
  // Closes the source.
  void Close() override { mSource->Close(); }
  const char* GetLineEnd(const char*& text, int32_t& length) override;
  // Reads through the source's `Read`, at most up to the range's end.
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override;
  // Drops the bytes.
  void WriteRaw(const void*, int32_t) override {}

private:
  TPtr<AStreamDevice> mSource;
  int64_t mOffset = 0;
  int64_t mLength = 0;
};

} // namespace kestrix
