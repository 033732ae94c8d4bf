// The memory device: a stream device over a block of memory its user provides.
//
// `AMemoryBase` holds the mode, the open state and the position, and reads and writes through two
// copy operations that each memory device implements over its block; `ARawMemory` is the device
// over one plain block and `LRawMemory` its implementation. The block never grows: reading past
// its end gives a short read (or "sErrorRead" of group "AMemoryBase" without an actual count) and
// writing past it throws "Writing past end-of-data". A block set read-only is never written.
// While open for reading, the device offers the rest of its block as the read window
// (`AStreamDevice::ReadFromWindow`), so that small reads take no virtual call.
//
//   char data[10] = {};
//   TPtr<ARawMemory> memory = ARawMemory::SCreate();
//   memory->SetWritableBlock(data, sizeof data);
//   memory->Open(AStreamDevice::KReadWrite);
//   memory->Write("abc", 3);
//
// Ownership: the device never frees its block; the user keeps it alive while it is set.
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>

#include "core/localizedtext.h"
#include "core/ptr.h"
#include "environment/streamdevice.h"

namespace kestrix {

// The base of memory devices: mode, open state, position, and reads and writes over the block.
class AMemoryBase : public AStreamDevice {
public:
  // The device's own text: a read past the block's end without an actual count.
  static TLocalizedText sErrorRead;

  AMemoryBase() = default;

  // Open and in mode 0 or 2.
  bool IsReadable() override;
  // Open and in mode 1 or 2.
  bool IsWritable() override;
  int64_t GetPosition() override { return mPosition + (GetReadWindowNext() - mWindowStart); }
  // Moves the position; it may lie past the end, but a negative one throws "sErrorSeek".
  void SetPosition(int64_t position) override;
  // Readable or writable.
  bool CanSeek() override;
  bool HasSize() override { return true; }
  // The block size.
  int64_t GetSize() override = 0;
  // Records the mode, marks the device open and goes to position 0.
  void Open(int32_t mode) override;
  // Marks the device closed.
  void Close() override;
  // "\n", length 1.
  const char* GetLineEnd(const char*& text, int32_t& length) override;
  // Copies from the block at the position and advances; see `AStreamDevice::ReadRaw`.
  bool ReadRaw(void* buffer, int32_t count, int32_t* actual) override;
  // Copies into the block at the position and advances, whatever the mode; past the end throws.
  void WriteRaw(const void* data, int32_t count) override;

  // Copies `count` bytes from the block at the position; throws when they are not all there.
  virtual void CopyOut(int32_t count, void* destination) = 0;
  // Copies `count` bytes into the block at the position; throws when they do not all fit or the
  // block is read-only.
  virtual void CopyIn(int32_t count, const void* source) = 0;

protected:
  // The block that the read window may show, and its size; null when there is none.
  virtual const char* GetWindowBlock(int64_t& size) = 0;
  // Goes to the position and offers the block's bytes from there as the read window while the
  // device is readable.
  void MoveTo(int64_t position);

private:
  int32_t mMode = -1;
  bool mOpen = false;
  // The position where the read window starts (the position itself without a window).
  int64_t mPosition = 0;
  const uint8_t* mWindowStart = nullptr;
};

// A memory device over one plain block.
class ARawMemory : public AMemoryBase {
public:
  // A new `LRawMemory` without a block; the caller takes a counted reference.
  static ARawMemory* SCreate();

  // The block becomes (data, size), read only.
  virtual void SetReadOnlyBlock(const void* data, int64_t size) = 0;
  // The block becomes (data, size), writable.
  virtual void SetWritableBlock(void* data, int64_t size) = 0;
  // The device has no block any more.
  virtual void ClearBlock() = 0;
};

// The memory device's implementation.
class LRawMemory : public ARawMemory {
public:
  LRawMemory() = default;

  int64_t GetSize() override { return mSize; }
  void SetReadOnlyBlock(const void* data, int64_t size) override;
  void SetWritableBlock(void* data, int64_t size) override;
  // Data null, size -1, read only.
  void ClearBlock() override;
  // Sets the block and its read-only flag at once (a negative size counts as no block).
  void SetBlock(void* data, int64_t size, bool readOnly);
  // Whether the block is read only.
  bool IsReadOnly() const { return mReadOnly; }

  void CopyOut(int32_t count, void* destination) override;
  void CopyIn(int32_t count, const void* source) override;

protected:
  const char* GetWindowBlock(int64_t& size) override;

private:
  // Whether `count` bytes from the position lie inside the block.
  bool RangeInsideBlock(int32_t count);

  char* mData = nullptr;
  int64_t mSize = 0;
  bool mReadOnly = true;
};

} // namespace kestrix
